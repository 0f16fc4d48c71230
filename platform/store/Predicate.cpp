/*
 * Turns a predicate format into an immutable tree and evaluates that tree on values in memory.
 * Predicate::predicateWithFormat runs a recursive-descent Parser over the text; it looks one token
 * ahead and draws %@ and %K from one argument list, in the order they appear. Reading errors
 * travel as a thrown ParseFailure, which predicateWithFormat turns into an Error. Evaluation walks
 * the tree, resolves both sides of each comparison against the object and hands them to
 * detail::compareValues. The comparison helpers in detail are shared with the SQL translation, so
 * both follow the same matching rules.
 */
#include "platform/store/Predicate.h"

#include <charconv>
#include <cstring>

#include "platform/core/Format.h"
#include "platform/store/internal/PredicateTree.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace detail {

bool isStringOperator(PredicateOperator op) {
  switch (op) {
    case PredicateOperator::Like:
    case PredicateOperator::BeginsWith:
    case PredicateOperator::EndsWith:
    case PredicateOperator::Contains: return true;
    default: return false;
  }
}

// The operator that gives the same result once the two sides are exchanged: 5 < age becomes age >
// 5. String operators have no such partner, as 'abc' BEGINSWITH name asks something else than name
// BEGINSWITH 'abc', so they give nothing.
std::optional<PredicateOperator> swappedOperator(PredicateOperator op) {
  switch (op) {
    case PredicateOperator::Equal:
    case PredicateOperator::NotEqual: return op;
    case PredicateOperator::Less: return PredicateOperator::Greater;
    case PredicateOperator::LessOrEqual: return PredicateOperator::GreaterOrEqual;
    case PredicateOperator::Greater: return PredicateOperator::Less;
    case PredicateOperator::GreaterOrEqual: return PredicateOperator::LessOrEqual;
    default: return std::nullopt;
  }
}

