#pragma once
// Evaluates one expanded container resource against the data layer: which
// tags fire for an event, and what a macro name stands for now.
//
// A rule passes when none of its negative and all of its positive predicates
// are true; passing rules add and remove tag and macro calls, and removal wins
// over addition whatever the order of the rules. Each call's property
// "function" names its implementation in one of three tables (tags,
// predicates, macros) filled with the built-in implementations at creation.
// Static results are cached per call object and per macro name (each cache
// bounded by a total cost of 1,048,576 bytes, roughly), and static property
// values are written back into the call so a later run expands nothing known
// not to change.
//
// Tag and macro evaluations of one runtime run one at a time under the
// runtime's (recursive) lock: a tag may evaluate macros, and a host's custom
// call may ask the container for a macro, on the same thread. Failures never
// raise: they are logged and give defaultResult(), recognised by identity.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tagmanager/TGCostCache.h"
#include "tagmanager/TGCustomFunctionCall.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGDispatcher.h"
#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGFunctionCallImplementation.h"
#include "tagmanager/TGMacros.h"
#include "tagmanager/TGObjectAndStatic.h"

/// Function calls in the order they were first added, each once.
class TGFunctionCallSet {
 public:
  /// False when the call was already in.
  bool add(const TGExpandedFunctionCallPtr& call);
  void unite(const TGFunctionCallSet& other);
  bool contains(const TGExpandedFunctionCallPtr& call) const { return members_.contains(call.get()); }
  /// Removes every call of `other`.
  void minus(const TGFunctionCallSet& other);

  size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }
  auto begin() const { return calls_.begin(); }
  auto end() const { return calls_.end(); }

 private:
  std::vector<TGExpandedFunctionCallPtr> calls_;
  std::unordered_set<const TGExpandedFunctionCall*> members_;
};

/// Rule (by identity) to the calls of one macro name that it adds or removes.
using TGRuleCalls = std::unordered_map<const TGExpandedRule*, TGFunctionCallSet>;

/// What the runtime knows of one macro name.
class TGMacroInfo {
 public:
  /// Every rule that adds or removes a call of this name, each once, in the order met.
  const std::vector<TGExpandedRulePtr>& rules() const { return rules_; }
  void addRule(const TGExpandedRulePtr& rule);
  const TGRuleCalls& addMacros() const { return addMacros_; }
  const TGRuleCalls& removeMacros() const { return removeMacros_; }
  void addAddMacro(const TGExpandedFunctionCallPtr& call, const TGExpandedRulePtr& rule);
  void addRemoveMacro(const TGExpandedFunctionCallPtr& call, const TGExpandedRulePtr& rule);
  /// The call used when no rule makes one active.
  const TGExpandedFunctionCallPtr& defaultFunctionCall() const { return defaultFunctionCall_; }
  void setDefaultFunctionCall(TGExpandedFunctionCallPtr call) { defaultFunctionCall_ = std::move(call); }

 private:
  std::vector<TGExpandedRulePtr> rules_;
  std::unordered_set<const TGExpandedRule*> ruleSet_;
  TGRuleCalls addMacros_, removeMacros_;
  TGExpandedFunctionCallPtr defaultFunctionCall_;
};

/// A macro's static value with the push that follows each use of it.
class TGCachedMacro {
 public:
  TGCachedMacro(std::shared_ptr<TGPValueAndStatic> valueAndStatic, TGPValuePtr pushAfterEvaluate)
      : valueAndStatic_(std::move(valueAndStatic)), pushAfterEvaluate_(std::move(pushAfterEvaluate)) {}
  const std::shared_ptr<TGPValueAndStatic>& valueAndStatic() const { return valueAndStatic_; }
  const TGPValuePtr& pushAfterEvaluate() const { return pushAfterEvaluate_; }

 private:
  std::shared_ptr<TGPValueAndStatic> valueAndStatic_;
  TGPValuePtr pushAfterEvaluate_;
};

/// Fills the add and remove sets from a passing rule.
class TGAddRemoveSetPopulator {
 public:
  virtual ~TGAddRemoveSetPopulator() = default;
  virtual void rulePassed(const TGExpandedRule& rule, TGFunctionCallSet& add, TGFunctionCallSet& remove) = 0;
};

/// The rule's addTags and removeTags.
class TGAddRemoveTagsPopulator final : public TGAddRemoveSetPopulator {
 public:
  void rulePassed(const TGExpandedRule& rule, TGFunctionCallSet& add, TGFunctionCallSet& remove) override;
};

/// The calls of one macro name stored under the rule.
class TGAddRemoveMacrosPopulator final : public TGAddRemoveSetPopulator {
 public:
  TGAddRemoveMacrosPopulator(const TGRuleCalls& addMacros, const TGRuleCalls& removeMacros)
      : addMacros_(addMacros), removeMacros_(removeMacros) {}
  void rulePassed(const TGExpandedRule& rule, TGFunctionCallSet& add, TGFunctionCallSet& remove) override;

 private:
  const TGRuleCalls& addMacros_;
  const TGRuleCalls& removeMacros_;
};

/// Macro names being evaluated on the current path.
using TGPendingMacros = std::set<std::string, std::less<>>;
/// Function id to implementation.
using TGImplementationMap = std::unordered_map<std::string, std::shared_ptr<TGFunctionCallImplementation>>;

