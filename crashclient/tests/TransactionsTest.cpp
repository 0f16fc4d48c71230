// Transactions, their reporter and the sender, on the virtual clock and the
// loopback crash service.

#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "crashcapture/CXCrashReporter.h"
#include "crashcapture/CXCrashReporterConfig.h"
#include "crashclient/CRBreadcrumbs.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/CRReachability.h"
#include "crashclient/CRTransaction.h"
#include "crashclient/CRTransactionReporter.h"
#include "crashclient/CRTransactionSender.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/NetworkReachability.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;
using testsupport::CrashService;
using testsupport::HTTPTestResponse;

constexpr double kInf = std::numeric_limits<double>::infinity();
// 2026-03-01T10:00:00Z as seconds since 2001.
const double kTen = platform::Date(1772359200.0).secondsSinceReferenceDate();

std::string ms(double t) { return timestamp_ms_string_from_date(platform::Date::fromReferenceDate(t)); }

// A folder that cannot be listed counts as empty.
std::vector<std::string> filesIn(const std::string& folder) {
  return platform::FileManager::contentsOfDirectory(folder).value_or(std::vector<std::string>{});
}

class TransactionTest : public crtest::ClientTest {
 protected:
  // The order follows the dependencies: the tree first, then the stores and the sender that use
  // it, then the reporter that hands its reports to the sender. Sender and reporter share one
  // virtual clock, which starts at kTen and moves only when a test advances it.
  void SetUp() override {
    tree_ = std::make_shared<CRDirectoryTree>(caches_.path().string());
    CRNewBreadcrumbs::setSharedStores(std::make_shared<CRNewBreadcrumbs>("userBreadcrumbs", tree_),
                                      std::make_shared<CRNewBreadcrumbs>("systemBreadcrumbs", tree_),
                                      std::make_shared<CRNewBreadcrumbs>("networkBreadcrumbs", tree_));
    sender_ = CRTransactionSender::create(tree_, service_.baseURL(CrashService::Txn), clock_);
    reporter_ = CRTransactionReporter::create(tree_, sender_, clock_, true);
  }
  // Waits for the reporter's pending work before the shared stores are cleared, since building a
  // report reads breadcrumbs from them.
  void TearDown() override {
    if (reporter_) reporter_->waitUntilIdle();
    CRNewBreadcrumbs::setSharedStores(nullptr, nullptr, nullptr);
    crtest::ClientTest::TearDown();
  }
  CRTransactionPtr begun(const std::string& name) {
    auto t = CRTransaction::create(name, reporter_);
    t->begin();
    return t;
  }
  /// Runs the main loop until the condition holds.
  static bool until(const std::function<bool()>& done) { return crtest::pumpUntil(done); }

  testsupport::TempDir caches_{"crashclient-txn"};
  std::shared_ptr<platform::VirtualClock> clock_ = platform::VirtualClock::create(platform::Date(1772359200.0));
  crtest::Service service_;
  std::shared_ptr<CRDirectoryTree> tree_;
  std::shared_ptr<CRTransactionSender> sender_;
  std::shared_ptr<CRTransactionReporter> reporter_;
};

// --- Transactions ------------------------------------------------------------------

