/*
 * Tests how CSS text becomes values and rules and how selectors meet elements, with neither a view
 * nor a parsed document. It goes from small to large: single colours and lengths, declaration
 * blocks and the laying of one over another, whole style sheets, then selectors run against
 * ancestor chains made by hand. The last test leaves CSS for the decoding of data: addresses.
 * Where a test works through a table, each failure prints the input it came from.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/views/web/internal/Loader.h"
#include "platform/ui/views/web/internal/StyleSheet.h"

using namespace platform;
using namespace platform::web;

namespace {

// Half of 255 is 127.5 and is expected as 127, for a per cent channel and for an alpha alike. Four
// hex digits, a missing channel or a missing bracket give no colour at all rather than a near one.
TEST(WebStyleSheet, ColoursInEveryWrittenFormAndNothingForTheRest) {
  struct Case {
    const char* text;
    std::optional<Color> color;
  } cases[] = {
      {"#abc", rgb8(0xaa, 0xbb, 0xcc)},
      {" #A1b2C3 ", rgb8(0xa1, 0xb2, 0xc3)},
      {"rgb(255, 0, 300)", rgb8(255, 0, 255)},  // channels taken into range
      {"rgba(0,0,255,0.5)", rgb8(0, 0, 255, 127)},
      {"rgb(100%, 0%, 50%)", rgb8(255, 0, 127)},
      {"SteelBlue", rgb8(0x46, 0x82, 0xb4)},
      {"transparent", Color::clear()},
      {"#abcd", std::nullopt},
      {"#ggg", std::nullopt},
      {"rgb(1,2)", std::nullopt},
      {"rgb(1,2,x)", std::nullopt},
      {"rgb(1,2,3", std::nullopt},
      {"blurple", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseColor(c.text), c.color) << c.text;
}

// A point is 4/3 of a pixel, so 9pt is expected as 12 px. A rem is read as an em, so it too
// follows the font size given to resolve().
TEST(WebStyleSheet, LengthsInTheirUnits) {
  struct Case {
    const char* text;
    std::optional<double> value;
    Length::Unit unit;
  } cases[] = {
      {"12px", 12, Length::Unit::Px},   {"12", 12, Length::Unit::Px},  {"9pt", 12, Length::Unit::Px},
      {"1.5em", 1.5, Length::Unit::Em}, {"2rem", 2, Length::Unit::Em}, {"50 %", 50, Length::Unit::Percent},
      {"auto", 0, Length::Unit::Px},    {"12vh", std::nullopt, {}},    {"px", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto length = parseLength(c.text);
    // Ends the test on a mismatch, so past the next line both optionals are known to hold a value.
    ASSERT_EQ(length.has_value(), c.value.has_value()) << c.text;
    if (!length) continue;
    EXPECT_DOUBLE_EQ(length->value, *c.value) << c.text;
    EXPECT_EQ(length->unit, c.unit) << c.text;
  }
  // Ems follow the font, per cent the base.
  EXPECT_DOUBLE_EQ(parseLength("1.5em")->resolve(10, 300), 15);
  EXPECT_DOUBLE_EQ(parseLength("10%")->resolve(10, 300), 30);
}

// The margins from the top clockwise, with the font at 10 and the base at 100: 2em gives 20. A
// side that was not set gives -1, which tells it from a margin of zero.
std::vector<double> margins(const Declarations& d) {
  std::vector<double> out;
  for (const auto& m : d.margin) out.push_back(m ? m->resolve(10, 100) : -1);
  return out;
}

TEST(WebStyleSheet, DeclarationsKeepWhatTheViewKnows) {
  Declarations d = parseDeclarations(
      "COLOR: red !important; font-weight: 700; font-style: oblique; text-align: end;"
      "text-decoration: underline overline; background: #fff; unknown: 1; font-size: smaller; margin: 1px 2em 3px");
  EXPECT_EQ(d.color, rgb8(255, 0, 0));
  EXPECT_EQ(d.bold, true);
  EXPECT_EQ(d.italic, true);
  EXPECT_EQ(d.align, TextAlignment::Right);
  EXPECT_EQ(d.underline, true);
  EXPECT_EQ(d.background, rgb8(255, 255, 255));
  EXPECT_EQ(d.fontSizeFactor, 0.83);
  EXPECT_FALSE(d.fontSize);
  EXPECT_EQ(margins(d), (std::vector<double>{1, 20, 3, 20}));  // the left side as the right

  // Values that do not parse leave the property alone (a bad colour clears it).
  Declarations bad = parseDeclarations("margin: 1px nonsense; font-size: -3px; font-weight: 300; color: nocolour");
  // One bad part drops the whole shorthand: even the valid 1px sets no side.
  EXPECT_EQ(margins(bad), (std::vector<double>{-1, -1, -1, -1}));
  EXPECT_FALSE(bad.fontSize);
  // An optional without a value does not equal false, so this asks that a weight of 300 really
  // sets "not bold" instead of leaving it unsaid.
  EXPECT_EQ(bad.bold, false);
  EXPECT_FALSE(bad.color);
  EXPECT_EQ(margins(parseDeclarations("margin: 4px; margin-left: 1px")), (std::vector<double>{4, 4, 4, 1}));
  EXPECT_EQ(parseDeclarations("font-family: 'monospace', serif").fontFamily, "Menlo");

  // A later declaration wins; a font size replaces a factor and the other way round.
  Declarations later = parseDeclarations("color: blue; font-size: 20px");
  // Size and factor are replaced as a pair, so the 20px clears the 0.83 that "smaller" gave. Bold
  // is not set in `later` and stays.
  d.apply(later);
  EXPECT_EQ(d.color, rgb8(0, 0, 255));
  EXPECT_FALSE(d.fontSizeFactor);
  EXPECT_EQ(d.bold, true);
}

TEST(WebStyleSheet, RulesWithTheirSpecificityInOrderAndWhatDoesNotParseSkipped) {
  std::vector<Rule> rules;
  parseStyleSheet(
      "@import url(x.css); /* p { color: red } */ h1, .note { color: blue }"
      "@media print { p { color: green } } p:hover { color: red } #top .a.b em { margin: 0 }"
      "div\tp { color: gray } li { color: navy",
      rules);
  // Left are h1 and .note (one rule for each part of the comma list), the #top rule and the div p
  // rule. The @import, the comment, the @media block, the :hover rule and the unclosed li block
  // add none.
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].selector[0].tag, "h1");
  EXPECT_EQ(rules[1].selector[0].classes, std::vector<std::string>{"note"});
  EXPECT_EQ(rules[1].declarations.color, rgb8(0, 0, 255));
  // One id counts 10000, two classes 100 each and one type 1.
  EXPECT_EQ(rules[2].specificity, 10000 + 200 + 1);
  EXPECT_EQ(rules[3].selector.size(), 2u);  // a tab separates compounds too
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].order, i);
}

