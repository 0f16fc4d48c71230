#pragma once
// Expression trees: a key, the implicit iterator ".", a scoped key (a.b) or a
// filter call (f(x), curried as f(x, y), chained as f(x)(y)).

#include <memory>
#include <string>

#include "mustache/MustacheToken.h"
#include "platform/core/Error.h"

/// How deep expressions, sections and partials may nest. Deeper input is
/// refused when compiling, or fails when rendering, instead of exhausting the
/// stack of the code that walks the trees.
inline constexpr size_t MustacheMaximumNestingDepth = 200;

class MustacheExpressionVisitor;
class MustacheFilteredExpression;
class MustacheIdentifierExpression;
class MustacheImplicitIteratorExpression;
class MustacheScopedExpression;

class MustacheExpression {
 public:
  enum class Kind { Identifier, ImplicitIterator, Scoped, Filtered };

  virtual ~MustacheExpression() = default;
  Kind kind() const { return kind_; }

  /// The token of the tag the expression came from (for error messages).
  const MustacheToken& token() const { return token_; }
  /// Also sets it on the sub-expressions.
  virtual void setToken(const MustacheToken& token) { token_ = token; }

  [[nodiscard]] virtual bool acceptVisitor(MustacheExpressionVisitor& visitor, platform::ErrorPtr* error) const = 0;
  virtual bool isEqual(const MustacheExpression& other) const = 0;
  virtual size_t hash() const = 0;

 protected:
  explicit MustacheExpression(Kind kind) : kind_(kind) {}

 private:
  Kind kind_;
  MustacheToken token_;
};

using MustacheExpressionPtr = std::shared_ptr<MustacheExpression>;

inline bool operator==(const MustacheExpression& a, const MustacheExpression& b) { return a.isEqual(b); }

class MustacheExpressionVisitor {
 public:
  virtual ~MustacheExpressionVisitor() = default;
  [[nodiscard]] virtual bool visitFilteredExpression(const MustacheFilteredExpression& e,
                                                     platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitIdentifierExpression(const MustacheIdentifierExpression& e,
                                                       platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitImplicitIteratorExpression(const MustacheImplicitIteratorExpression& e,
                                                             platform::ErrorPtr* error) = 0;
  [[nodiscard]] virtual bool visitScopedExpression(const MustacheScopedExpression& e, platform::ErrorPtr* error) = 0;
};

class MustacheIdentifierExpression final : public MustacheExpression {
 public:
  explicit MustacheIdentifierExpression(std::string identifier)
      : MustacheExpression(Kind::Identifier), identifier_(std::move(identifier)) {}
  static std::shared_ptr<MustacheIdentifierExpression> expressionWithIdentifier(std::string identifier) {
    return std::make_shared<MustacheIdentifierExpression>(std::move(identifier));
  }
  const std::string& identifier() const { return identifier_; }

  [[nodiscard]] bool acceptVisitor(MustacheExpressionVisitor& v, platform::ErrorPtr* error) const override {
    return v.visitIdentifierExpression(*this, error);
  }
  bool isEqual(const MustacheExpression& other) const override;
  size_t hash() const override;

 private:
  std::string identifier_;
};

/// ".": the top of the context stack. Every implicit iterator equals every
/// other one; the parser makes one per tag so that tokens are never shared
/// between threads.
class MustacheImplicitIteratorExpression final : public MustacheExpression {
 public:
  MustacheImplicitIteratorExpression() : MustacheExpression(Kind::ImplicitIterator) {}
  /// The shared instance.
  static std::shared_ptr<MustacheImplicitIteratorExpression> expression();

  [[nodiscard]] bool acceptVisitor(MustacheExpressionVisitor& v, platform::ErrorPtr* error) const override {
    return v.visitImplicitIteratorExpression(*this, error);
  }
  bool isEqual(const MustacheExpression& other) const override { return other.kind() == Kind::ImplicitIterator; }
  size_t hash() const override { return 0x2e; }
};

class MustacheScopedExpression final : public MustacheExpression {
 public:
  MustacheScopedExpression(MustacheExpressionPtr baseExpression, std::string identifier)
      : MustacheExpression(Kind::Scoped),
        baseExpression_(std::move(baseExpression)),
        identifier_(std::move(identifier)) {}
  static std::shared_ptr<MustacheScopedExpression> expressionWithBaseExpression(MustacheExpressionPtr base,
                                                                                std::string identifier) {
    return std::make_shared<MustacheScopedExpression>(std::move(base), std::move(identifier));
  }
  const MustacheExpressionPtr& baseExpression() const { return baseExpression_; }
  const std::string& identifier() const { return identifier_; }

  void setToken(const MustacheToken& token) override;
  [[nodiscard]] bool acceptVisitor(MustacheExpressionVisitor& v, platform::ErrorPtr* error) const override {
    return v.visitScopedExpression(*this, error);
  }
  bool isEqual(const MustacheExpression& other) const override;
  size_t hash() const override;

 private:
  MustacheExpressionPtr baseExpression_;
  std::string identifier_;
};

class MustacheFilteredExpression final : public MustacheExpression {
 public:
  MustacheFilteredExpression(MustacheExpressionPtr filterExpression, MustacheExpressionPtr argumentExpression,
                             bool curried)
      : MustacheExpression(Kind::Filtered),
        filterExpression_(std::move(filterExpression)),
        argumentExpression_(std::move(argumentExpression)),
        curried_(curried) {}
  static std::shared_ptr<MustacheFilteredExpression> expressionWithFilterExpression(MustacheExpressionPtr filter,
                                                                                    MustacheExpressionPtr argument,
                                                                                    bool curried) {
    return std::make_shared<MustacheFilteredExpression>(std::move(filter), std::move(argument), curried);
  }
  const MustacheExpressionPtr& filterExpression() const { return filterExpression_; }
  const MustacheExpressionPtr& argumentExpression() const { return argumentExpression_; }
  bool isCurried() const { return curried_; }

  void setToken(const MustacheToken& token) override;
  [[nodiscard]] bool acceptVisitor(MustacheExpressionVisitor& v, platform::ErrorPtr* error) const override {
    return v.visitFilteredExpression(*this, error);
  }
  /// The curried flag is not compared.
  bool isEqual(const MustacheExpression& other) const override;
  size_t hash() const override;

 private:
  MustacheExpressionPtr filterExpression_;
  MustacheExpressionPtr argumentExpression_;
  bool curried_;
};

/// Turns the inner content of a tag into an expression tree.
class MustacheExpressionParser {
 public:
  /// The expression, or null with an error (code 0): "Missing expression"
  /// sets *empty to true, "Invalid expression" to false; *empty is left alone
  /// on success. An expression nested more than MustacheMaximumNestingDepth
  /// deep (a.b.c... or f(g(h(...)))) is invalid.
  [[nodiscard]] MustacheExpressionPtr parseExpression(std::string_view text, bool* empty, platform::ErrorPtr* error);
};
