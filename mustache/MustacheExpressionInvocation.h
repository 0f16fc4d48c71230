#pragma once
// Evaluates an expression tree against a context and applies filters.

#include <memory>

#include "mustache/MustacheExpression.h"
#include "mustache/MustacheRendering.h"
#include "platform/core/Value.h"

class MustacheExpressionInvocation final : public MustacheExpressionVisitor {
 public:
  const MustacheContextPtr& context() const { return context_; }
  void setContext(MustacheContextPtr context) { context_ = std::move(context); }
  /// Not retained: the caller keeps the expression alive during the invocation.
  const MustacheExpression* expression() const { return expression_; }
  void setExpression(const MustacheExpression* expression) { expression_ = expression; }

  /// Fills value and valueIsProtected, or fails with an error (code 2).
  [[nodiscard]] bool invokeReturningError(platform::ErrorPtr* error);
  const platform::Value& value() const { return value_; }
  /// Hands the value over (the invocation keeps nil).
  platform::Value takeValue() { return std::move(value_); }
  bool valueIsProtected() const { return valueIsProtected_; }
  /// Drops the context and value (the invocation is reused per thread).
  void reset();

  [[nodiscard]] bool visitFilteredExpression(const MustacheFilteredExpression& e, platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitIdentifierExpression(const MustacheIdentifierExpression& e,
                                               platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitImplicitIteratorExpression(const MustacheImplicitIteratorExpression& e,
                                                     platform::ErrorPtr* error) override;
  [[nodiscard]] bool visitScopedExpression(const MustacheScopedExpression& e, platform::ErrorPtr* error) override;

 private:
  MustacheContextPtr context_;
  const MustacheExpression* expression_ = nullptr;
  platform::Value value_;
  bool valueIsProtected_ = false;
};
