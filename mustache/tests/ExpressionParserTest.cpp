/*
 * Checks that expression text parses into the right tree, that malformed or too deeply nested text
 * is refused, and that trees compare and hash consistently. dump() flattens a tree to a string, so
 * an expected tree fits beside its source text as a literal. The parser answers through its return
 * value, an out flag for blank text and an out error. The tests preset the flag so that a wrong
 * write, or a missing one, shows up.
 */
#include <gtest/gtest.h>

#include <string>

#include "mustache/MustacheExpression.h"

namespace {

// A bracketed dump of the tree: I(a), ., S(base,a), F(filter,arg) or C(...) when curried.
std::string dump(const MustacheExpression& e) {
  // The casts are unchecked, so kind() must name the real class of e. The recursion ends at the
  // two leaf kinds, Identifier and ImplicitIterator.
  switch (e.kind()) {
    case MustacheExpression::Kind::Identifier:
      return "I(" + static_cast<const MustacheIdentifierExpression&>(e).identifier() + ")";
    case MustacheExpression::Kind::ImplicitIterator: return ".";
    case MustacheExpression::Kind::Scoped: {
      auto& s = static_cast<const MustacheScopedExpression&>(e);
      return "S(" + dump(*s.baseExpression()) + "," + s.identifier() + ")";
    }
    case MustacheExpression::Kind::Filtered: {
      auto& f = static_cast<const MustacheFilteredExpression&>(e);
      return std::string(f.isCurried() ? "C(" : "F(") + dump(*f.filterExpression()) + "," +
             dump(*f.argumentExpression()) + ")";
    }
  }
  return "?";
}

// Comma arguments and chained calls build the same shape: f(x, y) applies f to x, then that result
// to y. They differ in the inner node, marked C for the comma form and F for the chained one.
TEST(MustacheExpressionParser, Trees) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a", "I(a)"},
      {" a ", "I(a)"},
      {".", "."},
      {"a.b.c", "S(S(I(a),b),c)"},
      {".a", "S(.,a)"},
      {"f(x)", "F(I(f),I(x))"},
      {"f (x)", "F(I(f),I(x))"},
      {"f( x )", "F(I(f),I(x))"},
      {"f(x, y)", "F(C(I(f),I(x)),I(y))"},
      {"f(x)(y)", "F(F(I(f),I(x)),I(y))"},
      {"f(x).y", "S(F(I(f),I(x)),y)"},
      {"f(.)", "F(I(f),.)"},
      {"a.f(b.c)", "F(S(I(a),f),S(I(b),c))"},
      {"a{b", "I(a{b)"},
      {"a-b", "I(a-b)"},
      {"@index", "I(@index)"},
      {"HTML.escape(x)", "F(S(I(HTML),escape),I(x))"},
      {"f(g(x),h(y))", "F(C(I(f),F(I(g),I(x))),F(I(h),I(y)))"},
  };
  MustacheExpressionParser parser;
  for (const auto& c : cases) {
    platform::ErrorPtr error;
    bool empty = true;
    auto e = parser.parseExpression(c.text, &empty, &error);
    ASSERT_TRUE(e) << c.text << ": " << (error ? error->localizedDescription() : "");
    EXPECT_TRUE(empty) << "flag left alone on success";
    EXPECT_EQ(dump(*e), c.tree) << c.text;
  }
}

TEST(MustacheExpressionParser, Errors) {
  struct Case {
    const char* text;
    bool empty;
  } cases[] = {
      {"", true},       {" \t\r\n", true}, {"a b", false}, {"a.", false},    {"f(", false},  {"f()", false},
      {")", false},     {"a.#", false},    {"#a", false},  {"a..b", false},  {".(", false},  {"f(x", false},
      {"f(x))", false}, {"(", false},      {",", false},   {"f(x)y", false}, {". a", false}, {"a. b", false},
  };
  MustacheExpressionParser parser;
  for (const auto& c : cases) {
    platform::ErrorPtr error;
    // Starts as the wrong answer, so a parser that never writes the flag fails the check below.
    bool empty = !c.empty;
    EXPECT_FALSE(parser.parseExpression(c.text, &empty, &error)) << c.text;
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(error->localizedDescription(), c.empty ? "Missing expression" : "Invalid expression") << c.text;
    EXPECT_EQ(empty, c.empty) << c.text;
  }
}

TEST(MustacheExpressionParser, NestingDeeperThanTheLimitIsInvalid) {
  // scoped(3) is "a.a.a", one level for each identifier.
  auto scoped = [](size_t depth) {
    std::string text = "a";
    for (size_t i = 1; i < depth; ++i) text += ".a";
    return text;
  };
  // nested(2) is "f(f(x))". The innermost x is a level of its own, which is why limit - 1 calls
  // are the most that still parse.
  auto nested = [](size_t calls) {
    std::string text;
    for (size_t i = 0; i < calls; ++i) text += "f(";
    return text + "x" + std::string(calls, ')');
  };
  // curried(3) is "f(x,x,x)": three filtered nodes stacked to the left around f, again one level
  // more than the number of arguments.
  auto curried = [](size_t arguments) {
    std::string text = "f(x";
    for (size_t i = 1; i < arguments; ++i) text += ",x";
    return text + ")";
  };
  const size_t limit = MustacheMaximumNestingDepth;
  MustacheExpressionParser parser;
  EXPECT_TRUE(parser.parseExpression(scoped(limit), nullptr, nullptr));
  EXPECT_TRUE(parser.parseExpression(nested(limit - 1), nullptr, nullptr));
  EXPECT_TRUE(parser.parseExpression(curried(limit - 1), nullptr, nullptr));
  // One level too many has to fail in the same way as the huge inputs: an ordinary error with the
  // flag cleared, not an exhausted stack.
  for (const std::string& text : {scoped(limit + 1), nested(limit), curried(limit), scoped(5000), nested(5000),
                                  curried(5000), std::string(5000, '(')}) {
    platform::ErrorPtr error;
    bool empty = true;
    EXPECT_FALSE(parser.parseExpression(text, &empty, &error)) << text.size();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Invalid expression");
    EXPECT_FALSE(empty);
  }
}

TEST(MustacheExpressionParser, EqualityIgnoresCurrying) {
  MustacheExpressionParser parser;
  auto curried = parser.parseExpression("f(x, y)", nullptr, nullptr);
  auto chained = parser.parseExpression("f(x)(y)", nullptr, nullptr);
  EXPECT_TRUE(curried->isEqual(*chained));
  // Equal expressions must share a hash, so isCurried() has to stay out of both isEqual() and
  // hash().
  EXPECT_EQ(curried->hash(), chained->hash());
  EXPECT_FALSE(
      parser.parseExpression("a.b", nullptr, nullptr)->isEqual(*parser.parseExpression("a", nullptr, nullptr)));
  EXPECT_TRUE(
      parser.parseExpression(".", nullptr, nullptr)->isEqual(*MustacheImplicitIteratorExpression::expression()));
}

}  // namespace
