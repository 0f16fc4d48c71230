/*
 * Renders a compiled template tree into text by visiting its nodes and appending to one buffer.
 * renderTemplateAST starts the walk, visitTemplateAST goes through the nodes in order, and
 * variable and section tags both end in visitTag, which evaluates the expression, lets tag
 * delegates swap the value, renders it and escapes where needed. A visit that returns false stops
 * the walk, and its error goes up to the caller. Nesting depth and the expression invocation are
 * kept per thread, not per engine.
 */
#include "mustache/MustacheRenderingEngine.h"

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheExpressionInvocation.h"
#include "mustache/MustacheStandardLibrary.h"

using platform::ErrorPtr;
using platform::Value;

namespace {

// Counts across engines, because visitTemplateAST may start a nested engine whose levels must
// count too.
thread_local size_t tRenderingDepth = 0;

// The expression invocation reused by every tag of this thread.
MustacheExpressionInvocation& threadInvocation() {
  thread_local MustacheExpressionInvocation invocation;
  return invocation;
}

// Popping in the destructor undoes the push also when a node fails and the loop in
// visitTemplateAST returns early.
struct ContentTypeScope {
  explicit ContentTypeScope(MustacheContentType t) { MustacheRendering::pushCurrentContentType(t); }
  ~ContentTypeScope() { MustacheRendering::popCurrentContentType(); }
};

// Sets an invocation up for one tag and clears it afterwards, also when a filter throws.
struct InvocationScope {
  InvocationScope(MustacheExpressionInvocation& invocation, const MustacheContextPtr& context,
                  const MustacheExpression& expression)
      : invocation(invocation) {
    invocation.setContext(context);
    invocation.setExpression(&expression);
  }
  ~InvocationScope() { invocation.reset(); }
  MustacheExpressionInvocation& invocation;
};

// The level is counted before tooDeep is asked, so kMaximumRenderingDepth levels pass and the next
// one fails.
struct DepthScope {
  DepthScope() { ++tRenderingDepth; }
  ~DepthScope() { --tRenderingDepth; }
  bool tooDeep() const { return tRenderingDepth > MustacheRenderingEngine::kMaximumRenderingDepth; }
};

void appendEscapingIfNeeded(std::string& buffer, std::string_view text, bool escape) {
  if (escape)
    MustacheAppendHTMLEscaped(buffer, text);
  else
    buffer.append(text);
}

}  // namespace

MustacheRenderingEngine::MustacheRenderingEngine(MustacheContentType contentType, MustacheContextPtr context)
    : contentType_(contentType), context_(std::move(context)) {}

std::optional<std::string> MustacheRenderingEngine::renderTemplateAST(const MustacheTemplateAST& ast, bool* HTMLSafe,
                                                                      ErrorPtr* error) {
  // The buffer is moved out at the end, and a failed walk leaves partial text in it, so a new call
  // has to clear it first.
  buffer_.clear();
  buffer_.reserve(1024);
  if (!ast.acceptTemplateASTVisitor(*this, error)) return std::nullopt;
  if (HTMLSafe) *HTMLSafe = contentType_ == MustacheContentTypeHTML;
  return std::move(buffer_);
}

bool MustacheRenderingEngine::visitTemplateAST(const MustacheTemplateAST& ast, ErrorPtr* error) {
  DepthScope depth;
  if (depth.tooDeep()) {
    MustacheSetError(error, MustacheMakeError(MustacheErrorCodeRenderingError,
                                              "Rendering failed: templates and partials are nested too deeply"));
    return false;
  }
  // A tree of another content type gets its own engine, whose type equals the tree's, so that
  // engine goes straight to the loop below. Plain text such as "a<b" becomes "a&lt;b" in an HTML
  // buffer; HTML goes into a text buffer unchanged.
  if (ast.contentType() != contentType_) {
    MustacheRenderingEngine engine(ast.contentType(), context_);
    bool safe = false;
    auto rendering = engine.renderTemplateAST(ast, &safe, error);
    if (!rendering) return false;
    appendEscapingIfNeeded(buffer_, *rendering, contentType_ == MustacheContentTypeHTML && !safe);
    return true;
  }
  ContentTypeScope scope(contentType_);
  for (const auto& node : ast.templateASTNodes()) {
    // Resolved in the current context, where visitInheritablePartialNode has added its node, so
    // the node visited may differ from the one in the tree.
    const MustacheTemplateASTNode* resolved = context_->resolveTemplateASTNode(node.get());
    if (!resolved->acceptTemplateASTVisitor(*this, error)) return false;
  }
  return true;
}

bool MustacheRenderingEngine::visitInheritablePartialNode(const MustacheInheritablePartialNode& node, ErrorPtr* error) {
  // The added node may count only while this partial renders. The old context comes back after a
  // failed visit too, so that later nodes don't resolve against it.
  MustacheContextPtr saved = context_;
  context_ = context_->contextByAddingInheritablePartialNode(node.shared_from_this());
  bool ok = node.partialNode()->acceptTemplateASTVisitor(*this, error);
  context_ = std::move(saved);
  return ok;
}

bool MustacheRenderingEngine::visitInheritableSectionNode(const MustacheInheritableSectionNode& node, ErrorPtr* error) {
  return node.templateAST()->acceptTemplateASTVisitor(*this, error);
}

