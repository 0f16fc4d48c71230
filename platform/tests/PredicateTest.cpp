/*
 * Tests predicates parsed from format strings and evaluated against objects, dictionaries and
 * plain values. Cases that should parse mostly go through holds, which fills the placeholders from
 * an argument list, parses and evaluates in one go. The two test classes expose their getters as
 * keys, so that a path such as SELF.layer.isHidden can walk from one object to the next. Formats
 * that must be refused are given to the parser directly, and the error is checked for its code
 * and, in the table of errors, its position.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core/Object.h"
#include "platform/store/Predicate.h"

using namespace platform;

namespace {

// A map layer and an annotation, read by key as the map engine's hit test reads them.
class TestLayer : public Object {
  PLATFORM_OBJECT(TestLayer)
 public:
  explicit TestLayer(bool hidden) : hidden_(hidden) {}
  bool isHidden() const { return hidden_; }

 private:
  bool hidden_;
};

ClassInfo& TestLayer::staticClassInfo() {
  // The lambda ties a key string to the getter. Key paths look up that string, so it has to match
  // the one used in the formats. The static is built once, on first use.
  static ClassInfo info("TestLayer", &Object::staticClassInfo(),
                        [](ClassInfo& c) { c.addKey("isHidden", &TestLayer::isHidden); });
  return info;
}

class TestAnnotation : public Object {
  PLATFORM_OBJECT(TestAnnotation)
 public:
  TestAnnotation(bool enabled, std::shared_ptr<TestLayer> layer) : enabled_(enabled), layer_(std::move(layer)) {}
  bool enabled() const { return enabled_; }
  Value layer() const { return Value(layer_); }

 private:
  bool enabled_;
  std::shared_ptr<TestLayer> layer_;
};

ClassInfo& TestAnnotation::staticClassInfo() {
  static ClassInfo info("TestAnnotation", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("enabled", &TestAnnotation::enabled);
    c.addKey("layer", &TestAnnotation::layer);
  });
  return info;
}

bool holds(std::string_view format, std::vector<Value> args, const Value& object) {
  ErrorPtr error;
  auto p = Predicate::predicateWithFormat(format, args, &error);
  // A format that does not parse fails the test here, so the false returned below cannot let an
  // EXPECT_FALSE caller pass unnoticed.
  EXPECT_TRUE(p) << format << ": " << (error ? error->description() : "");
  return p && p->evaluateWithObject(object);
}

}  // namespace

TEST(Predicate, HiddenDisabledAnnotationsAreSelectedThroughKeyPaths) {
  const char* format = "SELF.enabled = NO AND SELF.layer != %@ AND SELF.layer.isHidden = NO";
  std::vector<Value> args{Value::null()};
  // Only this object meets all three clauses: not enabled, a layer present, and that layer not
  // hidden. The others each break at least one.
  EXPECT_TRUE(holds(format, args, Value(std::make_shared<TestAnnotation>(false, std::make_shared<TestLayer>(false)))));
  EXPECT_FALSE(holds(format, args, Value(std::make_shared<TestAnnotation>(false, std::make_shared<TestLayer>(true)))));
  EXPECT_FALSE(holds(format, args, Value(std::make_shared<TestAnnotation>(true, std::make_shared<TestLayer>(false)))));
  // Without a layer there is no isHidden to read at the end of the path, and that must not turn
  // the result true.
  EXPECT_FALSE(holds(format, args, Value(std::make_shared<TestAnnotation>(false, nullptr))));
}

TEST(Predicate, TextsThemselvesAsSelf) {
  const char* format = "(self BEGINSWITH %@) AND (self ENDSWITH '.dat')";
  std::vector<Value> args{"vigil_crash"};
  EXPECT_TRUE(holds(format, args, "vigil_crash2014-01-01T10:00:00.dat"));
  EXPECT_FALSE(holds(format, args, "vigil_crash2014-01-01T10:00:00..js"));
  EXPECT_FALSE(holds(format, args, "other.dat"));
  // A number has no beginning or end to match, so the answer is false rather than an error.
  EXPECT_FALSE(holds(format, args, Value(7)));
}

TEST(Predicate, DeviceDescriptionTable) {
  // The float suffixes matter: 3.4f widened to double is about 3.4000001, which is why it counts
  // as greater than the literal 3.4.
  Value device(Dictionary{{"model", "iPad"},
                          {"machine", "iPad3,4"},
                          {"systemVersion", 7.1f},
                          {"userInterfaceIdiom", 1},
                          {"machineNumber", 3.4f}});
  struct Case {
    const char* format;
    bool expected;
  };
  const Case cases[] = {
      {"userInterfaceIdiom == 1", true},
      {"userInterfaceIdiom = 0", false},
      {"machineNumber >= 3 AND model == 'iPad'", true},
      {"machineNumber > 3.4", true},  // a float's 3.4 lies above the double 3.4
      {"systemVersion < 7", false},
      {"systemVersion => 7 && systemVersion =< 8", true},
      {"model LIKE 'iP*'", true},
      {"model LIKE 'ip*'", false},  // case counts
      {"model LIKE 'iPa?'", true},
      {"machine CONTAINS ','", true},
      {"missing == nil", true},
      {"missing != 5", true},
      {"missing < 5", false},
      {"NOT missing < 5", true},
      {"model > 5", false},  // text against number: not ordered
      {"model != 5", true},
      {"NOT model == 'iPhone'", true},
      {"! (model == 'iPad' || machine == 'x')", false},
      {"model <> 'iPad'", false},
      {"TRUEPREDICATE", true},
      {"falsepredicate", false},
      {"userInterfaceIdiom == YES", true},  // numbers by value: 1 is YES
      {"'iPad' == model", true},
      {"5 > userInterfaceIdiom", true},
  };
  // A missing key reads as nil: equal to nil, unequal to 5 and not ordered against it. So "missing
  // < 5" is false and its negation is true.
  for (const auto& c : cases) EXPECT_EQ(holds(c.format, {}, device), c.expected) << c.format;
}

TEST(Predicate, KeywordsInAnyCaseAndTheGuidesFilters) {
  Value object(Dictionary{{"category", 22}, {"objectId", "ab*12"}});
  EXPECT_TRUE(holds("category > 6 and category < 1000 ", {}, object));
  EXPECT_FALSE(holds("category > 999", {}, object));
  // In a pattern * stands for any run of characters, here the star in the value itself, and ? for
  // a single one, so these three patterns match. "ab" does not, because a pattern has to cover the
  // whole text.
  EXPECT_TRUE(holds("objectId Like %@", {"ab*12"}, object));
  EXPECT_TRUE(holds("objectId Like %@", {"ab?12"}, object));
  EXPECT_TRUE(holds("objectId Like %@", {"*"}, object));
  EXPECT_FALSE(holds("objectId Like %@", {"ab"}, object));
  // Arguments are used up from left to right, %K taking a key and %@ a value. This becomes
  // category == 1 Or category == 22, and the second half holds.
  EXPECT_TRUE(holds("%K == %@ Or %K == %@", {"category", 1, "category", 22}, object));
}

TEST(Predicate, FormatErrorsSayWhere) {
  struct Case {
    const char* format;
    std::vector<Value> args;
    long code;
    // Zero-based offset into the format. Input that stops too soon points just past its end, 7 for
    // "name ==", while an unclosed text points at its opening quote, 8 in "name == 'abc".
    size_t position;
  };
  const Case cases[] = {
      {"", {}, kPredicateSyntaxError, 0},
      {"name ==", {}, kPredicateSyntaxError, 7},
      {"name == 'abc", {}, kPredicateSyntaxError, 8},
      {"(a == 1", {}, kPredicateSyntaxError, 7},
      {"a == 1 b", {}, kPredicateSyntaxError, 7},
      {"a == 1 AND", {}, kPredicateSyntaxError, 10},
      {"a 1", {}, kPredicateSyntaxError, 2},
      {"a == 'x\\q'", {}, kPredicateSyntaxError, 7},
      {"a == 12abc", {}, kPredicateSyntaxError, 7},
      {"a == AND", {}, kPredicateSyntaxError, 5},
      {"a = %@", {}, kPredicateArgumentError, 4},
      {"%K == 1", {Value(5)}, kPredicateArgumentError, 0},
      {"%K == 1", {Value("a..b")}, kPredicateArgumentError, 0},
      {"a IN {1, 2}", {}, kPredicateUnsupportedError, 2},
      {"a BEGINSWITH[c] 'x'", {}, kPredicateUnsupportedError, 12},
      {"a == $x", {}, kPredicateUnsupportedError, 5},
      {"a == %d", {Value(1)}, kPredicateUnsupportedError, 5},
      {"a + 1 == 2", {}, kPredicateUnsupportedError, 2},
      {"ANY a == 2", {}, kPredicateUnsupportedError, 0},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an error left by the previous case cannot satisfy the check
    // for this one.
    ErrorPtr error;
    EXPECT_FALSE(Predicate::predicateWithFormat(c.format, c.args, &error)) << c.format;
    ASSERT_TRUE(error) << c.format;
    EXPECT_EQ(error->domain(), kPredicateErrorDomain);
    EXPECT_EQ(error->code(), c.code) << c.format << ": " << error->localizedDescription();
    // The cast fixes one integer type for the comparison, as size_t is not the same type on every
    // platform.
    EXPECT_EQ(error->userInfo()[kPredicatePositionKey], Value(static_cast<unsigned long long>(c.position)))
        << c.format << ": " << error->localizedDescription();
  }
}

TEST(Predicate, DeepNestingIsRefusedNotOverflowed) {
  // A parser that recurses uses stack for each bracket, so 5000 of them must end in a syntax error
  // before the stack runs out. The chain of NOT below nests as deep without any bracket and must
  // be refused too.
  std::string deep(5000, '(');
  deep += "a == 1" + std::string(5000, ')');
  ErrorPtr error;
  EXPECT_FALSE(Predicate::predicateWithFormat(deep, {}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kPredicateSyntaxError);
  std::string nots;
  for (int i = 0; i < 5000; ++i) nots += "NOT ";
  EXPECT_FALSE(Predicate::predicateWithFormat(nots + "a == 1", {}, &error));

  // 150 brackets must still parse, so a limit on them has to lie between this and 5000.
  std::string shallow(150, '(');
  shallow += "a == 1" + std::string(150, ')');
  EXPECT_TRUE(Predicate::predicateWithFormat(shallow));
}

TEST(Predicate, LiteralsAndEscapes) {
  Value object(Dictionary{{"t", "it's \"x\"\n"}, {"n", -2.5}, {"big", 12345678901234LL}, {"z", 0}});
  // C++ strips one layer of backslashes and the predicate parser the second. The parser sees a
  // backslash before the quote and before the n, and makes a plain quote and a line feed of them.
  EXPECT_TRUE(holds("t == 'it\\'s \"x\"\\n'", {}, object));
  EXPECT_TRUE(holds("t == \"it's \\\"x\\\"\\n\"", {}, object));
  EXPECT_TRUE(holds("n == -2.5 AND n < -2", {}, object));
  // -25e-1 is -25 / 10 = -2.5, a value that a double holds exactly.
  EXPECT_TRUE(holds("n == -25e-1", {}, object));
  // This number does not fit in 32 bits, so parsing it as an int would lose its upper part.
  EXPECT_TRUE(holds("big == 12345678901234", {}, object));
  EXPECT_TRUE(holds("z == FALSE and z == NO and z != TRUE", {}, object));
}
