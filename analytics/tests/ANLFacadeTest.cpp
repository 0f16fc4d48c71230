// The facade and its trackers end to end: trackers by name and the default
// tracker, the rate limit, hits without a hit type, the switches with their
// usage codes, dispatching through the facade, and the campaign attribution
// hit; every hit checked in the loopback collection server's record.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLAdClient.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLTrackerImpl.h"
#include "analytics/tests/ANLDispatchTestSupport.h"
#include "platform/system/UserDefaults.h"

using anltest::DispatchTest;
using platform::Dictionary;
using platform::Value;

namespace {

// The facade with the fixture's dispatcher in place of its own.
class FacadeTest : public DispatchTest {
 protected:
  // The facade is one shared instance for the whole process, so whatever an earlier test left in
  // it is cleared first. The fixture's dispatcher is handed over only after the base SetUp has
  // run.
  void SetUp() override {
    anl()->reset();
    DispatchTest::SetUp();
    anl()->setDispatcher(dispatcher_);
  }
  // The switches go back to off before the reset. Dry run reaches a static flag of
  // ANLURLConnection, and the shared advertising client is static too, so either would carry over
  // into the next test.
  void TearDown() override {
    anl()->setOptOut(false);
    anl()->setDryRun(false);
    anl()->reset();
    ANLAdClient::setSharedClient(nullptr);
    DispatchTest::TearDown();
  }
  static const std::shared_ptr<ANL>& anl() { return ANL::sharedInstance(); }

