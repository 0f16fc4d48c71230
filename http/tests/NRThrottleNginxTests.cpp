// Throttled downloads from nginx on 127.0.0.1, on mobile data (injected) at
// the mobile-data limit. Ten whole windows on the virtual clock, which jumps
// to each wake-up time as the real clock's timer would fire there, average
// the limit within 10 %; on the real clock a download that has used its
// window reads nothing more until the window ends (a few hundred
// milliseconds of real time).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "http/NRHTTPRequest.h"
#include "http/internal/NRThrottle.h"
#include "http/tests/NRTestSupport.h"
#include "platform/system/NetworkReachability.h"
#include "testsupport/RealServer.h"

using nrtest::waitFor;
using platform::Clock;
using testsupport::RealServer;

namespace {

constexpr unsigned long kLimit = NRHTTPRequest::kMobileDataBandwidthLimit;

class NRThrottleNginxTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    if (auto why = RealServer::unavailable(RealServer::Kind::Nginx)) GTEST_SKIP() << *why;
    nginx = std::make_unique<RealServer>(RealServer::Kind::Nginx,
                                         RealServer::Options{.files = {{"html/kart.bin", std::string(1 << 20, 'k')}}});
    nr_internal::resetThrottle();
    platform::NetworkReachability::setProvider(std::make_shared<platform::FixedReachabilityProvider>(
        platform::kReachabilityReachable | platform::kReachabilityIsWWAN));
    NRHTTPRequest::setShouldThrottleBandwidthForWWAN(true);
  }
  void TearDown() override {
    if (request) request->clearDelegatesAndCancel();
    nrtest::drainMainLoop();
    nr_internal::resetThrottle();
    platform::NetworkReachability::setProvider(nullptr);
    nginx.reset();
    nrtest::RequestTest::TearDown();
  }

  void startDownload() {
    ASSERT_TRUE(NRHTTPRequest::isBandwidthThrottled());
    request = NRHTTPRequest::requestWithURL(nginx->url("/kart.bin"));
    request->startAsynchronous();
  }

  // Waits until the window is used up and the download waits for its
  // wake-up time, which it returns.
  static std::optional<Clock::TimePoint> heldBack() {
    std::optional<Clock::TimePoint> wakeUp;
    waitFor([&] {
      auto s = nr_internal::throttleSnapshot();
      auto now = NRHTTPRequest::clock()->now();
      if (s.wakeUpTime && *s.wakeUpTime > now && s.bandwidthUsedInLastSecond > kLimit) wakeUp = s.wakeUpTime;
      return wakeUp.has_value();
    });
    return wakeUp;
  }

  std::unique_ptr<RealServer> nginx;
  NRHTTPRequestPtr request;
};

TEST_F(NRThrottleNginxTest, TenWindowsOfADownloadAverageTheLimit) {
  startDownload();
  auto wakeUp = heldBack();
  ASSERT_TRUE(wakeUp);
  const Clock::TimePoint start = clock->now();
  const uint64_t startBytes = request->totalBytesRead();
  for (int window = 0; window < 10; ++window) {
    SCOPED_TRACE(window);
    clock->advance(Clock::toSeconds(*wakeUp - clock->now()));
    wakeUp = heldBack();
    ASSERT_TRUE(wakeUp);
  }
  double seconds = Clock::toSeconds(clock->now() - start);
  double average = double(request->totalBytesRead() - startBytes) / seconds;
  RecordProperty("bytesPerSecond", std::to_string(average));
  EXPECT_NEAR(seconds, 10.0, 0.01);
  EXPECT_NEAR(average, double(kLimit), 0.1 * kLimit);
  EXPECT_FALSE(request->isFinished());
}

TEST_F(NRThrottleNginxTest, OnTheRealClockAUsedWindowReadsNothingMoreUntilItEnds) {
  NRHTTPRequest::setClock(nullptr);
  NRHTTPRequest::setShouldThrottleBandwidthForWWAN(true);  // dates on the clock now in use
  startDownload();
  auto wakeUp = heldBack();
  ASSERT_TRUE(wakeUp);
  const uint64_t bytes = request->totalBytesRead();
  EXPECT_GE(bytes, kLimit);
  EXPECT_LE(bytes, 2 * kLimit);  // the read before the first window, and one window
  // Status ticks pass while the window lasts: the first byte more comes only
  // once it has ended (a slow machine may see it later, never sooner).
  platform::RunLoop::main().runUntil([&] { return request->totalBytesRead() != bytes; }, std::chrono::seconds(10));
  EXPECT_GE(Clock::real()->now(), *wakeUp);
  EXPECT_GT(request->totalBytesRead(), bytes);
}

}  // namespace
