// Logging, the facade's logger and default tracker, exception descriptions
// and the uncaught-exception handler, reachability, and tracked screens.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "analytics/ANL.h"
#include "analytics/ANLExceptionParser.h"
#include "analytics/ANLReachabilityChecker.h"
#include "analytics/ANLTrackedViewController.h"
#include "analytics/ANLUncaughtExceptionHandler.h"
#include "analytics/ANLUsageTracker.h"
#include "analytics/ANLUtil.h"
#include "analytics/internal/ANLUncaughtExceptionReport.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/core/Log.h"
#include "platform/core/ScopeExit.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/UncaughtException.h"
#include "platform/tests/BlockedWorkers.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"
#include "testsupport/Waiting.h"

using namespace std::chrono_literals;

namespace {

using platform::Dictionary;
using platform::Value;

// Makes the default tracker `tracker` while it lives.
class ScopedDefaultTracker {
 public:
  // Installing goes through the public setter of the shared instance, so it also records a usage
  // code. A test that reads getUsageSequence() has to reckon with it.
  explicit ScopedDefaultTracker(std::shared_ptr<ANLTracker> tracker) {
    ANL::sharedInstance()->setDefaultTracker(std::move(tracker));
  }
  // Sets null rather than the tracker that was there before, so a nested scope would not bring
  // back the outer one. This call records a usage code too.
  ~ScopedDefaultTracker() { ANL::sharedInstance()->setDefaultTracker(nullptr); }
};

}  // namespace

TEST(ANLLogging, DefaultLoggerLevels) {
  ANLDefaultLogger logger;
  EXPECT_EQ(logger.logLevel(), kANLLogLevelWarning);
  // Printed at or below the logger's level: none, error, warning, info, verbose.
  const char* printed[] = {"", "E", "EW", "EWI", "EWIV"};
  // The level doubles as the index into printed: at level 2 the expected string is "EW", so the
  // error and the warning come through and the other two are held back.
  for (uint64_t level = 0; level <= 4; ++level) {
    logger.setLogLevel(level);
    // A fresh capture per level keeps one level's lines out of the next level's count.
    platform::LogCapture log(false);
    logger.error("e");
    logger.warning("w");
    logger.info("i");
    logger.verbose("v");
    std::string seen;
    for (const std::string& line : log.lines()) {
      if (line == "ERROR: e") seen += 'E';
      if (line == "WARNING: w") seen += 'W';
      if (line == "INFO: i") seen += 'I';
      if (line == "VERBOSE: v") seen += 'V';
    }
    EXPECT_EQ(seen, printed[level]) << "level " << level;
    // Catches what the string cannot: a line with an unexpected prefix or text adds no letter to
    // seen, but it still counts in lines().
    EXPECT_EQ(log.lines().size(), seen.size());
  }
}

TEST(ANLLogging, CommonPrefixAndLevels) {
  anltest::ScopedLogger log(kANLLogLevelWarning);
  // The number of the ANLLogError line directly below. The two must stay adjacent, or the expected
  // message names the wrong line.
  const int line = __LINE__ + 1;
  // An empty Value formatted with %@ comes out as "(null)", which the expected text below relies
  // on.
  ANLLogError("Cannot initiate dispatcher: %@", Value());
  ANLLogWarning("Bad or missing hit type.");
  ANLLogInfo("Excessive tracking detected and throttled.");
  ANLLogVerbose("Saved hit: %@", Dictionary{{"a", "b"}});
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);  // info and verbose are not formatted for a logger at warning
  EXPECT_EQ(lines[0].first, "error");
  // The TEST macro makes a class named after suite and test and puts the body in TestBody, hence
  // the function name in the prefix. Renaming the test changes this string.
  EXPECT_EQ(lines[0].second,
            "UsageAnalytics 3.12 ANLLogging_CommonPrefixAndLevels_Test::TestBody (ANLServicesTest.cpp:" +
                std::to_string(line) + "): Cannot initiate dispatcher: (null)");
  EXPECT_EQ(lines[1].first, "warning");
  // Just the end is compared, because the line number before it is not computed for this message.
  EXPECT_TRUE(lines[1].second.ends_with("): Bad or missing hit type."));

  // Messages of a library operation name it.
  EXPECT_FALSE(ANLReachabilityChecker::create({}, ""));
  // rfind with position 0 can match at the start alone, so this is a "starts with" check. It stops
  // before the line number, so the library source can shift without breaking the test.
  EXPECT_EQ(log->lines().back().second.rfind(
                "UsageAnalytics 3.12 ANLReachabilityChecker::create (ANLReachabilityChecker.cpp:", 0),
            0u);
  EXPECT_EQ(log->count("error", "): Invalid host specified."), 1u);
}

