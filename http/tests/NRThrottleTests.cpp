// Bandwidth throttling on the virtual clock: the one-second windows and
// their history, the wake-up time, the read and upload allowances, the
// mobile-data rule on injected reachability, the throttled body stream, and
// downloads and uploads through the loopback server paced window by window.

#include <gtest/gtest.h>

#include "http/NRHTTPRequest.h"
#include "http/NRInputStream.h"
#include "http/internal/NRThrottle.h"
#include "http/tests/NRTestSupport.h"
#include "platform/system/NetworkReachability.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using platform::Clock;
using platform::FixedReachabilityProvider;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

constexpr uint32_t kWiFi = platform::kReachabilityReachable;
constexpr uint32_t kMobileData = platform::kReachabilityReachable | platform::kReachabilityIsWWAN;

class NRThrottleTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    nr_internal::resetThrottle();
    provider = std::make_shared<FixedReachabilityProvider>(kWiFi);
    platform::NetworkReachability::setProvider(provider);
  }
  void TearDown() override {
    nr_internal::resetThrottle();
    platform::NetworkReachability::setProvider(nullptr);
    nrtest::RequestTest::TearDown();
  }

  static nr_internal::ThrottleSnapshot state() { return nr_internal::throttleSnapshot(); }
  Clock::TimePoint now() const { return clock->now(); }

  std::shared_ptr<FixedReachabilityProvider> provider;
};

TEST_F(NRThrottleTest, AWindowThatUsedMoreThanTheMaximumPausesForTheOvershootOverTheMaximum) {
  struct Case {
    unsigned long max, used;
    std::optional<double> wakeUpAfterWindowEnd;  // seconds after the window's end
  } cases[] = {
      {1000, 0, std::nullopt}, {1000, 999, std::nullopt}, {1000, 1000, std::nullopt}, {1000, 1001, 0.001},
      {1000, 1500, 0.5},       {1000, 2000, 1.0},         {14800, 44400, 2.0},        {4, 5, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.used));
    nr_internal::resetThrottle();
    NRHTTPRequest::setMaxBandwidthPerSecond(c.max);
    NRHTTPRequest::measureBandwidthUsage();  // opens the window
    ASSERT_EQ(state().measurementDate, now() + Clock::seconds(1));
    clock->advance(0.5);
    NRHTTPRequest::incrementBandwidthUsedInLastSecond(c.used);
    NRHTTPRequest::measureBandwidthUsage();
    auto s = state();
    if (!c.wakeUpAfterWindowEnd) {
      EXPECT_FALSE(s.wakeUpTime);
    } else {
      ASSERT_TRUE(s.wakeUpTime);
      EXPECT_NEAR(Clock::toSeconds(*s.wakeUpTime - *s.measurementDate), *c.wakeUpAfterWindowEnd, 1e-6);
    }
  }
}

TEST_F(NRThrottleTest, WindowsRollOverLazilyAndKeepAHistoryOfFive) {
  NRHTTPRequest::measureBandwidthUsage();
  // Five busy windows, each rolled over exactly at its end.
  for (unsigned long used : {100ul, 200ul, 300ul, 400ul, 500ul, 600ul}) {
    NRHTTPRequest::incrementBandwidthUsedInLastSecond(used);
    clock->advance(1.0);
    NRHTTPRequest::measureBandwidthUsage();
  }
  EXPECT_EQ(state().history, (std::vector<unsigned long>{200, 300, 400, 500, 600}));
  EXPECT_EQ(NRHTTPRequest::averageBandwidthUsedPerSecond(), 400u);

  // Nothing rolls over before the window's end.
  NRHTTPRequest::incrementBandwidthUsedInLastSecond(700);
  clock->advance(0.9);
  NRHTTPRequest::measureBandwidthUsage();
  EXPECT_EQ(state().bandwidthUsedInLastSecond, 700u);

  // A window rolled over 2.5 s late: one entry goes per full second it is late.
  clock->advance(2.6);
  NRHTTPRequest::measureBandwidthUsage();
  EXPECT_EQ(state().history, (std::vector<unsigned long>{400, 500, 600, 700}));
  EXPECT_EQ(NRHTTPRequest::averageBandwidthUsedPerSecond(), 550u);

  // A quiet window empties the history, which starts again from one entry.
  clock->advance(10.0);
  NRHTTPRequest::measureBandwidthUsage();
  EXPECT_EQ(state().history, (std::vector<unsigned long>{0}));
  EXPECT_EQ(NRHTTPRequest::averageBandwidthUsedPerSecond(), 0u);
}

