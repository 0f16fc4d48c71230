/*
 * Converts bytes to hexadecimal text and back, leaving the encoding to the platform and reading
 * digits itself, with a named exception for malformed text.
 */
#include "tagmanager/TGBase16.h"

#include <vector>

#include "platform/core/Error.h"
#include "platform/crypto/Digest.h"

namespace {

constexpr const char* kIllegalArgument = "IllegalArgumentException";

}  // namespace

std::string TGBase16::encode(std::span<const uint8_t> bytes) { return platform::hexString(bytes, true); }

platform::Data TGBase16::decode(std::string_view text) {
  if (text.size() % 2 != 0)
    throw platform::NamedException(kIllegalArgument, "Purported base16 string has odd number of characters");
  std::vector<uint8_t> bytes(text.size() / 2);
  // The even length checked above keeps index 2 * i + 1 inside the text. "7F" gives 7 * 16 + 15 =
  // 127; the largest pair, "FF", gives 255 and still fits a byte.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(byteFromChar(text[2 * i]) * 16 + byteFromChar(text[2 * i + 1]));
  return platform::Data(std::move(bytes));
}

uint8_t TGBase16::byteFromChar(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  throw platform::NamedException(kIllegalArgument, "Purported base16 string has illegal char");
}
