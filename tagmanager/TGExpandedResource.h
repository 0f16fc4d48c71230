#pragma once
// The expanded form of a container resource, the one the runtime evaluates:
// every index of the message resolved, values as self-contained value trees,
// function-call properties keyed by name.
//
// Function calls and rules have identity: one call object stands for one
// entry of the resource wherever it is used (tag, predicate and macro lists,
// every rule naming it), and the runtime keys its caches and rule tables by
// these objects.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tagmanager/TGFunctionCallImplementation.h"
#include "tagmanager/TGPMessages.h"

class TGExpandedFunctionCallBuilder;
class TGExpandedRuleBuilder;
class TGExpandedResourceBuilder;

/// One tag, predicate or macro call.
class TGExpandedFunctionCall {
 public:
  TGExpandedFunctionCall(TGFunctionParameters propertiesMap, TGPValuePtr pushAfterEvaluate)
      : propertiesMap_(std::move(propertiesMap)), pushAfterEvaluate_(std::move(pushAfterEvaluate)) {}

  static TGExpandedFunctionCallBuilder builder();

  // The fixed property keys (the same as the implementations').
  static constexpr std::string_view functionKey() { return TGFunctionCallImplementation::functionKey(); }
  static constexpr std::string_view instanceNameKey() { return TGFunctionCallImplementation::instanceNameKey(); }
  static constexpr std::string_view notDefaultMacroKey() { return TGFunctionCallImplementation::notDefaultMacroKey(); }
  /// Moved out of the properties into pushAfterEvaluate() by the expansion.
  static constexpr std::string_view pushAfterEvaluateKey() { return "push_after_evaluate"; }

  /// Property name to value. The runtime replaces values with their expanded
  /// static form (under its lock), so readers outside it take a copy.
  const TGFunctionParameters& properties() const { return propertiesMap_; }
  /// The value under the name, or nullptr.
  TGPValuePtr propertyForKey(std::string_view key) const;
  /// Replaces the value under the name.
  void updateCacheablePropertyWithValue(TGPValuePtr value, std::string_view key);
  /// What to push to the data layer after the call was evaluated as a macro, or nullptr.
  const TGPValuePtr& pushAfterEvaluate() const { return pushAfterEvaluate_; }

  /// A new call of the same properties and push value.
  std::shared_ptr<TGExpandedFunctionCall> copy() const;
  /// Over all properties: the name's length plus the serialised value's length.
  int32_t approximateByteSize() const;
  /// "Properties: {...} pushAfterEvaluate: ..."
  std::string description() const;

 private:
  TGFunctionParameters propertiesMap_;
  TGPValuePtr pushAfterEvaluate_;
};

using TGExpandedFunctionCallPtr = std::shared_ptr<TGExpandedFunctionCall>;
using TGExpandedFunctionCalls = std::vector<TGExpandedFunctionCallPtr>;

class TGExpandedFunctionCallBuilder {
 public:
  /// A later value under the same name replaces the earlier.
  void addPropertyWithValue(TGPValuePtr value, std::string_view key);
  void setPushAfterEvaluate(TGPValuePtr value) { pushAfterEvaluate_ = std::move(value); }
  /// The call of what was given so far; the builder is empty afterwards.
  TGExpandedFunctionCallPtr build();

 private:
  TGFunctionParameters propertiesMap_;
  TGPValuePtr pushAfterEvaluate_;
};

/// A rule: the predicates that decide whether it passes, and the tag and
/// macro calls it adds and removes when it does. Compared by identity.
class TGExpandedRule {
 public:
  TGExpandedRule(TGExpandedFunctionCalls positivePredicates, TGExpandedFunctionCalls negativePredicates,
                 TGExpandedFunctionCalls addTags, TGExpandedFunctionCalls removeTags, TGExpandedFunctionCalls addMacros,
                 TGExpandedFunctionCalls removeMacros);

