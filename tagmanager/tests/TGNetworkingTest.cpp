/*
 * Tests the tag manager's path to the network: the single background thread, the user agent
 * string, the queue of GET operations and the reachability watcher that tells whether sending
 * makes sense. Operations go to a local HTTP server, and their completion handlers run on the
 * tag-manager thread, where they fill an Outcome that the test thread polls while pumping the main
 * loop. Reachability flags are set by hand through a process-wide provider, which has to be in
 * place before a TGNetworking is created and has to outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLError.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/Thread.h"
#include "platform/tests/BlockedWorkers.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGNetReachability.h"
#include "tagmanager/TGNetworking.h"
#include "tagmanager/tests/TGHitTestSupport.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"

using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// MARK: - The thread

TEST(TGDispatchUtilTest, BlocksRunOnTheOneThreadInOrderAndAtOnceWhenAlreadyThere) {
  ASSERT_EQ(TGDispatchUtil::thread(), TGDispatchUtil::thread());
  std::mutex mutex;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    // Queued without waiting. The blocks use this test's locals by reference, which holds because
    // onTGThread() below waits behind them all before the locals are read.
    TGDispatchUtil::background(
        [&, i] {
          std::lock_guard lock(mutex);
          order.push_back(i);
        },
        /*wait=*/false);
  }
  std::string name;
  bool ranBeforeReturning = false;
  tgtest::onTGThread([&] {
    name = platform::Thread::currentName();
    bool ran = false;
    // Already on the thread, so the block must run inside this call even with wait false. Queued
    // instead, it would run only after `ran` had gone out of scope.
    TGDispatchUtil::background([&] { ran = true; }, /*wait=*/false);
    ranBeforeReturning = ran;
  });
  EXPECT_EQ(name, "TGThread");
  EXPECT_TRUE(ranBeforeReturning);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(TGDispatchUtilTest, WhileTheThreadWaitsInASyncNothingQueuedByOthersRunsThere) {
  // The tag-manager thread waits in a sync behind a function that no worker
  // takes (every one is blocked). The function runs on a thread the pool
  // starts for the wait, not on the tag-manager thread, whose blocks and
  // locks it would run inside.
  platform::EveryWorkerBlocked blocked;
  ASSERT_TRUE(blocked.ready());
  auto queue = platform::DispatchQueue::serial("tagmanager.behind");
  bool synced = false;
  std::thread::id tgThread, ranOn;
  // Queued first, so the sync below cannot finish before this function has run.
  queue->async([&] { ranOn = std::this_thread::get_id(); });
  tgtest::onTGThread([&] {
    tgThread = std::this_thread::get_id();
    synced = queue->sync([] {});
  });
  blocked.release();
  EXPECT_TRUE(synced);
  // A default-constructed id means the function never ran. Without this check the next comparison
  // would pass for the wrong reason.
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, tgThread);
}

TEST(TGDispatchUtilTest, TheDatabaseLivesInLibrary) {
  testsupport::ScopedSandbox sandbox;
  EXPECT_EQ(TGDispatchUtil::databaseFullPath("RTM.sql"), platform::Sandbox::libraryDirectory() + "/RTM.sql");
  EXPECT_EQ(TGDispatchUtil::databaseFullURL("RTM.sql")->path(), platform::Sandbox::libraryDirectory() + "/RTM.sql");
}

// MARK: - The user agent

class TGUserAgentTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::Device::reset(); }
};