  // The label is what the tests tell hits apart by: it arrives at the server as "el". An empty
  // type leaves the hit type out of the dictionary altogether instead of setting it to empty text.
  static Dictionary event(const std::string& label, std::string_view type = kANLEvent) {
    platform::DictionaryBuilder b;
    if (!type.empty()) b.set(std::string(kANLHitType), Value(std::string(type)));
    b.set(std::string(kANLEventCategory), Value("Kart"));
    b.set(std::string(kANLEventLabel), Value(label));
    return b.build();
  }
};

TEST_F(FacadeTest, TrackersByNameAndTheDefaultTracker) {
  auto first = anl()->trackerWithTrackingId(anltest::kTrackingId);
  ASSERT_TRUE(first);
  EXPECT_EQ(anl()->trackerWithTrackingId(anltest::kTrackingId), first);
  // White space around the name is trimmed before the lookup, so this finds the existing tracker,
  // and the id passed along is ignored.
  EXPECT_EQ(anl()->trackerWithName("  " + std::string(anltest::kTrackingId) + "\n", "UA-0-0"), first);
  EXPECT_EQ(first->get(kANLTrackingId), std::string(anltest::kTrackingId));  // kept its own
  EXPECT_EQ(anl()->defaultTracker(), first);

  auto second = anl()->trackerWithName("kart", "UA-1-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name(), "kart");
  EXPECT_EQ(second->get(kANLTrackingId), "UA-1-1");
  EXPECT_EQ(anl()->defaultTracker(), first);
  EXPECT_EQ(anl()->trackers().size(), 2u);

  // A name of white space alone trims to nothing: no tracker comes back and one error is logged.
  EXPECT_FALSE(anl()->trackerWithName(" \t", "UA-2-2"));
  EXPECT_EQ(log_->count("error", "Nil or empty name supplied. Cannot create tracker."), 1u);

  // Removing the default tracker leaves the facade without one; "kart" is still there but does not
  // move up into its place.
  anl()->removeTrackerByName(anltest::kTrackingId);
  EXPECT_FALSE(anl()->defaultTracker());
  EXPECT_EQ(anl()->trackers().size(), 1u);
  anl()->removeTrackerByName("nobody");
  // A new tracker while there is no default tracker becomes it.
  auto third = anl()->trackerWithName("nær deg", "UA-3-3");
  EXPECT_EQ(anl()->defaultTracker(), third);
  EXPECT_EQ(anl()->clientId(), store_->clientId());
}

// The first 60 events spend the 60 credits and the 61st is dropped. Every dropped hit logs one
// line, so the count of that line goes 1, 2, 3 through the test.
TEST_F(FacadeTest, TheRateLimitAllowsSixtyHitsAtOnceThenOneEveryTwoSeconds) {
  auto tracker = anl()->trackerWithTrackingId(anltest::kTrackingId);
  std::vector<std::string> sent;
  for (int i = 0; i < 61; ++i) {
    tracker->send(event("burst" + std::to_string(i)));
    if (i < 60) sent.push_back("burst" + std::to_string(i));
  }
  EXPECT_EQ(log_->count("info", "Excessive tracking detected and throttled."), 1u);
  // Transactions and items pass free.
  tracker->send(event("transaction", kANLTransaction));
  tracker->send(event("item", kANLItem));
  sent.insert(sent.end(), {"transaction", "item"});
  // A date that jumps back refills nothing.
  clock_->jumpDate(-10);
  // The date is now ten seconds back and the credits are still 0, so this hit is dropped. It must
  // not reach the list of expected labels.
  tracker->send(event("after the jump"));
  EXPECT_EQ(log_->count("info", "Excessive tracking detected and throttled."), 2u);
  // Two seconds bring one credit, although the date is still eight seconds behind the burst. The
  // refill therefore can't be measured from the latest date ever seen. The next hit takes the
  // credit and the one after it finds none.
  clock_->advance(2);
  tracker->send(event("two seconds later"));
  tracker->send(event("too soon"));
  sent.push_back("two seconds later");
  EXPECT_EQ(log_->count("info", "Excessive tracking detected and throttled."), 3u);

  settle();
  drain();
  EXPECT_EQ(delivered(), once(sent));
}

// The counter starts at 41. The untyped hit raises it to 42 as a screen view would, the typed
// event only reads 42, and the real screen view raises it to 43.
TEST_F(FacadeTest, AHitWithoutAHitTypeIsSentAfterAWarningAndCountsAsAScreenView) {
  auto tracker = anl()->trackerWithTrackingId(anltest::kTrackingId);
  ANLTrackerModel::setScreenViewCounter(41);
  // Each hit reads the counter when it is built on the analytics thread.
  tracker->send(event("untyped", ""));
  // Waiting here makes sure this hit is built before the next is sent, so that each reads a known
  // counter.
  settle();
  tracker->send(event("typed"));
  settle();
  tracker->send(
      ANLDictionaryBuilder::createScreenView().set("Kart", kANLScreenName).set("viewed", kANLEventLabel).build());
  EXPECT_EQ(log_->count("warning", "Bad or missing hit type."), 1u);
  drain();
  ASSERT_EQ(server_.deliveredHitCount(), 3u);
  std::map<std::string, std::optional<std::string>> counter;
  // Hits are looked up by label, which is why the screen view above carries an event label as
  // well.
  for (const auto& h : server_.deliveredHits()) counter[*h.value("el")] = h.value("a");
  EXPECT_EQ(counter["untyped"], "42");
  EXPECT_EQ(counter["typed"], "42");
  EXPECT_EQ(counter["viewed"], "43");
  // The credits are visible only on the implementation class. Three hits from a full 60 leave 57.
  auto throttled = std::dynamic_pointer_cast<ANLTrackerImpl>(tracker);
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->trackingCredits(), 57);  // the untyped hit spent a credit too
}

TEST_F(FacadeTest, SwitchesRecordTheirUsageCodesInTheNextHit) {
  auto tracker = anl()->trackerWithTrackingId(anltest::kTrackingId);
  tracker->send(event("first"));  // takes the codes collected so far
  anl()->setDispatchInterval(-1);
  anl()->dryRun();
  anl()->optOut();
  anl()->trackUncaughtExceptions();
  anl()->dispatchInterval();  // no code
  tracker->set(kANLScreenName, Value("Kart"));
  tracker->send(event("second"));
  drain();
  std::optional<std::string> usage;
  // The first hit went out with codes of its own, so the second is picked by its label. Its one
  // string covers everything recorded between the two sends; adding or removing a recording call
  // above changes it.
  for (const auto& h : server_.deliveredHits())
    if (h.value("el") == "second") usage = h.value("_u");
  EXPECT_EQ(usage, ".t3rfKL");
}

TEST_F(FacadeTest, OptingOutThroughTheFacadeDeletesAndDropsHits) {
  auto tracker = anl()->trackerWithTrackingId(anltest::kTrackingId);
  tracker->send(event("before"));
  settle();
  EXPECT_EQ(stored(), 1);
  anl()->setOptOut(true);
  EXPECT_TRUE(anl()->optOut());
  tracker->send(event("during"));
  // Nothing stored means both things at once: "before" was deleted by the switch and "during" was
  // never kept.
  EXPECT_EQ(stored(), 0);

  // A dispatcher put in place later follows the switch at once.
  auto later = ANLBatchingDispatcher::create(store_, clock_, properties_);
  later->setDispatchInterval(-1);
  later->setCollectionBaseURLs(server_.baseURL(), server_.baseURL());
  anl()->setDispatcher(later);
  EXPECT_TRUE(later->optOut());
  // The fixture must hold the dispatcher that the facade now uses, or its helpers would work on
  // the replaced one.
  dispatcher_ = later;

  anl()->setOptOut(false);
  // This tracker is created after the swap, under a new name, because the first was created while
  // the old dispatcher was in place.
  tracker = anl()->trackerWithName("again", std::string(anltest::kTrackingId));
  tracker->send(event("after"));
  drain();
  EXPECT_EQ(delivered(), (std::multiset<std::string>{"after"}));
}

// In a dry run a dispatch reports success and empties the store as usual, yet no request reaches
// the server.
TEST_F(FacadeTest, DryRunThroughTheFacadeSendsNothing) {
  auto tracker = anl()->trackerWithTrackingId(anltest::kTrackingId);
  anl()->setDryRun(true);
  EXPECT_TRUE(ANLURLConnection::dryRun());
  tracker->send(event("dry"));
  settle();
  // Both values are atomic because the handler may run on another thread. The start value of -1
  // can't be mistaken for the 0 that means no data.
  std::atomic<int> result{-1};
  std::atomic<int> calls{0};
  anl()->dispatchWithCompletionHandler([&](ANLDispatchResult r) {
    result = r;
    ++calls;
  });
  ASSERT_TRUE(pumpUntil([&] { return calls.load() > 0; }));
  EXPECT_EQ(result.load(), kANLDispatchGood);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(server_.requestCount(), 0u);

  // Nothing left: 0, once.
  anl()->dispatchWithCompletionHandler([&](ANLDispatchResult r) {
    result = r;
    ++calls;
  });
  ASSERT_TRUE(pumpUntil([&] { return calls.load() > 1; }));
  // A little more pumping gives a wrongly repeated handler call time to show up before the calls
  // are counted.
  pump(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(result.load(), kANLDispatchNoData);
}

// An advertising client that says the install came from a campaign.
class AttributingClient final : public ANLAdClient {
 public:
  // The answer is given inside the call, so the completion has already run when this returns.
  bool determineAppInstallationAttribution(std::function<void(bool)> completion) override {
    ++asked;
    completion(true);
    return true;
  }
  std::atomic<int> asked{0};
};

TEST_F(FacadeTest, AnAttributedInstallIsReportedOnceDatedToTheFirstStart) {
  auto client = std::make_shared<AttributingClient>();
  ANLAdClient::setSharedClient(client);
  auto defaults = platform::UserDefaults::standardUserDefaults();
  // An hour before the current date, so that a hit dated to now instead of the first start would
  // be noticed.
  const platform::Date firstStart = clock_->date().addingSeconds(-3600);
  defaults->setObject(Value(firstStart), ANL::kFirstInitTimeStampKey);

  auto tracker = anl()->trackerWithTrackingId(anltest::kTrackingId);
  tracker->send(event("first"));
  // The first hit is fully handled before the second is sent, so the second must find the stored
  // answer and not ask the client again.
  settle();
  tracker->send(event("second"));
  drain();

  EXPECT_EQ(client->asked.load(), 1);  // the answer is kept in the user defaults
  EXPECT_TRUE(defaults->boolForKey("ANLCampaignInfoIAd"));
  int attributions = 0;
  for (const auto& h : server_.deliveredHits()) {
    // Only the attribution hit has this campaign source; the two events are skipped.
    if (h.value("cs") != "iAd") continue;
    ++attributions;
    EXPECT_EQ(h.value("t"), "data");
    EXPECT_EQ(h.value("ni"), "1");
    EXPECT_EQ(h.value("tid"), std::string(anltest::kTrackingId));
    EXPECT_EQ(h.value("ht"), std::to_string(static_cast<int64_t>(firstStart.secondsSince1970() * 1000)));
  }
  EXPECT_EQ(attributions, 1);
  // Two events and one attribution hit.
  EXPECT_EQ(server_.deliveredHitCount(), 3u);
}

}  // namespace
