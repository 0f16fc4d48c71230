/*
 * Checks Base64 in both directions: the standard vectors, the options for line breaks, alphabet
 * and padding, and the texts the decoder must refuse.
 */
#include <gtest/gtest.h>

#include "platform/crypto/Base64.h"

using namespace platform;

TEST(Base64, RFC4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(Data::fromString(c.plain)), c.encoded);
    auto back = base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(back->view(), c.plain);
  }
}

TEST(Base64, LinesAlphabetsAndPadding) {
  std::vector<uint8_t> bytes(100);
  // The bytes wrap around at 256 (250, 31, 68, ...). 100 of them give 136 characters, so lines of
  // 64 come out as 64, 64 and 8, with no line ending after the last.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 250);
  std::string plain = base64Encode(bytes);
  std::string lines = base64Encode(bytes, {.lineLength = 64});
  EXPECT_EQ(lines, plain.substr(0, 64) + "\r\n" + plain.substr(64, 64) + "\r\n" + plain.substr(128));
  EXPECT_EQ(base64Encode(bytes, {.lineLength = 76, .lineEnding = "\n"}),
            plain.substr(0, 76) + "\n" + plain.substr(76, 76));
  // Line breaks are refused unless unknown characters are skipped.
  EXPECT_FALSE(base64Decode(lines));
  auto skipped = base64Decode(lines, {.ignoreUnknownCharacters = true});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, Data(bytes));

  // In groups of six bits these bytes are 62, 63, 62, 63: just the two values on which the
  // alphabets differ.
  std::vector<uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(high), "+/+/");
  EXPECT_EQ(base64Encode(high, {.urlSafe = true}), "-_-_");
  EXPECT_EQ(*base64Decode("-_-_", {.urlSafe = true}), Data(high));
  EXPECT_FALSE(base64Decode("-_-_"));
  EXPECT_EQ(base64Encode(Data::fromString("f"), {.padding = false}), "Zg");
  EXPECT_EQ(base64Decode("Zg")->view(), "f");  // padding may be left out
}

TEST(Base64, RefusesMalformedText) {
  // Among these are data after padding ("Zg==Zg==") and a single character left over ("Zm9vY"),
  // whose six bits cannot make a byte.
  for (const char* bad : {"Z", "Zg=", "Zg===", "Zg==Zg==", "Zm9v!", "=Zm9", "Zm9vY"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}
