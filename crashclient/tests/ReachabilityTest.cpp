/*
 * Checks how network flags become a reachability status, how changes are posted, and how a watcher
 * without a target fails. The fixture installs a fixed flag provider before each test, so the
 * watchers read flags chosen by the test and not the real network. The first test runs a table
 * through the static mapping and then asks live watchers that go through the provider. The second
 * starts a notifier and pumps the main loop until each change arrives, and the third expects a
 * named exception with an exact reason.
 */
#include <gtest/gtest.h>

#include "crashclient/CRReachability.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/NetworkReachability.h"

using namespace platform;

namespace {

class CRReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { NetworkReachability::setProvider(flags_); }
  // The provider is shared by the whole process, so it is cleared here; otherwise later tests
  // would go on reading these flags.
  void TearDown() override { NetworkReachability::setProvider(nullptr); }
  std::shared_ptr<FixedReachabilityProvider> flags_ = std::make_shared<FixedReachabilityProvider>(0u);
};

}  // namespace

TEST_F(CRReachabilityTest, StatusFromTheFlags) {
  const uint32_t R = kReachabilityReachable, required = kReachabilityConnectionRequired,
                 demand = kReachabilityConnectionOnDemand, traffic = kReachabilityConnectionOnTraffic,
                 intervention = kReachabilityInterventionRequired, wwan = kReachabilityIsWWAN,
                 direct = kReachabilityIsDirect;
  // `other` is the status expected with the second argument false, `wifi` with it true. A required
  // connection gives 0 unless it can come up on demand or on traffic without intervention, or the
  // WWAN bit is set. So required | demand gives 1, adding intervention gives 0, and required |
  // intervention | wwan gives 1 again.
  struct Case {
    uint32_t flags;
    int other, wifi;
  } cases[] = {
      {0, 0, 0},
      {R, 1, 0},
      {R | direct, 1, 1},
      {direct, 0, 0},
      {R | required, 0, 0},
      {R | required | demand, 1, 0},
      {R | required | traffic, 1, 0},
      {R | required | demand | intervention, 0, 0},
      {R | required | intervention | wwan, 1, 0},
      {R | required | wwan, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CRReachability::statusForFlags(c.flags, false), c.other) << std::hex << c.flags;
    EXPECT_EQ(CRReachability::statusForFlags(c.flags, true), c.wifi) << std::hex << c.flags;
  }

  auto internet = CRReachability::reachabilityForInternetConnection();
  auto wifi = CRReachability::reachabilityForWiFi();
  auto host = CRReachability::reachabilityForHostName("example.org");
  ASSERT_TRUE(internet && wifi && host);
  EXPECT_EQ(internet->notificationCenterKey(), "internetVigilabilityWillChangeNotification");
  EXPECT_EQ(wifi->notificationCenterKey(), "wifiVigilabilityWillChangeNotification");
  EXPECT_EQ(host->notificationCenterKey(), "hostVigilabilityWillChangeNotification");
  EXPECT_TRUE(wifi->localWiFiRef());

  flags_->setFlags(R | required);
  EXPECT_EQ(internet->currentReachabilityStatus(), 0);
  EXPECT_EQ(internet->currentReachabilityStatusString(), "NONE");
  EXPECT_TRUE(internet->connectionRequired());
  flags_->setFlags(R);
  EXPECT_EQ(internet->currentReachabilityStatusString(), "WiFi");
  // The WiFi watcher also needs the direct bit, so flags that satisfy the internet watcher still
  // give 0 here.
  EXPECT_EQ(wifi->currentReachabilityStatus(), 0);
  flags_->setFlags("169.254.0.0", R | direct);
  EXPECT_EQ(wifi->currentReachabilityStatus(), 1);
  flags_->setFlags(std::nullopt);  // unreadable
  EXPECT_EQ(host->currentReachabilityStatus(), 0);

  EXPECT_FALSE(CRReachability::reachabilityWithAddress("not an address", "k"));
  EXPECT_FALSE(CRReachability::reachabilityForHostName(""));
}

TEST_F(CRReachabilityTest, ChangesArePostedWithTheWatcherAsObject) {
  auto internet = CRReachability::reachabilityWithAddress("0.0.0.0", "customKey");
  ASSERT_TRUE(internet);
  std::vector<int> seen;
  auto token = NotificationCenter::defaultCenter().addObserver("customKey", {}, [&](const Notification& n) {
    auto from = n.object.as<CRReachability>();
    ASSERT_EQ(from, internet);
    // The status is read on delivery, not carried in the notification. That is why the test waits
    // for each change before setting the next flags: two quick changes could both be read as the
    // later one.
    seen.push_back(from->currentReachabilityStatus());
  });
  ASSERT_TRUE(internet->startNotifier());
  flags_->setFlags(kReachabilityReachable);
  ASSERT_TRUE(crtest::pumpUntil([&] { return seen.size() == 1; }));
  flags_->setFlags(0u);
  ASSERT_TRUE(crtest::pumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 0}));

  EXPECT_EQ(flags_->watchCount(), 1u);
  internet->stopNotifier();
  EXPECT_EQ(flags_->watchCount(), 0u);
}

TEST_F(CRReachabilityTest, AWatcherWithoutTargetRefusesToWork) {
  CRReachability none("k");
  struct Case {
    std::function<void()> call;
    const char* reason;
  } cases[] = {
      {[&] { none.startNotifier(); }, "startNotifier called with NULL reachabilityRef"},
      {[&] { none.stopNotifier(); }, "stopNotifier called with NULL reachabilityRef"},
      {[&] { none.connectionRequired(); }, "connectionRequired called with NULL reachabilityRef"},
      {[&] { none.currentReachabilityStatus(); }, "currentNetworkStatus called with NULL reachabilityRef"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << c.reason;
    } catch (const NamedException& e) {
      EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}
