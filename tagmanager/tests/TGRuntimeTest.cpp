// The rule and macro runtime, on small resources built in code.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGRuntime.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"

namespace {

using tgtest::list;
using tgtest::macroReference;
using tgtest::map;
using tgtest::v;

TGPValuePtr fn(std::string_view id) { return TGTypes::functionIdToValue(id); }

using Properties = std::vector<std::pair<std::string, TGPValuePtr>>;

// Builds a call from key and value pairs. Without a push value the call has nothing to push after
// it is evaluated.
TGExpandedFunctionCallPtr call(const Properties& properties, TGPValuePtr push = nullptr) {
  auto builder = TGExpandedFunctionCall::builder();
  for (const auto& [key, value] : properties) builder.addPropertyWithValue(value, key);
  builder.setPushAfterEvaluate(std::move(push));
  return builder.build();
}

/// A constant macro call.
TGExpandedFunctionCallPtr constant(const std::string& name, TGPValuePtr value, TGPValuePtr push = nullptr) {
  return call({{"function", fn("_c")}, {"instance_name", v(name.c_str())}, {"value", std::move(value)}},
              std::move(push));
}

/// A predicate comparing two values as texts.
TGExpandedFunctionCallPtr equals(TGPValuePtr a, TGPValuePtr b) {
  return call({{"function", fn("_eq")}, {"arg0", std::move(a)}, {"arg1", std::move(b)}});
}

/// Counts its evaluations and answers the text of "arg0" (or "n"); cacheable.
class CountingMacro : public TGFunctionCallImplementation {
 public:
  // The empty list means that no key is required, so a call without "arg0" still reaches evaluate.
  CountingMacro() : TGFunctionCallImplementation("_tell", {}) {}
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override {
    ++count;
    auto it = parameters.find("arg0");
    return it == parameters.end() ? v("n") : it->second;
  }
  // Lets the runtime keep a result whose parameters are static, which is why count can stay below
  // the number of requests.
  bool isCacheable() const override { return true; }
  // Atomic because ThreadsEvaluateMacrosAndTagsAtOnce evaluates this macro from two threads.
  std::atomic<int> count{0};
};

/// Records the "name" of each firing.
class RecordingTag : public TGFunctionCallImplementation {
 public:
  // "name" is a required key. The runtime checks the keys before it evaluates a call, so
  // at("name") below finds its entry.
  RecordingTag() : TGFunctionCallImplementation("_rec", {"name"}) {}
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override {
    // Guards fired, since several threads can fire tags at once.
    std::lock_guard lock(mutex);
    fired.emplace_back(TGTypes::valueToString(parameters.at("name").get()).stringView());
    return TGTypes::defaultValue();
  }
  bool isCacheable() const override { return false; }
  std::vector<std::string> takeFired() {
    std::lock_guard lock(mutex);
    // Hands over the list and empties it under one lock, so no firing is lost or reported twice
    // between two calls.
    return std::exchange(fired, {});
  }
  std::mutex mutex;
  std::vector<std::string> fired;
};

TGExpandedFunctionCallPtr tag(const char* name) { return call({{"function", fn("_rec")}, {"name", v(name)}}); }

class TGRuntimeTest : public tgtest::CapturingLogTest {
 protected:
  // Prints the captured log of a failed test, before the base class is torn down.
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log.lines()) std::cerr << "log: " << line << "\n";
    CapturingLogTest::TearDown();
  }
  // Each runtime made in one test shares the fixture's data layer, counter and recorder, so
  // counts, firings and pushed values carry over from one runtime to the next. Counter and
  // recorder are registered after creation, next to the built-in functions.
  std::shared_ptr<TGRuntime> make(const std::vector<TGExpandedRulePtr>& rules,
                                  const std::vector<TGExpandedFunctionCallPtr>& macros) {
    auto builder = TGExpandedResource::builder();
    for (const auto& rule : rules) builder.addRule(rule);
    for (const auto& macro : macros) builder.addMacro(macro);
    builder.setVersion("7");
    auto runtime = TGRuntime::runtimeWithResource(builder.build(), dataLayer, nullptr, nullptr);
    runtime->addMacro(counter);
    runtime->addTrackingTag(recorder);
    return runtime;
  }
  std::string eval(TGRuntime& runtime, std::string_view name) {
    return tgtest::show(runtime.evaluateMacroReference(name)->value());
  }
  bool isDefaultResult(TGRuntime& runtime, std::string_view name) {
    // Compares with the one shared default result, not with its text. A macro that really
    // evaluates to the same text would not pass for it.
    return runtime.evaluateMacroReference(name) == TGRuntime::defaultResult();
  }

  std::shared_ptr<TGDataLayer> dataLayer = TGDataLayer::create();
  std::shared_ptr<CountingMacro> counter = std::make_shared<CountingMacro>();
  std::shared_ptr<RecordingTag> recorder = std::make_shared<RecordingTag>();
};

