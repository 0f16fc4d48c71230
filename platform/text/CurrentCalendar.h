#pragma once
// Calendar fields of a date in the user's calendar: the device's locale
// (which decides the first day of the week and how many days the first week
// of a year needs) and the local time zone, through ICU.
//
//   long week = weekOfYear(Date::now());     // 1-53

#include <string>

#include "platform/core/Value.h"

namespace platform {

/// The week of the year the date falls in (1-53) in the calendar of the
/// locale ("nb_NO"; empty: the device's) and the time zone ("Europe/Oslo";
/// empty: the local one). 0 for a date that is not finite.
long weekOfYear(Date date, const std::string& localeIdentifier = {}, const std::string& timeZone = {});

}  // namespace platform
