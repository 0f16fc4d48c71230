// The analytics tag end to end: the tag fires into the analytics library's
// shared instance, whose batching dispatcher (on a virtual clock) sends to
// the loopback collection server; each hit is checked as the server decoded
// it. Firings that must send nothing are checked in the analytics hit store.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLBatchingDispatcher.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLSqlStore.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/NetworkReachability.h"
#include "tagmanager/ANLLoggerImpl.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGUsageAnalytics.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "testsupport/CollectionServer.h"
#include "testsupport/ScopedSandbox.h"

using platform::Value;
using testsupport::CollectedHit;
using tgtest::boolValue;
using tgtest::list;
using tgtest::map;
using tgtest::params;
using tgtest::v;

namespace {

// Sent both as the "&tid" field and as the "account" of a transaction tag, so every kind of hit is
// expected to carry the same "tid".
constexpr const char* kTrackingId = "UA-5820417-3";

// Each test gets its own sandbox, data layer, server and dispatcher, but the ANL instance that the
// tag fires into is shared by the whole process. That is why the fixture resets the instance on
// both sides of a test and why tests can check that no tracker is left in it.
class TGUsageAnalyticsTest : public tgtest::CapturingLogTest {
 protected:
  void SetUp() override {
    CapturingLogTest::SetUp();
    anl()->reset();
    platform::NetworkReachability::setProvider(reachability_);
    // Kept by the fixture so that queued() counts hits in the same store the dispatcher reads
    // from.
    store_ = ANLDataStore::dataStore();
    dispatcher_ = ANLBatchingDispatcher::create(
        store_, clock_, std::make_shared<ANLAnalyticsPropertiesStore>(ANLSqlStore::create(ANLSqlStore::kDatabaseName)));
    dispatcher_->setCollectionBaseURLs(server_.baseURL(), server_.baseURL());
    dispatcher_->setDispatchInterval(-1);  // sent only when the test dispatches
    anl()->setDispatcher(dispatcher_);
    // Lets setup work on the analytics thread finish before the test body fires anything.
    settle();
  }
  // The shared instance is reset before the fixture drops its own reference to the dispatcher. The
  // analytics thread and then the main loop get a chance to run leftover work while the server,
  // clock and sandbox still exist.
  void TearDown() override {
    anl()->reset();
    dispatcher_.reset();
    settle();
    // The predicate never holds, so the loop runs for the full 20 ms and work already posted to it
    // can complete inside this test instead of the next one.
    platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
    platform::NetworkReachability::setProvider(nullptr);
    CapturingLogTest::TearDown();
  }

  static const std::shared_ptr<ANL>& anl() { return ANL::sharedInstance(); }
  static void settle() {
    // Blocks until the analytics thread has run this empty task; callers rely on work posted
    // earlier being done by then.
    ANL::thread()->perform([] {}, /*wait=*/true);
  }

