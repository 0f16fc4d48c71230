#pragma once
// Helpers of the tests of macros, predicates and the custom call: values
// written briefly, parameter sets, and what a result holds.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/Value.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGFunctionCallImplementation.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGDataLayerTestSupport.h"

namespace tgtest {

/// The value message of a plain object.
inline TGPValuePtr v(const platform::Value& object) { return TGTypes::objectToValue(object); }
inline TGPValuePtr v(const char* text) { return v(platform::Value(text)); }
inline TGPValuePtr boolValue(bool flag) { return v(platform::Value(TGBoolean::booleanWithBool(flag))); }
inline TGPValuePtr macroReference(const std::string& name) { return TGTypes::macroReferenceToValue(name); }

inline TGFunctionParameters params(std::initializer_list<std::pair<const std::string, TGPValuePtr>> entries) {
  return TGFunctionParameters(entries);
}

inline bool isDefault(const TGPValuePtr& value) { return value == TGTypes::defaultValue(); }

/// The result as "default", or its plain object's text.
inline std::string show(const TGPValuePtr& value) {
  if (isDefault(value)) return "default";
  return std::string(TGTypes::objectToString(TGTypes::valueToObject(value.get())).stringView());
}

/// A test that logs everything and captures the lines (kept from standard error).
class CapturingLogTest : public VerboseLogTest {
 protected:
  /// How many lines hold the text.
  size_t logged(std::string_view text) const { return log.count(text); }
  /// How many error or warning lines were written.
  size_t complaints() const { return log.count("RuleTagManager error:") + log.count("RuleTagManager warning:"); }

  platform::LogCapture log{false};
};

}  // namespace tgtest
