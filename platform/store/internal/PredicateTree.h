#pragma once
// The parsed form of a Predicate, shared by the in-memory evaluator and the
// store's SQL translation so that both read the same tree the same way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

namespace platform::detail {

enum class PredicateOperator {
  Equal,
  NotEqual,
  Less,
  LessOrEqual,
  Greater,
  GreaterOrEqual,
  Like,
  BeginsWith,
  EndsWith,
  Contains
};

/// One side of a comparison: a constant, or a key path read from the
/// evaluated object (an empty path is SELF).
struct PredicateExpression {
  bool isConstant = false;
  Value constant;  // nil for NIL; never the null object
  std::vector<std::string> keyPath;
};

struct PredicateNode {
  enum class Kind { True, False, And, Or, Not, Comparison };
  Kind kind = Kind::True;
  std::vector<PredicateNode> children;  // And, Or: two or more; Not: one
  PredicateOperator op = PredicateOperator::Equal;
  PredicateExpression left, right;
};

bool isStringOperator(PredicateOperator op);
/// The operator with its two sides exchanged (a < b is b > a); string operators have none.
std::optional<PredicateOperator> swappedOperator(PredicateOperator op);

/// The comparison of two values as the evaluator does it.
bool compareValues(PredicateOperator op, const Value& left, const Value& right);
/// The string operators on two texts (LIKE: * any run, ? one character).
bool matchStrings(PredicateOperator op, std::string_view left, std::string_view right);
/// Ordering of two values for the ordering comparisons: -1, 0, 1, or nothing
/// when they are not two numbers, two texts or two dates.
std::optional<int> orderValues(const Value& a, const Value& b);

}  // namespace platform::detail
