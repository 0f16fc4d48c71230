/*
 * Exercises the text scanner on header values, numbers and its skipping rules. The scans in a test
 * share one position in the text, so each expectation depends on the calls before it. Unless told
 * otherwise, the scanner passes over spaces ahead of a token and ignores letter case.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/text/Scanner.h"

using namespace platform;

TEST(Scanner, KeepAliveAndCharsetHeaders) {
  Scanner keepAlive("timeout=15, max=100");
  int timeout = 0, max = 0;
  EXPECT_TRUE(keepAlive.scanString("timeout="));
  EXPECT_TRUE(keepAlive.scanInt(&timeout));
  // Passes over ", " and stops in front of "max=", which is left for the next call.
  EXPECT_TRUE(keepAlive.scanUpToString("max="));
  EXPECT_TRUE(keepAlive.scanString("MAX="));  // case-insensitive by default
  EXPECT_TRUE(keepAlive.scanInt(&max));
  EXPECT_EQ(timeout, 15);
  EXPECT_EQ(max, 100);
  EXPECT_TRUE(keepAlive.isAtEnd());

  Scanner contentType("text/html; charset=utf-8; q=1");
  std::string charset;
  EXPECT_TRUE(contentType.scanUpToString("charset="));
  EXPECT_TRUE(contentType.scanString("charset="));
  EXPECT_TRUE(contentType.scanUpToString(";", &charset));
  EXPECT_EQ(charset, "utf-8");
}

TEST(Scanner, Numbers) {
  int i;
  int64_t ll;
  unsigned u;
  uint64_t ull;
  double d;
  Scanner s("  -42 +7 99999999999 0xFF b4 fffffffff1 1.5e3 -.25 x");
  EXPECT_TRUE(s.scanInt(&i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(s.scanInt(&i));
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(s.scanInt(&i));
  EXPECT_EQ(i, std::numeric_limits<int>::max());  // out of range: the limit
  EXPECT_TRUE(s.scanHexInt(&u));
  EXPECT_EQ(u, 255u);
  EXPECT_TRUE(s.scanHexInt(&u));
  EXPECT_EQ(u, 0xB4u);
  EXPECT_TRUE(s.scanHexInt(&u));
  // Ten hex digits need 40 bits: the result is the limit, not the low 32 bits.
  EXPECT_EQ(u, std::numeric_limits<unsigned>::max());
  EXPECT_TRUE(s.scanDouble(&d));
  EXPECT_EQ(d, 1500.0);
  EXPECT_TRUE(s.scanDouble(&d));
  EXPECT_EQ(d, -0.25);
  // The position is now just after "-.25", with a space and the "x" still ahead.
  size_t before = s.scanLocation();
  EXPECT_FALSE(s.scanDouble(&d));
  EXPECT_FALSE(s.scanInt(&i));
  EXPECT_FALSE(s.scanHexInt(&u));           // "x" alone is no hex number
  EXPECT_EQ(s.scanLocation(), before + 1);  // only the space was skipped

  Scanner big("-9223372036854775808 -99999999999999999999 ffffffffffffffffff");
  EXPECT_TRUE(big.scanLongLong(&ll));
  EXPECT_EQ(ll, std::numeric_limits<int64_t>::min());
  // The first number was exactly the minimum; this one lies below it and is held there.
  EXPECT_TRUE(big.scanLongLong(&ll));
  EXPECT_EQ(ll, std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(big.scanHexLongLong(&ull));
  EXPECT_EQ(ull, std::numeric_limits<uint64_t>::max());
}

TEST(Scanner, SkippingAndCase) {
  Scanner s("AbC def");
  s.setCaseSensitive(true);
  EXPECT_FALSE(s.scanString("abc"));
  EXPECT_TRUE(s.scanString("AbC"));
  // With nothing to be skipped, the space before "def" blocks the match until it is scanned
  // explicitly.
  s.setCharactersToBeSkipped(nullptr);
  EXPECT_FALSE(s.scanString("def"));
  std::string word;
  EXPECT_TRUE(s.scanCharacters([](char32_t c) { return c == ' '; }));
  // Stops in front of the "f", so the text is not yet at its end.
  EXPECT_TRUE(s.scanUpToCharacters([](char32_t c) { return c == 'f'; }, &word));
  EXPECT_EQ(word, "de");
  EXPECT_FALSE(s.isAtEnd());
  EXPECT_FALSE(Scanner("").scanUpToString("x"));
}
