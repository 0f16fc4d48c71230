/*
 * Decides which tags run for an event and works out macro values, both by evaluating a container's
 * rules. runtimeWithResource fills the implementation maps and the macro lookup before it hands
 * the runtime out. evaluateTags and evaluateMacroReference then take lock_ and enter one
 * recursion: executing a function expands its properties, a macro reference in them selects a
 * macro by rules, and that macro and the rules' predicates are executed as functions in turn. The
 * pending set of macro names travels down and stops cycles. Failures come back as the shared
 * default result, and a static flag beside each value decides what may be cached.
 */
#include "tagmanager/TGRuntime.h"

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Value.h"
#include "tagmanager/TGArbitraryPixel.h"
#include "tagmanager/TGDataLayerWrite.h"
#include "tagmanager/TGExperimentMacroHelper.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGPredicate.h"
#include "tagmanager/TGResourceUtil.h"
#include "tagmanager/TGTextMacros.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/TGUsageAnalytics.h"
#include "tagmanager/TGValueEscapeUtil.h"

namespace {

template <class Strings>
std::string describeStrings(const Strings& strings) {
  platform::ArrayBuilder builder;
  for (const auto& text : strings) builder.add(platform::Value(std::string(text)));
  return platform::Value(builder.build()).description();
}

// A failure is recognised by identity, not content: another object that merely equals the default
// is still a proper result. Code that passes a failure on must therefore return defaultResult()
// itself and not a new wrapper around its value.
bool isDefault(const std::shared_ptr<TGPValueAndStatic>& result) { return result == TGRuntime::defaultResult(); }

}  // namespace

// Sets and populators.

bool TGFunctionCallSet::add(const TGExpandedFunctionCallPtr& call) {
  // members_ answers membership by address, while calls_ keeps the order of first addition. Two
  // calls with equal content are different members.
  if (!members_.insert(call.get()).second) return false;
  calls_.push_back(call);
  return true;
}

void TGFunctionCallSet::unite(const TGFunctionCallSet& other) {
  for (const auto& call : other) add(call);
}

void TGFunctionCallSet::minus(const TGFunctionCallSet& other) {
  if (other.empty() || empty()) return;
  std::erase_if(calls_, [&](const TGExpandedFunctionCallPtr& call) {
    if (!other.contains(call)) return false;
    // Both containers must change together; an address left in members_ would make a later add
    // refuse the call.
    members_.erase(call.get());
    return true;
  });
}

// buildMacroLookup comes here for each macro call, so a rule that both adds and removes calls of
// one name arrives more than once and is kept once.
void TGMacroInfo::addRule(const TGExpandedRulePtr& rule) {
  if (ruleSet_.insert(rule.get()).second) rules_.push_back(rule);
}

// Grouped by the address of the rule, which stays valid because addRule keeps the rule in rules_.
void TGMacroInfo::addAddMacro(const TGExpandedFunctionCallPtr& call, const TGExpandedRulePtr& rule) {
  addMacros_[rule.get()].add(call);
}

void TGMacroInfo::addRemoveMacro(const TGExpandedFunctionCallPtr& call, const TGExpandedRulePtr& rule) {
  removeMacros_[rule.get()].add(call);
}

void TGAddRemoveTagsPopulator::rulePassed(const TGExpandedRule& rule, TGFunctionCallSet& add,
                                          TGFunctionCallSet& remove) {
  for (const auto& tag : rule.addTags()) add.add(tag);
  for (const auto& tag : rule.removeTags()) remove.add(tag);
}

void TGAddRemoveMacrosPopulator::rulePassed(const TGExpandedRule& rule, TGFunctionCallSet& add,
                                            TGFunctionCallSet& remove) {
  // The maps hold only the calls of the one macro name being worked out, so the rule's other
  // macros stay out of the selection. A rule may appear in one map and not in the other, hence the
  // separate lookups.
  if (auto it = addMacros_.find(&rule); it != addMacros_.end()) add.unite(it->second);
  if (auto it = removeMacros_.find(&rule); it != removeMacros_.end()) remove.unite(it->second);
}

// Creation.

