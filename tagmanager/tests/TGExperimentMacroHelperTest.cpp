/*
 * Drives TGExperimentMacroHelper through a real data layer and database store, and checks what it
 * leaves in memory, in the log and on disk. A test fills one supplemental message by way of
 * experiment() and random(), hands it over with apply(), then reads back through the data layer,
 * the recorder and sql(). The store works on its own operation queue, so that queue has to be
 * drained before the database is read. The virtual clock stays at its starting date, which lets
 * expiry times be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/OperationQueue.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TGExperimentMacroHelper.h"
#include "tagmanager/tests/TGDataLayerTestSupport.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"
#include "testsupport/ScopedSandbox.h"

using platform::Dictionary;
using platform::Value;
using tgtest::v;

namespace {

/// A data layer on a real store ("tagmanager.db" in a fresh sandbox) at a fixed date.
class TGExperimentTest : public tgtest::CapturingLogTest {
 protected:
  // The recorder is registered before a test pushes anything, so it also hears the pushes that set
  // up the starting values.
  void SetUp() override {
    CapturingLogTest::SetUp();
    store =
        TGDataLayerPersistentStoreImpl::create("tagmanager.db", 2000, platform::OperationQueue::create("store"), clock);
    dataLayer = TGDataLayer::create(store);
    dataLayer->registerListener(recorder);
  }

  // A null key leaves the field unset, which is how the missing-key case is built. The returned
  // entry is the one inside the message, so a lifetime or the retain flag can still be set on it.
  TGPAnExperimentRandom& random(const char* key, int64_t min, int64_t max) {
    TGPAnExperimentRandom& entry = *experiment().add_experiment_random();
    if (key) entry.set_key(key);
    entry.set_min_random(min);
    entry.set_max_random(max);
    return entry;
  }
  TGPAnExperimentSupplemental& experiment() { return *supplemental.mutable_experiment_supplemental(); }
  void apply() {
    TGExperimentMacroHelper::handleExperimentSupplemental(*dataLayer, supplemental);
    store->operationQueue()->waitUntilAllOperationsAreFinished();
  }
  // Asks the database file through a separate sqlite3 process, so the answer is what was written,
  // not what the store holds in memory. Rows come back one to a line with "|" between columns.
  std::string sql(const std::string& statements) const {
    auto [out, status] =
        tgtest::run("sqlite3 -batch '" + platform::Sandbox::libraryDirectory() + "/tagmanager.db'", statements);
    EXPECT_EQ(status, 0) << statements;
    return out;
  }
  // Rounds instead of truncating, because the date is a floating-point number of seconds:
  // 1767225600 gives 1767225600000.
  int64_t nowMillis() const { return std::llround(clock->date().secondsSince1970() * 1000); }

  // Declared ahead of the store and the data layer, so it is destroyed after them.
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create(platform::Date(1767225600));
  std::shared_ptr<TGDataLayerPersistentStoreImpl> store;
  std::shared_ptr<TGDataLayer> dataLayer;
  std::shared_ptr<tgtest::Recorder> recorder = std::make_shared<tgtest::Recorder>();
  TGPSupplemental supplemental;
};

}  // namespace

TEST_F(TGExperimentTest, RandomValuesWithinTheirBoundsReachTheDataLayerAndTheStore) {
  // Starting values for the retain cases, all drawn from 0 to 10: 7 is in range and stays, 11 is
  // out of range, and the text "7" is not a number, so the last two are drawn anew.
  dataLayer->push({{"exp", Value(Dictionary{{"kept", Value(int64_t{7})},
                                            {"high", Value(int64_t{11})},
                                            {"text", Value("7")},
                                            {"bad", Value("before")}})}});
  // Equal bounds are valid and give that very number.
  random("exp.five", 5, 5).set_lifetime_in_milliseconds(3600000);
  for (int i = 0; i < 20; ++i) random(("bit.b" + std::to_string(i)).c_str(), 0, 1);
  auto& kept = random("exp.kept", 0, 10);
  kept.set_retain_original_value(true);
  kept.set_lifetime_in_milliseconds(7200000);
  random("exp.high", 0, 10).set_retain_original_value(true);
  random("exp.text", 0, 10).set_retain_original_value(true);
  // A minimum above the maximum is refused, and the key keeps "before".
  random("exp.bad", 10, 1);
  random(nullptr, 1, 1);
  random("exp.after", 3, 3);  // after the bad entries, still applied
  // The distance between these bounds does not fit in a signed 64-bit integer, so the draw must
  // not compute it as one.
  random("exp.wide", INT64_MIN, INT64_MAX);
  random("exp.top", INT64_MAX - 5, INT64_MAX);
  random("exp.bottom", INT64_MIN, INT64_MIN + 5);
  apply();

  EXPECT_EQ(dataLayer->get("exp.five"), Value(int64_t{5}));
  // The upper bound is exclusive, so 0 to 1 can give just 0. Twenty keys make a wrongly inclusive
  // bound very unlikely to pass by luck.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(dataLayer->get("bit.b" + std::to_string(i)), Value(int64_t{0}));
  EXPECT_EQ(dataLayer->get("exp.kept"), Value(int64_t{7}));
  for (const char* key : {"exp.high", "exp.text"}) {
    const Value drawn = dataLayer->get(key);
    ASSERT_TRUE(drawn.isNumber()) << key;
    EXPECT_GE(drawn.asNumber()->int64Value(), 0) << key;
    EXPECT_LT(drawn.asNumber()->int64Value(), 10) << key;
  }
  EXPECT_EQ(dataLayer->get("exp.bad"), Value("before"));
  EXPECT_EQ(dataLayer->get("exp.after"), Value(int64_t{3}));
  EXPECT_TRUE(dataLayer->get("exp.wide").isNumber());
  const int64_t top = dataLayer->get("exp.top").asNumber()->int64Value();
  EXPECT_TRUE(top >= INT64_MAX - 5 && top < INT64_MAX) << top;
  const int64_t bottom = dataLayer->get("exp.bottom").asNumber()->int64Value();
  EXPECT_TRUE(bottom >= INT64_MIN && bottom < INT64_MIN + 5) << bottom;
  EXPECT_EQ(logged("RuleTagManager warning: AnExperimentRandom: random range invalid"), 1u);
  EXPECT_EQ(logged("RuleTagManager warning: AnExperimentRandom: No key"), 1u);

  // The retained value is pushed again, with its lifetime.
  bool keptAgain = false;
  // The opening push also carries 7 but no lifetime, so it leaves the flag false; a later update
  // with both turns it true.
  for (const Dictionary& update : recorder->updates()) {
    if (update["exp"]["kept"] == Value(int64_t{7})) keptAgain = update["rtm"]["lifetime"] == Value(int64_t{7200000});
  }
  EXPECT_TRUE(keptAgain);

  // Only the entries with a lifetime are stored, each until now + its lifetime.
  EXPECT_EQ(sql("SELECT key, expires FROM datalayer ORDER BY key;"),
            "exp.five|" + std::to_string(nowMillis() + 3600000) + "\nexp.kept|" +
                std::to_string(nowMillis() + 7200000) + "\n");
}

TEST_F(TGExperimentTest, ClearsAndPushesBeforeTheRandomValues) {
  dataLayer->push({{"old", Value(Dictionary{{"x", Value(int64_t{1})}})},
                   {"oldish", Value(int64_t{2})},
                   {"rtm", Value(Dictionary{{"lifetime", Value("1h")}})}});
  // This push does not go through apply(), so the queue is drained here before the rows are read.
  store->operationQueue()->waitUntilAllOperationsAreFinished();
  // Nested maps are stored flattened, one row per leaf, and the "rtm" lifetime gets no row itself.
  ASSERT_EQ(sql("SELECT key FROM datalayer ORDER BY key;"), "old.x\noldish\n");

  *experiment().add_value_to_clear() = *v("old");
  *experiment().add_value_to_push() = *v(Value(Dictionary{{"pushed", Value(Dictionary{{"a", Value(int64_t{1})}})}}));
  *experiment().add_value_to_push() = *v("not a map");
  // An update under "rtm" itself has no map there to take the lifetime.
  random("rtm", 1, 1).set_lifetime_in_milliseconds(1000);
  apply();

  EXPECT_TRUE(dataLayer->get("old").isNull());
  EXPECT_EQ(dataLayer->get("oldish"), Value(int64_t{2}));
  // Clearing "old" removes the row "old.x" but not "oldish", so a shared beginning of the name is
  // not enough to match.
  EXPECT_EQ(sql("SELECT key FROM datalayer ORDER BY key;"), "oldish\n");
  EXPECT_EQ(dataLayer->get("pushed.a"), Value(int64_t{1}));
  EXPECT_EQ(logged("RuleTagManager warning: value: not a map is not a map value, ignored."), 1u);
  EXPECT_EQ(logged("RuleTagManager warning: AnExperimentRandom: rtm not a map"), 1u);
  // The value is still pushed; just its lifetime is dropped.
  EXPECT_EQ(dataLayer->get("rtm"), Value(int64_t{1}));

  // A supplemental without its experiment part changes nothing.
  const size_t heard = recorder->count();
  TGExperimentMacroHelper::handleExperimentSupplemental(*dataLayer, TGPSupplemental());
  // An unchanged count shows that not even an empty update reached the listener.
  EXPECT_EQ(recorder->count(), heard);
  EXPECT_EQ(logged("RuleTagManager warning: supplemental missing experimentSupplemental"), 1u);
}
