#pragma once
// The proleptic Gregorian calendar in GMT, for the date texts the system
// writes and reads itself (HTTP dates, property lists, descriptions).

#include <cstdint>
#include <optional>

#include "platform/core/Value.h"

namespace platform {

struct GMTComponents {
  int64_t year = 1970;
  unsigned month = 1;  // 1-12
  unsigned day = 1;    // 1-31
  unsigned hour = 0, minute = 0, second = 0;
  unsigned weekday = 4;  // 0 Sunday ... 6 Saturday
};

/// The date's calendar fields, whole seconds (rounded down); nothing for a
/// date that is not finite or lies beyond ±10^14 seconds.
std::optional<GMTComponents> gmtComponents(Date date);

/// The date of the fields (weekday ignored); nothing when a field is out of
/// range (February 29 of a common year, hour 24, ...). A second of 60 is
/// accepted as the first second of the next minute.
std::optional<Date> dateFromGMTComponents(const GMTComponents& c);

/// Days in the month of the year.
unsigned daysInMonth(int64_t year, unsigned month);

}  // namespace platform
