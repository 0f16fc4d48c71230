/*
 * Pins down the text helpers: decoding HTML entities, reading colours from hex strings, and
 * filling a format string from an array. Most tests run a table of inputs and expected results,
 * with the input printed on a mismatch. The entity decoder is also compared with a slow model that
 * applies its rows one after another, over many generated texts. Where a helper refuses its input,
 * the tests check both the empty result and the logged message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "guide/ArrayFormat.h"
#include "guide/HTMLEntities.h"
#include "guide/HexColor.h"
#include "platform/core/Log.h"

using platform::Color;

TEST(HTMLEntities, DecodingTable) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"Tur til Sn&oslash;hetta", "Tur til Snøhetta"},
      {"&lt;b&gt;", "<b>"},
      {"Fjellstue &amp; kro", "Fjellstue & kro"},
      {"&quot;Trollstigen&quot; &apos;r&apos;", "\"Trollstigen\" 'r'"},
      // "&amp;" runs third: the ampersand it makes starts an entity of a later
      // row, but not of the two rows before it, and "&amp;amp;" is decoded once.
      {"&amp;lt;", "<"},
      {"&amp;aring;", "å"},
      {"&amp;quot;", "&quot;"},
      {"&amp;amp;", "&amp;"},
      // One character each, including the soft hyphen and the Latin-1 signs.
      {"&shy;|&plusmn;|&frac34;|&times;|&divide;|&iquest;|&yuml;", "\u00AD|±|¾|×|÷|¿|ÿ"},
      {"&AElig;&aelig;&Aring;&aring;&Oslash;&oslash;&ETH;&eth;&THORN;&thorn;&szlig;", "ÆæÅåØøÐðÞþß"},
      // Numeric references, unknown entities, wrong case and a missing
      // semicolon stay as they are.
      {"&#229;&#xE5;", "&#229;&#xE5;"},
      {"&nbsp;&euro;&hellip;", "&nbsp;&euro;&hellip;"},
      {"&AMP;&Lt;&aElig;", "&AMP;&Lt;&aElig;"},
      {"&lt &amp", "&lt &amp"},
      {"", ""},
      {"no entities", "no entities"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringByDecodingHTMLEntities(c.text), c.expected) << c.text;
}

namespace {

// The decoding as the table reads: each row over the whole text in turn.
std::string decodedRowByRow(std::string text) {
  // The order matters: quotes and apostrophes come before the ampersand, the others after it.
  // "&amp;lt;" therefore becomes "&lt;" and then "<", while "&amp;quot;" stops at "&quot;". These
  // rows cover the entities that the pieces in the test below can form.
  static const std::pair<const char*, const char*> kRows[] = {{"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"},
                                                              {"&lt;", "<"},    {"&gt;", ">"},   {"&plusmn;", "±"},
                                                              {"&AElig;", "Æ"}, {"&aring;", "å"}};
  for (const auto& [from, to] : kRows) {
    std::string out;
    size_t start = 0, at;
    const std::string_view f(from);
    // Output goes to a separate string and the search resumes after the match, so a row never
    // rereads what it has just written. For "&amp;amp;" the match at 0 writes "&", the search goes
    // on at 5, and the tail "amp;" is copied, giving "&amp;".
    while ((at = text.find(f, start)) != std::string::npos) {
      out.append(text, start, at - start).append(to);
      start = at + f.size();
    }
    // Copies what follows the last match, or the whole text when the row matched nothing, and
    // hands it to the next row.
    text = out.append(text, start, std::string::npos);
  }
  return text;
}

}  // namespace

// Texts made of entity pieces: reading once gives what the rows give in turn.
TEST(HTMLEntities, OnePassDecodesAsTheRowsInTurn) {
  const char* kPieces[] = {"&",      ";",        "amp",     "amp;",    "&amp;",  "lt;",     "&lt;",
                           "&gt;",   "quot;",    "&quot;",  "apos;",   "aring;", "&aring;", "x",
                           "&#229;", "&plusmn;", "plusmn;", "&AElig;", "AElig",  "&&"};
  // A fixed seed gives the same texts on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps around by definition.
  uint32_t seed = 1;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // From one to seven pieces, enough for entities to be put together across piece borders, such
    // as "&" + "amp;" + "lt;".
    const int pieces = 1 + n % 7;
    for (int i = 0; i < pieces; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The low eight bits are shifted out because the low bits of such a generator repeat after
      // very few steps.
      text += kPieces[(seed >> 8) % std::size(kPieces)];
    }
    ASSERT_EQ(stringByDecodingHTMLEntities(text), decodedRowByRow(text)) << text;
  }
}

namespace {
Color rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f, 1}; }
}  // namespace

// Three digits are doubled, so "#0a0" reads as 00aa00 and its green is 170. "#æbc" shows that
// length is counted in characters: it has four, though æ takes two bytes in UTF-8.
TEST(HexColor, ParsesThreeAndSixDigitsWithOrWithoutHash) {
  const struct {
    const char* text;
    Color expected;
  } cases[] = {
      {"fff", Color::white()},      {"#fff", Color::white()}, {"ffffff", Color::white()},
      {"#FFFFFF", Color::white()},  {"#0a0", rgb(0, 170, 0)}, {"b50e21", rgb(181, 14, 33)},
      {"#zz0000", rgb(0, 0, 0)},  // a pair without a hex digit reads 0
      {"#1z2y3x", rgb(1, 2, 3)},  // as many digits as there are
      {"#æbc", rgb(0, 0xbb, 0xcc)},
  };
  for (const auto& c : cases) {
    auto color = colorWithHexString(c.text);
    ASSERT_TRUE(color) << c.text;
    EXPECT_EQ(*color, c.expected) << c.text << ": " << color->description();
  }
  EXPECT_EQ(colorWithHexString("#000", 0.25), (Color{0, 0, 0, 0.25f}));
}

// The length in the message includes the hash, also when the text came without one: "ffff" has
// four characters and "fffffff" has seven, yet both fail, as they would be five and eight with it.
TEST(HexColor, WrongLengthFailsCleanlyWithTheAssertionMessage) {
  for (const char* text : {"", "#", "#ff", "ffff", "#fffff", "fffffff", "#ffffff0", "ff ff ff"}) {
    // Made anew for each text, so the count of one belongs to that text alone.
    platform::LogCapture log(false);
    EXPECT_FALSE(colorWithHexString(text)) << text;
    EXPECT_EQ(log.count("7 == hexString.length || 4 == hexString.length"), 1u) << text;
    EXPECT_TRUE(log.contains("+[UIColor(HexColorAddition) colorWithHexString:alpha:]"));
  }
}

TEST(HexColor, Helpers) {
  EXPECT_EQ(colorWith8BitRed(255, 0, 51), (Color{1, 0, 0.2f, 1}));
  EXPECT_EQ(colorWith8BitRed(0, 0, 0, 0.5).alpha, 0.5f);
  EXPECT_EQ(colorWith8BitRed(181, 14, 33).green, 14 / 255.0f);  // divided in single precision

  EXPECT_EQ(hexStringTransformFromThreeCharacters("#abc"), "#aabbcc");
  EXPECT_EQ(hexStringTransformFromThreeCharacters("#æbc"), "#ææbbcc");
  // Anything but a hash followed by exactly three characters comes back unchanged; "x#ab" has the
  // length but not the leading hash.
  for (const char* same : {"abc", "#abcd", "#ab", "", "x#ab"})
    EXPECT_EQ(hexStringTransformFromThreeCharacters(same), same);

  const struct {
    const char* text;
    uint32_t expected;
  } scans[] = {
      {"0xff", 255},
      {"0XFF", 255},
      {"ff", 255},
      {" \t1A", 26},
      {"0x", 0},
      {"0xzz", 0},
      {"zz", 0},
      {"", 0},
      {"12g4", 0x12},
      {"0xffffffff", 0xffffffffu},
      {"0x1ffffffff", 0xffffffffu},
      {"-1", 0},
  };
  // Leading blanks and a 0x prefix are skipped, and reading stops at the first character that is
  // no hex digit, so "12g4" gives 0x12, or 18. Without digits the result is 0, and a value above
  // 32 bits is held at 0xffffffff instead of wrapping.
  for (const auto& s : scans) EXPECT_EQ(hexValueToUnsigned(s.text), s.expected) << s.text;
}

TEST(ArrayFormat, FillsInOrderAndRefusesTooFewArguments) {
  using platform::Array;
  EXPECT_EQ(stringWithFormat("%@/%d/%d/%d.png", Array{"sommer", 7, 68, 32}), "sommer/7/68/32.png");
  // The integer 61 is converted for %f and prints as 61.000000.
  EXPECT_EQ(stringWithFormat("n=%f&s=%f", Array{61.5, 61}), "n=61.500000&s=61.000000");
  EXPECT_EQ(stringWithFormat("%2$@ %1$@", Array{"a", "b"}), "b a");
  EXPECT_EQ(stringWithFormat("100%%", Array{}), "100%");
  EXPECT_EQ(stringWithFormat("%@", Array{"a", "b"}), "a");  // extra elements are not used

  platform::LogCapture log(false);
  // Three refusals: three specifiers for two elements, a position past the end, and "%*d", which
  // needs a width and a value but gets one element.
  EXPECT_EQ(stringWithFormat("%@/%d/%d", Array{"a", 1}), std::nullopt);
  EXPECT_EQ(stringWithFormat("%3$@", Array{"a", "b"}), std::nullopt);
  EXPECT_EQ(stringWithFormat("%*d", Array{5}), std::nullopt);
  // One log entry for each refused call; the capture starts after the successful ones.
  EXPECT_EQ(log.count("takes"), 3u);
}
