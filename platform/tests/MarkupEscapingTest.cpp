/*
 * Checks that markup characters become references, with quotes escaped only as EscapedQuotes asks.
 * Text is escaped once per call without looking for references already there, so "&amp;" turns
 * into "&amp;amp;".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/text/MarkupEscaping.h"

using namespace platform;

TEST(MarkupEscaping, ReferencesForTheCharactersAskedFor) {
  struct Case {
    std::string text;
    EscapedQuotes quotes;
    std::string escaped;
  } cases[] = {
      {"", EscapedQuotes::None, ""},
      {"Ski & fjell <b>\"Skåla\"</b> 'i dag'", EscapedQuotes::None,
       "Ski &amp; fjell &lt;b&gt;\"Skåla\"&lt;/b&gt; 'i dag'"},
      {"a=\"1\" b='2' &amp;", EscapedQuotes::Double, "a=&quot;1&quot; b='2' &amp;amp;"},
      {"a=\"1\" b='2'", EscapedQuotes::Both, "a=&quot;1&quot; b=&apos;2&apos;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapingMarkup(c.text, c.quotes), c.escaped) << c.text;
    // Text already in the output must stay in front of what is appended.
    std::string out = "kept|";
    appendEscapingMarkup(out, c.text, c.quotes);
    EXPECT_EQ(out, "kept|" + c.escaped) << c.text;
  }
}

TEST(MarkupEscaping, LongTextsEscapeAtEveryPlaceOfABlock) {
  // Escapes at the edges of sixteen-byte blocks and in the bytes after the last one.
  for (size_t at : {0, 1, 14, 15, 16, 17, 31, 32, 40, 44}) {
    std::string text(45, 'x');
    // Place 0 puts the quote at 44 and place 31 puts it at 29, so both orders occur, and for the
    // places listed the two never meet.
    const size_t quote = 44 - at / 2;
    text[at] = '<';
    text[quote] = '\'';
    std::string expected = text;
    // The later one first, so that the earlier one's place stays.
    expected.replace(std::max(at, quote), 1, at > quote ? "&lt;" : "&apos;");
    expected.replace(std::min(at, quote), 1, at > quote ? "&apos;" : "&lt;");
    EXPECT_EQ(escapingMarkup(text, EscapedQuotes::Both), expected) << at;
    EXPECT_EQ(escapingMarkup(text), std::string(text).replace(at, 1, "&lt;")) << at;
  }
}
