#pragma once
// The conditions of a container's rules: five that compare texts ("_cn",
// "_ew", "_eq", "_sw", "_re") and four that compare numbers ("_ge", "_gt",
// "_le", "_lt"). Each compares its parameter "arg0" with "arg1" and answers a
// Boolean value; all are cacheable.
//
// A call with the shared default value (TGTypes::defaultValue(), by
// identity) among any of its parameters, a missing argument, or an argument
// that does not convert (to text, or to a number) is false. Nothing here logs
// or raises (the conversions log their own failures).

#include <memory>
#include <string_view>

#include "platform/core/Number.h"
#include "tagmanager/TGFunctionCallImplementation.h"

class TGPredicate : public TGFunctionCallImplementation {
 public:
  static constexpr std::string_view arg0Key() { return "arg0"; }
  static constexpr std::string_view arg1Key() { return "arg1"; }

  /// A Boolean value (the shared true or false value).
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) final;
  bool isCacheable() const final { return true; }

  /// The comparison after the default-value and missing-argument checks.
  virtual bool evaluateNoDefaultValues(const TGPValue& arg0, const TGPValue& arg1,
                                       const TGFunctionParameters& parameters) = 0;

 protected:
  /// Required keys "arg0" and "arg1".
  explicit TGPredicate(std::string_view functionId);
};

/// Both arguments as text (TGTypes::valueToString).
class TGStringPredicate : public TGPredicate {
 public:
  bool evaluateNoDefaultValues(const TGPValue& arg0, const TGPValue& arg1,
                               const TGFunctionParameters& parameters) final;
  virtual bool evaluateWithArg0(std::string_view arg0, std::string_view arg1,
                                const TGFunctionParameters& parameters) = 0;

 protected:
  using TGPredicate::TGPredicate;
};

/// Both arguments as numbers (TGTypes::valueToNumber), compared by value
/// whatever their kind (the integer 3 equals the floating 3.0).
class TGNumberPredicate : public TGPredicate {
 public:
  bool evaluateNoDefaultValues(const TGPValue& arg0, const TGPValue& arg1,
                               const TGFunctionParameters& parameters) final;
  virtual bool evaluateWithArg0(const platform::Number& arg0, const platform::Number& arg1,
                                const TGFunctionParameters& parameters) = 0;

 protected:
  using TGPredicate::TGPredicate;
};

/// arg1 is empty or occurs in arg0 (literally, case-sensitive).
class TGContains final : public TGStringPredicate {
 public:
  TGContains() : TGStringPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_cn"; }
  bool evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) override;
};

/// arg1 is empty or arg0 ends with it.
class TGEndsWith final : public TGStringPredicate {
 public:
  TGEndsWith() : TGStringPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_ew"; }
  bool evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) override;
};

/// The same text, exactly.
class TGEquals final : public TGStringPredicate {
 public:
  TGEquals() : TGStringPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_eq"; }
  bool evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) override;
};

/// arg1 is empty or arg0 starts with it.
class TGStartsWith final : public TGStringPredicate {
 public:
  TGStartsWith() : TGStringPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_sw"; }
  bool evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) override;
};

/// arg1 is empty, or compiles as a pattern (case-insensitive when the
/// boolean of "ignore_case" is true) that matches somewhere in arg0 within
/// the match time limit.
class TGRegex final : public TGStringPredicate {
 public:
  TGRegex() : TGStringPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_re"; }
  static constexpr std::string_view ignoreCaseKey() { return "ignore_case"; }
  bool evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters& parameters) override;
};

class TGGreaterEquals final : public TGNumberPredicate {
 public:
  TGGreaterEquals() : TGNumberPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_ge"; }
  bool evaluateWithArg0(const platform::Number& a, const platform::Number& b, const TGFunctionParameters&) override;
};

class TGGreaterThan final : public TGNumberPredicate {
 public:
  TGGreaterThan() : TGNumberPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_gt"; }
  bool evaluateWithArg0(const platform::Number& a, const platform::Number& b, const TGFunctionParameters&) override;
};

class TGLessEquals final : public TGNumberPredicate {
 public:
  TGLessEquals() : TGNumberPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_le"; }
  bool evaluateWithArg0(const platform::Number& a, const platform::Number& b, const TGFunctionParameters&) override;
};

class TGLessThan final : public TGNumberPredicate {
 public:
  TGLessThan() : TGNumberPredicate(functionId()) {}
  static constexpr std::string_view functionId() { return "_lt"; }
  bool evaluateWithArg0(const platform::Number& a, const platform::Number& b, const TGFunctionParameters&) override;
};
