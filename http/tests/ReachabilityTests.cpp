// The reachability monitor on injected flags: the answers and texts of flag
// words, the targets of the factories, and the notifier with its blocks and
// its notification on the main thread.

#include <gtest/gtest.h>

#include <atomic>

#include "http/Reachability/Reachability.h"
#include "http/tests/NRTestSupport.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/NetworkReachability.h"

using nrtest::waitFor;
using platform::FixedReachabilityProvider;

namespace {

constexpr uint32_t kTransient = platform::kReachabilityTransientConnection;
constexpr uint32_t kReachable = platform::kReachabilityReachable;
constexpr uint32_t kRequired = platform::kReachabilityConnectionRequired;
constexpr uint32_t kOnTraffic = platform::kReachabilityConnectionOnTraffic;
constexpr uint32_t kIntervention = platform::kReachabilityInterventionRequired;
constexpr uint32_t kOnDemand = platform::kReachabilityConnectionOnDemand;
constexpr uint32_t kWWAN = platform::kReachabilityIsWWAN;

// Every test gets its own fixture and so its own provider, which keeps flags set in one test out
// of the next; tests change the network only through it.
class ReachabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::NetworkReachability::setProvider(provider); }
  void TearDown() override {
    // Work still queued for the main thread runs while the injected provider is in place; in the
    // other order it would run after the provider was taken out.
    nrtest::drainMainLoop();
    platform::NetworkReachability::setProvider(nullptr);
  }

  std::shared_ptr<FixedReachabilityProvider> provider = std::make_shared<FixedReachabilityProvider>(kReachable);
};

// One monitor is asked about every row, so the answers must follow the provider's present flags
// and not those at creation. The rows also show that the answers are not derived from one another:
// with mobile data switched off, the WWAN question still says yes while the monitor is
// unreachable, and the transient row says yes to WiFi in the same way.
TEST_F(ReachabilityTest, AnswersFromTheFlags) {
  struct Case {
    std::optional<uint32_t> flags;
    // An input like the flags, set on the monitor before the questions; the fields after it are
    // expectations.
    bool reachableOnWWAN;
    // On demand and intervention count only together with a required connection: the row with both
    // flags but without kRequired expects false for both. On-traffic is enough for on demand, as
    // the row kRequired | kOnTraffic shows.
    bool reachable, viaWWAN, viaWiFi, required, onDemand, intervention;
    ReachabilityStatus status;
    const char* text;
  } cases[] = {
      {kReachable, true, true, false, true, false, false, false, ReachabilityStatus::ViaWiFi, "WiFi"},
      {kReachable | kWWAN, true, true, true, false, false, false, false, ReachabilityStatus::ViaWWAN, "Cellular"},
      // Over mobile data only, which does not count.
      {kReachable | kWWAN, false, false, true, false, false, false, false, ReachabilityStatus::NotReachable,
       "No Connection"},
      // A transient link that must first come up is not reachable; a required connection alone is.
      {kReachable | kRequired | kTransient, true, false, false, true, true, false, false,
       ReachabilityStatus::NotReachable, "No Connection"},
      {kReachable | kRequired, true, true, false, true, true, false, false, ReachabilityStatus::ViaWiFi, "WiFi"},
      {kRequired | kOnTraffic, true, false, false, false, true, true, false, ReachabilityStatus::NotReachable,
       "No Connection"},
      {kRequired | kOnDemand | kIntervention, true, false, false, false, true, true, true,
       ReachabilityStatus::NotReachable, "No Connection"},
      {kOnDemand | kIntervention, true, false, false, false, false, false, false, ReachabilityStatus::NotReachable,
       "No Connection"},
      {0, true, false, false, false, false, false, false, ReachabilityStatus::NotReachable, "No Connection"},
      // Flags that cannot be read answer no to everything.
      {std::nullopt, true, false, false, false, false, false, false, ReachabilityStatus::NotReachable, "No Connection"},
  };
  auto monitor = Reachability::reachabilityForInternetConnection();
  ASSERT_TRUE(monitor);
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the same expectation lines.
    SCOPED_TRACE(c.flags ? Reachability::flagsText(*c.flags) : "unreadable");
    provider->setFlags(c.flags);
    monitor->setReachableOnWWAN(c.reachableOnWWAN);
    EXPECT_EQ(monitor->isReachable(), c.reachable);
    EXPECT_EQ(monitor->isReachableViaWWAN(), c.viaWWAN);
    EXPECT_EQ(monitor->isReachableViaWiFi(), c.viaWiFi);
    EXPECT_EQ(monitor->connectionRequired(), c.required);
    EXPECT_EQ(monitor->isConnectionRequired(), c.required);
    EXPECT_EQ(monitor->isConnectionOnDemand(), c.onDemand);
    EXPECT_EQ(monitor->isInterventionRequired(), c.intervention);
    EXPECT_EQ(monitor->currentReachabilityStatus(), c.status);
    EXPECT_EQ(monitor->currentReachabilityString(), c.text);
    // Unreadable flags come out as 0 here, so this accessor alone cannot tell them from a link
    // with no flags set.
    EXPECT_EQ(monitor->reachabilityFlags(), c.flags.value_or(0));
  }
}