  /// Hits the firing left in the analytics store.
  int64_t queued() {
    // The tag hands its hits to the analytics thread, so a count taken without this wait could
    // miss some.
    settle();
    return store_->hitCount();
  }
  /// Sends what the firings queued; the hits the server took, in order.
  std::vector<CollectedHit> delivered(size_t expected) {
    // The exact count is checked before sending, because the wait below is satisfied by "at least"
    // and would let an extra hit pass. The call also settles the analytics thread, so the dispatch
    // finds the hits in the store.
    EXPECT_EQ(queued(), static_cast<int64_t>(expected));
    dispatcher_->dispatch();
    // Runs the main loop while waiting, for at most 10 seconds of real time, and stops as soon as
    // enough hits are recorded. The predicate may poll freely because the server's count takes its
    // own lock.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return server_.deliveredHitCount() >= expected; },
                                                   std::chrono::seconds(10)));
    return server_.deliveredHits();
  }

  /// Pass-through and e-commerce parameters with the fields every hit carries.
  static TGFunctionParameters tag(std::initializer_list<std::pair<const std::string, TGPValuePtr>> extra,
                                  const platform::Dictionary& fields = {}) {
    // The tracking id is set after the caller's fields and so replaces any "&tid" among them,
    // while "&t" becomes "event" only when the caller gave none. A test that needs a hit without a
    // type must therefore build its parameters without this helper.
    platform::DictionaryBuilder all(fields);
    all.set("&tid", Value(kTrackingId));
    if (!all.find("&t")) all.set("&t", Value("event"));
    TGFunctionParameters parameters(extra);
    parameters.emplace("analytics_fields", v(Value(all.build())));
    return parameters;
  }
  // Puts the object one level down, under "ecommerce" in the macro data, which is the same key the
  // data layer variant uses. Tests pass only the inner object.
  static TGFunctionParameters ecommerce(Value object, const platform::Dictionary& fields = {}) {
    return tag(
        {{"enable_ecommerce", boolValue(true)}, {"ecommerce_macro_data", v(map({{"ecommerce", std::move(object)}}))}},
        fields);
  }
  // Carries no transaction details: they are read from the data layer, so a test pushes
  // "transactionId" and the rest before firing.
  static TGFunctionParameters transaction() {
    return tag({{"track_transaction", boolValue(true)}, {"account", v(kTrackingId)}});
  }

  // Declared first, so it is in place before the other members are constructed and is destroyed
  // after them.
  testsupport::ScopedSandbox sandbox_;
  std::shared_ptr<platform::FixedReachabilityProvider> reachability_ =
      std::make_shared<platform::FixedReachabilityProvider>(platform::kReachabilityReachable);
  std::shared_ptr<platform::VirtualClock> clock_ = platform::VirtualClock::create();
  testsupport::CollectionServer server_;
  std::shared_ptr<ANLDataStore> store_;
  std::shared_ptr<ANLBatchingDispatcher> dispatcher_;
  std::shared_ptr<TGDataLayer> dataLayer_ = TGDataLayer::create();
  // Must stay below dataLayer_, because members are initialised in the order of their declaration.
  TGUsageAnalytics tag_{dataLayer_};
};

TEST_F(TGUsageAnalyticsTest, PassThroughSendsTheFieldsAndDropsASwitchedOffAnonymizeFlag) {
  const struct {
    const char* aip;
    // Without a value here, the hit must not carry "aip" at all; an empty "aip" would fail the
    // comparison.
    std::optional<std::string> sent;
  } cases[] = {{"FALSE", std::nullopt}, {"", std::nullopt}, {"0", std::nullopt}, {"1", "1"}, {"true", "true"}};
  for (const auto& c : cases) {
    // The flag's value is also sent as "&el", which may take any text, so each received hit can be
    // traced to its case whatever order the hits arrive in.
    tag_.evaluate(
        tag({{"analytics_pass_through", boolValue(true)}}, {{"&ec", "Kart"}, {"&el", c.aip}, {"&aip", c.aip}}));
  }
  auto hits = delivered(std::size(cases));
  ASSERT_EQ(hits.size(), std::size(cases));
  for (const auto& hit : hits) {
    SCOPED_TRACE(*hit.value("el"));
    EXPECT_EQ(hit.value("tid"), kTrackingId);
    EXPECT_EQ(hit.value("t"), "event");
    EXPECT_EQ(hit.value("ec"), "Kart");
    bool found = false;
    // Finds the case by label. For the "" case the hit must hold an "el" with an empty value,
    // since an absent one equals no case and leaves found false.
    for (const auto& c : cases)
      if (hit.value("el") == c.aip) {
        EXPECT_EQ(hit.value("aip"), c.sent);
        found = true;
      }
    EXPECT_TRUE(found);
  }
  // The tracker lives for one firing only.
  EXPECT_TRUE(anl()->trackers().empty());
}

