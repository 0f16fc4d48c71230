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

  // Byte sets: only the bytes asked for go, and only at the ends.
  struct Case {
    std::string_view text, characters, trimmed;
  } cases[] = {
      {"\v\f x \t y\r\n", kASCIIWhitespace, "x \t y"},
      {"\xC2\xA0x ", kASCIIWhitespace, "\xC2\xA0x"},  // no Unicode spaces
      {" \r\n\t", kASCIIWhitespace, ""},
      {"", kASCIIWhitespace, ""},
      {"\t a\r\n", " \t", "a\r\n"},
      {"\v<p>\f", " \t\n\r\f", "\v<p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.text, c.characters), c.trimmed) << c.text;
  EXPECT_EQ(trimmingSpacesAndTabs(" \t a b\t "), "a b");
}
