/*
 * Compares and hashes expression trees, and builds them from the text inside a tag. The parser
 * feeds the text one character at a time to a state machine that never goes back: finished parts
 * collect in current_, and an opening parenthesis moves current_ onto a stack of filters until its
 * argument is read. Each node is counted with its depth while the tree grows, because the
 * recursive methods here use a stack frame per level. The scan must have run before finish()
 * decides between a tree, a missing expression and an invalid one.
 */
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
  // XOR takes no account of order: a.b and b.a hash alike, and isEqual() tells them apart.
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

// curried_ stays out of the hash as it does out of isEqual(): f(a,b) and f(a)(b) are equal and so
// must hash alike.
size_t MustacheFilteredExpression::hash() const { return filterExpression_->hash() ^ argumentExpression_->hash(); }

namespace {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that may not stand in an identifier.
bool isPunctuation(char c) {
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
}

// One parse of a tag's content: a state machine over its characters, with the
// expression read so far and the filters still waiting for their argument.
class ExpressionScan {
 public:
  explicit ExpressionScan(std::string_view text) : text_(text) {}

  void run() {
    // Stops at the first invalid character or once the tree is too deep; both are left for
    // finish() to report.
    for (size_t i = 0; i < text_.size() && state_ != State::Invalid && !tooDeep_; ++i) step(i, text_[i]);
  }

  // At the end of the text: true with the expression, or false with
  // `missing` telling a missing expression from an invalid one.
  bool finish(MustacheExpressionPtr& expression, bool& missing) {
    missing = false;
    switch (state_) {
      case State::Invalid:
      case State::AfterScopeDot: return false;
      // Blank text is missing, but f( with nothing after it is invalid, because f is still
      // waiting.
      case State::Start: missing = filters_.empty(); return false;
      // The last identifier has no following character to close it, so the end of the text does.
      case State::Identifier: finishIdentifier(text_.size()); break;
      default: break;
    }
    // A waiting filter means an unclosed parenthesis, as in f(a. The depth is tested only now
    // because finishing the last identifier may have crossed the limit.
    if (!filters_.empty() || tooDeep_) return false;
    expression = std::move(current_);
    return true;
  }

 private:
  enum class State { Start, AfterDot, Identifier, AfterScopeDot, AfterExpression, AfterCall, Invalid };

  // Every expression is kept with its depth, so that too deep a tree is refused as it grows.
  struct Pending {
    MustacheExpressionPtr expression;
    size_t depth;
  };

  void step(size_t i, char c) {
    switch (state_) {
      case State::Start:
        if (isBlank(c)) break;
        if (c == '.') {
          current_ = std::make_shared<MustacheImplicitIteratorExpression>();
          currentDepth_ = 1;
          state_ = State::AfterDot;
        } else if (isPunctuation(c) || c == '(' || c == ')' || c == ',') {
          state_ = State::Invalid;
        } else {
          startIdentifier(i);
        }
        break;
      case State::AfterDot:
        if (isBlank(c)) {
          state_ = State::AfterExpression;
        } else if (punctuate(c)) {
          break;
        } else if (isPunctuation(c) || c == '.') {
          state_ = State::Invalid;
        } else {
          // current_ holds the dot, so .a becomes a scoped expression on the implicit iterator.
          startIdentifier(i);
        }
        break;
      case State::Identifier:
        if (isBlank(c)) {
          finishIdentifier(i);
          state_ = State::AfterExpression;
        } else if (c == '(' || c == ')' || c == ',') {
          // The identifier has to become current_ first, since punctuate() hands current_ on as
          // filter or argument.
          finishIdentifier(i);
          punctuate(c);
        } else if (c == '.') {
          finishIdentifier(i);
          state_ = State::AfterScopeDot;
        }
        break;
      case State::AfterScopeDot:
        // A scope dot must be followed at once by a key: a..b, a.(b) and a. b are refused.
        if (isBlank(c) || isPunctuation(c) || c == '(' || c == ')' || c == ',' || c == '.') {
          state_ = State::Invalid;
        } else {
          startIdentifier(i);
        }
        break;
      case State::AfterExpression:
        // No scope dot is accepted after a blank here, so a .b is invalid, while f(a) .b, handled
        // by the next state, is not.
        if (!isBlank(c) && !punctuate(c)) state_ = State::Invalid;
        break;
      case State::AfterCall:
        if (isBlank(c) || punctuate(c)) break;
        state_ = c == '.' ? State::AfterScopeDot : State::Invalid;
        break;
      case State::Invalid: break;
    }
  }