TEST_F(TGRuntimeTest, CreationFillsTheTablesAndRefusesBadRegistrations) {
  // A missing resource is logged and answered with null, while the bad registrations further down
  // raise exceptions.
  EXPECT_EQ(TGRuntime::runtimeWithResource(nullptr, dataLayer, nullptr, nullptr), nullptr);
  EXPECT_EQ(logged("RuleTagManager error: resource cannot be nil"), 1u);

  auto runtime = make({}, {});
  EXPECT_EQ(runtime->predicateMap().size(), 9u);
  EXPECT_EQ(runtime->macroMap().size(), 28u);  // 27 built in and the counter
  for (const char* id : {"_func", "_img", "_dlw", "_ua", "_rec"})
    EXPECT_TRUE(runtime->trackingTagMap().contains(id)) << id;
  EXPECT_EQ(eval(*runtime, "unknown"), "default");
  EXPECT_EQ(logged("RuleTagManager error: Invalid macro: unknown"), 1u);

  // Gives the exception as "name: reason", or "nothing" if the registration went through, so that
  // both outcomes can be compared as text.
  auto raised = [&](std::shared_ptr<TGFunctionCallImplementation> impl) -> std::string {
    try {
      runtime->addMacro(std::move(impl));
    } catch (const platform::NamedException& e) {
      return e.name() + ": " + e.reason();
    }
    return "nothing";
  };
  // make() has already registered the counter under "_tell", so a second object with that id is
  // refused.
  EXPECT_EQ(raised(std::make_shared<CountingMacro>()), "IllegalArgumentException: Duplicate function type name: _tell");
  class NoId : public TGFunctionCallImplementation {
   public:
    NoId() : TGFunctionCallImplementation("", {}) {}
    TGPValuePtr evaluate(const TGFunctionParameters&) override { return TGTypes::defaultValue(); }
    bool isCacheable() const override { return true; }
  };
  EXPECT_EQ(raised(std::make_shared<NoId>()), "IllegalArgumentException: instanceFunctionId should be set");
}

TEST_F(TGRuntimeTest, RulesSelectTagsAndRemovalWins) {
  auto always = tag("alltid"), contested = tag("omstridt"), onClick = tag("klikk");
  auto event = call({{"function", fn("_e")}, {"instance_name", v("hendelse")}});
  auto adds = TGExpandedRule::builder();
  // This rule and the removing one have no predicates, so they apply to every event.
  adds.addAddTag(always);
  adds.addAddTag(contested);
  auto removes = TGExpandedRule::builder();
  removes.addRemoveTag(contested);
  auto clicks = TGExpandedRule::builder();
  // The macro "hendelse" gives the name of the current event, so this rule applies only while
  // "klikk" is being evaluated.
  clicks.addPositivePredicate(equals(macroReference("hendelse"), v("klikk")));
  clicks.addAddTag(onClick);
  auto addRule = adds.build(), removeRule = removes.build(), clickRule = clicks.build();

  // Both orders of the rules must give the same tags: "omstridt" is added by one rule and removed
  // by another, and it stays out whichever comes first.
  for (const auto& rules : {std::vector{addRule, removeRule, clickRule}, std::vector{clickRule, removeRule, addRule}}) {
    auto runtime = make(rules, {event});
    runtime->evaluateTags("klikk");
    auto fired = recorder->takeFired();
    // Sorted because the test does not depend on the order in which tags fire.
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<std::string>{"alltid", "klikk"}));
    runtime->evaluateTags("vis");
    EXPECT_EQ(recorder->takeFired(), std::vector<std::string>{"alltid"});
    // The event name is set only while evaluateTags runs and is gone afterwards.
    EXPECT_EQ(runtime->currentEventName(), std::nullopt);
  }
  EXPECT_EQ(complaints(), 0u);
}

