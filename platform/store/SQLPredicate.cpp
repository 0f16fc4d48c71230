/*
 * Translates predicate trees and sort descriptors into SQL text for one entity, with constants
 * passed as bound parameters. Compiler walks the tree and appends to the caller's text and
 * parameter list in step, so the n-th "?" belongs to the n-th value. Where SQL's NULL logic or
 * text matching differs from the in-memory evaluator, the SQL is shaped to select the same rows.
 * String operators become calls of ys_match, so registerPredicateFunctions must have run on a
 * connection before such a statement is prepared there. compareStoredValues orders values in
 * memory by similar rules.
 */
#include "platform/store/internal/SQLPredicate.h"

#include <sqlite3.h>

#include <cstring>

#include "platform/core/Format.h"

namespace platform::detail {

namespace {

enum class TypeClass { Number, Text, Date, Binary, Transformable };

// Groups attribute types by what they can be compared with; types not named here count as numbers.
TypeClass classOf(AttributeType t) {
  switch (t) {
    case AttributeType::String: return TypeClass::Text;
    case AttributeType::Date: return TypeClass::Date;
    case AttributeType::Binary: return TypeClass::Binary;
    case AttributeType::Transformable: return TypeClass::Transformable;
    default: return TypeClass::Number;
  }
}

const char* sqlOperator(PredicateOperator op) {
  switch (op) {
    case PredicateOperator::Equal: return " = ";
    // IS NOT treats NULL as a value, so a row without an age is selected by age != 5, as in the
    // evaluator. With <> the result would be NULL and the row would be lost.
    case PredicateOperator::NotEqual: return " IS NOT ";
    case PredicateOperator::Less: return " < ";
    case PredicateOperator::LessOrEqual: return " <= ";
    case PredicateOperator::Greater: return " > ";
    case PredicateOperator::GreaterOrEqual: return " >= ";
    // The string operators have no SQL operator here; callers must branch to ys_match before they
    // use the result.
    default: return nullptr;
  }
}

// Serves one compilation. Its methods return false once problem_ is set, and everything then
// returns at once, leaving half-written SQL and parameters that the caller must discard.
class Compiler {
 public:
  Compiler(const EntityDescription& entity, std::string& sql, std::vector<Value>& parameters, std::string& problem)
      : entity_(entity), sql_(sql), parameters_(parameters), problem_(problem) {}

  bool node(const PredicateNode& n) {
    switch (n.kind) {
      case PredicateNode::Kind::True: sql_ += "1"; return true;
      case PredicateNode::Kind::False: sql_ += "0"; return true;
      case PredicateNode::Kind::And:
      case PredicateNode::Kind::Or: {
        if (!open()) return false;
        sql_ += "(";
        bool first = true;
        if (!junction(n, n.kind, first)) return false;
        sql_ += ")";
        close();
        return true;
      }
      case PredicateNode::Kind::Not: {
        // Two NOTs in a row cancel: a condition's unknown (NULL) and false
        // select the same rows, here and under any AND, OR and NOT around it.
        const PredicateNode* inner = &n.children[0];
        bool negate = true;
        // Three NOTs in a row leave one: the loop passes the second, making negate false, then the
        // third, making it true again.
        while (inner->kind == PredicateNode::Kind::Not) {
          inner = &inner->children[0];
          negate = !negate;
        }
        if (!negate) return node(*inner);
        // SQL's NOT of an unknown (a comparison with NULL) is unknown; the
        // evaluator's comparison with nil is false, so its NOT is true.
        if (!open()) return false;
        // For a NULL age, NOT age > 5 becomes NOT IFNULL("age" > ?, 0): the comparison is NULL,
        // IFNULL makes it 0, and NOT gives 1.
        sql_ += "NOT IFNULL(";
        if (!node(*inner)) return false;
        sql_ += ", 0)";
        close();
        return true;
      }
      case PredicateNode::Kind::Comparison: return comparison(n);
    }
    return false;
  }

 private:
  bool fail(std::string text) {
    problem_ = std::move(text);
    return false;
  }