TEST_F(TransactionTest, StateChangesAndMisuse) {
  using Step = std::function<void(CRTransaction&)>;
  const Step begin = [](CRTransaction& t) { t.begin(); };
  const Step end = [](CRTransaction& t) { t.end(); };
  const Step fail = [](CRTransaction& t) { t.fail(); };
  const Step timeout = [](CRTransaction& t) { t.cr_timerFired(); };
  // The table fixes the state numbers: 0 created, 1 begun, 2 ended, 4 failed, 5 timed out, 6
  // crashed, 7 aborted, 8 interrupted. A refused step leaves the state as it was, so ending after
  // a failure stays at 4.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* log;  // the last step's line, or "" for none
    int32_t state;
    bool filedAsFinished;
  } cases[] = {
      {"end before begin", {end}, "[Vigil] error: Ending transaction that hasn't begun is forbidden.", 0, false},
      {"begin twice", {begin, begin}, "[Vigil] error: Beginning transaction more than once is forbidden.", 1, false},
      {"end after fail", {begin, fail, end}, "[Vigil] error: Ending transaction more than once is forbidden.", 4, true},
      {"late time-out", {begin, end, timeout}, "", 2, true},
      {"end", {begin, end}, "", 2, true},
      {"time-out", {begin, timeout}, "", 5, true},
      {"abort", {begin, [](CRTransaction& t) { t.cr_abort(); }}, "", 7, true},
      {"interrupt", {begin, [](CRTransaction& t) { t.cr_interrupt(); }}, "", 8, true},
      {"crash", {begin, [](CRTransaction& t) { t.crash(); }}, "", 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = CRTransaction::create("Step", reporter_);
    // Runs all steps but the last outside the log capture, so only the last step's output is
    // checked. For {begin, fail, end} this runs begin and fail; for a single step it runs nothing.
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) c.steps[i](*t);
    platform::LogCapture log(false);
    c.steps.back()(*t);
    EXPECT_EQ(t->state(), c.state);
    if (*c.log) {
      EXPECT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.contains(c.log));
    } else
      EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    std::string file = std::to_string(t->transactionId()) + ".js";
    // A crash is final too, but it files nothing as finished: with state 6 the transaction is in
    // neither folder.
    EXPECT_EQ(platform::FileManager::fileExists(tree_->normalDirectory() + "/" + file), c.filedAsFinished);
    EXPECT_EQ(platform::FileManager::fileExists(tree_->beginDirectory() + "/" + file), c.state == 1);
    // The reporter holds on to a transaction while it is created or begun and lets go of it in a
    // final state.
    EXPECT_EQ(reporter_->transactionForId(t->transactionId()) != nullptr, c.state <= 1);
  }
}

TEST_F(TransactionTest, ArrayFormAndValues) {
  // 20 is the batch interval in seconds and 3600 the default time-out. The dictionary sets
  // thresholds by transaction name, here a starting value of 3 and no upper limit on time.
  reporter_->enableSampling(20, 3600, Dictionary{{"Counted", Dictionary{{"value", 3}, {"timeout", "INFINITY"}}}});
  auto plain = CRTransaction::create("Plain", reporter_);
  Array a = plain->cr_toArray();
  // The slots are name, state, time-out, value, metadata, begin time, end time and foreground
  // seconds, then the start of the current foreground stretch and whether that stretch is running.
  // An unset value is null, and a time not reached yet is written as the 2001 reference date.
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0], Value("Plain"));
  EXPECT_EQ(a[2], Value(3600.0));
  EXPECT_TRUE(a[3].isNull());
  EXPECT_EQ(a[5], Value("2001-01-01T00:00:00.000Z"));
  EXPECT_EQ(a[9], Value(false));

  auto counted = CRTransaction::create("Counted", reporter_);
  EXPECT_EQ(counted->value(), 3);
  // JSON has no number for infinity, so an endless time-out is stored as a string.
  EXPECT_EQ(counted->cr_toArray()[2], Value("INFINITY"));
  counted->begin();
  clock_->advance(1.5);
  counted->end();
  Array saved =
      *json_object_from_file(tree_->normalDirectory() + "/" + std::to_string(counted->transactionId()) + ".js")
           .asArray();
  EXPECT_EQ(saved[5], Value(ms(kTen)));
  EXPECT_EQ(saved[6], Value(ms(kTen + 1.5)));
  EXPECT_DOUBLE_EQ(saved[7].asNumber()->doubleValue(), 1.5);

  auto t = begun(std::string(300, 'n'));
  EXPECT_EQ(t->name().size(), 255u);
  platform::LogCapture log(false);
  t->setValue(-1);
  EXPECT_TRUE(log.contains("[Vigil] error: Cannot assign transaction a negative value"));
  // NaN is refused as a metadata value, whereas infinity is accepted further down.
  t->setObject(Value(std::nan("")), Value("ratio"));
  EXPECT_TRUE(log.contains("is not a legal Vigil metadata object"));
  t->setObject(Value("x"), Value());
  EXPECT_TRUE(log.contains("[Vigil] warn: nil is not a legal Vigil metadata key"));
  t->setObject(Value(std::string(300, 'v')), Value("long"));
  t->setObject(Value(kInf), Value("far"));
  t->setObject(Value::null(), Value("none"));
  EXPECT_EQ(t->objectForKey(Value("long")).stringView().size(), 255u);
  // The three entries are "long", "far" and "none". An explicit null is stored like any other
  // value, while the NaN value and the nil key left nothing behind.
  EXPECT_EQ(t->metadata().size(), 3u);
  t->setValue(7);
  t->end();
  // Drops the earlier lines so that the count below covers just the two refused setters.
  log.clear();
  t->setValue(8);
  t->setTimeout(5);
  EXPECT_EQ(log.count("[Vigil] error: Changing final state transaction is forbidden."), 2u);
  t->setObject(Value("late"), Value("late"));
  EXPECT_EQ(t->value(), 7);
  EXPECT_EQ(t->metadata().size(), 3u);
}