bool MustacheRenderingEngine::visitPartialNode(const MustachePartialNode& node, ErrorPtr* error) {
  return node.templateAST()->acceptTemplateASTVisitor(*this, error);
}

bool MustacheRenderingEngine::visitVariableTag(const MustacheVariableTag& tag, ErrorPtr* error) {
  return visitTag(tag, *tag.expression(), tag.escapesHTML(), error);
}

bool MustacheRenderingEngine::visitSectionTag(const MustacheSectionTag& tag, ErrorPtr* error) {
  // A section's rendering is escaped in an HTML tree unless it comes back marked HTMLSafe.
  return visitTag(tag, *tag.expression(), true, error);
}

bool MustacheRenderingEngine::visitTextNode(const MustacheTextNode& node, ErrorPtr*) {
  buffer_ += node.text();
  return true;
}

bool MustacheRenderingEngine::visitTag(const MustacheTag& tag, const MustacheExpression& expression, bool escapesHTML,
                                       ErrorPtr* error) {
  // 1. Evaluate. A plain key found in the context's dictionaries is read in
  // place: a variable tag prints it without copying it.
  Value object;
  bool isProtected = false;
  const Value* inPlace = nullptr;
  // Skipped when there are tag delegates, since they must be offered the value before it is
  // printed. A true result with inPlace still null means nil.
  if (expression.kind() == MustacheExpression::Kind::Identifier && !context_->hasTagDelegates() &&
      context_->valueInPlaceForMustacheKey(static_cast<const MustacheIdentifierExpression&>(expression).identifier(),
                                           &inPlace)) {
    if (tag.type() == MustacheTag::MustacheTagTypeVariable &&
        (!inPlace || inPlace->isString() || inPlace->isNumber())) {
      if (!inPlace) return true;  // nil prints nothing
      const bool escape = contentType_ == MustacheContentTypeHTML && escapesHTML;
      if (inPlace->isString())
        appendEscapingIfNeeded(buffer_, inPlace->stringView(), escape);
      else
        appendEscapingIfNeeded(buffer_, inPlace->asNumber()->description(), escape);
      return true;
    }
    if (inPlace) object = *inPlace;
  } else {
    // A filter may render a template while this thread's invocation is still
    // evaluating the enclosing tag: that one gets its own.
    MustacheExpressionInvocation& shared = threadInvocation();
    // A set expression marks the shared invocation as busy. own is declared before scope, so it
    // still exists when scope resets it.
    std::optional<MustacheExpressionInvocation> own;
    MustacheExpressionInvocation& invocation = shared.expression() ? own.emplace() : shared;
    InvocationScope scope(invocation, context_, expression);
    if (!invocation.invokeReturningError(error)) return false;
    object = invocation.takeValue();
    isProtected = invocation.valueIsProtected();
  }

  // 2. A protected value hides itself from the keys looked up inside.
  const MustacheContextPtr& context = isProtected ? context_->contextByAddingHiddenObject(object) : context_;

  // 3. Tag delegates, the most recent first, may replace the object.
  std::vector<Value> delegates;
  if (context->hasTagDelegates()) {
    // Kept for the rest of the tag: the delegates asked here are also told the outcome below,
    // oldest first. Each is handed the object that the one before it returned.
    delegates = context->tagDelegateStack();
    for (auto it = delegates.rbegin(); it != delegates.rend(); ++it)
      object = MustacheInterface<MustacheTagDelegate>(*it)->mustacheTagWillRenderObject(tag, object);
  }

  // 4. Render. Strings in variable tags go straight into the buffer.
  if (delegates.empty() && tag.type() == MustacheTag::MustacheTagTypeVariable && object.isString()) {
    appendEscapingIfNeeded(buffer_, object.stringView(), contentType_ == MustacheContentTypeHTML && escapesHTML);
    return true;
  }
  bool HTMLSafe = false;
  ErrorPtr renderError;
  std::optional<std::string> rendering;
  // The section is skipped when truth and inversion agree, as with a true value in an inverted
  // section. Delegates still hear of it, with an empty rendering.
  if (tag.type() == MustacheTag::MustacheTagTypeSection && MustacheBoolValue(object) == tag.isInverted()) {
    rendering = std::string();
  } else {
    rendering = MustacheRenderValue(object, tag, false, context, &HTMLSafe, &renderError);
  }

  // A missing rendering without an error counts as empty text; only one with an error fails the
  // tag.
  if (!rendering && renderError) {
    for (const Value& d : delegates)
      MustacheInterface<MustacheTagDelegate>(d)->mustacheTagDidFailRenderingObject(tag, object, renderError);
    MustacheSetError(error, std::move(renderError));
    return false;
  }
  const bool escape = contentType_ == MustacheContentTypeHTML && !HTMLSafe && escapesHTML;
  if (delegates.empty()) {
    if (rendering) appendEscapingIfNeeded(buffer_, *rendering, escape);
    return true;
  }
  // Escaped before the delegates hear of it, so they get exactly the text added to the buffer.
  std::string text = rendering ? std::move(*rendering) : std::string();
  if (escape) text = MustacheEscapeHTML(text);
  buffer_ += text;
  for (const Value& d : delegates)
    MustacheInterface<MustacheTagDelegate>(d)->mustacheTagDidRenderObject(tag, object, text);
  return true;
}
