// libFuzzer entry: any bytes as a template, compiled through a repository
// whose partials are themselves fuzzed texts, printed back, and rendered
// against data of every kind. Seeds are in fuzz/seeds; see the README
// (Fuzzing) for building and running it (mustache_fuzz, mustache_fuzz_run).

#include <cstddef>
#include <cstdint>
#include <string>

#include "mustache/MustacheExpression.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateGenerator.h"
#include "mustache/MustacheTemplateRepository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The first half also serves as the partials "a" and "b".
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary(
      {{"a", text.substr(0, size / 2)}, {"b", text.substr(size / 2)}});
  platform::ErrorPtr error;
  auto ast = repository->templateASTFromString(std::make_shared<const std::string>(text), MustacheContentTypeHTML,
                                               nullptr, &error);
  if (ast) {
    MustacheTemplateGenerator generator(repository);
    (void)generator.stringWithTemplateAST(*ast);
    static const platform::Value data =
        platform::Dictionary{{"a", platform::Array{1, "x", platform::Value::null(), platform::Dictionary{{"b", true}}}},
                             {"b", "<&>"},
                             {"n", 0},
                             {"t", true},
                             {"s", ""},
                             {"d", platform::Dictionary{{"a", 2.5}, {"list", platform::Array{}}}}};
    MustacheTemplate t(repository, ast, repository->configuration()->baseContext());
    try {
      (void)t.renderObject(data, &error);
    } catch (const platform::NamedException&) {
      // Mixed HTML-safety in one collection is raised by design.
    }
  } else if (!error) {
    __builtin_trap();  // a failure must always say why
  }
  MustacheExpressionParser parser;
  bool empty = false;
  (void)parser.parseExpression(text, &empty, &error);
  return 0;
}
