#pragma once
// A number that keeps the kind it was made with: booleans, signed and
// unsigned integers of each width, float, double and decimal. Sixteen bytes:
// decimals whose digits fit in 64 bits are held in place, wider ones in a
// shared block.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/core/Decimal.h"
#include "platform/core/SharedBlock.h"

namespace platform {

class Number {
 public:
  enum class Type : uint8_t {
    Bool,       // 'B'
    Char,       // 'c'
    UChar,      // 'C'
    Short,      // 's'
    UShort,     // 'S'
    Int,        // 'i'
    UInt,       // 'I'
    Long,       // 'l' (only when asked for by name: C++ long is 'q', as on 64-bit phones)
    ULong,      // 'L'
    LongLong,   // 'q'
    ULongLong,  // 'Q'
    Float,      // 'f'
    Double,     // 'd'
    Decimal,    // 'd', printed and compared as a decimal
  };

  Number() = default;  // the int 0
  Number(const Number& other)
      : holder_(other.holder_),
        type_(other.type_),
        exponent_(other.exponent_),
        decimalFlags_(other.decimalFlags_),
        s_(other.s_) {
    if (holdsBlock()) detail::retainBlock(s_.wide);
  }
  Number(Number&& other) noexcept
      : holder_(other.holder_),
        type_(other.type_),
        exponent_(other.exponent_),
        decimalFlags_(other.decimalFlags_),
        s_(other.s_) {
    if (holdsBlock()) {
      other.type_ = Type::Int;
      other.decimalFlags_ = 0;
      other.s_.i = 0;
    }
  }
  Number& operator=(const Number& other) {
    Number copy(other);
    swap(copy);
    return *this;
  }
  Number& operator=(Number&& other) noexcept {
    Number moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Number() {
    if (holdsBlock()) releaseWide();
  }

  Number(bool v) {
    type_ = Type::Bool;
    s_.i = v ? 1 : 0;
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Number(T v) {
    type_ = typeFor<T>();
    if constexpr (std::is_signed_v<T>) {
      s_.i = static_cast<int64_t>(v);
    } else {
      s_.u = static_cast<uint64_t>(v);
    }
  }
  Number(float v) {
    type_ = Type::Float;
    s_.d = v;
  }
  Number(double v) {
    type_ = Type::Double;
    s_.d = v;
  }
  Number(const platform::Decimal& v) {
    type_ = Type::Decimal;
    if (v.hi_ != 0) {
      holdWide(v);
      return;
    }
    s_.u = v.lo_;
    exponent_ = v.exponent_;
    decimalFlags_ = static_cast<uint8_t>((v.negative_ ? kNegative : 0) | (v.nan_ ? kNaN : 0));
  }

  /// A number of an explicit type from an integer or a double (converted to
  /// that type's width).
  static Number ofType(Type type, int64_t value);
  static Number ofType(Type type, double value);
  template <std::integral T>
  requires(!std::same_as<T, int64_t>) static Number ofType(Type type, T value) {
    return ofType(type, static_cast<int64_t>(value));
  }

  Type type() const { return type_; }
  /// The one-letter type code: 'B', 'c', 'C', 's', 'S', 'i', 'I', 'l', 'L',
  /// 'q', 'Q', 'f', 'd' (decimals answer 'd').
  char typeCode() const;

  bool isBool() const { return type_ == Type::Bool; }
  bool isDecimal() const { return type_ == Type::Decimal; }
  bool isFloatingPoint() const { return type_ == Type::Float || type_ == Type::Double; }
  bool isUnsignedInteger() const;
  bool isSignedInteger() const;  // booleans are not
  bool isInteger() const { return isUnsignedInteger() || isSignedInteger() || isBool(); }

  bool boolValue() const;
  int64_t int64Value() const;    // truncates; saturates out-of-range floating values
  uint64_t uint64Value() const;  // bit pattern of negative integers kept
  double doubleValue() const {
    if (isFloatingPoint()) return s_.d;
    // A decimal of at most 2^53 and a power of ten of at most 10^22 are both
    // exact doubles, so one multiplication or division rounds as the text would.
    if (type_ == Type::Decimal && decimalFlags_ <= kNegative && s_.u <= kExactMantissa && exponent_ >= -kExactPowers &&
        exponent_ <= kExactPowers) {
      double v = static_cast<double>(s_.u);
      v = exponent_ < 0 ? v / kPowersOfTen[-exponent_] : v * kPowersOfTen[exponent_];
      return decimalFlags_ != 0 ? -v : v;
    }
    return otherDoubleValue();
  }
  int intValue() const { return static_cast<int>(int64Value()); }
  /// The decimal, when the number is one.
  std::optional<platform::Decimal> decimal() const;
  /// The value as a decimal (exact for integers and decimals).
  platform::Decimal decimalValue() const;

  /// "1"/"0" for booleans, integers in full, shortest round-trip text for
  /// floats and doubles, plain notation for decimals.
  std::string description() const;

  /// Compares by value across kinds: -1, 0 or 1 (NaN sorts first).
  int compare(const Number& other) const;
  friend bool operator==(const Number& a, const Number& b);

 private:
  template <class T>
  static constexpr Type typeFor() {
    if constexpr (std::same_as<T, char> || std::same_as<T, signed char>)
      return Type::Char;
    else if constexpr (std::same_as<T, unsigned char>)
      return Type::UChar;
    else if constexpr (std::same_as<T, short>)
      return Type::Short;
    else if constexpr (std::same_as<T, unsigned short>)
      return Type::UShort;
    else if constexpr (std::same_as<T, int>)
      return Type::Int;
    else if constexpr (std::same_as<T, unsigned>)
      return Type::UInt;
    else if constexpr (std::is_signed_v<T>)
      return Type::LongLong;  // long, long long
    else
      return Type::ULongLong;
  }

  friend class Value;

  static constexpr uint8_t kNegative = 1, kNaN = 2, kWide = 4;
  static constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
  static constexpr int kExactPowers = 22;
  static constexpr double kPowersOfTen[kExactPowers + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  void holdWide(const platform::Decimal& v);
  double otherDoubleValue() const;

  bool holdsBlock() const { return (decimalFlags_ & kWide) != 0; }
  void releaseWide();
  void swap(Number& other) noexcept {
    std::swap(holder_, other.holder_);
    std::swap(type_, other.type_);
    std::swap(exponent_, other.exponent_);
    std::swap(decimalFlags_, other.decimalFlags_);
    std::swap(s_, other.s_);
  }
  platform::Decimal heldDecimal() const;

  // The first byte is left to a holder: a Value keeps its kind there, so a
  // value holding a number is the number itself.
  union Storage {
    int64_t i;
    uint64_t u;
    double d;
    detail::SharedBlock* wide;  // a Boxed<Decimal>, when kWide is set
    constexpr Storage() : i(0) {}
  };
  uint8_t holder_ = 0;
  Type type_ = Type::Int;
  int8_t exponent_ = 0;       // decimals held in place
  uint8_t decimalFlags_ = 0;  // kNegative, kNaN, kWide
  Storage s_;
};

static_assert(sizeof(Number) == 16);

}  // namespace platform