  static TGExpandedRuleBuilder builder();

  const TGExpandedFunctionCalls& positivePredicates() const { return positivePredicates_; }
  const TGExpandedFunctionCalls& negativePredicates() const { return negativePredicates_; }
  const TGExpandedFunctionCalls& addTags() const { return addTags_; }
  const TGExpandedFunctionCalls& removeTags() const { return removeTags_; }
  const TGExpandedFunctionCalls& addMacros() const { return addMacros_; }
  const TGExpandedFunctionCalls& removeMacros() const { return removeMacros_; }

  std::string description() const;

 private:
  TGExpandedFunctionCalls positivePredicates_, negativePredicates_, addTags_, removeTags_, addMacros_, removeMacros_;
};

using TGExpandedRulePtr = std::shared_ptr<TGExpandedRule>;

class TGExpandedRuleBuilder {
 public:
  void addPositivePredicate(TGExpandedFunctionCallPtr call) { positivePredicates_.push_back(std::move(call)); }
  void addNegativePredicate(TGExpandedFunctionCallPtr call) { negativePredicates_.push_back(std::move(call)); }
  void addAddTag(TGExpandedFunctionCallPtr call) { addTags_.push_back(std::move(call)); }
  void addRemoveTag(TGExpandedFunctionCallPtr call) { removeTags_.push_back(std::move(call)); }
  void addAddMacro(TGExpandedFunctionCallPtr call) { addMacros_.push_back(std::move(call)); }
  void addRemoveMacro(TGExpandedFunctionCallPtr call) { removeMacros_.push_back(std::move(call)); }
  /// The rule of the lists given so far; the builder is empty afterwards.
  TGExpandedRulePtr build();

 private:
  TGExpandedFunctionCalls positivePredicates_, negativePredicates_, addTags_, removeTags_, addMacros_, removeMacros_;
};

/// Macro name to the calls of that name, in the order of the resource's macro list.
using TGExpandedMacros = std::map<std::string, TGExpandedFunctionCalls, std::less<>>;

class TGExpandedResource {
 public:
  TGExpandedResource(std::vector<TGExpandedRulePtr> rules, TGExpandedMacros macros, std::string version,
                     int32_t resourceFormatVersion)
      : rules_(std::move(rules)),
        macros_(std::move(macros)),
        version_(std::move(version)),
        resourceFormatVersion_(resourceFormatVersion) {}

  static TGExpandedResourceBuilder builder();

  const std::vector<TGExpandedRulePtr>& rules() const { return rules_; }
  /// The calls filed under the name (empty for an unknown name).
  const TGExpandedFunctionCalls& macrosByName(std::string_view name) const;
  const TGExpandedMacros& allMacros() const { return macros_; }
  const std::string& version() const { return version_; }
  int32_t resourceFormatVersion() const { return resourceFormatVersion_; }

  /// "Rules: (...)  Macros: {...}  Version: ... Format: ..."
  std::string description() const;

 private:
  std::vector<TGExpandedRulePtr> rules_;
  TGExpandedMacros macros_;
  std::string version_;
  int32_t resourceFormatVersion_;
};

using TGExpandedResourcePtr = std::shared_ptr<TGExpandedResource>;

class TGExpandedResourceBuilder {
 public:
  void addRule(TGExpandedRulePtr rule) { rules_.push_back(std::move(rule)); }
  /// Files the call under the text of its "instance_name" ("" without one).
  void addMacro(TGExpandedFunctionCallPtr call);
  void setVersion(std::string version) { version_ = std::move(version); }
  void setResourceFormatVersion(int32_t version) { resourceFormatVersion_ = version; }
  /// The resource of what was given so far; the builder is empty afterwards.
  TGExpandedResourcePtr build();

 private:
  std::vector<TGExpandedRulePtr> rules_;
  TGExpandedMacros macros_;
  std::string version_;
  int32_t resourceFormatVersion_ = 0;
};
