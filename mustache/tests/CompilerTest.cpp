/*
 * Compiles template strings through a repository and compares the node tree, the error text, the
 * content type or the kept inner text with literal expectations. Most cases go through two
 * helpers: one compiles a string with the repository's own content type, the other builds a
 * repository of partials and prints the resulting nodes as one compact line. Partials are compiled
 * on demand while the including template compiles, so these tests also cover lookup by name, reuse
 * of compiled templates and templates that include themselves. Each test makes its own
 * repositories, so no compiled partial carries over from one test to another.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "mustache/MustacheCompiler.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplateRepository.h"
#include "mustache/tests/TreeDump.h"

using mustache_test::dumpNodes;

namespace {

MustacheTemplateASTPtr compile(const std::shared_ptr<MustacheTemplateRepository>& repository, const std::string& text,
                               platform::ErrorPtr* error, const char* id = nullptr) {
  // The text is copied into a shared string because the tokens of the parse refer to it by byte
  // ranges and keep it alive through their own pointers.
  return repository->templateASTFromString(std::make_shared<const std::string>(text),
                                           repository->configuration()->contentType(),
                                           id ? std::make_shared<const std::string>(id) : nullptr, error);
}

// A failure comes back as "error: ..." text, so a case that does not compile shows its reason in
// the mismatch instead of dereferencing a null tree.
std::string tree(const std::string& text, std::map<std::string, std::string> partials = {}) {
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary(std::move(partials));
  platform::ErrorPtr error;
  auto ast = compile(repository, text, &error);
  if (!ast) return "error: " + error->localizedDescription();
  // The dump is made while the repository is still alive: the node lists of named templates are
  // cleared when it goes.
  return dumpNodes(*ast);
}

// In the dumps, quotes mark text, V an escaped and U an unescaped variable, and brackets hold the
// children of a section. Comments and delimiter changes leave no node. An opposite section tag
// that is empty or repeats the open expression ends that section and starts a sibling, so
// "{{#a}}x{{^}}y{{/a}}" gives #a and ^a side by side, while {{^b}} inside #a nests. Closing tags
// match by parsed expression, not by spelling: f(x)(y) closes f(x, y).
TEST(MustacheCompiler, Trees) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a{{b}}{{{c}}}{{&d}}", "'a' V(b) U(c) U(d)"},
      {"{{! comment }}{{=<% %>=}}<%x%>", "V(x)"},
      {"{{#a}}x{{/a}}", "#a['x']"},
      {"{{#a}}x{{^}}y{{/a}}", "#a['x'] ^a['y']"},
      {"{{#a}}x{{^a}}y{{/}}", "#a['x'] ^a['y']"},
      {"{{^a}}x{{#a}}y{{/a}}", "^a['x'] #a['y']"},
      {"{{^a}}x{{#}}y{{^}}z{{/a}}", "^a['x'] #a['y'] ^a['z']"},
      {"{{#a}}x{{^b}}y{{/b}}{{/a}}", "#a['x' ^b['y']]"},
      {"{{#f(x, y)}}{{/f(x)(y)}}", "#f(x)(y)[]"},
      {"{{#a.b}}{{.}}{{/}}", "#a.b[V(.)]"},
      {"{{$s}}d{{/s}}", "$s['d']"},
      {"{{<l}}{{$s}}o{{/s}}{{/l}}", "<l[$s['o']]"},
  };
  // Only the last case uses the partial "l". Its own content stays out of the dump, which shows
  // just the nodes written between {{<l}} and {{/l}}.
  for (const auto& c : cases) EXPECT_EQ(tree(c.text, {{"l", "L{{$s}}d{{/s}}"}}), c.tree) << c.text;
}

TEST(MustacheCompiler, Errors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{{#a}}{{/b}}", "Parse error at line 1 of template T: Unexpected {{/b}} closing tag"},
      {"x\n{{/a}}", "Parse error at line 2 of template T: Unexpected {{/a}} closing tag"},
      {"\n\n{{#a}}\n", "Parse error at line 3 of template T: Unclosed {{#a}} section"},
      {"{{#a}}{{^b}}{{/b}}", "Parse error at line 1 of template T: Unclosed {{#a}} section"},
      {"{{}}", "Parse error at line 1 of template T: Missing expression"},
      {"{{a b}}", "Parse error at line 1 of template T: Invalid expression"},
      {"{{#}}{{/}}", "Parse error at line 1 of template T: Missing expression"},
      {"{{#a}}{{/a b}}", "Parse error at line 1 of template T: Invalid expression"},
      {"{{>}}", "Parse error at line 1 of template T: Missing template name in partial tag"},
      {"{{>a b}}", "Parse error at line 1 of template T: Invalid template name in partial tag"},
      {"{{<a b}}{{/a b}}", "Parse error at line 1 of template T: Invalid template name in partial tag"},
      {"{{<l}}{{/a b}}", "Parse error at line 1 of template T: Invalid template name in partial closing tag"},
      {"{{<l}}{{/m}}", "Parse error at line 1 of template T: Unexpected {{/m}} closing tag"},
      {"{{$}}{{/}}",
       "Parse error at line 1 of template T: Missing inheritable section name in inheritable section tag"},
      {"{{$s}}{{/s t}}",
       "Parse error at line 1 of template T: Invalid inheritable section name in partial closing tag"},
      {"{{$s}}{{/t}}", "Parse error at line 1 of template T: Unexpected {{/t}} closing tag"},
      {"{{a}}{{%CONTENT_TYPE:TEXT}}",
       "Parse error at line 1 of template T: CONTENT_TYPE:TEXT pragma tag must prepend any Mustache variable, section, "
       "or partial tag."},
      {"{{#a}}{{/a}}{{% CONTENT_TYPE:HTML }}",
       "Parse error at line 1 of template T: CONTENT_TYPE:HTML pragma tag must prepend any Mustache variable, section, "
       "or partial tag."},
      {"{{#a}}\n{{a", "Parse error at line 2 of template T: Unclosed Mustache tag"},
  };
  // The partial "l" exists so that the {{<l}} cases fail on their closing tag and not on a missing
  // template.
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary({{"l", "x"}});
  for (const auto& c : cases) {
    // A fresh error for each case keeps a message from an earlier case from satisfying the checks
    // below.
    platform::ErrorPtr error;
    EXPECT_FALSE(compile(repository, c.text, &error, "T")) << c.text;
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->domain(), MustacheErrorDomain);
    // Parse errors have code 0; a template that cannot be found has code 1.
    EXPECT_EQ(error->code(), 0);
    EXPECT_EQ(error->localizedDescription(), c.message) << c.text;
  }
}

TEST(MustacheCompiler, Pragmas) {
  auto repository = MustacheTemplateRepository::templateRepository();
  platform::ErrorPtr error;
  auto text = compile(repository, "x\n{{%CONTENT_TYPE:TEXT}}{{!c}}{{a}}", &error);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->contentType(), MustacheContentTypeText);
  auto variable = std::dynamic_pointer_cast<const MustacheVariableTag>(text->templateASTNodes().back());
  ASSERT_TRUE(variable);
  EXPECT_EQ(variable->contentType(), MustacheContentTypeText);
  EXPECT_EQ(compile(repository, "{{%UNKNOWN}}{{a}}", &error)->contentType(), MustacheContentTypeHTML);
}

// A section keeps the source between its tags, unrendered. When {{^}} splits it, the first half
// ends just before that tag, newline included, and the second starts right after it.
TEST(MustacheCompiler, SectionKeepsItsInnerText) {
  auto repository = MustacheTemplateRepository::templateRepository();
  auto ast = compile(repository, "{{#a}}x{{b}}\n{{^}}y{{/a}}", nullptr);
  ASSERT_TRUE(ast);
  auto first = std::dynamic_pointer_cast<const MustacheSectionTag>(ast->templateASTNodes()[0]);
  auto second = std::dynamic_pointer_cast<const MustacheSectionTag>(ast->templateASTNodes()[1]);
  EXPECT_EQ(first->innerTemplateString(), "x{{b}}\n");
  EXPECT_EQ(second->innerTemplateString(), "y");
  EXPECT_EQ(first->type(), MustacheTag::MustacheTagTypeSection);
  EXPECT_EQ(first->description(), "<MustacheSectionTag `{{#a}}` at line 1>");
}

TEST(MustacheCompiler, PartialErrorsPassThroughUnwrapped) {
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary({{"bad", "{{#x}}"}});
  platform::ErrorPtr error;
  EXPECT_FALSE(compile(repository, "{{>missing}}", &error));
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "No such template: `missing`");
  EXPECT_FALSE(compile(repository, "{{<missing}}{{/missing}}", &error));
  EXPECT_EQ(error->code(), 1);
  EXPECT_FALSE(compile(repository, "\n{{>bad}}", &error, "main"));
  EXPECT_EQ(error->localizedDescription(), "Parse error at line 1 of template bad: Unclosed {{#x}} section");
  // With no data source, plain templates still compile.
  EXPECT_TRUE(compile(MustacheTemplateRepository::templateRepository(), "{{a}}", &error));
  // Without a data source, a partial fails with the same message as a name missing from a
  // dictionary.
  EXPECT_FALSE(compile(MustacheTemplateRepository::templateRepository(), "{{>a}}", &error));
  EXPECT_EQ(error->localizedDescription(), "No such template: `a`");
}

// The limit is inclusive and applies to nested sections as well as to partials included from
// partials. The depth of 5000 shows that compilation stops at the first tag past the limit,
// however much nesting follows.
TEST(MustacheCompiler, NestingDeeperThanTheLimitFails) {
  const size_t limit = MustacheMaximumNestingDepth;
  auto nestedSections = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{{#a}}";
    for (size_t i = 0; i < depth; ++i) text += "{{/a}}";
    return text;
  };
  // A chain of partials p0 -> p1 -> ... -> p<length>, each compiled inside the one before.
  auto chain = [](size_t length) {
    std::map<std::string, std::string> partials;
    // For length 2 this gives p0 = "{{>p1}}", p1 = "{{>p2}}" and p2 = "end", so the length is the
    // number of partial tags inside each other.
    for (size_t i = 0; i < length; ++i) partials["p" + std::to_string(i)] = "{{>p" + std::to_string(i + 1) + "}}";
    partials["p" + std::to_string(length)] = "end";
    return MustacheTemplateRepository::templateRepositoryWithDictionary(std::move(partials));
  };
  platform::ErrorPtr error;
  auto repository = MustacheTemplateRepository::templateRepository();
  EXPECT_TRUE(compile(repository, nestedSections(limit), &error));
  EXPECT_TRUE(chain(limit)->templateASTNamed("p0", nullptr, &error));
  for (const std::string& text : {nestedSections(limit + 1), nestedSections(5000)}) {
    EXPECT_FALSE(compile(repository, text, &error));
    EXPECT_EQ(error->localizedDescription(), "Parse error at line 1: {{#a}} is nested too deeply");
  }
  for (size_t length : {limit + 1, size_t(5000)}) {
    // Counting from p0, the tag in p<limit> is number limit + 1, so the error names that template.
    // The tail from p<length - limit> has exactly limit tags left and must compile. With length
    // limit + 1 it starts at p1, which the failed attempt had already entered, so a leftover
    // placeholder would show here.
    auto deep = chain(length);
    EXPECT_FALSE(deep->templateASTNamed("p0", nullptr, &error));
    EXPECT_EQ(error->localizedDescription(), "Parse error at line 1 of template p" + std::to_string(limit) + ": {{>p" +
                                                 std::to_string(limit + 1) + "}} is nested too deeply");
    // Nothing half-compiled is left behind: the chain's tail still compiles on its own.
    EXPECT_TRUE(deep->templateASTNamed("p" + std::to_string(length - limit), nullptr, &error));
  }
}

TEST(MustacheCompiler, InheritablePartials) {
  std::map<std::string, std::string> partials = {
      {"layout", "<{{$title}}Default{{/title}}>{{$body}}{{/body}}"},
      {"textLayout", "{{%CONTENT_TYPE:TEXT}}{{$title}}{{/title}}"},
      {"self", "{{<self}}{{/self}}"},
  };
  // Text between the overriding sections stays in the tree as a node of its own.
  EXPECT_EQ(tree("{{<layout}}{{$title}}T{{/title}}ignored{{/layout}}", partials), "<layout[$title['T'] 'ignored']");

  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary(partials);
  platform::ErrorPtr error;
  auto ast = compile(repository, "{{<layout}}{{$title}}T{{/title}}{{/layout}}", &error);
  ASSERT_TRUE(ast);
  auto node = std::dynamic_pointer_cast<const MustacheInheritablePartialNode>(ast->templateASTNodes()[0]);
  ASSERT_TRUE(node);
  EXPECT_EQ(dumpNodes(*node->partialNode()->templateAST()), "'<' $title['Default'] '>' $body[]");
  // The overriding section replaces the layout's section of the same name.
  const auto* layoutTitle = node->partialNode()->templateAST()->templateASTNodes()[1].get();
  // Index 1 of the layout is $title, after the text '<'; $body is at index 3. The pointers are
  // compared, so resolving must return the very node of the overriding template, not an equal one.
  const auto* overriding = node->overridingTemplateAST()->templateASTNodes()[0].get();
  EXPECT_EQ(node->resolveTemplateASTNode(layoutTitle), overriding);
  const auto* layoutBody = node->partialNode()->templateAST()->templateASTNodes()[3].get();
  // Nothing overrides $body, so it resolves to itself.
  EXPECT_EQ(node->resolveTemplateASTNode(layoutBody), layoutBody);

  // The including template is HTML and the layout is text, which is refused at the line of the
  // opening tag.
  EXPECT_FALSE(compile(repository, "\n{{<textLayout}}\n{{/textLayout}}", &error));
  EXPECT_EQ(error->localizedDescription(), "Parse error at line 2: HTML safety mismatch");
  // A template being compiled (a placeholder) is not checked.
  EXPECT_TRUE(repository->templateASTNamed("self", nullptr, &error)) << error->localizedDescription();
}

// The inner {{>node}} must find the template that is still being compiled, or compilation would
// recurse without end.
TEST(MustacheCompiler, SelfIncludingPartialCompiles) {
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary(
      {{"node", "{{name}}{{#children}}{{>node}}{{/children}}"}});
  platform::ErrorPtr error;
  auto ast = repository->templateASTNamed("node", nullptr, &error);
  ASSERT_TRUE(ast);
  EXPECT_FALSE(ast->isPlaceholder());
  auto section = std::dynamic_pointer_cast<const MustacheSectionTag>(ast->templateASTNodes()[1]);
  auto partial = std::dynamic_pointer_cast<const MustachePartialNode>(section->templateAST()->templateASTNodes()[0]);
  // Both pointers are the same tree, so it contains itself. Reference counting alone would not
  // free such a cycle, which is why the repository clears the node lists when it is destroyed.
  EXPECT_EQ(partial->templateAST(), ast);
}

}  // namespace
