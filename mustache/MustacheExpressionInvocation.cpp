/*
 * Walks an expression tree as its visitor, with value_ as the one register through which results
 * travel. invokeReturningError clears the result and passes this object to the root expression; a
 * visit that needs a sub-expression evaluates it first and then picks its result out of value_. A
 * false return goes straight up through the enclosing visits. The context and the expression have
 * to be set before invoking.
 */
#include "mustache/MustacheExpressionInvocation.h"

#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheFilter.h"
#include "mustache/MustacheKeyAccess.h"
#include "platform/core/Format.h"

using platform::ErrorPtr;
using platform::Value;

bool MustacheExpressionInvocation::invokeReturningError(ErrorPtr* error) {
  valueIsProtected_ = false;
  value_ = Value();
  return expression_->acceptVisitor(*this, error);
}

void MustacheExpressionInvocation::reset() {
  context_.reset();
  expression_ = nullptr;
  value_ = Value();
}

bool MustacheExpressionInvocation::visitIdentifierExpression(const MustacheIdentifierExpression& e, ErrorPtr*) {
  // The context decides the protection of a bare identifier; the other visits end with the flag at
  // false.
  value_ = context_->valueForMustacheKey(e.identifier(), &valueIsProtected_);
  return true;
}

bool MustacheExpressionInvocation::visitImplicitIteratorExpression(const MustacheImplicitIteratorExpression&,
                                                                   ErrorPtr*) {
  value_ = context_->topMustacheObject();
  valueIsProtected_ = false;
  return true;
}

bool MustacheExpressionInvocation::visitScopedExpression(const MustacheScopedExpression& e, ErrorPtr* error) {
  if (!e.baseExpression()->acceptVisitor(*this, error)) return false;
  // For a.b, the base a has just left its value in value_, and the value of b read from it takes
  // its place. A nil base gives nil, not an error.
  value_ = MustacheKeyAccess::valueForMustacheKey(e.identifier(), value_, context_->unsafeKeyAccess());
  // A value reached through a key does not inherit the protection of its base.
  valueIsProtected_ = false;
  return true;
}

namespace {

ErrorPtr filterError(const MustacheToken& token, const char* what, const Value* object) {
  std::string text;
  if (!token.templateString()) {
    text = object ? platform::format("%@: %@", what, *object) : std::string(what);
  } else if (token.templateID()) {
    text = object ? platform::format("%@ in tag `%@` at line %lu of template %@: %@", what, token.templateSubstring(),
                                     token.line(), *token.templateID(), *object)
                  : platform::format("%@ in tag `%@` at line %lu of template %@", what, token.templateSubstring(),
                                     token.line(), *token.templateID());
  } else {
    text = object ? platform::format("%@ in tag `%@` at line %lu: %@", what, token.templateSubstring(), token.line(),
                                     *object)
                  : platform::format("%@ in tag `%@` at line %lu", what, token.templateSubstring(), token.line());
  }
  return MustacheMakeError(MustacheErrorCodeRenderingError, std::move(text));
}

}  // namespace

bool MustacheExpressionInvocation::visitFilteredExpression(const MustacheFilteredExpression& e, ErrorPtr* error) {
  if (!e.filterExpression()->acceptVisitor(*this, error)) return false;
  // Moved out because evaluating the argument overwrites value_. The filter is checked after that
  // evaluation, so an error in the argument is reported ahead of a missing filter.
  Value filterValue = std::move(value_);
  if (!e.argumentExpression()->acceptVisitor(*this, error)) return false;
  Value argument = std::move(value_);
  valueIsProtected_ = false;

  if (filterValue.isNil()) {
    MustacheSetError(error, filterError(e.token(), "Missing filter", nullptr));
    return false;
  }
  auto filter = MustacheInterface<MustacheFilter>(filterValue);
  if (!filter) {
    MustacheSetError(error, filterError(e.token(), "Object does not conform to MustacheFilter protocol", &filterValue));
    return false;
  }
  if (e.isCurried()) {
    // When the filter curries, value_ becomes the new filter, which an enclosing filtered
    // expression can take as its own filterValue. Otherwise the argument goes to transformedValue,
    // as in a call that is not curried.
    if (auto curried = filter->filterByCurryingArgument(argument)) {
      value_ = std::move(*curried);
      return true;
    }
  }
  value_ = filter->transformedValue(argument);
  return true;
}
