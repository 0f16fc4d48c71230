/*
 * Checks that NumberFormatter reads a text only when the whole of it is a number in the locale's
 * notation, so trailing letters, a leading space or an empty text give no value.
 */
#include <gtest/gtest.h>

#include "platform/text/NumberFormatter.h"

using namespace platform;

TEST(NumberFormatter, ReadsTheWholeTextInTheLocalesDecimalNotation) {
  const struct {
    const char* locale;
    const char* text;
    std::optional<double> expected;
    bool integer;
  } cases[] = {
      {"nb_NO", "123456", 123456, true},
      {"nb_NO", "-42", -42, true},
      {"nb_NO", "3,5", 3.5, false},
      {"en_US", "3.5", 3.5, false},
      {"en_US", "1,234", 1234, true},
      {"nb_NO", "0", 0, true},
      {"nb_NO", "12a", std::nullopt, false},
      {"nb_NO", "", std::nullopt, false},
      {"nb_NO", "abc", std::nullopt, false},
      {"nb_NO", " 12", std::nullopt, false},
      {"en_US", "9007199254740993", 9007199254740993.0, false},
  };
  // The last case is 2^53 + 1, which a double cannot hold: both sides become 9007199254740992, and
  // the result is not reported as an integer.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " '" + c.text + "'");
    auto n = NumberFormatter(c.locale).numberFromString(c.text);
    ASSERT_EQ(n.has_value(), c.expected.has_value());
    if (!n) continue;
    EXPECT_EQ(n->doubleValue(), *c.expected);
    EXPECT_EQ(n->isInteger(), c.integer);
  }
}
