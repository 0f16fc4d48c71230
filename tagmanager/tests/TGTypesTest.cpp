/*
 * Tests the conversions between plain objects, their text, numbers, booleans and value messages,
 * and the shared default objects those conversions fall back on. Results are checked in two ways:
 * by equality for what they hold, and by identity for whether a failed conversion returned the
 * shared default itself rather than an equal object. Most tests run a table of cases through one
 * conversion, often back again, and compare captured log lines where a failure must be reported.
 * The closing tests cover references, the building of messages and the nesting limit that all the
 * recursive conversions share.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGObjectAndStatic.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGTestSupport.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Sets a new default logger before each test, since the logger is shared state and several tests
// compare whole log lines.
class TGTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { TGLog::setLogger(std::make_shared<TGDefaultLogger>()); }
};

// Wraps a TGBoolean, which the conversions treat as a boolean. Value(true) is a number instead: it
// prints as "1", while boolean(true) prints as "true".
Value boolean(bool flag) { return Value(TGBoolean::booleanWithBool(flag)); }

// Copies the characters out, so the result stays valid when the argument is a temporary that ends
// with the expression.
std::string text(const Value& v) { return std::string(v.stringView()); }

TGPValuePtr stringValue(const std::string& s) { return TGTypes::objectToValue(Value(s)); }

// A value message from its parts.
TGPValuePtr make(TGPValue::Type type, std::function<void(TGPValue&)> fill = {}) {
  auto value = std::make_shared<TGPValue>();
  value->set_type(type);
  // Calling an empty std::function throws, so the default argument has to be skipped here.
  if (fill) fill(*value);
  return value;
}

// The two ends at which out-of-range numbers saturate in the tests below.
const int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

// MARK: - Defaults

TEST_F(TGTypesTest, DefaultsAreSharedObjectsThatReadAsEmptyOrZero) {
  EXPECT_TRUE(TGTypes::defaultObject().isNil());
  // Three separate objects that all hold an integer zero: even the double default has type code
  // 'i' and prints as "0", not "0.0".
  const Value* zeros[] = {&TGTypes::defaultInt64(), &TGTypes::defaultDouble(), &TGTypes::defaultNumber()};
  for (const Value* zero : zeros) {
    EXPECT_TRUE(TGTypes::isIdentical(*zero, *zero));
    EXPECT_EQ(TGTypes::getInt64(*zero), 0);
    EXPECT_EQ(TGTypes::getDouble(*zero), 0.0);
    EXPECT_EQ(TGTypes::asNumber(*zero)->typeCode(), 'i');
    EXPECT_EQ(platform::format("%@", *zero), "0");
    EXPECT_EQ(text(TGTypes::objectToString(*zero)), "0");
  }
  // Identity keeps the three apart although they compare equal, so a caller can tell which
  // conversion failed.
  EXPECT_FALSE(TGTypes::isIdentical(TGTypes::defaultInt64(), TGTypes::defaultDouble()));
  EXPECT_FALSE(TGTypes::isIdentical(TGTypes::defaultInt64(), TGTypes::defaultNumber()));
  EXPECT_FALSE(TGTypes::isIdentical(TGTypes::defaultDouble(), TGTypes::defaultNumber()));
  EXPECT_EQ(TGTypes::defaultInt64(), TGTypes::defaultNumber());  // equal all the same: all are 0

  EXPECT_EQ(TGTypes::defaultString().stringView(), "");
  EXPECT_EQ(platform::format("[%@]", TGTypes::defaultString()), "[]");
  EXPECT_FALSE(TGTypes::defaultBoolean()->boolValue());
  // The default boolean is its own object, distinct from the shared no(), although both read as
  // false.
  EXPECT_NE(TGTypes::defaultBoolean(), TGBoolean::no());
  EXPECT_EQ(text(TGTypes::objectToString(TGTypes::defaultList())), "[]");
  EXPECT_EQ(text(TGTypes::objectToString(TGTypes::defaultMap())), "{}");
  EXPECT_EQ(TGTypes::objectToValue(TGTypes::defaultList())->type(), TGPValue::List);
  const TGPValue& value = *TGTypes::defaultValue();
  EXPECT_EQ(value.type(), TGPValue::String);
  EXPECT_TRUE(value.has_string());
  EXPECT_EQ(value.string(), "");
  // Two calls return the same pointer; the tests below rely on that to recognise a failed
  // conversion.
  EXPECT_EQ(TGTypes::defaultValue(), TGTypes::defaultValue());
}

// Containers must hand back the very object that was put in. If storing a default copied it, a
// failure result kept in a list or map could no longer be recognised.
TEST_F(TGTypesTest, DefaultsKeepTheirIdentityThroughListsMapsAndWrappers) {
  const std::vector<Value> defaults = {TGTypes::defaultInt64(),
                                       TGTypes::defaultDouble(),
                                       TGTypes::defaultNumber(),
                                       TGTypes::defaultString(),
                                       Value(TGTypes::defaultBoolean()),
                                       TGTypes::defaultList(),
                                       TGTypes::defaultMap(),
                                       TGPValueObject::object(TGTypes::defaultValue())};
  Array list(defaults);
  platform::DictionaryBuilder entries;
  for (size_t i = 0; i < defaults.size(); ++i) entries.set(std::to_string(i), defaults[i]);
  Dictionary map = entries.build();
  // Puts both containers inside another one, so identity is also checked two levels down.
  Array nested{Value(list), Value(map)};
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_TRUE(TGTypes::isIdentical(list[i], defaults[i])) << i;
    EXPECT_TRUE(TGTypes::isIdentical(map[std::to_string(i)], defaults[i])) << i;
    EXPECT_TRUE(TGTypes::isIdentical((*nested[0].asArray())[i], defaults[i])) << i;
    EXPECT_TRUE(TGTypes::isIdentical((*nested[1].asDictionary())[std::to_string(i)], defaults[i])) << i;
  }
  auto wrapped = TGPValueAndStatic::valueWithValue(TGTypes::defaultValue(), true);
  std::vector<std::shared_ptr<TGPValueAndStatic>> results{wrapped};
  EXPECT_EQ(results[0]->value(), TGTypes::defaultValue());
  // Passed through objectToValue, the default value is still itself.
  EXPECT_EQ(TGTypes::objectToValue(list[7]), TGTypes::defaultValue());
  // And the defaults print as what they stand for.
  EXPECT_EQ(text(TGTypes::objectToString(Value(list))), "[0, 0, 0, , false, [], {}, type: String string: \"\"]");
}

// Each lookalike equals some default in content, or nearly so, yet is a separate object. Identity
// must reject them all, otherwise a genuine 0, "" or empty list would be read as a failed
// conversion.
TEST_F(TGTypesTest, EqualButSeparateObjectsAreNeverTakenForDefaults) {
  const Value lookalikes[] = {
      Value(0),       Value(0.0),           Value(int32_t{0}), Value(TGDistinctZero::distinctZero()),
      Value(""),      Value(std::string()), boolean(false),    Value(TGBoolean::no()),
      Value(Array()), Value(Dictionary())};
  const Value* defaults[] = {&TGTypes::defaultObject(), &TGTypes::defaultInt64(),  &TGTypes::defaultDouble(),
                             &TGTypes::defaultNumber(), &TGTypes::defaultString(), &TGTypes::defaultList(),
                             &TGTypes::defaultMap()};
  for (const Value& lookalike : lookalikes) {
    for (const Value* d : defaults) EXPECT_FALSE(TGTypes::isIdentical(lookalike, *d)) << lookalike.description();
    EXPECT_FALSE(TGTypes::isIdentical(lookalike, Value(TGTypes::defaultBoolean())));
  }
  // Nil has no object behind it, so two nils count as identical.
  EXPECT_TRUE(TGTypes::isIdentical(Value(), Value()));
  // An empty text converts to a new String message, even when it is the default string. The
  // default message is thereby left to mean that the conversion failed.
  EXPECT_NE(TGTypes::objectToValue(Value("")), TGTypes::defaultValue());
  EXPECT_NE(TGTypes::objectToValue(TGTypes::defaultString()), TGTypes::defaultValue());
  // A parsed "false" and a text that cannot be parsed both read as false; the identity of the
  // result tells them apart.
  EXPECT_NE(TGTypes::parseBoolean("false"), TGTypes::defaultBoolean());
  // A failed conversion gives the defaults themselves.
  platform::LogCapture log(false);
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::parseNumber("x"), TGTypes::defaultNumber()));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::parseInt64("x"), TGTypes::defaultInt64()));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::parseDouble("x"), TGTypes::defaultDouble()));
  EXPECT_EQ(TGTypes::parseBoolean("x"), TGTypes::defaultBoolean());
}

// MARK: - Text

TEST_F(TGTypesTest, ObjectToString) {
  struct Case {
    Value object;
    const char* expected;
  };
  // Nested containers print recursively, with strings unquoted and map entries in the order given.
  // Whole doubles lose their fraction, so 5.0 gives "5", but large ones keep an exponent. The
  // unsigned maximum prints in full, without wrapping to -1.
  const Case cases[] = {
      {Value(Array()), "[]"},
      {Value(Dictionary()), "{}"},
      {Value(Array{1, "a", boolean(true)}), "[1, a, true]"},
      {Value(Array{Array{1, 2}, "a"}), "[[1, 2], a]"},
      {Value(Dictionary{{"k", Array{1}}, {"b", Dictionary{{"c", boolean(false)}}}}), "{k=[1], b={c=false}}"},
      {Value(Array{TGTypes::defaultString(), "a"}), "[, a]"},
      {Value(5.0), "5"},
      {Value(1.5), "1.5"},
      {Value(-0.25f), "-0.25"},
      {Value(1e21), "1e+21"},
      {Value(190241253886999592960.0), "1.902412538869996e+20"},  // plain digits would read as an integer
      {Value(-9223372036854775808.0), "-9.223372036854776e+18"},
      {Value(1e19f), "1e+19"},
      {Value(-3), "-3"},
      {Value(kMin), "-9223372036854775808"},
      {Value(uint8_t{200}), "200"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(true), "1"},
      {Value(TGDistinctZero::distinctZero()), "0"},
      {boolean(true), "true"},
      {Value(TGBoolean::no()), "false"},
      {Value::null(), "<null>"},
      {Value(std::string("a\0b", 3)), "a\0b"},
  };
  for (const Case& c : cases) {
    // A string object must come back unchanged, so it is compared with its own view. The expected
    // column is a C string that would end at the NUL, giving "a" instead of the three bytes of
    // "a\0b".
    EXPECT_EQ(text(TGTypes::objectToString(c.object)), c.object.isString() ? c.object.stringView() : c.expected)
        << c.expected;
  }
  // Nil yields the default string itself, not just an empty text, and the default string passes
  // through without being copied.
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToString(Value()), TGTypes::defaultString()));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToString(TGTypes::defaultString()), TGTypes::defaultString()));
}

// MARK: - Numbers

TEST_F(TGTypesTest, NumberWithString) {
  // None stands for a nil result. The other two also fix the type of the number: a decimal point
  // or an exponent makes it floating, even when the value is whole, as with "4.5e2".
  enum Kind { None, Integer, Floating };
  struct Case {
    std::string text;
    Kind kind;
    double value = 0;
  };
  // White space is accepted before the number but not after it, and a sign must touch its digits.
  // One side of the point may be empty, as in ".5" and "5.", but not both. Exponents out of range
  // still parse: 1e400 gives infinity and 1e-400 gives 0. Two literals are split because a hex
  // escape takes all the hex digits that follow, so "\xA0" joined to "42" would be read as one
  // escape.
  const Case cases[] = {
      {" 42", Integer, 42},
      {"\n\t 42", Integer, 42},
      {"\xC2\xA0"
       "42",
       Integer, 42},  // a no-break space is white space too
      {"42 ", None},
      {"42\n", None},
      {"4.5e2", Floating, 450},
      {"4.5E+2", Floating, 450},
      {"-2.5e-1", Floating, -0.25},
      {".5", Floating, 0.5},
      {"5.", Floating, 5},
      {"+7", Integer, 7},
      {"-0", Integer, 0},
      {"007", Integer, 7},
      {"0x10", None},
      {"", None},
      {" ", None},
      {"-", None},
      {"+", None},
      {".", None},
      {"1e", None},
      {"1e+", None},
      {"e5", None},
      {"1,5", None},
      {"1.5.2", None},
      {"- 5", None},
      {"nan", None},
      {"inf", None},
      {"Infinity", None},
      {std::string("3\0", 2), None},
      {"\xFF"
       "3",
       None},
      {"\xEF\xBC\x91\xEF\xBC\x92", None},  // full-width digits
      {"9223372036854775807", Integer, 9223372036854775807.0},
      {"1e400", Floating, HUGE_VAL},
      {"-1e400", Floating, -HUGE_VAL},
      {"1e-400", Floating, 0},
  };
  for (const Case& c : cases) {
    Value n = TGTypes::numberWithString(c.text);
    switch (c.kind) {
      case None: EXPECT_TRUE(n.isNil()) << "'" << c.text << "' gave " << n.description(); break;
      case Integer:
        EXPECT_TRUE(TGTypes::isInt64ableNumber(n)) << c.text;
        // Compared as doubles: the largest 64-bit integer and the literal expected for it both
        // round to 2^63, so this cannot show an error in the last digits. The saturation test
        // below compares the exact integers.
        EXPECT_EQ(TGTypes::getDouble(n), c.value) << c.text;
        break;
      case Floating:
        EXPECT_TRUE(TGTypes::isDoubleableNumber(n)) << c.text;
        EXPECT_EQ(TGTypes::getDouble(n), c.value) << c.text;
        break;
    }
  }
}

// Digits beyond the range still give an integer number, clamped to the nearer end, and not a
// floating one.
TEST_F(TGTypesTest, IntegerTextsBeyond64BitsSaturate) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // The first four rows sit on each limit and one step past it. 18446744073709551616 is exactly
  // 2^64 and would wrap to 0; 1844674407370955161500 is 100 less than 100 times 2^64 and would
  // wrap to -100.
  const Case cases[] = {
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"18446744073709551616", kMax},
      {"99999999999999999999999999999999999999", kMax},
      {"-99999999999999999999999999999999999999", kMin},
      {"1844674407370955161500", kMax},  // would wrap to a small number if taken modulo 2^64
  };
  for (const Case& c : cases) {
    Value n = TGTypes::numberWithString(c.text);
    ASSERT_TRUE(TGTypes::isInt64ableNumber(n)) << c.text;
    EXPECT_EQ(TGTypes::getInt64(n), c.expected) << c.text;
    EXPECT_EQ(TGTypes::getInt64(TGTypes::parseInt64(c.text)), c.expected) << c.text;
  }
}

TEST_F(TGTypesTest, FloatingNumbersBeyond64BitsSaturate) {
  struct Case {
    Value object;
    int64_t expected;
  };
  // Fractions are cut toward zero, so 2.7 gives 2 and -2.7 gives -2. 9.3e18 lies just above 2^63,
  // about 9.22e18, and so must already saturate.
  const Case cases[] = {
      {Value(1e30), kMax},
      {Value(-1e30), kMin},
      {Value(9.3e18), kMax},
      {Value("1e30"), kMax},
      {Value("-1e300"), kMin},
      {Value("1e400"), kMax},
      {Value(std::numeric_limits<uint64_t>::max()), kMax},  // an unsigned number is never wrapped
      {Value(2.7), 2},
      {Value(-2.7), -2},
      {Value("7.9"), 7},
      {Value("-7.9"), -7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TGTypes::getInt64(TGTypes::objectToInt64(c.object)), c.expected) << c.object.description();
    // Goes by way of the printed text and must agree with the direct conversion: 1e30 prints as
    // "1e+30", reads back as a floating number and saturates the same way.
    EXPECT_EQ(TGTypes::getInt64(TGTypes::parseInt64(text(TGTypes::objectToString(c.object)))), c.expected)
        << c.object.description();
  }
  // Reading NaN straight through getInt64 gives 0, with no conversion that could fail.
  EXPECT_EQ(TGTypes::getInt64(Value(std::nan(""))), 0);
  // Infinity and NaN print as no number, so they give the default.
  platform::LogCapture log(false);
  // An infinite number object is treated differently from the text "1e400" in the table above: the
  // text parses and saturates, while the object prints as something that is no number and so
  // fails.
  for (double d : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToInt64(Value(d)), TGTypes::defaultInt64()));
  }
  // One error for each of the three values, so none of them falls back silently.
  EXPECT_EQ(log.count("RuleTagManager error: Failed to convert"), 3u);
}

// The two predicates exclude each other, and a value can fail both. Callers must not take "not an
// integer" to mean "a double".
TEST_F(TGTypesTest, IntegerAndFloatingTypedNumbers) {
  struct Case {
    Value object;
    bool int64able;
    bool doubleable;
  };
  // Integers are judged by range, not by signedness: uint64_t 3 qualifies, but the unsigned
  // maximum does not fit in int64_t and is not floating either. Floating numbers go by type, so
  // 2.0 stays a double although it is whole. Text and TGBoolean objects are not numbers here, even
  // when they could be converted.
  const Case cases[] = {
      {Value(int8_t{-3}), true, false},  {Value(int16_t{3}), true, false},
      {Value(3), true, false},           {Value(3L), true, false},
      {Value(3LL), true, false},         {Value(true), true, false},  // booleans made as numbers are 0 or 1
      {Value(uint8_t{3}), true, false},  {Value(uint32_t{3}), true, false},
      {Value(uint64_t{3}), true, false}, {Value(std::numeric_limits<uint64_t>::max()), false, false},
      {Value(1.5f), false, true},        {Value(1.5), false, true},
      {Value(2.0), false, true},         {Value(TGDistinctZero::distinctZero()), true, false},
      {Value("1"), false, false},        {boolean(true), false, false},
      {Value(), false, false},           {Value(Array{1}), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TGTypes::isInt64ableNumber(c.object), c.int64able) << c.object.description();
    EXPECT_EQ(TGTypes::isDoubleableNumber(c.object), c.doubleable) << c.object.description();
  }
  platform::LogCapture log(false);
  // The getters do not convert. The text "5" gives 0 and an error here, whereas objectToInt64
  // would parse it first.
  EXPECT_EQ(TGTypes::getInt64(Value("5")), 0);
  EXPECT_EQ(TGTypes::getDouble(boolean(true)), 0.0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"RuleTagManager error: getInt64 did not receive NSNumber",
                                                   "RuleTagManager error: getDouble did not receive NSNumber"}));
}

TEST_F(TGTypesTest, Coercions) {
  platform::LogCapture log(false);

  EXPECT_EQ(TGTypes::getInt64(TGTypes::objectToInt64(Value("7.9"))), 7);
  EXPECT_TRUE(TGTypes::isInt64ableNumber(TGTypes::objectToInt64(Value("7.9"))));
  // Cutting 7.9 down to 7 is an ordinary conversion and logs nothing.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToInt64(Value("seven")), TGTypes::defaultInt64()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"RuleTagManager error: Failed to convert seven to a number."});
  log.clear();

  // Letter case does not matter when a boolean is parsed from text.
  EXPECT_TRUE(TGTypes::objectToBoolean(Value("TRUE"))->boolValue());
  // The number 1 is not taken for true: it goes through its text "1", which is neither true nor
  // false, so the default comes back with an error.
  EXPECT_EQ(TGTypes::objectToBoolean(Value(1)), TGTypes::defaultBoolean());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"RuleTagManager error: Failed to parse an invalid boolean: 1"});
  log.clear();
  // A boolean object passes through as itself, without a detour through its text.
  EXPECT_EQ(TGTypes::objectToBoolean(Value(TGBoolean::yes())), TGBoolean::yes());
  EXPECT_EQ(TGTypes::objectToBoolean(Value()), TGTypes::defaultBoolean());

  // Numbers come back as they are; anything else goes through its text.
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToNumber(TGTypes::defaultInt64()), TGTypes::defaultInt64()));
  EXPECT_EQ(TGTypes::objectToNumber(Value(2.5)), Value(2.5));
  EXPECT_EQ(TGTypes::objectToNumber(Value("12")), Value(int64_t{12}));
  // Drops whatever the conversions above logged, because the check below compares the complete
  // list of lines.
  log.clear();
  // A boolean is not a number, so it goes through its text "true" and fails; it does not become 1.
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToNumber(boolean(true)), TGTypes::defaultNumber()));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"RuleTagManager error: Failed to convert true to a number."});

  // Integer and floating numbers trade places.
  Value five = TGTypes::objectToDouble(Value(5));
  EXPECT_TRUE(TGTypes::isDoubleableNumber(five));
  EXPECT_EQ(TGTypes::getDouble(five), 5.0);
  EXPECT_TRUE(TGTypes::isDoubleableNumber(TGTypes::objectToDouble(Value("5"))));
  // The double default holds an integer zero, so converting it has to build a floating number. A
  // result of objectToDouble is therefore the default object itself after a failure, as in the
  // next line.
  EXPECT_TRUE(TGTypes::isDoubleableNumber(TGTypes::objectToDouble(TGTypes::defaultDouble())));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToDouble(Value("x")), TGTypes::defaultDouble()));
  Value two = TGTypes::objectToInt64(Value(2.7));
  EXPECT_TRUE(TGTypes::isInt64ableNumber(two));
  EXPECT_EQ(TGTypes::getInt64(two), 2);
  Value fromZero = TGTypes::objectToInt64(TGTypes::defaultInt64());
  EXPECT_FALSE(TGTypes::isIdentical(fromZero, TGTypes::defaultInt64()));  // a new integer number
  EXPECT_EQ(TGTypes::getInt64(fromZero), 0);
}

// A double printed by objectToString reads back by numberWithString as the same double.
TEST_F(TGTypesTest, DoublesRoundTripThroughText) {
  // The fixed seed repeats the same sequence of random bits on each run, so a failing value can be
  // met again.
  std::mt19937_64 random(5);
  // Holds the ends of the double range, down to the smallest subnormal, and values near where the
  // printed form changes. 9007199254740993.0 is 2^53 + 1 and is already rounded to 2^53 by the
  // compiler. For -0.0 the comparison cannot see the sign, since 0 equals -0.0.
  std::vector<double> values = {0.1,  1.0 / 3, DBL_MAX,       -DBL_MAX,           DBL_MIN, DBL_TRUE_MIN,
                                1e21, 1e-7,    123456789.125, 9007199254740993.0, -0.0};
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    // Random bits taken as a double reach all exponents, tiny and huge alike. Copying the bytes
    // avoids the undefined behaviour of reading them through a cast pointer.
    std::memcpy(&d, &bits, sizeof d);
    // Infinity and NaN are left out because their text does not parse as a number.
    if (std::isfinite(d)) values.push_back(d);
    // Adds values of everyday size, which raw bits seldom give: a whole number below 1000000
    // scaled by a power of two from 2^-40 to 2^39.
    values.push_back(std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 80) - 40));
  }
  for (double d : values) {
    std::string printed = text(TGTypes::objectToString(Value(d)));
    Value back = TGTypes::numberWithString(printed);
    ASSERT_FALSE(back.isNil()) << printed;
    // Equality is exact, with no tolerance: losing even the last bit in print would fail here.
    ASSERT_EQ(TGTypes::getDouble(back), d) << printed;
  }
}

// MARK: - Value messages

TEST_F(TGTypesTest, ObjectToValue) {
  // A floating number has no message type of its own and travels as its text, so 2.5 becomes the
  // string "2.5". Integers and booleans keep their types.
  auto v = TGTypes::objectToValue(Value(2.5));
  EXPECT_EQ(v->type(), TGPValue::String);
  EXPECT_EQ(v->string(), "2.5");
  v = TGTypes::objectToValue(Value(3));
  EXPECT_EQ(v->type(), TGPValue::Integer);
  EXPECT_EQ(v->integer(), 3);
  v = TGTypes::objectToValue(boolean(true));
  EXPECT_EQ(v->type(), TGPValue::Boolean);
  EXPECT_TRUE(v->boolean());
  v = TGTypes::objectToValue(Value(Array{"a", Dictionary{{"k", 1}}}));
  // Asserted rather than expected, because the lines below index into the items.
  ASSERT_EQ(v->type(), TGPValue::List);
  ASSERT_EQ(v->list_item_size(), 2);
  EXPECT_EQ(v->list_item(0).string(), "a");
  const TGPValue& map = v->list_item(1);
  EXPECT_EQ(map.type(), TGPValue::Map);
  EXPECT_EQ(map.map_key(0).string(), "k");
  EXPECT_EQ(map.map_value(0).integer(), 1);
  // The mark is left unset, not set to false, when nothing inside is a reference.
  EXPECT_FALSE(v->has_contains_references());

  // A value message passes through as itself; references inside mark the container.
  auto reference = TGTypes::macroReferenceToValue("hendelse");
  // Compares pointers, so the wrapped message itself must come back and not a copy.
  EXPECT_EQ(TGTypes::objectToValue(TGPValueObject::object(reference)), reference);
  EXPECT_TRUE(TGTypes::objectToValue(Value(Array{"a", TGPValueObject::object(reference)}))->contains_references());
  EXPECT_TRUE(
      TGTypes::objectToValue(Value(Dictionary{{"k", TGPValueObject::object(reference)}}))->contains_references());

  // Texts with NUL and bytes that are not UTF-8 travel unchanged, also through the wire form.
  {
    tgtest::QuietMessageRuntime quiet;
    // The length is given because the text contains a NUL, which would otherwise end it after "a".
    const std::string odd("a\0\xFF\xC3", 4);
    TGPValue read;
    ASSERT_TRUE(
        TGPParseFromData(read, platform::bytesOf(TGTypes::objectToValue(Value(Array{odd}))->SerializeAsString())));
    EXPECT_EQ(TGTypes::valueToObject(&read), Value(Array{odd}));
  }

  struct Failure {
    Value object;
    const char* logged;
  };
  // One element that cannot be converted fails the whole object, however deep it lies: the null
  // inside the inner list discards the 1 and the 2 as well. The unsigned maximum fails because it
  // does not fit in the signed integer of a message.
  const Failure failures[] = {
      {Value(), "nil"},
      {Value::null(), "null"},
      {Value(Array{1, Array{Value::null()}, 2}), "null"},
      {Value(Dictionary{{"k", platform::Data::fromString("x")}}), "data"},
      {Value(std::numeric_limits<uint64_t>::max()), "number"},
  };
  for (const Failure& f : failures) {
    platform::LogCapture log(false);
    EXPECT_EQ(TGTypes::objectToValue(f.object), TGTypes::defaultValue());
    // Exactly one line is expected even for the nested cases, so the outer levels must not report
    // the failure again.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  std::string("RuleTagManager error: Converting to Value from unknown object type: ") + f.logged});
  }
}

TEST_F(TGTypesTest, ValueToObject) {
  EXPECT_TRUE(TGTypes::valueToObject(nullptr).isNil());
  EXPECT_EQ(TGTypes::valueToObject(make(TGPValue::Integer, [](TGPValue& v) { v.set_integer(-7); }).get()),
            Value(int64_t{-7}));
  Value flag = TGTypes::valueToObject(make(TGPValue::Boolean, [](TGPValue& v) { v.set_boolean(true); }).get());
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(flag.as<TGBoolean>());
  EXPECT_TRUE(flag.as<TGBoolean>()->boolValue());

  auto tokens = std::vector<TGPValuePtr>{stringValue("a"), stringValue("b")};
  EXPECT_EQ(TGTypes::valueToObject(TGTypes::templateToValue(tokens).get()), Value("ab"));
  auto numbers = std::vector<TGPValuePtr>{TGTypes::objectToValue(Value(1)), stringValue("-"),
                                          TGTypes::objectToValue(boolean(false))};
  // A template joins the texts of its tokens, whatever their types: 1, "-" and false give the
  // string "1-false".
  EXPECT_EQ(TGTypes::valueToObject(TGTypes::templateToValue(numbers).get()), Value("1-false"));

  // A later equal key replaces an earlier one; a key that is no string is keyed by its text.
  auto map = make(TGPValue::Map, [](TGPValue& v) {
    *v.add_map_key() = *stringValue("a");
    *v.add_map_value() = *TGTypes::objectToValue(Value(1));
    *v.add_map_key() = *TGTypes::objectToValue(Value(5));
    *v.add_map_value() = *stringValue("five");
    *v.add_map_key() = *stringValue("a");
    *v.add_map_value() = *TGTypes::objectToValue(Value(2));
  });
  // The three pairs a=1, 5="five" and a=2 leave two entries: the second "a" replaces the 1, and
  // the integer key 5 becomes "5".
  EXPECT_EQ(TGTypes::valueToObject(map.get()), Value(Dictionary{{"a", int64_t{2}}, {"5", "five"}}));

  // Round trip of nested plain objects.
  Value nested(Dictionary{{"liste", Array{1, "to", boolean(true), Dictionary{{"x", Array{}}}}}, {"tom", ""}});
  // The values inside are chosen to survive the trip. A double such as 2.5 would come back as a
  // string, since messages carry it as text.
  EXPECT_EQ(TGTypes::valueToObject(TGTypes::objectToValue(nested).get()), nested);

  auto macro = TGTypes::macroReferenceToValue("m");
  struct Failure {
    TGPValuePtr value;
    std::string logged;
  };
  // A map with two keys and one value is refused as a whole, and the message is printed in the
  // log. Macro references and function ids have no plain object to become, and one macro inside a
  // list, map or template turns the entire result to nil.
  const Failure failures[] = {
      {make(TGPValue::Map,
            [](TGPValue& v) {
              *v.add_map_key() = *stringValue("a");
              *v.add_map_key() = *stringValue("b");
              *v.add_map_value() = *stringValue("1");
            }),
       "Converting an invalid value to object: type: Map map_key { type: String string: \"a\" } map_key { type: "
       "String string: \"b\" } map_value { type: String string: \"1\" }"},
      {macro, "Trying to convert a macro reference to object"},
      {TGTypes::functionIdToValue("_c"), "Trying to convert a function ID to object"},
      {make(TGPValue::TagReference, [](TGPValue& v) { v.set_tag_reference("t"); }),
       "Failed to convert a value of type: 9"},
      {make(TGPValue::List, [&](TGPValue& v) { *v.add_list_item() = *macro; }),
       "Trying to convert a macro reference to object"},
      {make(TGPValue::Map,
            [&](TGPValue& v) {
              *v.add_map_key() = *stringValue("a");
              *v.add_map_value() = *macro;
            }),
       "Trying to convert a macro reference to object"},
      {TGTypes::templateToValue(std::vector<TGPValuePtr>{stringValue("a"), macro}),
       "Trying to convert a macro reference to object"},
  };
  for (const Failure& f : failures) {
    platform::LogCapture log(false);
    EXPECT_TRUE(TGTypes::valueToObject(f.value.get()).isNil()) << f.logged;
    // As in the other direction, a nested failure is logged once, where it occurs, and the
    // containers around it add nothing.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"RuleTagManager error: " + f.logged});
  }

  // The coercions of a value that converts to nothing give the target's default.
  platform::LogCapture log(false);
  // The macro converts to nil first, and each coercion then substitutes its own default, which is
  // why identity is checked instead of equality.
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::valueToString(macro.get()), TGTypes::defaultString()));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::valueToInt64(macro.get()), TGTypes::defaultInt64()));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::valueToDouble(macro.get()), TGTypes::defaultDouble()));
  EXPECT_TRUE(TGTypes::isIdentical(TGTypes::valueToNumber(nullptr), TGTypes::defaultNumber()));
  EXPECT_EQ(TGTypes::valueToBoolean(nullptr), TGTypes::defaultBoolean());
  EXPECT_EQ(TGTypes::getDouble(TGTypes::valueToDouble(stringValue("2.5").get())), 2.5);
  EXPECT_TRUE(TGTypes::valueToBoolean(stringValue("True").get())->boolValue());
}

TEST_F(TGTypesTest, Constructors) {
  auto function = TGTypes::functionIdToValue("_eq");
  EXPECT_EQ(function->type(), TGPValue::FunctionId);
  EXPECT_EQ(function->function_id(), "_eq");
  EXPECT_FALSE(function->has_contains_references());

  // 99 and 0 are dropped from the escapings, while 12, 1 and 17 keep their order.
  const int32_t codes[] = {12, 99, 0, 1, 17};
  auto macro = TGTypes::macroReferenceToValue("hendelse", codes);
  EXPECT_EQ(macro->type(), TGPValue::MacroReference);
  EXPECT_EQ(macro->macro_reference(), "hendelse");
  EXPECT_TRUE(macro->contains_references());
  EXPECT_EQ(std::vector<int>(macro->escaping().begin(), macro->escaping().end()), (std::vector<int>{12, 1, 17}));
  EXPECT_EQ(TGTypes::macroReferenceToValue("m")->escaping_size(), 0);

  // The nullptr cuts the list off before the macro. The template therefore holds one token and is
  // not marked as containing references, unlike the one built below without the gap.
  auto plain = TGTypes::templateToValue(std::vector<TGPValuePtr>{stringValue("a"), nullptr, macro});
  EXPECT_EQ(plain->type(), TGPValue::Template);
  EXPECT_EQ(plain->template_token_size(), 1);  // ends at the first nullptr
  EXPECT_FALSE(plain->contains_references());
  auto withMacro = TGTypes::templateToValue(std::vector<TGPValuePtr>{stringValue("a"), macro});
  EXPECT_EQ(withMacro->template_token_size(), 2);
  EXPECT_TRUE(withMacro->contains_references());
}

// Lists, maps and templates nest up to 100 levels in a conversion; deeper
// ones fail it (logged) instead of exhausting the stack.
TEST_F(TGTypesTest, DeepNesting) {
  // Builds from the inside out, starting at "x" and alternating: even steps wrap in a map, odd
  // steps in a list.
  auto nestedObject = [](int depth) {
    Value object("x");
    for (int i = 0; i < depth; ++i) object = i % 2 ? Value(Array{object}) : Value(Dictionary{{"k", object}});
    return object;
  };
  // Builds from the outside in. The pointer walks down into the child just added, each child is
  // owned by its parent, and the root keeps the whole chain alive. No recursion is needed, so
  // depth 10000 can be built.
  auto nestedValue = [](int depth, TGPValue::Type type) {
    auto root = std::make_shared<TGPValue>();
    TGPValue* at = root.get();
    for (int i = 0; i < depth; ++i) {
      at->set_type(type);
      at = type == TGPValue::List ? at->add_list_item() : at->add_template_token();
    }
    at->set_type(TGPValue::String);
    at->set_string("x");
    return root;
  };

  // 100 is the deepest level still allowed, so the limit itself must pass in all the directions
  // tried here.
  Value deep = nestedObject(100);
  // Each of the 50 maps adds the four characters "{k=}" and each of the 50 lists adds "[]": 50 * 4
  // + 50 * 2 = 300, plus one for the "x".
  EXPECT_EQ(text(TGTypes::objectToString(deep)).size(), 300u + 1);  // {k=[...]} around x
  TGPValuePtr value = TGTypes::objectToValue(deep);
  ASSERT_NE(value, TGTypes::defaultValue());
  EXPECT_EQ(TGTypes::valueToObject(value.get()), deep);
  // With a single token at each level, 100 nested templates collapse to the innermost text.
  EXPECT_EQ(TGTypes::valueToObject(nestedValue(100, TGPValue::Template).get()), Value("x"));

  // (Plain objects stay at a few hundred levels: the platform's values release
  // their contents recursively.)
  platform::LogCapture log(false);
  // 101 is the first depth past the limit. The whole conversion gives its default, not a result
  // cut off at level 100.
  for (int depth : {101, 500}) {
    Value tooDeep = nestedObject(depth);
    EXPECT_TRUE(TGTypes::isIdentical(TGTypes::objectToString(tooDeep), TGTypes::defaultString()));
    EXPECT_EQ(TGTypes::objectToValue(tooDeep), TGTypes::defaultValue());
  }
  for (int depth : {101, 10000}) {
    EXPECT_TRUE(TGTypes::valueToObject(nestedValue(depth, TGPValue::List).get()).isNil());
    EXPECT_TRUE(TGTypes::valueToObject(nestedValue(depth, TGPValue::Template).get()).isNil());
  }
  // Two depths with two conversions each in both loops make 4 + 4 = 8, so each failed conversion
  // logs the limit once.
  EXPECT_EQ(log.count("RuleTagManager error: Converting a value nested deeper than 100 levels"), 8u);
}