TEST_F(TGUserAgentTest, NamesTheProductTheDeviceAndTheLanguageWithTheCountry) {
  struct Case {
    std::vector<std::string> languages;
    std::string locale;
    std::string ending;
  };
  // The ending is the first language in lower case, a dash, and the locale's country in lower
  // case. "nb-NO" already carries a region, so nb_NO yields "nb-no-no". The dash stays when the
  // locale has no country ("sv-"), and what follows "@" in a locale is left out.
  const Case cases[] = {
      {{"nb-NO", "en"}, "nb_NO", "; nb-no-no)"},
      {{"EN"}, "en_US", "; en-us)"},
      {{}, "de_DE", "; en-de)"},  // no language: "en"
      {{"sv"}, "sv", "; sv-)"},   // a locale without a country
      {{"nn-NO"}, "nb_NO@calendar=gregorian", "; nn-no-no)"},
  };
  for (const Case& c : cases) {
    // Each case starts again from the detected device, then sets the fields its expected string
    // depends on.
    platform::DeviceInfo device = platform::Device::detect();
    device.model = "iPhone";
    device.systemName = "Linux";
    device.systemVersion = "6.1.12";
    device.preferredLanguages = c.languages;
    device.localeIdentifier = c.locale;
    platform::Device::setCurrent(device);
    EXPECT_EQ(TGDispatchUtil::userAgentString(),
              "RuleTagManager/3.12 (iPhone; U; CPU Linux 6.1.12 like Mac OS X" + c.ending)
        << c.locale;
  }
}

// MARK: - Requests

class TGNetOperationTest : public ::testing::Test {
 protected:
  // A test that ends early (a failed assertion) leaves no operation behind
  // whose completion or request would find the test gone.
  void TearDown() override {
    // The order matters: cancelling first keeps the wait from hanging on an unanswered request,
    // and draining last lets completions already queued on the tag-manager thread run while the
    // outcomes still exist.
    network->queue()->cancelAllOperations();
    network->queue()->waitUntilAllOperationsAreFinished();
    tgtest::drainTGThread();
  }

  // Written on the tag-manager thread and read on the test's thread, hence the atomics.
  struct Outcome {
    std::atomic<int> calls{0};
    std::atomic<bool> onTGThread{false};
    // Starts at -1 so that a handler that never ran differs from one that ran without a response,
    // which reports 0.
    std::atomic<int> status{-1};
    std::atomic<bool> cancelled{false};
    std::atomic<size_t> bytes{0};
    std::atomic<long> errorCode{0};
  };
  /// An outcome that lives as long as the test's operations.
  Outcome& newOutcome() { return outcomes_.emplace_back(); }

  TGNetOperationPtr send(const platform::URL& url, Outcome& outcome) {
    return network->sendURL(url, [&outcome](TGNetOperation& operation) {
      outcome.onTGThread = TGDispatchUtil::thread()->isCurrent();
      outcome.status = operation.statusCode();
      outcome.cancelled = operation.isCancelled();
      outcome.bytes = operation.data().size();
      outcome.errorCode = operation.error() ? operation.error()->code() : 0;
      // Counted last: finished() waits for this number, so the other fields are set by the time it
      // sees the call.
      ++outcome.calls;
    });
  }
  // Waits for the completion, then drains the thread so that a second completion already queued
  // there would show in the count. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  static void finished(const Outcome& outcome) {
    ASSERT_TRUE(tgtest::waitFor([&] { return outcome.calls.load() > 0; }));
    tgtest::drainTGThread();
    EXPECT_EQ(outcome.calls.load(), 1);
    EXPECT_TRUE(outcome.onTGThread.load());
  }

  // A deque, because adding at its end leaves references to earlier elements valid, and the
  // handlers hold such references. Declared first, it is destroyed last, after the server and the
  // network.
  std::deque<Outcome> outcomes_;
  // Declared before `network`, so the provider is installed when the network is created and is
  // removed only after this fixture's reference to it is gone.
  tgtest::ScopedReachability reachability;
  HTTPTestServer server;
  std::shared_ptr<TGNetworking> network = TGNetworking::create();
};

TEST_F(TGNetOperationTest, GetsTheURLWithTheUserAgentFollowingRedirects) {
  server.route("/pixel", HTTPTestResponse::text("GIF89a", "image/gif"));
  server.route("/moved", HTTPTestResponse::redirect(302, "/pixel"));
  Outcome& outcome = newOutcome();
  send(server.url("/moved?a=1"), outcome);
  finished(outcome);
  EXPECT_EQ(outcome.status.load(), 200);
  // "GIF89a" is six bytes: the body is that of the redirect's target.
  EXPECT_EQ(outcome.bytes.load(), 6u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both the first request and the one that follows the redirect must carry the user agent.
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), TGDispatchUtil::userAgentString());
  }
  EXPECT_EQ(requests[0].target, "/moved?a=1");
  EXPECT_EQ(requests[1].target, "/pixel");
}