TEST(ANL, LoggerAndDefaultTracker) {
  auto logger = std::make_shared<anltest::RecordingLogger>();
  // The shared instance outlives this test, so its logger is kept here and put back below.
  const std::shared_ptr<ANLLogger> previous = ANL::sharedInstance()->logger();
  ASSERT_TRUE(previous);
  // Reading the sequence also empties it, as the later reads show: ".444" is followed by ".p"
  // alone. This read discards codes left by earlier tests.
  ANLUsageTracker::getUsageSequence();
  ANL::sharedInstance()->setLogger(logger);
  ANL::sharedInstance()->setLogger(logger);  // the same again: no code
  EXPECT_EQ(ANL::sharedLogger(), logger);
  ANL::sharedInstance()->setLogger(nullptr);
  ANLLogError("nobody hears this");  // no logger, no harm
  ANL::sharedInstance()->setLogger(previous);
  // One 4 for each of the three calls that changed the logger: to the recording one, to null and
  // back to the previous one. The repeated call and sharedLogger() add nothing.
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".444");

  auto tracker = std::make_shared<anltest::RecordingTracker>();
  ANL::sharedInstance()->setDefaultTracker(tracker);
  // This getter leaves no code, so the sequence read next holds just the setter's p.
  // defaultTracker() below returns the same tracker but does record one.
  EXPECT_EQ(ANL::sharedInstance()->gai_defaultTracker(), tracker);
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".p");
  EXPECT_EQ(ANL::sharedInstance()->defaultTracker(), tracker);
  ANL::sharedInstance()->dispatch();
  ANL::sharedInstance()->setDefaultTracker(nullptr);
  // In the order of the calls since the last read: o from defaultTracker(), s from dispatch() and
  // p from the setter, which records its code for null as well.
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".osp");
}

TEST(ANLUtil, Descriptions) {
  // Throws its argument and catches it again to get an exception_ptr. The auto parameter matters:
  // throw uses the static type, so a base class parameter would slice the exception.
  auto thrown = [](auto exception) {
    try {
      throw exception;
    } catch (...) {
      return std::current_exception();
    }
  };
  // No exception gives no description at all, which is different from the "unknown exception" of a
  // thrown object that carries no text.
  EXPECT_EQ(ANLUtil::descriptionFromException(nullptr), std::nullopt);
  EXPECT_EQ(
      ANLUtil::descriptionFromException(thrown(platform::NamedException("KMAbstractMethodInvocation", "tileImage"))),
      "tileImage");
  EXPECT_EQ(ANLUtil::descriptionFromException(thrown(std::out_of_range("index 7"))), "index 7");
  // An int is not a std::exception, so there is no what() to take the text from.
  EXPECT_EQ(ANLUtil::descriptionFromException(thrown(42)), "unknown exception");
  std::string long_;
  // "ø" takes two bytes in UTF-8, so this is 200 characters in 400 bytes. The expected 300 bytes
  // are 150 characters: the limit counts characters, and the cut does not split one.
  for (int i = 0; i < 200; ++i) long_ += "ø";
  EXPECT_EQ(ANLUtil::descriptionFromException(thrown(std::runtime_error(long_))), long_.substr(0, 300));

  EXPECT_EQ(ANLUtil::descriptionFromError(nullptr), std::nullopt);
  EXPECT_EQ(ANLUtil::descriptionFromError(platform::Error::make("NSURLErrorDomain", -1009, std::string("Frakoblet"))),
            "NSURLErrorDomain -1009: Frakoblet");

  // An empty Value becomes an explicit null, while the number in the next check passes through
  // unchanged rather than being turned into text.
  EXPECT_EQ(ANLUtil::valueForString(Value()), Value::null());
  EXPECT_EQ(ANLUtil::valueForString(3), Value(3));
  EXPECT_EQ(ANLUtil::valueForNumber(2.5), Value("2.5"));
  // The type held decides, not the text: a string is refused even when it reads as a number.
  EXPECT_EQ(ANLUtil::valueForNumber("2.5"), Value::null());
}