TEST_F(TransactionTest, TimeoutsAreClampedByThresholds) {
  // Thresholds are in milliseconds and time-outs in seconds: 5000 for A limits it to 5 s. Zero and
  // "-infinity" set no limit at all.
  reporter_->enableSampling(20, 3600,
                            Dictionary{{"A", Dictionary{{"timeout", 5000}}},
                                       {"B", Dictionary{{"timeout", 0}}},
                                       {"C", Dictionary{{"value", 1}}},
                                       {"D", Dictionary{{"timeout", "-infinity"}}}});
  // The threshold is an upper bound, so A turns 60 into 5 but keeps 2. D has an entry that lifts
  // the limit and keeps infinity, while E has no entry and an infinite request falls back to the
  // default of 3600.
  struct Case {
    const char* name;
    double requested, clamped;
  } cases[] = {{"A", 60, 5},      {"A", 2, 2},   {"B", 60, 60},    {"C", 60, 60},
               {"D", kInf, kInf}, {"E", 60, 60}, {"E", kInf, 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.requested));
    auto t = CRTransaction::create(c.name, reporter_);
    t->setTimeout(c.requested);
    EXPECT_EQ(t->timeout(), c.clamped);
  }
}

// Only foreground time counts: 10 s begun in the foreground, 4 s, then the
// background, then back: the time-out comes 6 s later.
TEST_F(TransactionTest, TimeoutCountsForegroundTimeOnly) {
  // Needed first: before resume(), a return to the foreground starts no clocks.
  reporter_->resume();
  CRTransactionPtr notified;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(CRTransactionReporter::kTransactionNotification), {},
      [&](const platform::Notification& n) { notified = n.object.as<CRTransaction>(); });
  auto t = begun("Timed");
  t->setTimeout(10);
  // The timer may be armed only once the main loop runs, so the test waits for it before moving
  // the clock.
  ASSERT_TRUE(until([&] { return t->hasTimer(); }));
  clock_->advance(4);
  reporter_->backgrounded();
  clock_->advance(100);
  reporter_->foregrounded();
  ASSERT_TRUE(until([&] { return t->hasTimer(); }));
  // 4 s before the background plus 5.9 s now make 9.9 s, just short of the limit of 10. The 100 s
  // in between do not count.
  clock_->advance(5.9);
  // The condition is never true, so this simply runs the loop for 20 ms of real time and gives a
  // time-out that comes too early the chance to show.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(t->state(), 1);
  clock_->advance(0.2);
  ASSERT_TRUE(until([&] { return t->state() == 5; }));
  // The foreground time includes the overshoot: the clock jumped from 9.9 to 10.1 s, and the
  // time-out was handled after the jump.
  EXPECT_NEAR(t->eyeTime(), 10.1, 1e-6);
  EXPECT_EQ(notified, t);

  // A time-out already used up fires at once, on the calling thread.
  auto zero = begun("Zero");
  zero->setTimeout(0);
  EXPECT_EQ(zero->state(), 5);
  auto used = begun("Used");
  used->setTimeout(3);
  reporter_->backgrounded();
  // This second passes in the background and uses up none of the 3 s, so the transaction is still
  // running after the return.
  clock_->advance(1);
  reporter_->foregrounded();
  EXPECT_EQ(used->state(), 1);
  clock_->advance(3);
  used->setTimeout(3);  // counts the running stretch: 3 s used
  EXPECT_EQ(used->state(), 5);
}

