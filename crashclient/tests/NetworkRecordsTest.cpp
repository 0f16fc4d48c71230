/*
 * Follows a network record from its making to its upload. CRRequestState gathers the facts of one
 * request and turns them into an array in which each fact has a fixed place. CRNetStatDispatch
 * drops records or shortens their URLs by its filters and hands the rest to its observers, while
 * CRNetCollector keeps records in its collecting and sampling states and posts them when its timer
 * fires. Dispatch and changes of state finish later than the calls that start them, so the tests
 * drain the queue or pump the run loop before they look. The upload timer runs on a virtual clock
 * that the tests move forward themselves.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRDevice.h"
#include "crashclient/CRFilter.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRNetCollector.h"
#include "crashclient/CRNetStatDispatch.h"
#include "crashclient/CRRequestState.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/core/Log.h"
#include "platform/runtime/Clock.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;
using testsupport::CrashService;

namespace {

// 2014-03-05 09:07:02.345 GMT, in seconds since the reference date.
const double kSent = platform::Date(1394010422.345).secondsSinceReferenceDate();

/// Collects what survives the dispatcher, in order.
class Observer : public CRNetStatObserver {
 public:
  // Observers given the same log write into one list, which shows the order between them; without
  // one, each makes its own.
  explicit Observer(std::string name, std::shared_ptr<std::vector<std::string>> log = nullptr)
      : name_(std::move(name)), log_(log ? std::move(log) : std::make_shared<std::vector<std::string>>()) {}
  void logNetworkRequest(const CRRequestStatePtr& record) override {
    // The mutex covers this observer alone. A log shared by two observers relies on the dispatcher
    // calling them one after the other.
    std::lock_guard lock(mutex_);
    records.push_back(record);
    log_->push_back(name_ + " " + record->url().value_or("(nil)"));
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return records.size();
  }
  // Read directly, without the lock, once the dispatcher's queue has been drained.
  std::vector<CRRequestStatePtr> records;
  const std::vector<std::string>& log() const { return *log_; }

 private:
  std::mutex mutex_;
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// The URL is optional so that a test can also make the record without one, which the dispatcher
// has to report.
CRRequestStatePtr recordFor(std::optional<std::string> url) {
  auto record = std::make_shared<CRRequestState>();
  record->setUrl(std::move(url));
  record->setMethod("GET");
  return record;
}

}  // namespace

TEST(CRRequestState, RecordArraysCarryEveryFact) {
  // Reachability and location are shared by the whole process and are read when a record is
  // constructed. Both are set before that and undone right after it, so the checks below also show
  // that the record kept its own copy.
  cr_resetReachabilityFlags();
  set_internet_reachable(true);
  set_wifi_reachable(true);
  set_current_location(platform::Location(60.39, 5.32));
  platform::URLRequest request(*platform::URL::parse("https://turer.example.no/api/turer?side=2"));
  request.setHTTPMethod("POST");
  CRRequestState record(request);
  set_current_location(std::nullopt);
  cr_resetReachabilityFlags();

  EXPECT_EQ(record.url(), "https://turer.example.no/api/turer?side=2");
  EXPECT_EQ(record.method(), "POST");
  EXPECT_EQ(record.activeNetwork(), kCRNetworkWiFi);
  EXPECT_NEAR(record.timestamp(), platform::Date::now().secondsSinceReferenceDate(), 5);
  // Replaces the time of construction, which was checked just above, so that the arrays hold a
  // fixed date.
  record.sentRequestAt(kSent);
  record.initialResponseReceivedAt(kSent + 0.25);
  record.onReceivedData(100);
  record.onReceivedData(23);
  record.setBytesSent(7);
  record.setResponseCode(201);
  // The entry order is the format: method, URL, time, latency in milliseconds, network, bytes
  // received, bytes sent, status, error type, error text, position. Here 0.25 s gives 250, and the
  // two portions of 100 and 23 bytes add up to 123.
  EXPECT_EQ(record.jsonArray(), (Array{"POST", "https://turer.example.no/api/turer?side=2", "2014-03-05T09:07:02.345Z",
                                       250, 1, 123, 7, 201, 0, "", Array{60.39, 5.32}}));
  // This form leaves out the position, and a missing URL becomes "" in it, because a property list
  // cannot hold null.
  EXPECT_EQ(record.plistSafeArray(), (Array{"POST", "https://turer.example.no/api/turer?side=2",
                                            "2014-03-05T09:07:02.345Z", 250, 1, 123, 7, 201, 0, ""}));

  // Missing texts and position; the plain record's defaults.
  CRRequestState plain;
  plain.setUrl(std::nullopt);
  plain.setErrorString(std::nullopt);
  plain.setTimestamp(kSent);
  EXPECT_EQ(plain.jsonArray(), (Array{"", Value::null(), "2014-03-05T09:07:02.345Z", 0, 2, 0, 0, 0, 0, Value::null(),
                                      Array{Value::null(), Value::null()}}));
  EXPECT_EQ(plain.plistSafeArray()[1], Value(""));

  // Latencies are rounded to the nearest millisecond, with halves going away from zero: 12.5 gives
  // 13, -12.5 gives -13 and 12.4 gives 12. NaN has to be caught before the conversion, since
  // turning it into an integer is undefined in C++; it counts as 0.
  struct Latency {
    double seconds;
    int64_t ms;
  } latencies[] = {{0.0125, 13}, {0.0124, 12}, {-0.0125, -13}, {0, 0}, {2.5, 2500}, {std::nan(""), 0}};
  for (const Latency& l : latencies) {
    plain.setLatency(l.seconds);
    EXPECT_EQ(plain.jsonArray()[3], Value(l.ms)) << l.seconds;
  }
}

TEST(CRRequestState, FailuresGiveStatusZeroAndTheirTypeAndText) {
  // The domain decides the type. For the three domains with a type of their own the text is the
  // bare code; the POSIX domain gets type 0 and keeps the error's description.
  struct Case {
    std::string domain;
    long code;
    int64_t type;
    std::string text;
  } cases[] = {
      {"NSURLErrorDomain", -1004, 1, "-1004"},
      {"NRHTTPRequestErrorDomain", 2, 2, "2"},
      {"XMLHttpRequest", 404, 4, "404"},
      {"NSPOSIXErrorDomain", 61, 0, "Tilkoblingen ble avvist"},
  };
  for (const Case& c : cases) {
    CRRequestState record;
    // A status is set first, so the 0 below can only come from the failure.
    record.setResponseCode(200);
    record.connectionFailedWithError(platform::Error::make(c.domain, c.code, "Tilkoblingen ble avvist"));
    EXPECT_EQ(record.responseCode(), 0);
    EXPECT_EQ(record.errorType(), c.type) << c.domain;
    EXPECT_EQ(record.errorString(), c.text) << c.domain;
  }
}

TEST(CRFilter, KindsAndMatching) {
  // Kind 0 cuts at the first question mark, so "p?a=1?b=2" leaves "p". Kind 1 drops the URL, kind
  // 2 keeps it whole, and the unlisted kind 7 cuts like 0.
  struct Case {
    uint64_t kind;
    std::string url;
    std::optional<std::string> result;
  } cases[] = {
      {0, "http://h/p?a=1?b=2", "http://h/p"}, {0, "http://h/p", "http://h/p"},     {1, "http://h/p?a=1", std::nullopt},
      {2, "http://h/p?a=1", "http://h/p?a=1"}, {7, "http://h/p?a=1", "http://h/p"},
  };
  for (const Case& c : cases) EXPECT_EQ(CRFilter::applyFilter(c.kind, c.url), c.result) << c.kind << " " << c.url;

  EXPECT_TRUE(CRFilter::filterWithString("turer")->doesMatch("https://x/turer?a"));
  EXPECT_FALSE(CRFilter::filterWithString("Turer")->doesMatch("https://x/turer?a"));  // case counts
  // A filter without a text matches nothing, so it cannot drop every record by accident.
  EXPECT_FALSE(CRFilter::filterWithString(std::nullopt)->doesMatch("https://x/turer"));
  EXPECT_EQ(CRFilter::filterWithString("t")->filterType(), CRFilter::kBlacklist);
  EXPECT_EQ(CRFilter("t").filterType(), CRFilter::kBlacklist);
  EXPECT_EQ(CRFilter::queryOnlyFilterWithString("t")->filterType(), CRFilter::kQueryOnly);
  EXPECT_EQ(CRFilter::queryPreservingFilterWithString("t")->filterType(), CRFilter::kQueryPreserving);
}

TEST(CRNetStatDispatch, DropsCutsAndKeepsURLsByTheRules) {
  // Host and endpoint joined, just as they are passed to create() below; a record of this URL
  // would be one of the client's own uploads.
  const std::string own = "https://apm.vigilreport.example/api/apm/network";
  // The "data:" scheme is matched with its colon and in any case, so "database:" passes. The own
  // endpoint is compared with the whole URL, so the same address with a query is delivered, cut.
  // Without filters the query goes. A blacklist match drops the record even after a preserving
  // one. Preserving beats query-only in either order, but not the filter of kind 5, which cuts.
  struct Case {
    std::vector<std::shared_ptr<CRFilter>> filters;
    std::string url;
    std::optional<std::string> delivered;
  } cases[] = {
      {{}, "data:text/plain,hello", std::nullopt},
      {{}, "DaTa:text/plain,hello", std::nullopt},
      {{}, own, std::nullopt},
      {{}, own + "?a=1", own},
      {{}, "https://turer.example.no/api?side=2&q=x", "https://turer.example.no/api"},
      {{}, "database://h/x?y", "database://h/x"},
      {{CRFilter::queryPreservingFilterWithString("turer")},
       "https://turer.example.no/api?side=2",
       "https://turer.example.no/api?side=2"},
      {{CRFilter::queryPreservingFilterWithString("turer"), CRFilter::filterWithString("api")},
       "https://turer.example.no/api?side=2",
       std::nullopt},
      {{CRFilter::queryPreservingFilterWithString("turer"), CRFilter::queryOnlyFilterWithString("turer")},
       "https://turer.example.no/api?side=2",
       "https://turer.example.no/api?side=2"},
      {{CRFilter::queryOnlyFilterWithString("turer"), CRFilter::queryPreservingFilterWithString("turer")},
       "https://turer.example.no/api?side=2",
       "https://turer.example.no/api?side=2"},
      {{CRFilter::queryPreservingFilterWithString("turer"), std::make_shared<CRFilter>("api", 5)},
       "https://turer.example.no/api?side=2",
       "https://turer.example.no/api"},
      {{CRFilter::filterWithString(std::nullopt)}, "https://turer.example.no/api", "https://turer.example.no/api"},
  };
  for (const Case& c : cases) {
    auto dispatch = CRNetStatDispatch::create(c.filters, "https://apm.vigilreport.example", "/api/apm/network");
    auto observer = std::make_shared<Observer>("o");
    dispatch->registerObserver(observer);
    dispatch->logNetworkRequest(recordFor(c.url));
    // The empty block runs only after the work queued before it, so the count is final. This
    // matters most for the rows that expect nothing, where waiting for a record would prove
    // little.
    dispatch->queue()->sync([] {});
    // A failed assertion ends the test here, which keeps records[0] below from being read when
    // nothing was delivered.
    ASSERT_EQ(observer->count(), c.delivered ? 1u : 0u) << c.url;
    if (c.delivered) {
      EXPECT_EQ(observer->records[0]->url(), c.delivered) << c.url;
    }
  }
}

TEST(CRNetStatDispatch, ObserversHearInOrderAndARecordWithoutURLIsReported) {
  auto dispatch = CRNetStatDispatch::create({}, "http://h", "/e");
  auto log = std::make_shared<std::vector<std::string>>();
  dispatch->registerObserver(std::make_shared<Observer>("crumbs", log));
  dispatch->registerObserver(std::make_shared<Observer>("collector", log));
  std::vector<std::string> reported;
  // The reporter is held process-wide and refers to the local list, so it is taken out again after
  // the queue has drained and before the list goes.
  cr_setInternalErrorReporter([&](const platform::NamedException& e) { reported.push_back(e.name()); });
  dispatch->logNetworkRequest(recordFor("http://a/1"));
  dispatch->logNetworkRequest(recordFor(std::nullopt));
  dispatch->logNetworkRequest(recordFor("http://a/2"));
  dispatch->queue()->sync([] {});
  cr_setInternalErrorReporter({});
  // The record without a URL reaches neither observer and gives one report, and the record after
  // it still comes through.
  EXPECT_EQ(*log, (std::vector<std::string>{"crumbs http://a/1", "collector http://a/1", "crumbs http://a/2",
                                            "collector http://a/2"}));
  EXPECT_EQ(reported, std::vector<std::string>{"NSInvalidArgumentException"});
}

namespace {

class CollectorTest : public crtest::ClientTest {
 protected:
  void TearDown() override {
    // An upload still on its way ends before the service and the client go.
    EXPECT_TRUE(crtest::pumpUntil([] { return CRConnectionHandler::liveCount() == 0; }));
    ClientTest::TearDown();
  }
  std::shared_ptr<CRNetCollector> make() {
    // The texts and the number given here come back in the first array of the upload body.
    return CRNetCollector::create(engine, service.baseURL(CrashService::Apm), "/api/apm/network", "app-id", "2.1 (345)",
                                  "device-id", "5.1.3", 7, device, clock);
  }
  crtest::Service service;
  std::shared_ptr<crtest::RecordingEngine> engine = std::make_shared<crtest::RecordingEngine>();
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  // A fixed dictionary keeps the upload body independent of the host; entries left out take their
  // defaults.
  std::shared_ptr<CRDevice> device = CRDevice::deviceFromDeviceInfoDictionary(Value(
      Dictionary{{"carrier", "unknown"}, {"platform", "x86_64"}, {"system_name", "Linux"}, {"system_version", "6.1"}}));
};

}  // namespace

TEST_F(CollectorTest, CollectsInItsStatesAndUploadsOnItsTimer) {
  // Without a device no collector is made. The clock can be left out.
  EXPECT_FALSE(CRNetCollector::create(engine, "u", "/e", "a", "v", "d", "l", 1, nullptr));
  auto collector = make();
  ASSERT_TRUE(collector);
  auto first = recordFor("https://turer.example.no/a");
  first->setTimestamp(kSent);
  collector->logNetworkRequest(first);  // off: not kept
  EXPECT_TRUE(collector->apmEndpoints().empty());

  collector->collectOnlyMode();
  // The change of mode takes effect later, and a record logged before that would still meet the
  // off state and be lost.
  ASSERT_TRUE(crtest::pumpUntil([&] { return collector->sampleState() == CRNetCollector::kCollecting; }));
  collector->logNetworkRequest(first);
  auto second = recordFor("https://turer.example.no/b");
  second->setTimestamp(kSent);
  collector->logNetworkRequest(second);
  EXPECT_EQ(collector->apmEndpoints().size(), 2u);

  platform::LogCapture log(false);
  collector->enableSamplingWithFrequency(30);
  ASSERT_TRUE(crtest::pumpUntil([&] { return collector->sampleState() == CRNetCollector::kSampling; }));
  EXPECT_TRUE(log.contains("Vigil - net data collection enabled, frequency: 30s"));
  EXPECT_EQ(collector->apmEndpoints().size(), 2u);  // sampling keeps what was collected
  clock->advance(29.9);
  // The condition never holds, so this pumps the loop for the full 20 ms and gives an upload that
  // comes too early the time to show itself.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(service.requests().size(), 0u);
  // The body carries the clock's time at the tick, so the expected date is worked out before the
  // clock moves: 29.9 s have passed and 0.1 s more completes the 30.
  platform::Date uploadedAt = clock->date().addingSeconds(0.1);
  clock->advance(0.1);
  ASSERT_TRUE(crtest::pumpUntil([&] { return service.requests().size() == 1; }));
  auto upload = service.requests("/api/apm/network").at(0);
  EXPECT_EQ(upload.error, "");
  // The body is one array of three: the app, the device with the time of upload, and the records
  // in the order they were logged.
  EXPECT_EQ(upload.body, Value(Dictionary{{"d", Array{Array{"app-id", "2.1 (345)", "device-id", "ios", "5.1.3", 7},
                                                      Array{timestamp_ms_string_from_date(uploadedAt), "unknown",
                                                            "x86_64", "Linux", "6.1", 0, 0},
                                                      Array{first->jsonArray(), second->jsonArray()}}}}));
  EXPECT_TRUE(collector->apmEndpoints().empty());  // taken, not kept for a retry

  // A tick with nothing collected sends nothing.
  clock->advance(30);
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(service.requests().size(), 1u);

  collector->disableSampling();
  EXPECT_TRUE(log.contains("Vigil - net data collection disabled"));
  // Logged before the collector is known to be off. Whichever comes first, nothing may be left
  // once it is.
  collector->logNetworkRequest(first);
  ASSERT_TRUE(crtest::pumpUntil([&] { return collector->sampleState() == CRNetCollector::kOff; }));
  EXPECT_TRUE(collector->apmEndpoints().empty());
  EXPECT_FALSE(collector->hasUploadTimer());
  EXPECT_EQ(engine->count(), 0u);
}

TEST_F(CollectorTest, AFrequencyOfZeroOrLessUploadsEveryTenSeconds) {
  for (double frequency : {0.0, -5.0}) {
    auto collector = make();
    platform::LogCapture log(false);
    collector->enableSamplingWithFrequency(frequency);
    // The clock may move only when the timer exists, or the 9.9 s would not count towards its ten.
    ASSERT_TRUE(crtest::pumpUntil([&] { return collector->hasUploadTimer(); }));
    EXPECT_TRUE(log.contains("frequency: 10s")) << frequency;
    // One service serves both rounds, so uploads are counted from here and not from zero.
    size_t before = service.requests().size();
    collector->logNetworkRequest(recordFor("https://turer.example.no/a"));
    clock->advance(9.9);
    platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(service.requests().size(), before) << frequency;
    clock->advance(0.1);
    ASSERT_TRUE(crtest::pumpUntil([&] { return service.requests().size() == before + 1; })) << frequency;
    collector->disableSampling();
    // Both rounds share the clock as well, so a timer left over from the first would fire during
    // the second.
    ASSERT_TRUE(crtest::pumpUntil([&] { return !collector->hasUploadTimer(); }));
  }
}

TEST_F(CollectorTest, EnablingAgainReplacesTheTimer) {
  auto collector = make();
  collector->enableSamplingWithFrequency(5);
  collector->enableSamplingWithFrequency(60);
  ASSERT_TRUE(crtest::pumpUntil([&] { return collector->sampleState() == CRNetCollector::kSampling; }));
  // The sampling state may already come from the first of the two calls, so the loop runs on to
  // let the second replace the timer before the clock moves.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  collector->logNetworkRequest(recordFor("https://turer.example.no/a"));
  // Half of the new period is six of the old ones, so a surviving first timer would have uploaded
  // the record by now.
  clock->advance(30);
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(service.requests().size(), 0u);  // the 5-second timer is gone
  clock->advance(30);
  ASSERT_TRUE(crtest::pumpUntil([&] { return service.requests().size() == 1; }));
}