// A built-in tag, fed through a macro: the data-layer write pushes the event's name.
TEST_F(TGRuntimeTest, BuiltInTagsFireWithExpandedParameters) {
  auto event = call({{"function", fn("_e")}, {"instance_name", v("hendelse")}});
  // The reference sits inside a map inside a list, so the mark contains_references is set on both
  // levels.
  TGPValue entry;  // {"siste": <hendelse>}, a map holding a reference
  entry.set_type(TGPValue::Map);
  entry.set_contains_references(true);
  *entry.add_map_key() = *v("siste");
  *entry.add_map_value() = *macroReference("hendelse");
  TGPValue items;
  items.set_type(TGPValue::List);
  items.set_contains_references(true);
  *items.add_list_item() = entry;
  auto rule = TGExpandedRule::builder();
  rule.addAddTag(call({{"function", fn("_dlw")}, {"value", std::make_shared<TGPValue>(items)}}));
  auto runtime = make({rule.build()}, {event});
  runtime->evaluateTags("lagret");
  EXPECT_EQ(dataLayer->get("siste"), platform::Value("lagret"));
  // A second event with another name shows that the parameters are expanded anew each time and not
  // kept from the first firing.
  runtime->evaluateTags("slettet");
  EXPECT_EQ(dataLayer->get("siste"), platform::Value("slettet"));
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGRuntimeTest, UnknownFunctionsAndMissingKeysGiveTheDefault) {
  auto unknownTag = call({{"function", fn("_ukjent")}, {"name", v("x")}});
  auto noKeys = call({{"function", fn("_c")}, {"instance_name", v("tom")}});
  auto noFunction = call({{"instance_name", v("ingen")}});
  auto rule = TGExpandedRule::builder();
  // The tag without an implementation is added first, to show that its failure does not keep the
  // next one from firing.
  rule.addAddTag(unknownTag);
  rule.addAddTag(tag("ok"));
  auto runtime =
      make({rule.build()}, {noKeys, noFunction, call({{"function", fn("_ukjent")}, {"instance_name", v("ukjent")}})});
  runtime->evaluateTags("e");
  EXPECT_EQ(recorder->takeFired(), std::vector<std::string>{"ok"});
  EXPECT_EQ(logged("RuleTagManager error: _ukjent has no backing implementation."), 1u);
  EXPECT_TRUE(isDefaultResult(*runtime, "ukjent"));
  EXPECT_TRUE(isDefaultResult(*runtime, "tom"));
  // The complaint lists the keys the function requires and those the call had: "tom" names its
  // function and itself but lacks "value".
  EXPECT_EQ(logged("RuleTagManager error: Incorrect keys for function _c required (\n    value\n) had (\n    "
                   "function,\n    instance_name\n)"),
            1u);
  EXPECT_TRUE(isDefaultResult(*runtime, "ingen"));
  EXPECT_EQ(logged("RuleTagManager error: No function id in properties"), 1u);
}

TEST_F(TGRuntimeTest, DefaultCallsActiveCallsAndNotDefaultMacros) {
  auto first = constant("x", v("1")), last = constant("x", v("2"));
  auto marked = call({{"function", fn("_c")},
                      {"instance_name", v("y")},
                      {"value", v("3")},
                      {"not_default_macro", tgtest::boolValue(true)}});
  auto activeA = constant("m", v("a")), activeB = constant("m", v("b"));
  auto never = TGExpandedRule::builder();
  // "1" and "2" are never equal, so this rule never activates the macro "y".
  never.addPositivePredicate(equals(v("1"), v("2")));
  never.addAddMacro(marked);
  auto both = TGExpandedRule::builder();
  both.addAddMacro(activeA);
  both.addAddMacro(activeB);
  // No rule names the two calls of "x", so a default is chosen among them. "y" is marked as no
  // default and its rule does not apply, which leaves it without a call. Both calls of "m" are
  // made active by a rule without predicates.
  auto runtime = make({never.build(), both.build()}, {first, last, marked, activeA, activeB});

  EXPECT_EQ(eval(*runtime, "x"), "2");  // the last unmarked call of the name
  EXPECT_TRUE(isDefaultResult(*runtime, "y"));
  // Among several active calls the first one is used, with a warning, whereas among default calls
  // the last one counts.
  EXPECT_EQ(eval(*runtime, "m"), "a");
  EXPECT_EQ(logged("RuleTagManager warning: Multiple macros active for macroName m"), 1u);
  // A static value is cached: the warning is not repeated.
  EXPECT_EQ(eval(*runtime, "m"), "a");
  EXPECT_EQ(logged("RuleTagManager warning: Multiple macros active for macroName m"), 1u);
}

