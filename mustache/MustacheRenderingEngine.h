#pragma once
// Walks a compiled tree in a context and produces the text: evaluates tags,
// lets tag delegates step in, renders values and HTML-escapes where needed.
// An engine serves one rendering of one tree.

#include <optional>
#include <string>

#include "mustache/MustacheRendering.h"
#include "mustache/MustacheTemplateAST.h"

class MustacheRenderingEngine final : public MustacheTemplateASTVisitor {
 public:
  /// Nesting of rendered templates (sections, partials) beyond which rendering fails.
  static constexpr size_t kMaximumRenderingDepth = MustacheMaximumNestingDepth;

  MustacheRenderingEngine(MustacheContentType contentType, MustacheContextPtr context);

  MustacheContentType contentType() const { return contentType_; }
  const MustacheContextPtr& context() const { return context_; }

  /// The text, with *HTMLSafe set when the content type is HTML; or nothing with the error.
  [[nodiscard]] std::optional<std::string> renderTemplateAST(const MustacheTemplateAST& ast, bool* HTMLSafe,
                                                             platform::ErrorPtr* error);

  [[nodiscard]] bool visitTemplateAST(const MustacheTemplateAST& ast, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitInheritablePartialNode(const MustacheInheritablePartialNode& node,
                                                 platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitInheritableSectionNode(const MustacheInheritableSectionNode& node,
                                                 platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitPartialNode(const MustachePartialNode& node, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitVariableTag(const MustacheVariableTag& tag, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitSectionTag(const MustacheSectionTag& tag, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitTextNode(const MustacheTextNode& node, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitTag(const MustacheTag& tag, const MustacheExpression& expression, bool escapesHTML,
                              platform::ErrorPtr* error);

 private:
  std::string buffer_;
  MustacheContentType contentType_;
  MustacheContextPtr context_;
};
