/*
 * Holds the tree operations that need more than an accessor: describing a tag, resolving template
 * inheritance and rendering a tag's content. Resolution passes a candidate node through a list of
 * children, each of which returns either that candidate or its own replacement, so the last match
 * wins. The nodes returned are borrowed pointers that live as long as the trees owning them.
 */
#include "mustache/MustacheTemplateAST.h"

#include <algorithm>
#include <vector>

#include "mustache/MustacheRendering.h"
#include "mustache/MustacheRenderingEngine.h"
#include "platform/core/Format.h"

std::string MustacheTag::description() const {
  const MustacheToken& token = expression_->token();
  if (token.templateID())
    return platform::format("<%@ `%@` at line %lu of template %@>", className(), token.templateSubstring(),
                            token.line(), *token.templateID());
  return platform::format("<%@ `%@` at line %lu>", className(), token.templateSubstring(), token.line());
}

std::string MustacheSectionTag::innerTemplateString() const {
  if (!templateString_) return {};
  // The range counts bytes of the whole template source. substr shortens a length that runs past
  // the end, but throws if the location itself lies beyond it.
  return templateString_->substr(innerRange_.location, innerRange_.length);
}

const MustacheTemplateASTNode* MustachePartialNode::resolveTemplateASTNode(const MustacheTemplateASTNode* node) const {
  // A partial that includes itself, directly or through others, is walked once.
  thread_local std::vector<const MustacheTemplateAST*> resolving;
  // Trees are compared by address, not by partial name. The list is per thread, so walks on
  // different threads do not affect each other.
  const MustacheTemplateAST* ast = templateAST_.get();
  if (std::find(resolving.begin(), resolving.end(), ast) != resolving.end()) return node;
  resolving.push_back(ast);
  for (const auto& child : ast->templateASTNodes()) node = child->resolveTemplateASTNode(node);
  // Removed once walked, so only nested inclusion is cut short; a later sibling including the same
  // partial is walked again.
  resolving.pop_back();
  return node;
}

const MustacheTemplateASTNode* MustacheInheritablePartialNode::resolveTemplateASTNode(
    const MustacheTemplateASTNode* node) const {
  // Only the overriding content is searched, not the partial it extends. With two sections named
  // "title" in it, the second replaces the first.
  for (const auto& child : overridingTemplateAST_->templateASTNodes()) node = child->resolveTemplateASTNode(node);
  return node;
}

const MustacheTemplateASTNode* MustacheInheritableSectionNode::resolveTemplateASTNode(
    const MustacheTemplateASTNode* node) const {
  // The cast gives null for other kinds of node, which then pass through unchanged.
  auto other = dynamic_cast<const MustacheInheritableSectionNode*>(node);
  if (other && other->name_ == name_) return this;
  return node;
}

std::shared_ptr<MustacheTemplateRepository> MustacheTag::templateRepository() const {
  return MustacheRendering::currentTemplateRepository();
}

std::optional<std::string> MustacheVariableTag::renderContentWithContext(const MustacheContextPtr&, bool* HTMLSafe,
                                                                         platform::ErrorPtr*) const {
  // The caller may pass null when it does not need the flag. The empty string is reported as HTML
  // or text according to the tag's content type.
  if (HTMLSafe) *HTMLSafe = contentType_ == MustacheContentTypeHTML;
  return std::string();
}

std::optional<std::string> MustacheSectionTag::renderContentWithContext(const MustacheContextPtr& context,
                                                                        bool* HTMLSafe,
                                                                        platform::ErrorPtr* error) const {
  // No repository is pushed here: the section relies on the one its enclosing template render has
  // made current.
  MustacheRenderingEngine engine(templateAST_->contentType(), context);
  return engine.renderTemplateAST(*templateAST_, HTMLSafe, error);
}
