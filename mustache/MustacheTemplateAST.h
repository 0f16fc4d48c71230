/*
 * Models a template as shared nodes that are walked by double dispatch: a node's accept method
 * calls the visit method for its own class. Sections and partials hold further trees, and a walker
 * descends into them itself, since accepting a node does not visit its content. Nodes are reached
 * through const pointers and have no setters, but a tree can be filled after it was created, which
 * lets a partial refer to a template that is still being compiled. Tags add a second interface,
 * used by rendering objects and delegates.
 */
#pragma once
// The syntax tree of a compiled template: text nodes, variable and section
// tags, partials, inheritable partials and inheritable sections. The
// rendering engine and the template generator visit it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mustache/MustacheConfiguration.h"
#include "mustache/MustacheExpression.h"
#include "platform/core/Error.h"

class MustacheContext;
class MustacheInheritablePartialNode;
class MustacheTemplateRepository;
using MustacheContextPtr = std::shared_ptr<const MustacheContext>;
class MustacheInheritableSectionNode;
class MustachePartialNode;
class MustacheSectionTag;
class MustacheTemplateAST;
class MustacheTextNode;
class MustacheVariableTag;

// A new node class needs a visit method here, and because all of them are pure virtual the
// compiler then points out each concrete visitor that lacks it.
class MustacheTemplateASTVisitor {
 public:
  virtual ~MustacheTemplateASTVisitor() = default;
  // Each returns false with an error to stop the walk.
  [[nodiscard]] virtual bool visitTemplateAST(const MustacheTemplateAST& ast, platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitInheritablePartialNode(const MustacheInheritablePartialNode& node,
                                                         platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitInheritableSectionNode(const MustacheInheritableSectionNode& node,
                                                         platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitPartialNode(const MustachePartialNode& node, platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitVariableTag(const MustacheVariableTag& tag, platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitSectionTag(const MustacheSectionTag& tag, platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitTextNode(const MustacheTextNode& node, platform::ErrorPtr* error) = 0;
};

// The result of accept must be checked and passed on, because false is what stops the walk in the
// callers above.
class MustacheTemplateASTNode {
 public:
  virtual ~MustacheTemplateASTNode() = default;
  [[nodiscard]] virtual bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                                      platform::ErrorPtr* error) const = 0;
  /// The inheritance hook: the node that replaces `node` under this one
  /// (itself for an inheritable section of the same name), else `node`.
  virtual const MustacheTemplateASTNode* resolveTemplateASTNode(const MustacheTemplateASTNode* node) const {
    // The default suits nodes that take no part in inheritance, such as text and tags: the
    // candidate passes through untouched.
    return node;
  }
};

using MustacheTemplateASTNodePtr = std::shared_ptr<const MustacheTemplateASTNode>;

// An ordered list of nodes with the content type they render to. It is a node as well, so a
// visitor can be started on a whole tree.
class MustacheTemplateAST final : public MustacheTemplateASTNode {
 public:
  MustacheTemplateAST(std::vector<MustacheTemplateASTNodePtr> nodes, MustacheContentType contentType)
      : nodes_(std::move(nodes)), contentType_(contentType) {}
  static std::shared_ptr<MustacheTemplateAST> templateASTWithASTNodes(std::vector<MustacheTemplateASTNodePtr> nodes,
                                                                      MustacheContentType contentType) {
    return std::make_shared<MustacheTemplateAST>(std::move(nodes), contentType);
  }
  /// An AST with no node list yet: it stands for a template being compiled.
  static std::shared_ptr<MustacheTemplateAST> placeholderAST() {
    // The HTML type is provisional, and setTemplateASTNodes replaces it together with the nodes.
    auto ast =
        std::make_shared<MustacheTemplateAST>(std::vector<MustacheTemplateASTNodePtr>{}, MustacheContentTypeHTML);
    // The flag tells a tree still waiting for its nodes from a compiled template that is simply
    // empty, as both have an empty list.
    ast->placeholder_ = true;
    return ast;
  }

  const std::vector<MustacheTemplateASTNodePtr>& templateASTNodes() const { return nodes_; }
  MustacheContentType contentType() const { return contentType_; }
  bool isPlaceholder() const { return placeholder_; }
  /// Fills a placeholder with a compiled template's nodes and content type.
  void setTemplateASTNodes(std::vector<MustacheTemplateASTNodePtr> nodes, MustacheContentType contentType) {
    // The object is filled in place, so partial nodes that already share this pointer see the
    // compiled content without being updated. Nothing here locks, so filling has to be finished
    // before another thread walks the tree.
    nodes_ = std::move(nodes);
    contentType_ = contentType;
    placeholder_ = false;
  }

  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitTemplateAST(*this, error);
  }

 private:
  // Kept in template order: output is produced by walking the list from front to back.
  std::vector<MustacheTemplateASTNodePtr> nodes_;
  MustacheContentType contentType_;
  bool placeholder_ = false;
};

using MustacheTemplateASTPtr = std::shared_ptr<MustacheTemplateAST>;

// Literal text between tags, which the template generator copies out unchanged.
class MustacheTextNode final : public MustacheTemplateASTNode {
 public:
  explicit MustacheTextNode(std::string text) : text_(std::move(text)) {}
  static std::shared_ptr<MustacheTextNode> textNodeWithText(std::string text) {
    return std::make_shared<MustacheTextNode>(std::move(text));
  }
  const std::string& text() const { return text_; }
  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitTextNode(*this, error);
  }

 private:
  std::string text_;
};

/// Base of the two tag nodes. `type()` (2 variable, 4 section) is what
/// rendering objects and tag delegates test.
class MustacheTag : public MustacheTemplateASTNode {
 public:
  // The two values are separate bits, so a mask can hold both: 2 | 4 is 6.
  enum Type { MustacheTagTypeVariable = 2, MustacheTagTypeSection = 4 };

  virtual Type type() const = 0;
  // True only for a section written with "^"; a variable tag answers false.
  virtual bool isInverted() const = 0;
  /// The text between the opening and closing tags of a section; empty for a variable.
  virtual std::string innerTemplateString() const = 0;
  const MustacheExpressionPtr& expression() const { return expression_; }
  /// Renders the tag's content in the given context: a section its inner
  /// template, a variable the empty string. Sets *HTMLSafe.
  [[nodiscard]] virtual std::optional<std::string> renderContentWithContext(const MustacheContextPtr& context,
                                                                            bool* HTMLSafe,
                                                                            platform::ErrorPtr* error) const = 0;
  /// The repository of the template being rendered on this thread.
  std::shared_ptr<MustacheTemplateRepository> templateRepository() const;
  /// "<Class `tag` at line N of template ID>".
  std::string description() const;
  // Used by description(), which is not virtual and gets the concrete class name through this
  // call.
  virtual const char* className() const = 0;

 protected:
  // Protected, as a tag is only built as one of its two subclasses. description() dereferences the
  // expression without a test, so it must not be null.
  explicit MustacheTag(MustacheExpressionPtr expression) : expression_(std::move(expression)) {}

 private:
  MustacheExpressionPtr expression_;
};

// A tag that is replaced by a single value. It has no inner content, which is why its inner
// template string and rendered content are both empty.
class MustacheVariableTag final : public MustacheTag {
 public:
  MustacheVariableTag(MustacheExpressionPtr expression, bool escapesHTML, MustacheContentType contentType)
      : MustacheTag(std::move(expression)), escapesHTML_(escapesHTML), contentType_(contentType) {}
  // False for a tag the generator writes in the "&" form, true for the plain form.
  bool escapesHTML() const { return escapesHTML_; }
  MustacheContentType contentType() const { return contentType_; }

  Type type() const override { return MustacheTagTypeVariable; }
  bool isInverted() const override { return false; }
  std::string innerTemplateString() const override { return {}; }
  [[nodiscard]] std::optional<std::string> renderContentWithContext(const MustacheContextPtr& context, bool* HTMLSafe,
                                                                    platform::ErrorPtr* error) const override;
  const char* className() const override { return "MustacheVariableTag"; }
  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitVariableTag(*this, error);
  }

 private:
  bool escapesHTML_;
  // Kept on the tag because, unlike a section, it has no inner tree to ask for the content type.
  MustacheContentType contentType_;
};

// A tag with content, held in two forms: the compiled tree used for rendering, and a range of the
// source text that gives rendering objects the raw inner template.
class MustacheSectionTag final : public MustacheTag {
 public:
  // innerRange must refer to this templateString. templateAST must not be null, since rendering
  // dereferences it, whereas a null templateString just gives an empty inner string.
  MustacheSectionTag(MustacheExpressionPtr expression, bool inverted, std::shared_ptr<const std::string> templateString,
                     MustacheRange innerRange, MustacheTemplateASTPtr templateAST)
      : MustacheTag(std::move(expression)),
        inverted_(inverted),
        templateString_(std::move(templateString)),
        innerRange_(innerRange),
        templateAST_(std::move(templateAST)) {}
  const std::shared_ptr<const std::string>& templateString() const { return templateString_; }
  MustacheRange innerRange() const { return innerRange_; }
  const MustacheTemplateASTPtr& templateAST() const { return templateAST_; }

  Type type() const override { return MustacheTagTypeSection; }
  bool isInverted() const override { return inverted_; }
  std::string innerTemplateString() const override;
  [[nodiscard]] std::optional<std::string> renderContentWithContext(const MustacheContextPtr& context, bool* HTMLSafe,
                                                                    platform::ErrorPtr* error) const override;
  const char* className() const override { return "MustacheSectionTag"; }
  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitSectionTag(*this, error);
  }

 private:
  bool inverted_;
  // Shared, so that a section can refer to the source by range instead of keeping a copy of its
  // inner text.
  std::shared_ptr<const std::string> templateString_;
  MustacheRange innerRange_;
  MustacheTemplateASTPtr templateAST_;
};

// A reference to another template. The tree is shared and not copied, so a template can include
// itself, and code that follows partials needs its own guard against endless recursion.
class MustachePartialNode final : public MustacheTemplateASTNode {
 public:
  MustachePartialNode(MustacheTemplateASTPtr templateAST, std::string name)
      : templateAST_(std::move(templateAST)), name_(std::move(name)) {}
  static std::shared_ptr<MustachePartialNode> partialNodeWithTemplateAST(MustacheTemplateASTPtr ast, std::string name) {
    return std::make_shared<MustachePartialNode>(std::move(ast), std::move(name));
  }
  // May be a placeholder while the partial's template is still being compiled; isPlaceholder()
  // tells.
  const MustacheTemplateASTPtr& templateAST() const { return templateAST_; }
  const std::string& name() const { return name_; }

  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitPartialNode(*this, error);
  }
  // Looks for overriding sections inside the partial's own tree, so a partial can supply them on
  // behalf of the place that includes it.
  const MustacheTemplateASTNode* resolveTemplateASTNode(const MustacheTemplateASTNode* node) const override;

