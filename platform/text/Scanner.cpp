/*
 * Walks one owned UTF-8 text with a byte offset, location_, that the reads share, so their order
 * decides what each one sees. A read calls skip(), measures its token and moves location_ only
 * once the token is accepted, which lets a caller try one form after another at the same place.
 * The integer reads share scanInteger() and the hexadecimal ones scanHex(), differing just in
 * their limits. Output pointers may be null, to pass over a token without keeping it.
 */
#include "platform/text/Scanner.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/text/Unicode.h"

namespace platform {

Scanner::Scanner(std::string text) : text_(std::move(text)), skip_(isWhitespaceOrNewline) {}

// decodeUTF8 advances next past one character, and location_ follows only if that character is to
// be skipped, so it stops on the first byte of the next token. The early return matters because
// calling an empty std::function throws.
void Scanner::skip() {
  if (!skip_) return;
  while (location_ < text_.size()) {
    size_t next = location_;
    if (!skip_(decodeUTF8(text_, next))) break;
    location_ = next;
  }
}

// Puts the location back, so that asking does not consume the skipped characters.
bool Scanner::isAtEnd() {
  size_t saved = location_;
  skip();
  bool end = location_ >= text_.size();
  location_ = saved;
  return end;
}

// Needs at <= text_.size(), or the subtraction wraps around. It compares a slice of exactly
// string.size() bytes, the same length by which scanString() then advances.
bool Scanner::matchesAt(size_t at, std::string_view string) const {
  if (text_.size() - at < string.size()) return false;
  std::string_view here(text_.data() + at, string.size());
  if (caseSensitive_) return here == string;
  if (equalsIgnoringASCIICase(here, string)) return true;
  // Non-ASCII texts compare by their lower case.
  for (char c : string)
    if (static_cast<unsigned char>(c) >= 0x80) return lowercase(here) == lowercase(string);
  return false;
}

// into receives the text as it stands, not the string asked for: looking for "timeout=" in
// "Timeout=5" stores "Timeout=" and leaves "5".
bool Scanner::scanString(std::string_view string, std::string* into) {
  skip();
  if (string.empty() || !matchesAt(location_, string)) return false;
  if (into) *into = text_.substr(location_, string.size());
  location_ += string.size();
  return true;
}

// Without a hit the rest of the text is taken, and an empty string counts as no hit. From "5,
// max=100" up to "max=" it stores "5, ", trailing space included.
bool Scanner::scanUpToString(std::string_view string, std::string* into) {
  skip();
  size_t start = location_;
  size_t end = start;
  while (end < text_.size() && !(string.size() && matchesAt(end, string))) ++end;
  if (end == start) return false;
  if (into) *into = text_.substr(start, end - start);
  location_ = end;
  return true;
}

bool Scanner::scanCharacters(const CharacterPredicate& match, std::string* into) {
  skip();
  size_t start = location_, end = location_;
  while (end < text_.size()) {
    size_t next = end;
    if (!match(decodeUTF8(text_, next))) break;
    end = next;
  }
  if (end == start) return false;
  if (into) *into = text_.substr(start, end - start);
  location_ = end;
  return true;
}

// Skipping comes first even for characters that match: by default a leading line break is passed
// over instead of ending the read.
bool Scanner::scanUpToCharacters(const CharacterPredicate& match, std::string* into) {
  return scanCharacters([&](char32_t c) { return !match(c); }, into);
}

bool Scanner::scanInteger(int64_t min, int64_t max, int64_t* value) {
  skip();
  size_t i = location_;
  bool negative = false;
  if (i < text_.size() && (text_[i] == '-' || text_[i] == '+')) negative = text_[i++] == '-';
  size_t digits = i;
  // Accumulate as a negative number so that the minimum fits.
  int64_t acc = 0;
  bool overflow = false;
  while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
    int d = text_[i] - '0';
    if (!overflow) {
      // Tests acc * 10 - d >= min without computing it; division rounds toward zero. With acc at
      // -922337203685477580, d = 8 gives exactly that bound and lands on the minimum, while d = 9
      // gives a bound of -922337203685477579 and overflows.
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) {
        overflow = true;
      } else {
        acc = acc * 10 - d;
      }
    }
    // Digits are consumed after an overflow too, so the next read does not start inside the
    // number.
    ++i;
  }
  if (i == digits) return false;
  int64_t result;
  if (negative) {
    result = overflow || acc < min ? min : acc;
  } else {
    // The comparison also catches acc at the int64_t minimum, whose negation would overflow. For
    // scanInt, "3000000000" gives acc -3000000000, below -2147483647, and so reads as 2147483647.
    result = overflow || acc < -max ? max : -acc;
  }
  if (value) *value = result;
  location_ = i;
  return true;
}