class TGRuntime final : public TGEventNameSource, public std::enable_shared_from_this<TGRuntime> {
 public:
  /// Nothing (after logging "resource cannot be nil") without a resource. The
  /// evaluators back the custom macro and the custom tag; the pixel tag sends
  /// through `hitSender` (nil: the process's dispatcher).
  static std::shared_ptr<TGRuntime> runtimeWithResource(TGExpandedResourcePtr resource,
                                                        std::shared_ptr<TGDataLayer> dataLayer,
                                                        std::shared_ptr<TGCustomEvaluator> functionCallMacroEvaluator,
                                                        std::shared_ptr<TGCustomEvaluator> functionCallTagEvaluator,
                                                        std::shared_ptr<TGHitSender> hitSender = nullptr);

  /// Each cache's total cost limit.
  static constexpr uint64_t cacheCostLimit() { return 1'048'576; }
  /// Macro references nest at most this deep on one path; deeper ones give the default result.
  static constexpr size_t maxMacroDepth() { return 100; }
  /// The shared result of every failure (static, TGTypes::defaultValue()).
  static const std::shared_ptr<TGPValueAndStatic>& defaultResult();

  const TGExpandedResourcePtr& resource() const { return resource_; }
  const std::shared_ptr<TGDataLayer>& dataLayer() const { return dataLayer_; }
  /// The event whose tags are being evaluated; nothing outside evaluateTags().
  std::optional<std::string> currentEventName() const override;

  /// Fires every tag the rules select for the event.
  void evaluateTags(std::string_view eventName);
  /// The macro's value now, or defaultResult().
  std::shared_ptr<TGPValueAndStatic> evaluateMacroReference(std::string_view macroName);
  /// Hands each "anExperiment:" supplemental to the experiment helper.
  void setSupplementals(const std::vector<TGPSupplemental>& supplementals);

  // Registration: raise NamedException "IllegalArgumentException" for an
  // implementation without id or with an id already in the table.
  void addMacro(std::shared_ptr<TGFunctionCallImplementation> implementation);
  void addTrackingTag(std::shared_ptr<TGFunctionCallImplementation> implementation);
  void addPredicate(std::shared_ptr<TGFunctionCallImplementation> implementation);
  static void addFunctionImplToDict(TGImplementationMap& map, std::shared_ptr<TGFunctionCallImplementation> impl);

  const TGImplementationMap& trackingTagMap() const { return trackingTagMap_; }
  const TGImplementationMap& predicateMap() const { return predicateMap_; }
  const TGImplementationMap& macroMap() const { return macroMap_; }
  const std::unordered_map<std::string, std::shared_ptr<TGMacroInfo>>& macroLookup() const { return macroLookup_; }

  /// The text of the call's "instance_name": its macro name.
  static std::string functionNameFromFunctionCall(const TGExpandedFunctionCall& call);

  /// Takes no part in evaluation; made public for runtimeWithResource().
  struct Passkey {
    explicit Passkey() = default;
  };
  TGRuntime(const Passkey&, TGExpandedResourcePtr resource, std::shared_ptr<TGDataLayer> dataLayer);

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Selection = TGSetAndStatic<TGFunctionCallSet>;

  void registerImplementations(std::shared_ptr<TGCustomEvaluator> macroEvaluator,
                               std::shared_ptr<TGCustomEvaluator> tagEvaluator, std::shared_ptr<TGHitSender> hitSender);
  void buildMacroLookup();

  Selection calculateTagsToRunForRules(const std::vector<TGExpandedRulePtr>& rules);
  Selection calculateMacrosToRunForRules(const std::vector<TGExpandedRulePtr>& rules, const TGRuleCalls& addMacros,
                                         const TGRuleCalls& removeMacros, TGPendingMacros& pending);
  Selection calculateGenericToRunForRules(const std::vector<TGExpandedRulePtr>& rules, TGPendingMacros& pending,
                                          TGAddRemoveSetPopulator& populator);
  TGBooleanAndStatic evaluatePredicatesInRule(const TGExpandedRule& rule, TGPendingMacros& pending);
  TGBooleanAndStatic evaluatePredicate(TGExpandedFunctionCall& predicate, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> evaluateMacroReferenceWithCycleDetection(std::string_view macroName,
                                                                              TGPendingMacros& pending);
  void pushUnevaluatedValueToDataLayer(const TGPValuePtr& value, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> expandMacrosForValue(const TGPValuePtr& value, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> expandListValue(const TGPValue& value, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> expandMapValue(const TGPValue& value, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> expandMacroReferenceValue(const TGPValue& value, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> expandTemplateValue(const TGPValue& value, TGPendingMacros& pending);
  std::shared_ptr<TGPValueAndStatic> executeFunction(TGExpandedFunctionCall& call,
                                                     const TGImplementationMap& implementations,
                                                     TGPendingMacros& pending);
  void setCurrentEventName(std::optional<std::string> name);

  const TGExpandedResourcePtr resource_;
  const std::shared_ptr<TGDataLayer> dataLayer_;
  std::vector<TGExpandedRulePtr> rules_;
  TGImplementationMap trackingTagMap_, predicateMap_, macroMap_;
  std::unordered_map<std::string, std::shared_ptr<TGMacroInfo>> macroLookup_;
  TGCostCache<const TGExpandedFunctionCall*, std::shared_ptr<TGPValueAndStatic>> functionCallCache_{cacheCostLimit()};
  TGCostCache<std::string, std::shared_ptr<TGCachedMacro>, StringHash> macroEvaluationCache_{cacheCostLimit()};

  std::recursive_mutex lock_;  // evaluations; property write-back
  mutable std::mutex eventNameMutex_;
  std::optional<std::string> currentEventName_;
};
