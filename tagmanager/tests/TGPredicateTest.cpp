#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/TGPredicate.h"
#include "tagmanager/internal/TGPatternCache.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"

using platform::Value;
using tgtest::boolValue;
using tgtest::params;
using tgtest::v;

namespace {

class TGPredicateTest : public tgtest::CapturingLogTest {
 protected:
  std::shared_ptr<TGPredicate> make(std::string_view id) {
    for (auto& p : predicates)
      if (p->instanceFunctionId() == id) return p;
    ADD_FAILURE() << "no predicate " << id;
    return nullptr;
  }
  /// The predicate's answer; it must be a Boolean value.
  bool run(std::string_view id, const TGFunctionParameters& parameters) {
    TGPValuePtr result = make(id)->evaluate(parameters);
    EXPECT_EQ(result->type(), TGPValue::Boolean);
    return result->boolean();
  }

  std::vector<std::shared_ptr<TGPredicate>> predicates = {
      std::make_shared<TGContains>(),    std::make_shared<TGEndsWith>(),   std::make_shared<TGEquals>(),
      std::make_shared<TGStartsWith>(),  std::make_shared<TGRegex>(),      std::make_shared<TGGreaterEquals>(),
      std::make_shared<TGGreaterThan>(), std::make_shared<TGLessEquals>(), std::make_shared<TGLessThan>()};
};

struct Case {
  const char* id;
  TGPValuePtr arg0;
  TGPValuePtr arg1;
  bool expected;
  TGFunctionParameters extra = {};
};

}  // namespace

TEST_F(TGPredicateTest, ComparisonTable) {
  const int64_t big = int64_t{1} << 53;
  const Case cases[] = {
      // Text: literal, case-sensitive; an empty arg1 is in every text, the empty one too.
      {"_cn", v("hiking trail"), v("trail"), true},
      {"_cn", v("hiking trail"), v("Trail"), false},
      {"_cn", v("hiking trail"), v(""), true},
      {"_cn", v(""), v(""), true},
      {"_cn", v("a.c"), v("."), true},
      {"_sw", v("hiking"), v("hik"), true},
      {"_sw", v("hiking"), v("king"), false},
      {"_sw", v(""), v(""), true},
      {"_ew", v("hiking"), v("king"), true},
      {"_ew", v("hiking"), v("hik"), false},
      {"_ew", v("ab"), v(""), true},
      {"_eq", v("a"), v("a"), true},
      {"_eq", v("a"), v("A"), false},
      {"_eq", v("a"), v(""), false},
      {"_eq", v(""), v(""), true},
      // Both become text: the text 10 and the integer 10, a Boolean and "true".
      {"_eq", v("10"), v(Value(int64_t{10})), true},
      {"_eq", boolValue(true), v("true"), true},
      {"_cn", v(Value(platform::Array{Value("a"), Value("b")})), v("a, b"), true},
      // A macro reference left unexpanded has no text.
      {"_cn", tgtest::macroReference("m"), v(""), false},
      // Patterns: unanchored search; case folding only when asked; a pattern that does not compile is false.
      {"_re", v("ABC"), v("^abc$"), false},
      {"_re", v("ABC"), v("^abc$"), true, {{"ignore_case", boolValue(true)}}},
      {"_re", v("ABC"), v("^abc$"), true, {{"ignore_case", v("TRUE")}}},
      {"_re", v("ABC"), v("^abc$"), false, {{"ignore_case", boolValue(false)}}},
      {"_re", v("xxabcxx"), v("c.a"), false},
      {"_re", v("xxabcxx"), v("b[c]x"), true},
      {"_re", v("abc"), v("a("), false},
      {"_re", v("abc"), v(""), true},
      {"_re", v("trail 42"), v("\\d+$"), true},
      // Numbers: by value, not by text order.
      {"_gt", v("10"), v("9"), true},
      {"_lt", v("10"), v("9"), false},
      {"_gt", v("abc"), v("9"), false},
      {"_le", v("abc"), v("9"), false},
      {"_ge", v("9"), v("abc"), false},
      {"_ge", v(Value(int64_t{3})), v("3.0"), true},
      {"_le", v(Value(int64_t{3})), v("3.0"), true},
      {"_gt", v(Value(int64_t{3})), v("3.0"), false},
      {"_lt", v("2.5"), v(Value(int64_t{3})), true},
      {"_lt", v("-1"), v("0"), true},
      {"_ge", v(" 7"), v("7"), true},
      {"_gt", v("1e400"), v(Value(INT64_MAX)), true},
      // An integer beyond 2^53 is not rounded to the double it is compared with.
      {"_gt", v(Value(big + 1)), v("9007199254740992.0"), true},
      {"_ge", v(Value(big)), v("9007199254740992.0"), true},
      {"_lt", v(Value(big - 1)), v("9007199254740992.0"), true},
      {"_gt", v(Value(INT64_MAX)), v("9223372036854775807.0"), false},  // the double is 2^63
      {"_lt", v(Value(INT64_MAX)), v("9223372036854775807.0"), true},
      {"_gt", v(Value(INT64_MIN)), v("-9223372036854775808.0"), false},
      {"_ge", v(Value(INT64_MIN)), v("-9223372036854775808.0"), true},
      {"_gt", boolValue(true), v("0"), false},
  };
  for (const Case& c : cases) {
    TGFunctionParameters p = c.extra;
    p.emplace("arg0", c.arg0);
    p.emplace("arg1", c.arg1);
    EXPECT_EQ(run(c.id, p), c.expected) << c.id << " " << tgtest::show(c.arg0) << " / " << tgtest::show(c.arg1);
  }
}

