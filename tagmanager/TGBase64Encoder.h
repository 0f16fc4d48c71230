#pragma once
// Base 64 for the tag manager's macros.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

/// Base 64 of RFC 4648, in the standard and in the URL- and file-name-safe
/// alphabet, on TGRTMStringEncoding. Decoding accepts text with or without
/// its padding; it answers nothing for text outside the alphabet, data after
/// padding, or leftover bits that are not zero.
class TGBase64Encoder {
 public:
  static std::string encode(std::span<const uint8_t> bytes, bool noPadding);
  static std::string encodeWebSafe(std::span<const uint8_t> bytes, bool noPadding);
  static std::optional<platform::Data> decode(std::string_view text, bool noPadding);
  static std::optional<platform::Data> decodeWebSafe(std::string_view text, bool noPadding);
};
