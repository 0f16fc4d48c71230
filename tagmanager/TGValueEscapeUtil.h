#pragma once
// The escapings a macro reference asks for, applied to the macro's value, and
// the percent-encoding behind them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tagmanager/TGObjectAndStatic.h"

class TGValueEscapeUtil {
 public:
  /// Each code in turn, each to the previous result; the input itself for no codes.
  static std::shared_ptr<TGPValueAndStatic> applyEscapings(std::span<const int32_t> escapings,
                                                           std::shared_ptr<TGPValueAndStatic> value);
  /// EscapeUri (12) percent-encodes a String value; any other code, or a value
  /// that is no string, logs an error and gives the input unchanged.
  static std::shared_ptr<TGPValueAndStatic> applyEscaping(int32_t escaping,
                                                          const std::shared_ptr<TGPValueAndStatic>& value);
  /// A new String value of the percent-encoded string, with the input's static flag.
  static std::shared_ptr<TGPValueAndStatic> escapeUri(const std::shared_ptr<TGPValueAndStatic>& value);

  /// The UTF-8 bytes as "%XX" (upper-case hex), except ASCII letters, digits and "-._~".
  static std::string urlEncode(std::string_view text);
  /// Every "%XX" replaced by its byte; nothing when an escape is malformed or
  /// the result is not UTF-8.
  static std::optional<std::string> urlDecode(std::string_view text);

  /// The type is set and is String, and the string is set.
  static bool isValidStringType(const TGPValue* value);
};
