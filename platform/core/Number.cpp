/*
 * Holds a boolean, integer, floating-point or decimal value and converts between them. type_ says
 * which member of s_ is valid: integers share 64 bits as s_.i or s_.u, float and double both use
 * s_.d, and a decimal lies in place or in a separately held block. Conversions, comparison and
 * printing all branch on that type first, since reading the wrong member gives a meaningless
 * value.
 */
#include "platform/core/Number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

// The flags are replaced, not added to, because sign and NaN then live in the block. A block held
// before is not released here, so the caller must have done that.
void Number::holdWide(const Decimal& v) {
  decimalFlags_ = kWide;
  s_.wide = new detail::Boxed<Decimal>(v);
}

// Frees the block only for its last holder. s_.wide keeps its old value, so it must not be used
// afterwards.
void Number::releaseWide() {
  if (detail::releaseLastHolder(s_.wide)) detail::freeBoxed<Decimal>(s_.wide);
}

// An in-place decimal is rebuilt from its low word, exponent and flags.
Decimal Number::heldDecimal() const {
  if (holdsBlock()) return static_cast<const detail::Boxed<Decimal>*>(s_.wide)->item;
  Decimal d;
  d.lo_ = s_.u;
  d.exponent_ = exponent_;
  d.negative_ = (decimalFlags_ & kNegative) != 0;
  d.nan_ = (decimalFlags_ & kNaN) != 0;
  return d;
}

std::optional<Decimal> Number::decimal() const {
  if (!isDecimal()) return std::nullopt;
  return heldDecimal();
}

// Narrow types wrap as a cast does: 300 as UChar gives 44. Long and ULong set type_ by hand, so
// the result has exactly the type asked for.
Number Number::ofType(Type type, int64_t v) {
  switch (type) {
    case Type::Bool: return Number(v != 0);
    case Type::Char: return Number(static_cast<signed char>(v));
    case Type::UChar: return Number(static_cast<unsigned char>(v));
    case Type::Short: return Number(static_cast<short>(v));
    case Type::UShort: return Number(static_cast<unsigned short>(v));
    case Type::Int: return Number(static_cast<int>(v));
    case Type::UInt: return Number(static_cast<unsigned>(v));
    case Type::Long: {
      Number n(v);
      n.type_ = Type::Long;
      return n;
    }
    case Type::ULong: {
      Number n(static_cast<uint64_t>(v));
      n.type_ = Type::ULong;
      return n;
    }
    case Type::LongLong: return Number(static_cast<long long>(v));
    case Type::ULongLong: return Number(static_cast<unsigned long long>(v));
    case Type::Float: return Number(static_cast<float>(v));
    case Type::Double: return Number(static_cast<double>(v));
    case Type::Decimal: return Number(Decimal::fromInteger(v));
  }
  return Number(v);
}

Number Number::ofType(Type type, double v) {
  switch (type) {
    case Type::Float: return Number(static_cast<float>(v));
    case Type::Double: return Number(v);
    case Type::Decimal: {
      Number n(v);
      return Number(n.decimalValue());
    }
    default: return ofType(type, Number(v).int64Value());
  }
}

// The table is indexed by the numeric value of type_, so it must change in step with the enum.
char Number::typeCode() const {
  static constexpr char kCodes[] = {'B', 'c', 'C', 's', 'S', 'i', 'I', 'l', 'L', 'q', 'Q', 'f', 'd', 'd'};
  return kCodes[static_cast<int>(type_)];
}

bool Number::isUnsignedInteger() const {
  switch (type_) {
    case Type::UChar:
    case Type::UShort:
    case Type::UInt:
    case Type::ULong:
    case Type::ULongLong: return true;
    default: return false;
  }
}

bool Number::isSignedInteger() const {
  switch (type_) {
    case Type::Char:
    case Type::Short:
    case Type::Int:
    case Type::Long:
    case Type::LongLong: return true;
    default: return false;
  }
}

bool Number::boolValue() const {
  if (isFloatingPoint()) return s_.d != 0;
  if (isDecimal()) return !heldDecimal().isZero() && !heldDecimal().isNaN();
  return s_.i != 0;
}

namespace {
template <class T>
T saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The maximum of a 64-bit type rounds up as a double (INT64_MAX becomes 2^63), so ">=" is
  // needed: 2^63 itself must not reach the cast, which would be undefined.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}
}  // namespace

