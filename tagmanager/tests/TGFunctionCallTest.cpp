/*
 * Checks the contract that function call implementations share (id, required keys, cacheability),
 * then the custom function call that passes work to host code, and last the background helper. The
 * custom call tests put a recording evaluator behind TGCustomFunctionCall and look at both what
 * the host received and what came back. Failures are expected to end in a default value or a log
 * line, not in an exception reaching the caller. The background tests run the main run loop
 * themselves, since result blocks are delivered there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/TGAsyncUtil.h"
#include "tagmanager/TGCustomFunctionCall.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGMacros.h"
#include "tagmanager/TGPredicate.h"
#include "tagmanager/TGTextMacros.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "testsupport/Waiting.h"

using platform::Dictionary;
using platform::Value;
using tgtest::params;
using tgtest::v;

namespace {

// Adds nothing to its base, which supplies logged() and complaints() for the checks on warnings.
class TGFunctionCallTest : public tgtest::CapturingLogTest {};

/// Records its calls and answers with `answer`, or raises.
class Evaluator : public TGCustomEvaluator {
 public:
  // The call is recorded before the exception is thrown, so a raising call counts as well. The
  // name is copied because a string_view does not own its text.
  Value evaluate(std::string_view name, const Dictionary& parameters) override {
    calls.emplace_back(std::string(name), parameters);
    if (raise) throw platform::NamedException("HostFailure", "the host gave up");
    return answer;
  }
  std::vector<std::pair<std::string, Dictionary>> calls;
  Value answer;
  bool raise = false;
};

// Satisfies the event macro's constructor; the table test asks for the macro's properties and does
// not evaluate it.
class NoEvent : public TGEventNameSource {
 public:
  std::optional<std::string> currentEventName() const override { return std::nullopt; }
};

}  // namespace

TEST_F(TGFunctionCallTest, EveryImplementationHasItsIdRequiredKeysAndCacheability) {
  // One expected line of the table. It owns its implementation, so the object lives as long as the
  // rows do.
  struct Row {
    std::shared_ptr<TGFunctionCallImplementation> implementation;
    const char* id;
    TGParameterKeys required;
    bool cacheable;
  };
  const TGParameterKeys args = {"arg0", "arg1"};
  // A new implementation belongs here with its id, keys and cacheability. The six rows marked
  // false must not have a result reused: the data layer, event, language, random, time and custom
  // function macros.
  const Row rows[] = {
      {std::make_shared<TGAdvertiserId>(), "_adi", {}, true},
      {std::make_shared<TGAdvertiserIdFixed>(), "_aid", {}, true},
      {std::make_shared<TGMobileAdCampaignUniqueIdMacro>(), "_awid", {}, true},
      {std::make_shared<TGAdvertisingTrackingEnabledMacro>(), "_ate", {}, true},
      {std::make_shared<TGAdCampaignClickReferrer>(), "_awcr", {"conversion_id"}, true},
      {std::make_shared<TGAppId>(), "_ai", {}, true},
      {std::make_shared<TGAppName>(), "_an", {}, true},
      {std::make_shared<TGAppVersion>(), "_av", {}, true},
      {std::make_shared<TGConstantMacro>(), "_c", {"value"}, true},
      {std::make_shared<TGContainerVersionMacro>("7"), "_ctv", {}, true},
      {std::make_shared<TGDataLayerMacro>(TGDataLayer::create()), "_v", {"name"}, false},
      {std::make_shared<TGDeviceName>(), "_dn", {}, true},
      {std::make_shared<TGEncode>(), "_enc", {"arg0"}, true},
      {std::make_shared<TGEventMacro>(std::make_shared<NoEvent>()), "_e", {}, false},
      {std::make_shared<TGRtmVersionMacro>(), "_rtmv", {}, true},
      {std::make_shared<TGHashMacro>(), "_hsh", {"arg0"}, true},
      {std::make_shared<TGJoinerMacro>(), "_jn", {"arg0"}, true},
      {std::make_shared<TGLanguage>(), "_l", {}, false},
      {std::make_shared<TGOsVersion>(), "_ov", {}, true},
      {std::make_shared<TGSdkVersion>(), "_sv", {}, true},
      {std::make_shared<TGPlatform>(), "_p", {}, true},
      {std::make_shared<TGRandom>(), "_r", {}, false},
      {std::make_shared<TGRegexGroup>(), "_reg", args, true},
      {std::make_shared<TGResolution>(), "_rs", {}, true},
      {std::make_shared<TGRuntimeVersion>(), "_rv", {}, true},
      {std::make_shared<TGTime>(), "_t", {}, false},
      {std::make_shared<TGCustomFunctionCall>(nullptr), "_func", {"function_call_macro_name"}, false},
      {std::make_shared<TGContains>(), "_cn", args, true},
      {std::make_shared<TGEndsWith>(), "_ew", args, true},
      {std::make_shared<TGEquals>(), "_eq", args, true},
      {std::make_shared<TGStartsWith>(), "_sw", args, true},
      {std::make_shared<TGRegex>(), "_re", args, true},
      {std::make_shared<TGGreaterEquals>(), "_ge", args, true},
      {std::make_shared<TGGreaterThan>(), "_gt", args, true},
      {std::make_shared<TGLessEquals>(), "_le", args, true},
      {std::make_shared<TGLessThan>(), "_lt", args, true},
  };
  std::set<std::string> ids;
  for (const Row& row : rows) {
    // Read through the base class, as a caller that knows no concrete type would do.
    const TGFunctionCallImplementation& f = *row.implementation;
    EXPECT_EQ(f.instanceFunctionId(), row.id);
    // insert() reports false in its second part when the id is already in the set, so two
    // implementations sharing an id fail here.
    EXPECT_TRUE(ids.insert(f.instanceFunctionId()).second) << row.id << " twice";
    EXPECT_EQ(f.requiredKeys(), row.required) << row.id;
    EXPECT_EQ(f.isCacheable(), row.cacheable) << row.id;
  }
}

// Extra keys do no harm, while one missing key is enough to fail: "arg0" with "function" lacks
// "arg1", so the two-argument predicate says no. With nothing required, even an empty set passes.
TEST_F(TGFunctionCallTest, RequiredKeysMustAllBeAmongTheParameters) {
  TGContains contains;  // requires arg0 and arg1
  TGPlatform platform;  // requires nothing
  struct Case {
    TGParameterKeys keys;
    bool twoArgs, none;
  } cases[] = {
      {{"arg0", "arg1", "function"}, true, true},
      {{"arg0", "arg1"}, true, true},
      {{"arg0", "function"}, false, true},
      {{"arg1"}, false, true},
      {{}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains.hasRequiredKeys(c.keys), c.twoArgs);
    EXPECT_EQ(platform.hasRequiredKeys(c.keys), c.none);
    TGFunctionParameters p;
    for (const std::string& key : c.keys) p[key] = v("x");
    // The same question through the overload that takes the parameters themselves. Each value is a
    // plain "x", as the answer depends on the keys.
    EXPECT_EQ(contains.hasRequiredKeys(p), c.twoArgs);
  }
  EXPECT_EQ(TGFunctionCallImplementation::functionKey(), "function");
  EXPECT_EQ(TGFunctionCallImplementation::instanceNameKey(), "instance_name");
  EXPECT_EQ(TGFunctionCallImplementation::notDefaultMacroKey(), "not_default_macro");
}

// MARK: - The custom function call

TEST_F(TGFunctionCallTest, CustomCallHandsTheNameAndAdditionalParametersToTheHost) {
  auto evaluator = std::make_shared<Evaluator>();
  evaluator->answer = Value(Dictionary{{"ok", Value(int64_t{1})}});
  TGCustomFunctionCall call(evaluator);
  // The "function" entry is part of the parameters here but must not reach the host, which gets
  // just the content of "additional_params".
  TGPValuePtr result = call.evaluate(params({
      {"function_call_macro_name", v("track")},
      {"additional_params", v(Value(Dictionary{{"a", Value("x")}, {"b", Value(int64_t{2})}}))},
      {"function", TGTypes::functionIdToValue("_func")},
  }));
  ASSERT_EQ(evaluator->calls.size(), 1u);
  EXPECT_EQ(evaluator->calls[0].first, "track");
  EXPECT_EQ(evaluator->calls[0].second, (Dictionary{{"a", Value("x")}, {"b", Value(int64_t{2})}}));
  // The host's answer was turned into a tag manager value; converting it back must give the same
  // map.
  EXPECT_EQ(TGTypes::valueToObject(result.get()), Value(Dictionary{{"ok", Value(int64_t{1})}}));

  // Without additional parameters the host gets an empty map.
  call.evaluate(params({{"function_call_macro_name", v(Value(int64_t{5}))}}));
  ASSERT_EQ(evaluator->calls.size(), 2u);
  // A name that is not text is passed on in its text form, so the integer 5 arrives as "5".
  EXPECT_EQ(evaluator->calls[1].first, "5");
  EXPECT_TRUE(evaluator->calls[1].second.empty());
  // Leaving out the additional parameters is legal, so no complaint may be logged.
  EXPECT_EQ(complaints(), 0u);
}

TEST_F(TGFunctionCallTest, CustomCallFailuresGiveTheDefaultValue) {
  auto evaluator = std::make_shared<Evaluator>();
  TGCustomFunctionCall call(evaluator);

  // Host code that raises: logged, the default value, nothing escapes.
  evaluator->raise = true;
  TGPValuePtr result = call.evaluate(params({{"function_call_macro_name", v("boom")}}));
  EXPECT_TRUE(tgtest::isDefault(result));
  // The default value is a string value, not a null pointer, so a caller can read the result of a
  // failed call like that of a good one.
  EXPECT_EQ(result->type(), TGPValue::String);
  EXPECT_EQ(result->string(), "");
  EXPECT_EQ(logged("RuleTagManager warning: Custom macro/tag boom threw exception the host gave up"), 1u);

  // Additional parameters that are no map: the host is not called.
  evaluator->raise = false;
  // The raising call above was recorded too; without clearing it, the check that the host was not
  // called would fail.
  evaluator->calls.clear();
  result = call.evaluate(
      params({{"function_call_macro_name", v("m")}, {"additional_params", v(Value(platform::Array{Value("a")}))}}));
  EXPECT_TRUE(tgtest::isDefault(result));
  EXPECT_TRUE(evaluator->calls.empty());
  EXPECT_EQ(logged("FunctionCallMacro: expected additional_params to be a map."), 1u);

  // A result that has no value form, and no evaluator at all.
  evaluator->answer = Value(platform::Data::fromString("bytes"));
  // Here the host is called and answers normally, but raw data cannot be converted, so the result
  // falls back to the default.
  EXPECT_TRUE(tgtest::isDefault(call.evaluate(params({{"function_call_macro_name", v("m")}}))));
  call.setFunctionCallEvaluator(nullptr);
  EXPECT_TRUE(tgtest::isDefault(call.evaluate(params({{"function_call_macro_name", v("m")}}))));
}

// MARK: - Background work

TEST_F(TGFunctionCallTest, AsyncWorkReportsItsResultOnTheMainThread) {
  // These are written by the result block on the main thread, which is also the thread that runs
  // this test, so they need no lock.
  Value seen;
  bool onMain = false;
  bool done = false;
  TGAsyncUtil::invokeAsync([] { return Value("result"); },
                           [&](const Value& result) {
                             seen = result;
                             onMain = platform::RunLoop::main().isCurrent();
                             // Set last, so the other two are filled in by the time the wait below
                             // ends.
                             done = true;
                           });
  // The result block is queued for the main thread, so the loop has to run here; merely blocking
  // would keep the block from ever being called.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return done; }, waiting::kTimeout));
  EXPECT_EQ(seen, Value("result"));
  EXPECT_TRUE(onMain);

  // Without a result block the work still runs.
  waiting::Gate ran;
  TGAsyncUtil::invokeAsync([&] {
    ran.open();
    return Value();
  });
  // With no result block there is nothing to wait for on the main loop, so the work itself opens
  // the gate. This thread is blocked meanwhile, so the work cannot depend on it.
  EXPECT_TRUE(ran.wait());
}

TEST_F(TGFunctionCallTest, AsyncWorkThatRaisesIsLoggedAndSkipsItsResultBlock) {
  // One serial queue: the first work's result block, had it one, would reach
  // the main queue before the second's.
  auto queue = platform::DispatchQueue::serial("tagmanager.test.async");
  std::vector<std::string> results;
  // The return type is spelled out because a lambda that just throws would be deduced to return
  // void.
  TGAsyncUtil::invokeAsync(
      queue, []() -> Value { throw platform::NamedException("Whatever", "the work failed"); },
      [&](const Value&) { results.emplace_back("first"); });
  // A standard exception this time: it must be caught and logged with its message just like the
  // platform's own kind.
  TGAsyncUtil::invokeAsync(
      queue, []() -> Value { throw std::runtime_error("plain failure"); },
      [&](const Value&) { results.emplace_back("second"); });
  TGAsyncUtil::invokeAsync(
      queue, [] { return Value(); }, [&](const Value&) { results.emplace_back("third"); });
  // Stops at the first result of whichever work delivers one, so a block wrongly run for a failed
  // work would show up in the comparison below.
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !results.empty(); }, waiting::kTimeout));
  // The third work also proves that the queue goes on after two works have thrown.
  EXPECT_EQ(results, std::vector<std::string>{"third"});
  EXPECT_EQ(logged("RuleTagManager error: Caught exception: the work failed"), 1u);
  EXPECT_EQ(logged("RuleTagManager error: Caught exception: plain failure"), 1u);
}