  // The terms of an AND (an OR) in one list, with those of the ANDs (ORs)
  // among them: a chain of one kind is one level deep however it was nested.
  bool junction(const PredicateNode& n, PredicateNode::Kind kind, bool& first) {
    for (const PredicateNode& child : n.children) {
      if (child.kind == kind) {
        // The shared first flag keeps the separators right across levels: And(a, And(b, c)) comes
        // out as a AND b AND c, in one pair of parentheses.
        if (!junction(child, kind, first)) return false;
        continue;
      }
      if (!first) sql_ += kind == PredicateNode::Kind::And ? " AND " : " OR ";
      first = false;
      if (!node(child)) return false;
    }
    return true;
  }

  // SQLite parses a statement on a stack of fixed size, and every
  // parenthesis left open takes a few places on it: a condition nested
  // deeper than this is refused here rather than by the fetch.
  bool open() {
    // The 17th open level is refused. The counter is not put back on failure, since the whole
    // compilation ends there.
    if (++nesting_ > kMaxNesting) return fail(format("the predicate is nested more than %@ deep", kMaxNesting));
    return true;
  }
  void close() { --nesting_; }

  // The attribute a key path names, or null with the problem set.
  const AttributeDescription* attribute(const PredicateExpression& e) {
    if (e.keyPath.empty()) {
      fail("SELF cannot be compared in a fetch");
      return nullptr;
    }
    // An entity's table is queried alone, without joins, so a path may name just one attribute of
    // the entity itself.
    if (e.keyPath.size() > 1) {
      std::string path;
      for (const auto& k : e.keyPath) path += (path.empty() ? "" : ".") + k;
      fail(format("the key path \"%@\" goes beyond the attributes of %@", path, entity_.name));
      return nullptr;
    }
    const AttributeDescription* a = entity_.attribute(e.keyPath[0]);
    if (!a) fail(format("the entity %@ has no attribute \"%@\"", entity_.name, e.keyPath[0]));
    return a;
  }

  // Writes the placeholder and stores its value together; doing one without the other would shift
  // the later bindings.
  void parameter(Value v) {
    sql_ += "?";
    parameters_.push_back(std::move(v));
  }

  bool comparison(const PredicateNode& n) {
    const PredicateExpression& l = n.left;
    const PredicateExpression& r = n.right;
    // Neither side depends on the row, so the evaluator's own comparison decides now and the SQL
    // gets a plain 1 or 0.
    if (l.isConstant && r.isConstant) {
      sql_ += compareValues(n.op, l.constant, r.constant) ? "1" : "0";
      return true;
    }
    if (!l.isConstant && r.isConstant) {
      const AttributeDescription* a = attribute(l);
      return a && withConstant(n.op, *a, r.constant);
    }
    if (l.isConstant) {
      const AttributeDescription* a = attribute(r);
      if (!a) return false;
      // Puts the attribute on the left: 5 < age is compiled as "age" > ?.
      if (auto swapped = swappedOperator(n.op)) return withConstant(*swapped, *a, l.constant);
      // A text constant searched in the attribute ('abc' BEGINSWITH name).
      if (!l.constant.isString()) {
        // A string comparison with nil is false for each row; any other constant that is not a
        // text is refused.
        if (!l.constant.isNil()) return fail(operandProblem(n.op, l.constant));
        sql_ += "0";
        return true;
      }
      if (a->type != AttributeType::String) return fail(textProblem(n.op, *a));
      if (!open()) return false;
      // The arguments are operator, searched text, pattern. Here the constant is the searched text
      // and the column the pattern, the reverse of withConstant().
      sql_ += "ys_match(";
      parameter(Value(static_cast<int>(n.op)));
      sql_ += ", ";
      parameter(l.constant);
      sql_ += ", " + quoteIdentifier(a->name) + ")";
      close();
      return true;
    }
    const AttributeDescription* a = attribute(l);
    if (!a) return false;
    const AttributeDescription* b = attribute(r);
    if (!b) return false;
    return withAttribute(n.op, *a, *b);
  }

