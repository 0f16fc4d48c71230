/*
 * Builds the syntax tree of one template from the tokens that the parser hands over one at a time.
 * Three stacks hold the state: node lists, opening tokens and tag values. An opening tag pushes on
 * each of them, and its closing tag pops them and adds the finished node to the enclosing list.
 * The first error is kept, empties the stacks and stops the parser. Once parsing is over,
 * templateASTReturningError() gives either that error or the root list as a tree. Partials are
 * fetched from the repository on the way, which can start further compilations on the same thread.
 */
#include "mustache/MustacheCompiler.h"

#include "mustache/MustacheError.h"
#include "mustache/MustacheTemplateRepository.h"
#include "platform/core/Format.h"

using platform::ErrorPtr;

namespace {
constexpr size_t kInitialCapacity = 20;

// Partials being fetched on this thread: a partial is compiled while its parent is.
thread_local size_t tFetchingPartials = 0;

std::string nestedTooDeeply(const MustacheToken& token) {
  return platform::format("%@ is nested too deeply", token.templateSubstring());
}
}  // namespace

// The root node list is pushed here and belongs to no tag, so while compiling ASTNodesStack_ is
// one longer than the other two stacks.
MustacheCompiler::MustacheCompiler(MustacheContentType contentType) : contentType_(contentType) {
  ASTNodesStack_.reserve(kInitialCapacity);
  openingTokenStack_.reserve(kInitialCapacity);
  tagValueStack_.reserve(kInitialCapacity);
  ASTNodesStack_.emplace_back().reserve(kInitialCapacity);
}

ErrorPtr MustacheCompiler::parseErrorAtToken(const MustacheToken& token, const std::string& description) {
  return MustacheTemplateParser::parseError(token.line(), description, token.templateID());
}

// Emptying the stacks removes the root list too, so currentASTNodes() and closeBlock() must not be
// used after a failure. Callers return false at once for that reason.
void MustacheCompiler::failWithFatalError(ErrorPtr error) {
  fatalError_ = std::move(error);
  ASTNodesStack_.clear();
  openingTokenStack_.clear();
  tagValueStack_.clear();
}

void MustacheCompiler::templateParserDidFailWithError(MustacheTemplateParser&, ErrorPtr error) {
  failWithFatalError(std::move(error));
}

bool MustacheCompiler::templateParserShouldContinueAfterParsingToken(MustacheTemplateParser&,
                                                                     const MustacheToken& token) {
  // After a failure there is no node list left to append to, so no further token may reach
  // consume().
  if (fatalError_) return false;
  return consume(token);
}

bool MustacheCompiler::openBlock(const MustacheToken& token, TagValue value) {
  // Checked before pushing: with MustacheMaximumNestingDepth blocks open, the next opening tag
  // fails.
  if (openingTokenStack_.size() >= MustacheMaximumNestingDepth) return fail(token, nestedTooDeeply(token));
  tagValueStack_.push_back(std::move(value));
  openingTokenStack_.push_back(token);
  ASTNodesStack_.emplace_back().reserve(kInitialCapacity);
  contentTypeLocked_ = true;
  return true;
}

// Pops the three stacks together to keep them in step. Whatever a caller still needs from the tag
// value must be taken out beforehand, and afterwards currentASTNodes() is the enclosing list.
std::vector<MustacheTemplateASTNodePtr> MustacheCompiler::closeBlock() {
  std::vector<MustacheTemplateASTNodePtr> nodes = std::move(ASTNodesStack_.back());
  ASTNodesStack_.pop_back();
  openingTokenStack_.pop_back();
  tagValueStack_.pop_back();
  return nodes;
}

