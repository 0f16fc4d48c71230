#pragma once
// Dates as text: formatters for date patterns (Unicode TR35, as "yyyy-MM-dd'T'HH:mm:ss"),
// HTTP dates, and calendar facts.
//
//   DateFormatter iso("yyyy-MM-dd'T'HH:mm:ss.SSS'Z'");     // en_US_POSIX, GMT
//   std::string stamp = iso.string(Date::now());
//   std::optional<Date> d = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

class DateFormatter {
 public:
  /// A formatter for the pattern in the locale ("en_US_POSIX" keeps English
  /// names and Western digits whatever the user's settings) and time zone
  /// ("GMT", "UTC", "Europe/Oslo", or empty for the system's zone). Parsing is
  /// strict: the whole text must match the pattern.
  explicit DateFormatter(std::string pattern, std::string localeIdentifier = "en_US_POSIX",
                         std::string timeZone = "GMT");
  ~DateFormatter();
  DateFormatter(DateFormatter&&) noexcept;
  DateFormatter& operator=(DateFormatter&&) noexcept;

  const std::string& pattern() const { return pattern_; }
  /// False when the time zone is unknown (or the pattern could not be used);
  /// such a formatter writes "" and reads nothing.
  bool isValid() const;

  std::string string(Date date) const;
  std::optional<Date> date(std::string_view text) const;

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

/// Reads an HTTP date in any of its three forms, with or without the weekday,
/// with or without seconds:
///   "Sun, 06 Nov 1994 08:49:37 GMT"   (RFC 1123; also "+0000" or no zone)
///   "Sunday, 06-Nov-94 08:49:37 GMT"  (RFC 850; two-digit years below 70 are 20xx)
///   "Sun Nov  6 08:49:37 1994"        (asctime)
/// Nothing for anything else, including impossible dates ("31 Feb").
std::optional<Date> parseHTTPDate(std::string_view text);
/// "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds, rounded down).
std::string formatHTTPDate(Date date);

/// The week of the year of the date in the locale's calendar rules (first day
/// of the week, minimal days of the first week) and the time zone; empty
/// arguments mean the device's locale and the system's zone.
int weekOfYear(Date date, std::string_view localeIdentifier = {}, std::string_view timeZone = {});

}  // namespace platform
