#pragma once
// Reading parameters and making results in the function implementations,
// with shortcuts for the common kinds that give exactly what the TGTypes
// conversions give.

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Number.h"
#include "tagmanager/TGFunctionCallImplementation.h"
#include "tagmanager/TGTypes.h"

/// The parameter's value, or null when the call has none under the key.
inline const TGPValue* TGParameter(const TGFunctionParameters& parameters, std::string_view key) {
  auto it = parameters.find(key);
  return it == parameters.end() ? nullptr : it->second.get();
}

/// A new String value: objectToValue of the text.
inline TGPValuePtr TGStringValue(std::string text) {
  auto value = std::make_shared<TGPValue>();
  value->set_type(TGPValue::String);
  value->set_string(std::move(text));
  return value;
}

/// The shared Boolean values (values are never changed once shared).
inline const TGPValuePtr& TGBooleanValue(bool flag) {
  static const TGPValuePtr yes = TGTypes::objectToValue(platform::Value(TGBoolean::booleanWithBool(true)));
  static const TGPValuePtr no = TGTypes::objectToValue(platform::Value(TGBoolean::booleanWithBool(false)));
  return flag ? yes : no;
}

/// TGTypes::valueToString of the value, into `storage` unless the value is a
/// String; false when the conversion gives the shared default string.
inline bool TGTextOf(const TGPValue& value, std::string& storage, std::string_view& text) {
  if (value.type() == TGPValue::String) {
    text = value.string();
    return true;
  }
  platform::Value converted = TGTypes::valueToString(&value);
  if (TGTypes::isIdentical(converted, TGTypes::defaultString())) return false;
  storage = converted.stringView();
  text = storage;
  return true;
}

/// TGTypes::valueToNumber of the value; false when it gives the shared default number.
inline bool TGNumberOf(const TGPValue& value, platform::Number& number) {
  if (value.type() == TGPValue::Integer) {
    number = platform::Number(static_cast<int64_t>(value.integer()));
    return true;
  }
  if (value.type() == TGPValue::String) {
    // parseNumber, with its log line only on the failing path.
    const platform::Value parsed = TGTypes::numberWithString(value.string());
    if (const platform::Number* n = parsed.asNumber()) {
      number = *n;
      return true;
    }
    TGTypes::parseNumber(value.string());
    return false;
  }
  const platform::Value converted = TGTypes::valueToNumber(&value);
  if (TGTypes::isIdentical(converted, TGTypes::defaultNumber())) return false;
  const platform::Number* n = TGTypes::asNumber(converted);
  if (!n) return false;
  number = *n;
  return true;
}

/// Compares two numbers by their exact values: an integer against a double
/// is not rounded to the double first. NaN is unordered.
inline std::partial_ordering TGCompareNumbers(const platform::Number& a, const platform::Number& b) {
  const bool aFloating = a.isFloatingPoint(), bFloating = b.isFloatingPoint();
  if (aFloating && bFloating) return a.doubleValue() <=> b.doubleValue();
  if (aFloating != bFloating && (aFloating ? b : a).isSignedInteger()) {
    const int64_t i = (aFloating ? b : a).int64Value();
    const double d = (aFloating ? a : b).doubleValue();
    std::partial_ordering order = std::partial_ordering::unordered;  // i against d
    if (std::isnan(d)) {
      order = std::partial_ordering::unordered;
    } else if (d >= 0x1p63) {
      order = std::partial_ordering::less;
    } else if (d < -0x1p63) {
      order = std::partial_ordering::greater;
    } else {
      const auto t = static_cast<int64_t>(d);  // in range: truncation is exact
      // Where |d| is beyond 2^53 it is a whole number and the fraction is 0.
      order = i != t ? i <=> t : 0.0 <=> d - static_cast<double>(t);
    }
    if (!aFloating) return order;
    return order == std::partial_ordering::less      ? std::partial_ordering::greater
           : order == std::partial_ordering::greater ? std::partial_ordering::less
                                                     : order;
  }
  if (aFloating || bFloating) {
    const double x = a.doubleValue(), y = b.doubleValue();
    if (std::isnan(x) || std::isnan(y)) return std::partial_ordering::unordered;
  }
  return a.compare(b) <=> 0;
}
