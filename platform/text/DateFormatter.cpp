/*
 * Turns dates into text and back along two separate paths. DateFormatter hands its pattern to an
 * ICU formatter opened once in the constructor, converts between UTF-8 and ICU's UTF-16 at the
 * edges and holds a mutex while formatting or parsing. HTTP dates are read and written without
 * ICU: a cursor walks the text from left to right, each helper consuming what it recognises, and
 * the short English name tables serve both directions. weekOfYear opens and closes a calendar of
 * its own.
 */
#include "platform/text/DateFormatter.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "platform/core/Calendar.h"
#include "platform/device/Device.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

// A UTF-8 byte never yields more than one UTF-16 unit, so text.size() units suffice, plus one for
// the terminator. Malformed bytes become U+FFFD instead of failing the conversion.
std::u16string utf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

// One UTF-16 unit needs at most 3 bytes of UTF-8, and a surrogate pair takes 4 for its two units,
// so three per unit is enough; the extra byte holds the terminator.
std::string utf8(const UChar* units, int32_t count) {
  std::string out(static_cast<size_t>(count) * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units, count, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

// The order counts: monthIndex returns the position plus one, and formatHTTPDate indexes by month
// - 1 and by weekday, with Sunday at 0.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kWeekdayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A small cursor over the text of an HTTP date.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  void spaces() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  std::string_view word() {
    size_t b = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    return s.substr(b, i - b);
  }
  // 1 to maxDigits digits.
  bool number(int maxDigits, int& value, int* digits = nullptr) {
    size_t b = i;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && static_cast<int>(i - b) < maxDigits)
      value = value * 10 + (s[i++] - '0');
    if (digits) *digits = static_cast<int>(i - b);
    // Fails when no digit was read or when one more follows: with maxDigits 2, "123" stops after
    // 12 and is refused because of the 3. Callers ask for four digits at most, so value cannot
    // overflow.
    return i > b && !(i < s.size() && s[i] >= '0' && s[i] <= '9');
  }
  bool atEnd() const { return i == s.size(); }
};

// Counts from 1 for January, which leaves 0 free to mean that the word is no month.
int monthIndex(std::string_view w) {
  for (int k = 0; k < 12; ++k)
    if (equalsIgnoringASCIICase(w, kMonths[k])) return k + 1;
  return 0;
}

bool isWeekday(std::string_view w) {
  for (int k = 0; k < 7; ++k)
    if (equalsIgnoringASCIICase(w, kWeekdays[k]) || equalsIgnoringASCIICase(w, kWeekdayNames[k])) return true;
  return false;
}

// Seconds may be left out and then stay 0, but a second colon must be followed by digits. 60 is
// let through for a leap second.
bool time(Cursor& c, int& h, int& m, int& sec) {
  sec = 0;
  if (!c.number(2, h) || !c.eat(':') || !c.number(2, m)) return false;
  if (c.eat(':') && !c.number(2, sec)) return false;
  return h < 24 && m < 60 && sec <= 60;
}

// "GMT", "UTC", "UT", "Z", "+hhmm"/"-hhmm", or nothing: the offset in seconds east.
bool zone(Cursor& c, int& offset) {
  offset = 0;
  c.spaces();
  if (c.atEnd()) return true;
  if (c.s[c.i] == '+' || c.s[c.i] == '-') {
    int sign = c.s[c.i++] == '-' ? -1 : 1;
    int hhmm, digits;
    if (!c.number(4, hhmm, &digits) || digits != 4 || hhmm % 100 >= 60) return false;
    // "+0130" is read as 130: 130 / 100 gives 1 hour and 130 % 100 gives 30 minutes, so 5400
    // seconds.
    offset = sign * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
  } else {
    std::string_view w = c.word();
    if (!equalsIgnoringASCIICase(w, "GMT") && !equalsIgnoringASCIICase(w, "UTC") && !equalsIgnoringASCIICase(w, "UT") &&
        !equalsIgnoringASCIICase(w, "Z")) {
      return false;
    }
  }
  c.spaces();
  // The zone ends the date in each form, so text left over here makes the whole date invalid.
  return c.atEnd();
}

}  // namespace