const std::shared_ptr<TGPValueAndStatic>& TGRuntime::defaultResult() {
  // One instance, created on first use and shared from then on; isDefault depends on there being
  // no second one.
  static const auto result = TGPValueAndStatic::valueWithValue(TGTypes::defaultValue(), true);
  return result;
}

// Members are initialised in the order of their declaration, so resource_ has to be declared
// before rules_, which is read from it.
TGRuntime::TGRuntime(const Passkey&, TGExpandedResourcePtr resource, std::shared_ptr<TGDataLayer> dataLayer)
    : resource_(std::move(resource)), dataLayer_(std::move(dataLayer)), rules_(resource_->rules()) {}

std::shared_ptr<TGRuntime> TGRuntime::runtimeWithResource(TGExpandedResourcePtr resource,
                                                          std::shared_ptr<TGDataLayer> dataLayer,
                                                          std::shared_ptr<TGCustomEvaluator> functionCallMacroEvaluator,
                                                          std::shared_ptr<TGCustomEvaluator> functionCallTagEvaluator,
                                                          std::shared_ptr<TGHitSender> hitSender) {
  if (!resource) {
    TGLog::error("resource cannot be nil");
    return nullptr;
  }
  // The set-up runs after construction because registerImplementations calls shared_from_this,
  // which needs a shared pointer that already owns the object.
  auto runtime = std::make_shared<TGRuntime>(Passkey(), std::move(resource), std::move(dataLayer));
  runtime->registerImplementations(std::move(functionCallMacroEvaluator), std::move(functionCallTagEvaluator),
                                   std::move(hitSender));
  runtime->buildMacroLookup();
  return runtime;
}

void TGRuntime::registerImplementations(std::shared_ptr<TGCustomEvaluator> macroEvaluator,
                                        std::shared_ptr<TGCustomEvaluator> tagEvaluator,
                                        std::shared_ptr<TGHitSender> hitSender) {
  // Tags, predicates and macros have separate maps, so TGCustomFunctionCall can serve as a tag
  // with one evaluator and as a macro with another without a clash of ids.
  addTrackingTag(std::make_shared<TGCustomFunctionCall>(std::move(tagEvaluator)));
  addTrackingTag(std::make_shared<TGArbitraryPixel>(std::move(hitSender)));
  addTrackingTag(std::make_shared<TGDataLayerWrite>(dataLayer_));
  addTrackingTag(std::make_shared<TGUsageAnalytics>(dataLayer_));

  addPredicate(std::make_shared<TGContains>());
  addPredicate(std::make_shared<TGEndsWith>());
  addPredicate(std::make_shared<TGEquals>());
  addPredicate(std::make_shared<TGGreaterEquals>());
  addPredicate(std::make_shared<TGGreaterThan>());
  addPredicate(std::make_shared<TGLessEquals>());
  addPredicate(std::make_shared<TGLessThan>());
  addPredicate(std::make_shared<TGRegex>());
  addPredicate(std::make_shared<TGStartsWith>());

  addMacro(std::make_shared<TGAdvertiserId>());
  addMacro(std::make_shared<TGAdvertiserIdFixed>());
  addMacro(std::make_shared<TGAdvertisingTrackingEnabledMacro>());
  addMacro(std::make_shared<TGAdCampaignClickReferrer>());
  addMacro(std::make_shared<TGAppId>());
  addMacro(std::make_shared<TGAppName>());
  addMacro(std::make_shared<TGAppVersion>());
  addMacro(std::make_shared<TGConstantMacro>());
  addMacro(std::make_shared<TGContainerVersionMacro>(resource_->version()));
  addMacro(std::make_shared<TGCustomFunctionCall>(std::move(macroEvaluator)));
  addMacro(std::make_shared<TGDataLayerMacro>(dataLayer_));
  addMacro(std::make_shared<TGDeviceName>());
  addMacro(std::make_shared<TGEncode>());
  // Weak, because the runtime owns this macro through macroMap_: a strong pointer back would keep
  // both alive for ever.
  addMacro(std::make_shared<TGEventMacro>(std::weak_ptr<const TGEventNameSource>(shared_from_this())));
  addMacro(std::make_shared<TGRtmVersionMacro>());
  addMacro(std::make_shared<TGHashMacro>());
  addMacro(std::make_shared<TGJoinerMacro>());
  addMacro(std::make_shared<TGLanguage>());
  addMacro(std::make_shared<TGMobileAdCampaignUniqueIdMacro>());
  addMacro(std::make_shared<TGOsVersion>());
  addMacro(std::make_shared<TGPlatform>());
  addMacro(std::make_shared<TGRandom>());
  addMacro(std::make_shared<TGRegexGroup>());
  addMacro(std::make_shared<TGResolution>());
  addMacro(std::make_shared<TGRuntimeVersion>());
  addMacro(std::make_shared<TGSdkVersion>());
  addMacro(std::make_shared<TGTime>());
}

