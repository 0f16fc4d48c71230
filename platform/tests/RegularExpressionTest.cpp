/*
 * Checks regular expression matching on a table of patterns and texts, then an invalid pattern, a
 * runaway match and one expression shared by threads. Each test compiles a pattern with create()
 * and, if that succeeds, asks firstMatch() for the groups and their byte ranges. An empty result
 * can mean no match or a match that was cut off, so the time limit test reads the error to tell
 * which.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/ErrorCodes.h"
#include "platform/text/RegularExpression.h"

using platform::RegularExpression;

TEST(RegularExpression, FirstMatchAnywhereWithItsGroups) {
  struct Case {
    const char* pattern;
    uint32_t options;
    std::string text;
    // Each group's text, nullopt for one that took no part; empty: no match.
    std::vector<std::optional<std::string>> groups;
  };
  const std::vector<Case> cases = {
      {"^(\\d+)\\s*([smhd]?)$", 0, "10 m", {"10 m", "10", "m"}},
      {"^(\\d+)\\s*([smhd]?)$", 0, "5000", {"5000", "5000", ""}},
      {"^(\\d+)\\s*([smhd]?)$", 0, " 5s", {}},
      {"^(\\d+)\\s*([smhd]?)$", 0, "5 sec", {}},
      {"^(\\d+)\\s*([smhd]?)$", 0, "5s\n", {"5s", "5", "s"}},             // "$" also before a closing line break
      {"^(\\d+)$", 0, "\u0665\u0660", {"\u0665\u0660", "\u0665\u0660"}},  // \d takes every script's digits
      {"b(x)?(c)", 0, "abcbc", {"bc", std::nullopt, "c"}},
      {"ÅS", RegularExpression::kCaseInsensitive, "vei til ås", {"ås"}},
      {"ÅS", 0, "vei til ås", {}},
      {"stra(ss|ß)e", 0, "Storgata, Hauptstraße 1", {"straße", "ß"}},
      {"(x)", 0, "\xff(x)", {"x", "x"}},  // ranges in bytes of the text as given
  };
  for (const Case& c : cases) {
    auto re = RegularExpression::create(c.pattern, c.options);
    ASSERT_TRUE(re) << c.pattern;
    auto match = re->firstMatch(c.text);
    ASSERT_EQ(match.has_value(), !c.groups.empty()) << c.pattern << " on " << c.text;
    if (!match) continue;
    ASSERT_EQ(match->groupCount() + 1, c.groups.size()) << c.pattern;
    for (size_t g = 0; g < c.groups.size(); ++g) {
      // Compares optionals, so an empty group and an absent one differ: on "5000" the unit group
      // matches "", while (x)? in "abcbc" takes no part and gives nullopt.
      EXPECT_EQ(match->group(g), c.groups[g]) << c.pattern << " group " << g;
      if (auto r = match->range(g)) {
        // Ranges count bytes, not characters: in "vei til ås" the match is at 8 with length 3, as
        // å takes two bytes.
        EXPECT_EQ(c.text.substr(r->location, r->length), *c.groups[g]);
      }
    }
    EXPECT_FALSE(match->range(c.groups.size()).has_value());
  }
  auto re = RegularExpression::create("(x)");
  // The invalid byte counts as the one byte it is, so x is at 2. Counted as a three-byte UTF-8
  // replacement character, it would put x at 4.
  EXPECT_EQ(re->firstMatch("\xff(x)")->range(1), (RegularExpression::Range{2, 1}));
}

TEST(RegularExpression, AnInvalidPatternIsAnError) {
  platform::ErrorPtr error;
  EXPECT_FALSE(RegularExpression::create("(unclosed", 0, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kCocoaErrorDomain);
  EXPECT_EQ(error->code(), RegularExpression::kInvalidPatternError);
  EXPECT_EQ(error->userInfo()["NSInvalidValue"], platform::Value("(unclosed"));
}

TEST(RegularExpression, AMatchStopsAtItsTimeLimit) {
  // Exponential backtracking: without a limit this would run for ages.
  auto re = RegularExpression::create("^(a+)+$");
  re->setMatchTimeLimit(5);
  EXPECT_EQ(re->matchTimeLimit(), 5);
  platform::ErrorPtr error;
  // The final b defeats "$", and 40 a's can be split into runs in 2^39 ways, each of which plain
  // backtracking would try.
  EXPECT_FALSE(re->firstMatch(std::string(40, 'a') + "b", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(error->code(), ETIMEDOUT);
  // A match within the limit is unaffected.
  EXPECT_TRUE(re->firstMatch("aaaa"));
}

TEST(RegularExpression, OneExpressionOnManyThreads) {
  auto re = RegularExpression::create("k(\\d+)=(\\w+)");
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed; the counts are read after the joins.
  std::vector<int> good(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto m = re->firstMatch("x k" + std::to_string(i) + "=v" + std::to_string(t));
        if (m && m->group(1) == std::to_string(i) && m->group(2) == "v" + std::to_string(t))
          ++good[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(4, 500));
}