TEST_F(TGRuntimeTest, MacroCyclesGiveTheDefaultAndLogOncePerDetection) {
  auto self = constant("selv", macroReference("selv"));
  auto b = constant("b", macroReference("c")), c = constant("c", macroReference("d")),
       d = constant("d", macroReference("b"));
  auto runtime = make({}, {self, b, c, d});
  EXPECT_TRUE(isDefaultResult(*runtime, "selv"));
  EXPECT_EQ(logged("Macro cycle detected.  Current macro reference: selv.  Previous macro reference: (\n    selv\n)."),
            1u);
  // The name asked for is not pending itself: the cycle shows when its first reference comes round again.
  EXPECT_TRUE(isDefaultResult(*runtime, "b"));
  // The names are listed in alphabetical order, not in the order of the visit. Asking for "b"
  // leads to c, d and b, and then to c a second time, where the cycle is found.
  EXPECT_EQ(logged("Macro cycle detected.  Current macro reference: c.  Previous macro reference: (\n    b,\n    c,\n "
                   "   d\n)."),
            1u);
  // The shorter text matches the lines of both cycles, so two in all means one for each request.
  EXPECT_EQ(logged("Macro cycle detected."), 2u);
}

TEST_F(TGRuntimeTest, StaticResultsAreComputedOnceAndTimeAndRandomEveryTime) {
  auto fixed = call({{"function", fn("_tell")}, {"instance_name", v("fast")}, {"arg0", v("ja")}});
  // "tid" and "terning" read the time and a random number through other macros. Results that
  // differ each time make their callers non-static as well, although _tell itself is cacheable.
  auto timed = call({{"function", fn("_tell")}, {"instance_name", v("tid")}, {"arg0", macroReference("klokke")}});
  auto random = call({{"function", fn("_tell")}, {"instance_name", v("terning")}, {"arg0", macroReference("slump")}});
  // A list holding a macro reference is never static, even of a static macro.
  auto listed = call({{"function", fn("_tell")},
                      {"instance_name", v("liste")},
                      {"arg0", TGTypes::templateToValue(std::vector{v("a"), macroReference("fast")})}});
  auto runtime = make({}, {fixed, timed, random, listed, call({{"function", fn("_t")}, {"instance_name", v("klokke")}}),
                           call({{"function", fn("_r")}, {"instance_name", v("slump")}})});
  for (const char* name : {"fast", "tid", "terning", "liste"})
    for (int i = 0; i < 3; ++i) runtime->evaluateMacroReference(name);
  // One evaluation for "fast", kept after the first, and three each for the other names. The last
  // 0 stands for "fast" being read inside "liste", which uses the kept result.
  EXPECT_EQ(counter->count, 1 + 3 + 3 + 3 + 0);
  EXPECT_EQ(eval(*runtime, "fast"), "ja");
  EXPECT_TRUE(runtime->evaluateMacroReference("fast")->isStatic());
  EXPECT_FALSE(runtime->evaluateMacroReference("tid")->isStatic());
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGRuntimeTest, PushAfterEvaluatePushesEachMapOfAList) {
  auto pushes = v(list({map({{"a", platform::Value(1)}}), platform::Value("x"), map({{"b", platform::Value(2)}})}));
  auto runtime = make({}, {constant("p", v("verdi"), pushes)});
  EXPECT_EQ(eval(*runtime, "p"), "verdi");
  EXPECT_EQ(dataLayer->get("a"), platform::Value(1));
  EXPECT_EQ(dataLayer->get("b"), platform::Value(2));
  // The text between the two maps is skipped with a warning, and the map after it is still pushed.
  EXPECT_EQ(logged("RuleTagManager warning: pushAfterEvaluate: value not a Map or List"), 1u);
  // The cached macro pushes again.
  dataLayer->push(platform::Dictionary{{"a", platform::Value(0)}});
  // "a" was set back to 0 just before, so finding 1 again proves a second push, although the
  // macro's value itself comes from the cache.
  EXPECT_EQ(eval(*runtime, "p"), "verdi");
  EXPECT_EQ(dataLayer->get("a"), platform::Value(1));
}

