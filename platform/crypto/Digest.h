#pragma once
// Message digests and HMAC.
//
//   std::string key = hexString(md5(Data::fromString(url)), true);   // 32 upper-case digits
//   Data signature = hmacSHA1(secret, stringToSign);

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"
#include "platform/core/Value.h"

namespace platform {

enum class DigestAlgorithm { MD5, SHA1, SHA256, SHA384, SHA512 };

/// 16, 20, 32, 48 or 64.
size_t digestLength(DigestAlgorithm algorithm);

Data digest(DigestAlgorithm algorithm, std::span<const uint8_t> bytes);
inline Data digest(DigestAlgorithm algorithm, std::string_view text) { return digest(algorithm, bytesOf(text)); }

inline Data md5(std::string_view text) { return digest(DigestAlgorithm::MD5, text); }
inline Data sha1(std::string_view text) { return digest(DigestAlgorithm::SHA1, text); }
inline Data sha256(std::string_view text) { return digest(DigestAlgorithm::SHA256, text); }
inline Data md5(const Data& data) { return digest(DigestAlgorithm::MD5, data.span()); }
inline Data sha1(const Data& data) { return digest(DigestAlgorithm::SHA1, data.span()); }
inline Data sha256(const Data& data) { return digest(DigestAlgorithm::SHA256, data.span()); }

/// HMAC of the message with the key, with the algorithm's digest.
Data hmac(DigestAlgorithm algorithm, std::span<const uint8_t> key, std::span<const uint8_t> message);
/// HMAC-SHA1 over the UTF-8 bytes of both texts (20 bytes).
Data hmacSHA1(std::string_view key, std::string_view message);

/// Two hex digits per byte, in byte order.
std::string hexString(std::span<const uint8_t> bytes, bool uppercase = false);
inline std::string hexString(const Data& data, bool uppercase = false) { return hexString(data.span(), uppercase); }

}  // namespace platform