 private:
  MustacheTemplateASTPtr templateAST_;
  // Needed to print the tag again, because the tree does not know its own name.
  std::string name_;
};

// A partial together with the content that overrides its inheritable sections. shared_from_this()
// works only on a node already owned by a shared_ptr, which the factory below ensures.
class MustacheInheritablePartialNode final : public MustacheTemplateASTNode,
                                             public std::enable_shared_from_this<MustacheInheritablePartialNode> {
 public:
  MustacheInheritablePartialNode(std::shared_ptr<const MustachePartialNode> partialNode,
                                 MustacheTemplateASTPtr overridingTemplateAST)
      : partialNode_(std::move(partialNode)), overridingTemplateAST_(std::move(overridingTemplateAST)) {}
  static std::shared_ptr<MustacheInheritablePartialNode> inheritablePartialNodeWithPartialNode(
      std::shared_ptr<const MustachePartialNode> partialNode, MustacheTemplateASTPtr overridingTemplateAST) {
    return std::make_shared<MustacheInheritablePartialNode>(std::move(partialNode), std::move(overridingTemplateAST));
  }
  // The template being extended; the overriding tree below holds what was written between the
  // opening and closing tags.
  const std::shared_ptr<const MustachePartialNode>& partialNode() const { return partialNode_; }
  const MustacheTemplateASTPtr& overridingTemplateAST() const { return overridingTemplateAST_; }

  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitInheritablePartialNode(*this, error);
  }
  const MustacheTemplateASTNode* resolveTemplateASTNode(const MustacheTemplateASTNode* node) const override;

 private:
  std::shared_ptr<const MustachePartialNode> partialNode_;
  MustacheTemplateASTPtr overridingTemplateAST_;
};