TEST_F(TGNetOperationTest, TransportFailuresFinishWithoutAResponse) {
  testsupport::RefusingPort refusing;
  server.route("/drop", HTTPTestResponse::rawBytes(""));
  struct Case {
    std::string url;
    // 0 means that no particular code is expected; the loop still demands that some error is
    // reported.
    long error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/x", platform::kURLErrorCannotConnectToHost},
      {server.baseURL() + "/drop", 0},  // some transport error
      {"file:///etc/hostname", platform::kURLErrorUnsupportedURL},
      {"", platform::kURLErrorBadURL},
  };
  for (const Case& c : cases) {
    Outcome& outcome = newOutcome();
    // Text that cannot be parsed is sent as an empty URL, and even that has to complete, with an
    // error, rather than be dropped silently.
    send(platform::URL::parse(c.url).value_or(platform::URL()), outcome);
    finished(outcome);
    EXPECT_EQ(outcome.status.load(), 0) << c.url;
    EXPECT_NE(outcome.errorCode.load(), 0) << c.url;
    if (c.error != 0) {
      EXPECT_EQ(outcome.errorCode.load(), c.error) << c.url;
    }
  }
  EXPECT_EQ(server.requestCount(), 1u);  // only the dropped one reached a server
}

TEST_F(TGNetOperationTest, ACancelledOperationCompletesOnceWithoutAResponse) {
  tgtest::HeldRoute held(server, "/held");
  Outcome& running = newOutcome();
  Outcome& waitingInQueue = newOutcome();
  TGNetOperationPtr first = send(server.url("/held"), running);
  TGNetOperationPtr second = send(server.url("/held"), waitingInQueue);
  // Makes sure the first operation is in flight, so that the test covers both a running and a
  // queued one.
  ASSERT_TRUE(server.waitForRequests(1, waiting::kTimeout));
  // The queued one is cancelled first; otherwise it could start as soon as the running one ends.
  second->cancel();
  first->cancel();
  finished(running);
  finished(waitingInQueue);
  // Released only after both have completed, which shows that a cancelled operation does not wait
  // for the server's answer.
  held.release();
  for (const Outcome* outcome : {&running, &waitingInQueue}) {
    EXPECT_TRUE(outcome->cancelled.load());
    EXPECT_EQ(outcome->status.load(), 0);
  }
  network->queue()->waitUntilAllOperationsAreFinished();
  // Counted once the queue is empty: the second operation never reached the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(TGNetOperationTest, SendsOneRequestAtATime) {
  struct InFlight {
    std::atomic<int> now{0}, most{0};
  };
  auto inFlight = std::make_shared<InFlight>();  // as long as the route
  server.route("/one", [inFlight](const testsupport::HTTPTestRequest&) {
    const int now = ++inFlight->now;
    inFlight->most = std::max(inFlight->most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // gives an overlap the chance to show
    --inFlight->now;
    return HTTPTestResponse::withStatus(204);
  });
  std::vector<Outcome*> outcomes(4);
  for (Outcome*& outcome : outcomes) outcome = &newOutcome();
  for (Outcome* outcome : outcomes) send(server.url("/one"), *outcome);
  for (Outcome* outcome : outcomes) finished(*outcome);
  EXPECT_EQ(inFlight->most.load(), 1);
  EXPECT_EQ(server.requestCount(), 4u);
}

TEST_F(TGNetOperationTest, AHugeAnswerEndsTheLoadOnceItsStatusIsKnown) {
  // The body is four times the limit. The load may stop early, but the status, known by then, is
  // still reported as 200, with no more than the limit kept.
  server.route("/huge", HTTPTestResponse::text(std::string(4 * TGNetOperation::kMaxBodyBytes, 'x')));
  Outcome& outcome = newOutcome();
  send(server.url("/huge"), outcome);
  finished(outcome);
  EXPECT_EQ(outcome.status.load(), 200);
  EXPECT_LE(outcome.bytes.load(), TGNetOperation::kMaxBodyBytes);
}

// MARK: - Reachability

TEST(TGNetReachabilityTest, StatusFromFlags) {
  using namespace platform;
  struct Case {
    uint32_t flags;
    int32_t status;
  };
  // Without the reachable flag the status is not reachable, even with WWAN set. A required
  // connection also blocks it, unless it can come up on traffic or on demand and needs no
  // intervention. WWAN then only chooses between the two reachable kinds.
  const Case cases[] = {
      {0, TGNetReachability::kNotReachable},
      {kReachabilityIsWWAN, TGNetReachability::kNotReachable},
      {kReachabilityReachable, TGNetReachability::kReachableViaWiFi},
      {kReachabilityReachable | kReachabilityIsWWAN, TGNetReachability::kReachableViaWWAN},
      {kReachabilityReachable | kReachabilityConnectionRequired, TGNetReachability::kNotReachable},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnTraffic,
       TGNetReachability::kReachableViaWiFi},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnDemand | kReachabilityIsWWAN,
       TGNetReachability::kReachableViaWWAN},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnDemand |
           kReachabilityInterventionRequired,
       TGNetReachability::kNotReachable},
  };
  for (const Case& c : cases) EXPECT_EQ(TGNetReachability::statusFromFlags(c.flags), c.status) << c.flags;
}

