/*
 * Converts bytes to Base64 text and back on top of OpenSSL's block functions, which work on the
 * standard alphabet and whole groups. Encoding runs OpenSSL first and then reworks the text in
 * passes: alphabet, padding, line breaks. Decoding goes the other way: it reduces the text to
 * standard characters with full padding, then hands that to OpenSSL. Neither direction keeps state
 * between calls.
 */
#include "platform/crypto/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace platform {

std::string base64Encode(std::span<const uint8_t> bytes, const Base64EncodingOptions& options) {
  if (bytes.empty()) return {};
  std::string encoded;
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after its output: 4 bytes need 4 * 2 + 1 = 9. The next slice overwrites
  // that NUL, and the resize after the loop drops the last one.
  encoded.resize(4 * ((bytes.size() + 2) / 3) + 1);
  // EVP_EncodeBlock takes an int length: encode large inputs in slices of whole groups.
  constexpr size_t kSlice = size_t(3) << 24;
  size_t written = 0;
  for (size_t offset = 0; offset < bytes.size(); offset += kSlice) {
    size_t n = std::min(kSlice, bytes.size() - offset);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()) + written,
                                                   bytes.data() + offset, static_cast<int>(n)));
  }
  encoded.resize(written);
  if (options.urlSafe) {
    for (char& c : encoded) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  if (!options.padding) {
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  }
  if (options.lineLength == 0 || encoded.size() <= options.lineLength) return encoded;
  std::string out;
  out.reserve(encoded.size() + (encoded.size() / options.lineLength + 1) * options.lineEnding.size());
  for (size_t i = 0; i < encoded.size(); i += options.lineLength) {
    // The ending goes between lines, not after the last: 100 characters at 64 per line give 64,
    // one ending, then 36.
    if (i) out += options.lineEnding;
    out.append(encoded, i, options.lineLength);
  }
  return out;
}

std::optional<Data> base64Decode(std::string_view text, const Base64DecodingOptions& options) {
  std::string clean;
  clean.reserve(text.size() + 3);
  size_t padding = 0;
  for (char c : text) {
    bool standard = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!standard) {
      if (options.urlSafe && (c == '-' || c == '_')) {
        standard = true;
        c = c == '-' ? '+' : '/';
      } else if (!options.urlSafe && (c == '+' || c == '/')) {
        standard = true;
      }
    }
    if (standard) {
      if (padding) return std::nullopt;  // data after the padding
      clean += c;
    } else if (c == '=') {
      ++padding;
    } else if (!options.ignoreUnknownCharacters) {
      return std::nullopt;
    }
  }
  size_t remainder = clean.size() % 4;
  if (remainder == 1 || padding > 2) return std::nullopt;
  // Padding may be missing, but what is there must complete the group: "TQ" and "TQ==" pass, while
  // "TQ=" fails because 2 + 1 is not a multiple of 4.
  if (padding && (clean.size() + padding) % 4 != 0) return std::nullopt;
  size_t fill = remainder ? 4 - remainder : 0;
  clean.append(fill, '=');
  if (clean.empty()) return Data();

  std::vector<uint8_t> out(clean.size() / 4 * 3);
  constexpr size_t kSlice = size_t(4) << 24;
  size_t written = 0;
  for (size_t offset = 0; offset < clean.size(); offset += kSlice) {
    size_t n = std::min(kSlice, clean.size() - offset);
    int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(clean.data()) + offset,
                              static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<size_t>(got);
  }
  // "TQ" is filled up with two "=", decodes to three bytes and keeps one.
  out.resize(written - fill);  // the decoder counts the padding as zero bytes
  return Data(std::move(out));
}

}  // namespace platform