// Foreground time is counted once, whatever order start-up brings.
TEST_F(TransactionTest, EyeTimeIsNeitherLostNorInvented) {
  auto early = begun("Early");  // the clock runs from now
  clock_->advance(3);
  reporter_->resume();  // starts every held clock: the 3 s stay
  clock_->advance(2);
  // Expects 3 + 2 s. Had resume() restarted the clock, only the last 2 s would be left.
  early->end();
  EXPECT_DOUBLE_EQ(early->eyeTime(), 5);

  // This reporter starts in the background, unlike the fixture's own, and is never resumed.
  auto background = CRTransactionReporter::create(tree_, sender_, clock_, false);
  auto quiet = CRTransaction::create("Quiet", background);
  quiet->begin();
  background->foregrounded();  // not loaded yet: no clock starts
  clock_->advance(5);
  quiet->end();
  EXPECT_DOUBLE_EQ(quiet->eyeTime(), 0);
}

// --- Reports ------------------------------------------------------------------------

class ReporterTest : public TransactionTest {
 protected:
  // Sending is disabled before the reporter resumes, so the reports it writes cannot be picked up
  // and moved before a test has read them.
  void SetUp() override {
    TransactionTest::SetUp();
    sender_->setEnabled(false);  // reports stay in "send"
    reporter_->resume();
  }
  std::vector<std::string> reports() { return filesIn(tree_->sendDirectory()); }
  // Also used for polling: until the report has been written the result is not a dictionary.
  Value report(int n) { return json_object_from_file(tree_->sendDirectory() + "/Report" + std::to_string(n) + ".js"); }
  // Waits until the reporter is idle, so one transaction is fully handled before the next finishes
  // and the tests can rely on the order. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void finish(const std::string& name) {
    begun(name)->end();
    ASSERT_TRUE(reporter_->waitUntilIdle(std::chrono::seconds(10)));
  }
};

TEST_F(ReporterTest, FirstTwoAtOnceThenBatches) {
  // The counter holds the number of the last report written, so the next file carries the number
  // after it.
  const int first = reporter_->normalCounter().value() + 1;
  finish("one");
  finish("two");
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_EQ(report(first)["transactions"][size_t{0}][size_t{0}], Value("one"));
  // Reports keep only the first eight of the ten slots; the two that describe the running
  // foreground stretch are left out.
  EXPECT_EQ(report(first)["transactions"][size_t{0}].asArray()->size(), 8u);
  finish("three");
  // "three" starts the batch interval and "four" joins one second later. No report appears until 1
  // + 19 = 20 s have passed since "three", and it then holds both.
  clock_->advance(1);
  finish("four");
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_TRUE(reporter_->batching());
  clock_->advance(19);
  ASSERT_TRUE(until([&] { return reports().size() == 3; }));
  ASSERT_TRUE(reporter_->waitUntilIdle(std::chrono::seconds(10)));
  EXPECT_EQ(report(first + 2)["transactions"].asArray()->size(), 2u);
  // Finished files are deleted once their content is in a report.
  EXPECT_TRUE(filesIn(tree_->normalDirectory()).empty());

  // A short interval batches without delay; backgrounding starts the count afresh.
  reporter_->enableSampling(0.9, 3600, {});
  sender_->setEnabled(false);  // sampling on enables sending too
  finish("five");
  ASSERT_TRUE(until([&] { return reports().size() == 4; }));
  reporter_->backgrounded();
  EXPECT_EQ(reporter_->finishedCount(), 0);
  reporter_->foregrounded();
}

