/*
 * Checks that a parsed template can be printed back as template text. Source text goes through
 * compile() to a tree, through the generator to a string and through compile() again, and the two
 * trees must dump alike. Printing may normalise the text, so the expected string is listed
 * separately from the source.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateGenerator.h"
#include "mustache/MustacheTemplateRepository.h"
#include "mustache/tests/TreeDump.h"

using mustache_test::dumpNodes;

namespace {

// A failed parse records a test failure but still returns the null tree, so callers assert on the
// result before dereferencing it.
MustacheTemplateASTPtr compile(const std::shared_ptr<MustacheTemplateRepository>& repository, const std::string& text) {
  platform::ErrorPtr error;
  auto ast = repository->templateASTFromString(std::make_shared<const std::string>(text),
                                               repository->configuration()->contentType(), nullptr, &error);
  EXPECT_TRUE(ast) << text << ": " << (error ? error->localizedDescription() : "");
  return ast;
}

TEST(MustacheTemplateGenerator, RoundTrips) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"a{{b}}c", "a{{b}}c"},
      {"{{{b}}}{{&c}}", "{{&b}}{{&c}}"},
      {"{{#a}}x{{^}}y{{/a}}", "{{#a}}x{{/a}}{{^a}}y{{/a}}"},
      {"{{^a.b}}{{.}}{{/a.b}}", "{{^a.b}}{{.}}{{/a.b}}"},
      {"{{ f(x, y) }}", "{{f(x)(y)}}"},
      {"{{f(x).y}}{{g(.a)}}", "{{f(x).y}}{{g(.a)}}"},
      {"{{! gone }}{{>p}}", "{{>p}}"},
      {"{{<p}}{{$s}}o{{/s}}{{/p}}", "{{<p}}{{$s}}o{{/s}}{{/p}}"},
      {"{{=<% %>=}}<%#a%>x<%/a%>", "{{#a}}x{{/a}}"},
  };
  // Gives {{>p}} and {{<p}} a template to resolve to.
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary({{"p", "{{$s}}d{{/s}}"}});
  MustacheTemplateGenerator generator(repository);
  for (const auto& c : cases) {
    auto first = compile(repository, c.text);
    ASSERT_TRUE(first);
    std::string printed = generator.stringWithTemplateAST(*first);
    EXPECT_EQ(printed, c.printed);
    auto second = compile(repository, printed);
    ASSERT_TRUE(second);
    // Compares trees, not texts: {{{b}}} comes back as {{&b}} and an else branch as a second,
    // inverted section, yet the structure has to survive.
    EXPECT_EQ(dumpNodes(*second), dumpNodes(*first)) << c.text;
  }
}

TEST(MustacheTemplateGenerator, UsesTheRepositoryDelimiters) {
  auto repository = MustacheTemplateRepository::templateRepository();
  auto configuration = MustacheConfiguration::configuration();
  configuration->setTagStartDelimiter("<%");
  configuration->setTagEndDelimiter("%>");
  repository->setConfiguration(*configuration);
  // The leading tag switches this one template to {{ }}, but the generator prints with the
  // delimiters from the repository's configuration.
  auto ast = compile(repository, "<%={{ }}=%>{{#a}}{{b}}{{/a}}");
  ASSERT_TRUE(ast);
  EXPECT_EQ(MustacheTemplateGenerator(repository).stringWithTemplateAST(*ast), "<%#a%><%b%><%/a%>");
  auto t = repository->templateFromString("<%^x%>y<%/x%>", nullptr);
  EXPECT_EQ(MustacheTemplateGenerator(repository).stringWithTemplate(*t), "<%^x%>y<%/x%>");
}

}  // namespace