MustacheTemplateASTPtr MustacheCompiler::fetchPartial(const MustacheToken& tag, const std::string& name) {
  if (!templateRepository_) {
    failWithFatalError(
        MustacheMakeError(MustacheErrorCodeTemplateNotFound, platform::format("No such template: `%@`", name)));
    return nullptr;
  }
  // Each partial not compiled yet is compiled right here, inside this one.
  if (tFetchingPartials >= MustacheMaximumNestingDepth) {
    // The block stacks start empty in each compiler and cannot see a long chain of partials
    // including one another. The per-thread counter bounds that chain, and with it the depth of
    // recursion.
    fail(tag, nestedTooDeeply(tag));
    return nullptr;
  }
  // The destructor takes the count back on every way out, exceptions included, so a failed fetch
  // does not use up depth for later templates on this thread.
  struct Fetching {
    Fetching() { ++tFetchingPartials; }
    ~Fetching() { --tFetchingPartials; }
  } fetching;
  ErrorPtr error;
  auto ast = templateRepository_->templateASTNamed(name, baseTemplateID_, &error);
  if (!ast) failWithFatalError(std::move(error));
  return ast;
}

bool MustacheCompiler::consume(const MustacheToken& token) {
  switch (token.type()) {
    case MustacheTokenType::Text:
      currentASTNodes().push_back(MustacheTextNode::textNodeWithText(std::string(token.templateSubstring())));
      return true;
    case MustacheTokenType::EscapedVariable:
    case MustacheTokenType::UnescapedVariable: return consumeVariable(token);
    case MustacheTokenType::Comment:
    // These tags leave no node in the tree.
    case MustacheTokenType::SetDelimiter: return true;
    case MustacheTokenType::SectionOpening:
    case MustacheTokenType::InvertedSectionOpening: return consumeSectionOpening(token);
    case MustacheTokenType::Closing: return consumeClosing(token);
    case MustacheTokenType::Partial: return consumePartial(token);
    case MustacheTokenType::Pragma: return consumePragma(token);
    case MustacheTokenType::InheritablePartial:
    case MustacheTokenType::InheritableSection: return consumeInheritableOpening(token);
  }
  return true;
}

bool MustacheCompiler::consumeVariable(const MustacheToken& token) {
  ErrorPtr error;
  auto expression = MustacheExpressionParser().parseExpression(token.tagInnerContent(), nullptr, &error);
  if (!expression) return fail(token, error->localizedDescription());
  expression->setToken(token);
  currentASTNodes().push_back(std::make_shared<MustacheVariableTag>(
      std::move(expression), token.type() == MustacheTokenType::EscapedVariable, contentType_));
  contentTypeLocked_ = true;
  return true;
}

// Either opens a section or switches an open one to its else-branch. In `{{#a}}x{{^a}}y{{/a}}` the
// middle tag finishes a plain section holding x and starts an inverted one on the same expression,
// which the closing tag finishes with y. The result is two sibling sections.
bool MustacheCompiler::consumeSectionOpening(const MustacheToken& token) {
  const bool inverted = token.type() == MustacheTokenType::InvertedSectionOpening;
  bool empty = false;
  ErrorPtr error;
  auto expression = MustacheExpressionParser().parseExpression(token.tagInnerContent(), &empty, &error);
  // A tag without an expression is not an error yet, since `{{^}}` may be an else-branch.
  if (!expression && !empty) return fail(token, error->localizedDescription());
  // An opening of the other kind inside an open section on the same
  // expression (or with none) is that section's else-branch.
  const MustacheTokenType elseOf =
      inverted ? MustacheTokenType::SectionOpening : MustacheTokenType::InvertedSectionOpening;
  if (!openingTokenStack_.empty() && openingTokenStack_.back().type() == elseOf && tagValueStack_.back().expression &&
      (!expression || expression->isEqual(*tagValueStack_.back().expression))) {
    const MustacheToken& opening = openingTokenStack_.back();
    // The section's inner range is measured from the opening tag to this one, which has meaning
    // only within one string.
    if (opening.templateString() != token.templateString())
      throw platform::NamedException(std::string(NSInternalInconsistencyException),
                                     "Support for tokens coming from different strings is not implemented.");
    // In `{{#a}}x{{^a}}` the opening tag covers 0 to 5 and the second tag starts at 7, so the
    // inner range starts at 6 and has length 1.
    const size_t innerStart = opening.range().end();
    auto section = std::make_shared<MustacheSectionTag>(
        tagValueStack_.back().expression, !inverted, token.templateString(),
        MustacheRange{innerStart, token.range().location - innerStart},
        MustacheTemplateAST::templateASTWithASTNodes(std::move(currentASTNodes()), contentType_));
    // The finished branch's list is dropped first, so that the section lands in the enclosing
    // list. A fresh list then takes the second branch. Depth does not change and the tag value
    // stays, so the closing tag is still matched against the same expression.
    ASTNodesStack_.pop_back();
    currentASTNodes().push_back(std::move(section));
    // From now on the open block is of the other kind, and the closing tag reads its kind and the
    // start of its inner range from here.
    openingTokenStack_.back() = token;
    ASTNodesStack_.emplace_back().reserve(kInitialCapacity);
    return true;
  }
  // No section to switch, so an expression is required after all.
  if (!expression) return fail(token, error->localizedDescription());
  expression->setToken(token);
  return openBlock(token, TagValue{std::move(expression), {}});
}

