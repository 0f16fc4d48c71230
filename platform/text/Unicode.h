#pragma once
// Unicode case mapping and white space on UTF-8 text, independent of the
// process locale. Invalid UTF-8 is mapped as U+FFFD.

#include <string>
#include <string_view>

#include "platform/core/Utf8.h"

namespace platform {

/// Full Unicode upper case ("straße" → "STRASSE").
std::string uppercase(std::string_view text);
/// Full Unicode lower case.
std::string lowercase(std::string_view text);
/// The first character of each word in title case and the rest in lower case,
/// where words are separated by white space and line breaks ("hello wORLD" → "Hello World").
std::string capitalized(std::string_view text);
/// Upper and lower case of ASCII letters only (header names, schemes, hosts).
std::string asciiLowercase(std::string_view text);
std::string asciiUppercase(std::string_view text);
/// Equal when ASCII letters are compared without case.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

/// Unicode white space and line breaks (space, tab, U+00A0, U+2028, ...).
bool isWhitespaceOrNewline(char32_t c);
/// The text without white space and line breaks at either end.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);
/// The text without spaces and tabs at either end (the optional white space
/// around HTTP header values and parameters).
std::string_view trimmingSpacesAndTabs(std::string_view text);

/// ASCII digits and hexadecimal digits, whatever the locale.
constexpr bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isASCIIHexDigit(char c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
/// The value of an ASCII hexadecimal digit (either case), or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (isASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// ASCII white space: space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kASCIIWhitespace = " \t\n\v\f\r";
/// The text without the given bytes at either end (ASCII white space unless
/// told otherwise: " \t" for HTTP's optional white space, " \t\n\r\f" for
/// HTML's white space).
std::string_view trim(std::string_view text, std::string_view characters = kASCIIWhitespace);

}  // namespace platform
