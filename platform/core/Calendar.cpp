#include "platform/core/Calendar.h"

#include <chrono>
#include <cmath>

namespace platform {

using namespace std::chrono;

std::optional<GMTComponents> gmtComponents(Date date) {
  double s = std::floor(date.secondsSince1970());
  if (!std::isfinite(s) || std::fabs(s) > 1e14) return std::nullopt;
  auto total = static_cast<int64_t>(s);
  int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
  int64_t rest = total - days * 86400;
  sys_days sd{std::chrono::days(days)};
  year_month_day ymd(sd);
  GMTComponents c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest % 3600 / 60);
  c.second = static_cast<unsigned>(rest % 60);
  c.weekday = weekday(sd).c_encoding();
  return c;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  if (m < 1 || m > 12) return 0;
  return static_cast<unsigned>(year_month_day_last(year(static_cast<int>(y)), month_day_last(month(m))).day());
}

std::optional<Date> dateFromGMTComponents(const GMTComponents& c) {
  if (c.year < -100000 || c.year > 100000 || c.month < 1 || c.month > 12 || c.day < 1 ||
      c.day > daysInMonth(c.year, c.month) || c.hour > 23 || c.minute > 59 || c.second > 60) {
    return std::nullopt;
  }
  sys_days sd = year_month_day(year(static_cast<int>(c.year)), month(c.month), day(c.day));
  int64_t days = sd.time_since_epoch().count();
  return Date(static_cast<double>(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second));
}

}  // namespace platform