TEST_F(TGUsageAnalyticsTest, TheFirstSelectorWinsAndNoneSendsNothing) {
  // Pass-through is not selected by the string, so the transaction path runs and stops at the
  // empty data layer. Had the string counted as true, this would not show which selector comes
  // first.
  tag_.evaluate(tag({{"track_transaction", boolValue(true)}, {"analytics_pass_through", v("true")}}));
  EXPECT_EQ(logged("Cannot find transactionId in data layer."), 1u);  // a string "true" is no boolean

  // Has the usual fields but no selector, so a complete set of fields alone is not enough to send
  // a hit.
  tag_.evaluate(tag({}));
  EXPECT_EQ(logged("Ignoring unknown tag."), 1u);
  EXPECT_EQ(queued(), 0);
  EXPECT_TRUE(anl()->trackers().empty());

  // With an id in place the transaction could now succeed, so getting a single hit of type "event"
  // shows that e-commerce was chosen ahead of it and that only one selector acts.
  dataLayer_->push({{"transactionId", "T-1"}});
  tag_.evaluate(
      tag({{"enable_ecommerce", boolValue(true)}, {"track_transaction", boolValue(true)}}, {{"&el", "both"}}));
  auto hits = delivered(1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].value("t"), "event");  // the e-commerce hit, not a transaction
  EXPECT_EQ(hits[0].value("el"), "both");
}

TEST_F(TGUsageAnalyticsTest, ATransactionSendsItsHitThenOneHitPerItem) {
  // The total agrees with the products, 990 + 2 × 150.25 = 1290.5. One price is a number and the
  // other a string, so both forms pass through the item code.
  dataLayer_->push({{"transactionId", "T-17"},
                    {"transactionTotal", 1290.5},
                    {"transactionCurrency", "NOK"},
                    {"transactionProducts",
                     list({map({{"name", "Lavvo"}, {"sku", "LV-2"}, {"price", 990}, {"quantity", 1}}),
                           map({{"name", "Kart 1:50 000"}, {"sku", "K-50"}, {"price", "150.25"}, {"quantity", 2}})})}});
  tag_.evaluate(transaction());
  auto hits = delivered(3);
  ASSERT_EQ(hits.size(), 3u);
  // Hits are taken by index here because their order is part of what is tested: the transaction
  // first, then the items in the order of the product list.
  EXPECT_EQ(hits[0].value("t"), "transaction");
  EXPECT_EQ(hits[0].value("tid"), kTrackingId);
  EXPECT_EQ(hits[0].value("ti"), "T-17");
  EXPECT_EQ(hits[0].value("tr"), "1290.5");
  EXPECT_EQ(hits[0].value("cu"), "NOK");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(hits[i].value("t"), "item");
    EXPECT_EQ(hits[i].value("ti"), "T-17");
  }
  EXPECT_EQ(hits[1].value("in"), "Lavvo");
  EXPECT_EQ(hits[1].value("ic"), "LV-2");
  EXPECT_EQ(hits[1].value("ip"), "990");
  EXPECT_EQ(hits[2].value("in"), "Kart 1:50 000");
  EXPECT_EQ(hits[2].value("iq"), "2");
}