// Gathers, for each macro name, the rules that add or remove a macro of that name, so that
// evaluating one macro tests these rules and not the whole list.
void TGRuntime::buildMacroLookup() {
  auto infoFor = [this](const std::string& name) -> TGMacroInfo& {
    auto& info = macroLookup_[name];
    if (!info) info = std::make_shared<TGMacroInfo>();
    return *info;
  };
  for (const auto& rule : rules_) {
    for (const auto& call : rule->addMacros()) {
      TGMacroInfo& info = infoFor(functionNameFromFunctionCall(*call));
      info.addRule(rule);
      info.addAddMacro(call, rule);
    }
    for (const auto& call : rule->removeMacros()) {
      TGMacroInfo& info = infoFor(functionNameFromFunctionCall(*call));
      info.addRule(rule);
      info.addRemoveMacro(call, rule);
    }
  }
  for (const auto& [name, calls] : resource_->allMacros()) {
    for (const auto& call : calls) {
      TGPValuePtr notDefault = call->propertyForKey(TGExpandedFunctionCall::notDefaultMacroKey());
      // A macro without the mark is taken as the default for its name. One that has the mark and
      // is in no rule creates no entry, so if nothing else has that name, a reference to it is
      // logged as an invalid macro.
      if (notDefault && TGTypes::valueToBoolean(notDefault.get())->boolValue()) continue;
      infoFor(name).setDefaultFunctionCall(call);
    }
  }
}

void TGRuntime::addFunctionImplToDict(TGImplementationMap& map, std::shared_ptr<TGFunctionCallImplementation> impl) {
  if (!impl || impl->instanceFunctionId().empty())
    throw platform::NamedException("IllegalArgumentException", "instanceFunctionId should be set");
  const std::string& id = impl->instanceFunctionId();
  // Checked first, since emplace would quietly keep the earlier implementation and drop the new
  // one.
  if (map.contains(id))
    throw platform::NamedException("IllegalArgumentException", "Duplicate function type name: " + id);
  map.emplace(id, std::move(impl));
}

void TGRuntime::addMacro(std::shared_ptr<TGFunctionCallImplementation> implementation) {
  addFunctionImplToDict(macroMap_, std::move(implementation));
}
void TGRuntime::addTrackingTag(std::shared_ptr<TGFunctionCallImplementation> implementation) {
  addFunctionImplToDict(trackingTagMap_, std::move(implementation));
}
void TGRuntime::addPredicate(std::shared_ptr<TGFunctionCallImplementation> implementation) {
  addFunctionImplToDict(predicateMap_, std::move(implementation));
}

std::string TGRuntime::functionNameFromFunctionCall(const TGExpandedFunctionCall& call) {
  return std::string(
      TGTypes::valueToString(call.propertyForKey(TGExpandedFunctionCall::instanceNameKey()).get()).stringView());
}

// Entry points.

std::optional<std::string> TGRuntime::currentEventName() const {
  // Guarded by a mutex of its own, so that the name can be read while evaluateTags holds lock_ and
  // runs the functions that ask for it.
  std::lock_guard lock(eventNameMutex_);
  return currentEventName_;
}

void TGRuntime::setCurrentEventName(std::optional<std::string> name) {
  std::lock_guard lock(eventNameMutex_);
  currentEventName_ = std::move(name);
}

