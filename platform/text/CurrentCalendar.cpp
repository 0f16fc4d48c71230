/*
 * Opens an ICU calendar for the length of one call, sets it to the date and reads its week-of-year
 * field, answering 0 when the date is not finite or an ICU step fails.
 */
#include "platform/text/CurrentCalendar.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <cmath>
#include <string>

#include "platform/device/Device.h"

namespace platform {

long weekOfYear(Date date, const std::string& localeIdentifier, const std::string& timeZone) {
  const double seconds = date.secondsSince1970();
  if (!std::isfinite(seconds)) return 0;
  const std::string locale = localeIdentifier.empty() ? Device::current().localeIdentifier : localeIdentifier;
  std::u16string zone(timeZone.begin(), timeZone.end());  // zone names are ASCII
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* calendar =
      ucal_open(zone.empty() ? nullptr : zone.data(), zone.empty() ? 0 : static_cast<int32_t>(zone.size()),
                locale.c_str(), UCAL_DEFAULT, &status);
  if (U_FAILURE(status) || !calendar) {
    if (calendar) ucal_close(calendar);
    return 0;
  }
  // ICU calls do nothing once status holds an error, so a failure here carries through the read,
  // and the single check after the close covers both.
  ucal_setMillis(calendar, seconds * 1000.0, &status);
  const int32_t week = ucal_get(calendar, UCAL_WEEK_OF_YEAR, &status);
  ucal_close(calendar);
  return U_FAILURE(status) ? 0 : week;
}

}  // namespace platform
