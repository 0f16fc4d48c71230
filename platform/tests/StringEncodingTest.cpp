/*
 * Checks charset names against encoding numbers, conversion to and from UTF-8, and the refusal of
 * malformed input. Expected bytes are mostly spelled out by hand, so an error made the same way in
 * both directions still shows; Shift_JIS is checked by a round trip alone.
 */
#include <gtest/gtest.h>

#include "platform/text/StringEncoding.h"

using namespace platform;

TEST(StringEncoding, IANANamesAndAliases) {
  const struct {
    const char* name;
    StringEncoding expected;
  } cases[] = {
      {"utf-8", kUTF8StringEncoding},
      {"UTF8", kUTF8StringEncoding},
      {"iso-8859-1", kISOLatin1StringEncoding},
      {"Latin1", kISOLatin1StringEncoding},
      {"ISO_8859-1:1987", kISOLatin1StringEncoding},
      {"us-ascii", kASCIIStringEncoding},
      {"windows-1252", kWindowsCP1252StringEncoding},
      {"cp1252", kWindowsCP1252StringEncoding},
      {"Shift_JIS", kShiftJISStringEncoding},
      {"utf-16", kUTF16StringEncoding},
      {"UTF-16LE", kUTF16LittleEndianStringEncoding},
      {"iso-8859-15", 0x8000020F},
      {"KOI8-R", 0x80000A02},
  };
  // Case and punctuation vary between the spellings on purpose: "utf-8" and "UTF8" must give the
  // same number.
  for (const auto& c : cases) EXPECT_EQ(stringEncodingFromIANACharsetName(c.name), c.expected) << c.name;
  for (const char* bad : {"", "bogus", "utf-9", "x\0y"}) EXPECT_FALSE(stringEncodingFromIANACharsetName(bad)) << bad;
  // The way back gives one lower-case name per encoding, whichever alias was used to find it, and
  // an empty string for a number without a name.
  EXPECT_EQ(ianaCharsetName(kUTF8StringEncoding), "utf-8");
  EXPECT_EQ(ianaCharsetName(kISOLatin1StringEncoding), "iso-8859-1");
  EXPECT_EQ(ianaCharsetName(12345), "");
}

TEST(StringEncoding, ConvertsBothWays) {
  // Fourteen characters but seventeen bytes in UTF-8, since å, æ and ø take two each. Each
  // single-byte encoding below must come out at fourteen bytes.
  const std::string text = "Blåbærsyltetøy";
  const struct {
    StringEncoding encoding;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {kISOLatin1StringEncoding, {'B', 'l', 0xE5, 'b', 0xE6, 'r', 's', 'y', 'l', 't', 'e', 't', 0xF8, 'y'}},
      {kWindowsCP1252StringEncoding, {'B', 'l', 0xE5, 'b', 0xE6, 'r', 's', 'y', 'l', 't', 'e', 't', 0xF8, 'y'}},
      {kMacOSRomanStringEncoding, {'B', 'l', 0x8C, 'b', 0xBE, 'r', 's', 'y', 'l', 't', 'e', 't', 0xBF, 'y'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertFromUTF8(text, c.encoding), c.bytes);
    EXPECT_EQ(convertToUTF8(c.bytes, c.encoding), text);
  }
  // UTF-16 with and without a byte-order mark.
  std::vector<uint8_t> le = {0xFF, 0xFE, 'h', 0, 0xE5, 0};
  // The mark FF FE selects little-endian and is left out of the result: E5 00 then reads as
  // U+00E5, which is C3 A5 in UTF-8.
  EXPECT_EQ(convertToUTF8(le, kUTF16StringEncoding), "h\xC3\xA5");
  std::vector<uint8_t> be = {0, 'h', 0, 0xE5};
  EXPECT_EQ(convertToUTF8(be, kUTF16BigEndianStringEncoding), "h\xC3\xA5");
  // An encoding that names its byte order writes no mark, so the output is exactly the four bytes
  // of be.
  EXPECT_EQ(convertFromUTF8("h\xC3\xA5", kUTF16BigEndianStringEncoding), be);
  // Japanese round trip.
  std::string kana = "\xE3\x81\x82\xE3\x82\xA2";
  // One hiragana and one katakana character, three UTF-8 bytes each.
  auto sjis = convertFromUTF8(kana, kShiftJISStringEncoding);
  ASSERT_TRUE(sjis);
  EXPECT_EQ(convertToUTF8(*sjis, kShiftJISStringEncoding), kana);
}

TEST(StringEncoding, InvalidInputGivesNothing) {
  // Each failure here gives no result at all, rather than the part converted so far or a
  // replacement character.
  EXPECT_FALSE(convertToUTF8(std::string_view("\xC3"), kUTF8StringEncoding));          // truncated
  EXPECT_FALSE(convertToUTF8(std::string_view("\xC0\xAF"), kUTF8StringEncoding));      // overlong
  EXPECT_FALSE(convertToUTF8(std::string_view("\xED\xA0\x80"), kUTF8StringEncoding));  // surrogate
  EXPECT_FALSE(convertToUTF8(std::string_view("\x80"), kASCIIStringEncoding));
  EXPECT_FALSE(convertToUTF8(std::vector<uint8_t>{0xD8, 0x00}, kUTF16BigEndianStringEncoding));  // lone surrogate
  EXPECT_FALSE(convertToUTF8(std::vector<uint8_t>{0x82}, kShiftJISStringEncoding));              // half a character
  EXPECT_FALSE(convertFromUTF8("\xE2\x82\xAC", kISOLatin1StringEncoding));                       // no euro sign
  EXPECT_FALSE(convertFromUTF8("\xC3\xA5", kASCIIStringEncoding));
  // The source is checked as UTF-8 before its characters are mapped, so a stray byte is refused
  // even where the target encoding has room for it.
  EXPECT_FALSE(convertFromUTF8("\xFF", kWindowsCP1252StringEncoding));  // not UTF-8
  EXPECT_FALSE(convertToUTF8(std::string_view("x"), 999));
  // These four bytes are U+1F353, a valid character beyond the 16-bit range; the next check uses
  // U+110000, the first value past the limit.
  EXPECT_TRUE(isValidUTF8("\xF0\x9F\x8D\x93"));
  EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));  // past U+10FFFF
}
