// A data-layer event through the whole tag manager to the servers: the
// container comes from the loopback container server, a rule on the event
// fires the pixel tag and the analytics tag with their macros expanded, the
// hits are stored, and the two dispatchers (on the virtual clock) send them
// to a loopback pixel server and a loopback collection server.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLBatchingDispatcher.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLSqlStore.h"
#include "tagmanager/tests/TGContainerTestSupport.h"
#include "tagmanager/tests/TGEventToServerSupport.h"
#include "tagmanager/tests/TGHitTestSupport.h"
#include "testsupport/CollectionServer.h"
#include "testsupport/Command.h"
#include "testsupport/HTTPTestServer.h"

using platform::Dictionary;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

/// Records each result a completion handler hears.
class Heard : public std::enable_shared_from_this<Heard> {
 public:
  std::function<void(TGDispatchResult)> handler() {
    return [self = shared_from_this()](TGDispatchResult result) {
      std::lock_guard lock(self->mutex_);
      self->results_.push_back(result);
    };
  }
  std::vector<TGDispatchResult> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(results_, {});
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return results_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TGDispatchResult> results_;
};

class TGEventToServerTest : public tgtest::ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    ANL::sharedInstance()->reset();
    pixel_.route(tgevent::kPixelPath, HTTPTestResponse::withStatus(200));
    server.setResource(tgevent::kContainerId, tgevent::servedContainer(pixel_.baseURL()), "fp1");
  }
  void TearDown() override {
    stopDispatchers();
    ANL::sharedInstance()->reset();
    ContainerTest::TearDown();
  }

  /// The tag manager's dispatcher and the analytics dispatcher, on the hit
  /// stores of the sandbox, timed on the virtual clock; unless `waiting`,
  /// past their first dispatch a second later (which finds the stores as they are).
  void startDispatchers(const std::string& collectionBase, bool waiting = false) {
    store_ = TGDataProvider::create(clock);
    network_ = TGNetworking::create(clock);
    dispatcher_ = TGDispatcher::create(store_, network_, clock);
    manager->setDispatcher(dispatcher_);
    analytics_ = ANLBatchingDispatcher::create(
        ANLDataStore::dataStore(), clock,
        std::make_shared<ANLAnalyticsPropertiesStore>(ANLSqlStore::create(ANLSqlStore::kDatabaseName)));
    analytics_->setCollectionBaseURLs(collectionBase, collectionBase);
    ANL::sharedInstance()->setDispatcher(analytics_);
    settle();
    if (waiting) return;
    clock->advance(TGDispatcher::kInitialDispatchDelay);
    settle();
  }
  void stopDispatchers() {
    if (!dispatcher_) return;
    manager->setDispatcher(nullptr);
    dispatcher_.reset();
    network_->queue()->cancelAllOperations();
    network_->queue()->waitUntilAllOperationsAreFinished();
    network_.reset();
    store_.reset();
    analytics_.reset();
    settle();
  }
  /// Lets what was set going finish: the tag-manager thread, its requests, the analytics thread.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      tgtest::drainTGThread();
      if (network_) network_->queue()->waitUntilAllOperationsAreFinished();
      ANL::thread()->perform([] {}, /*wait=*/true);
    }
    drain();
  }

  /// Moves the clock by whole dispatch periods, letting each round's sends finish.
  void clockRounds(int rounds) {
    for (int round = 0; round < rounds; ++round) {
      clock->advance(120);
      settle();
    }
  }
  /// Opens the container and waits until the server's version is in use.
  void openFromServer() {
    auto callback = std::make_shared<tgtest::RecordingCallback>();
    ASSERT_TRUE(open(tgevent::kContainerId, callback));
    ASSERT_TRUE(pump([&] { return callback->outcomeCount() >= 2; }));
    EXPECT_EQ(callback->outcomes(), (std::vector<tgtest::Heard>{tgtest::failure(0, TGRefreshType::Saved),
                                                                tgtest::success(TGRefreshType::Network)}));
  }
  /// Pushes the events; every matching one leaves one hit in each store.
  void push(const std::vector<Dictionary>& events, size_t matching) {
    const size_t pixelBefore = tgtest::storedURLs(*store_).size();
    const int64_t analyticsBefore = analyticsQueued();
    for (const Dictionary& event : events) manager->dataLayer()->push(event);
    settle();
    EXPECT_EQ(tgtest::storedURLs(*store_).size(), pixelBefore + matching);
    EXPECT_EQ(analyticsQueued(), analyticsBefore + static_cast<int64_t>(matching));
  }
  int64_t analyticsQueued() {
    ANL::thread()->perform([] {}, /*wait=*/true);
    return analytics_->dataStore()->hitCount();
  }
  /// Dispatches through the manager and waits for the handler's one answer.
  std::vector<TGDispatchResult> dispatchWithHandler() {
    auto heard = std::make_shared<Heard>();  // a late second answer would still find it
    manager->dispatchWithCompletionHandler(heard->handler());
    EXPECT_TRUE(pump([&] { return heard->size() > 0; }));
    settle();
    return heard->take();
  }

  std::vector<std::string> pixelTargets() const {
    std::vector<std::string> targets;
    for (const auto& request : pixel_.requests()) targets.push_back(request.target);
    return targets;
  }
  /// Each delivered analytics hit as "t ea el tid".
  std::vector<std::string> analyticsHits() const {
    std::vector<std::string> hits;
    for (const auto& hit : collector_.deliveredHits())
      hits.push_back(hit.value("t").value_or("-") + " " + hit.value("ea").value_or("-") + " " +
                     hit.value("el").value_or("-") + " " + hit.value("tid").value_or("-"));
    return hits;
  }

  HTTPTestServer pixel_;
  testsupport::CollectionServer collector_;
  tgtest::ScopedReachability reachability_;
  std::shared_ptr<TGDataProvider> store_;
  std::shared_ptr<TGNetworking> network_;
  std::shared_ptr<TGDispatcher> dispatcher_;
  std::shared_ptr<ANLBatchingDispatcher> analytics_;
};