// A named block whose content can be overridden. The same class serves as the default in the
// extended template and as the override in the extending one; the name alone pairs them.
class MustacheInheritableSectionNode final : public MustacheTemplateASTNode {
 public:
  MustacheInheritableSectionNode(std::string name, MustacheTemplateASTPtr templateAST)
      : name_(std::move(name)), templateAST_(std::move(templateAST)) {}
  static std::shared_ptr<MustacheInheritableSectionNode> inheritableSectionNodeWithName(std::string name,
                                                                                        MustacheTemplateASTPtr ast) {
    return std::make_shared<MustacheInheritableSectionNode>(std::move(name), std::move(ast));
  }
  const std::string& name() const { return name_; }
  const MustacheTemplateASTPtr& templateAST() const { return templateAST_; }

  [[nodiscard]] bool acceptTemplateASTVisitor(MustacheTemplateASTVisitor& visitor,
                                              platform::ErrorPtr* error) const override {
    return visitor.visitInheritableSectionNode(*this, error);
  }
  // Returns this node when the candidate is an inheritable section of the same name: an override
  // "title" replaces a default "title" but leaves "footer" alone.
  const MustacheTemplateASTNode* resolveTemplateASTNode(const MustacheTemplateASTNode* node) const override;

 private:
  std::string name_;
  MustacheTemplateASTPtr templateAST_;
};