void TGRuntime::evaluateTags(std::string_view eventName) {
  std::lock_guard lock(lock_);
  // The name must be set before the rules are evaluated, since their predicates can refer to the
  // event macro. It is cleared after the last tag, so that a macro evaluated later on its own does
  // not see an old event.
  setCurrentEventName(std::string(eventName));
  // The selection is complete before the first tag runs, so data that a tag writes to the data
  // layer cannot change which tags run in this pass. They run in the order in which passing rules
  // first added them.
  Selection tags = calculateTagsToRunForRules(rules_);
  for (const auto& tag : tags.set()) {
    TGPendingMacros pending;
    executeFunction(*tag, trackingTagMap_, pending);
  }
  setCurrentEventName(std::nullopt);
}

std::shared_ptr<TGPValueAndStatic> TGRuntime::evaluateMacroReference(std::string_view macroName) {
  std::lock_guard lock(lock_);
  TGPendingMacros pending;
  return evaluateMacroReferenceWithCycleDetection(macroName, pending);
}

void TGRuntime::setSupplementals(const std::vector<TGPSupplemental>& supplementals) {
  // Without a data layer there is nowhere to put an experiment, so the whole list is ignored.
  if (!dataLayer_) return;
  for (const auto& supplemental : supplementals)
    if (supplemental.name().starts_with("anExperiment:"))
      TGExperimentMacroHelper::handleExperimentSupplemental(*dataLayer_, supplemental);
}

// Rule selection.

TGRuntime::Selection TGRuntime::calculateTagsToRunForRules(const std::vector<TGExpandedRulePtr>& rules) {
  TGAddRemoveTagsPopulator populator;
  TGPendingMacros pending;
  return calculateGenericToRunForRules(rules, pending, populator);
}

TGRuntime::Selection TGRuntime::calculateMacrosToRunForRules(const std::vector<TGExpandedRulePtr>& rules,
                                                             const TGRuleCalls& addMacros,
                                                             const TGRuleCalls& removeMacros,
                                                             TGPendingMacros& pending) {
  TGAddRemoveMacrosPopulator populator(addMacros, removeMacros);
  return calculateGenericToRunForRules(rules, pending, populator);
}

// The selection shared by tags and macros; the populator alone knows what a passing rule
// contributes.
TGRuntime::Selection TGRuntime::calculateGenericToRunForRules(const std::vector<TGExpandedRulePtr>& rules,
                                                              TGPendingMacros& pending,
                                                              TGAddRemoveSetPopulator& populator) {
  TGFunctionCallSet add, remove;
  bool isStatic = true;
  for (const auto& rule : rules) {
    TGBooleanAndStatic passed = evaluatePredicatesInRule(*rule, pending);
    if (passed.boolValue()) populator.rulePassed(*rule, add, remove);
    // Rules that did not pass count as well: one that failed on changing data may pass next time
    // and alter the selection.
    isStatic = isStatic && passed.isStatic();
  }
  // Subtracted after the loop, so removal wins whatever the order: if rule 1 removes a tag and
  // rule 2 adds it, the tag is not run.
  add.minus(remove);
  return Selection(std::move(add), isStatic);
}

TGBooleanAndStatic TGRuntime::evaluatePredicatesInRule(const TGExpandedRule& rule, TGPendingMacros& pending) {
  bool isStatic = true;
  for (const auto& predicate : rule.negativePredicates()) {
    TGBooleanAndStatic result = evaluatePredicate(*predicate, pending);
    // A rule fails at the first negative predicate that is true. That predicate alone settles the
    // answer, so only its static flag is returned: after a changing one that was false, a static
    // true one still makes the failure static. A false positive predicate below works the same
    // way.
    if (result.boolValue()) return {TGBoolean::booleanWithBool(false), result.isStatic()};
    isStatic = isStatic && result.isStatic();
  }
  for (const auto& predicate : rule.positivePredicates()) {
    TGBooleanAndStatic result = evaluatePredicate(*predicate, pending);
    if (!result.boolValue()) return {TGBoolean::booleanWithBool(false), result.isStatic()};
    isStatic = isStatic && result.isStatic();
  }
  // Success depends on each predicate, so one changing result makes it changing. A rule without
  // predicates passes and is static.
  return {TGBoolean::booleanWithBool(true), isStatic};
}

