/*
 * Checks the escapers, filters, localizer and version of the standard library. Most tests run a
 * table of short templates or inputs against fixed expected text, and print the failing input. The
 * escapers are called directly first, then through variable tags, filters and sections, where the
 * order of escaping matters. The localization tests share a fixture that points the main bundle at
 * a temporary strings file and must put that setting back afterwards, because it is not tied to
 * one test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mustache/MustacheLocalizer.h"
#include "mustache/MustacheStandardLibrary.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/tests/TestSupport.h"
#include "platform/system/Bundle.h"
#include "testsupport/TempDir.h"

using mustache_test::render;
using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

TEST(MustacheStandardLibrary, Escapers) {
  struct Case {
    const char* in;
    const char* html;
    const char* url;
    const char* js;
  } cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;",
       "%3Ca%20href%3D%22x%22%3E%26'%3C%2Fa%3E",
       "\\u003Ca href\\u003D\\u0022x\\u0022\\u003E\\u0026\\u0027\\u003C/a\\u003E"},
      {"a b/c?d=e&f#g", "a b/c?d=e&amp;f#g", "a%20b%2Fc%3Fd%3De%26f%23g", "a b/c?d\\u003De\\u0026f#g"},
      {"$+,:;@\t\n", "$+,:;@\t\n", "%24%2B%2C%3A%3B%40%09%0A", "$+,:\\u003B@\\u0009\\u000A"},
      {"100% æ", "100% æ", "100%25%20%C3%A6", "100% æ"},
      {"-\\\r\x1f", "-\\\r\x1f", "-%5C%0D%1F", "\\u002D\\u005C\\u000D\\u001F"},
      {"a\u2028b\u2029", "a\u2028b\u2029", "a%E2%80%A8b%E2%80%A9", "a\\u2028b\\u2029"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustacheEscapeHTML(c.in), c.html) << c.in;
    EXPECT_EQ(MustacheEscapeURL(c.in), c.url) << c.in;
    EXPECT_EQ(MustacheEscapeJavascript(c.in), c.js) << c.in;
  }
}

// Variable tags escape what they print wherever the special byte falls in a
// longer text (the escaper reads sixteen bytes at a time), read the key from
// the section's item or, failing that, from the page's data, and print
// numbers; triple mustaches print the text as it is.
TEST(MustacheStandardLibrary, VariableTagsEscapeAtEveryPosition) {
  const std::string specials = "<>&\"'";
  // Lengths on both sides of the sixteen-byte step: shorter than one, exactly one, one byte over,
  // and two steps plus one.
  for (size_t length : {1, 15, 16, 17, 33}) {
    for (size_t at = 0; at < length; ++at) {
      std::string text(length, 'x');
      text[at] = specials[at % specials.size()];
      // Puts a second special byte at the mirrored position. Where the two meet this one wins: for
      // length 1, "<" is overwritten by "&".
      text[length - 1 - at] = specials[(at + 2) % specials.size()];
      // The first row has no "t" and falls back to the page's; the second has its own "t" but no
      // "n", so it prints "own,;".
      Dictionary data{{"t", text}, {"rows", Array{Dictionary{{"n", 2.5}}, Dictionary{{"t", "own"}}}}};
      EXPECT_EQ(render("{{t}}|{{{t}}}|{{#rows}}{{t}},{{n}};{{/rows}}", data),
                MustacheEscapeHTML(text) + "|" + text + "|" + MustacheEscapeHTML(text) + ",2.5;own,;")
          << text;
    }
  }
}

TEST(MustacheStandardLibrary, EscapersAsFiltersAndSections) {
  Dictionary data{{"x", "<&>"}, {"q", "a b"}, {"n", Value::null()}};
  // Double braces escape the filter's result once more, so "<" becomes "&lt;" and then "&amp;lt;";
  // triple braces leave it at "&lt;". A section escapes what its variable tags print but not its
  // literal text, which is why the "&" between the two tags stays as it is.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{{HTML.escape(x)}}", "&amp;lt;&amp;amp;&amp;gt;"},
      {"{{{HTML.escape(x)}}}", "&lt;&amp;&gt;"},
      {"{{{URL.escape(q)}}}|{{{javascript.escape(x)}}}", "a%20b|\\u003C\\u0026\\u003E"},
      {"[{{{URL.escape(n)}}}][{{{URL.escape(missing)}}}]", "[][]"},
      {"{{#URL.escape}}{{q}}&{{{q}}}{{/URL.escape}}", "a%20b&a%20b"},
      {"{{%CONTENT_TYPE:TEXT}}{{#javascript.escape}}{{x}}{{/javascript.escape}}", "\\u003C\\u0026\\u003E"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, Value(data)), c.expected) << c.text;
}

TEST(MustacheStandardLibrary, CaseAndBlankFilters) {
  Dictionary data{{"spaces", "  \n"},         {"empty", ""}, {"none", Array{}},      {"dict", Dictionary{}},
                  {"word", "ærlig talt, ØL"}, {"num", 1.5},  {"null", Value::null()}};
  // Booleans print as 1 or 0. The spaces are blank but not empty, giving "10", and the empty
  // string gives "11". An empty array, a null and a missing key count as blank, but an empty
  // dictionary does not.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{{uppercase(word)}}|{{lowercase(word)}}|{{capitalized(word)}}", "ÆRLIG TALT, ØL|ærlig talt, øl|Ærlig Talt, Øl"},
      {"[{{uppercase(null)}}][{{uppercase(num)}}]", "[][1.5]"},
      {"{{isBlank(spaces)}}{{isEmpty(spaces)}}{{isBlank(empty)}}{{isEmpty(empty)}}", "1011"},
      {"{{isBlank(none)}}{{isEmpty(none)}}{{isBlank(missing)}}{{isBlank(null)}}{{isBlank(dict)}}", "11110"},
      {"{{isBlank(word)}}{{isEmpty(num)}}", "00"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, Value(data)), c.expected) << c.text;
}

// Gives each localization test its own strings file behind the main bundle.
class LocalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys are in the form the localizer builds from a section: %@ for a variable tag and %% for a
    // literal percent sign. The file is closed at the end of the statement, before the bundle path
    // is set.
    std::ofstream(dir_.file("Localizable.strings")) << R"("Hello" = "Hei";
"%@ of %@" = "%2$@: %1$@";
"100%% of %@" = "100 %% av %@";
"Hello %@" = "Hei %@ %n %s %x %d %p %%";
)";
    platform::Bundle::setMainBundlePath(dir_.path().string());
  }
  // Runs before dir_ is destroyed, so the main bundle path does not go on naming a deleted
  // directory.
  void TearDown() override { platform::Bundle::setMainBundlePath(""); }

  testsupport::TempDir dir_;
};

TEST_F(LocalizeTest, FilterAndSections) {
  Dictionary data{{"greeting", "Hello"}, {"a", "<1>"}, {"b", "2"}, {"name", "Ola"}};
  // For "{{a}} of {{b}}" the key is "%@ of %@" and the translation "%2$@: %1$@", so the second
  // argument comes first. Text without a translation is returned unchanged.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"{{localize(greeting)}}|{{localize(missing)}}|{{localize(a)}}", "Hei||&lt;1&gt;"},
      {"{{#localize}}Hello{{/localize}}", "Hei"},
      {"{{#localize}}Untranslated{{/localize}}", "Untranslated"},
      // Arguments go in by position; the rendered, escaped texts are the arguments.
      {"{{#localize}}{{a}} of {{b}}{{/localize}}", "2: &lt;1&gt;"},
      // A literal percent sign is doubled in the key.
      {"{{#localize}}100% of {{b}}{{/localize}}", "100 % av 2"},
      // The translation is no format string: only %@ and %% count.
      {"{{#localize}}Hello {{name}}{{/localize}}", "Hei Ola %n %s %x %d %p %"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, Value(data)), c.expected) << c.text;
}

TEST_F(LocalizeTest, TooManyArgumentsRaise) {
  // The number of arguments is what raises, as the format itself uses just one of them.
  std::vector<std::string> eleven(11, "x");
  try {
    MustacheLocalizer::stringWithFormat("%@", eleven);
    FAIL();
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "NSGenericException");
    EXPECT_EQ(e.reason(), "Not implemented: format with 11 parameters");
  }
  // The first two %@ take "a" and "b". The positions 3 and 9 and the third %@ have no argument and
  // print nothing, and the lone "%" at the end is kept.
  EXPECT_EQ(MustacheLocalizer::stringWithFormat("%@%@%3$@|%@|%9$@|%", {"a", "b"}), "ab|||%");
}

TEST(MustacheStandardLibrary, LibraryAndVersion) {
  const Dictionary& library = Mustache::standardLibrary();
  for (const char* key :
       {"capitalized", "lowercase", "uppercase", "isBlank", "isEmpty", "localize", "each", "HTML", "javascript", "URL"})
    EXPECT_TRUE(library.contains(key)) << key;
  auto v = Mustache::libraryVersion();
  // Packs the three parts into one number: 7 * 10000 + 3 * 100 + 0 = 70300.
  EXPECT_EQ(v.major * 10000 + v.minor * 100 + v.patch, 70300);
  // A null block is refused when the object is made, not later during rendering.
  EXPECT_THROW(MustacheRendering::renderingObjectWithBlock(nullptr), platform::NamedException);
  EXPECT_THROW(MustacheFilter::filterWithBlock(nullptr), platform::NamedException);
}

}  // namespace