TEST(ANLExceptionParser, SymbolsAndDescriptions) {
  struct Frame {
    const char* line;
    std::optional<std::string> symbol;
  };
  // Fields are separated by runs of blanks or tabs. The symbol is what follows the first three,
  // without the trailing "+ offset", so a method name keeps its inner space. Four fields are too
  // few: "1 a b c" gives nothing, but "1 a b c d" gives "c d". The NamedException constructor
  // gives nothing although its line is well formed.
  const Frame frames[] = {
      {"2   analytics_tests                     0x000055d4c3a1b2c4 ORXMapView::load + 52", "ORXMapView::load"},
      {"3   app 0x1 -[ORXMapView load:] + 4", "-[ORXMapView load:]"},
      {"\t4  app\t 0x1   plain   +   8  ", "plain"},
      {"1 a b c d", "c d"},
      {"1 a b c", std::nullopt},
      {"", std::nullopt},
      {"0   libplatform.so    0x1 platform::NamedException::NamedException + 20", std::nullopt},
  };
  for (const Frame& f : frames) EXPECT_EQ(ANLExceptionParser::symbolFromStackFrame(f.line), f.symbol) << f.line;

  const std::vector<std::string> stack = {
      "0   lib 0x1 platform::captureCallStack + 1",
      "1   lib 0x2 platform::NamedException::NamedException + 2",
      "2   lib 0x3 platform::NamedException::NamedException + 3",
      "3   app 0x4 KMTileSource::imageForTile + 4",
      "4   ???",
      "5   app 0x6 ORXMapViewController::viewDidLoad + 6",
  };
  // A limit of 0 means that the text is not cut.
  EXPECT_EQ(ANLExceptionParser::exceptionDescription("KMAbstractMethodInvocation", stack, 0),
            "KMAbstractMethodInvocation\nTrace:\nKMTileSource::imageForTile\nORXMapViewController::viewDidLoad");
  // stack[3] has a usable symbol but stands second here, within the two skipped positions. With no
  // frame left, the "Trace:" heading is left out as well.
  EXPECT_EQ(ANLExceptionParser::exceptionDescription("Navn", {stack[0], stack[3]}, 0), "Navn");
  EXPECT_EQ(ANLExceptionParser::exceptionDescription("Navn", {stack[0], stack[1], stack[4]}, 0), "Navn");
  // The name is 26 characters, the line break makes 27, and "Tra" fills the limit of 30. The cut
  // takes no account of the heading.
  EXPECT_EQ(ANLExceptionParser::exceptionDescription("KMAbstractMethodInvocation", stack, 30),
            "KMAbstractMethodInvocation\nTra");

  // A long trace is cut at exactly 150 characters.
  std::vector<std::string> deep(2, "x");
  for (int i = 0; i < 40; ++i) deep.push_back("9 app 0x1 Fjellstue::frame" + std::to_string(i) + " + 1");
  const std::string full = ANLExceptionParser::exceptionDescription("Ø", deep, 0);
  const std::string cut = ANLExceptionParser::exceptionDescription("Ø", deep, 150);
  // Makes sure the uncut text is well over the limit, so that the comparison below really tests a
  // cut.
  EXPECT_GT(full.size(), 300u);
  EXPECT_EQ(cut, full.substr(0, 151));  // "Ø" is two bytes, one character

  // A real exception: its name, then its own frames are left out.
  try {
    throw platform::NamedException("ORXTestException", "reason");
  } catch (const platform::NamedException& e) {
    const std::string text = ANLExceptionParser::exceptionDescription(e, 0);
    EXPECT_EQ(text.rfind("ORXTestException\nTrace:\n", 0), 0u) << text;
    EXPECT_EQ(text.find("NamedException::"), std::string::npos) << text;
  }
}