TEST_F(NRThrottleTest, WhetherThrottlingIsInForce) {
  struct Case {
    unsigned long max;
    bool mobileRule;
    uint32_t flags;
    bool throttled;
  } cases[] = {
      {0, false, kWiFi, false},
      {1000, false, kWiFi, true},
      {1000, false, kMobileData, true},
      {1000, true, kWiFi, false},
      {1000, true, kMobileData, true},
      {1000, true, 0, false},
      // No limit is no throttling, on mobile data too (a limit of 0 would divide by zero).
      {0, true, kMobileData, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + (c.mobileRule ? " mobile rule " : " always ") + std::to_string(c.flags));
    nr_internal::resetThrottle();
    provider->setFlags(c.flags);
    if (c.mobileRule) {
      NRHTTPRequest::throttleBandwidthForWWANUsingLimit(c.max);
    } else {
      NRHTTPRequest::setMaxBandwidthPerSecond(c.max);
    }
    EXPECT_EQ(NRHTTPRequest::isBandwidthThrottled(), c.throttled);
    // Whatever is in force, a pass never pauses for ever.
    NRHTTPRequest::measureBandwidthUsage();
    NRHTTPRequest::incrementBandwidthUsedInLastSecond(5000);
    NRHTTPRequest::measureBandwidthUsage();
    if (auto wake = state().wakeUpTime) {
      EXPECT_LT(*wake, now() + Clock::seconds(10));
    }
  }
}

TEST_F(NRThrottleTest, ReadAndUploadAllowances) {
  struct Case {
    unsigned long max, used;
    size_t readLength;
    unsigned long uploadLength;
  } cases[] = {
      {0, 0, 262144, 0},  // unthrottled: the normal chunk; no upload question is asked
      {100000, 0, 25000, 25000}, {100000, 80000, 5000, 20000}, {100000, 99999, 1, 1},
      {100000, 100000, 1, 0},    {100000, 100001, 1, 0},       {4000000, 0, 262144, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max) + " " + std::to_string(c.used));
    nr_internal::resetThrottle();
    NRHTTPRequest::setMaxBandwidthPerSecond(c.max);
    NRHTTPRequest::measureBandwidthUsage();
    NRHTTPRequest::incrementBandwidthUsedInLastSecond(c.used);
    EXPECT_EQ(nr_internal::throttledReadLength(262144), c.readLength);
    if (c.max == 0) continue;
    EXPECT_EQ(NRHTTPRequest::maxUploadReadLength(), c.uploadLength);
    // Nothing left to send: wait for the window's end.
    auto s = state();
    if (c.uploadLength == 0) {
      EXPECT_EQ(s.wakeUpTime, s.measurementDate);
    } else {
      EXPECT_FALSE(s.wakeUpTime);
    }
  }
}

TEST_F(NRThrottleTest, TheMobileDataRuleFollowsTheInternetsReachability) {
  NRHTTPRequest::setShouldThrottleBandwidthForWWAN(true);
  EXPECT_EQ(NRHTTPRequest::maxBandwidthPerSecond(), 14800u);
  EXPECT_FALSE(NRHTTPRequest::isBandwidthThrottled());  // on Wi-Fi

  provider->setFlags(kMobileData);
  ASSERT_TRUE(waitFor([] { return NRHTTPRequest::isBandwidthThrottled(); }));
  provider->setFlags(kWiFi);
  ASSERT_TRUE(waitFor([] { return !NRHTTPRequest::isBandwidthThrottled(); }));

  provider->setFlags(kMobileData);
  ASSERT_TRUE(waitFor([] { return NRHTTPRequest::isBandwidthThrottled(); }));
  NRHTTPRequest::setShouldThrottleBandwidthForWWAN(false);
  EXPECT_FALSE(NRHTTPRequest::isBandwidthThrottled());
  EXPECT_EQ(NRHTTPRequest::maxBandwidthPerSecond(), 0u);
  // No longer observed: a change on the way or to come throttles nothing.
  provider->setFlags(kWiFi);
  provider->setFlags(kMobileData);
  nrtest::drainMainLoop();
  EXPECT_FALSE(NRHTTPRequest::isBandwidthThrottled());
  EXPECT_FALSE(state().onMobileData);
}