bool Scanner::scanInt(int* value) {
  int64_t v;
  if (!scanInteger(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) return false;
  if (value) *value = static_cast<int>(v);
  return true;
}

bool Scanner::scanLongLong(int64_t* value) {
  return scanInteger(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), value);
}

bool Scanner::scanHex(uint64_t max, uint64_t* value) {
  skip();
  size_t i = location_;
  // The prefix counts only with a hex digit behind it: "0xg" reads as 0 and leaves "xg".
  if (i + 2 < text_.size() && text_[i] == '0' && (text_[i + 1] == 'x' || text_[i + 1] == 'X') &&
      hexDigitValue(text_[i + 2]) >= 0) {
    i += 2;
  }
  size_t digits = i;
  uint64_t acc = 0;
  bool overflow = false;
  while (i < text_.size() && hexDigitValue(text_[i]) >= 0) {
    uint64_t d = static_cast<uint64_t>(hexDigitValue(text_[i]));
    // For a 32-bit max, 0x0FFFFFFF followed by F just fits, as (max - 15) / 16 is 0x0FFFFFFF. The
    // flag stays set, so later digits cannot bring the value back into range.
    if (acc > (max - d) / 16) overflow = true;
    if (!overflow) acc = acc * 16 + d;
    ++i;
  }
  if (i == digits) return false;
  if (value) *value = overflow ? max : acc;
  location_ = i;
  return true;
}

bool Scanner::scanHexInt(unsigned* value) {
  uint64_t v;
  if (!scanHex(std::numeric_limits<unsigned>::max(), &v)) return false;
  if (value) *value = static_cast<unsigned>(v);
  return true;
}

bool Scanner::scanHexLongLong(uint64_t* value) { return scanHex(std::numeric_limits<uint64_t>::max(), value); }

bool Scanner::scanDouble(double* value) {
  skip();
  size_t i = location_;
  auto digitsAt = [&](size_t& k) {
    size_t from = k;
    while (k < text_.size() && text_[k] >= '0' && text_[k] <= '9') ++k;
    return k - from;
  };
  size_t start = i;
  if (i < text_.size() && (text_[i] == '-' || text_[i] == '+')) ++i;
  size_t intDigits = digitsAt(i);
  size_t fracDigits = 0;
  if (i < text_.size() && text_[i] == '.') {
    size_t k = i + 1;
    fracDigits = digitsAt(k);
    // "5." takes the point with it; a "." with no digit on either side is not a number.
    if (intDigits || fracDigits) i = k;
  }
  if (!intDigits && !fracDigits) return false;
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    // The exponent is looked at through k and taken only if it has digits, so "2em" reads as 2 and
    // leaves "em".
    size_t k = i + 1;
    if (k < text_.size() && (text_[k] == '-' || text_[k] == '+')) ++k;
    if (digitsAt(k)) i = k;
  }
  std::string_view number(text_.data() + start, i - start);
  // std::from_chars takes a leading minus but no plus.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  double result = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), result);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: the nearest of infinity or zero, with its sign.
    bool negative = number.front() == '-';
    bool tiny = false;
    size_t e = number.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-') tiny = true;
    result = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc()) {
    return false;
  }
  if (value) *value = result;
  location_ = i;
  return true;
}

}  // namespace platform
