/*
 * Holds a decimal as an integer mantissa, a power of ten and a sign, and converts it from text and
 * integers and to text and doubles. Values built from parts end up in one normal form, with
 * trailing zeros moved into the exponent as far as its range allows. Conversion to double tries
 * the cheapest exact route first and falls back to parsing the digits as text. Comparison and
 * printing work on the mantissa's digit string, so they need no wider arithmetic.
 */
#include "platform/core/Decimal.h"

#include <fast_float/fast_float.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace platform {
namespace {

using M = Decimal::Mantissa;

// n may be at most 38: 10^38 still fits in 128 bits, 10^39 would wrap.
constexpr M pow10(int n) {
  M r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}
constexpr M kLimit = pow10(Decimal::kMaxDigits);  // mantissas stay below this

std::string digitsOf(M m) {
  char buf[48];
  if ((m >> 64) == 0) {
    auto low = static_cast<uint64_t>(m);
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, low).ptr);
  }
  // Digits come out lowest first and are reversed below. Zero never gets here, as the 64-bit
  // branch prints it as "0".
  int n = 0;
  while (m != 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  }
  std::reverse(buf, buf + n);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<Decimal> Decimal::normalised(Mantissa mantissa, int exponent, bool negative) {
  Decimal d;
  if (mantissa == 0) return d;  // zero has no sign and no exponent
  // 1200 with exponent 0 becomes 12 with exponent 2. This can also bring a too small exponent into
  // range: 50 at -129 becomes 5 at -128.
  while (mantissa % 10 == 0 && exponent < kMaxExponent) {
    mantissa /= 10;
    ++exponent;
  }
  // An exponent above the range is lowered by giving zeros back to the mantissa: 5 at 129 becomes
  // 500 at 127. The test against kLimit / 10 stops before the product could exceed 38 digits.
  while (exponent > kMaxExponent) {
    if (mantissa >= kLimit / 10) return std::nullopt;
    mantissa *= 10;
    --exponent;
  }
  if (exponent < kMinExponent || mantissa >= kLimit) return std::nullopt;
  d.lo_ = static_cast<uint64_t>(mantissa);
  d.hi_ = static_cast<uint64_t>(mantissa >> 64);
  d.exponent_ = static_cast<int8_t>(exponent);
  d.negative_ = negative;
  return d;
}

Decimal Decimal::fromInteger(int64_t value) {
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude has no
  // int64_t form. With exponent 0 and at most 20 digits, fromParts has a value to dereference.
  uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  return *fromParts(M(magnitude), 0, value < 0);
}

Decimal Decimal::fromUnsigned(uint64_t value) { return *fromParts(M(value), 0, false); }

Decimal Decimal::notANumber() {
  Decimal d;
  d.nan_ = true;
  return d;
}

std::optional<Decimal> Decimal::fromString(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  M mantissa = 0;
  int significant = 0;  // digits taken into the mantissa
  int exponent = 0;
  bool anyDigit = false;
  int pendingZeros = 0;  // zeros after the last non-zero digit, not yet taken
  // Zeros are held back until a non-zero digit follows, so trailing zeros do not use up the 38
  // digits and leading ones count for nothing. For "100.5", the 5 finds two pending zeros:
  // mantissa 1 * 1000 + 5 = 1005, exponent -1.
  auto takeDigit = [&](int digit, bool fraction) -> bool {
    anyDigit = true;
    if (digit == 0) {
      if (significant > 0) ++pendingZeros;
      if (fraction) --exponent;
      return true;
    }
    // Flush the zeros between this and the previous non-zero digit.
    if (significant + pendingZeros + 1 > kMaxDigits) return false;
    mantissa = mantissa * pow10(pendingZeros + 1) + M(digit);
    significant += pendingZeros + 1;
    pendingZeros = 0;
    if (fraction) --exponent;
    return true;
  };
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (!takeDigit(text[i++] - '0', false)) return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!takeDigit(text[i++] - '0', true)) return std::nullopt;
    }
  }
  if (!anyDigit) return std::nullopt;
  // Zeros after the last non-zero digit scale the mantissa by the exponent.
  exponent += pendingZeros;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) expNegative = text[i++] == '-';
    if (i >= text.size()) return std::nullopt;
    long written = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The cap keeps a long run of exponent digits from overflowing while staying far outside the
      // accepted range.
      written = std::min<long>(written * 10 + (text[i++] - '0'), 100000);
    }
    exponent += static_cast<int>(expNegative ? -written : written);
  }
  if (i != text.size()) return std::nullopt;
  // "-0" and "0e999" both give plain zero, whatever the sign or exponent.
  if (mantissa == 0) return Decimal();
  return fromParts(mantissa, exponent, negative);
}