TEST_F(ReporterTest, ReportTakesTheCrumbsOfItsSpan) {
  reporter_->setAppState(Dictionary{{"appVersion", "4.2"}});
  auto older = CRBreadcrumbs::create({}, "vigil_breadcrumbs.out", nullptr, caches_.path().string(), clock_);
  older->shuffleBreadcrumbs();
  reporter_->setUserBreadcrumbs(older);
  auto system = CRNewBreadcrumbs::systemBreadcrumbs()->archive();
  // The two transactions below span kTen to kTen + 9. These offsets lie just before, on the start,
  // on the end and just after, so two of the four crumbs must survive: both ends are inclusive.
  for (double offset : {-1.0, 0.0, 9.0, 10.0}) {
    std::string at = timestamp_string_from_date(platform::Date::fromReferenceDate(kTen + offset));
    system->addBreadcrumb(3, Dictionary{{"event", offset}}, at);
    CRNewBreadcrumbs::networkBreadcrumbs()->archive()->addBreadcrumb(2, Array{offset}, at);
  }
  clock_->advance(4);
  older->leaveBreadcrumb("in the span");
  clock_->advance(20);
  older->leaveBreadcrumb("after it");

  // Past the first two, so that the next two are gathered into one report.
  finish("first");
  finish("second");
  const int n = reporter_->normalCounter().value() + 1;
  // Begin and end are passed in, so the clock, already at kTen + 24, plays no part in the span.
  // The report covers the earliest begin to the latest end, including the gap from 3 to 5 s, which
  // is where the crumb left at 4 s falls.
  reporter_->autoTransaction("App Load", kTen, kTen + 3);
  reporter_->autoTransaction("App Foreground", kTen + 5, kTen + 9);
  ASSERT_TRUE(reporter_->waitUntilIdle(std::chrono::seconds(10)));  // the batch is scheduled
  clock_->advance(20);
  // The virtual clock makes the batch due, but the report is written later, so the test polls for
  // it.
  ASSERT_TRUE(until([&] { return report(n).isDictionary(); }));
  Value r = report(n);
  EXPECT_EQ(r["appState"]["appVersion"], Value("4.2"));
  EXPECT_EQ(r["transactions"].asArray()->size(), 2u);
  EXPECT_EQ(r["systemBreadcrumbs"].asArray()->size(), 2u);
  EXPECT_EQ(r["systemBreadcrumbs"][size_t{0}][size_t{2}]["event"], Value(0.0));
  // Network crumbs appear as their bare bodies, without time or type, while system crumbs keep the
  // whole entry with its data in slot 2.
  EXPECT_EQ(r["endpoints"], Value(Array{Array{0.0}, Array{9.0}}));
  ASSERT_EQ(r["breadcrumbs"].asArray()->size(), 2u);
  EXPECT_EQ(r["breadcrumbs"][size_t{0}][size_t{0}], Value("session_start"));
  EXPECT_EQ(r["breadcrumbs"][size_t{1}][size_t{0}], Value("in the span"));
}