TEST_F(TGUsageAnalyticsTest, AMalformedTransactionSendsNothing) {
  dataLayer_->push({{"transactionId", "T-18"}});
  // Without items: the transaction hit alone.
  tag_.evaluate(transaction());
  EXPECT_EQ(queued(), 1);

  // In the first and third cases a good product comes before the bad one. Since the count stays
  // the same, the whole list must be checked before the transaction hit or any item is queued.
  const struct {
    Value products;
    const char* error;
  } cases[] = {
      {list({map({{"name", "Lavvo"}}), map({{"sku", "K-50"}})}),
       "Unable to send transaction item hit due to missing 'name' field."},
      {map({{"name", "Lavvo"}}), "Unable to send transaction: Expected dictionary entry to be of type NSArray"},
      {list({map({{"name", "Lavvo"}}), 7}),
       "Unable to send transaction: Each element of the array should be of type NSDictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Overwrites the products of the previous case with null, so that the new value does not meet
    // an older list or map under the same key.
    dataLayer_->push({{"transactionProducts", Value::null()}});
    dataLayer_->push({{"transactionProducts", c.products}});
    tag_.evaluate(transaction());
    EXPECT_EQ(logged(c.error), 1u);
    EXPECT_EQ(queued(), 1);  // still only the first firing's hit
  }
}

TEST_F(TGUsageAnalyticsTest, EnhancedEcommerceImpressionsAndCustomFields) {
  // Impressions are grouped by their "list" name, numbered in order of first appearance, and
  // counted within each group. P-1 and P-2 share "Søk" and become il1pi1 and il1pi2; P-3 opens the
  // second list and becomes il2pi1.
  Value object = map({{"currencyCode", "NOK"},
                      {"impressions", list({map({{"id", "P-1"}, {"name", "Lavvo"}, {"list", "Søk"}, {"position", 1}}),
                                            map({{"id", "P-2"}, {"list", "Søk"}, {"price", "349.5"}}),
                                            map({{"id", "P-3"}, {"list", "Tilbud"}, {"source", "forside"}})})},
                      {"detail", map({{"products", list({map({{"id", "P-1"},
                                                              {"dimension12", 7},
                                                              {"metric3", "2.5"},
                                                              {"metric4", "mye"},
                                                              {"dimension5metric2", "d"}})})}})}});
  tag_.evaluate(ecommerce(object));
  // Has a currency in both the object and the fields and no product action, which tests precedence
  // and also makes this hit easy to tell apart.
  tag_.evaluate(ecommerce(map({{"currencyCode", "NOK"}}), {{"&cu", "EUR"}}));
  auto hits = delivered(2);
  ASSERT_EQ(hits.size(), 2u);
  // Only the first firing has a "detail" action, so the presence of "pa" identifies its hit
  // without relying on the order of arrival.
  const CollectedHit& hit = hits[0].value("pa") ? hits[0] : hits[1];
  const CollectedHit& other = hits[0].value("pa") ? hits[1] : hits[0];
  EXPECT_EQ(hit.value("cu"), "NOK");
  EXPECT_EQ(hit.value("il1nm"), "Søk");
  EXPECT_EQ(hit.value("il1pi1id"), "P-1");
  EXPECT_EQ(hit.value("il1pi1nm"), "Lavvo");
  EXPECT_EQ(hit.value("il1pi1ps"), "1");
  EXPECT_EQ(hit.value("il1pi2pr"), "349.5");
  EXPECT_EQ(hit.value("il2nm"), "Tilbud");
  EXPECT_EQ(hit.value("il2pi1id"), "P-3");
  EXPECT_EQ(hit.value("pa"), "detail");
  EXPECT_EQ(hit.value("pr1id"), "P-1");
  EXPECT_EQ(hit.value("pr1cd12"), "7");
  EXPECT_EQ(hit.value("pr1cm3"), "2.5");
  EXPECT_EQ(hit.value("pr1cm4"), std::nullopt);  // no number
  EXPECT_EQ(hit.value("pr1cd5"), "d");           // a dimension first
  EXPECT_EQ(hit.value("pr1cm2"), std::nullopt);
  EXPECT_EQ(other.value("cu"), "EUR");  // the fields' currency wins
}

TEST_F(TGUsageAnalyticsTest, PromotionsAndTheFirstProductActionInTheFixedOrder) {
  // The action fields end up as transaction parameters: id as "ti", revenue as "tr" and
  // affiliation as "ta".
  Value purchase = map({{"actionField", map({{"id", "T-19"}, {"revenue", "990"}, {"affiliation", "Nettbutikk"}})},
                        {"products", list({map({{"id", "P-1"}, {"quantity", 1}})})}});
  Value promotions = map({{"promotions", list({map({{"id", "PR-1"}, {"name", "Vinter"}, {"creative", "banner"}})})}});
  // A promotion click takes the hit for itself and the purchase beside it is left out. In the next
  // firing a promotion view goes out together with the purchase.
  tag_.evaluate(ecommerce(map({{"promoClick", promotions}, {"purchase", purchase}}), {{"&el", "click"}}));
  tag_.evaluate(ecommerce(map({{"promoView", promotions}, {"purchase", purchase}}), {{"&el", "view"}}));
  tag_.evaluate(ecommerce(map({{"purchase", purchase}, {"add", map({{"products", list({map({{"id", "P-9"}})})}})}}),
                          {{"&el", "add"}}));
  auto hits = delivered(3);
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& hit : hits) {
    SCOPED_TRACE(*hit.value("el"));
    if (hit.value("el") == "click") {
      EXPECT_EQ(hit.value("promoa"), "click");
      EXPECT_EQ(hit.value("promo1id"), "PR-1");
      EXPECT_EQ(hit.value("promo1cr"), "banner");
      EXPECT_EQ(hit.value("pa"), std::nullopt);
      EXPECT_EQ(hit.value("pr1id"), std::nullopt);
    } else if (hit.value("el") == "view") {
      EXPECT_EQ(hit.value("promoa"), "view");
      EXPECT_EQ(hit.value("promo1nm"), "Vinter");
      EXPECT_EQ(hit.value("pa"), "purchase");
      EXPECT_EQ(hit.value("ti"), "T-19");
      EXPECT_EQ(hit.value("ta"), "Nettbutikk");
      EXPECT_EQ(hit.value("tr"), "990");
      EXPECT_EQ(hit.value("pr1id"), "P-1");
    } else {
      // The object names the purchase first, yet "add" is the action sent. The missing "ti" shows
      // that nothing of the purchase's action fields was mixed in.
      EXPECT_EQ(hit.value("pa"), "add");
      EXPECT_EQ(hit.value("pr1id"), "P-9");
      EXPECT_EQ(hit.value("ti"), std::nullopt);
      EXPECT_EQ(hit.value("promoa"), std::nullopt);
    }
  }
}

