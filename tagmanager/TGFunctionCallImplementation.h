#pragma once
// The base of every macro, predicate and tag: the function id the runtime
// files it under, the parameter keys a call must carry, and the evaluation.
//
// The runtime makes one instance of each implementation, checks a call's
// parameter keys with hasRequiredKeys() (a call that lacks one never reaches
// evaluate()), calls evaluate() with the call's parameters after expanding
// their macro references, and may cache the result when isCacheable() and
// every parameter was static.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tagmanager/TGPMessages.h"

/// A call's parameters: property key to its (expanded) value.
using TGFunctionParameters = std::map<std::string, TGPValuePtr, std::less<>>;
/// A set of parameter keys.
using TGParameterKeys = std::set<std::string, std::less<>>;

class TGFunctionCallImplementation {
 public:
  TGFunctionCallImplementation(std::string functionId, TGParameterKeys requiredKeys)
      : instanceFunctionId_(std::move(functionId)), requiredKeys_(std::move(requiredKeys)) {}
  virtual ~TGFunctionCallImplementation() = default;
  TGFunctionCallImplementation(const TGFunctionCallImplementation&) = delete;
  TGFunctionCallImplementation& operator=(const TGFunctionCallImplementation&) = delete;

  // The fixed property keys of a function call.
  static constexpr std::string_view functionKey() { return "function"; }
  static constexpr std::string_view instanceNameKey() { return "instance_name"; }
  static constexpr std::string_view notDefaultMacroKey() { return "not_default_macro"; }

  const std::string& instanceFunctionId() const { return instanceFunctionId_; }
  const TGParameterKeys& requiredKeys() const { return requiredKeys_; }

  /// Every required key is among `keys`.
  bool hasRequiredKeys(const TGParameterKeys& keys) const;
  /// Every required key is among the parameters' keys.
  bool hasRequiredKeys(const TGFunctionParameters& parameters) const;

  /// The call's result. Never null: a failure gives TGTypes::defaultValue().
  virtual TGPValuePtr evaluate(const TGFunctionParameters& parameters) = 0;
  /// Whether the runtime may cache the result of a call whose parameters are all static.
  virtual bool isCacheable() const = 0;

 private:
  const std::string instanceFunctionId_;
  const TGParameterKeys requiredKeys_;
};
