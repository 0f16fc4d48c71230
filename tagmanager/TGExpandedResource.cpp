/*
 * Turns calls, rules and macros collected by the builders into the shared objects of an expanded
 * resource, and prints those objects as text. Each build() hands the gathered contents to a new
 * object and leaves the builder ready for another. Function calls are held by shared pointer, so a
 * call given to several lists stays one object. A macro is filed by name at the moment it is
 * added, so its "instance_name" has to be in place before addMacro(). The description methods
 * nest: a resource prints its rules, and a rule prints its calls.
 */
#include "tagmanager/TGExpandedResource.h"

#include <limits>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Value.h"
#include "tagmanager/TGTypes.h"

namespace {

std::string describeValue(const TGPValuePtr& value) { return value ? value->ShortDebugString() : "(null)"; }

std::string describeProperties(const TGFunctionParameters& properties) {
  platform::DictionaryBuilder builder;
  for (const auto& [key, value] : properties) builder.set(key, TGPValueObject::object(value));
  return platform::Value(builder.build()).description();
}

std::string describeCalls(const TGExpandedFunctionCalls& calls) {
  std::string text = "(";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) text += ", ";
    text += calls[i]->description();
  }
  return text + ")";
}

}  // namespace

// Function calls.

TGExpandedFunctionCallBuilder TGExpandedFunctionCall::builder() { return {}; }

// A name that is absent and a name stored with a null value both give nullptr, so callers cannot
// tell the two apart.
TGPValuePtr TGExpandedFunctionCall::propertyForKey(std::string_view key) const {
  auto it = propertiesMap_.find(key);
  return it == propertiesMap_.end() ? nullptr : it->second;
}

// A name not yet present is added. The lookup works on the string_view directly, and a std::string
// is built just for that insertion.
void TGExpandedFunctionCall::updateCacheablePropertyWithValue(TGPValuePtr value, std::string_view key) {
  auto it = propertiesMap_.find(key);
  if (it != propertiesMap_.end())
    it->second = std::move(value);
  else
    propertiesMap_.emplace(std::string(key), std::move(value));
}

// The map is copied but its values are shared pointers, so both calls point at the same value
// objects. Replacing a value in one call leaves the other alone; changing a value object in place
// would show in both.
std::shared_ptr<TGExpandedFunctionCall> TGExpandedFunctionCall::copy() const {
  return std::make_shared<TGExpandedFunctionCall>(propertiesMap_, pushAfterEvaluate_);
}

// A null value counts for its name alone, and the push value is not counted. "function" with a
// 10-byte value adds 8 + 10 = 18.
int32_t TGExpandedFunctionCall::approximateByteSize() const {
  uint64_t size = 0;
  for (const auto& [key, value] : propertiesMap_) size += key.size() + (value ? value->ByteSizeLong() : 0);
  // The sum is kept in 64 bits and capped here, so a huge call reports the int32_t maximum and not
  // a negative size.
  return static_cast<int32_t>(std::min<uint64_t>(size, std::numeric_limits<int32_t>::max()));
}

std::string TGExpandedFunctionCall::description() const {
  return platform::format("Properties: %@ pushAfterEvaluate: %@", describeProperties(propertiesMap_),
                          describeValue(pushAfterEvaluate_));
}

void TGExpandedFunctionCallBuilder::addPropertyWithValue(TGPValuePtr value, std::string_view key) {
  propertiesMap_.insert_or_assign(std::string(key), std::move(value));
}

TGExpandedFunctionCallPtr TGExpandedFunctionCallBuilder::build() {
  // std::exchange puts an empty map back; a plain move would leave the member in an unspecified
  // state, and the next call built could inherit leftovers.
  return std::make_shared<TGExpandedFunctionCall>(std::exchange(propertiesMap_, {}),
                                                  std::exchange(pushAfterEvaluate_, {}));
}

// Rules.

TGExpandedRule::TGExpandedRule(TGExpandedFunctionCalls positivePredicates, TGExpandedFunctionCalls negativePredicates,
                               TGExpandedFunctionCalls addTags, TGExpandedFunctionCalls removeTags,
                               TGExpandedFunctionCalls addMacros, TGExpandedFunctionCalls removeMacros)
    : positivePredicates_(std::move(positivePredicates)),
      negativePredicates_(std::move(negativePredicates)),
      addTags_(std::move(addTags)),
      removeTags_(std::move(removeTags)),
      addMacros_(std::move(addMacros)),
      removeMacros_(std::move(removeMacros)) {}

TGExpandedRuleBuilder TGExpandedRule::builder() { return {}; }

std::string TGExpandedRule::description() const {
  return platform::format(
      "Positive predicates: %@  Negative predicates: %@  Add tags: %@  Remove tags: %@  Add macros: %@  Remove "
      "macros: %@",
      describeCalls(positivePredicates_), describeCalls(negativePredicates_), describeCalls(addTags_),
      describeCalls(removeTags_), describeCalls(addMacros_), describeCalls(removeMacros_));
}

TGExpandedRulePtr TGExpandedRuleBuilder::build() {
  return std::make_shared<TGExpandedRule>(
      std::exchange(positivePredicates_, {}), std::exchange(negativePredicates_, {}), std::exchange(addTags_, {}),
      std::exchange(removeTags_, {}), std::exchange(addMacros_, {}), std::exchange(removeMacros_, {}));
}

// Resources.

TGExpandedResourceBuilder TGExpandedResource::builder() { return {}; }

const TGExpandedFunctionCalls& TGExpandedResource::macrosByName(std::string_view name) const {
  // The shared empty list lets an unknown name return a reference too. A reference to a found list
  // is valid just as long as this resource.
  static const TGExpandedFunctionCalls none;
  auto it = macros_.find(name);
  return it == macros_.end() ? none : it->second;
}

std::string TGExpandedResource::description() const {
  std::string rules = "(";
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (i) rules += ", ";
    rules += rules_[i]->description();
  }
  rules += ")";
  std::string macros = "{";
  for (const auto& [name, calls] : macros_) {
    // The text starts as "{", of length 1, so a greater length means an entry is already there and
    // needs a separator: "{a = (...); b = (...)}".
    if (macros.size() > 1) macros += "; ";
    macros += name + " = " + describeCalls(calls);
  }
  macros += "}";
  return platform::format("Rules: %@  Macros: %@  Version: %@ Format: %d", rules, macros, version_,
                          resourceFormatVersion_);
}

// The call must not be null, as it is dereferenced at once. Calls of the same name are appended,
// which keeps the order of adding.
void TGExpandedResourceBuilder::addMacro(TGExpandedFunctionCallPtr call) {
  TGPValuePtr instanceName = call->propertyForKey(TGExpandedFunctionCall::instanceNameKey());
  if (instanceName && instanceName->type() == TGPValue::String && instanceName->has_string()) {
    macros_[instanceName->string()].push_back(std::move(call));
    return;
  }
  // Reached when the name is missing or is no set string; its converted text becomes the key.
  auto name = TGTypes::valueToString(instanceName.get());
  macros_[std::string(name.stringView())].push_back(std::move(call));
}

TGExpandedResourcePtr TGExpandedResourceBuilder::build() {
  return std::make_shared<TGExpandedResource>(std::exchange(rules_, {}), std::exchange(macros_, {}),
                                              std::exchange(version_, {}), std::exchange(resourceFormatVersion_, 0));
}