struct DateFormatter::Impl {
  UDateFormat* format = nullptr;
  std::mutex mutex;  // a UDateFormat is not safe for concurrent use
  ~Impl() {
    if (format) udat_close(format);
  }
};

// Leaves format null when the zone is refused or ICU cannot open the pattern. The caller learns of
// it through isValid.
DateFormatter::DateFormatter(std::string pattern, std::string localeIdentifier, std::string timeZone)
    : pattern_(std::move(pattern)), impl_(std::make_unique<Impl>()) {
  std::u16string p = utf16(pattern_);
  std::u16string tz = utf16(timeZone);
  UErrorCode status = U_ZERO_ERROR;
  if (!timeZone.empty()) {
    // An unknown zone would quietly become GMT: refuse it.
    UChar canonical[128];
    UBool isSystemID = false;
    ucal_getCanonicalTimeZoneID(tz.data(), static_cast<int32_t>(tz.size()), canonical, 128, &isSystemID, &status);
    if (U_FAILURE(status) || !isSystemID) return;
  }
  impl_->format = udat_open(
      UDAT_PATTERN, UDAT_PATTERN, localeIdentifier.c_str(), timeZone.empty() ? nullptr : tz.data(),
      timeZone.empty() ? 0 : static_cast<int32_t>(tz.size()), p.data(), static_cast<int32_t>(p.size()), &status);
  if (U_FAILURE(status)) {
    if (impl_->format) udat_close(impl_->format);
    impl_->format = nullptr;
    return;
  }
  // A lenient ICU formatter rolls impossible fields over, reading 31 February as a day in March; a
  // strict one refuses them.
  udat_setLenient(impl_->format, false);
}

DateFormatter::~DateFormatter() = default;
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

// impl_ itself is null in a formatter that has been moved from, so it is tested before format.
bool DateFormatter::isValid() const { return impl_ && impl_->format; }

std::string DateFormatter::string(Date date) const {
  if (!isValid()) return {};
  std::lock_guard lock(impl_->mutex);
  UChar buffer[256];
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = udat_format(impl_->format, date.secondsSince1970() * 1000.0, buffer, 256, nullptr, &status);
  // On overflow n is the full length needed, so the second try has room. status must be reset
  // first, because ICU calls return at once when it already holds an error.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    std::u16string big(static_cast<size_t>(n) + 1, u'\0');
    status = U_ZERO_ERROR;
    n = udat_format(impl_->format, date.secondsSince1970() * 1000.0, big.data(), static_cast<int32_t>(big.size()),
                    nullptr, &status);
    return U_FAILURE(status) ? std::string() : utf8(big.data(), n);
  }
  return U_FAILURE(status) ? std::string() : utf8(buffer, n);
}

std::optional<Date> DateFormatter::date(std::string_view text) const {
  if (!isValid() || text.empty() || text.size() > 1024) return std::nullopt;
  std::u16string units = utf16(text);
  if (units.empty()) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  int32_t position = 0;
  UErrorCode status = U_ZERO_ERROR;
  UDate ms = udat_parse(impl_->format, units.data(), static_cast<int32_t>(units.size()), &position, &status);
  // position counts the UTF-16 units consumed, so stopping before the end means trailing text,
  // which is refused.
  if (U_FAILURE(status) || position != static_cast<int32_t>(units.size()) || !std::isfinite(ms)) return std::nullopt;
  return Date(ms / 1000.0);
}