TEST(WebStyleSheet, SelectorsMatchTheElementUnderItsAncestors) {
  const ElementInfo div{"div", "top", {"a"}}, span{"span", "", {"b", "c"}}, p{"p", "", {}};
  struct Case {
    const char* selector;
    std::vector<ElementInfo> chain;
    bool matches;
  } cases[] = {
      {"div p", {div, span, p}, true},  {"div p", {p}, false},
      {"p div", {div, span, p}, false}, {"#top span.b.c", {div, span}, true},
      {"span.b.d", {div, span}, false}, {"* .b *", {div, span, p}, true},
      {".a", {div, span}, false},  // the last compound is the element itself
  };
  for (const Case& c : cases) {
    std::vector<Rule> rules;
    parseStyleSheet(std::string(c.selector) + " { color: red }", rules);
    ASSERT_EQ(rules.size(), 1u) << c.selector;
    EXPECT_EQ(matches(rules[0], c.chain), c.matches) << c.selector;
  }
}

// Without a type the address is text/plain; the charset comes back in lower case, and white space
// around the address is dropped. Without a comma there is no data part, so nothing is decoded.
TEST(WebDataURL, TypeCharsetAndBytes) {
  struct Case {
    const char* url;
    bool decodes;
    const char* mimeType;
    const char* charset;
    const char* bytes;
  } cases[] = {
      {"data:,Hello%20there", true, "text/plain", "", "Hello there"},
      {" DATA:text/html;Charset=ISO-8859-1;base64,PGI+ ", true, "text/html", "iso-8859-1", "<b>"},
      {"data:text/html,a%zzb%4", true, "text/html", "", "a%zzb%4"},  // broken escapes stay
      {"data:text/html", false, "", "", ""},
      {"http:,x", false, "", "", ""},
  };
  for (const Case& c : cases) {
    auto data = decodeDataURL(c.url);
    ASSERT_EQ(data.has_value(), c.decodes) << c.url;
    if (!data) continue;
    EXPECT_EQ(data->mimeType, c.mimeType) << c.url;
    EXPECT_EQ(data->charset, c.charset) << c.url;
    EXPECT_EQ(std::string(data->bytes.view()), c.bytes) << c.url;
  }
}

}  // namespace
