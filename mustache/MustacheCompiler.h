#pragma once
// Turns the token stream of one template into a syntax tree: checks the
// nesting of sections (with else-sections), loads partials through the
// repository, applies content-type pragmas and reports compile errors.

#include <memory>
#include <string>
#include <vector>

#include "mustache/MustacheTemplateAST.h"
#include "mustache/MustacheTemplateParser.h"

class MustacheTemplateRepository;

class MustacheCompiler final : public MustacheTemplateParserDelegate {
 public:
  explicit MustacheCompiler(MustacheContentType contentType);

  /// Where partials come from (not retained); without one every partial fails.
  MustacheTemplateRepository* templateRepository() const { return templateRepository_; }
  void setTemplateRepository(MustacheTemplateRepository* repository) { templateRepository_ = repository; }
  /// The ID of the template being compiled, the base of relative partial names.
  const MustacheTemplateID& baseTemplateID() const { return baseTemplateID_; }
  void setBaseTemplateID(MustacheTemplateID id) { baseTemplateID_ = std::move(id); }

  bool templateParserShouldContinueAfterParsingToken(MustacheTemplateParser& parser,
                                                     const MustacheToken& token) override;
  void templateParserDidFailWithError(MustacheTemplateParser& parser, platform::ErrorPtr error) override;

  /// The compiled tree, or null with the compile error.
  [[nodiscard]] MustacheTemplateASTPtr templateASTReturningError(platform::ErrorPtr* error);

  /// Code 0, "Parse error at line %lu of template %@: %@" at the token.
  static platform::ErrorPtr parseErrorAtToken(const MustacheToken& token, const std::string& description);

 private:
  // The expression of an open section, or the name of an open inheritable partial or section.
  struct TagValue {
    MustacheExpressionPtr expression;
    std::string name;
  };

  bool consume(const MustacheToken& token);
  // One kind of token each; false (with the error noted) stops the compilation.
  bool consumeVariable(const MustacheToken& token);
  bool consumeSectionOpening(const MustacheToken& token);
  bool consumeClosing(const MustacheToken& token);
  bool closeSection(const MustacheToken& opening, const MustacheToken& token, const std::string& unexpected);
  bool closeInheritable(const MustacheToken& opening, const MustacheToken& token, const std::string& unexpected);
  bool consumePartial(const MustacheToken& token);
  bool consumePragma(const MustacheToken& token);
  bool consumeInheritableOpening(const MustacheToken& token);
  void failWithFatalError(platform::ErrorPtr error);
  bool fail(const MustacheToken& token, const std::string& description) {
    failWithFatalError(parseErrorAtToken(token, description));
    return false;
  }
  /// False, after failing, when blocks would nest deeper than MustacheMaximumNestingDepth.
  bool openBlock(const MustacheToken& token, TagValue value);
  /// Pops the open block, returning its node list.
  std::vector<MustacheTemplateASTNodePtr> closeBlock();
  std::vector<MustacheTemplateASTNodePtr>& currentASTNodes() { return ASTNodesStack_.back(); }
  /// The partial's tree from the repository (`tag` names it), or null after
  /// failing with the repository's error as it is.
  MustacheTemplateASTPtr fetchPartial(const MustacheToken& tag, const std::string& name);

  platform::ErrorPtr fatalError_;
  std::vector<std::vector<MustacheTemplateASTNodePtr>> ASTNodesStack_;  // root first, current last
  std::vector<MustacheToken> openingTokenStack_;
  std::vector<TagValue> tagValueStack_;
  MustacheTemplateRepository* templateRepository_ = nullptr;
  MustacheTemplateID baseTemplateID_;
  MustacheContentType contentType_;
  bool contentTypeLocked_ = false;
};
