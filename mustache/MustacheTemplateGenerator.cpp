/*
 * Turns a compiled template back into Mustache source. The template generator walks the tree and
 * appends each node to one string, while the expression generator builds the text inside the tags.
 * Both keep their unfinished result in a member, so one generator object serves one call at a
 * time. Tags are written anew from the tree, not copied from the original source.
 */
#include "mustache/MustacheTemplateGenerator.h"

#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateRepository.h"
#include "platform/core/Format.h"

using platform::ErrorPtr;
using platform::format;

// Also called from within the visits below for sub-expressions. Each call clears the shared
// string, so a visit has to keep partial results in locals and assign its own result last.
std::string MustacheExpressionGenerator::stringWithExpression(const MustacheExpression& expression) {
  expressionString_.clear();
  (void)expression.acceptVisitor(*this, nullptr);  // the generator's visits never fail
  return std::move(expressionString_);
}

bool MustacheExpressionGenerator::visitFilteredExpression(const MustacheFilteredExpression& e, ErrorPtr*) {
  // For f(a.b) the first call gives "f", the second "a.b", and the assignment then makes "f(a.b)".
  std::string filter = stringWithExpression(*e.filterExpression());
  std::string argument = stringWithExpression(*e.argumentExpression());
  expressionString_ = format("%@(%@)", filter, argument);
  return true;
}

bool MustacheExpressionGenerator::visitIdentifierExpression(const MustacheIdentifierExpression& e, ErrorPtr*) {
  expressionString_ = e.identifier();
  return true;
}

bool MustacheExpressionGenerator::visitImplicitIteratorExpression(const MustacheImplicitIteratorExpression&,
                                                                  ErrorPtr*) {
  expressionString_.assign(1, '.');
  return true;
}

bool MustacheExpressionGenerator::visitScopedExpression(const MustacheScopedExpression& e, ErrorPtr*) {
  // ".a" is a key scoped on the implicit iterator: print it so that it reads back.
  if (e.baseExpression()->kind() == MustacheExpression::Kind::ImplicitIterator) {
    // The general case would put "." before ".a" and print "..a".
    expressionString_ = format(".%@", e.identifier());
    return true;
  }
  std::string base = stringWithExpression(*e.baseExpression());
  expressionString_ = format("%@.%@", base, e.identifier());
  return true;
}

MustacheTemplateGenerator::MustacheTemplateGenerator(std::shared_ptr<MustacheTemplateRepository> templateRepository)
    : templateRepository_(std::move(templateRepository)) {}

// Only the tree is printed; objects added to the template's base context leave no trace in the
// text.
std::string MustacheTemplateGenerator::stringWithTemplate(const MustacheTemplate& aTemplate) {
  return stringWithTemplateAST(*aTemplate.templateAST());
}

std::string MustacheTemplateGenerator::stringWithTemplateAST(const MustacheTemplateAST& ast) {
  // Without a repository the default configuration supplies the delimiters. They are read on every
  // call, so a changed configuration takes effect at the next one.
  auto configuration =
      templateRepository_ ? templateRepository_->configuration() : MustacheConfiguration::defaultConfiguration();
  start_ = configuration->tagStartDelimiter();
  end_ = configuration->tagEndDelimiter();
  templateString_.clear();
  [[maybe_unused]] bool generated = ast.acceptTemplateASTVisitor(*this, nullptr);  // generating cannot fail
  return std::move(templateString_);
}

bool MustacheTemplateGenerator::visitTemplateAST(const MustacheTemplateAST& ast, ErrorPtr* error) {
  // The first node that returns false ends the walk, and the callers pass that result upwards.
  for (const auto& node : ast.templateASTNodes())
    if (!node->acceptTemplateASTVisitor(*this, error)) return false;
  return true;
}

bool MustacheTemplateGenerator::visitInheritablePartialNode(const MustacheInheritablePartialNode& node,
                                                            ErrorPtr* error) {
  // A partial "layout" overriding "title" is printed as
  // {{<layout}}{{$title}}Hi{{/title}}{{/layout}} with the usual delimiters. Only the overriding
  // content is written out, not the partial's own.
  const std::string& name = node.partialNode()->name();
  templateString_ += format("%@<%@%@", start_, name, end_);
  if (!node.overridingTemplateAST()->acceptTemplateASTVisitor(*this, error)) return false;
  templateString_ += format("%@/%@%@", start_, name, end_);
  return true;
}

bool MustacheTemplateGenerator::visitInheritableSectionNode(const MustacheInheritableSectionNode& node,
                                                            ErrorPtr* error) {
  templateString_ += format("%@$%@%@", start_, node.name(), end_);
  if (!node.templateAST()->acceptTemplateASTVisitor(*this, error)) return false;
  templateString_ += format("%@/%@%@", start_, node.name(), end_);
  return true;
}

bool MustacheTemplateGenerator::visitPartialNode(const MustachePartialNode& node, ErrorPtr*) {
  // Written by name without entering the partial's tree, so a template that includes itself still
  // gives finite text.
  templateString_ += format("%@>%@%@", start_, node.name(), end_);
  return true;
}

bool MustacheTemplateGenerator::visitVariableTag(const MustacheVariableTag& tag, ErrorPtr*) {
  std::string expression = expressionGenerator_.stringWithExpression(*tag.expression());
  // The plain form stands for an escaped value, so an unescaped one needs the "&" to keep its
  // meaning when read back.
  if (tag.escapesHTML())
    templateString_ += format("%@%@%@", start_, expression, end_);
  else
    templateString_ += format("%@&%@%@", start_, expression, end_);
  return true;
}

bool MustacheTemplateGenerator::visitSectionTag(const MustacheSectionTag& tag, ErrorPtr* error) {
  // Held in a local because the closing tag repeats it after nested tags have used the same
  // expression generator.
  std::string expression = expressionGenerator_.stringWithExpression(*tag.expression());
  templateString_ += format("%@%@%@%@", start_, tag.isInverted() ? "^" : "#", expression, end_);
  // The content comes from the inner tree, not from the section's stored source text, so nested
  // tags are printed with the current delimiters too.
  if (!tag.templateAST()->acceptTemplateASTVisitor(*this, error)) return false;
  templateString_ += format("%@/%@%@", start_, expression, end_);
  return true;
}

bool MustacheTemplateGenerator::visitTextNode(const MustacheTextNode& node, ErrorPtr*) {
  templateString_ += node.text();
  return true;
}
