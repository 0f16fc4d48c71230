#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/core/ErrorCodes.h"
#include "platform/store/ValueCodec.h"

using namespace platform;

namespace {

// Equal values of equal kinds all the way down (Value's == compares numbers by value only).
bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (auto x = a.asNumber()) {
    const Number& y = *b.asNumber();
    if (x->type() != y.type()) return false;
    if (x->isFloatingPoint() && std::isnan(x->doubleValue())) return std::isnan(y.doubleValue());
    if (x->isDecimal() && x->decimal()->isNaN()) return y.decimal()->isNaN();
    return x->compare(y) == 0;
  }
  if (auto x = a.asArray()) {
    const Array& y = *b.asArray();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!identical((*x)[i], y[i])) return false;
    return true;
  }
  if (auto x = a.asDictionary()) {
    const Dictionary& y = *b.asDictionary();
    if (x->keys() != y.keys()) return false;
    for (const auto& [k, v] : *x)
      if (!identical(v, y[k])) return false;
    return true;
  }
  return a == b;
}

Value everyKind() {
  return Value(Dictionary{
      {"null", Value::null()},
      {"numbers", Array{Value(true), Value(false), Value(static_cast<char>(-3)), Value(static_cast<unsigned char>(250)),
                        Value(static_cast<short>(-30000)), Value(static_cast<unsigned short>(65000)), Value(-7),
                        Value(4000000000U), Value(Number::ofType(Number::Type::Long, int64_t{-9})),
                        Value(Number::ofType(Number::Type::ULong, int64_t{9})), Value(INT64_MIN),
                        Value(std::numeric_limits<unsigned long long>::max()), Value(0.1f), Value(-0.0),
                        Value(std::numeric_limits<double>::infinity()), Value(std::nan("")),
                        Value(*Decimal::fromString("-123456789012345678901234567890.125")),
                        Value(Decimal::notANumber()), Value(Decimal())}},
      {"texts", Array{Value(""), Value("æøå"), Value(std::string("a\0b", 3))}},
      {"data", Array{Value(Data()), Value(Data::fromString("\x00\xff"))}},
      {"date", Value(Date(-1e10))},
      {"nested", Array{Value(Array{}), Value(Dictionary{}), Value(Array{Value(Array{Value()})})}},
  });
}

}  // namespace

TEST(ValueCodec, KeepsEveryKindOfValue) {
  Value v = everyKind();
  ErrorPtr error;
  auto data = ValueCodec::encode(v, &error);
  ASSERT_TRUE(data) << error->description();
  auto back = ValueCodec::decode(*data, &error);
  ASSERT_TRUE(back) << error->description();
  EXPECT_TRUE(identical(*back, v)) << back->description();
  EXPECT_EQ(back->asDictionary()->keys(), v.asDictionary()->keys());  // in their order
  for (const Value& scalar : {Value(), Value::null(), Value(1), Value("x")})
    EXPECT_TRUE(identical(*ValueCodec::decode(*ValueCodec::encode(scalar)), scalar)) << scalar.description();
}

TEST(ValueCodec, RefusesObjectsAndDamagedData) {
  ErrorPtr error;
  EXPECT_FALSE(ValueCodec::encode(Value(Array{Value(std::make_shared<Object>())}), &error));
  EXPECT_EQ(error->code(), kValueCodecInvalidValueError);
  EXPECT_FALSE(ValueCodec::canEncode(Value(std::make_shared<Object>())));

  Data good = *ValueCodec::encode(everyKind());
  // Every cut of a good encoding, and single damaged bytes, fail cleanly.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ValueCodec::decode(std::span<const uint8_t>(good.bytes(), n), &error)) << n;
    EXPECT_EQ(error->domain(), kCocoaErrorDomain);
    EXPECT_EQ(error->code(), kValueCodecReadCorruptError);
  }
  std::vector<uint8_t> bytes(good.bytes(), good.bytes() + good.size());
  bytes.push_back(0);  // trailing bytes
  EXPECT_FALSE(ValueCodec::decode(bytes));
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> damaged(good.bytes(), good.bytes() + good.size());
    damaged[i] ^= 0xFF;
    (void)ValueCodec::decode(damaged);  // may read as another value; must not crash
  }
  const std::vector<uint8_t> bad[] = {
      {0xD5, 0x01, 9},                                                                    // unknown tag
      {0xD5, 0x01, 2, 99, 0, 0, 0, 0, 0, 0, 0, 0},                                        // unknown number type
      {0xD5, 0x01, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},                                      // count beyond the data
      {0xD5, 0x01, 3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // endless length
      {'b', 'p', 'l', 'i', 's', 't'},
  };
  for (const auto& b : bad) EXPECT_FALSE(ValueCodec::decode(b));

  std::vector<uint8_t> deep = {0xD5, 0x01};
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {6, 1});
  deep.push_back(0);
  EXPECT_FALSE(ValueCodec::decode(deep));
  Value nested;
  for (int i = 0; i <= ValueCodec::kMaxDepth + 1; ++i) nested = Value(Array{nested});
  EXPECT_FALSE(ValueCodec::encode(nested));
}
