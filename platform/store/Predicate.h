#pragma once
// Predicates: conditions written in a small format language, evaluated on
// values and objects in memory, and turned into SQL by the object store.
//
//   auto p = Predicate::predicateWithFormat("(%K == NIL) OR (%K <= %@)",
//                                           {"lastDispatchTime", "lastDispatchTime", Date::now()}, &error);
//   if (p && p->evaluateWithObject(Value(hit))) ...
//
// The language:
//   comparisons   ==  =  !=  <>  <  <=  =<  >  >=  =>
//   strings       LIKE (wildcards * and ?, case-sensitive), BEGINSWITH, ENDSWITH, CONTAINS
//   logic         AND  &&  OR  ||  NOT  !  ( ... )  TRUEPREDICATE  FALSEPREDICATE
//   operands      key paths (name, SELF, SELF.layer.isHidden), 'text' and "text" with
//                 backslash escapes, numbers, NIL/NULL, YES/TRUE, NO/FALSE,
//                 %@ (a value argument) and %K (a key-path argument)
// Keywords are read in any case. The null object counts as nil.
//
// Evaluation: a key path reads dictionary entries and objects' key-value
// coded keys; a missing step gives nil. == and != compare any values (numbers
// by value, nil equal only to nil); the ordering comparisons take two numbers,
// two texts (by their bytes) or two dates, and are false otherwise, also with
// nil; the string operators are false unless both sides are texts.

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

namespace detail {
struct PredicateNode;
}

/// Domain of the errors of reading a predicate format.
inline constexpr std::string_view kPredicateErrorDomain = "PredicateErrorDomain";
/// User-info key of the byte offset in the format at which reading failed.
inline constexpr std::string_view kPredicatePositionKey = "PredicatePosition";

enum PredicateError : long {
  /// The format does not follow the language.
  kPredicateSyntaxError = 1,
  /// A part of the wider predicate language that this one does not have (IN, BETWEEN, MATCHES, [c], ...).
  kPredicateUnsupportedError = 2,
  /// A %@ or %K without its argument, or a %K argument that is not a key path.
  kPredicateArgumentError = 3,
};

class Predicate;
using PredicatePtr = std::shared_ptr<const Predicate>;

/// An immutable predicate; safe to share between threads.
class Predicate {
 public:
  /// Reads the format, filling %@ and %K from the arguments in order. On a
  /// failure: nothing, and an error in kPredicateErrorDomain whose
  /// description and kPredicatePositionKey say where. Never throws.
  static PredicatePtr predicateWithFormat(std::string_view format, std::span<const Value> arguments = {},
                                          ErrorPtr* error = nullptr);
  static PredicatePtr predicateWithFormat(std::string_view format, std::initializer_list<Value> arguments,
                                          ErrorPtr* error = nullptr) {
    return predicateWithFormat(format, std::span<const Value>(arguments.begin(), arguments.size()), error);
  }

  /// Whether the object (a dictionary, an Object, a text, ...) satisfies the predicate.
  bool evaluateWithObject(const Value& object) const;

  /// The parsed tree, for the store's SQL translation.
  const detail::PredicateNode& root() const { return *root_; }

  explicit Predicate(std::shared_ptr<const detail::PredicateNode> root) : root_(std::move(root)) {}

 private:
  std::shared_ptr<const detail::PredicateNode> root_;
};

}  // namespace platform