  static std::string operandProblem(PredicateOperator op, const Value& v) {
    return format("%@ needs a text, not %@", isStringOperator(op) ? "a string comparison" : "the comparison",
                  v.description());
  }
  static std::string textProblem(PredicateOperator, const AttributeDescription& a) {
    return format("string comparisons need a text attribute, and \"%@\" is not one", a.name);
  }

  bool withConstant(PredicateOperator op, const AttributeDescription& a, const Value& c) {
    std::string column = quoteIdentifier(a.name);
    // Nil is never bound: "age" = NULL would be unknown for each row and select nothing, so IS
    // NULL and IS NOT NULL are written out.
    if (c.isNil()) {
      if (op == PredicateOperator::Equal)
        sql_ += column + " IS NULL";
      else if (op == PredicateOperator::NotEqual)
        sql_ += column + " IS NOT NULL";
      else
        sql_ += "0";  // ordering and string comparisons with nil are false
      return true;
    }
    TypeClass cls = classOf(a.type);
    if (isStringOperator(op)) {
      if (cls != TypeClass::Text) return fail(textProblem(op, a));
      if (!c.isString()) return fail(operandProblem(op, c));
      // Through the evaluator's own matching: SQLite's GLOB reads a text only
      // up to its first NUL, in the pattern and in the stored value alike.
      if (!open()) return false;
      sql_ += "ys_match(";
      parameter(Value(static_cast<int>(op)));
      sql_ += ", " + column + ", ";
      parameter(c);
      sql_ += ")";
      close();
      return true;
    }
    // The kinds must agree, because SQLite orders values of different kinds by kind: a number is
    // less than any text there, while the evaluator calls that comparison false. Binary values
    // have no order in the evaluator, so they allow equality alone.
    bool fits = (cls == TypeClass::Number && c.isNumber()) || (cls == TypeClass::Text && c.isString()) ||
                (cls == TypeClass::Date && c.isDate()) ||
                (cls == TypeClass::Binary && c.isData() &&
                 (op == PredicateOperator::Equal || op == PredicateOperator::NotEqual));
    if (!fits) {
      if (cls == TypeClass::Transformable)
        return fail(format("the transformable attribute \"%@\" can only be compared with NIL", a.name));
      return fail(format("\"%@\" cannot be compared with %@", a.name, c.description()));
    }
    sql_ += column;
    sql_ += sqlOperator(op);
    parameter(c);
    return true;
  }

  bool withAttribute(PredicateOperator op, const AttributeDescription& a, const AttributeDescription& b) {
    TypeClass ca = classOf(a.type), cb = classOf(b.type);
    std::string left = quoteIdentifier(a.name), right = quoteIdentifier(b.name);
    if (isStringOperator(op)) {
      if (ca != TypeClass::Text) return fail(textProblem(op, a));
      if (cb != TypeClass::Text) return fail(textProblem(op, b));
      if (!open()) return false;
      sql_ += "ys_match(";
      parameter(Value(static_cast<int>(op)));
      sql_ += ", " + left + ", " + right + ")";
      close();
      return true;
    }
    bool equality = op == PredicateOperator::Equal || op == PredicateOperator::NotEqual;
    // Both columns must be of one class. Ordering comparisons with a NULL on either side are
    // unknown in SQL, which selects no row, just as the evaluator's false does.
    if (ca != cb || ca == TypeClass::Transformable || (ca == TypeClass::Binary && !equality))
      return fail(format("\"%@\" and \"%@\" cannot be compared", a.name, b.name));
    // Two nils are equal for the evaluator: IS, not =.
    sql_ += left + (op == PredicateOperator::Equal ? " IS " : sqlOperator(op)) + right;
    return true;
  }

  static constexpr int kMaxNesting = 16;