TGBooleanAndStatic TGRuntime::evaluatePredicate(TGExpandedFunctionCall& predicate, TGPendingMacros& pending) {
  auto result = executeFunction(predicate, predicateMap_, pending);
  return {TGTypes::valueToBoolean(result->value().get()), result->isStatic()};
}

// Macros.

std::shared_ptr<TGPValueAndStatic> TGRuntime::evaluateMacroReferenceWithCycleDetection(std::string_view macroName,
                                                                                       TGPendingMacros& pending) {
  if (auto cached = macroEvaluationCache_.objectForKey(macroName)) {
    // The cache replaces the evaluation but not its side effect: the push value is expanded and
    // pushed again on a hit, as it would be without the cache.
    pushUnevaluatedValueToDataLayer((*cached)->pushAfterEvaluate(), pending);
    return (*cached)->valueAndStatic();
  }
  auto found = macroLookup_.find(std::string(macroName));
  if (found == macroLookup_.end()) {
    TGLog::error("Invalid macro: " + std::string(macroName));
    return defaultResult();
  }
  const TGMacroInfo& info = *found->second;
  // The predicates run with the same pending set, so a macro whose own rules refer back to it is
  // also caught as a cycle.
  Selection selection = calculateMacrosToRunForRules(info.rules(), info.addMacros(), info.removeMacros(), pending);
  TGExpandedFunctionCallPtr call;
  if (!selection.set().empty()) {
    // More than one active macro is tolerated: the one added first, in rule order, is used.
    if (selection.set().size() > 1) TGLog::warning("Multiple macros active for macroName " + std::string(macroName));
    call = *selection.set().begin();
  } else {
    call = info.defaultFunctionCall();
  }
  if (!call) return defaultResult();

  auto executed = executeFunction(*call, macroMap_, pending);
  // A failure keeps its identity; wrapping it anew would hide it from isDefault. Otherwise the
  // value is static only if the choice of macro is too: a constant chosen by a changing predicate
  // must not be cached, as another macro may be chosen next time.
  auto value = isDefault(executed)
                   ? executed
                   : TGPValueAndStatic::valueWithValue(executed->value(), selection.isStatic() && executed->isStatic());
  if (value->isStatic()) {
    // The cost is the size in bytes of what the entry holds: a name of 5 bytes, a value of 20 and
    // a push value of 10 give 35.
    uint64_t cost = macroName.size() + value->value()->ByteSizeLong();
    if (call->pushAfterEvaluate()) cost += call->pushAfterEvaluate()->ByteSizeLong();
    macroEvaluationCache_.setObject(std::make_shared<TGCachedMacro>(value, call->pushAfterEvaluate()),
                                    std::string(macroName), cost);
  }
  pushUnevaluatedValueToDataLayer(call->pushAfterEvaluate(), pending);
  return value;
}

// Only maps reach the data layer, alone or as entries of a list; an entry of another kind is
// skipped and the rest are still pushed. A null value, a missing data layer or a failed expansion
// pushes nothing.
void TGRuntime::pushUnevaluatedValueToDataLayer(const TGPValuePtr& value, TGPendingMacros& pending) {
  if (!value || !dataLayer_) return;
  auto expanded = expandMacrosForValue(value, pending);
  if (isDefault(expanded)) return;
  platform::Value object = TGTypes::valueToObject(expanded->value().get());
  if (object.isDictionary()) {
    dataLayer_->push(*object.asDictionary());
  } else if (object.isArray()) {
    for (const auto& item : *object.asArray()) {
      if (item.isDictionary())
        dataLayer_->push(*item.asDictionary());
      else
        TGLog::warning("pushAfterEvaluate: value not a Map or List");
    }
  }
}

// Value expansion.

