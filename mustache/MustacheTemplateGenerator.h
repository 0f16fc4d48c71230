/*
 * Turns compiled trees and expressions into text with two visitors, one for tree nodes and one for
 * the expressions inside tags. The tree visitor holds an expression visitor of its own, so both
 * kinds of text can be built in one walk. Visit methods answer with success or an error and not
 * with text, so the text has to be gathered in string members between calls. This makes a
 * generator stateful: do not share one between threads or start a second print from inside a
 * visit.
 */
#pragma once
// Prints a compiled syntax tree, or an expression, back as template text with
// the delimiters of a repository's configuration. Inheritance is not resolved
// and partials are not expanded.

#include <memory>
#include <string>

#include "mustache/MustacheExpression.h"
#include "mustache/MustacheTemplateAST.h"

// Forward declarations are enough, because this header uses both types just through references and
// shared_ptr, which accept an incomplete type.
class MustacheTemplate;
class MustacheTemplateRepository;

class MustacheExpressionGenerator final : public MustacheExpressionVisitor {
 public:
  std::string stringWithExpression(const MustacheExpression& expression);

  [[nodiscard]] bool visitFilteredExpression(const MustacheFilteredExpression& e, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitIdentifierExpression(const MustacheIdentifierExpression& e,
                                               platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitImplicitIteratorExpression(const MustacheImplicitIteratorExpression& e,
                                                     platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitScopedExpression(const MustacheScopedExpression& e, platform::ErrorPtr* error) override;

 private:
  // Carries the result out of the visit methods, which can return no text themselves.
  std::string expressionString_;
};

class MustacheTemplateGenerator final : public MustacheTemplateASTVisitor {
 public:
  // Takes shared ownership, so the repository lives at least as long as the generator.
  explicit MustacheTemplateGenerator(std::shared_ptr<MustacheTemplateRepository> templateRepository);
  static std::unique_ptr<MustacheTemplateGenerator> templateGeneratorWithTemplateRepository(
      std::shared_ptr<MustacheTemplateRepository> templateRepository) {
    return std::make_unique<MustacheTemplateGenerator>(std::move(templateRepository));
  }
  // The reference points at the generator's own member; copy the pointer to keep the repository
  // beyond the generator's life.
  const std::shared_ptr<MustacheTemplateRepository>& templateRepository() const { return templateRepository_; }

  /// The text of a template's compiled tree.
  std::string stringWithTemplate(const MustacheTemplate& aTemplate);
  std::string stringWithTemplateAST(const MustacheTemplateAST& ast);

  [[nodiscard]] bool visitTemplateAST(const MustacheTemplateAST& ast, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitInheritablePartialNode(const MustacheInheritablePartialNode& node,
                                                 platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitInheritableSectionNode(const MustacheInheritableSectionNode& node,
                                                 platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitPartialNode(const MustachePartialNode& node, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitVariableTag(const MustacheVariableTag& tag, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitSectionTag(const MustacheSectionTag& tag, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitTextNode(const MustacheTextNode& node, platform::ErrorPtr* error) override;

 private:
  std::shared_ptr<MustacheTemplateRepository> templateRepository_;
  MustacheExpressionGenerator expressionGenerator_;
  std::string templateString_;
  std::string start_, end_;
};