namespace {

// previousHandler is a plain function without captures, so what it saw has to go into globals. The
// count is not reset between tests, so a second test that used it would have to compare with a
// starting value.
std::atomic<int> previousHandlerCalls{0};
std::string previousHandlerSaw;
void previousHandler(const platform::NamedException& e) {
  previousHandlerSaw = e.name();
  ++previousHandlerCalls;
}

// What each test of the handler starts from: a log, a recording default
// tracker, a virtual clock, and a handler that has reported nothing yet in
// this process.
struct HandlerScene {
  // The handler reports once per process. Without this reset, a second test would get the
  // "Bailing" warning instead of a hit.
  HandlerScene() { anl_internal::forgetUncaughtExceptionReport(); }
  anltest::ScopedLogger log;
  std::shared_ptr<anltest::RecordingTracker> tracker = std::make_shared<anltest::RecordingTracker>();
  // Must stay below tracker, since members are initialized in the order of their declaration and
  // this one copies that pointer.
  ScopedDefaultTracker defaultTracker{tracker};
  // Tests advance this clock by hand, so the handler's 5 seconds pass without real waiting.
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
};

}  // namespace

TEST(ANLUncaughtExceptionHandler, ReportsOnceAndHandsOn) {
  HandlerScene scene;

  // Set before installing, so that there is an earlier handler to remember, call and restore.
  platform::setUncaughtExceptionHandler(&previousHandler);
  installUncaughtExceptionHandler(scene.clock);
  installUncaughtExceptionHandler(scene.clock);  // in force already: the previous one stays remembered
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &ANLUncaughtExceptionHandler);

  // The handler turns this thread's run loop until 5 seconds have passed on its clock.
  std::atomic<bool> turned{false};
  // Queued now, but run when the handler turns the loop. The first block advances 4 s, which is
  // short of 5, so the handler has to keep turning. The block it queues adds the last second: 4 +
  // 1 = 5. If the handler turned the loop just once, or not at all, the clock would not get there.
  platform::RunLoop::current().perform([&] {
    turned = true;
    scene.clock->advance(4.0);
    platform::RunLoop::current().perform([&] { scene.clock->advance(1.0); });
  });
  // Discards the code that the scene left when it set the default tracker.
  ANLUsageTracker::getUsageSequence();
  const platform::NamedException exception("ORXTestException", "Kart uten fliser");
  // Called directly instead of letting an exception escape, so control returns here and the
  // effects can be checked.
  ANLUncaughtExceptionHandler(exception);

  EXPECT_TRUE(turned);
  EXPECT_EQ(scene.log->count("warning", "): Uncaught exception: Kart uten fliser"), 1u);
  const auto calls = scene.tracker->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "send");
  EXPECT_TRUE(calls[0].internal);
  EXPECT_EQ(calls[0].hit["&t"], Value("exception"));
  // The flag is sent as the text "1", not as a number.
  EXPECT_EQ(calls[0].hit["&exf"], Value("1"));
  const std::string description = *calls[0].hit["&exd"].asString();
  EXPECT_EQ(description.rfind("ORXTestException\nTrace:\n", 0), 0u) << description;
  EXPECT_LE(description.size(), 150u);
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".s");  // only the dispatch is a public call
  EXPECT_EQ(previousHandlerCalls, 1);
  EXPECT_EQ(previousHandlerSaw, "ORXTestException");

  // Once per process: a second exception only leaves a warning.
  ANLUncaughtExceptionHandler(platform::NamedException("Second", "igjen"));
  EXPECT_EQ(scene.log->count("warning", "): Bailing on multiple uncaught exceptions: igjen"), 1u);
  EXPECT_EQ(scene.tracker->calls().size(), 1u);
  EXPECT_EQ(previousHandlerCalls, 1);

  // Restores the remembered handler. Had the second install above remembered the handler in force,
  // ANLUncaughtExceptionHandler would come back here in place of previousHandler.
  uninstallUncaughtExceptionHandler();
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &previousHandler);
  uninstallUncaughtExceptionHandler();  // not in force: nothing changes
  EXPECT_EQ(platform::uncaughtExceptionHandler(), &previousHandler);
  platform::setUncaughtExceptionHandler(nullptr);
}