TEST_F(TGPredicateTest, TheDefaultValueAnywhereOrAMissingArgumentIsFalse) {
  for (const auto& p : predicates) {
    const std::string id = p->instanceFunctionId();
    // Arguments for which every predicate is true.
    TGFunctionParameters good = params({{"arg0", v(id == "_gt" ? "6" : "5")}, {"arg1", v(id == "_lt" ? "6" : "5")}});
    ASSERT_TRUE(run(id, good)) << id;

    // The shared default value, by identity, under any key.
    for (const char* key : {"arg0", "arg1", "ignore_case", "function", "unrelated"}) {
      TGFunctionParameters withDefault = good;
      withDefault[key] = TGTypes::defaultValue();
      EXPECT_FALSE(run(id, withDefault)) << id << " " << key;
    }
    // An equal value that is not the shared one does not count.
    TGFunctionParameters equalToDefault = good;
    equalToDefault["other"] = v("");
    EXPECT_TRUE(run(id, equalToDefault)) << id;

    EXPECT_FALSE(run(id, params({{"arg0", v("5")}}))) << id;
    EXPECT_FALSE(run(id, params({{"arg1", v("5")}}))) << id;
  }
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGPredicateTest, ResultsAreTheSharedBooleanValues) {
  auto contains = make("_cn");
  TGPValuePtr yes = contains->evaluate(params({{"arg0", v("ab")}, {"arg1", v("a")}}));
  TGPValuePtr no = contains->evaluate(params({{"arg0", v("ab")}, {"arg1", v("c")}}));
  EXPECT_TRUE(yes->boolean());
  EXPECT_FALSE(no->boolean());
  EXPECT_EQ(TGTypes::valueToObject(yes.get()), Value(TGBoolean::booleanWithBool(true)));
  EXPECT_EQ(yes, contains->evaluate(params({{"arg0", v("b")}, {"arg1", v("b")}})));
}

TEST_F(TGPredicateTest, CatastrophicBacktrackingStopsAtTheTimeLimit) {
  const std::string text = std::string(10000, 'a') + "!";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run("_re", params({{"arg0", v(text.c_str())}, {"arg1", v("^(a+)+$")}})));
  EXPECT_FALSE(run("_re", params({{"arg0", v(text.c_str())}, {"arg1", v("(a|aa)*c")}})));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // It is the time limit that stops it.
  platform::ErrorPtr error;
  EXPECT_FALSE(TGPatternCache::pattern("^(a+)+$", false)->firstMatch(text, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ETIMEDOUT);
  // A fast pattern on the same text still answers.
  EXPECT_TRUE(run("_re", params({{"arg0", v(text.c_str())}, {"arg1", v("a!$")}})));
}
