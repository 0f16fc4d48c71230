/*
 * Turns a compiled template tree into one line of text, so that tests can compare whole trees as
 * strings. dumpNodes joins the nodes of one level with blanks and dumpNode picks a notation by
 * node type; the two call each other for nested trees. Depth counts the partials entered, not the
 * sections.
 */
#pragma once
// A compact dump of a compiled tree for comparisons in tests.

#include <string>

#include "mustache/MustacheTemplateAST.h"
#include "mustache/MustacheTemplateGenerator.h"

namespace mustache_test {

inline std::string dumpNodes(const MustacheTemplateAST& ast, int depth = 0);

inline std::string expressionText(const MustacheExpression& e) {
  return MustacheExpressionGenerator().stringWithExpression(e);
}

inline std::string dumpNode(const MustacheTemplateASTNode& node, int depth) {
  if (auto t = dynamic_cast<const MustacheTextNode*>(&node)) return "'" + t->text() + "'";
  if (auto v = dynamic_cast<const MustacheVariableTag*>(&node))
    return std::string(v->escapesHTML() ? "V(" : "U(") + expressionText(*v->expression()) + ")";
  if (auto s = dynamic_cast<const MustacheSectionTag*>(&node))
    return std::string(s->isInverted() ? "^" : "#") + expressionText(*s->expression()) + "[" +
           dumpNodes(*s->templateAST(), depth) + "]";
  // Bodies are shown at depth 0 and 1 only, so a partial that includes itself still ends: p
  // holding just itself gives >p[>p[>p]].
  if (auto p = dynamic_cast<const MustachePartialNode*>(&node))
    return ">" + p->name() + (depth < 2 ? "[" + dumpNodes(*p->templateAST(), depth + 1) + "]" : "");
  // The partial's own tree is not entered, so depth stays as it is.
  if (auto ip = dynamic_cast<const MustacheInheritablePartialNode*>(&node))
    return "<" + ip->partialNode()->name() + "[" + dumpNodes(*ip->overridingTemplateAST(), depth) + "]";
  if (auto is = dynamic_cast<const MustacheInheritableSectionNode*>(&node))
    return "$" + is->name() + "[" + dumpNodes(*is->templateAST(), depth) + "]";
  return "?";
}

inline std::string dumpNodes(const MustacheTemplateAST& ast, int depth) {
  std::string out;
  for (const auto& n : ast.templateASTNodes()) {
    if (!out.empty()) out += " ";
    out += dumpNode(*n, depth);
  }
  return out;
}

}  // namespace mustache_test