TEST(ANLUncaughtExceptionHandler, LeavesTheRunLoopOfTheSyncCallerThatWaitsForTheThrowingFunctionAlone) {
  // The main thread waits in a sync behind a function that throws, with every
  // worker blocked. The function runs on a thread the pool starts for the
  // wait, and the handler turns that thread's loop: the hit is sent, and the
  // main loop is not turned (its callbacks would run inside its sync).
  HandlerScene scene;
  // With no earlier handler, there is nothing to hand the exception on to in this test.
  platform::setUncaughtExceptionHandler(nullptr);
  installUncaughtExceptionHandler(scene.clock);
  // Declared after scene, so it runs before the scene's clock and tracker go away. It also runs
  // when an ASSERT leaves the test early.
  platform::ScopeExit uninstall([] { uninstallUncaughtExceptionHandler(); });

  // The callback below copies syncing into turnedInSync at the moment it runs, so true there means
  // that the main loop was turned while the sync was waiting. turned tells that the callback has
  // run at all.
  std::atomic<bool> syncing{false}, turnedInSync{false}, turned{false};
  platform::RunLoop::main().perform([&] {
    turnedInSync = syncing.load();
    turned = true;
  });
  platform::EveryWorkerBlocked blocked;
  ASSERT_TRUE(blocked.ready());
  auto queue = platform::DispatchQueue::serial("anl.behind");
  queue->async([clock = scene.clock] {
    // Where the handler turns this thread's loop, its 5 s end here.
    platform::RunLoop::current().perform([clock] { clock->advance(5.0); });
    // Leaves the queued function uncaught, which is what brings the handler in. The block queued
    // just above then ends its wait on the loop of this same thread.
    throw platform::NamedException("ORXTestException", "Kart uten fliser");
  });
  syncing = true;
  // On a serial queue the empty function waits for the throwing one, so when sync returns the
  // handler is done. The result also shows that the queue goes on working after the exception.
  EXPECT_TRUE(queue->sync([] {}));
  syncing = false;
  blocked.release();

  EXPECT_FALSE(turnedInSync);
  EXPECT_EQ(scene.log->count("warning", "): Uncaught exception: Kart uten fliser"), 1u);
  EXPECT_EQ(scene.tracker->calls().size(), 1u);
  // Turned after the sync, the main loop now runs the callback. This must happen before the test
  // ends, because the callback refers to local variables.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return turned.load(); }, waiting::kTimeout));
}

namespace {

// Keeps the statuses in the order they arrive, so a repeated report would show up as an extra
// entry.
class RecordingDelegate final : public ANLReachabilityDelegate {
 public:
  void reachabilityStatusChanged(ANLReachabilityChecker&, int32_t status) override { statuses.push_back(status); }
  std::vector<int32_t> statuses;
};

class ScopedProvider {
 public:
  explicit ScopedProvider(std::shared_ptr<platform::ReachabilityProvider> p) {
    platform::NetworkReachability::setProvider(std::move(p));
  }
  // Sets null, not the provider that was in place before.
  ~ScopedProvider() { platform::NetworkReachability::setProvider(nullptr); }
};

int releases = 0;
// Stands in for the scheduling step and fails, so that start() has to undo what it has set up so
// far.
bool refuseScheduling(platform::NetworkReachability&, const std::shared_ptr<platform::RunLoop>&, std::string_view) {
  return false;
}
// Counts and then passes the target on to the platform's release, so the object is still let go
// properly.
void countRelease(std::shared_ptr<platform::NetworkReachability>& target) {
  ++releases;
  ANLReachabilityApi::platformApi().release(target);
}

}  // namespace