  const EntityDescription& entity_;
  std::string& sql_;
  std::vector<Value>& parameters_;
  std::string& problem_;
  int nesting_ = 0;
};

void matchFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  int op = sqlite3_value_int(argv[0]);
  // A NULL column is not SQLITE_TEXT, so a nil side gives 0 as in compareValues. The range test
  // relies on the string operators standing side by side in the enum, from Like to Contains.
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT || sqlite3_value_type(argv[2]) != SQLITE_TEXT ||
      op < static_cast<int>(PredicateOperator::Like) || op > static_cast<int>(PredicateOperator::Contains)) {
    sqlite3_result_int(context, 0);
    return;
  }
  auto text = [](sqlite3_value* v) {
    // The text is fetched before its length, since a conversion could change the byte count. The
    // length comes from SQLite, not from a terminator, so embedded NULs are kept. The views are
    // valid only during this call.
    const unsigned char* p = sqlite3_value_text(v);
    return std::string_view(reinterpret_cast<const char*>(p), sqlite3_value_bytes(v));
  };
  std::string_view left = text(argv[1]);
  std::string_view right = text(argv[2]);
  sqlite3_result_int(context, matchStrings(static_cast<PredicateOperator>(op), left, right) ? 1 : 0);
}

}  // namespace

// Doubles each quote inside the name, so a"b becomes "a""b" and stays one identifier.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool compilePredicate(const PredicateNode& node, const EntityDescription& entity, std::string& sql,
                      std::vector<Value>& parameters, std::string& problem) {
  return Compiler(entity, sql, parameters, problem).node(node);
}

// Writes the terms of an ORDER BY, each followed by a comma, which the closing key column
// completes: name descending gives "name" DESC, "_pk".
bool compileSortDescriptors(const std::vector<SortDescriptor>& sort, const EntityDescription& entity, std::string& sql,
                            std::string& problem) {
  for (const auto& d : sort) {
    const AttributeDescription* a = entity.attribute(d.key);
    if (!a) {
      problem = format("the entity %@ has no attribute \"%@\" to sort by", entity.name, d.key);
      return false;
    }
    if (a->type == AttributeType::Transformable) {
      problem = format("the transformable attribute \"%@\" cannot be sorted by", d.key);
      return false;
    }
    sql += quoteIdentifier(a->name) + (d.ascending ? " ASC, " : " DESC, ");
  }
  // Rows equal in all sort keys fall back to their key, so the order is the same at every fetch,
  // even with no descriptors.
  sql += "\"_pk\"";
  return true;
}

bool registerPredicateFunctions(sqlite3* db) {
  // Declaring it deterministic holds because matchStrings depends on nothing but its arguments.
  return sqlite3_create_function_v2(db, "ys_match", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    matchFunction, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Orders values of mixed kinds as SQLite sorts its storage classes: nil first, then numbers and
// dates together, then texts, then the rest. Texts compare by bytes, like SQLite's default
// collation.
int compareStoredValues(const Value& a, const Value& b) {
  auto rank = [](const Value& v) { return v.isNil() ? 0 : (v.isNumber() || v.isDate()) ? 1 : v.isString() ? 2 : 3; };
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: {
      // Two numbers go through their own comparison; as soon as a date takes part, both sides
      // become doubles, with dates as seconds since 1970.
      if (a.isNumber() && b.isNumber()) return a.asNumber()->compare(*b.asNumber());
      double x = a.isDate() ? a.asDate()->secondsSince1970() : a.asNumber()->doubleValue();
      double y = b.isDate() ? b.asDate()->secondsSince1970() : b.asNumber()->doubleValue();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: {
      int c = std::string_view(*a.asString()).compare(*b.asString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: {
      const Data* x = a.asData();
      const Data* y = b.asData();
      // Values of the last rank that are not data have no order among themselves and count as
      // equal.
      if (!x || !y) return 0;
      size_t n = std::min(x->size(), y->size());
      int c = n ? std::memcmp(x->bytes(), y->bytes(), n) : 0;
      if (c) return c < 0 ? -1 : 1;
      // When the common part is equal the shorter one comes first: bytes 01 02 sort before 01 02
      // 00.
      return x->size() < y->size() ? -1 : (x->size() > y->size() ? 1 : 0);
    }
  }
}

}  // namespace platform::detail