// Each flag has a fixed place in the text and shows a dash when it is absent: W and R, a space,
// then c, t, i, C, D, l and d. So kIntervention | kOnDemand gives "-- --i-D--", with i in the
// third place of the second group and D in the fifth.
TEST_F(ReachabilityTest, FlagTextsAndDescription) {
  struct Case {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0x40002, "WR -------"},
      {0, "-- -------"},
      {0x70000 | 0x3F, "WR ctiCDld"},
      {kRequired, "-- c------"},
      {kTransient, "-- -t-----"},
      {kIntervention | kOnDemand, "-- --i-D--"},
      {kOnTraffic | platform::kReachabilityIsDirect, "-- ---C--d"},
      {platform::kReachabilityIsLocalAddress, "-- -----l-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reachability::flagsText(c.flags), c.text) << c.flags;

  provider->setFlags(0x40002);
  auto monitor = Reachability::reachabilityForInternetConnection();
  EXPECT_EQ(monitor->currentReachabilityFlags(), "WR -------");
  char address[32];
  // The description holds the monitor's own address, which differs from run to run, so the
  // expected text is built from the pointer. The longest 64-bit form, 0x with 16 digits and the
  // ending null, takes 19 of the 32 characters.
  std::snprintf(address, sizeof address, "%#lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(monitor.get())));
  EXPECT_EQ(monitor->description(), std::string("<Reachability: ") + address + " (WR -------)>");
}

TEST_F(ReachabilityTest, TheFactoriesWatchTheirTargets) {
  // The general flags say unreachable, so a reachable answer below can come only from the flags
  // set for a target by name.
  provider->setFlags(0);
  provider->setFlags("0.0.0.0", kReachable);
  provider->setFlags("169.254.0.0", kReachable | platform::kReachabilityIsDirect);
  provider->setFlags("hytte.example.org", kReachable | kWWAN);

  auto internet = Reachability::reachabilityForInternetConnection();
  auto wifi = Reachability::reachabilityForLocalWiFi();
  auto host = Reachability::reachabilityWithHostName("hytte.example.org");
  ASSERT_TRUE(internet && wifi && host);
  EXPECT_EQ(internet->reachabilityRef()->target().description(), "0.0.0.0");
  EXPECT_EQ(wifi->reachabilityRef()->target().description(), "169.254.0.0");
  EXPECT_EQ(internet->currentReachabilityStatus(), ReachabilityStatus::ViaWiFi);
  // Reachable and direct, without WWAN: R in the first group and d in the last place.
  EXPECT_EQ(wifi->currentReachabilityFlags(), "-R ------d");
  EXPECT_EQ(host->currentReachabilityStatus(), ReachabilityStatus::ViaWWAN);
  EXPECT_TRUE(host->reachableOnWWAN());
  EXPECT_EQ(host->reachabilitySerialQueue()->label(), "com.quorvane.reachability");

  // An empty host name and a null address give no monitor, so callers have to test the result of a
  // factory.
  EXPECT_FALSE(Reachability::reachabilityWithHostname(""));
  EXPECT_FALSE(Reachability::reachabilityWithAddress(nullptr));
}

TEST_F(ReachabilityTest, TheNotifierReportsEachChangeToABlockAndOnTheMainThread) {
  // The counters are atomic because the blocks run off the main thread while the test reads them
  // on it.
  struct Heard {
    std::atomic<int> reachable{0}, unreachable{0}, notified{0};
    std::atomic<bool> blockOffMain{false};
  };
  // Shared with the blocks by value, so the counters last as long as any block that the monitor
  // still keeps.
  auto heard = std::make_shared<Heard>();
  // Watches the monitor's lifetime without extending it; a strong pointer here would hide whether
  // the notifier keeps the monitor alive by itself.
  std::weak_ptr<Reachability> weakMonitor;
  {
    auto monitor = Reachability::reachabilityForInternetConnection();
    monitor->setReachableBlock([heard](Reachability&) {
      heard->blockOffMain = !platform::Thread::isMainThread();
      ++heard->reachable;
    });
    monitor->setUnreachableBlock([heard](Reachability&) { ++heard->unreachable; });
    ASSERT_TRUE(monitor->startNotifier());
    ASSERT_TRUE(monitor->startNotifier());  // already running: one registration
    EXPECT_EQ(provider->watchCount(), 1u);
    // While the notifier runs, the monitor holds a reference to itself, which carries it past the
    // end of this scope.
    EXPECT_EQ(monitor->reachabilityObject(), monitor);
    weakMonitor = monitor;
  }
  // Nobody but the running notifier holds the monitor now.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(kReachabilityChangedNotification), {}, [&](const platform::Notification& n) {
        EXPECT_TRUE(platform::Thread::isMainThread());
        EXPECT_EQ(n.object.asObject(), weakMonitor.lock());
        ++heard->notified;
      });

  provider->setFlags(0);
  // The wait is for the notification, and the block's count is read straight after it, so this
  // relies on the block having run before the notification arrives.
  ASSERT_TRUE(waitFor([&] { return heard->notified == 1; }));
  EXPECT_EQ(heard->unreachable, 1);
  provider->setFlags(kReachable | kWWAN);
  ASSERT_TRUE(waitFor([&] { return heard->notified == 2; }));
  // A count of 1 also shows that starting the notifier did not report the flags already present,
  // which were reachable.
  EXPECT_EQ(heard->reachable, 1);
  EXPECT_TRUE(heard->blockOffMain);

  // A strong reference is needed before stopping, because the stop drops the self-reference and
  // the checks after it still use the monitor.
  auto monitor = weakMonitor.lock();
  ASSERT_TRUE(monitor);
  monitor->stopNotifier();
  EXPECT_FALSE(monitor->reachabilityObject());
  EXPECT_EQ(provider->watchCount(), 0u);
  monitor.reset();
  // Work waiting on the main loop may still hold the monitor, so it runs out before the weak
  // pointer is expected to be empty.
  nrtest::drainMainLoop();
  EXPECT_FALSE(weakMonitor.lock());  // the self-reference went with the notifier
  provider->setFlags(kReachable);
  // Gives a late notification the chance to arrive; without this the unchanged count would prove
  // little.
  nrtest::drainMainLoop();
  EXPECT_EQ(heard->notified, 2);
}

}  // namespace
