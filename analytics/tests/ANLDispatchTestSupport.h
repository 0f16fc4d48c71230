#pragma once
// The dispatcher tests' fixture: a sandbox, a recording logger, a virtual
// clock (whose date can also jump back), a reachable network, the loopback
// collection server, and a dispatcher on a real hit store and side store
// sending to that server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLBatchingDispatcher.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLSqlStore.h"
#include "analytics/ANLURLConnection.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/NetworkReachability.h"
#include "testsupport/CollectionServer.h"
#include "testsupport/ScopedSandbox.h"

namespace anltest {

inline constexpr std::string_view kTrackingId = "UA-5820417-3";
inline constexpr std::string_view kClientId = "5b1a7f4e-0c1d-4e5f-8a9b-0c1d2e3f4a5b";

/// A virtual clock whose calendar date can also be moved back (the steady
/// time, which timers run on, only moves forward).
class JumpingClock final : public platform::Clock {
 public:
  JumpingClock() : base_(platform::VirtualClock::create()) {}
  TimePoint now() const override { return base_->now(); }
  platform::Date date() const override { return base_->date().addingSeconds(shift_.load()); }
  bool isVirtual() const override { return true; }
  void sleepUntil(TimePoint deadline) override { base_->sleepUntil(deadline); }
  void addSleeper(Sleeper* sleeper) override { base_->addSleeper(sleeper); }
  void removeSleeper(Sleeper* sleeper) override { base_->removeSleeper(sleeper); }

  /// Moves both times forward.
  void advance(double seconds) { base_->advance(seconds); }
  /// Moves the date alone, either way.
  void jumpDate(double seconds) { shift_.store(shift_.load() + seconds); }

 private:
  std::shared_ptr<platform::VirtualClock> base_;
  std::atomic<double> shift_{0};
};

/// What one dispatch with a completion handler reported.
struct DispatchOutcome {
  int result = -1;
  int calls = 0;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The facade's own dispatcher, made with the facade in this sandbox,
    // would send the same stored hits on the real clock.
    ANL::sharedInstance()->reset();
    platform::NetworkReachability::setProvider(reachability_);
    makeDispatcher();
  }
  void TearDown() override {
    dispatcher_.reset();
    settle();
    pump(std::chrono::milliseconds(20));
    platform::NetworkReachability::setProvider(nullptr);
    ANLURLConnection::setDryRun(false);
  }

  /// A dispatcher sending to the server; without `automatic` its timers are
  /// stopped (dispatch interval −1), so that moving the clock sends nothing
  /// by itself.
  void makeDispatcher(bool automatic = false) {
    store_ = ANLDataStore::dataStore();
    properties_ = std::make_shared<ANLAnalyticsPropertiesStore>(ANLSqlStore::create(ANLSqlStore::kDatabaseName));
    dispatcher_ = ANLBatchingDispatcher::create(store_, clock_, properties_);
    dispatcher_->setCollectionBaseURLs(server_.baseURL(), server_.baseURL());
    if (!automatic) dispatcher_->setDispatchInterval(-1);
    settle();
  }

  /// Waits for the work queued on the analytics thread so far.
  static void settle() {
    ANL::thread()->perform([] {}, /*wait=*/true);
  }
  /// Runs the main loop (answers are read there) for a while.
  static void pump(std::chrono::milliseconds time) {
    platform::RunLoop::main().runUntil([] { return false; }, time);
  }
  static bool pumpUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return platform::RunLoop::main().runUntil(condition, timeout);
  }

  /// Moves the clock a minute at a time until `answered` (the request's
  /// time-out is a minute without progress; the request going out counts as
  /// progress at the first look).
  void timeOut(const std::function<bool()>& answered) {
    for (int i = 0; i < 4 && !answered(); ++i) {
      clock_->advance(61);
      pumpUntil(answered, std::chrono::milliseconds(500));
    }
  }

  /// An event hit labelled `label` ("&el"), with `padding` extra bytes in a
  /// custom dimension.
  static platform::Dictionary hit(const std::string& label, size_t padding = 0) {
    platform::DictionaryBuilder b;
    b.set(std::string(kANLHitType), platform::Value("event"));
    b.set(std::string(kANLTrackingId), platform::Value(std::string(kTrackingId)));
    b.set(std::string(kANLClientId), platform::Value(std::string(kClientId)));
    b.set(std::string(kANLEventCategory), platform::Value("Kart"));
    b.set(std::string(kANLEventLabel), platform::Value(label));
    if (padding) b.set("&cd1", platform::Value(std::string(padding, 'x')));
    return b.build();
  }
  static std::vector<std::string> labels(const std::string& prefix, int count) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back(prefix + std::to_string(i));
    return all;
  }
  void queue(const std::vector<std::string>& labels, size_t padding = 0) {
    for (const auto& label : labels) dispatcher_->queueDispatch(hit(label, padding));
    settle();
  }

  /// One dispatch with a handler; waits for its result, and a little longer
  /// to see that the handler is not called again.
  DispatchOutcome dispatchOnce() {
    auto outcome = std::make_shared<DispatchOutcome>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    dispatcher_->dispatchWithCompletionHandler([outcome, calls](ANLDispatchResult result) {
      outcome->result = static_cast<int>(result);
      ++*calls;
    });
    EXPECT_TRUE(pumpUntil([&] { return calls->load() > 0; })) << "no result";
    settle();
    pump(std::chrono::milliseconds(20));
    outcome->calls = calls->load();
    return *outcome;
  }
  /// dispatch() with the default handler, which goes on while hits are sent;
  /// waits until the store is empty.
  void drain() {
    dispatcher_->dispatch();
    EXPECT_TRUE(pumpUntil([&] { return stored() == 0; })) << stored() << " hits left";
    settle();
  }

  int64_t stored() {
    settle();
    return store_->hitCount();
  }
  /// The labels of the hits the server took, each as often as it took it.
  std::multiset<std::string> delivered() const {
    std::multiset<std::string> all;
    for (const auto& h : server_.deliveredHits()) all.insert(h.value("el").value_or("?"));
    return all;
  }
  static std::multiset<std::string> once(const std::vector<std::string>& labels) {
    return {labels.begin(), labels.end()};
  }

  testsupport::ScopedSandbox sandbox_;
  ScopedLogger log_;
  std::shared_ptr<platform::FixedReachabilityProvider> reachability_ =
      std::make_shared<platform::FixedReachabilityProvider>(platform::kReachabilityReachable);
  std::shared_ptr<JumpingClock> clock_ = std::make_shared<JumpingClock>();
  testsupport::CollectionServer server_;
  std::shared_ptr<ANLDataStore> store_;
  std::shared_ptr<ANLAnalyticsPropertiesStore> properties_;
  std::shared_ptr<ANLBatchingDispatcher> dispatcher_;
};

}  // namespace anltest