TEST(ANLReachabilityChecker, StatusOfFlags) {
  using namespace platform;
  auto checker = ANLReachabilityChecker::create({}, "collect.example");
  ASSERT_TRUE(checker);
  struct Case {
    uint32_t flags;
    int32_t status;
  };
  // Without Reachable the status is 1, even with IsWWAN set. ConnectionRequired also gives 1,
  // unless the connection comes up on traffic or on demand and needs no intervention: with
  // OnDemand it is 2, and adding InterventionRequired makes it 1 again. Intervention has no effect
  // when no connection is required. Once reachable, IsWWAN makes the difference between 3 and 2.
  const Case cases[] = {
      {0, 1},
      {kReachabilityIsWWAN, 1},
      {kReachabilityReachable, 2},
      {kReachabilityReachable | kReachabilityIsWWAN, 3},
      {kReachabilityReachable | kReachabilityConnectionRequired, 1},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnTraffic, 2},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnDemand, 2},
      {kReachabilityReachable | kReachabilityConnectionRequired | kReachabilityConnectionOnDemand |
           kReachabilityInterventionRequired,
       1},
      {kReachabilityReachable | kReachabilityInterventionRequired | kReachabilityIsWWAN, 3},
      {kReachabilityReachable | kReachabilityTransientConnection | kReachabilityIsDirect, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(checker->statusForFlags(c.flags), c.status) << std::hex << c.flags;
}

TEST(ANLReachabilityChecker, WatchesTheHost) {
  using namespace platform;
  anltest::ScopedLogger log;
  auto provider = std::make_shared<FixedReachabilityProvider>(kReachabilityReachable);
  ScopedProvider scoped(provider);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto checker = ANLReachabilityChecker::create(delegate, "collect.example");
  ASSERT_TRUE(checker);
  EXPECT_EQ(checker->host(), "collect.example");
  // The provider already holds reachable flags, but the status stays unknown until the checker
  // runs.
  EXPECT_EQ(checker->reachabilityStatus(), kANLReachabilityUnknown);
  EXPECT_FALSE(checker->isActive());

  ASSERT_TRUE(checker->start());
  // Starting again succeeds without adding a second watch, as the count below shows.
  EXPECT_TRUE(checker->start());
  EXPECT_TRUE(checker->isActive());
  EXPECT_EQ(provider->watchCount(), 1u);

  provider->setFlags(0);
  // The news comes through the main run loop, so the test turns it until the delegate has heard.
  // Waiting here, before the flags change again, keeps the two changes from being taken as one.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate->statuses.size() == 1; }, waiting::kTimeout));
  provider->setFlags(kReachabilityReachable | kReachabilityIsWWAN);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate->statuses.size() == 2; }, waiting::kTimeout));
  EXPECT_EQ(delegate->statuses, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(checker->reachabilityStatus(), kANLReachabilityReachableViaWWAN);
  // Reachable and IsWWAN together, printed as six upper-case hex digits.
  EXPECT_EQ(log->count("info", "): Reachability flags update: 0X040002"), 1u);
  // The same status again is no news.
  checker->reachabilityFlagsChanged(kReachabilityReachable | kReachabilityIsWWAN | kReachabilityIsDirect);
  EXPECT_EQ(delegate->statuses.size(), 2u);

  // Static because the checker is handed its address. It differs from the platform's table in two
  // entries: scheduling fails, and releases are counted.
  static const ANLReachabilityApi refusing{ANLReachabilityApi::platformApi().createWithName,
                                           ANLReachabilityApi::platformApi().setCallback, refuseScheduling,
                                           ANLReachabilityApi::platformApi().unscheduleFromRunLoop, countRelease};
  // Refused while the checker runs: the error is logged and the platform's table stays in force.
  // The same call is accepted after stop().
  checker->setReachabilityApi(&refusing);
  EXPECT_EQ(log->count("error", "): Cannot change reachability API while reachability running; call stop first."), 1u);
  EXPECT_EQ(checker->reachabilityApi(), &ANLReachabilityApi::platformApi());

  checker->stop();
  EXPECT_FALSE(checker->isActive());
  // Stopping also forgets the last status, which was 3 here.
  EXPECT_EQ(checker->reachabilityStatus(), kANLReachabilityUnknown);
  EXPECT_EQ(provider->watchCount(), 0u);

  checker->setReachabilityApi(&refusing);
  // The target exists by the time scheduling fails, so start() has to release it: one release, and
  // the checker stays inactive.
  EXPECT_FALSE(checker->start());
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(checker->isActive());

  // A checker that goes away while running stops watching; a delegate that went away hears nothing.
  checker->setReachabilityApi(nullptr);
  ASSERT_TRUE(checker->start());
  delegate.reset();
  provider->setFlags(0);
  // With the delegate gone, the checker itself is asked. It still follows the flags, going to 1.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return checker->reachabilityStatus() == 1; }, waiting::kTimeout));
  checker.reset();
  EXPECT_EQ(provider->watchCount(), 0u);
}

