#pragma once
// Texts of the wire: numbers, percent-encoded parameter texts and query
// strings.
//
//   ANLStringUtil::percentEncode("a b+c&d");            // "a+b%2Bc%26d"
//   ANLStringUtil::decodeParametersFromQuery("a=1&b");  // {a: "1", b: ""}
//
// Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

class ANLStringUtil {
 public:
  ANLStringUtil() = delete;

  /// The text without white space and line breaks at either end.
  static std::string trim(std::string_view text);
  /// Decimal text of a signed or unsigned 64-bit number.
  static std::string intString(int64_t value);
  static std::string uintString(uint64_t value);
  /// "%.*f" without trailing zeros after the point, and without the point
  /// when nothing remains after it: 1.5 with 3 decimals gives "1.5", 2.0 with
  /// 2 gives "2".
  static std::string decimalString(double value, int32_t decimals);
  /// An amount in millionths as a decimal text without trailing zeros and
  /// without a leading zero: 12345000 gives "12.345", -250000 gives "-.25".
  static std::string currencyMicrosString(int64_t micros);

  /// Percent-escapes the UTF-8 bytes of everything but the unreserved
  /// characters (letters, digits, "-", ".", "_", "~") and the space, which
  /// becomes "+". Invalid UTF-8 is sent as U+FFFD, so the result always
  /// decodes.
  static std::string percentEncode(std::string_view text);
  /// percentEncode() appended to `out`.
  static void appendPercentEncoded(std::string& out, std::string_view text);
  /// "+" becomes a space, then "%XX" escapes are decoded; nothing when an
  /// escape is malformed or the bytes are not UTF-8.
  static std::optional<std::string> percentDecode(std::string_view text);
  /// Name → value of a query ("a=1&b&c=%20x+y"): split at every "&", each
  /// piece at its first "=" (a piece without one has the value ""), both parts
  /// decoded; a later name replaces an earlier one. A pair whose name or value
  /// does not decode is left out; the rest of the query is kept.
  static platform::Dictionary decodeParametersFromQuery(std::string_view query);
  /// The URL's query decoded as above (empty when it has none); nothing when
  /// the text is no URL.
  static std::optional<platform::Dictionary> decodeParametersFromUrl(std::string_view url);
  /// The text after the first "?"; "" without one.
  static std::string urlParams(std::string_view text);
  /// The text without one leading "&".
  static std::string stripLeadingAmpersand(std::string_view text);
};