int64_t Number::int64Value() const {
  if (isFloatingPoint()) return saturate<int64_t>(s_.d);
  if (isDecimal()) return saturate<int64_t>(heldDecimal().toDouble());
  return s_.i;  // unsigned values keep their bit pattern
}

uint64_t Number::uint64Value() const {
  // Negative values go through int64_t to wrap as integers do, so -1.0 gives 2^64-1 and not 0.
  if (isFloatingPoint()) return s_.d < 0 ? static_cast<uint64_t>(saturate<int64_t>(s_.d)) : saturate<uint64_t>(s_.d);
  if (isDecimal()) {
    double d = heldDecimal().toDouble();
    return d < 0 ? static_cast<uint64_t>(saturate<int64_t>(d)) : saturate<uint64_t>(d);
  }
  return s_.u;
}

double Number::otherDoubleValue() const {
  // A decimal held in place goes straight from its parts.
  if (isDecimal() && decimalFlags_ <= kNegative) return Decimal::toDouble(s_.u, exponent_, decimalFlags_ != 0);
  if (isDecimal()) return heldDecimal().toDouble();
  // Unsigned values need s_.u, since 2^64-1 read through s_.i would come out as -1.
  if (isUnsignedInteger()) return static_cast<double>(s_.u);
  return static_cast<double>(s_.i);
}

namespace {
template <class F>
std::string shortest(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Write exponents as printf does: at least two digits ("1e+20", "1.5e-07").
  auto e = s.find('e');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e);
    char sign = s[e + 1] == '-' ? '-' : '+';
    std::string digits = s.substr(e + (s[e + 1] == '-' || s[e + 1] == '+' ? 2 : 1));
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    s = mant + "e" + sign + digits;
  }
  return s;
}
}  // namespace

std::string Number::description() const {
  switch (type_) {
    case Type::Bool: return s_.i ? "1" : "0";
    // Narrowed back to float so that the shortest digits are chosen for a float: 0.1f prints 0.1,
    // not the longer digits of its double value.
    case Type::Float: return shortest(static_cast<float>(s_.d));
    case Type::Double: return shortest(s_.d);
    case Type::Decimal: return heldDecimal().toString();
    default: return isUnsignedInteger() ? std::to_string(s_.u) : std::to_string(s_.i);
  }
}

Decimal Number::decimalValue() const {
  if (isDecimal()) return heldDecimal();
  if (isUnsignedInteger()) return Decimal::fromUnsigned(s_.u);
  if (!isFloatingPoint()) return Decimal::fromInteger(s_.i);
  if (!std::isfinite(s_.d)) return Decimal::notANumber();
  char buf[64];
  // Goes through the shortest decimal text, so a double 0.1 becomes exactly 0.1 and does not drag
  // in its binary rounding error.
  auto r = std::to_chars(buf, buf + sizeof buf, s_.d);
  auto d = Decimal::fromString(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return d ? *d : Decimal::notANumber();  // beyond the decimal's exponent range
}

int Number::compare(const Number& other) const {
  auto cmp = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  bool thisInt = isInteger(), otherInt = other.isInteger();
  if (thisInt && otherInt) {
    // Signs are settled first because the bits of -1 equal those of 2^64-1. When neither side is
    // negative, s_.u is right for both, signed or unsigned.
    bool thisNeg = !isUnsignedInteger() && s_.i < 0;
    bool otherNeg = !other.isUnsignedInteger() && other.s_.i < 0;
    if (thisNeg != otherNeg) return thisNeg ? -1 : 1;
    if (thisNeg) return cmp(s_.i, other.s_.i);
    return cmp(s_.u, other.s_.u);
  }
  if (isDecimal() || other.isDecimal()) {
    Decimal a = decimalValue(), b = other.decimalValue();
    if (!a.isNaN() && !b.isNaN()) return a.compare(b);
  }
  double a = doubleValue(), b = other.doubleValue();
  // For ordering, NaN sorts below every number and equal to another NaN, which gives sorting a
  // consistent place for it.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) == std::isnan(b) ? 0 : (std::isnan(a) ? -1 : 1);
  return cmp(a, b);
}

// Unlike compare, a floating-point NaN equals nothing here, itself included.
bool operator==(const Number& a, const Number& b) {
  if (a.isFloatingPoint() && std::isnan(a.s_.d)) return false;
  if (b.isFloatingPoint() && std::isnan(b.s_.d)) return false;
  return a.compare(b) == 0;
}

}  // namespace platform