// After an optional weekday, which is not checked against the date, the next word decides the
// form: letters must be asctime's month, and no word at all leads to the forms that put the day
// first. "Sun, 06 Nov" skips "Sun,", finds no word at "06" and takes the second branch.
std::optional<Date> parseHTTPDate(std::string_view text) {
  Cursor c{text};
  c.spaces();
  // Optional weekday, with or without its comma.
  size_t save = c.i;
  std::string_view first = c.word();
  int day = 0, month = 0, year = 0, h = 0, m = 0, sec = 0, offset = 0;
  if (!first.empty() && isWeekday(first)) {
    c.eat(',');
    c.spaces();
    save = c.i;
    first = c.word();
  }
  if (!first.empty()) {
    // asctime: "Nov  6 08:49:37 1994"
    month = monthIndex(first);
    if (!month) return std::nullopt;
    c.spaces();
    if (!c.number(2, day)) return std::nullopt;
    c.spaces();
    if (!time(c, h, m, sec)) return std::nullopt;
    c.spaces();
    int digits;
    if (!c.number(4, year, &digits) || digits != 4) return std::nullopt;
    if (!zone(c, offset)) return std::nullopt;
  } else {
    c.i = save;
    if (!c.number(2, day)) return std::nullopt;
    // A dash after the day selects the RFC 850 form and makes the second dash compulsory;
    // otherwise spaces part the fields.
    bool dashes = c.eat('-');
    if (!dashes) c.spaces();
    month = monthIndex(c.word());
    if (!month) return std::nullopt;
    if (dashes ? !c.eat('-') : false) return std::nullopt;
    if (!dashes) c.spaces();
    int digits;
    if (!c.number(4, year, &digits) || (digits != 2 && digits != 4)) return std::nullopt;
    // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
    if (digits == 2) year += year < 70 ? 2000 : 1900;
    c.spaces();
    if (!time(c, h, m, sec)) return std::nullopt;
    if (!zone(c, offset)) return std::nullopt;
  }
  // The fields are cast to unsigned below, where a negative value would turn into a huge one.
  if (day < 1 || h < 0 || m < 0 || sec < 0) return std::nullopt;
  auto date = dateFromGMTComponents({.year = year,
                                     .month = static_cast<unsigned>(month),
                                     .day = static_cast<unsigned>(day),
                                     .hour = static_cast<unsigned>(h),
                                     .minute = static_cast<unsigned>(m),
                                     .second = static_cast<unsigned>(sec)});
  if (!date) return std::nullopt;
  // The fields were taken as GMT, so an offset east of it has to come off: 08:49 +0100 is 07:49
  // GMT.
  return date->addingSeconds(-offset);
}

std::string formatHTTPDate(Date date) {
  auto c = gmtComponents(date);
  if (!c) return {};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kWeekdays[c->weekday], c->day,
                kMonths[c->month - 1], static_cast<long long>(c->year), c->hour, c->minute, c->second);
  return buffer;
}

// The calendar is Gregorian even where the locale would choose another; the locale still sets the
// first weekday and the minimal days. Friday 1 January 2021 falls in week 53 for nb_NO, whose
// weeks start on Monday and whose first week needs four days, but in week 1 for en_US.
int weekOfYear(Date date, std::string_view localeIdentifier, std::string_view timeZone) {
  std::string locale = localeIdentifier.empty() ? Device::current().localeIdentifier : std::string(localeIdentifier);
  std::u16string tz = utf16(timeZone);
  UErrorCode status = U_ZERO_ERROR;
  UCalendar* cal =
      ucal_open(timeZone.empty() ? nullptr : tz.data(), timeZone.empty() ? 0 : static_cast<int32_t>(tz.size()),
                locale.c_str(), UCAL_GREGORIAN, &status);
  if (U_FAILURE(status)) {
    if (cal) ucal_close(cal);
    return 0;
  }
  ucal_setMillis(cal, date.secondsSince1970() * 1000.0, &status);
  int week = ucal_get(cal, UCAL_WEEK_OF_YEAR, &status);
  ucal_close(cal);
  return U_FAILURE(status) ? 0 : week;
}

}  // namespace platform
