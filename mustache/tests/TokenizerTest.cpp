/*
 * Checks the template parser as a tokenizer: the kinds, lines and ranges of tokens, the error
 * messages and the static readers of names. A recording delegate collects what the parser reports,
 * and its tokens are then flattened to one string so a whole parse can be compared with a table
 * entry. The delegate must be set before parsing starts, since tokens and errors reach the tests
 * through it alone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mustache/MustacheConfiguration.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplateParser.h"

namespace {

struct Recorder : MustacheTemplateParserDelegate {
  std::vector<MustacheToken> tokens;
  platform::ErrorPtr error;
  // The default is never reached, so parsing runs to the end unless a test sets a lower limit.
  size_t stopAfter = SIZE_MAX;

  bool templateParserShouldContinueAfterParsingToken(MustacheTemplateParser&, const MustacheToken& t) override {
    tokens.push_back(t);
    // The token is stored before the limit is checked, so stopAfter = 2 leaves exactly two tokens.
    return tokens.size() < stopAfter;
  }
  void templateParserDidFailWithError(MustacheTemplateParser&, platform::ErrorPtr e) override { error = e; }

  // "type:line:inner" for tags, "0:line:text" for text.
  std::string summary() const {
    // The type is the enumerator's number, so reordering the token types would change the expected
    // strings below.
    std::string out;
    for (const auto& t : tokens) {
      if (!out.empty()) out += " ";
      out += std::to_string(static_cast<int>(t.type())) + ":" + std::to_string(t.line()) + ":";
      out +=
          t.type() == MustacheTokenType::Text ? std::string(t.templateSubstring()) : std::string(t.tagInnerContent());
    }
    return out;
  }
};

// Returns the recorder after the parser is gone. A null id means a template without a name, which
// error messages then leave out.
std::shared_ptr<Recorder> tokenize(const std::string& text, const char* id = nullptr, size_t stopAfter = SIZE_MAX) {
  auto recorder = std::make_shared<Recorder>();
  recorder->stopAfter = stopAfter;
  MustacheTemplateParser parser(*MustacheConfiguration::configuration());
  parser.setDelegate(recorder);
  parser.parseTemplateString(std::make_shared<const std::string>(text),
                             id ? std::make_shared<const std::string>(id) : nullptr);
  return recorder;
}

TEST(MustacheTokenizer, TokenTable) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {"a{{b}}c", "0:1:a 1:1:b 0:1:c"},
      {"{{{x}}}", "3:1:x"},
      {"{{&x}}{{!c}}{{#s}}{{^i}}{{/s}}{{>p}}{{%P}}{{<l}}{{$b}}",
       "3:1:x 2:1:c 4:1:s 5:1:i 6:1:s 7:1:p 9:1:P 10:1:l 11:1:b"},
      {"{{}}", "1:1:"},
      {"{{ a b }}", "1:1: a b "},
      // A line feed begins text and counts lines; text ends on the line where the next tag opens.
      {"\n{{a}}\nx\n{{b\n}}y", "0:2:\n 1:2:a 0:4:\nx\n 1:4:b\n 0:5:y"},
      // Set delimiters: the pair changes, triple mustaches become text, { stays a sigil.
      {"{{=<% %>=}}<%a%>{{b}}<%{x}%>{{{y}}}", "8:1:<% %> 1:1:a 0:1:{{b}} 3:1:x} 0:1:{{{y}}}"},
      {"{{= | | =}}|a|", "8:1: | |  1:1:a"},
      {"{{=<% %>=}}<%={{ }}=%>{{{x}}}", "8:1:<% %> 8:1:{{ }} 3:1:x"},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text);
    EXPECT_FALSE(r->error) << c.text;
    EXPECT_EQ(r->summary(), c.tokens) << c.text;
  }
}

TEST(MustacheTokenizer, RangesShareOneTemplateString) {
  auto r = tokenize("ab{{#x}}c{{/x}}");
  ASSERT_EQ(r->tokens.size(), 4u);
  const auto& open = r->tokens[1];
  // A range is a start and a length: the tag starts after "ab" and is 6 bytes long. Its content
  // starts at 2 + 2 for the braces + 1 for the "#" = 5. The closing tag follows "c" at 9.
  EXPECT_EQ(open.range(), (MustacheRange{2, 6}));
  EXPECT_EQ(open.tagInnerRange(), (MustacheRange{5, 1}));
  EXPECT_EQ(open.templateSubstring(), "{{#x}}");
  EXPECT_EQ(r->tokens[3].range(), (MustacheRange{9, 6}));
  for (const auto& t : r->tokens) EXPECT_EQ(t.templateString(), r->tokens[0].templateString());
}

TEST(MustacheTokenizer, Errors) {
  // An unclosed tag is reported on the line where it opens, 3 in the first row, not where the text
  // ends. A delimiter change needs exactly two parts, so both "a" and "a b c" are invalid.
  struct Case {
    const char* text;
    const char* id;
    const char* message;
  } cases[] = {
      {"a\nb\n{{x\n\n\n", nullptr, "Parse error at line 3: Unclosed Mustache tag"},
      {"{{{x}}", "t", "Parse error at line 1 of template t: Unclosed Mustache tag"},
      {"{{=a=}}", nullptr, "Parse error at line 1: Invalid set delimiters tag"},
      {"\n{{=a b c=}}", nullptr, "Parse error at line 2: Invalid set delimiters tag"},
      {"{{=<% %>", nullptr, "Parse error at line 1: Unclosed Mustache tag"},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text, c.id);
    ASSERT_TRUE(r->error) << c.text;
    EXPECT_EQ(r->error->domain(), MustacheErrorDomain);
    EXPECT_EQ(r->error->code(), 0);
    EXPECT_EQ(r->error->localizedDescription(), c.message);
  }

  auto recorder = std::make_shared<Recorder>();
  // The parser is used directly here because tokenize always passes a string. A null one gives
  // code 1, apart from the parse errors' code 0.
  MustacheTemplateParser parser("{{", "}}");
  parser.setDelegate(recorder);
  parser.parseTemplateString(nullptr, nullptr);
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), 1);
  EXPECT_EQ(recorder->error->localizedDescription(), "Nil template string can not be parsed.");
}

TEST(MustacheTokenizer, DelegateStopsTheParse) {
  // Stopping after the second token means the unclosed "{{d" is never reached, so no error is
  // reported.
  auto r = tokenize("a{{b}}c{{d", nullptr, 2);
  EXPECT_EQ(r->summary(), "0:1:a 1:1:b");
  EXPECT_FALSE(r->error);
}

TEST(MustacheTokenizer, ConfiguredDelimiters) {
  auto configuration = MustacheConfiguration::configuration();
  configuration->setTagStartDelimiter("<%");
  configuration->setTagEndDelimiter("%>");
  auto recorder = std::make_shared<Recorder>();
  MustacheTemplateParser parser(*configuration);
  parser.setDelegate(recorder);
  parser.parseTemplateString(std::make_shared<const std::string>("{{a}}<%b%>"), nullptr);
  // With other delimiters configured, {{a}} is ordinary text and comes out as one text token.
  EXPECT_EQ(recorder->summary(), "0:1:{{a}} 1:1:b");
}

TEST(MustacheTokenizer, NameReaders) {
  // Tells a missing name from an invalid one when a reader returns nothing. It is true after the
  // blank name and false after "a b", so the reader writes it in both cases. Surrounding white
  // space is trimmed, but white space inside a name makes it invalid.
  bool empty = false;
  platform::ErrorPtr error;
  EXPECT_EQ(MustacheTemplateParser::parseTemplateName(" \n a/b \t", &empty, &error), "a/b");
  EXPECT_FALSE(MustacheTemplateParser::parseTemplateName("  ", &empty, &error));
  EXPECT_TRUE(empty);
  EXPECT_EQ(error->localizedDescription(), "Missing template name");
  EXPECT_FALSE(MustacheTemplateParser::parseTemplateName("a b", &empty, &error));
  EXPECT_FALSE(empty);
  EXPECT_EQ(error->localizedDescription(), "Invalid template name");
  EXPECT_FALSE(MustacheTemplateParser::parseInheritableSectionName("", &empty, &error));
  EXPECT_EQ(error->localizedDescription(), "Missing inheritable section name");
  EXPECT_FALSE(MustacheTemplateParser::parseInheritableSectionName("a\nb", &empty, &error));
  EXPECT_EQ(error->localizedDescription(), "Invalid inheritable section name");
  EXPECT_EQ(MustacheTemplateParser::parsePragma("  CONTENT_TYPE:TEXT "), "CONTENT_TYPE:TEXT");
  EXPECT_FALSE(MustacheTemplateParser::parsePragma(" \t"));
}

}  // namespace