TEST_F(TGUsageAnalyticsTest, MalformedEcommerceObjectsLogAnErrorAndSendNothing) {
  // The first and third objects have something else where a list belongs, and the second and
  // fourth have a list with an element that is no map. That gives the two log lines expected twice
  // each below.
  const Value malformed[] = {
      map({{"impressions", map({{"id", "P-1"}})}}),
      map({{"impressions", list({"P-1"})}}),
      map({{"promoView", map({{"promotions", "PR-1"}})}}),
      map({{"purchase", map({{"products", list({map({{"id", "P-1"}}), list({})})}})}}),
  };
  for (const Value& object : malformed) {
    SCOPED_TRACE(object.description());
    // Bad input has to be dealt with inside evaluate(), with a log line as the only sign of it.
    EXPECT_NO_THROW(tag_.evaluate(ecommerce(object)));
  }
  EXPECT_EQ(logged("Unable to send enhanced ecommerce hit: Expected dictionary entry to be of type NSArray"), 2u);
  EXPECT_EQ(logged("Unable to send enhanced ecommerce hit: Each element of the array should be of type NSDictionary"),
            2u);
  EXPECT_EQ(queued(), 0);
  // The tracker must be removed on the failing path too, not only after a hit was sent.
  EXPECT_TRUE(anl()->trackers().empty());

  // Entries of the wrong kind where a map belongs are read as empty maps;
  // an object that is no map leaves the fields alone.
  tag_.evaluate(ecommerce(map({{"promoClick", 5}, {"refund", "all"}}), {{"&el", "odd"}}));
  tag_.evaluate(ecommerce(Value("not an object"), {{"&el", "none"}}));
  auto hits = delivered(2);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.value("pa"), hit.value("el") == "odd" ? std::optional<std::string>("refund") : std::nullopt);
    EXPECT_EQ(hit.value("promoa"), std::nullopt);
  }
}

