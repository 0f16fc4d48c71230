#pragma once
// Hexadecimal text for the tag manager's macros.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

class TGBase16 {
 public:
  /// Two upper-case hexadecimal digits per byte, in byte order.
  static std::string encode(std::span<const uint8_t> bytes);
  /// The bytes of the digits (either case). Raises "IllegalArgumentException"
  /// for an odd number of characters ("Purported base16 string has odd number
  /// of characters") or a character that is no digit ("Purported base16
  /// string has illegal char").
  static platform::Data decode(std::string_view text);
  /// 0-15 for "0"-"9", "A"-"F" and "a"-"f"; raises as decode() for anything else.
  static uint8_t byteFromChar(char c);
};