namespace {

// Bytes of the UTF-8 character starting at `i` (1 for a stray byte).
size_t characterLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte tell the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte in this place falls through to 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts as single bytes, so a caller never steps past
  // the end.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Matches the whole text against a pattern without recursion. On a mismatch it returns to the
// latest star and lets that star swallow one more character; earlier stars need no second try. For
// "abcbd" and "a*bd", the first 'b' fits but 'd' fails on 'c', so the star grows over "b" and then
// "bc", after which "bd" fits. There is no escape: * and ? in a pattern are wildcards wherever
// they stand.
bool wildcardMatch(std::string_view text, std::string_view pattern) {
  size_t s = 0, p = 0;
  size_t starP = std::string_view::npos, starS = 0;
  while (s < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the pattern position after the star and the text position where the star, still
      // empty, begins; both are needed to resume from here.
      starP = ++p;
      starS = s;
    } else if (p < pattern.size() && pattern[p] == '?') {
      // A ? takes a whole UTF-8 character, so one ? matches the two bytes of an accented letter.
      s += characterLength(text, s);
      ++p;
    } else if (p < pattern.size() && pattern[p] == text[s]) {
      ++p;
      ++s;
    } else if (starP != std::string_view::npos) {
      p = starP;
      // The star grows by whole characters too; growing by bytes would let a following ? start in
      // the middle of one.
      starS += characterLength(text, starS);
      s = starS;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the pattern must be as well, apart from trailing stars. An empty
  // pattern thus matches just the empty text.
  return p == pattern.size();
}

// Nil and the null object count as the same value here, and as different from everything else.
bool sameValue(const Value& a, const Value& b) {
  if (a.isNilOrNull() || b.isNilOrNull()) return a.isNilOrNull() && b.isNilOrNull();
  return a == b;
}

}  // namespace

// Compares bytes, with no case folding or Unicode normalization. An empty right side is found in
// any text by BeginsWith, EndsWith and Contains, but Like with an empty pattern needs an empty
// text.
bool matchStrings(PredicateOperator op, std::string_view left, std::string_view right) {
  switch (op) {
    case PredicateOperator::Like: return wildcardMatch(left, right);
    case PredicateOperator::BeginsWith: return left.starts_with(right);
    case PredicateOperator::EndsWith: return left.ends_with(right);
    case PredicateOperator::Contains: return left.find(right) != std::string_view::npos;
    default: return false;
  }
}

// Gives -1, 0 or 1 for two numbers, two texts or two dates, and nothing for any other pair, nil
// included. Callers must handle the missing order themselves.
std::optional<int> orderValues(const Value& a, const Value& b) {
  if (auto x = a.asNumber()) {
    if (auto y = b.asNumber()) return x->compare(*y);
    return std::nullopt;
  }
  if (auto x = a.asString()) {
    if (auto y = b.asString()) {
      // Bytes compare as unsigned values, so "Z" comes before "a" and ASCII before any accented
      // letter.
      int c = std::string_view(*x).compare(*y);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return std::nullopt;
  }
  if (auto x = a.asDate()) {
    if (auto y = b.asDate()) return *x < *y ? -1 : (*y < *x ? 1 : 0);
  }
  return std::nullopt;
}

bool compareValues(PredicateOperator op, const Value& left, const Value& right) {
  switch (op) {
    case PredicateOperator::Equal: return sameValue(left, right);
    case PredicateOperator::NotEqual: return !sameValue(left, right);
    case PredicateOperator::Less:
    case PredicateOperator::LessOrEqual:
    case PredicateOperator::Greater:
    case PredicateOperator::GreaterOrEqual: {
      auto order = orderValues(left, right);
      // Without an order all four comparisons are false, so they are not each other's opposites:
      // with a nil age, both age < 5 and age >= 5 fail, while NOT age < 5 holds.
      if (!order) return false;
      if (op == PredicateOperator::Less) return *order < 0;
      if (op == PredicateOperator::LessOrEqual) return *order <= 0;
      if (op == PredicateOperator::Greater) return *order > 0;
      return *order >= 0;
    }
    default: {
      // The string operators land here; a side that is not a text makes the result false rather
      // than an error.
      auto l = left.asString(), r = right.asString();
      return l && r && matchStrings(op, *l, *r);
    }
  }
}

}  // namespace detail

namespace {

using detail::PredicateExpression;
using detail::PredicateNode;
using detail::PredicateOperator;

// Bounds the recursion of the parser, and with it the depth of the tree that evaluate() later
// descends. 200 nested parentheses are accepted, the 201st is refused.
constexpr int kMaxDepth = 200;

// Thrown by Parser::fail and caught in predicateWithFormat; it must not escape from there. The
// position is a byte offset in the format.
struct ParseFailure {
  long code;
  size_t position;
  std::string message;
};

enum class Tok { End, Identifier, String, Number, Symbol, ValueArg, KeyArg };

// The text keeps the spelling of the format, because keys are case-sensitive; keywords are
// compared through upper(). The number is set for Number tokens alone.
struct Token {
  Tok kind = Tok::End;
  size_t position = 0;
  std::string text;  // identifier, decoded string, symbol
  Value number;
};

bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentifierChar(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Changes ASCII letters only and ignores the locale, so keywords read the same under every
// language setting.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One method per level of precedence: parseOr calls parseAnd, which calls parseNot, which calls
// parsePrimary, so OR binds loosest. On entry to each, token_ is the first token not yet used, and
// on return it is the one after the construct. Format and arguments are only viewed and must
// outlive the parser.
class Parser {
 public:
  Parser(std::string_view format, std::span<const Value> arguments) : format_(format), arguments_(arguments) {}

  PredicateNode parse() {
    // Loads the first token; the grammar methods look at token_ before they advance.
    advance();
    PredicateNode node = parseOr(0);
    // A complete condition may still be followed by other tokens, as in "a == 1 b", which must not
    // be silently dropped.
    if (token_.kind != Tok::End) fail(kPredicateSyntaxError, token_.position, "unexpected " + describe(token_));
    return node;
  }

 private:
  // Being noreturn, it may end functions that have a result without a return statement after it.
  [[noreturn]] void fail(long code, size_t position, std::string message) {
    throw ParseFailure{code, position, std::move(message)};
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of format";
      case Tok::String: return "text";
      case Tok::Number: return "number";
      case Tok::ValueArg: return "%@";
      case Tok::KeyArg: return "%K";
      default: return "'" + t.text + "'";
    }
  }

  // ---- tokens ----

  void advance() {
    size_t& i = pos_;
    while (i < format_.size() && (format_[i] == ' ' || format_[i] == '\t' || format_[i] == '\n' || format_[i] == '\r'))
      ++i;
    // Clears the previous token, so that its text or number cannot leak into this one. The kind
    // starts as End, which is what remains at the end of the format.
    token_ = Token{};
    token_.position = i;
    if (i >= format_.size()) return;
    char c = format_[i];
    if (isIdentifierStart(c)) {
      size_t start = i;
      while (i < format_.size() && isIdentifierChar(format_[i])) ++i;
      token_.kind = Tok::Identifier;
      token_.text = std::string(format_.substr(start, i - start));
      return;
    }
    // A sign belongs to a number only if a digit follows directly. There is no arithmetic, so "a
    // -5" reads as a key and then a number, and fails for want of an operator.
    if (isASCIIDigit(c) || ((c == '-' || c == '+') && i + 1 < format_.size() && isASCIIDigit(format_[i + 1]))) {
      readNumber();
      return;
    }
    if (c == '\'' || c == '"') {
      readString(c);
      return;
    }
    if (c == '%') {
      if (i + 1 < format_.size() && format_[i + 1] == '@') {
        token_.kind = Tok::ValueArg;
      } else if (i + 1 < format_.size() && format_[i + 1] == 'K') {
        token_.kind = Tok::KeyArg;
      } else {
        fail(kPredicateUnsupportedError, i, "only %@ and %K arguments are supported");
      }
      i += 2;
      return;
    }
    // The first match wins, so longer symbols stand before their own beginnings: with "<" ahead of
    // "<=", the text "a <= 1" would be read as "<" followed by "=".
    static constexpr std::string_view kSymbols[] = {"==", "!=", "<>", "<=", "=<", ">=", "=>", "&&",
                                                    "||", "=",  "<",  ">",  "!",  "(",  ")",  "."};
    for (std::string_view s : kSymbols) {
      if (format_.substr(i).starts_with(s)) {
        token_.kind = Tok::Symbol;
        token_.text = std::string(s);
        i += s.size();
        return;
      }
    }
    // These characters belong to the wider predicate language, so they are reported as unsupported
    // instead of as a syntax error.
    if (c == '{' || c == '[' || c == '$' || c == '@' || c == '+' || c == '-' || c == '*' || c == '/')
      fail(kPredicateUnsupportedError, i,
           std::string("'") + c + "' (aggregates, modifiers, variables, arithmetic) is not supported");
    fail(kPredicateSyntaxError, i, std::string("unexpected character '") + c + "'");
  }

  void readNumber() {
    size_t& i = pos_;
    size_t start = i;
    if (format_[i] == '-' || format_[i] == '+') ++i;
    while (i < format_.size() && isASCIIDigit(format_[i])) ++i;
    bool floating = false;
    // The point is taken only when a digit follows it; otherwise it stays behind as a separate "."
    // token.
    if (i + 1 < format_.size() && format_[i] == '.' && isASCIIDigit(format_[i + 1])) {
      floating = true;
      ++i;
      while (i < format_.size() && isASCIIDigit(format_[i])) ++i;
    }
    // The exponent is looked at ahead through e, and i moves only once a digit is found. In "1e"
    // the letter is left over and the next check refuses it.
    if (i < format_.size() && (format_[i] == 'e' || format_[i] == 'E')) {
      size_t e = i + 1;
      if (e < format_.size() && (format_[e] == '-' || format_[e] == '+')) ++e;
      if (e < format_.size() && isASCIIDigit(format_[e])) {
        floating = true;
        i = e;
        while (i < format_.size() && isASCIIDigit(format_[i])) ++i;
      }
    }
    // Refuses "12abc" here, instead of reading it as a number followed by a key.
    if (i < format_.size() && isIdentifierChar(format_[i])) fail(kPredicateSyntaxError, i, "malformed number");
    std::string text(format_.substr(start, i - start));
    // std::from_chars accepts a leading minus but no plus.
    if (text[0] == '+') text.erase(0, 1);
    token_.kind = Tok::Number;
    if (!floating) {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // An integer beyond 64 bits is not an error: 9223372036854775808 fails here and is read
      // again below as a double.
      if (ec == std::errc() && end == text.data() + text.size()) {
        token_.number = Value(static_cast<long long>(v));
        return;
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != text.data() + text.size())
      fail(kPredicateSyntaxError, start, "malformed number");
    token_.number = Value(d);
  }

  // Decodes a quoted text into token_.text. The quote of the other kind is an ordinary character
  // inside it, so "it's" needs no escape. An unterminated text is reported at its opening quote.
  void readString(char quote) {
    size_t& i = pos_;
    size_t start = i++;
    std::string out;
    while (true) {
      if (i >= format_.size()) fail(kPredicateSyntaxError, start, "unterminated text");
      char c = format_[i++];
      if (c == quote) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= format_.size()) fail(kPredicateSyntaxError, start, "unterminated text");
      char e = format_[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        // Puts a real NUL byte into the text, which std::string keeps along with what follows.
        case '0': out += '\0'; break;
        case '\\':
        case '\'':
        case '"': out += e; break;
        // Both characters of the escape have been read by now, so i - 2 is the offset of its
        // backslash.
        default: fail(kPredicateSyntaxError, i - 2, std::string("unknown escape '\\") + e + "'");
      }
    }
    token_.kind = Tok::String;
    token_.text = std::move(out);
  }

  // ---- grammar ----

  bool isSymbol(std::string_view s) const { return token_.kind == Tok::Symbol && token_.text == s; }
  // The keyword must be given in upper case. Quoted words are String tokens, so 'and' in quotes is
  // never taken for a keyword.
  bool isKeyword(std::string_view k) const { return token_.kind == Tok::Identifier && upper(token_.text) == k; }

  void checkDepth(int depth) {
    if (depth > kMaxDepth) fail(kPredicateSyntaxError, token_.position, "nested too deeply");
  }

  // A chain becomes one flat node: a OR b OR c has three children, and its length does not count
  // towards the depth. A single term is returned as it is, so a junction built by the parser has
  // at least two children.
  PredicateNode parseOr(int depth) {
    checkDepth(depth);
    PredicateNode first = parseAnd(depth);
    if (!(isKeyword("OR") || isSymbol("||"))) return first;
    PredicateNode node;
    node.kind = PredicateNode::Kind::Or;
    node.children.push_back(std::move(first));
    while (isKeyword("OR") || isSymbol("||")) {
      advance();
      node.children.push_back(parseAnd(depth));
    }
    return node;
  }

  // Binds tighter than OR: a OR b AND c becomes Or(a, And(b, c)).
  PredicateNode parseAnd(int depth) {
    PredicateNode first = parseNot(depth);
    if (!(isKeyword("AND") || isSymbol("&&"))) return first;
    PredicateNode node;
    node.kind = PredicateNode::Kind::And;
    node.children.push_back(std::move(first));
    while (isKeyword("AND") || isSymbol("&&")) {
      advance();
      node.children.push_back(parseNot(depth));
    }
    return node;
  }

  // Negates the whole comparison after it but not a following AND: NOT a == 1 AND b == 2 is
  // And(Not(a == 1), b == 2).
  PredicateNode parseNot(int depth) {
    if (isKeyword("NOT") || isSymbol("!")) {
      // NOT recurses without passing through parseOr, so the depth has to be checked here too.
      checkDepth(depth + 1);
      advance();
      PredicateNode node;
      node.kind = PredicateNode::Kind::Not;
      node.children.push_back(parseNot(depth + 1));
      return node;
    }
    return parsePrimary(depth);
  }

  PredicateNode parsePrimary(int depth) {
    // Parentheses enclose conditions, not operands: "(a) == 1" fails at the ")", where an operator
    // is expected after a.
    if (isSymbol("(")) {
      size_t open = token_.position;
      advance();
      PredicateNode node = parseOr(depth + 1);
      if (!isSymbol(")"))
        fail(kPredicateSyntaxError, token_.position, "expected ')' for the '(' at " + std::to_string(open));
      advance();
      return node;
    }
    if (isKeyword("TRUEPREDICATE") || isKeyword("FALSEPREDICATE")) {
      PredicateNode node;
      node.kind = isKeyword("TRUEPREDICATE") ? PredicateNode::Kind::True : PredicateNode::Kind::False;
      advance();
      return node;
    }
    PredicateNode node;
    node.kind = PredicateNode::Kind::Comparison;
    // Left before right is also the order in which %@ and %K take their arguments.
    node.left = parseExpression();
    node.op = parseOperator();
    node.right = parseExpression();
    return node;
  }

  PredicateOperator parseOperator() {
    if (token_.kind == Tok::Symbol) {
      static const std::pair<std::string_view, PredicateOperator> kOps[] = {{"==", PredicateOperator::Equal},
                                                                            {"=", PredicateOperator::Equal},
                                                                            {"!=", PredicateOperator::NotEqual},
                                                                            {"<>", PredicateOperator::NotEqual},
                                                                            {"<", PredicateOperator::Less},
                                                                            {"<=", PredicateOperator::LessOrEqual},
                                                                            {"=<", PredicateOperator::LessOrEqual},
                                                                            {">", PredicateOperator::Greater},
                                                                            {">=", PredicateOperator::GreaterOrEqual},
                                                                            {"=>", PredicateOperator::GreaterOrEqual}};
      // Symbols that are no comparison, such as ")", match nothing here and reach the syntax error
      // at the end.
      for (const auto& [text, op] : kOps) {
        if (token_.text == text) {
          advance();
          return op;
        }
      }
    }
    if (token_.kind == Tok::Identifier) {
      std::string k = upper(token_.text);
      static const std::pair<std::string_view, PredicateOperator> kWords[] = {
          {"LIKE", PredicateOperator::Like},
          {"BEGINSWITH", PredicateOperator::BeginsWith},
          {"ENDSWITH", PredicateOperator::EndsWith},
          {"CONTAINS", PredicateOperator::Contains}};
      for (const auto& [word, op] : kWords) {
        if (k == word) {
          advance();  // a modifier ("[c]") fails here as unsupported
          return op;
        }
      }
      // Separates words of the wider language, such as IN or BETWEEN, from plain mistakes, so the
      // caller gets a different error code for each.
      if (isUnsupportedWord(k))
        fail(kPredicateUnsupportedError, token_.position, "the operator " + k + " is not supported");
    }
    fail(kPredicateSyntaxError, token_.position, "expected a comparison operator, found " + describe(token_));
  }

  static bool isUnsupportedWord(const std::string& k) {
    static constexpr std::string_view kWords[] = {"IN",   "BETWEEN",  "MATCHES",  "ANY",  "ALL",   "SOME",
                                                  "NONE", "SUBQUERY", "FUNCTION", "CAST", "ANYKEY"};
    for (auto w : kWords)
      if (k == w) return true;
    return false;
  }

  // Words that cannot be written as a key in the format. An attribute with such a name can still
  // be reached through %K, whose text is not checked against this list.
  static bool isReservedWord(const std::string& k) {
    static constexpr std::string_view kWords[] = {
        "AND", "OR", "NOT", "LIKE", "BEGINSWITH", "ENDSWITH", "CONTAINS", "TRUEPREDICATE", "FALSEPREDICATE"};
    for (auto w : kWords)
      if (k == w) return true;
    return isUnsupportedWord(k);
  }

  PredicateExpression parseExpression() {
    PredicateExpression e;
    switch (token_.kind) {
      case Tok::String:
        e.isConstant = true;
        // The text is moved out before advance(), which replaces token_.
        e.constant = Value(std::move(token_.text));
        advance();
        return e;
      case Tok::Number:
        e.isConstant = true;
        e.constant = token_.number;
        advance();
        return e;
      case Tok::ValueArg: {
        const Value& v = argument();
        e.isConstant = true;
        // A null object leaves the constant nil, so "== %@" with a null argument means the same as
        // "== NIL".
        if (!v.isNull()) e.constant = v;
        advance();
        return e;
      }
      case Tok::KeyArg: {
        size_t at = token_.position;
        const Value& v = argument();
        auto s = v.asString();
        if (!s || s->empty()) fail(kPredicateArgumentError, at, "the argument of %K must be a key path text");
        e.keyPath = splitKeyPath(*s, at);
        advance();
        // Lets a path continue after the argument: "%K.name" with "layer" gives the keys layer and
        // name.
        parseKeyPathTail(e);
        return e;
      }
      case Tok::Identifier: {
        std::string k = upper(token_.text);
        if (k == "NIL" || k == "NULL") {
          e.isConstant = true;
          advance();
          return e;
        }
        if (k == "YES" || k == "TRUE" || k == "NO" || k == "FALSE") {
          e.isConstant = true;
          e.constant = Value(k == "YES" || k == "TRUE");
          advance();
          return e;
        }
        if (isUnsupportedWord(k)) fail(kPredicateUnsupportedError, token_.position, k + " is not supported");
        if (isReservedWord(k)) fail(kPredicateSyntaxError, token_.position, "expected a value, found " + k);
        // SELF adds no key, so SELF.name equals name, and SELF alone leaves an empty path that
        // stands for the object itself.
        if (k != "SELF") e.keyPath.push_back(token_.text);
        advance();
        parseKeyPathTail(e);
        return e;
      }
      default: fail(kPredicateSyntaxError, token_.position, "expected a value, found " + describe(token_));
    }
  }

  void parseKeyPathTail(PredicateExpression& e) {
    while (isSymbol(".")) {
      advance();
      if (token_.kind != Tok::Identifier || isReservedWord(upper(token_.text)))
        fail(kPredicateSyntaxError, token_.position, "expected a key after '.'");
      e.keyPath.push_back(token_.text);
      advance();
    }
  }

  // Splits "a.b" into "a" and "b". An empty piece, as in ".a", "a..b" or "a.", is an argument
  // error reported at the %K, since the path has no offsets of its own in the format.
  std::vector<std::string> splitKeyPath(const std::string& path, size_t at) {
    std::vector<std::string> keys;
    size_t start = 0;
    while (true) {
      size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (key.empty()) fail(kPredicateArgumentError, at, "the key path \"" + path + "\" has an empty key");
      keys.push_back(std::move(key));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return keys;
  }

  // Must be called before advance(), because a missing argument is reported at the current token.
  // %@ and %K share the index; arguments left over raise no error.
  const Value& argument() {
    if (argIndex_ >= arguments_.size())
      fail(kPredicateArgumentError, token_.position, "missing argument " + std::to_string(argIndex_ + 1));
    return arguments_[argIndex_++];
  }

  std::string_view format_;
  std::span<const Value> arguments_;
  size_t argIndex_ = 0;
  size_t pos_ = 0;
  Token token_;
};

// Follows the key path from the object, stopping with nil at the first missing step. An empty path
// gives the object itself, and a final null object becomes nil.
Value resolve(const PredicateExpression& e, const Value& object) {
  if (e.isConstant) return e.constant;
  Value current = object;
  for (const auto& key : e.keyPath) {
    if (current.isNilOrNull()) return {};
    current = current.valueForKey(key);
  }
  return current.isNull() ? Value() : current;
}

// AND and OR stop at the first child that decides them. A Not node needs exactly one child, as the
// parser builds it.
bool evaluate(const PredicateNode& node, const Value& object) {
  switch (node.kind) {
    case PredicateNode::Kind::True: return true;
    case PredicateNode::Kind::False: return false;
    case PredicateNode::Kind::And:
      for (const auto& c : node.children)
        if (!evaluate(c, object)) return false;
      return true;
    case PredicateNode::Kind::Or:
      for (const auto& c : node.children)
        if (evaluate(c, object)) return true;
      return false;
    case PredicateNode::Kind::Not: return !evaluate(node.children[0], object);
    case PredicateNode::Kind::Comparison:
      return detail::compareValues(node.op, resolve(node.left, object), resolve(node.right, object));
  }
  return false;
}

}  // namespace

PredicatePtr Predicate::predicateWithFormat(std::string_view format, std::span<const Value> arguments,
                                            ErrorPtr* error) {
  try {
    Parser parser(format, arguments);
    // The tree is const from here on, which is what allows copies of a predicate and several
    // threads to share it.
    auto root = std::make_shared<const PredicateNode>(parser.parse());
    return std::make_shared<const Predicate>(std::move(root));
  } catch (const ParseFailure& f) {
    if (error) {
      std::string description =
          platform::format("Unable to parse the predicate format \"%@\": %@ at %lu", std::string(format), f.message,
                           static_cast<unsigned long>(f.position));
      *error = Error::make(
          std::string(kPredicateErrorDomain), f.code,
          Dictionary{{std::string(Error::kLocalizedDescriptionKey), Value(description)},
                     {std::string(kPredicatePositionKey), Value(static_cast<unsigned long long>(f.position))}});
    }
    return nullptr;
  } catch (const std::exception& e) {  // memory exhaustion
    if (error) *error = Error::make(std::string(kPredicateErrorDomain), kPredicateSyntaxError, std::string(e.what()));
    return nullptr;
  }
}

bool Predicate::evaluateWithObject(const Value& object) const { return evaluate(*root_, object); }

}  // namespace platform
