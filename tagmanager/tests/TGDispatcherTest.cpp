/*
 * Runs the dispatcher against a local HTTP server and a sandboxed hit store, with its timing on a
 * virtual clock. A hit passes the rate limiter into the store; a later dispatch sends it and then
 * either removes it or records the failure. This work is spread over the tag manager's thread and
 * the network's operation queue, so tests advance the clock and let both settle before they look.
 * Many tests set the dispatch interval to 0, which keeps the timer from sending between their own
 * dispatches. The last test takes the rate limiter alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/system/NetworkReachability.h"
#include "tagmanager/TGArbitraryPixel.h"
#include "tagmanager/TGDispatcher.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGRateLimiter.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "tagmanager/tests/TGHitTestSupport.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"

using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

constexpr double kHour = 3600;

/// Records each dispatch result.
struct Results {
  // Results may arrive on a different thread from the one the test reads them on.
  std::mutex mutex;
  std::vector<TGDispatchResult> results;

  TGDispatcher::Callback callback() {
    // Holds a pointer to this object, so the Results must outlive the dispatch it is given to.
    return [this](TGDispatchResult result) {
      std::lock_guard lock(mutex);
      results.push_back(result);
    };
  }
  // Returns a copy made under the lock, so callers can compare it while further results come in.
  std::vector<TGDispatchResult> get() {
    std::lock_guard lock(mutex);
    return results;
  }
  size_t size() { return get().size(); }
};

class TGDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<TGDefaultLogger>();
    // Level 0 lets the verbose messages through, which several tests look for in the log.
    logger->setLogLevel(0);
    TGLog::setLogger(logger);
    server.route("/ok", HTTPTestResponse::withStatus(200));
    server.route("/fail", HTTPTestResponse::withStatus(500));
    server.route("/missing", HTTPTestResponse::withStatus(404));
    server.route("/drop", HTTPTestResponse::rawBytes(""));
    start();
  }
  void TearDown() override {
    // The dispatcher and its pending work go first, while the test's logger is still set.
    stop();
    TGLog::setLogger(std::make_shared<TGDefaultLogger>());
  }

  /// A dispatcher on the store, past its first dispatch (which finds the store as it is).
  void start() {
    store = TGDataProvider::create(clock);
    network = TGNetworking::create(clock);
    dispatcher = TGDispatcher::create(store, network, clock);
    tgtest::drainTGThread();
    // This first dispatch finds an empty store and lowers its flag, so a test begins with no timer
    // running until its first hit is saved.
    clock->advance(TGDispatcher::kInitialDispatchDelay);
    settle();
  }
  void stop() {
    // The dispatcher goes first so that it starts nothing new. Cancelled operations still have to
    // finish, hence the wait before the network and the store are released; the last drain covers
    // what they left on the thread.
    dispatcher.reset();
    network->queue()->cancelAllOperations();
    network->queue()->waitUntilAllOperationsAreFinished();
    network.reset();
    store.reset();
    tgtest::drainTGThread();
  }
  /// Lets what the clock set going finish: timers fired, requests answered, results stored.
  void settle() {
    // Work goes back and forth: the thread starts requests, and finished requests hand results
    // back to be stored. One pass could stop halfway through such a chain; the drain after the
    // loop picks up the results of its last wait.
    for (int i = 0; i < 3; ++i) {
      tgtest::drainTGThread();
      network->queue()->waitUntilAllOperationsAreFinished();
    }
    tgtest::drainTGThread();
  }
  std::string url(const std::string& path) { return server.baseURL() + path; }
  void send(const std::string& path) {
    // This stores the hit and requests nothing; sending takes a dispatch or the timer.
    dispatcher->sendHitToUrl(url(path));
    tgtest::drainTGThread();
  }
  std::vector<std::string> stored() { return tgtest::storedURLs(*store); }
  void clearStore() {
    tgtest::onTGThread([&] {
      ASSERT_TRUE(store->context()->deleteAllObjects(TGModel::kEntityName));
      // Writes the deletion out and, being a save that changes something, brings the store's flag
      // up to date as well.
      store->save();
    });
  }
  double timerInterval() {
    // No real interval is negative, so a read that did not happen would fail the comparisons.
    double interval = -1;
    tgtest::onTGThread([&] { interval = dispatcher->timerInterval(); });
    return interval;
  }
  /// Dispatches with a callback and waits for its result.
  TGDispatchResult dispatchOne() {
    // Suits dispatches that end without the clock moving. The local object stays alive through
    // settle(), and the count afterwards catches a callback that was called twice.
    Results results;
    dispatcher->dispatchWithCallback(results.callback());
    EXPECT_TRUE(tgtest::waitFor([&] { return results.size() > 0; }));
    settle();
    EXPECT_EQ(results.size(), 1u);
    // After a timed-out wait there is no result, and front() must not be called on an empty
    // vector.
    return results.get().empty() ? TGDispatchResult::NoData : results.get().front();
  }

  testsupport::ScopedSandbox sandbox;
  tgtest::ScopedReachability reachability;
  HTTPTestServer server;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<TGDataProvider> store;
  std::shared_ptr<TGNetworking> network;
  std::shared_ptr<TGDispatcher> dispatcher;
  platform::LogCapture log{false};
};

// MARK: - Sending

TEST_F(TGDispatcherTest, EachHitArrivesOnceWithTheTagManagersUserAgent) {
  send("/ok?n=1");
  send("/ok?n=2");
  send("/ok?n=3");
  EXPECT_EQ(stored().size(), 3u);
  // Without a callback, one dispatch sends the three hits together, in the order they were stored.
  dispatcher->dispatch();
  ASSERT_TRUE(server.waitForRequests(3));
  settle();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].target, "/ok?n=" + std::to_string(i + 1));
    EXPECT_EQ(requests[i].header("User-Agent"), TGDispatchUtil::userAgentString());
  }
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(log.contains("RuleTagManager verbose: Dispatch url: " + url("/ok?n=1")));
  EXPECT_TRUE(log.contains("RuleTagManager verbose: Successfully sent hit: " + url("/ok?n=3")));

  // Nothing is left to send: later ticks send nothing again.
  clock->advance(TGDispatcher::kDefaultDispatchInterval);
  settle();
  dispatcher->dispatch();
  settle();
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(TGDispatcherTest, APixelTagsHitReachesTheServer) {
  TGArbitraryPixel pixel(dispatcher);
  // The extra parameter joins with "&" because the URL already has a query, and the "ø" becomes
  // its two UTF-8 bytes, %C3%B8.
  pixel.evaluate(tgtest::params({{"url", tgtest::v(url("/ok?tag=1"))},
                                 {"additional_params", tgtest::v(tgtest::list({tgtest::map({{"sted", "Bodø"}})}))}}));
  tgtest::drainTGThread();
  dispatcher->dispatch();
  ASSERT_TRUE(server.waitForRequests(1));
  settle();
  EXPECT_EQ(server.requests().at(0).target, "/ok?tag=1&sted=Bod%C3%B8");
  EXPECT_TRUE(stored().empty());
}

TEST_F(TGDispatcherTest, AFailedHitIsKeptAndNotFetchedAgainForTwoMinutes) {
  // Turns the timer off; otherwise advancing the clock by 119 seconds could send on its own and
  // upset the request counts.
  dispatcher->setDispatchInterval(0);
  // An error status and a connection that yields no HTTP response must be treated alike.
  for (const char* path : {"/fail", "/drop"}) {
    send(path);
    const platform::Date failedAt = clock->date();
    EXPECT_EQ(dispatchOne(), TGDispatchResult::Error) << path;
    auto hits = tgtest::storedHits(*store).value();
    ASSERT_EQ(hits.size(), 1u) << path;
    EXPECT_EQ(hits[0].dispatchTime, failedAt);
    EXPECT_EQ(hits[0].lastDispatchTime, failedAt);
    EXPECT_TRUE(log.contains("RuleTagManager verbose: Failed to send hit: " + url(path)));

    const size_t requests = server.requestCount();
    clock->advance(119.0);
    EXPECT_EQ(dispatchOne(), TGDispatchResult::NoData) << path;  // fetched nothing, sent nothing
    EXPECT_EQ(server.requestCount(), requests);
    clock->advance(1.0);
    // That empty fetch lowered the store's flag: nothing is tried until a save changes the store.
    EXPECT_EQ(dispatchOne(), TGDispatchResult::NoData) << path;
    // Saving this hit raises the flag again. The dispatch takes the oldest hit that is due, which
    // is the failed one, now 120 seconds on, so /ok stays in the store.
    send("/ok");
    EXPECT_EQ(dispatchOne(), TGDispatchResult::Error) << path;  // the older hit, tried again
    EXPECT_EQ(server.requestCount(), requests + 1);
    EXPECT_EQ(tgtest::storedHits(*store).value().at(0).dispatchTime, failedAt);
    // Removes both the failed hit and /ok, so the second path starts with an empty store.
    clearStore();
  }
}

TEST_F(TGDispatcherTest, AHitFailingFourHoursAfterItsFirstFailureIsGivenUpAsAnError) {
  dispatcher->setDispatchInterval(0);
  server.route("/flaky", HTTPTestResponse::withStatus(503));
  send("/flaky");
  EXPECT_EQ(dispatchOne(), TGDispatchResult::Error);
  clock->advance(4 * kHour);  // not more than four hours: tried again and kept
  EXPECT_EQ(dispatchOne(), TGDispatchResult::Error);
  EXPECT_EQ(stored().size(), 1u);
  server.route("/flaky", HTTPTestResponse::withStatus(404));
  // Five hours after the first failure. The hit still gets its third request, and when that fails
  // it is deleted instead of kept; the result remains Error, so giving up does not pass for
  // success.
  clock->advance(1 * kHour);
  EXPECT_EQ(dispatchOne(), TGDispatchResult::Error);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(log.contains("RuleTagManager verbose: Giving up on hit: " + url("/flaky")));
  EXPECT_FALSE(log.contains("Successfully sent hit"));
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(TGDispatcherTest, ACallbackDispatchSendsOneHitAndAnEmptyOneAnswersNoData) {
  dispatcher->setDispatchInterval(0);
  send("/ok?n=1");
  send("/ok?n=2");
  EXPECT_EQ(dispatchOne(), TGDispatchResult::Sent);
  EXPECT_EQ(server.requestCount(), 1u);
  // One callback dispatch takes one hit, the oldest, and leaves the second stored.
  EXPECT_EQ(stored(), std::vector<std::string>{url("/ok?n=2")});
  EXPECT_EQ(dispatchOne(), TGDispatchResult::Sent);
  EXPECT_EQ(dispatchOne(), TGDispatchResult::NoData);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(TGDispatcherTest, ADispatchWhileOneIsInFlightSendsNothing) {
  dispatcher->setDispatchInterval(0);
  tgtest::HeldRoute held(server, "/held");
  send("/held");
  send("/ok");
  Results first, second;
  dispatcher->dispatchWithCallback(first.callback());
  // Waits until the server has the request, so the first dispatch is certainly in flight when the
  // next two are made.
  ASSERT_TRUE(server.waitForRequests(1, waiting::kTimeout));
  dispatcher->dispatchWithCallback(second.callback());
  dispatcher->dispatch();
  ASSERT_TRUE(tgtest::waitFor([&] { return second.size() == 1; }));
  // The second callback is answered at once with NoData, although /ok is stored and could be sent.
  EXPECT_EQ(second.get(), std::vector<TGDispatchResult>{TGDispatchResult::NoData});
  held.release();
  ASSERT_TRUE(tgtest::waitFor([&] { return first.size() == 1; }));
  settle();
  EXPECT_EQ(first.get(), std::vector<TGDispatchResult>{TGDispatchResult::Sent});
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(stored(), std::vector<std::string>{url("/ok")});
}

TEST_F(TGDispatcherTest, HitsThatCannotBeRequestedFailWithoutLeavingTheMachine) {
  dispatcher->setDispatchInterval(0);
  for (const char* hit : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url", ""}) {
    dispatcher->sendHitToUrl(hit);
    tgtest::drainTGThread();
    EXPECT_EQ(dispatchOne(), TGDispatchResult::Error) << hit;
    // Passes both the two-minute wait and the four-hour limit, so the hit is fetched again and its
    // second failure removes it.
    clock->advance(5 * kHour);
    EXPECT_EQ(dispatchOne(), TGDispatchResult::Error) << hit;  // given up
    EXPECT_TRUE(stored().empty()) << hit;
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(TGDispatcherTest, AHangingServerOrARedirectLoopFailsTheHit) {
  dispatcher->setDispatchInterval(0);
  server.route("/hang", HTTPTestResponse::silent());
  server.route("/loop", HTTPTestResponse::redirect(302, "/loop"));
  send("/hang");
  // dispatchOne() would wait in vain here, because the result comes once the clock has passed the
  // time-out.
  Results hung;
  dispatcher->dispatchWithCallback(hung.callback());
  ASSERT_TRUE(server.waitForRequests(1));
  tgtest::drainTGThread();
  clock->advance(60.0);  // the request's time-out
  ASSERT_TRUE(tgtest::waitFor([&] { return hung.size() == 1; }));
  EXPECT_EQ(hung.get(), std::vector<TGDispatchResult>{TGDispatchResult::Error});
  settle();
  EXPECT_EQ(stored(), std::vector<std::string>{url("/hang")});

  clearStore();
  send("/loop");
  EXPECT_EQ(dispatchOne(), TGDispatchResult::Error);
  EXPECT_EQ(stored(), std::vector<std::string>{url("/loop")});
  // One request went to /hang. The loop may use up to 17, which shows that following redirects
  // comes to an end.
  EXPECT_LE(server.requestCount(), 1u + 17u);
}

// MARK: - Automatic dispatch

TEST_F(TGDispatcherTest, TheFirstDispatchComesASecondAfterCreation) {
  send("/ok?n=1");
  send("/ok?n=2");
  // The hits remain in the file, so the new store, network and dispatcher below find them as after
  // a restart.
  stop();
  store = TGDataProvider::create(clock);
  network = TGNetworking::create(clock);
  dispatcher = TGDispatcher::create(store, network, clock);
  tgtest::drainTGThread();
  clock->advance(0.9);
  settle();
  EXPECT_EQ(server.requestCount(), 0u);
  // 0.9 + 0.1 completes the one-second delay, and this automatic dispatch sends both stored hits.
  clock->advance(0.1);
  ASSERT_TRUE(server.waitForRequests(2));
  settle();
  EXPECT_TRUE(stored().empty());
}

TEST_F(TGDispatcherTest, TheIntervalStopsAndRestartsTheTimer) {
  EXPECT_EQ(timerInterval(), 0);  // the store was empty: nothing to schedule
  send("/ok?n=1");
  EXPECT_EQ(timerInterval(), TGDispatcher::kDefaultDispatchInterval);
  dispatcher->setDispatchInterval(0);
  tgtest::drainTGThread();
  EXPECT_EQ(timerInterval(), 0);
  clock->advance(TGDispatcher::kDefaultDispatchInterval);
  settle();
  EXPECT_EQ(server.requestCount(), 0u);

  dispatcher->setDispatchInterval(30);
  tgtest::drainTGThread();
  EXPECT_EQ(timerInterval(), 30);
  dispatcher->setDispatchInterval(45);  // changed while a timer runs
  tgtest::drainTGThread();
  EXPECT_EQ(timerInterval(), 45);
  // The count starts anew when the interval changes: 44 seconds on, well past the earlier 30,
  // nothing has been sent, and the 45th second sends the hit.
  clock->advance(44.0);
  settle();
  EXPECT_EQ(server.requestCount(), 0u);
  clock->advance(1.0);
  ASSERT_TRUE(server.waitForRequests(1));
  settle();
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(timerInterval(), 0);  // sent everything: the flag fell and the timer stopped
}

TEST_F(TGDispatcherTest, ReachabilityStopsAndResumesSending) {
  send("/ok?n=1");
  reachability.set(0);
  // The network learns of the change in its own time, so the test polls before it drains and reads
  // the timer.
  ASSERT_TRUE(tgtest::waitFor([&] { return !network->isReachable(); }));
  tgtest::drainTGThread();
  EXPECT_EQ(timerInterval(), 0);
  EXPECT_FALSE(dispatcher->canDispatch());
  // A callback is answered even when sending is impossible, and the hit stays for later.
  EXPECT_EQ(dispatchOne(), TGDispatchResult::NoData);
  clock->advance(TGDispatcher::kDefaultDispatchInterval);
  settle();
  EXPECT_EQ(server.requestCount(), 0u);

  reachability.set(platform::kReachabilityReachable | platform::kReachabilityIsWWAN);
  ASSERT_TRUE(tgtest::waitFor([&] { return network->isReachable(); }));
  tgtest::drainTGThread();
  // The timer comes back with reachability itself; no new hit is needed. A cellular connection
  // counts as reachable.
  EXPECT_EQ(timerInterval(), TGDispatcher::kDefaultDispatchInterval);
  clock->advance(TGDispatcher::kDefaultDispatchInterval);
  ASSERT_TRUE(server.waitForRequests(1));
  settle();
  EXPECT_TRUE(stored().empty());
}

// MARK: - Throttling

TEST_F(TGDispatcherTest, TheSixtyFirstHitOfAnInstantIsDroppedAndOneMorePassesTwoSecondsLater) {
  dispatcher->setDispatchInterval(0);
  for (int i = 1; i <= 10000; ++i) dispatcher->sendHitToUrl(url("/ok?n=" + std::to_string(i)));
  tgtest::drainTGThread();
  EXPECT_EQ(stored().size(), 60u);
  EXPECT_EQ(stored().back(), url("/ok?n=60"));
  // The clock stands still, so nothing is refilled: 60 of the 10000 hits pass and 9940 are refused
  // with a warning apiece.
  EXPECT_EQ(log.count("RuleTagManager warning: Excessive tracking detected and throttled."), 9940u);
  // At 1.9 seconds there is no whole token yet, so hit 62 is refused. That try does not use up
  // what has built up: at 2.0 seconds hit 63 passes and hit 64 is refused, giving 9942 warnings.
  clock->advance(1.9);
  send("/ok?n=62");
  clock->advance(0.1);
  send("/ok?n=63");
  send("/ok?n=64");
  auto urls = stored();
  ASSERT_EQ(urls.size(), 61u);
  EXPECT_EQ(urls.back(), url("/ok?n=63"));
  EXPECT_EQ(log.count("Excessive tracking detected and throttled."), 9942u);
}

TEST_F(TGDispatcherTest, TheLimitersWarningGoesToTheDispatchersLoggerWhenItHasOne) {
  class Recording : public TGDefaultLogger {
   public:
    void warning(std::string_view message) override { warnings.emplace_back(message); }
    std::vector<std::string> warnings;
  };
  auto own = std::make_shared<Recording>();
  dispatcher->setLogger(own);
  for (int i = 0; i < 61; ++i) dispatcher->sendHitToUrl(url("/ok"));
  // There is no drain before this check, so the warning has to be there once sendHitToUrl has
  // returned. The text comes without the "RuleTagManager warning:" prefix seen in the log.
  EXPECT_EQ(own->warnings, std::vector<std::string>{"Excessive tracking detected and throttled."});
  EXPECT_FALSE(log.contains("Excessive tracking"));
}

TEST_F(TGDispatcherTest, AWrapperCarriesTheHitAsAnEscapedParameter) {
  dispatcher->setWrapperUrl(url("/wrap"));
  dispatcher->setWrapperQueryParameter("u");
  send("/ok?a=1&b=x y");
  // The hit is wrapped before it is stored. Its own "?", "=" and "&" are escaped too, so they
  // cannot split the wrapper's query, and the space becomes %20.
  EXPECT_EQ(stored(), std::vector<std::string>{url("/wrap") + "?u=" + "http%3A%2F%2F127.0.0.1%3A" +
                                               std::to_string(server.port()) + "%2Fok%3Fa%3D1%26b%3Dx%20y"});
}

/// A clock whose date is set by hand, backwards too.
class SettableClock final : public platform::Clock {
 public:
  // Stays fixed while the test moves date(), so the refill seen below can come from the date
  // alone.
  TimePoint now() const override { return {}; }
  platform::Date date() const override { return platform::Date(seconds.load()); }
  std::atomic<double> seconds{1767225600.0};
};

TEST(TGRateLimiterTest, TimeRunningBackwardsNeitherAddsNorTakesTokens) {
  auto clock = std::make_shared<SettableClock>();
  int warnings = 0;
  // Three tokens at most, and one more every 2 seconds.
  TGRateLimiter limiter(3, 2.0, clock, [&](std::string_view) { ++warnings; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.tokenAvailable());
  EXPECT_FALSE(limiter.tokenAvailable());
  clock->seconds = clock->seconds - 3600;  // an hour back
  EXPECT_FALSE(limiter.tokenAvailable());
  EXPECT_GE(limiter.tokens(), 0.0);
  // Time counts from the date after the jump: two seconds later there is one token, not a wait of
  // an hour to catch up.
  clock->seconds = clock->seconds + 2.0;  // two seconds after the jump
  EXPECT_TRUE(limiter.tokenAvailable());
  EXPECT_FALSE(limiter.tokenAvailable());
  EXPECT_EQ(warnings, 3);

  // With an interval of 0 the limiter grants nothing, not even from its capacity of three, and
  // still warns.
  TGRateLimiter never(3, 0, clock, [&](std::string_view) { ++warnings; });
  EXPECT_FALSE(never.tokenAvailable());
  EXPECT_EQ(warnings, 4);
}

}  // namespace
