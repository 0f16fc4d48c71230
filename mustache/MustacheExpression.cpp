#include "mustache/MustacheExpression.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "mustache/MustacheError.h"

bool MustacheIdentifierExpression::isEqual(const MustacheExpression& other) const {
  return other.kind() == Kind::Identifier &&
         static_cast<const MustacheIdentifierExpression&>(other).identifier_ == identifier_;
}

size_t MustacheIdentifierExpression::hash() const { return std::hash<std::string>{}(identifier_); }

std::shared_ptr<MustacheImplicitIteratorExpression> MustacheImplicitIteratorExpression::expression() {
  static const auto shared = std::make_shared<MustacheImplicitIteratorExpression>();
  return shared;
}

void MustacheScopedExpression::setToken(const MustacheToken& token) {
  MustacheExpression::setToken(token);
  baseExpression_->setToken(token);
}

bool MustacheScopedExpression::isEqual(const MustacheExpression& other) const {
  if (other.kind() != Kind::Scoped) return false;
  auto& o = static_cast<const MustacheScopedExpression&>(other);
  return o.identifier_ == identifier_ && o.baseExpression_->isEqual(*baseExpression_);
}

size_t MustacheScopedExpression::hash() const {
  return baseExpression_->hash() ^ std::hash<std::string>{}(identifier_);
}

void MustacheFilteredExpression::setToken(const MustacheToken& token) {
  MustacheExpression::setToken(token);
  filterExpression_->setToken(token);
  argumentExpression_->setToken(token);
}

bool MustacheFilteredExpression::isEqual(const MustacheExpression& other) const {
  if (other.kind() != Kind::Filtered) return false;
  auto& o = static_cast<const MustacheFilteredExpression&>(other);
  return o.filterExpression_->isEqual(*filterExpression_) && o.argumentExpression_->isEqual(*argumentExpression_);
}

size_t MustacheFilteredExpression::hash() const { return filterExpression_->hash() ^ argumentExpression_->hash(); }

namespace {

enum class State { Start, AfterDot, Identifier, AfterScopeDot, AfterExpression, AfterCall, Invalid };

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MustacheExpressionPtr MustacheExpressionParser::parseExpression(std::string_view text, bool* empty,
                                                                platform::ErrorPtr* error) {
  // Every expression is kept with its depth, so that too deep a tree is refused as it grows.
  struct Pending {
    MustacheExpressionPtr expression;
    size_t depth;
  };
  MustacheExpressionPtr current;
  size_t currentDepth = 0;
  std::vector<Pending> filters;
  size_t identifierStart = 0;
  State state = State::Start;
  bool tooDeep = false;

  auto deeper = [&](size_t depth) {
    if (depth > MustacheMaximumNestingDepth) tooDeep = true;
    return depth;
  };
  auto finishIdentifier = [&](size_t end) {
    std::string identifier(text.substr(identifierStart, end - identifierStart));
    if (current)
      current = MustacheScopedExpression::expressionWithBaseExpression(std::move(current), std::move(identifier));
    else
      current = MustacheIdentifierExpression::expressionWithIdentifier(std::move(identifier));
    currentDepth = deeper(currentDepth + 1);
  };
  // Each leaves the parser in its next state.
  auto call = [&] {
    filters.push_back({std::move(current), currentDepth});
    current.reset();
    currentDepth = 0;
    state = State::Start;
  };
  auto curry = [&] {
    if (filters.empty()) {
      state = State::Invalid;
      return;
    }
    Pending filter = std::move(filters.back());
    filters.pop_back();
    state = State::Start;
    const size_t depth = deeper(std::max(filter.depth, currentDepth) + 1);
    filters.push_back({MustacheFilteredExpression::expressionWithFilterExpression(std::move(filter.expression),
                                                                                  std::move(current), true),
                       depth});
    current.reset();
    currentDepth = 0;
  };
  auto close = [&] {
    if (filters.empty()) {
      state = State::Invalid;
      return;
    }
    Pending filter = std::move(filters.back());
    filters.pop_back();
    state = State::AfterCall;
    current = MustacheFilteredExpression::expressionWithFilterExpression(std::move(filter.expression),
                                                                         std::move(current), false);
    currentDepth = deeper(std::max(filter.depth, currentDepth) + 1);
  };
  auto punctuation = [](char c) {
    switch (c) {
      case '#':
      case '$':
      case '&':
      case '/':
      case '<':
      case '>':
      case '^':
      case '{':
      case '}': return true;
      default: return false;
    }
  };

  // "(", ")" and ",", wherever an expression may end.
  auto punctuate = [&](char c) {
    switch (c) {
      case '(': call(); return true;
      case ')': close(); return true;
      case ',': curry(); return true;
      default: return false;
    }
  };

  for (size_t i = 0; i < text.size() && state != State::Invalid && !tooDeep; ++i) {
    const char c = text[i];
    switch (state) {
      case State::Start:
        if (isBlank(c)) break;
        if (c == '.') {
          current = std::make_shared<MustacheImplicitIteratorExpression>();
          currentDepth = 1;
          state = State::AfterDot;
        } else if (punctuation(c) || c == '(' || c == ')' || c == ',') {
          state = State::Invalid;
        } else {
          identifierStart = i;
          state = State::Identifier;
        }
        break;
      case State::AfterDot:
        if (isBlank(c)) {
          state = State::AfterExpression;
        } else if (punctuate(c)) {
          break;
        } else if (punctuation(c) || c == '.') {
          state = State::Invalid;
        } else {
          identifierStart = i;
          state = State::Identifier;
        }
        break;
      case State::Identifier:
        if (isBlank(c)) {
          finishIdentifier(i);
          state = State::AfterExpression;
        } else if (c == '(' || c == ')' || c == ',') {
          finishIdentifier(i);
          punctuate(c);
        } else if (c == '.') {
          finishIdentifier(i);
          state = State::AfterScopeDot;
        }
        break;
      case State::AfterScopeDot:
        if (isBlank(c) || punctuation(c) || c == '(' || c == ')' || c == ',' || c == '.') {
          state = State::Invalid;
        } else {
          identifierStart = i;
          state = State::Identifier;
        }
        break;
      case State::AfterExpression:
        if (!isBlank(c) && !punctuate(c)) state = State::Invalid;
        break;
      case State::AfterCall:
        if (isBlank(c) || punctuate(c)) break;
        state = c == '.' ? State::AfterScopeDot : State::Invalid;
        break;
      case State::Invalid: break;
    }
  }

  auto fail = [&](bool missing) -> MustacheExpressionPtr {
    if (empty) *empty = missing;
    MustacheSetError(
        error, MustacheMakeError(MustacheErrorCodeParseError, missing ? "Missing expression" : "Invalid expression"));
    return nullptr;
  };
  switch (state) {
    case State::Invalid:
    case State::AfterScopeDot: return fail(false);
    case State::Start: return fail(filters.empty());
    case State::Identifier: finishIdentifier(text.size()); break;
    default: break;
  }
  if (!filters.empty() || tooDeep) return fail(false);
  return current;
}