bool MustacheCompiler::consumeClosing(const MustacheToken& token) {
  const std::string unexpected = platform::format("Unexpected %@ closing tag", token.templateSubstring());
  if (openingTokenStack_.empty()) return fail(token, unexpected);
  // A copy, because closeBlock() and a failure both remove the stack entry while the token is
  // still in use.
  const MustacheToken opening = openingTokenStack_.back();
  switch (opening.type()) {
    case MustacheTokenType::SectionOpening:
    case MustacheTokenType::InvertedSectionOpening: return closeSection(opening, token, unexpected);
    case MustacheTokenType::InheritablePartial:
    case MustacheTokenType::InheritableSection: return closeInheritable(opening, token, unexpected);
    default: return fail(token, unexpected);
  }
}

// Closes the innermost section. An empty closing tag fits whichever section is open; otherwise its
// expression must equal the one that opened it, so `{{#a}}{{/b}}` fails.
bool MustacheCompiler::closeSection(const MustacheToken& opening, const MustacheToken& token,
                                    const std::string& unexpected) {
  bool empty = false;
  ErrorPtr error;
  auto expression = MustacheExpressionParser().parseExpression(token.tagInnerContent(), &empty, &error);
  if (!expression && !empty) return fail(token, error->localizedDescription());
  if (expression && !expression->isEqual(*tagValueStack_.back().expression)) return fail(token, unexpected);
  if (opening.templateString() != token.templateString())
    throw platform::NamedException(std::string(NSInternalInconsistencyException),
                                   "Support for tokens coming from different strings is not implemented.");
  // Taken before closeBlock() pops the entry that holds it.
  MustacheExpressionPtr value = tagValueStack_.back().expression;
  const size_t innerStart = opening.range().end();
  auto nodes = closeBlock();
  currentASTNodes().push_back(std::make_shared<MustacheSectionTag>(
      std::move(value), opening.type() == MustacheTokenType::InvertedSectionOpening, token.templateString(),
      MustacheRange{innerStart, token.range().location - innerStart},
      MustacheTemplateAST::templateASTWithASTNodes(std::move(nodes), contentType_)));
  return true;
}