  size_t deeper(size_t depth) {
    // A depth of 200 passes, 201 sets the flag, and nothing resets it.
    if (depth > MustacheMaximumNestingDepth) tooDeep_ = true;
    return depth;
  }

  void startIdentifier(size_t i) {
    identifierStart_ = i;
    state_ = State::Identifier;
  }

  void finishIdentifier(size_t end) {
    // Copied, so that the tree does not depend on the caller's text.
    std::string identifier(text_.substr(identifierStart_, end - identifierStart_));
    if (current_)
      current_ = MustacheScopedExpression::expressionWithBaseExpression(std::move(current_), std::move(identifier));
    else
      current_ = MustacheIdentifierExpression::expressionWithIdentifier(std::move(identifier));
    // currentDepth_ is 0 before a first identifier, so a.b.c counts 1, 2, 3.
    currentDepth_ = deeper(currentDepth_ + 1);
  }

  // "(", ")" and ",", wherever an expression may end; each leaves the parser
  // in its next state.
  bool punctuate(char c) {
    switch (c) {
      case '(': call(); return true;
      case ')': close(); return true;
      case ',': curry(); return true;
      default: return false;
    }
  }

  // "f(": f waits for its argument.
  void call() {
    filters_.push_back({std::move(current_), currentDepth_});
    current_.reset();
    // The argument is counted from zero; f keeps its own depth in filters_.
    currentDepth_ = 0;
    state_ = State::Start;
  }

  // "f(a,": f applied to a is a filter that waits for the next argument.
  void curry() {
    if (filters_.empty()) {
      state_ = State::Invalid;
      return;
    }
    // For f(a,b) the comma replaces the waiting f with f applied to a, at depth 2; the closing
    // parenthesis then applies that to b, at depth 3.
    Pending filter = std::move(filters_.back());
    filters_.pop_back();
    state_ = State::Start;
    const size_t depth = deeper(std::max(filter.depth, currentDepth_) + 1);
    filters_.push_back({MustacheFilteredExpression::expressionWithFilterExpression(std::move(filter.expression),
                                                                                   std::move(current_), true),
                        depth});
    current_.reset();
    currentDepth_ = 0;
  }

  // "f(a)": f applied to a.
  void close() {
    if (filters_.empty()) {
      state_ = State::Invalid;
      return;
    }
    // The innermost waiting filter is the last one added, so f(g(x)) builds g(x) first, at depth
    // 2, and then f of it at depth 3.
    Pending filter = std::move(filters_.back());
    filters_.pop_back();
    state_ = State::AfterCall;
    current_ = MustacheFilteredExpression::expressionWithFilterExpression(std::move(filter.expression),
                                                                          std::move(current_), false);
    currentDepth_ = deeper(std::max(filter.depth, currentDepth_) + 1);
  }

  std::string_view text_;
  State state_ = State::Start;
  MustacheExpressionPtr current_;
  size_t currentDepth_ = 0;
  std::vector<Pending> filters_;
  // Meaningful only in State::Identifier.
  size_t identifierStart_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

MustacheExpressionPtr MustacheExpressionParser::parseExpression(std::string_view text, bool* empty,
                                                                platform::ErrorPtr* error) {
  ExpressionScan scan(text);
  scan.run();
  MustacheExpressionPtr expression;
  bool missing = false;
  if (scan.finish(expression, missing)) return expression;
  if (empty) *empty = missing;
  MustacheSetError(
      error, MustacheMakeError(MustacheErrorCodeParseError, missing ? "Missing expression" : "Invalid expression"));
  return nullptr;
}
