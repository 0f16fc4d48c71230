#include "sqlite/SQDateFormatter.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/core/Format.h"
#include "sqlite/SQDatabase.h"

namespace {

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

/// One field of a pattern: a run of one letter, or literal text.
struct Field {
  char letter = 0;  // 0 for literal text
  int count = 0;
  std::string literal;
};

std::vector<Field> parsePattern(std::string_view pattern) {
  std::vector<Field> fields;
  auto literal = [&](char c) {
    if (fields.empty() || fields.back().letter != 0) fields.push_back({});
    fields.back().literal += c;
  };
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '\'') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        literal('\'');
        i += 2;
        continue;
      }
      for (++i; i < pattern.size(); ++i) {
        if (pattern[i] == '\'') {
          if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
            literal('\'');
            ++i;
          } else {
            break;
          }
        } else {
          literal(pattern[i]);
        }
      }
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      size_t j = i;
      while (j < pattern.size() && pattern[j] == c) ++j;
      fields.push_back({c, static_cast<int>(j - i), {}});
      i = j;
    } else {
      literal(c);
      ++i;
    }
  }
  return fields;
}

std::string padded(int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

/// A fixed-pattern formatter in GMT with English names: year (y), month (M,
/// MMM, MMMM), day (d), weekday (E), hours (H, h with a), minutes (m),
/// seconds (s), fractions (S), zone (Z, as +0000) and quoted literal text.
class StoreableDateFormatter final : public SQDateFormatter {
 public:
  explicit StoreableDateFormatter(std::string_view pattern) : fields_(parsePattern(pattern)) {}

  std::string stringFromDate(platform::Date date) const override {
    double seconds = date.secondsSince1970();
    if (!std::isfinite(seconds)) return {};
    double whole = std::floor(seconds);
    double fraction = seconds - whole;
    auto total = static_cast<int64_t>(whole);
    int64_t days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    int64_t secondOfDay = total - days * 86400;
    int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    int hour = static_cast<int>(secondOfDay / 3600), minute = static_cast<int>(secondOfDay / 60 % 60),
        second = static_cast<int>(secondOfDay % 60);
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday

    std::string out;
    for (const Field& f : fields_) {
      switch (f.letter) {
        case 0: out += f.literal; break;
        case 'y': out += f.count == 2 ? padded(((year % 100) + 100) % 100, 2) : padded(year, f.count); break;
        case 'M':
          if (f.count >= 4) {
            out += kMonths[month - 1];
          } else if (f.count == 3) {
            out += std::string_view(kMonths[month - 1]).substr(0, 3);
          } else {
            out += padded(month, f.count);
          }
          break;
        case 'd': out += padded(day, f.count); break;
        case 'E':
          out +=
              f.count >= 4 ? std::string_view(kWeekdays[weekday]) : std::string_view(kWeekdays[weekday]).substr(0, 3);
          break;
        case 'H': out += padded(hour, f.count); break;
        case 'h': out += padded(hour % 12 == 0 ? 12 : hour % 12, f.count); break;
        case 'a': out += hour < 12 ? "AM" : "PM"; break;
        case 'm': out += padded(minute, f.count); break;
        case 's': out += padded(second, f.count); break;
        case 'S': {
          auto scaled = static_cast<int64_t>(std::floor(fraction * std::pow(10.0, f.count)));
          out += padded(scaled, f.count);
          break;
        }
        case 'Z': out += "+0000"; break;
        default: out += std::string(static_cast<size_t>(f.count), f.letter); break;
      }
    }
    return out;
  }

  std::optional<platform::Date> dateFromString(std::string_view text) const override {
    int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0, hour12 = -1;
    bool pm = false;
    double fraction = 0;
    size_t pos = 0;
    auto number = [&](int minDigits, int maxDigits, int64_t& value) {
      size_t start = pos;
      bool negative = false;
      if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
      }
      size_t digitsStart = pos;
      value = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' &&
             static_cast<int>(pos - digitsStart) < maxDigits) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
      }
      if (static_cast<int>(pos - digitsStart) < minDigits) {
        pos = start;
        return false;
      }
      if (negative) value = -value;
      return true;
    };
    auto name = [&](const auto& names, size_t length, int& index) {
      for (size_t i = 0; i < names.size(); ++i) {
        std::string_view full(names[i]);
        std::string_view candidate = length ? full.substr(0, length) : full;
        if (equalsIgnoringCase(text.substr(pos, candidate.size()), candidate)) {
          pos += candidate.size();
          index = static_cast<int>(i);
          return true;
        }
      }
      return false;
    };
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      // A numeric field directly followed by another numeric field has a fixed width.
      bool fixed = i + 1 < fields_.size() && fields_[i + 1].letter != 0;
      int maxDigits = fixed ? f.count : 9;
      int64_t v = 0;
      int index = 0;
      switch (f.letter) {
        case 0:
          if (text.substr(pos, f.literal.size()) != f.literal) return std::nullopt;
          pos += f.literal.size();
          break;
        case 'y':
          if (!number(1, fixed ? f.count : 9, v)) return std::nullopt;
          year = f.count == 2 && v < 100 ? 2000 + v : v;
          break;
        case 'M':
          if (f.count >= 3) {
            if (!name(kMonths, f.count == 3 ? 3 : 0, index)) return std::nullopt;
            month = index + 1;
          } else {
            if (!number(1, maxDigits, v)) return std::nullopt;
            month = static_cast<int>(v);
          }
          break;
        case 'd':
          if (!number(1, maxDigits, v)) return std::nullopt;
          day = static_cast<int>(v);
          break;
        case 'E':
          if (!name(kWeekdays, f.count >= 4 ? 0 : 3, index)) return std::nullopt;
          break;
        case 'H':
          if (!number(1, maxDigits, v)) return std::nullopt;
          hour = static_cast<int>(v);
          break;
        case 'h':
          if (!number(1, maxDigits, v)) return std::nullopt;
          hour12 = static_cast<int>(v);
          break;
        case 'a':
          if (equalsIgnoringCase(text.substr(pos, 2), "AM")) {
            pm = false;
          } else if (equalsIgnoringCase(text.substr(pos, 2), "PM")) {
            pm = true;
          } else {
            return std::nullopt;
          }
          pos += 2;
          break;
        case 'm':
          if (!number(1, maxDigits, v)) return std::nullopt;
          minute = static_cast<int>(v);
          break;
        case 's':
          if (!number(1, maxDigits, v)) return std::nullopt;
          second = static_cast<int>(v);
          break;
        case 'S': {
          size_t start = pos;
          if (!number(1, fixed ? f.count : 9, v) || v < 0) return std::nullopt;
          fraction = static_cast<double>(v) / std::pow(10.0, static_cast<double>(pos - start));
          break;
        }
        case 'Z':
          if (text.substr(pos, 5) == "+0000" || text.substr(pos, 5) == "-0000") {
            pos += 5;
          } else if (text.substr(pos, 1) == "Z") {
            pos += 1;
          } else {
            return std::nullopt;
          }
          break;
        default:
          if (text.substr(pos, static_cast<size_t>(f.count)) != std::string(static_cast<size_t>(f.count), f.letter))
            return std::nullopt;
          pos += static_cast<size_t>(f.count);
          break;
      }
    }
    if (pos != text.size()) return std::nullopt;
    if (hour12 >= 0) hour = hour12 % 12 + (pm ? 12 : 0);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    double seconds = static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second + fraction;
    return platform::Date(seconds);
  }

 private:
  std::vector<Field> fields_;
};

}  // namespace

std::shared_ptr<SQDateFormatter> SQDatabase::storeableDateFormat(std::string_view format) {
  return std::make_shared<StoreableDateFormatter>(format);
}