TEST_F(TGUsageAnalyticsTest, TheDataLayersEcommerceObjectAndItsPreconditions) {
  dataLayer_->push(
      {{"ecommerce", map({{"checkout", map({{"actionField", map({{"step", "2"}, {"option", "Visa"}})}})}})}});
  tag_.evaluate(tag({{"enable_ecommerce", boolValue(true)}, {"ecommerce_use_data_layer", boolValue(true)}}));
  // "ecommerce_macro_data" whose "ecommerce" is no map: the fields alone.
  tag_.evaluate(tag({{"enable_ecommerce", boolValue(true)}, {"ecommerce_macro_data", v(map({{"ecommerce", 3}}))}}));
  auto hits = delivered(2);
  ASSERT_EQ(hits.size(), 2u);
  const CollectedHit& checkout = hits[0].value("pa") ? hits[0] : hits[1];
  EXPECT_EQ(checkout.value("pa"), "checkout");
  EXPECT_EQ(checkout.value("cos"), "2");
  EXPECT_EQ(checkout.value("col"), "Visa");
  EXPECT_EQ((hits[0].value("pa") ? hits[1] : hits[0]).value("pa"), std::nullopt);
}

TEST_F(TGUsageAnalyticsTest, AnalyticsLogLinesReachTheTagManagerLogAtTheMappedLevel) {
  // Built with params() directly, because tag() would add the missing "&t".
  tag_.evaluate(params({{"analytics_pass_through", boolValue(true)},
                        {"analytics_fields", v(map({{"&tid", kTrackingId}}))}}));  // no hit type
  // The warning may be logged on the analytics thread, so the log is read only after that thread
  // has caught up.
  settle();
  size_t warnings = 0;
  // Both texts must stand in the same line: the prefix shows that the tag manager's logger wrote
  // it, the message that it came from the analytics library.
  for (const std::string& line : log.lines())
    if (line.find("RuleTagManager warning:") != std::string::npos &&
        line.find("Bad or missing hit type.") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1u);

  ANLLoggerImpl bridge;
  // The bridge does not keep a level of its own. Setting one only logs a notice, and logLevel()
  // goes on reporting the tag manager's level in converted form.
  bridge.setLogLevel(1);
  EXPECT_EQ(logged("GA uses RTM logger. Please use TGManager.logger.logLevel instead."), 1u);
  EXPECT_EQ(bridge.logLevel(), 4u);  // the tests log verbosely
  // The two scales run in opposite directions: levels 1 to 4 become 5 minus the level, so 2 gives
  // 3, and 0 is treated like 1. Anything outside 0 to 4 gives 0.
  const int32_t levels[] = {-1, 0, 1, 2, 3, 4, 5, 6};
  const uint64_t expected[] = {0, 4, 4, 3, 2, 1, 0, 0};
  for (size_t i = 0; i < std::size(levels); ++i)
    EXPECT_EQ(ANLLoggerImpl::anlLogLevelFromRtmLogLevel(levels[i]), expected[i]) << levels[i];
}

TEST(TGUsageAnalyticsUnitTest, NumbersParseInTheDeviceLocaleAndMapsBecomeText) {
  // These conversions work without a data layer, so none is supplied.
  TGUsageAnalytics tag(nullptr);
  EXPECT_EQ(tag.NSNumberFromObject(Value(3)), Value(3));
  EXPECT_EQ(tag.NSNumberFromObject(Value("12")), Value(12));
  EXPECT_EQ(tag.NSNumberFromObject(Value("tolv")), std::nullopt);
  // The whole string has to be a number; a trailing space is enough to refuse it.
  EXPECT_EQ(tag.NSNumberFromObject(Value("12 ")), std::nullopt);
  EXPECT_EQ(tag.NSNumberFromObject(map({})), std::nullopt);

  // The temporary value behind get() is gone after this statement, so the returned map must own
  // its strings.
  auto converted = TGUsageAnalytics::valueToStringMap(v(map({{"a", 1}, {"b", true}})).get());
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->at("a"), "1");
  EXPECT_EQ(TGUsageAnalytics::valueToStringMap(v("a=1").get()), std::nullopt);
  EXPECT_EQ(TGUsageAnalytics::valueToStringMap(nullptr), std::nullopt);
}

}  // namespace
