/*
 * Converts between a Date and GMT calendar fields by way of a day count from 1970-01-01 and the
 * seconds left in the day. Both directions count years from 1 March within 400-year eras, which
 * puts the leap day at the end of a year, so one formula gives the month starts.
 */
#include "platform/core/Calendar.h"

#include <cmath>

namespace platform {

namespace {

// Days since 1970-01-01 and civil dates, in 64-bit arithmetic over 400-year
// eras, so that every year the fields allow is exact.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the previous year here. For 2000-03-01, era is 5 and doe is 0,
  // giving 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

}  // namespace

std::optional<GMTComponents> gmtComponents(Date date) {
  double s = std::floor(date.secondsSince1970());
  // Must come before the cast: converting a NaN or an oversized double to an integer is undefined.
  if (!std::isfinite(s) || std::fabs(s) > 1e14) return std::nullopt;
  auto total = static_cast<int64_t>(s);
  // Rounds down, so rest stays within 0 to 86399: second -1 gives day -1 and rest 86399, which is
  // 1969-12-31 23:59:59.
  int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t rest = total - days * 86400;
  GMTComponents c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest % 3600 / 60);
  c.second = static_cast<unsigned>(rest % 60);
  // days % 7 can be as low as -6; adding 11 (4 for Thursday, plus 7) keeps the sum positive.
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

std::optional<Date> dateFromGMTComponents(const GMTComponents& c) {
  if (c.year < -100000 || c.year > 100000 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > daysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 60) {
    return std::nullopt;
  }
  int64_t days = daysFromCivil(c.year, c.month, c.day);
  return Date(static_cast<double>(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second));
}

}  // namespace platform