TEST_F(TGRuntimeTest, UnevenMapsAndLongChainsGiveTheDefault) {
  // One key and no value: a map like this cannot be expanded, and the macro that holds it gives
  // the default.
  TGPValue uneven;
  uneven.set_type(TGPValue::Map);
  uneven.set_contains_references(true);
  *uneven.add_map_key() = *v("k");
  auto runtime = make({}, {constant("skjev", std::make_shared<TGPValue>(uneven))});
  EXPECT_TRUE(isDefaultResult(*runtime, "skjev"));
  EXPECT_EQ(logged("RuleTagManager error: Invalid serving value"), 1u);

  // 100,000 macros each naming the next.
  std::vector<TGExpandedFunctionCallPtr> chain;
  chain.reserve(100'000);
  for (int i = 0; i < 100'000; ++i)
    chain.push_back(
        constant("m" + std::to_string(i), i + 1 < 100'000 ? macroReference("m" + std::to_string(i + 1)) : v("slutt")));
  auto longRuntime = make({}, chain);
  EXPECT_TRUE(isDefaultResult(*longRuntime, "m0"));
  // The name asked for, m0, does not count, so m1 to m100 fill the 100 levels and m101 is refused.
  // The message appears once, although all the macros on the way back up fail with it.
  EXPECT_EQ(logged("Macro references nested deeper than 100 levels at: m101"), 1u);
  // Ten macros, m99990 to m99999, are well within the limit. The length of the whole chain does
  // not matter, only the distance from the name asked for.
  EXPECT_EQ(eval(*longRuntime, "m99990"), "slutt");
}

// The limits concern depth, not width. Each reference is finished before the next one starts, so
// the same name 100,000 times side by side is neither deep nesting nor a cycle.
TEST_F(TGRuntimeTest, WideTemplatesExpand) {
  // A template of 100,000 references to one macro.
  std::vector<TGPValuePtr> tokens(100'000, macroReference("m99999"));
  auto wide = make({}, {constant("m99999", v("x")), constant("bred", TGTypes::templateToValue(tokens))});
  EXPECT_EQ(eval(*wide, "bred"), std::string(100'000, 'x'));
}

TEST_F(TGRuntimeTest, ExperimentSupplementalsReachTheDataLayer) {
  auto runtime = make({}, {});
  TGPSupplemental experiment, other;
  experiment.set_name("anExperiment:1");
  *experiment.mutable_experiment_supplemental()->add_value_to_push() = *v(map({{"eksperiment", platform::Value(1)}}));
  other.set_name("annet");
  *other.mutable_experiment_supplemental()->add_value_to_push() = *v(map({{"annet", platform::Value(1)}}));
  // Both entries carry a value to push, but only the one named "anExperiment:1" reaches the data
  // layer.
  runtime->setSupplementals({experiment, other});
  EXPECT_EQ(dataLayer->get("eksperiment"), platform::Value(1));
  EXPECT_TRUE(dataLayer->get("annet").isNil());
}

// Run under a ThreadSanitizer build to check the locking; here it must at least finish clean.
TEST_F(TGRuntimeTest, ThreadsEvaluateMacrosAndTagsAtOnce) {
  auto event = call({{"function", fn("_e")}, {"instance_name", v("hendelse")}});
  // "ekko" holds a reference inside a template, so it is never static and is evaluated on every
  // pass, which keeps both threads at work in the runtime.
  auto echo = call({{"function", fn("_tell")},
                    {"instance_name", v("ekko")},
                    {"arg0", TGTypes::templateToValue(std::vector{v("e:"), macroReference("fast")})}});
  auto rule = TGExpandedRule::builder();
  rule.addPositivePredicate(equals(macroReference("hendelse"), v("klikk")));
  rule.addAddTag(tag("t"));
  auto runtime = make({rule.build()}, {event, echo, constant("fast", v("1"))});
  std::vector<std::thread> threads;
  threads.reserve(2);
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        runtime->evaluateTags("klikk");
        EXPECT_EQ(eval(*runtime, "ekko"), "e:1");
      }
    });
  // Joining comes before the count, so that all firings are in, and before the end of the test,
  // because the threads use its local variables by reference.
  for (auto& thread : threads) thread.join();
  // Two threads with 200 events each: every evaluation fires the tag exactly once, even while the
  // other thread is evaluating its own event.
  EXPECT_EQ(recorder->takeFired().size(), 400u);
}

}  // namespace
