/*
 * Computes message digests and HMACs through OpenSSL and writes bytes as hex digits. Both
 * computations take their algorithm handle from one table, filled on first use and kept for the
 * rest of the run. When OpenSSL reports a failure they return an empty Data, which cannot be
 * mistaken for a result, since no digest here has length zero.
 */
#include "platform/crypto/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/core/Bytes.h"

namespace platform {

namespace {

const EVP_MD* legacyMd(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA256: return EVP_sha256();
    case DigestAlgorithm::SHA384: return EVP_sha384();
    case DigestAlgorithm::SHA512: return EVP_sha512();
  }
  return EVP_sha256();
}

// The algorithms fetched once: a digest by its legacy handle looks the
// implementation up (under a lock) on every call.
const EVP_MD* mdFor(DigestAlgorithm algorithm) {
  // The order must match DigestAlgorithm, whose value is the index into this table. A fetch that
  // fails leaves null in its slot, and the legacy handle is used in its place.
  static const EVP_MD* const fetched[] = {
      EVP_MD_fetch(nullptr, "MD5", nullptr),    EVP_MD_fetch(nullptr, "SHA1", nullptr),
      EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_fetch(nullptr, "SHA384", nullptr),
      EVP_MD_fetch(nullptr, "SHA512", nullptr),
  };
  const EVP_MD* md = fetched[static_cast<int>(algorithm)];
  return md ? md : legacyMd(algorithm);
}

}  // namespace

size_t digestLength(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return 16;
    case DigestAlgorithm::SHA1: return 20;
    case DigestAlgorithm::SHA256: return 32;
    case DigestAlgorithm::SHA384: return 48;
    case DigestAlgorithm::SHA512: return 64;
  }
  return 0;
}

Data digest(DigestAlgorithm algorithm, std::span<const uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty span may hold a null pointer. This gives OpenSSL a valid address while the length
  // stays 0, so empty input still gets a full digest.
  static const uint8_t kEmpty = 0;
  if (!EVP_Digest(bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), out, &length, mdFor(algorithm), nullptr)) {
    return Data();
  }
  return Data(out, length);
}

Data hmac(DigestAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const uint8_t kEmpty = 0;
  if (!HMAC(mdFor(algorithm), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            message.empty() ? &kEmpty : message.data(), message.size(), out, &length)) {
    return Data();
  }
  return Data(out, length);
}

Data hmacSHA1(std::string_view key, std::string_view message) {
  return hmac(DigestAlgorithm::SHA1, bytesOf(key), bytesOf(message));
}

std::string hexString(std::span<const uint8_t> bytes, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits come first, and a leading zero is kept: 0x0A becomes "0a", so the text is
    // twice as long as the input.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace platform