// Closes an inheritable partial or section. As with sections, an empty name fits the open block
// and any other must equal its name.
bool MustacheCompiler::closeInheritable(const MustacheToken& opening, const MustacheToken& token,
                                        const std::string& unexpected) {
  const bool partial = opening.type() == MustacheTokenType::InheritablePartial;
  const std::string_view content = token.tagInnerContent();
  bool empty = false;
  ErrorPtr error;
  auto name = partial ? MustacheTemplateParser::parseTemplateName(content, &empty, &error)
                      : MustacheTemplateParser::parseInheritableSectionName(content, &empty, &error);
  if (!name && !empty) return fail(token, platform::format("%@ in partial closing tag", error->localizedDescription()));
  std::string blockName = tagValueStack_.back().name;
  if (name && *name != blockName) return fail(token, unexpected);
  if (!partial) {
    auto nodes = closeBlock();
    currentASTNodes().push_back(MustacheInheritableSectionNode::inheritableSectionNodeWithName(
        std::move(blockName), MustacheTemplateAST::templateASTWithASTNodes(std::move(nodes), contentType_)));
    return true;
  }
  // The partial is fetched only now, with its block still open. A failed fetch has already emptied
  // the stacks, so closeBlock() must come after the check.
  auto partialAST = fetchPartial(opening, blockName);
  if (!partialAST) return false;
  // The blocks written here end up inside the partial, so both sides must agree on the content
  // type. A placeholder tree is exempt from the comparison.
  if (!partialAST->isPlaceholder() && partialAST->contentType() != contentType_)
    return fail(opening, "HTML safety mismatch");
  auto nodes = closeBlock();
  auto partialNode = MustachePartialNode::partialNodeWithTemplateAST(std::move(partialAST), blockName);
  currentASTNodes().push_back(MustacheInheritablePartialNode::inheritablePartialNodeWithPartialNode(
      std::move(partialNode), MustacheTemplateAST::templateASTWithASTNodes(std::move(nodes), contentType_)));
  return true;
}

// A plain partial has no content of its own, so it adds its node at once and opens no block.
bool MustacheCompiler::consumePartial(const MustacheToken& token) {
  ErrorPtr error;
  auto name = MustacheTemplateParser::parseTemplateName(token.tagInnerContent(), nullptr, &error);
  if (!name) return fail(token, platform::format("%@ in partial tag", error->localizedDescription()));
  auto partialAST = fetchPartial(token, *name);
  if (!partialAST) return false;
  currentASTNodes().push_back(MustachePartialNode::partialNodeWithTemplateAST(std::move(partialAST), *name));
  contentTypeLocked_ = true;
  return true;
}

bool MustacheCompiler::consumePragma(const MustacheToken& token) {
  auto pragma = MustacheTemplateParser::parsePragma(token.tagInnerContent());
  if (pragma == "CONTENT_TYPE:TEXT" || pragma == "CONTENT_TYPE:HTML") {
    if (contentTypeLocked_)
      return fail(token, *pragma + " pragma tag must prepend any Mustache variable, section, or partial tag.");
    contentType_ = *pragma == "CONTENT_TYPE:TEXT" ? MustacheContentTypeText : MustacheContentTypeHTML;
  }
  return true;
}

// Opens a block identified by a name instead of an expression; closeInheritable() compares the
// closing tag with that name.
bool MustacheCompiler::consumeInheritableOpening(const MustacheToken& token) {
  const bool partial = token.type() == MustacheTokenType::InheritablePartial;
  const std::string_view content = token.tagInnerContent();
  ErrorPtr error;
  auto name = partial ? MustacheTemplateParser::parseTemplateName(content, nullptr, &error)
                      : MustacheTemplateParser::parseInheritableSectionName(content, nullptr, &error);
  if (!name)
    return fail(token, platform::format(partial ? "%@ in partial tag" : "%@ in inheritable section tag",
                                        error->localizedDescription()));
  return openBlock(token, TagValue{nullptr, std::move(*name)});
}

// To be called once, after parsing, since it moves the root nodes out. The fatal error is tested
// first because the stacks are empty then and there is no root list to return. Otherwise a block
// still open is reported at the innermost opening tag: `{{#a}}{{#b}}` names `{{#b}}`.
MustacheTemplateASTPtr MustacheCompiler::templateASTReturningError(ErrorPtr* error) {
  if (fatalError_) {
    MustacheSetError(error, fatalError_);
    return nullptr;
  }
  if (!openingTokenStack_.empty()) {
    const MustacheToken& opening = openingTokenStack_.back();
    MustacheSetError(error,
                     parseErrorAtToken(opening, platform::format("Unclosed %@ section", opening.templateSubstring())));
    return nullptr;
  }
  return MustacheTemplateAST::templateASTWithASTNodes(std::move(ASTNodesStack_.front()), contentType_);
}