TEST(ANLTrackedViewController, SendsAScreenViewEachTimeItComesOnScreenInAWindow) {
  anltest::ScopedLogger log;
  auto own = std::make_shared<anltest::RecordingTracker>();
  auto fallback = std::make_shared<anltest::RecordingTracker>();
  ANLUsageTracker::getUsageSequence();
  platform::Screen::mainScreen().setBounds({0, 0, 320, 480});
  auto window = std::make_shared<platform::Window>();
  window->makeKeyAndVisible();
  // Each time the screen is the window's root it comes on screen.
  auto show = [&](const std::shared_ptr<ANLTrackedViewController>& screen) {
    // Taking the root away first makes the next line a new appearance, even when the same screen
    // is shown twice in a row.
    window->setRootViewController(nullptr);
    window->setRootViewController(screen);
    EXPECT_TRUE(screen->isVisible());
  };

  auto screen = std::make_shared<ANLTrackedViewController>();
  screen->setTracker(own);
  show(screen);  // no name: nothing sent
  EXPECT_TRUE(own->calls().empty());
  EXPECT_EQ(log->count("info", "): Tracked view controller missing view name."), 1u);

  screen->setScreenName("Kart");
  show(screen);
  show(screen);
  auto calls = own->calls();
  // Two calls per appearance, a set and then a send. The earlier appearance without a name added
  // none.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].what, "set");
  EXPECT_EQ(calls[0].field, "&cd");
  EXPECT_EQ(calls[0].value, Value("Kart"));
  EXPECT_EQ(calls[1].what, "send");
  // The hit carries no screen name. The name is in the field set on the tracker just before, so
  // the set has to come first.
  EXPECT_EQ(calls[1].hit, (Dictionary{{"&t", "screenview"}}));
  EXPECT_TRUE(calls[0].internal && calls[1].internal);
  EXPECT_EQ(calls[3].what, "send");

  // Without its own tracker it takes the default tracker; without either it is silent.
  auto other = std::make_shared<ANLTrackedViewController>();
  other->setScreenName("Søk");
  show(other);
  {
    // Sets the default tracker for a single appearance, which accounts for the two calls expected
    // below. The show() before it had neither tracker and sent nothing.
    ScopedDefaultTracker scoped(fallback);
    show(other);
  }
  EXPECT_EQ(fallback->calls().size(), 2u);
  EXPECT_EQ(fallback->calls()[0].value, Value("Søk"));
  EXPECT_EQ(log->count("info", "): Tracked view controller missing view name."), 1u);
  // The screens record no usage codes of their own (the default tracker's setter did).
  EXPECT_EQ(ANLUsageTracker::getUsageSequence(), ".pp");
  window.reset();
  // The main screen is shared by the whole process, and this test changed its bounds.
  platform::Screen::mainScreen().reset();
}