TEST(TGNetReachabilityTest, ReportsChangesOnlyAndStartsOnce) {
  tgtest::ScopedReachability reachability;
  auto watcher = std::make_shared<TGNetReachability>("collect.example");
  std::vector<int32_t> heard;
  watcher->setStatusChange([&](int32_t status) { heard.push_back(status); });
  ASSERT_TRUE(watcher->start());
  // A second start is refused and adds no second watch with the provider.
  EXPECT_FALSE(watcher->start());
  EXPECT_EQ(reachability.provider()->watchCount(), 1u);
  // Starting reports nothing by itself: the status stays unknown until the first change arrives,
  // though the provider begins as reachable.
  EXPECT_EQ(watcher->reachabilityStatus(), TGNetReachability::kUnknown);

  reachability.set(0);
  // Waits for the first report before setting more flags, so that it cannot merge with the later
  // changes.
  ASSERT_TRUE(tgtest::waitFor([&] { return heard.size() == 1; }));
  reachability.set(platform::kReachabilityIsWWAN);  // other flags, same status
  reachability.set(platform::kReachabilityReachable | platform::kReachabilityIsWWAN);
  // Had the WWAN-only flags been reported, the second entry would be another kNotReachable and the
  // comparison below would fail.
  ASSERT_TRUE(tgtest::waitFor([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<int32_t>{TGNetReachability::kNotReachable, TGNetReachability::kReachableViaWWAN}));

  watcher->stop();
  // Stopping twice is allowed, and no watch remains with the provider.
  watcher->stop();
  EXPECT_EQ(reachability.provider()->watchCount(), 0u);
}

TEST(TGNetReachabilityTest, TheQueueIsReachableUntilToldOtherwise) {
  tgtest::ScopedReachability reachability;
  reachability.set(0);  // before the watcher starts: not a change it hears
  auto network = TGNetworking::create();
  // The status is still unknown here, and unknown counts as reachable, so requests are not held
  // back before the first report.
  EXPECT_TRUE(network->isReachable());
  reachability.set(platform::kReachabilityReachable);
  // Waits for the status and not for isReachable(), which was true already and would end the wait
  // before the change had arrived.
  ASSERT_TRUE(tgtest::waitFor(
      [&] { return network->reachability()->reachabilityStatus() == TGNetReachability::kReachableViaWiFi; }));
  EXPECT_TRUE(network->isReachable());
  reachability.set(0);
  ASSERT_TRUE(tgtest::waitFor([&] { return !network->isReachable(); }));
  reachability.set(platform::kReachabilityReachable | platform::kReachabilityIsWWAN);
  ASSERT_TRUE(tgtest::waitFor([&] { return network->isReachable(); }));
}

}  // namespace