std::shared_ptr<TGPValueAndStatic> TGRuntime::expandMacrosForValue(const TGPValuePtr& value, TGPendingMacros& pending) {
  // The short way out: a value without the mark comes back as the same object and is static. The
  // mark must therefore be set on each enclosing value, or a reference inside it is not seen.
  if (!value->contains_references()) return TGPValueAndStatic::valueWithValue(value, true);
  switch (value->type()) {
    case TGPValue::List: return expandListValue(*value, pending);
    case TGPValue::Map: return expandMapValue(*value, pending);
    case TGPValue::MacroReference: return expandMacroReferenceValue(*value, pending);
    case TGPValue::Template: return expandTemplateValue(*value, pending);
    default:
      TGLog::error(platform::format("Unknown type: %ld", static_cast<long>(value->type())));
      return defaultResult();
  }
}

namespace {

/// Expands each item into `field`; false at the first item that gives the default result.
template <class Expand>
bool expandItems(const google::protobuf::RepeatedPtrField<TGPValue>& items,
                 google::protobuf::RepeatedPtrField<TGPValue>* field, Expand&& expand) {
  field->Reserve(items.size());
  for (const TGPValue& item : items) {
    // Items without references are taken as they are, without a detour through a result object.
    if (!item.contains_references()) {
      *field->Add() = item;
      continue;
    }
    auto expanded = expand(std::make_shared<TGPValue>(item));
    // Stops with the field half filled; the callers then return the default result and drop their
    // builder.
    if (isDefault(expanded)) return false;
    *field->Add() = *expanded->value();
  }
  return true;
}

}  // namespace

std::shared_ptr<TGPValueAndStatic> TGRuntime::expandListValue(const TGPValue& value, TGPendingMacros& pending) {
  auto builder = std::make_shared<TGPValue>(TGResourceUtil::valueBuilderBasedOnValue(value));
  if (!expandItems(value.list_item(), builder->mutable_list_item(),
                   [&](const TGPValuePtr& item) { return expandMacrosForValue(item, pending); }))
    return defaultResult();
  // Marked as not static even if each item was, so a call with such a property is not cached.
  return TGPValueAndStatic::valueWithValue(std::move(builder), false);
}

std::shared_ptr<TGPValueAndStatic> TGRuntime::expandMapValue(const TGPValue& value, TGPendingMacros& pending) {
  // The loop below reads both lists with one index, so their sizes must match.
  if (value.map_key_size() != value.map_value_size()) {
    TGLog::error("Invalid serving value" + value.ShortDebugString());
    return defaultResult();
  }
  auto builder = std::make_shared<TGPValue>(TGResourceUtil::valueBuilderBasedOnValue(value));
  builder->mutable_map_key()->Reserve(value.map_key_size());
  builder->mutable_map_value()->Reserve(value.map_value_size());
  auto expandOne = [&](const TGPValue& item, google::protobuf::RepeatedPtrField<TGPValue>* field) {
    if (!item.contains_references()) {
      *field->Add() = item;
      return true;
    }
    auto expanded = expandMacrosForValue(std::make_shared<TGPValue>(item), pending);
    if (isDefault(expanded)) return false;
    *field->Add() = *expanded->value();
    return true;
  };
  for (int i = 0; i < value.map_key_size(); ++i) {
    if (!expandOne(value.map_key(i), builder->mutable_map_key())) return defaultResult();
    if (!expandOne(value.map_value(i), builder->mutable_map_value())) return defaultResult();
  }
  return TGPValueAndStatic::valueWithValue(std::move(builder), false);
}

std::shared_ptr<TGPValueAndStatic> TGRuntime::expandTemplateValue(const TGPValue& value, TGPendingMacros& pending) {
  auto builder = std::make_shared<TGPValue>(TGResourceUtil::valueBuilderBasedOnValue(value));
  // One failing token fails the whole template, so no text with a gap is produced.
  if (!expandItems(value.template_token(), builder->mutable_template_token(),
                   [&](const TGPValuePtr& item) { return expandMacrosForValue(item, pending); }))
    return defaultResult();
  return TGPValueAndStatic::valueWithValue(std::move(builder), false);
}

