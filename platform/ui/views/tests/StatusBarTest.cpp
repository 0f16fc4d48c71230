/*
 * Tests the status bar that a window lays over its views: its picture, the frames it asks for, the
 * time it writes and its place among the subviews. A virtual clock moves the time, so minutes turn
 * exactly when a test says so. The clock, the application's flags and the time zone are set around
 * each test by the fixture. The overlay is examined after a frame or a snapshot, which brings it
 * up to date.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using viewtest::golden;
using viewtest::WindowTest;

// 2026-06-21 09:41:00 UTC.
constexpr double kMorning = 1782034860.0;

class StatusBarTest : public WindowTest {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, so that it starts with this clock. A test that swaps the
    // clock later calls setMediaClock itself.
    clock = VirtualClock::create(Date(kMorning));
    WindowTest::SetUp();
    // A fixed zone makes the bar read 09:41 whatever the zone of the machine.
    StatusBarOverlay::setTimeZone("UTC");
  }
  void TearDown() override {
    // Alerts, the activity indicator, the hidden flag and the zone are shared by the whole
    // process, so they are put back for the next test.
    for (auto& a : AlertPresenter::shared().alerts()) a->dismissWithClickedButtonIndex(0, false);
    auto app = Application::sharedApplication();
    app->setNetworkActivityIndicatorVisible(false);
    app->setStatusBarHidden(false);
    StatusBarOverlay::setTimeZone("");
    WindowTest::TearDown();
  }
  // Null when the window has no overlay at the moment, or one of another type.
  std::shared_ptr<StatusBarOverlay> bar() {
    return std::dynamic_pointer_cast<StatusBarOverlay>(window->statusBarOverlay());
  }
};

TEST_F(StatusBarTest, TheBarDrawsTheTimeAndTheSpinnerAtBothScales) {
  struct Case {
    double scale;
    bool busy;
    const char* golden;
  };
  const Case cases[] = {
      {1, false, "status_bar_scale1"},
      {1, true, "status_bar_scale1_busy"},
      {2, false, "status_bar_scale2"},
      {2, true, "status_bar_scale2_busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // The scale is set before the window is made, so that the window and its picture start out
    // with it.
    Screen::mainScreen().setScale(c.scale);
    auto small = std::make_shared<Window>(Rect(0, 0, 200, 60));
    small->setBackgroundColor(Color{0.2f, 0.3f, 0.45f, 1});
    auto below = std::make_shared<Label>(Rect(8, 24, 184, 30));
    below->setText("Under the bar");
    below->setTextColor(Color::white());
    small->addSubview(below);
    small->setShowsStatusBar(true);
    // The bar is shown on the key window, so this small window has to become key before its
    // picture is taken.
    small->makeKeyAndVisible();
    Application::sharedApplication()->setNetworkActivityIndicatorVisible(c.busy);
    fingers->wait(0.25);  // the spinner a quarter turn on
    auto picture = small->snapshot();
    ASSERT_NE(picture, nullptr);
    // The size is in points; times the scale it gives pixels, 200 at scale 1 and 400 at scale 2.
    EXPECT_EQ(picture->size().width * picture->scale(), 200 * c.scale);
    EXPECT_TRUE(testsupport::matchesGolden(*picture, golden(c.golden), {.channel = 8, .pixels = 20}));
    Application::sharedApplication()->setNetworkActivityIndicatorVisible(false);
    // The fixture's window becomes key again and the spinner is off, so each case starts from the
    // same state.
    window->makeKeyWindow();
  }
}

TEST_F(StatusBarTest, EveryChangeOfWhatTheBarShowsAsksForAFrame) {
  window->setShowsStatusBar(true);
  auto app = Application::sharedApplication();
  struct Case {
    const char* change;
    std::function<void()> apply;
    bool needsFrame;
  };
  // The cases build on each other and must keep this order. The clock starts at 09:41:00, so the
  // first half minute ends at 09:41:30 and the second turns the minute to 09:42.
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"seconds within the minute", [&] { clock->advance(Clock::seconds(30)); }, false},
      {"the minute turns", [&] { clock->advance(Clock::seconds(30)); }, true},
      {"the activity indicator comes on", [&] { app->setNetworkActivityIndicatorVisible(true); }, true},
      {"the spinner turns", [&] { clock->advance(Clock::seconds(0.1)); }, true},
      {"the activity indicator goes off", [&] { app->setNetworkActivityIndicatorVisible(false); }, true},
      {"the application hides the bar", [&] { app->setStatusBarHidden(true); }, true},
      {"the application shows it again", [&] { app->setStatusBarHidden(false); }, true},
      {"the window stops showing it", [&] { window->setShowsStatusBar(false); }, true},
      {"no bar, the minute turns", [&] { clock->advance(Clock::seconds(60)); }, false},
  };
  // Draws what is pending from the set-up; otherwise the first case, which changes nothing, would
  // already find a frame asked for.
  window->renderFrame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    EXPECT_EQ(window->needsFrame(), c.needsFrame);
    // Drawing settles the request, so the next case sees just its own change.
    window->renderFrame();
  }
}

// The time is written again when the minute of the zone turns, also in a
// zone whose offset is not whole minutes (Monrovia in 1971: 44 minutes 30
// seconds behind UTC).
TEST_F(StatusBarTest, TheTimeTurnsWithTheMinuteOfItsZone) {
  clock = VirtualClock::create(Date(44582400));  // 1971-06-01 00:00:00 UTC, 23:15:30 there
  setMediaClock(clock);
  StatusBarOverlay::setTimeZone("Africa/Monrovia");
  window->setShowsStatusBar(true);
  struct Step {
    double advance;
    const char* shown;
  };
  // From 23:15:30 the steps reach 23:15:59.5, 23:16:00, 23:16:59.9 and 23:17:00. The UTC minute
  // turns half a minute apart from these, so a bar that followed it would fail here.
  const Step steps[] = {{0, "23:15"}, {29.5, "23:15"}, {0.5, "23:16"}, {59.9, "23:16"}, {0.1, "23:17"}};
  for (const Step& step : steps) {
    clock->advance(Clock::seconds(step.advance));
    window->renderFrame();
    EXPECT_EQ(bar()->timeLabel()->text(), step.shown) << "after " << step.advance << " s";
  }
  // The steps add up to 90 seconds, which is 00:01:30 in UTC.
  StatusBarOverlay::setTimeZone("UTC");
  window->renderFrame();
  EXPECT_EQ(bar()->timeLabel()->text(), "00:01") << "a new zone is written at once";
}

TEST_F(StatusBarTest, TheBarLiesOverTheTreeUnderTheAlertAndOnlyOnTheKeyWindow) {
  auto top = std::make_shared<View>(Rect(0, 0, 320, 44));
  window->addSubview(top);
  window->setShowsStatusBar(true);
  window->snapshot();
  ASSERT_NE(bar(), nullptr);
  // The last subview is drawn on top.
  EXPECT_EQ(window->subviews().back(), window->statusBarOverlay());
  EXPECT_EQ(bar()->frame(), Rect(0, 0, 320, 20));
  EXPECT_EQ(bar()->timeLabel()->text(), "09:41");

  // A view added later still lies below the bar; the alert above it.
  window->addSubview(std::make_shared<View>(Rect(0, 0, 320, 44)));
  auto alert = std::make_shared<AlertView>("Ingen nettverk", "", std::weak_ptr<AlertViewDelegate>{}, "OK",
                                           std::vector<std::string>{});
  alert->show();
  // Drawing again puts the overlays back in order after the added view and the alert.
  window->snapshot();
  const auto& views = window->subviews();
  ASSERT_GE(views.size(), 2U);
  EXPECT_EQ(views.back(), window->alertOverlay());
  EXPECT_EQ(views[views.size() - 2], window->statusBarOverlay());

  // Taps go through the bar to the view below.
  alert->dismissWithClickedButtonIndex(0, false);
  int taps = 0;
  auto under = std::make_shared<Control>(Rect(0, 0, 320, 44));
  under->addAction([&](Control&) { ++taps; }, kControlEventTouchUpInside);
  window->addSubview(under);
  // The point is inside both the 20 point high bar and the control, and the control must get the
  // tap.
  fingers->tap({160, 10});
  EXPECT_EQ(taps, 1);

  auto other = std::make_shared<Window>();
  other->makeKeyAndVisible();
  // The bar goes at the first drawing after another window has become key.
  window->snapshot();
  EXPECT_EQ(window->statusBarOverlay(), nullptr);
  window->makeKeyWindow();
}

}  // namespace
