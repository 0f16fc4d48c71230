/*
 * Evaluates rule conditions in three layers. The base evaluate picks the two arguments out of the
 * parameters and settles the cases that need no comparison; the text or number layer then converts
 * both arguments, and the concrete class compares them. A failed check or conversion gives false,
 * so a comparison runs only on two converted arguments. The parameters travel down unchanged
 * because the regular expression condition reads one more of them.
 */
#include "tagmanager/TGPredicate.h"

#include <compare>
#include <string>

#include "tagmanager/TGTypes.h"
#include "tagmanager/internal/TGPatternCache.h"
#include "tagmanager/internal/TGValueAccess.h"

TGPredicate::TGPredicate(std::string_view functionId)
    : TGFunctionCallImplementation(std::string(functionId), {std::string(arg0Key()), std::string(arg1Key())}) {}

TGPValuePtr TGPredicate::evaluate(const TGFunctionParameters& parameters) {
  // The default value anywhere is a macro that could not give a value. One
  // walk over the (few) parameters finds it and the two arguments.
  const TGPValue* defaultValue = TGTypes::defaultValue().get();
  const TGPValue* arg0 = nullptr;
  const TGPValue* arg1 = nullptr;
  for (const auto& [key, value] : parameters) {
    // Pointer identity, not equal content, marks the default, and it counts under any key: a
    // default "ignore_case" makes the call false even when both arguments are present.
    if (value.get() == defaultValue) return TGBooleanValue(false);
    if (key == arg0Key())
      arg0 = value.get();
    else if (key == arg1Key())
      arg1 = value.get();
  }
  // A key that is present with a null value leaves its pointer null, so it counts as missing.
  if (!arg0 || !arg1) return TGBooleanValue(false);
  return TGBooleanValue(evaluateNoDefaultValues(*arg0, *arg1, parameters));
}

bool TGStringPredicate::evaluateNoDefaultValues(const TGPValue& arg0, const TGPValue& arg1,
                                                const TGFunctionParameters& parameters) {
  // These must outlive the comparison, since the views may point into them.
  std::string storage0, storage1;
  std::string_view a, b;
  if (!TGTextOf(arg0, storage0, a) || !TGTextOf(arg1, storage1, b)) return false;
  return evaluateWithArg0(a, b, parameters);
}

bool TGNumberPredicate::evaluateNoDefaultValues(const TGPValue& arg0, const TGPValue& arg1,
                                                const TGFunctionParameters& parameters) {
  platform::Number a, b;
  if (!TGNumberOf(arg0, a) || !TGNumberOf(arg1, b)) return false;
  return evaluateWithArg0(a, b, parameters);
}

bool TGContains::evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) {
  return arg1.empty() || arg0.find(arg1) != std::string_view::npos;
}

bool TGEndsWith::evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) {
  return arg0.ends_with(arg1);
}

bool TGEquals::evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) {
  return arg0 == arg1;
}

bool TGStartsWith::evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters&) {
  return arg0.starts_with(arg1);
}

bool TGRegex::evaluateWithArg0(std::string_view arg0, std::string_view arg1, const TGFunctionParameters& parameters) {
  // An empty pattern accepts every text, so it returns before the cache is asked.
  if (arg1.empty()) return true;
  const TGPValue* ignoreCase = TGParameter(parameters, ignoreCaseKey());
  // Without the parameter the match is case-sensitive; a pattern that does not compile comes back
  // null and gives false.
  auto pattern = TGPatternCache::pattern(arg1, ignoreCase && TGTypes::valueToBoolean(ignoreCase)->boolValue());
  // A match stopped by the time limit counts as none.
  return pattern && pattern->firstMatch(arg0).has_value();
}

bool TGGreaterEquals::evaluateWithArg0(const platform::Number& a, const platform::Number& b,
                                       const TGFunctionParameters&) {
  // std::is_gteq is false for an unordered result, as are the three tests below, so "not less"
  // cannot stand in for it.
  return std::is_gteq(TGCompareNumbers(a, b));
}

bool TGGreaterThan::evaluateWithArg0(const platform::Number& a, const platform::Number& b,
                                     const TGFunctionParameters&) {
  return std::is_gt(TGCompareNumbers(a, b));
}

bool TGLessEquals::evaluateWithArg0(const platform::Number& a, const platform::Number& b, const TGFunctionParameters&) {
  return std::is_lteq(TGCompareNumbers(a, b));
}

bool TGLessThan::evaluateWithArg0(const platform::Number& a, const platform::Number& b, const TGFunctionParameters&) {
  return std::is_lt(TGCompareNumbers(a, b));
}