const std::vector<std::string> kExpectedPixels = {
    std::string(tgevent::kPixelPath) + "?e=trailOpened&trail=Besseggen%20rundt",
    std::string(tgevent::kPixelPath) + "?e=trailOpened&trail=Preikestolen%2FHengjanenuten",
};
const std::vector<std::string> kExpectedAnalytics = {
    "event trailOpened Besseggen rundt " + std::string(tgevent::kTrackingId),
    "event trailOpened Preikestolen/Hengjanenuten " + std::string(tgevent::kTrackingId),
};

TEST_F(TGEventToServerTest, AMatchingEventReachesBothServersOnceEachInOrder) {
  startDispatchers(collector_.baseURL());
  openFromServer();
  // The two automatic dispatches run every two minutes on the virtual clock.
  manager->setDispatchInterval(120);
  push(tgevent::events(), 2);
  EXPECT_EQ(pixel_.requestCount(), 0u);
  EXPECT_EQ(collector_.requestCount(), 0u);

  clockRounds(2);
  ASSERT_TRUE(pump([&] { return pixel_.requestCount() >= 2 && collector_.deliveredHitCount() >= 2; }));
  settle();
  EXPECT_EQ(pixelTargets(), kExpectedPixels);
  EXPECT_EQ(analyticsHits(), kExpectedAnalytics);
  EXPECT_TRUE(tgtest::storedURLs(*store_).empty());
  EXPECT_EQ(analyticsQueued(), 0);

  // Later rounds find nothing to send again.
  clockRounds(3);
  EXPECT_EQ(pixel_.requestCount(), 2u);
  EXPECT_EQ(collector_.hits().size(), 2u);
}

TEST_F(TGEventToServerTest, TheCompletionHandlerHearsOnceOnEveryPath) {
  startDispatchers(collector_.baseURL());
  openFromServer();
  using R = std::vector<TGDispatchResult>;
  // Nothing to send anywhere.
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::NoData});

  // The analytics hits go first; the tag manager's own hit at the next call, when analytics has none.
  push({tgevent::events()[0]}, 1);
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::Sent});
  EXPECT_EQ(collector_.deliveredHitCount(), 1u);
  EXPECT_EQ(pixel_.requestCount(), 0u);
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::Sent});
  EXPECT_EQ(pixelTargets(), std::vector<std::string>{kExpectedPixels[0]});
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::NoData});

  // The collection server is down: one error, and the hit is kept.
  testsupport::RefusingPort down;
  analytics_->setCollectionBaseURLs("http://127.0.0.1:" + std::to_string(down.port()),
                                    "http://127.0.0.1:" + std::to_string(down.port()));
  push({tgevent::events()[2]}, 1);
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::Error});
  EXPECT_EQ(analyticsQueued(), 1);
  EXPECT_EQ(collector_.deliveredHitCount(), 1u);

  // Back up: the analytics hit goes; then the pixel server is down: one error, the hit kept.
  analytics_->setCollectionBaseURLs(collector_.baseURL(), collector_.baseURL());
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::Sent});
  EXPECT_EQ(analyticsHits(), kExpectedAnalytics);
  pixel_.route(tgevent::kPixelPath, HTTPTestResponse::rawBytes(""));  // the connection closes unanswered
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::Error});
  EXPECT_EQ(tgtest::storedURLs(*store_), std::vector<std::string>{pixel_.baseURL() + kExpectedPixels[1]});
  // It is tried again no sooner than two minutes later; meanwhile the handler still hears once.
  const size_t requests = pixel_.requestCount();
  EXPECT_EQ(dispatchWithHandler(), R{TGDispatchResult::NoData});
  EXPECT_EQ(pixel_.requestCount(), requests);
}

TEST_F(TGEventToServerTest, HitsStoredByAKilledProcessArriveAfterTheRestartOnce) {
  // The helper opens the container from the server, pushes the events, and
  // reports when every hit is stored; it is killed before it sends any.
  testsupport::PipedProcess writer(
      {YS_TG_EVENT_WRITER, sandbox.home().string(), bundle.path().string(), server.baseURL()});
  ASSERT_TRUE(writer.started());
  std::string said;
  for (std::optional<std::string> line; said.find("stored") == std::string::npos && (line = writer.readLine());)
    said += *line + "\n";
  const int status = writer.kill();
  ASSERT_NE(said.find("stored 2 2"), std::string::npos) << said;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(pixel_.requestCount(), 0u);
  EXPECT_EQ(collector_.requestCount(), 0u);

  // The restart: the same stores, each dispatcher's first dispatch a second later.
  startDispatchers(collector_.baseURL(), /*waiting=*/true);
  EXPECT_EQ(tgtest::storedURLs(*store_).size(), 2u);
  EXPECT_EQ(analyticsQueued(), 2);
  EXPECT_EQ(pixel_.requestCount(), 0u);
  manager->setDispatchInterval(120);
  clockRounds(3);
  ASSERT_TRUE(pump([&] { return pixel_.requestCount() >= 2 && collector_.deliveredHitCount() >= 2; }));
  settle();
  EXPECT_EQ(pixelTargets(), kExpectedPixels);
  EXPECT_EQ(analyticsHits(), kExpectedAnalytics);
  EXPECT_EQ(collector_.hits().size(), 2u);
  EXPECT_TRUE(tgtest::storedURLs(*store_).empty());
  EXPECT_EQ(analyticsQueued(), 0);
}

}  // namespace
