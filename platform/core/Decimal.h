#pragma once
// A decimal number of up to 38 significant digits with a decimal exponent
// from -128 to 127, made from text exactly and printed back exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Decimal {
 public:
  using Mantissa = unsigned __int128;
  static constexpr int kMaxDigits = 38;
  static constexpr int kMinExponent = -128;
  static constexpr int kMaxExponent = 127;

  /// Zero.
  constexpr Decimal() = default;

  /// Reads "[-+]digits[.digits][(e|E)[-+]digits]" (also ".5" and "5.");
  /// nothing when the text is malformed or the value needs more than 38
  /// significant digits or an exponent outside the range.
  static std::optional<Decimal> fromString(std::string_view text);

  /// mantissa × 10^exponent, negated when asked; normalised (trailing zeros
  /// folded into the exponent). Nothing when it cannot be held exactly.
  static std::optional<Decimal> fromParts(Mantissa mantissa, int exponent, bool negative) {
    // Most numbers read from text: a 64-bit mantissa already in normal form,
    // built in place without 128-bit arithmetic.
    uint64_t low = static_cast<uint64_t>(mantissa);
    if ((mantissa >> 64) == 0 && low % 10 != 0 && exponent >= kMinExponent && exponent <= kMaxExponent) {
      Decimal d;
      d.lo_ = low;
      d.exponent_ = static_cast<int8_t>(exponent);
      d.negative_ = negative;
      return d;
    }
    return normalised(mantissa, exponent, negative);
  }
  static Decimal fromInteger(int64_t value);
  static Decimal fromUnsigned(uint64_t value);

  /// The not-a-number value.
  static Decimal notANumber();

  bool isNaN() const { return nan_; }
  bool isZero() const { return !nan_ && mantissa() == 0; }
  bool isNegative() const { return negative_; }
  Mantissa mantissa() const { return (Mantissa(hi_) << 64) | lo_; }
  int exponent() const { return exponent_; }

  /// Nearest double (correctly rounded); NaN for the not-a-number value.
  double toDouble() const;
  /// The nearest double to mantissa × 10^exponent, negated when asked, for
  /// a mantissa of 64 bits and an exponent within the range: what
  /// toDouble() gives for such a decimal, without making it.
  static double toDouble(uint64_t mantissa, int exponent, bool negative);
  /// Plain decimal notation without exponent ("-0.0015", "1200"), "NaN".
  std::string toString() const;

  /// -1, 0, 1; NaN orders before every number and equal to itself.
  int compare(const Decimal& other) const;
  friend bool operator==(const Decimal& a, const Decimal& b) { return a.compare(b) == 0; }

 private:
  friend class Number;  // holds decimals in a compact form of its own

  static std::optional<Decimal> normalised(Mantissa mantissa, int exponent, bool negative);
  /// The nearest double read from the digits: for the wide decimals and the
  /// rare narrow ones the 128-bit product leaves open.
  double digitsToDouble() const;

  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
  int8_t exponent_ = 0;
  bool negative_ = false;
  bool nan_ = false;
};

}  // namespace platform
