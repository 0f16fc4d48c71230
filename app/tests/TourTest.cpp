/*
 * Plays short scripts of user and device actions against a bare window on a virtual clock, and
 * checks what they do to views, devices, alerts and time. Tour::parse turns text into steps or
 * into an error that names the line; a TourRunner then plays the steps, keeps its pictures by name
 * and, for "idle", waits until its busy conditions clear. The fixture owns the window and the
 * clock and installs that clock as the media clock, so steps and animations share one time.
 * Screen, alerts, location and hosts are process-wide, so state changed there has to be put back
 * before the next test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "localservices/LocalServices.h"
#include "platform/files/FileManager.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/location/LocationManager.h"
#include "platform/system/NetworkReachability.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/KeyInput.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "platform/ui/views/TableView.h"
#include "platform/ui/views/TextField.h"
#include "platform/ui/views/WebView.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"
#include "testsupport/Waiting.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

// The parser and the main screen are given this same size. A point is on the screen from 0 up to
// but not including the size: x 319 is accepted, x 320 is refused, as
// BadLinesAreRefusedWithTheirNumber checks.
constexpr Size kScreen{320, 480};

// Covers the window and writes down every touch and key it gets.
class Recorder : public View, public KeyInput {
 public:
  // A pinch puts down two fingers, and its case counts both; with multiple touch off the view
  // would be given just one of them.
  explicit Recorder(const Rect& frame) : View(frame) { setMultipleTouchEnabled(true); }
  // Needed for becomeFirstResponder to succeed, which is what brings typed text and keys to this
  // view.
  bool canBecomeFirstResponder() const override { return true; }
  bool hasText() const override { return !typed.empty(); }
  void insertText(std::string_view text) override { typed += text; }
  // Writes a mark instead of erasing, so that Backspace leaves a trace even when nothing was typed
  // before it.
  void deleteBackward() override { typed += "<BS>"; }
  void touchesBegan(const TouchSet& t, const Event&) override { note(t, began); }
  void touchesMoved(const TouchSet& t, const Event&) override { note(t, moved); }
  void touchesEnded(const TouchSet& t, const Event&) override { note(t, ended); }
  void touchesCancelled(const TouchSet& t, const Event&) override { note(t, cancelled); }

  // Counted by finger, not by callback: two fingers that move in one event add 2 to moved.
  int began = 0, moved = 0, ended = 0, cancelled = 0;
  // Holds the points of all four phases in order of arrival, so front() is where the first finger
  // came down and back() is where the last event took place.
  std::vector<Point> points;
  std::string typed;

 private:
  void note(const TouchSet& touches, int& count) {
    for (const auto& t : touches) {
      ++count;
      // With no view given the point is in window coordinates, the same ones the script uses,
      // wherever the recorder lies in its parent.
      points.push_back(t->locationInView(nullptr));
    }
  }
};

class TourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock goes in before the window exists, so that whatever the window animates is timed by
    // the virtual clock from the start.
    setMediaClock(clock);
    Screen::mainScreen().setBounds({0, 0, kScreen.width, kScreen.height});
    Screen::mainScreen().setScale(1);
    window = std::make_shared<Window>();
    window->makeKeyAndVisible();
  }
  void TearDown() override {
    // An alert belongs to the shared presenter and not to the window, so it would outlive this
    // test and answer the next one's "alert" step.
    for (auto& a : AlertPresenter::shared().alerts()) a->dismissWithClickedButtonIndex(0, false);
    Application::sharedApplication()->setNetworkActivityIndicatorVisible(false);
    LocationServices::shared().reset();
    StatusBarOverlay::setTimeZone("");
    // The order matters: touches are cancelled while the window that receives them still lives,
    // pending layer changes are flushed, and the injector settles once before and once after the
    // window is released. The media clock is taken away after that, so late work of the window
    // still finds it.
    window->cancelAllTouches();
    Transaction::flush();
    TouchInjector::settle();
    window.reset();
    TouchInjector::settle();
    setMediaClock(nullptr);
    Screen::mainScreen().reset();
  }
  Tour parse(const std::string& script) {
    ErrorPtr error;
    auto tour = Tour::parse(script, kScreen, &error);
    EXPECT_TRUE(tour) << (error ? error->localizedDescription() : "");
    // A script that does not parse is a failure but does not stop the test: the caller gets an
    // empty tour instead of the contents of an empty optional.
    return tour.value_or(Tour{});
  }

  // Each test has its own fixture and so a fresh clock. A test that replaces it must call
  // setMediaClock again, or runner and animations would follow different times.
  std::shared_ptr<VirtualClock> clock = VirtualClock::create();
  std::shared_ptr<Window> window;
};

TEST_F(TourTest, EachLineInjectsItsEventsAndMovesTheClock) {
  struct Case {
    const char* line;
    int began, moved, ended;
    Point first, last;
    // How far the step moves the virtual clock, not the real time it takes.
    double seconds;
    const char* typed;
  };
  // The numbers follow from the steps. One wheel notch is 40 points, so -2 from y 200 ends at 120.
  // Typing takes 0.05 s between characters, none after the last: "Fjell" has 4 gaps and takes 0.2
  // s, and the 8 characters of si "hei" take 0.35 s. The pinch starts with its fingers 100 points
  // either side of y 240, so the first is at 140; scaled by 1.5 the distance is 150, and the last
  // finger lifts at 390. Its 24 moves are 12 for each finger.
  const Case cases[] = {
      {"tap 100 200", 1, 0, 1, {100, 200}, {100, 200}, 0.05, ""},
      {"drag 10 20 110 220 0.5", 1, 10, 1, {10, 20}, {110, 220}, 0.5, ""},
      {"wheel 100 200 1", 1, 4, 1, {100, 200}, {100, 240}, 0, ""},
      {"wheel 100 200 -2", 1, 4, 1, {100, 200}, {100, 120}, 0, ""},
      // Ten steps, after the fingers spread a little and came back (PointerInput.h),
      // along the zooming scroll view's longer side.
      {"pinch 160 240 1.5", 2, 24, 2, {160, 140}, {160, 390}, 0.3, ""},
      {"type \"Fjell\"", 0, 0, 0, {}, {}, 0.2, "Fjell"},
      {"type \"si \\\"hei\\\"\"", 0, 0, 0, {}, {}, 0.35, "si \"hei\""},
      {"key Return", 0, 0, 0, {}, {}, 0, "\n"},
      {"key Backspace", 0, 0, 0, {}, {}, 0, "<BS>"},
      {"wait 1.5", 0, 0, 0, {}, {}, 1.5, ""},
      {"wait 0", 0, 0, 0, {}, {}, 0, ""},
      {"idle", 0, 0, 0, {}, {}, 0, ""},
  };
  // Wheels and pinches put fingers down only over what scrolls and zooms: the
  // recorder lies in a scroll view whose own recognisers are off, a zooming
  // one for the pinch (over it a wheel notch would be a pinch too).
  auto scroller = std::make_shared<ScrollView>(Rect(0, 0, kScreen.width, kScreen.height));
  window->addSubview(scroller);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // rfind from position 0 can match only at the start, so this asks whether the line begins with
    // "pinch".
    scroller->setMaximumZoomScale(std::string_view(c.line).rfind("pinch", 0) == 0 ? 2 : 1);
    // A recogniser that took the gesture for itself would cancel the recorder's touches, and the
    // case expects no cancelled ones.
    scroller->panGestureRecognizer()->setEnabled(false);
    scroller->pinchGestureRecognizer()->setEnabled(false);
    auto recorder = std::make_shared<Recorder>(Rect(0, 0, kScreen.width, kScreen.height));
    scroller->addSubview(recorder);
    ASSERT_TRUE(recorder->becomeFirstResponder());
    TourRunner runner(window, clock);
    // The clock is shared by all the cases and keeps running on, so the time is checked as a
    // difference.
    const Date before = clock->date();
    ErrorPtr error;
    ASSERT_TRUE(runner.run(parse(c.line), &error)) << error->localizedDescription();
    EXPECT_NEAR(clock->date().secondsSince(before), c.seconds, 1e-6);
    EXPECT_EQ(recorder->began, c.began);
    EXPECT_EQ(recorder->moved, c.moved);
    EXPECT_EQ(recorder->ended, c.ended);
    EXPECT_EQ(recorder->cancelled, 0);
    // Steps such as type, key and wait leave no points, and front() and back() must not be called
    // on an empty vector.
    if (!recorder->points.empty()) {
      EXPECT_EQ(recorder->points.front(), c.first);
      EXPECT_EQ(recorder->points.back(), c.last);
    }
    EXPECT_EQ(recorder->typed, c.typed);
    // The recorder gives up the keys and leaves the scroll view, so that the next case's recorder
    // starts alone with counts of zero.
    recorder->resignFirstResponder();
    recorder->removeFromSuperview();
  }
}

TEST_F(TourTest, StepsReachTheDevicesTheServicesAndTheAlert) {
  int stops = 0, starts = 0;
  TourHooks hooks;
  // The hook's result tells the runner whether the step worked. Counting first and comparing after
  // gives true each time and leaves the number of calls to check.
  hooks.stopServices = [&] { return ++stops > 0; };
  hooks.startServices = [&] { return ++starts > 0; };
  testsupport::TempDir shots;
  TourRunner runner(window, clock, hooks, {.shotDirectory = shots.path().string(), .idleTimeout = 10});
  // Made once, before any step, so that both network cases read the flags of the same object and
  // show that it follows the change.
  auto internet = NetworkReachability::createWithAddress("0.0.0.0");
  ASSERT_NE(internet, nullptr);

  struct Case {
    const char* line;
    std::function<void()> check;
  };
  // The order is part of the test: "network on" undoes "network off", so the simulated network is
  // reachable again when the test ends.
  const std::vector<Case> cases = {
      {"location 61.4941 8.8129 12",
       [] {
         auto fix = LocationServices::shared().currentLocation();
         ASSERT_TRUE(fix);
         EXPECT_EQ(fix->coordinate(), (Coordinate{61.4941, 8.8129}));
         EXPECT_EQ(fix->horizontalAccuracy(), 12);
       }},
      {"heading 87 5",
       [] {
         auto heading = LocationServices::shared().currentHeading();
         ASSERT_TRUE(heading);
         EXPECT_EQ(heading->magneticHeading, 87);
         EXPECT_EQ(heading->headingAccuracy, 5);
       }},
      {"network off", [&] { EXPECT_EQ(internet->flags(), 0U); }},
      {"network on", [&] { EXPECT_EQ(internet->flags(), uint32_t{kReachabilityReachable}); }},
      {"services stop", [&] { EXPECT_EQ(stops, 1); }},
      {"services start", [&] { EXPECT_EQ(starts, 1); }},
      {"shot first-screen",
       [&] {
         ASSERT_EQ(runner.shots().count("first-screen"), 1U);
         EXPECT_TRUE(FileManager::fileExists((shots.path() / "first-screen.png").string()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ErrorPtr error;
    ASSERT_TRUE(runner.run(parse(c.line), &error)) << error->localizedDescription();
    // Checked after each step, before the next one changes the state. An ASSERT that fails inside
    // a check leaves just that lambda, so the remaining cases still run.
    c.check();
  }
}

TEST_F(TourTest, ServicesStepsStopAndStartTheLocalServicesOnTheirPorts) {
  auto services = std::make_shared<localservices::LocalServices>();
  const auto before = services->start();
  TourHooks hooks;
  // The hooks do not keep the services alive, as the end of this test shows; whoever installs them
  // has to hold the services while the tour plays.
  hooks.controlServices(services);
  TourRunner runner(window, clock, hooks);
  ErrorPtr error;
  ASSERT_TRUE(runner.run(parse("services stop"), &error)) << error->localizedDescription();
  EXPECT_FALSE(services->running());
  ASSERT_TRUE(runner.run(parse("services start"), &error)) << error->localizedDescription();
  EXPECT_TRUE(services->running());
  // The same address after a restart matters because an application under tour was given its hosts
  // once and goes on using them.
  EXPECT_EQ(services->hosts().guide.guide, before.guide.guide);
  services.reset();
  // With the last owner gone the step has nothing to stop, and fails rather than reporting
  // success.
  EXPECT_FALSE(runner.run(parse("services stop"), &error));
}

TEST_F(TourTest, StepsThatCannotBePlayedFailWithTheirLine) {
  struct Case {
    const char* script;
    std::function<void()> arrange;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wait 1\nalert \"OK\"", [] {}, "line 2: no alert shows"},
      {"alert \"Slett\"",
       [] {
         std::make_shared<AlertView>("Slette turen?", "", std::weak_ptr<AlertViewDelegate>{}, "Avbryt",
                                     std::vector<std::string>{"OK"})
             ->show();
       },
       "line 1: the alert has no button \"Slett\""},
      {"\n\nservices stop", [] {}, "line 3: no services to stop"},
      {"idle", [] { Application::sharedApplication()->setNetworkActivityIndicatorVisible(true); },
       "line 1: still busy after 0.05 s: the network-activity indicator is on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    c.arrange();
    // The short timeout makes the idle case fail quickly, and it is also the 0.05 s named in that
    // case's message.
    TourRunner runner(window, clock, {}, {.shotDirectory = {}, .idleTimeout = 0.05});
    ErrorPtr error;
    EXPECT_FALSE(runner.run(parse(c.script), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), Tour::kErrorStepFailed);
    EXPECT_EQ(error->localizedDescription(), c.message);
    // Takes down what arrange put up. The alert of the second case is still showing after its step
    // failed, and the indicator would keep a later "idle" busy.
    for (auto& a : AlertPresenter::shared().alerts()) a->dismissWithClickedButtonIndex(0, false);
    Application::sharedApplication()->setNetworkActivityIndicatorVisible(false);
  }
  // A step made by hand without its values.
  TourStep tap;
  // Tour::parse refuses a tap with the wrong number of values, so the step is built directly to
  // reach the runner's own check, which must come before it reads them.
  tap.kind = TourStep::Kind::Tap;
  tap.line = 7;
  TourRunner runner(window, clock);
  ErrorPtr error;
  EXPECT_FALSE(runner.runStep(tap, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->localizedDescription(), "line 7: a step with the wrong number of values");
}

TEST_F(TourTest, IdleWaitsForTheApplicationsOwnConditionsAndForAnimations) {
  bool loading = true;
  TourHooks hooks;
  // The text is what busyNow() lists while the condition holds, and the condition is asked again
  // as the runner waits, so it must be cheap and free of side effects.
  hooks.busy.push_back({"the page loads", [&] { return loading; }});
  TourRunner runner(window, clock, hooks);
  EXPECT_EQ(runner.busyNow(), std::vector<std::string>{"the page loads"});
  // The page is done a few turns of the main loop from now.
  RunLoop::main().perform([&] { RunLoop::main().perform([&] { loading = false; }); });

  auto box = std::make_shared<View>(Rect(0, 0, 40, 40));
  window->addSubview(box);
  // The first flush commits the box at full alpha and the second commits the fade, so an animation
  // is under way before the tour starts; the assertion below makes sure of it, since otherwise
  // "idle" would have little to wait for.
  Transaction::flush();
  View::animateWithDuration(0.5, [&] { box->setAlpha(0.2); });
  Transaction::flush();
  ASSERT_TRUE(window->layer()->hasAnimations());
  const Date before = clock->date();
  ErrorPtr error;
  ASSERT_TRUE(runner.run(parse("idle"), &error)) << error->localizedDescription();
  EXPECT_FALSE(loading);
  EXPECT_FALSE(window->layer()->hasAnimations());
  // The animation ran out on the virtual clock, a frame at a time.
  EXPECT_GE(clock->date().secondsSince(before), 0.5);
  // The upper bound shows that the wait stops soon after the 0.5 s fade instead of running on to a
  // timeout.
  EXPECT_LT(clock->date().secondsSince(before), 0.6);
}

TEST_F(TourTest, IdleWaitsOutAnAnimationThatEndsButNotASpinner) {
  auto spinner = std::make_shared<ActivityIndicatorView>();
  window->addSubview(spinner);
  spinner->startAnimating();
  auto box = std::make_shared<View>(Rect(0, 0, 40, 40));
  window->addSubview(box);
  Transaction::flush();
  View::animateWithDuration(0.5, [&] { box->setAlpha(0.2); });
  Transaction::flush();
  // Were the spinner counted as busy, "idle" could never succeed, and this timeout would end it
  // with an error.
  TourRunner runner(window, clock, {}, {.shotDirectory = {}, .idleTimeout = 2});
  EXPECT_EQ(runner.busyNow(), std::vector<std::string>{"layers animate"});
  const Date before = clock->date();
  ErrorPtr error;
  ASSERT_TRUE(runner.run(parse("idle"), &error)) << error->localizedDescription();
  // The fade ran out a frame at a time; the spinner still turns, and the
  // clock did not run on for it.
  EXPECT_FALSE(box->layer()->hasAnimations());
  EXPECT_TRUE(spinner->isAnimating());
  // Together with the empty busyNow() below this is the point of the test: the window still has
  // animations, but one that repeats without end is not something to wait for.
  EXPECT_TRUE(window->layer()->hasAnimations());
  EXPECT_GE(clock->date().secondsSince(before), 0.5);
  EXPECT_LT(clock->date().secondsSince(before), 0.6);
  EXPECT_TRUE(runner.busyNow().empty());
}

TEST_F(TourTest, IdleWaitsForTheOfflineStoresDownloads) {
  testsupport::ScopedSandbox home;
  testsupport::RefusingPort nowhere;
  // A copy and not a reference, so it still holds the old hosts after setHosts and can be put back
  // at the end.
  const Constants::Hosts saved = Constants::hosts();
  Constants::Hosts hosts = saved;
  // Sends the download to a port on this machine that refuses connections, so it ends soon and
  // needs no network. The hosts are set before the store is created and before it asks for
  // anything.
  hosts.guide = "127.0.0.1:" + std::to_string(nowhere.port());
  Constants::setHosts(hosts);
  auto store = ZeRadedediRodovodoro::create();
  ASSERT_NE(store, nullptr);
  TourHooks hooks;
  hooks.busy.push_back(TourHooks::offlineStoreBusy(store));
  TourRunner runner(window, clock, hooks);
  EXPECT_TRUE(runner.busyNow().empty());

  auto trip = std::make_shared<ORXCoreObject>();
  trip->setObjectId("4242");
  trip->setTitle("Besseggen");
  trip->setUrl("tur/besseggen-4242");
  ASSERT_TRUE(store->downloadObject(trip));
  // (The network-activity indicator comes on as well, when the request starts.)
  EXPECT_THAT(runner.busyNow(), ::testing::Contains("the offline store downloads"));
  ErrorPtr error;
  ASSERT_TRUE(runner.run(parse("idle"), &error)) << error->localizedDescription();
  EXPECT_TRUE(store->activeDownloads().empty());
  // Only the end of the download is checked, not its success, since nothing answers at that port.
  EXPECT_NE(trip->downloaded(), ORXCoreObject::kDownloadRunning);
  // Nothing left in flight.
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] { return !store->trailDataHandler()->active() && store->pendingTrails().empty(); }, waiting::kTimeout));
  store.reset();
  // The busy condition is still in the runner after the store is let go, and must then answer "not
  // busy" instead of using a store that is gone.
  EXPECT_TRUE(runner.busyNow().empty());
  Constants::setHosts(saved);
}

TEST_F(TourTest, IdleWaitsForAWebViewsLoad) {
  testsupport::HTTPTestServer server;
  server.route("/side", testsupport::HTTPTestResponse::text("<title>Side</title><p>Ei side.</p>", "text/html"));
  // The load begun while the runner is there, and one begun before it (a
  // screen shown before the tour starts loads its page as its view loads).
  for (const bool loadFirst : {false, true}) {
    SCOPED_TRACE(loadFirst ? "the load begun before the runner" : "the runner there first");
    auto web = std::make_shared<WebView>(Rect(0, 0, 320, 200));
    window->addSubview(web);
    // In an optional so that one loop body can build the runner either before or after
    // loadRequest.
    std::optional<TourRunner> runner;
    if (!loadFirst) runner.emplace(window, clock);
    web->loadRequest(URLRequest(server.url("/side")));
    if (loadFirst) runner.emplace(window, clock);
    // Asked straight after loadRequest, with no turn of the main loop between, so a load has to
    // count as busy from the call on. Otherwise an "idle" right after it could pass too early.
    EXPECT_THAT(runner->busyNow(), ::testing::Contains("a web view loads"));
    ErrorPtr error;
    ASSERT_TRUE(runner->run(parse("idle"), &error)) << error->localizedDescription();
    EXPECT_FALSE(web->isLoading());
    EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("document.title"), "Side");
    // A view that goes away while loading leaves nothing to wait for.
    web->loadRequest(URLRequest(server.url("/side")));
    web->removeFromSuperview();
    web.reset();
    EXPECT_TRUE(runner->busyNow().empty());
  }
}

TEST_F(TourTest, BadLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Two names that are too long, to fix the order of the checks: 101 letters are refused for their
  // length, but 150 slashes for their characters, so characters are checked first. Both strings
  // must outlive the table below, which keeps just their c_str().
  const std::string longShot = "shot " + std::string(101, 'a'), longBadShot = "shot " + std::string(150, '/');
  // Words are case-sensitive, and a quoted word is not the same as a bare one: "tap" in quotes is
  // no step and "10" in quotes no number. The number of values is checked before their contents.
  // The last word has 43 characters and is cut after 40. In the one before it the valid letter æ
  // is kept as it is, while C2 85, valid UTF-8 for a control character, is escaped.
  const Case cases[] = {
      {"fly 10 10", "unknown step \"fly\""},
      {"Tap 10 10", "unknown step \"Tap\""},
      {"\"tap\" 10 10", "unknown step \"tap\""},
      {"tap 320 10", "the point 320 10 lies off the screen"},
      {"tap -1 10", "the point -1 10 lies off the screen"},
      {"tap 10 480", "the point 10 480 lies off the screen"},
      {"drag 10 10 10 900 1", "the point 10 900 lies off the screen"},
      {"tap 10", "\"tap\" takes 2 values, not 1"},
      {"tap 10 10 10", "\"tap\" takes 2 values, not 3"},
      {"tap 10 nan", "y is not a number: \"nan\""},
      {"tap 10 inf", "y is not a number: \"inf\""},
      {"tap ten 10", "x is not a number: \"ten\""},
      {"tap 10 1e2", "y is not a number: \"1e2\""},
      {"tap 10 \"10\"", "y is not a number: \"10\""},
      {"wait -1", "a negative wait"},
      {"wait 601", "the wait out of range (601.000000)"},
      {"idle now", "\"idle\" takes 0 values, not 1"},
      {"drag 10 10 20 20 0", "a drag lasts more than 0 and at most 600 s"},
      {"pinch 10 10 0", "the scale out of range (0.000000)"},
      {"wheel 10 10 0", "the notches are not 0: a whole number from -20 to 20"},
      {"wheel 10 10 1.5", "the notches are a whole number, not 1.5"},
      {"wheel 10 10 99", "the notches are at most 20 either way, not 99"},
      {"wheel 10 10 -1000000000", "the notches are at most 20 either way, not -1000000000"},
      {"key Escape", "unknown key \"Escape\" (Return or Backspace)"},
      {"type Fjell", "expected a text in double quotes"},
      {"type \"\"", "\"type\" takes a text of one character or more, not \"\""},
      {"type \"Fjell", "a text without its closing quote"},
      {"type \"Fj\"ell", "something right after a closing quote"},
      {"type \"a\\nb\"", "a \\ in a text that is not \\\" or \\\\"},
      {"alert OK", "expected a text in double quotes"},
      {"alert \"\"", "\"alert\" takes a text of one character or more, not \"\""},
      {"shot ../../etc/passwd", "a shot's name is letters, digits, \"-\", \"_\" and \".\" (not first)"},
      {"shot a/b", "a shot's name is letters, digits, \"-\", \"_\" and \".\" (not first)"},
      {"shot .hidden", "a shot's name is letters, digits, \"-\", \"_\" and \".\" (not first)"},
      {"shot a%00b", "a shot's name is letters, digits, \"-\", \"_\" and \".\" (not first)"},
      {longShot.c_str(), "a shot's name is at most 100 characters, not 101"},
      {longBadShot.c_str(), "a shot's name is letters, digits, \"-\", \"_\" and \".\" (not first)"},
      {"services restart", "expected stop or start, not \"restart\""},
      {"network maybe", "expected off or on, not \"maybe\""},
      {"location 91 8 10", "the latitude out of range (91.000000)"},
      {"location 61 8 -1", "the accuracy out of range (-1.000000)"},
      {"heading 360 5", "the heading lies from 0 up to 360 degrees"},
      {"now yesterday", "not a date like 2026-06-21T09:41:00Z: \"yesterday\""},
      {"now 2026-02-30T10:00:00Z", "not a date like 2026-06-21T09:41:00Z: \"2026-02-30T10:00:00Z\""},
      // Bytes that do not print are written as \xNN, a long word is cut.
      {";WM-}\x01\x1b[2J\x7f\xc3(\xff", "unknown step \";WM-}\\x01\\x1B[2J\\x7F\\xC3(\\xFF\""},
      {"Gj\xc3\xa6ndebu\xc2\x85", "unknown step \"Gj\xc3\xa6ndebu\\xC2\\x85\""},
      {"tap 10 abcdefghijklmnopqrstuvwxyzabcdefghijklmnopq",
       "y is not a number: \"abcdefghijklmnopqrstuvwxyzabcdefghijklmn\u2026\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Two lines before it: a comment and a blank one.
    ErrorPtr error;
    // The line under test is the third, and a good line follows it, so the reported number is that
    // of the bad line and not of the last one read.
    EXPECT_FALSE(Tour::parse(std::string("# a tour\n\n") + c.line + "\ntap 10 10\n", kScreen, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), Tour::kErrorBadLine);
    EXPECT_EQ(error->localizedDescription(), std::string("line 3: ") + c.message);
    EXPECT_EQ(error->userInfo()["line"], Value(3L));
  }

  ErrorPtr error;
  EXPECT_FALSE(Tour::parse("tap 10 10\nnow 2026-06-21T09:41:00Z", kScreen, &error));
  EXPECT_EQ(error->localizedDescription(), "line 2: \"now\" comes only as the first step");
  EXPECT_FALSE(Tour::parse("shot a\nshot b\r\nshot a", kScreen, &error));
  EXPECT_EQ(error->localizedDescription(), "line 3: a second shot named \"a\"");
  // Exactly at the limit: 100 characters pass, while the 101 of longShot are refused.
  EXPECT_TRUE(Tour::parse("shot " + std::string(100, 'a'), kScreen, &error)) << error->localizedDescription();

  // A comment line is skipped whatever it holds, indented or not.
  auto tour = Tour::parse("# start: says \"Dra opp\", then \\ \"\n  # \"\nnow 2026-06-21T11:41:00+02:00\r\ntap 1 1",
                          kScreen, &error);
  ASSERT_TRUE(tour);
  ASSERT_TRUE(tour->start());
  // The offset is taken into account: 11:41 at +02:00 is 09:41 UTC. The two comment lines before
  // "now" do not keep it from being the first step.
  EXPECT_EQ(tour->start()->secondsSince1970(), 1782034860.0);
  EXPECT_EQ(tour->makeClock()->date().secondsSince1970(), 1782034860.0);
  // "now" sets the start and is not kept as a step, so just the tap is left, with its line in the
  // script, 4, and not its place among the steps.
  ASSERT_EQ(tour->steps().size(), 1U);
  EXPECT_EQ(tour->steps()[0].line, 4);
}

// --- A small tour over a test screen ---------------------------------------

class Trips : public TableViewDataSource {
 public:
  // Enough rows to be taller than the table's 416 points, so that the wheel step has room to
  // scroll.
  long tableViewNumberOfRowsInSection(TableView&, long) override { return 40; }
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& t, const IndexPath& path) override {
    auto cell = t.dequeueReusableCellWithIdentifier("Trip");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Trip");
    // Set for new and reused cells alike, as a reused cell still carries the text of its former
    // row. Rows count from 0 and the titles from 1: row 0 reads "Tur 1 fra Gjendebu".
    cell->textLabel()->setText("Tur " + std::to_string(path.row + 1) + " fra Gjendebu");
    return cell;
  }
};

// The path of a reference picture in the source tree; YS_APP_SOURCE_DIR has to be defined by the
// build.
std::string golden(const std::string& name) {
  return std::string(YS_APP_SOURCE_DIR) + "/tests/golden/" + name + ".png";
}

TEST_F(TourTest, ASmallTourOverATestScreenTakesItsPictures) {
  ErrorPtr error;
  auto tour = Tour::parse(R"(now 2026-06-21T09:41:00Z
# Search, scroll the list, ask for the map and answer the alert.
tap 120 42
type "Gjendebo"
key Backspace
type "u"
wheel 160 300 -2
tap 285 42
wait 0.3
shot alert
alert "OK"
idle
shot list
)",
                          kScreen, &error);
  ASSERT_TRUE(tour) << error->localizedDescription();
  // The fixture's clock gives way to the one that starts at the script's "now". It must also
  // become the media clock, or animations would stay on the old clock while the runner moves this
  // one.
  clock = tour->makeClock();
  setMediaClock(clock);
  // Keeps the time in the status bar, and with it the pictures, independent of the time zone of
  // the machine.
  StatusBarOverlay::setTimeZone("UTC");

  window->setBackgroundColor(Color::white());
  window->setShowsStatusBar(true);
  // The script's points depend on these frames: 120 42 falls in the field, 285 42 on the button
  // from x 256 to 312, and the wheel at 160 300 over the table, which begins at y 64. Move a view
  // and its point has to move with it.
  auto field = std::make_shared<TextField>(Rect(8, 28, 240, 28));
  field->setBorderStyle(TextBorderStyle::RoundedRect);
  field->setPlaceholder("Søk etter turer");
  window->addSubview(field);
  auto show = Button::buttonWithType(ButtonType::System);
  show->setFrame({256, 28, 56, 28});
  show->setTitle("Kart", kControlStateNormal);
  show->addAction(
      [](Control&) {
        std::make_shared<AlertView>("Kartet er ikke lastet ned", "Koble til nettet for å se kartet.",
                                    std::weak_ptr<AlertViewDelegate>{}, "OK", std::vector<std::string>{})
            ->show();
      },
      kControlEventTouchUpInside);
  window->addSubview(show);
  auto trips = std::make_shared<Trips>();
  auto table = std::make_shared<TableView>(Rect(0, 64, 320, 416));
  table->setDataSource(trips);
  window->addSubview(table);

  TourRunner runner(window, clock);
  ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  // "Gjendebo" loses its last letter to Backspace and gets "u" instead.
  EXPECT_EQ(field->text(), "Gjendebu");
  // Two notches of 40 points drag the content up, which raises the offset from 0 to 80.
  EXPECT_NEAR(table->contentOffset().y, 80, 1e-6);
  EXPECT_TRUE(AlertPresenter::shared().alerts().empty());
  ASSERT_EQ(runner.shots().size(), 2U);
  EXPECT_TRUE(
      testsupport::matchesGolden(*runner.shots().at("alert"), golden("tour_alert"), {.channel = 8, .pixels = 40}));
  EXPECT_TRUE(
      testsupport::matchesGolden(*runner.shots().at("list"), golden("tour_list"), {.channel = 8, .pixels = 40}));
}

}  // namespace