std::shared_ptr<TGPValueAndStatic> TGRuntime::expandMacroReferenceValue(const TGPValue& value,
                                                                        TGPendingMacros& pending) {
  const std::string& name = value.macro_reference();
  // pending holds the names on the current chain of references; following one of them again could
  // recurse without end.
  if (pending.contains(name)) {
    TGLog::error(platform::format("Macro cycle detected.  Current macro reference: %@.  Previous macro reference: %@.",
                                  name, describeStrings(pending)));
    return defaultResult();
  }
  // Long chains without a repeat are stopped as well, before they use up the stack.
  if (pending.size() >= maxMacroDepth()) {
    TGLog::error(platform::format("Macro references nested deeper than %lu levels at: %@",
                                  static_cast<uint64_t>(maxMacroDepth()), name));
    return defaultResult();
  }
  pending.insert(name);
  auto result = evaluateMacroReferenceWithCycleDetection(name, pending);
  // The escapings belong to this reference, not to the macro, so they are applied after the
  // lookup: the macro cache is filled before this step, and two references can escape one macro
  // differently.
  auto escaped = TGValueEscapeUtil::applyEscapings(
      std::span<const int32_t>(value.escaping().data(), static_cast<size_t>(value.escaping_size())), result);
  // Taken off again so that only nesting counts: a template that uses one macro twice side by side
  // is no cycle.
  pending.erase(name);
  return escaped;
}

// Function execution.

std::shared_ptr<TGPValueAndStatic> TGRuntime::executeFunction(TGExpandedFunctionCall& call,
                                                              const TGImplementationMap& implementations,
                                                              TGPendingMacros& pending) {
  TGPValuePtr function = call.propertyForKey(TGExpandedFunctionCall::functionKey());
  if (!function) {
    TGLog::error("No function id in properties");
    return defaultResult();
  }
  const std::string& functionId = function->function_id();
  auto found = implementations.find(functionId);
  if (found == implementations.end()) {
    TGLog::error(functionId + " has no backing implementation.");
    return defaultResult();
  }
  TGFunctionCallImplementation& implementation = *found->second;
  // The key is the address of the call, so a hit needs the same call object again; it skips both
  // the properties and the implementation.
  if (auto cached = functionCallCache_.objectForKey(&call)) return *cached;

  TGFunctionParameters parameters;
  bool allStatic = true;
  // Static values are written back into the call as we go: only values of
  // keys already there change, so the walk over its properties stays valid.
  for (const auto& [key, stored] : call.properties()) {
    // A pointer of its own keeps the value alive while it is expanded, even when the one stored in
    // the call is replaced.
    TGPValuePtr property = stored;
    if (!property || !property->contains_references()) {
      parameters.emplace_hint(parameters.end(), key, std::move(property));
      continue;
    }
    auto expanded = expandMacrosForValue(property, pending);
    // One property that fails gives up the whole call before evaluate, so a tag with such a
    // property does not run.
    if (isDefault(expanded)) return defaultResult();
    if (expanded->isStatic()) {
      // The next execution of this call then starts from the expanded value instead of the
      // reference.
      if (expanded->value() != property) call.updateCacheablePropertyWithValue(expanded->value(), key);
    } else {
      // One changing property is enough to bar the result from the cache, though static values
      // already written back stay in the call.
      allStatic = false;
    }
    parameters.emplace_hint(parameters.end(), key, expanded->value());
  }
  if (!implementation.hasRequiredKeys(parameters)) {
    std::vector<std::string> keys;
    keys.reserve(parameters.size());
    for (const auto& entry : parameters) keys.push_back(entry.first);
    TGLog::error(platform::format("Incorrect keys for function %@ required %@ had %@", functionId,
                                  describeStrings(implementation.requiredKeys()), describeStrings(keys)));
    return defaultResult();
  }
  // Both conditions are needed: static properties do not make a result cacheable if the
  // implementation itself declines.
  bool cacheable = allStatic && implementation.isCacheable();
  auto result = TGPValueAndStatic::valueWithValue(implementation.evaluate(parameters), cacheable);
  if (cacheable) functionCallCache_.setObject(result, &call, result->value()->ByteSizeLong());
  return result;
}