TEST_F(ReporterTest, MalformedFinishedFilesAreDropped) {
  const int before = reporter_->normalCounter().value();
  // One file is valid JSON of the wrong shape and the next is cut off in the middle of the array,
  // so both the content check and the parser are covered.
  ASSERT_TRUE(json_write_to_file(Value(Array{1, 2, 3, 4, 5, 6, 7, 8, 9}), tree_->normalDirectory() + "/5.js", true));
  ASSERT_TRUE(platform::FileManager::writeFile(tree_->normalDirectory() + "/6.js", std::string_view("[\"x\","), false));
  reporter_->autoTransaction("Bad", kTen, kTen);  // wakes delivery; then break its own file
  ASSERT_TRUE(reporter_->waitUntilIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(filesIn(tree_->normalDirectory()).empty());
  // The good transaction still goes out although it shares the folder with the bad files, and the
  // dropped ones use up no report number.
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(report(before + 1)["transactions"].asArray()->size(), 1u);
  EXPECT_EQ(reporter_->normalCounter().value(), before + 1);
  // The counter goes on in the next run.
  EXPECT_EQ(CRSequenceNumber(*tree_, "normalCounter.txt").value(), before + 1);
}

TEST_F(ReporterTest, RunningTransactionsAreRebuiltAfterACrash) {
  const double noon = kTen + 7200;
  auto write = [&](const std::string& name, const Value& v) {
    ASSERT_TRUE(json_write_to_file(v, tree_->beginDirectory() + "/" + name, true));
  };
  // The clock was running since noon with 3 s saved before that, so a crash at noon + 30 gives 3 +
  // 30 = 33 s.
  write("11.js",
        Value(Array{"Running", 1, 60.0, Value::null(), Dictionary{}, ms(noon - 10), ms(0), 3.0, ms(noon), true}));
  // Its clock was stopped, so the saved 2 s stay as they are despite the later crash time.
  write("12.js", Value(Array{"Background", 1, 60.0, 4, Dictionary{}, ms(noon - 10), ms(0), 2.0, ms(noon), false}));
  // Never begun, so it is not reported as crashed.
  write("13.js", Value(Array{"Created", 0, 60.0, 4, Dictionary{}, ms(0), ms(0), 0.0, ms(0), false}));
  // Too short to be rebuilt, and left out of the result. Its file is deleted all the same, like
  // the other three.
  write("14.js", Value(Array{"Short", 1}));
  Array crashed = reporter_->crashedTransactionsAtTime(noon + 30);
  ASSERT_EQ(crashed.size(), 2u);
  // The rebuilt entry has state 6, the crash time as its end, and the eight slots a report uses.
  EXPECT_EQ(crashed[0],
            Value(Array{"Running", 6, 60.0, Value::null(), Dictionary{}, ms(noon - 10), ms(noon + 30), 33.0}));
  EXPECT_EQ(crashed[1][size_t{7}], Value(2.0));
  EXPECT_TRUE(filesIn(tree_->beginDirectory()).empty());
  EXPECT_EQ(reporter_->cr_endTimeString(), ms(noon + 30));
}

TEST_F(ReporterTest, CrashTimeComesFromTheReportOrItsFile) {
  CXCrashReporter crashReporter("org.example.trails", "1.0", CXCrashReporterConfig());
  ASSERT_TRUE(crashReporter.populateCrashReportDirectory());
  std::optional<platform::Data> live = crashReporter.generateLiveReport();
  ASSERT_TRUE(live);
  ASSERT_TRUE(platform::FileManager::writeFile(crashReporter.crashReportPath(), *live, false));
  // A live report is stamped with real time and not with the virtual clock, hence the comparison
  // with now() and the margin of two minutes.
  double decoded = CRTransactionReporter::crashTimeOfPendingReport(crashReporter, clock_);
  EXPECT_NEAR(decoded, platform::Date::now().secondsSinceReferenceDate(), 120);

  // Not a report: the file's own time.
  ASSERT_TRUE(platform::FileManager::writeFile(crashReporter.crashReportPath(), std::string_view("garbage"), false));
  // Sets access and modification time to the same whole second, which allows an exact comparison.
  utimbuf times{1700000000, 1700000000};
  ASSERT_EQ(::utime(crashReporter.crashReportPath().c_str(), &times), 0);
  EXPECT_DOUBLE_EQ(CRTransactionReporter::crashTimeOfPendingReport(crashReporter, clock_),
                   platform::Date(1700000000).secondsSinceReferenceDate());
}

TEST_F(ReporterTest, PluginCrashTakesTheRunningOnes) {
  auto a = begun("a");
  auto b = begun("b");
  auto created = CRTransaction::create("c", reporter_);
  auto taken = reporter_->crashTransactionsOnPluginException();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(a->state(), 6);
  EXPECT_EQ(created->state(), 0);
  // The created transaction is neither returned nor changed, yet the reporter lets go of it as
  // well: the count is 0, not 1.
  EXPECT_EQ(reporter_->transactionCount(), 0u);
  EXPECT_TRUE(filesIn(tree_->beginDirectory()).empty());
}

// --- Sending -----------------------------------------------------------------------------

class SenderTest : public TransactionTest {
 protected:
  // The provider goes in before the base class creates the sender and comes out after the base
  // teardown, so the sender is set up and wound down under the fixed flags.
  void SetUp() override {
    platform::NetworkReachability::setProvider(flags_);
    TransactionTest::SetUp();
  }
  void TearDown() override {
    TransactionTest::TearDown();
    platform::NetworkReachability::setProvider(nullptr);
  }
  // Without a body, the report carries its number as the transaction name,
  // {"transactions":[["r1"]]} for 1, so a test can tell from the upload which file was sent.
  void putReport(int n, const std::string& body = {}) {
    std::string text = body.empty() ? R"({"transactions":[["r)" + std::to_string(n) + R"("]]})" : body;
    ASSERT_TRUE(platform::FileManager::writeFile(tree_->sendDirectory() + "/Report" + std::to_string(n) + ".js",
                                                 std::string_view(text), false));
  }
  // Counts the requests received since the service started, so later steps have to allow for
  // earlier uploads.
  size_t uploads() { return service_.requests("/api/v1/transactions").size(); }
  // The flags must be set before posting, because the notification carries only the watcher and
  // its status has to be asked for. No notifier is started on internet_, so the test posts the
  // change itself.
  void reachability(bool reachable) {
    flags_->setFlags(reachable ? platform::kReachabilityReachable : 0u);
    platform::NotificationCenter::defaultCenter().post(std::string(CRReachability::kInternetNotification),
                                                       Value(internet_));
  }
  std::shared_ptr<platform::FixedReachabilityProvider> flags_ =
      std::make_shared<platform::FixedReachabilityProvider>(platform::kReachabilityReachable);
  std::shared_ptr<CRReachability> internet_ = CRReachability::reachabilityForInternetConnection();
};

TEST_F(SenderTest, UploadsEachReportAndDeletesIt) {
  putReport(1);
  putReport(2, "[1,2]");  // not an object: deleted
  putReport(3);
  platform::LogCapture log(false);
  sender_->resume();
  // The service sees a request before the sender has handled the answer, so two uploads alone do
  // not mean that it is done. The test also waits for "sent" to empty and for the sender to be
  // ready again.
  ASSERT_TRUE(until([&] { return uploads() == 2 && filesIn(tree_->sentDirectory()).empty() && sender_->canResume(); }));
  auto requests = service_.requests("/api/v1/transactions");
  EXPECT_EQ(requests[0].error, "");
  // Reports go out in the order of their numbers, and the malformed second one does not hold up
  // the third.
  EXPECT_EQ(requests[0].body["transactions"][size_t{0}][size_t{0}], Value("r1"));
  EXPECT_EQ(requests[1].body["transactions"][size_t{0}][size_t{0}], Value("r3"));
  EXPECT_TRUE(filesIn(tree_->sendDirectory()).empty());
  EXPECT_TRUE(log.contains("not a JSON object"));

  // Sampling off: reports wait.
  reporter_->disableSampling();
  putReport(4);
  sender_->resume();
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  // Turning sampling off at the reporter also stops the sender, so resume() leaves the file where
  // it is.
  EXPECT_EQ(filesIn(tree_->sendDirectory()).size(), 1u);
}

// A 500 or a dropped connection keeps the report in "sent" and pauses
// delivery; the next run sends it again.
TEST_F(SenderTest, FailedUploadsWaitForTheNextRun) {
  // Each round creates its own senders, since the one that fails stays paused.
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "500");
    HTTPTestResponse failure = HTTPTestResponse::withStatus(500);
    // An empty raw answer stands for a connection closed without any response.
    if (drop) failure.raw = "";
    service_.answer("/api/v1/transactions", failure);
    const size_t before = uploads();
    auto sender = CRTransactionSender::create(tree_, service_.baseURL(CrashService::Txn), clock_);
    putReport(1);
    putReport(2);
    sender->resume();
    ASSERT_TRUE(until([&] { return sender->isPaused(); }));
    EXPECT_GE(uploads(), before + 1);  // a dropped connection may be tried twice
    // A report is moved from "send" to "sent" before its upload is confirmed and deleted only
    // after success. Report1 therefore stays in "sent", while Report2 was never started.
    EXPECT_EQ(filesIn(tree_->sentDirectory()), std::vector<std::string>{"Report1.js"});
    sender->resume();  // paused: nothing more
    platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(filesIn(tree_->sendDirectory()), std::vector<std::string>{"Report2.js"});
    EXPECT_FALSE(sender->canResume());

    service_.answer("/api/v1/transactions", HTTPTestResponse::text("{}", "application/json"));
    // A second sender on the same tree plays the part of the next run. It has to pick up Report1
    // from "sent" as well as Report2 from "send".
    auto nextRun = CRTransactionSender::create(tree_, service_.baseURL(CrashService::Txn), clock_);
    nextRun->resume();
    ASSERT_TRUE(
        until([&] { return filesIn(tree_->sendDirectory()).empty() && filesIn(tree_->sentDirectory()).empty(); }));
    // Empty folders do not yet mean that the sender is idle, so the round ends only when it could
    // start again.
    ASSERT_TRUE(until([&] { return nextRun->canResume(); }));
  }
}

