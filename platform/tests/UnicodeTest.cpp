#include <gtest/gtest.h>

#include "platform/text/Unicode.h"

using namespace platform;

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(uppercase("blåbær straße"), "BLÅBÆR STRASSE");
  EXPECT_EQ(lowercase("\xC3\x98YE ABC"), "\xC3\xB8ye abc");
  EXPECT_EQ(uppercase("12 ab"), "12 AB");
  EXPECT_EQ(capitalized("hello wORLD\t\xC3\xA6gir"), "Hello World\t\xC3\x86gir");
  EXPECT_EQ(capitalized("  two  spaces"), "  Two  Spaces");
  EXPECT_EQ(capitalized(""), "");
  EXPECT_EQ(uppercase("a\xFF"
                      "b"),
            "A\xEF\xBF\xBD"
            "B");  // invalid UTF-8 becomes U+FFFD
  EXPECT_TRUE(equalsIgnoringASCIICase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoringASCIICase("a", "ab"));
}

TEST(Unicode, Trimming) {
  EXPECT_EQ(trimmingWhitespaceAndNewlines(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\xC2\xA0\xE2\x80\xA8x\xE2\x80\x83"), "x");  // no-break, line and em spaces
  EXPECT_EQ(trimmingWhitespaceAndNewlines("   "), "");
  EXPECT_EQ(trimmingWhitespaceAndNewlines("\xC3\xA5"), "\xC3\xA5");
}