TEST_F(NRThrottleTest, TheBodyStreamCutsReadsToTheAllowanceAndCountsWhatItRead) {
  std::string body(70000, 'b');
  auto read = [&](size_t maxLength) {
    auto stream = NRInputStream::inputStreamWithData(platform::Data::fromString(body), nullptr);
    EXPECT_TRUE(stream->open());
    std::vector<uint8_t> buffer(maxLength);
    unsigned long before = state().bandwidthUsedInLastSecond;
    long n = stream->read(buffer.data(), maxLength);
    EXPECT_EQ(state().bandwidthUsedInLastSecond - before, static_cast<unsigned long>(n));
    return n;
  };
  NRHTTPRequest::measureBandwidthUsage();
  EXPECT_EQ(read(65536), 65536);  // unthrottled

  nr_internal::resetThrottle();
  NRHTTPRequest::measureBandwidthUsage();
  NRHTTPRequest::setMaxBandwidthPerSecond(4000);
  EXPECT_EQ(read(65536), 1000);  // a quarter of the maximum
  NRHTTPRequest::incrementBandwidthUsedInLastSecond(3000);
  EXPECT_EQ(read(65536), 1);  // nothing left: one byte, never none
  EXPECT_EQ(read(65536), 1);

  // The end of the stream counts nothing.
  auto stream = NRInputStream::inputStreamWithData(platform::Data(), nullptr);
  ASSERT_TRUE(stream->open());
  uint8_t byte;
  unsigned long before = state().bandwidthUsedInLastSecond;
  EXPECT_EQ(stream->read(&byte, 1), 0);
  EXPECT_EQ(state().bandwidthUsedInLastSecond, before);
}

class NRThrottledTransferTest : public NRThrottleTest {
 protected:
  HTTPTestServer server;

  // Waits until throttling holds the transfer back: the window has used
  // more than the maximum, and the wake-up time lies ahead.
  bool heldBack(unsigned long max) const {
    return waitFor([&] {
      auto s = state();
      return s.wakeUpTime && *s.wakeUpTime > now() && s.bandwidthUsedInLastSecond > max;
    });
  }
};

TEST_F(NRThrottledTransferTest, ADownloadReadsOneMaximumAndOneByteAWindow) {
  constexpr unsigned long kMax = 1000;
  std::string body(4000, 'd');
  server.route("/file", HTTPTestResponse::text(body));
  NRHTTPRequest::setMaxBandwidthPerSecond(kMax);
  auto request = NRHTTPRequest::requestWithURL(server.url("/file"));
  auto delegate = std::make_shared<RecordingDelegate>();
  request->setDelegate(delegate);
  request->startAsynchronous();

  // The first read (a quarter of the maximum) comes before the first window
  // opens; each window then takes the maximum and one byte, and waits.
  for (uint64_t expected : {1251u, 2252u, 3253u}) {
    SCOPED_TRACE(expected);
    ASSERT_TRUE(heldBack(kMax));
    ASSERT_TRUE(waitFor([&] { return request->totalBytesRead() == expected; }));
    nrtest::drainMainLoop();
    EXPECT_EQ(request->totalBytesRead(), expected);
    EXPECT_FALSE(delegate->ended());
    clock->advance(1.5);
  }
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(delegate->events.back(), "finished");
  EXPECT_EQ(request->responseString(), body);
}

TEST_F(NRThrottledTransferTest, AnUploadSendsOneMaximumAndOneByteAWindowCountedOnce) {
  constexpr unsigned long kMax = 1000;
  server.route("/upload", HTTPTestResponse::text("ok"));
  NRHTTPRequest::setMaxBandwidthPerSecond(kMax);
  auto request = NRHTTPRequest::requestWithURL(server.url("/upload"));
  std::string body(4000, 'u');
  request->appendPostData(body);
  auto delegate = std::make_shared<RecordingDelegate>();
  request->setDelegate(delegate);
  request->startAsynchronous();

  // 4000 bytes in windows of 1001: three windows are waited out, the fourth ends it.
  for (int window = 0; window < 3; ++window) {
    SCOPED_TRACE(window);
    ASSERT_TRUE(heldBack(kMax));
    EXPECT_EQ(state().bandwidthUsedInLastSecond, kMax + 1);
    nrtest::drainMainLoop();
    EXPECT_FALSE(delegate->ended());
    EXPECT_EQ(server.requestCount(), 0u);
    clock->advance(1.5);
  }
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(delegate->events.back(), "finished");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].body, body);
}

TEST_F(NRThrottledTransferTest, ALimitTakenAwayUnderLoadLetsHeldStreamsGo) {
  server.route("/file", HTTPTestResponse::text(std::string(40000, 'z')));
  provider->setFlags(kMobileData);
  NRHTTPRequest::throttleBandwidthForWWANUsingLimit(1000);
  auto request = NRHTTPRequest::requestWithURL(server.url("/file"));
  auto delegate = std::make_shared<RecordingDelegate>();
  request->setDelegate(delegate);
  request->startAsynchronous();
  ASSERT_TRUE(heldBack(1000));

  // The rule switched off (the limit and its flags at once) while the stream waits.
  NRHTTPRequest::setShouldThrottleBandwidthForWWAN(false);
  clock->advance(0.25);  // the next status tick puts the stream back
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(delegate->events.back(), "finished");
  EXPECT_EQ(request->totalBytesRead(), 40000u);
}

}  // namespace