TEST_F(SenderTest, ReachabilityPausesAndRestarts) {
  reachability(false);
  EXPECT_FALSE(sender_->isReachable());
  putReport(1);
  sender_->resume();
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(filesIn(tree_->sendDirectory()).size(), 1u);
  // The notification alone restarts delivery; no further resume() is needed.
  reachability(true);
  ASSERT_TRUE(until([&] { return uploads() == 1 && filesIn(tree_->sentDirectory()).empty(); }));

  // After a failed upload only the network coming back restarts delivery.
  service_.answer("/api/v1/transactions", HTTPTestResponse::withStatus(503));
  putReport(2);
  sender_->resume();
  ASSERT_TRUE(until([&] { return uploads() == 2 && sender_->isPaused(); }));
  service_.answer("/api/v1/transactions", HTTPTestResponse::text("{}", "application/json"));
  putReport(3);
  // The network has to go away and come back, because it is the return that lifts the pause left
  // by the 503.
  reachability(false);
  reachability(true);
  // The third upload is Report3. Report2 stays in "sent", since a restart within the same run goes
  // on with new reports and does not repeat the failed one.
  ASSERT_TRUE(until([&] {
    return uploads() == 3 && filesIn(tree_->sendDirectory()).empty() &&
           filesIn(tree_->sentDirectory()) == std::vector<std::string>{"Report2.js"};
  }));
  EXPECT_FALSE(sender_->isPaused());
}

}  // namespace