double Decimal::toDouble() const {
  if (nan_) return std::nan("");
  if (hi_ == 0) return toDouble(lo_, exponent_, negative_);
  return digitsToDouble();
}

double Decimal::toDouble(uint64_t mantissa, int exponent, bool negative) {
  using Format = fast_float::binary_format<double>;
  double v = 0;
  // Exact operands give the correctly rounded result in one operation.
  if (mantissa <= Format::max_mantissa_fast_path() && exponent >= Format::min_exponent_fast_path() &&
      exponent <= Format::max_exponent_fast_path() && fast_float::detail::rounds_to_nearest()) {
    v = static_cast<double>(mantissa);
    v = exponent < 0 ? v / Format::exact_power_of_ten(-exponent) : v * Format::exact_power_of_ten(exponent);
    return negative ? -v : v;
  }
  // The mantissa is exact, so the 128-bit product of it and the power of
  // ten decides the rounding except in rare halfway cases.
  fast_float::adjusted_mantissa am = fast_float::compute_float<Format>(exponent, mantissa);
  // A negative power2 marks a product that could not settle the rounding; the digits are then
  // parsed instead.
  if (am.power2 >= 0) {
    fast_float::to_float(negative, am, v);
    return v;
  }
  Decimal d;
  d.lo_ = mantissa;
  d.exponent_ = static_cast<int8_t>(exponent);
  d.negative_ = negative;
  return d.digitsToDouble();
}

[[gnu::noinline]] double Decimal::digitsToDouble() const {
  // Room for a sign, 38 digits, the "e" and an exponent of up to four characters; 15 at -1 is
  // written as "15e-1".
  char buf[64];
  char* p = buf;
  if (negative_) *p++ = '-';
  std::string digits = digitsOf(mantissa());
  std::memcpy(p, digits.data(), digits.size());
  p += digits.size();
  *p++ = 'e';
  p = std::to_chars(p, buf + sizeof buf, static_cast<int>(exponent_)).ptr;
  double v = 0;
  fast_float::from_chars(buf, p, v);
  return v;
}

std::string Decimal::toString() const {
  if (nan_) return "NaN";
  std::string digits = digitsOf(mantissa());
  if (digits == "0") return "0";
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  size_t fraction = static_cast<size_t>(-exponent_);
  // 12345 at -2 has more digits than the fraction needs and splits into "123.45"; 15 at -4 has
  // fewer and is padded to "0.0015".
  if (digits.size() > fraction) {
    out += digits.substr(0, digits.size() - fraction);
    out += '.';
    out += digits.substr(digits.size() - fraction);
  } else {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
  }
  return out;
}

int Decimal::compare(const Decimal& other) const {
  if (nan_ || other.nan_) return nan_ == other.nan_ ? 0 : (nan_ ? -1 : 1);
  bool za = isZero(), zb = other.isZero();
  if (za && zb) return 0;
  int signA = za ? 0 : (negative_ ? -1 : 1);
  int signB = zb ? 0 : (other.negative_ ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes.
  std::string da = digitsOf(mantissa()), db = digitsOf(other.mantissa());
  // Digit count plus exponent places the leading digit, so it decides first: 1200 (12 at 2) gives
  // 4 and beats 999, which gives 3.
  long magA = static_cast<long>(da.size()) + exponent_;
  long magB = static_cast<long>(db.size()) + other.exponent_;
  int mag = 0;
  if (magA != magB) {
    mag = magA < magB ? -1 : 1;
  } else {
    // With equal leading places, padding on the right lines the digits up: 1.5 and 1.25 compare as
    // "150" and "125".
    size_t n = std::max(da.size(), db.size());
    da.resize(n, '0');
    db.resize(n, '0');
    int c = da.compare(db);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Of two negative numbers the one with the larger magnitude is the smaller.
  return signA < 0 ? -mag : mag;
}

}  // namespace platform
