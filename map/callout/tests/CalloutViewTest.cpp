// The callout: frame shortcuts, sizing, arrow choice and placement inside
// the constraining area, containment offsets, presentation and dismissal
// events on the virtual clock, highlighting, bad areas and targets, and the
// picture of a presented callout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "map/callout/CVCalloutDrawnBackgroundView.h"
#include "map/callout/CVCalloutImageBackgroundView.h"
#include "map/callout/CVCalloutView.h"
#include "map/callout/CVClassicCalloutView.h"
#include "map/callout/CVFrameAdditions.h"
#include "platform/core/Log.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"
#include "testsupport/graphics/ImageComparison.h"

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::View;

namespace {

// Logs the delegate calls in the order they arrive, so a test can compare the whole sequence at
// once. The two settings above the log decide what the delegate answers.
struct Recorder : CVCalloutViewDelegate {
  bool clicks = false;
  std::optional<double> delay;
  std::vector<std::string> events;
  bool handlesCalloutClicks() const override { return clicks; }
  void calloutViewClicked(CVCalloutView&) override { events.emplace_back("clicked"); }
  // Logged before answering, so the request shows up even when the presentation it belongs to is
  // cancelled later.
  std::optional<double> calloutViewDelayForRepositionWithSize(CVCalloutView&, Size) override {
    events.emplace_back("reposition");
    return delay;
  }
  void calloutViewWillAppear(CVCalloutView&) override { events.emplace_back("willAppear"); }
  void calloutViewDidAppear(CVCalloutView&) override { events.emplace_back("didAppear"); }
  void calloutViewWillDisappear(CVCalloutView&) override { events.emplace_back("willDisappear"); }
  void calloutViewDidDisappear(CVCalloutView&) override { events.emplace_back("didDisappear"); }
};

// Puts a 320 by 480 root view in a window and drives all timing from a virtual clock, so
// animations and delays move only when a test advances it. The clock and the main screen are
// global and have to be put back after each test.
class CalloutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is installed before the window and views are made, so nothing in the test is timed
    // by the real one.
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, 320, 480});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    root = std::make_shared<View>(Rect(0, 0, 320, 480));
    root->setBackgroundColor(platform::Color::withWhite(0.8F, 1));
    window->addSubview(root);
    callout->setDelegate(recorder);
  }
  void TearDown() override {
    // Pending changes and callbacks are run while the window and the virtual clock still exist;
    // only then are they taken away.
    platform::Transaction::flush();
    settle();
    window.reset();
    platform::setMediaClock(nullptr);
    platform::Screen::mainScreen().reset();
  }
  // Runs the loop several times without waiting, because work done in one pass may queue more for
  // the next. The virtual clock does not move here.
  static void settle() {
    for (int i = 0; i < 8; ++i)
      platform::RunLoop::main().runMode(platform::kDefaultRunLoopMode, std::chrono::milliseconds(0));
  }
  // The first flush and settle commit pending changes at the old time, so that new animations
  // start before the clock moves. The second settle runs whatever the new time has made due.
  void advance(double seconds) {
    platform::Transaction::flush();
    settle();
    clock->advance(seconds);
    settle();
  }
  // The target is in the root view's coordinates, and the root is also the constraining area
  // unless another view is passed.
  void present(const Rect& target, bool animated = false, View* area = nullptr) {
    callout->presentCalloutFromRect(target, root.get(), area ? area : root.get(), animated);
  }

  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<View> root;
  std::shared_ptr<CVCalloutView> callout = std::make_shared<CVCalloutView>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// All cases start from x 10 to 100 and y 20 to 60, so moving the left edge to 30 leaves 70 of
// width and moving the top to 50 leaves 10 of height.
TEST(CalloutFrameAdditions, EdgesMoveAndSizesNeverGoNegative) {
  struct Case {
    const char* name;
    void (*set)(View&, double);
    double value;
    Rect expected;
  };
  const Case cases[] = {
      {"left keeps the right edge", setFrameLeft, 30, {30, 20, 70, 40}},
      {"left beyond the right edge", setFrameLeft, 200, {200, 20, 0, 40}},
      {"top keeps the bottom edge", setFrameTop, 50, {10, 50, 90, 10}},
      {"top beyond the bottom edge", setFrameTop, 99, {10, 99, 90, 0}},
      {"right keeps the origin", setFrameRight, 50, {10, 20, 40, 40}},
      {"right left of the origin", setFrameRight, 0, {10, 20, 0, 40}},
      {"bottom keeps the origin", setFrameBottom, 30, {10, 20, 90, 10}},
      {"bottom above the origin", setFrameBottom, -5, {10, 20, 90, 0}},
      {"x", setFrameX, 7, {7, 20, 90, 40}},
      {"height", setFrameHeight, 3, {10, 20, 90, 3}},
  };
  for (const auto& c : cases) {
    // A new view for each case keeps one case's frame from leaking into the next.
    View view(Rect(10, 20, 90, 40));
    c.set(view, c.value);
    EXPECT_EQ(view.frame(), c.expected) << c.name;
  }
  View view(Rect(10, 20, 90, 40));
  EXPECT_EQ(frameRight(view), 100);
  EXPECT_EQ(frameBottom(view), 60);
}

// The area spans 10 to 310 across and 10 to 470 down. The last rectangle sticks out on all sides,
// from -20 to 380 and -20 to 580: across, the right edge decides with 310 - 380 = -70, and down,
// the top edge decides with 10 + 20 = 30.
TEST(CalloutOffset, ShiftsTheRectangleIntoTheArea) {
  const Rect area(10, 10, 300, 460);
  struct Case {
    Rect rect;
    Size expected;
  };
  const Case cases[] = {
      {{50, 50, 100, 57}, {0, 0}},        // inside
      {{280, 50, 100, 57}, {-70, 0}},     // past the right edge
      {{-20, 50, 100, 57}, {30, 0}},      // past the left edge
      {{50, -5, 100, 57}, {0, 15}},       // above the top
      {{50, 440, 100, 57}, {0, -27}},     // below the bottom
      {{-20, -20, 400, 600}, {-70, 30}},  // larger: the right and top edges win
  };
  for (const auto& c : cases)
    EXPECT_EQ(CVCalloutView::offsetToContainRect(c.rect, area), c.expected)
        << c.rect.origin.x << "," << c.rect.origin.y;
}

// The width has a floor of 61 and a ceiling of the available width, and the ceiling wins: 20
// available gives 20, and a negative width gives 0. Two accessories 60 wide add three margins of 7
// for 141, while one that is 50 tall adds none. The height is 57 throughout.
TEST_F(CalloutTest, SizesFollowTextsAccessoriesAndTheArea) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
    Size left, right;  // zero: no accessory
    double available;
    double expectedWidth;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}, {}, 300, 61},
      {"long title", std::string(400, 'W'), {}, {}, 300, 300},
      {"small left accessory", std::nullopt, {20, 20}, {}, 300, 61},
      {"two accessories", std::nullopt, {60, 30}, {60, 30}, 300, 60 + 60 + 7 + 7 + 7},
      {"tall accessory has no margin", std::nullopt, {100, 50}, {}, 300, 100},
      {"area narrower than the minimum", std::nullopt, {}, {}, 20, 20},
      {"no area", std::nullopt, {}, {}, 0, 0},
      {"negative area", std::nullopt, {}, {}, -40, 0},
  };
  for (const auto& c : cases) {
    auto view = std::make_shared<CVCalloutView>();
    // Only the accessories' sizes matter here, so plain views stand in for buttons.
    if (c.left.width > 0) view->setLeftAccessoryView(std::make_shared<View>(Rect({0, 0}, c.left)));
    if (c.right.width > 0) view->setRightAccessoryView(std::make_shared<View>(Rect({0, 0}, c.right)));
    view->titleLabel()->setText(c.title);
    const Size size = view->sizeThatFits({c.available, 100});
    EXPECT_EQ(size.width, c.expectedWidth) << c.name;
    EXPECT_EQ(size.height, 57) << c.name;
  }
}

TEST_F(CalloutTest, PresentingAgainFollowsEachChange) {
  // Each change between two presentations of the same callout gives the
  // frame and the views a fresh callout shows with the same settings.
  using Setup = std::function<void(CVCalloutView&)>;
  const auto titled = [](CVCalloutView& c) {
    c.setTitle("Preikestolen");
    c.setSubtitle("Fjellplatå");
  };
  const std::vector<std::pair<const char*, std::vector<Setup>>> steps = {
      {"the same again", {titled}},
      {"a longer title", {titled, [](CVCalloutView& c) { c.setTitle("Preikestolen og Kjeragbolten"); }}},
      {"a larger title font",
       {titled, [](CVCalloutView& c) { c.titleLabel()->setFont(platform::Font::systemFont(30)); }}},
      {"a right accessory",
       {titled, [](CVCalloutView& c) { c.setRightAccessoryView(std::make_shared<View>(Rect(0, 0, 40, 30))); }}},
      // The replaced label must leave the container, not stay behind the new view.
      {"an own title view",
       {titled, [](CVCalloutView& c) { c.setTitleView(std::make_shared<View>(Rect(0, 0, 80, 20))); }}},
      {"a content view",
       {titled, [](CVCalloutView& c) { c.setContentView(std::make_shared<View>(Rect(0, 0, 90, 40))); }}},
  };
  const Rect target(150, 300, 10, 10);
  for (const auto& [name, setups] : steps) {
    SCOPED_TRACE(name);
    // This callout goes through two presentations: the first with the basic texts only, the second
    // after all of the step's setups, the basic one included. Whatever the first left behind must
    // not show in the second.
    auto again = std::make_shared<CVCalloutView>();
    setups.front()(*again);
    again->presentCalloutFromRect(target, root.get(), root.get(), false);
    for (const auto& s : setups) s(*again);
    again->presentCalloutFromRect(target, root.get(), root.get(), false);
    // The yardstick gets the same setups but is presented just once, so it has no earlier state to
    // carry over.
    auto fresh = std::make_shared<CVCalloutView>();
    for (const auto& s : setups) s(*fresh);
    fresh->presentCalloutFromRect(target, root.get(), root.get(), false);
    EXPECT_EQ(again->frame(), fresh->frame());
    ASSERT_EQ(again->containerView()->subviews().size(), fresh->containerView()->subviews().size());
    // The callout itself holds just the bubble and the container, with the bubble first so that it
    // is drawn beneath.
    EXPECT_EQ(again->subviews().size(), 2u);
    EXPECT_EQ(again->subviews()[0], again->backgroundView());
    const auto shown = again->containerView()->subviews();
    // The title view must be there exactly once, or not at all when a content view takes its
    // place. A count of 2 would mean it was added again without being removed.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), again->titleViewOrDefault()), again->contentView() ? 0 : 1);
    // Both callouts share the root view, so they are taken off before the next step.
    again->dismissCalloutAnimated(false);
    fresh->dismissCalloutAnimated(false);
  }
}

// With any direction allowed the callout goes above the target if it fits there. At a target top
// of 20 it would start at 20 - 57 = -37, so it goes below, at 40. A target ending at 460 leaves no
// room for 57 points below, so it stays above, at 383. A single permitted direction is kept even
// where it does not fit.
TEST_F(CalloutTest, ArrowGoesWhereThereIsRoom) {
  constexpr unsigned any = kCVCalloutArrowDirectionAny, up = kCVCalloutArrowDirectionUp,
                     down = kCVCalloutArrowDirectionDown;
  struct Case {
    const char* name;
    unsigned permitted;
    unsigned arrow;
    Rect target;
    double y;  // of the callout's frame
  };
  const Case cases[] = {
      {"any, near the top: below", any, up, {150, 20, 20, 20}, 40},
      {"any, near the bottom: above", any, down, {150, 440, 20, 20}, 440 - 57},
      {"any, middle: above", any, down, {150, 200, 20, 20}, 143},
      {"down near the top stays down", down, down, {150, 20, 20, 20}, 20 - 57},
      {"up", up, up, {150, 200, 20, 20}, 220},
  };
  for (const auto& c : cases) {
    // The same callout serves all cases, so the permitted direction has to be set anew each time.
    callout->setPermittedArrowDirection(c.permitted);
    callout->setTitle("Trolltunga");
    present(c.target);
    EXPECT_EQ(callout->currentArrowDirection(), c.arrow) << c.name;
    EXPECT_EQ(callout->frame().origin.y, c.y) << c.name;
    EXPECT_EQ(callout->superview(), root) << c.name;
    // The anchor point is the arrow's tip, so the bubble scales about it.
    const Rect f = callout->frame();
    // The anchor point is a fraction of the frame's size, so it is scaled up and added to the
    // origin to get the tip in the root's coordinates.
    const Point tip{f.origin.x + callout->layer()->anchorPoint().x * f.size.width,
                    f.origin.y + callout->layer()->anchorPoint().y * f.size.height};
    EXPECT_DOUBLE_EQ(tip.x, 160) << c.name;
    // The tip touches the target's bottom edge when the arrow points up and its top edge when it
    // points down.
    EXPECT_DOUBLE_EQ(tip.y, c.arrow == kCVCalloutArrowDirectionUp ? c.target.maxY() : c.target.minY()) << c.name;
  }
}

// The callout is 61 wide and the area runs from 10 to 310. For a target at 15 the area would put
// the callout at 10, with the arrow 5 from its end; the 27-point rule wins and moves it to -12,
// outside the area. The centre case is 160 - 30.5 = 129.5, rounded to 130.
TEST_F(CalloutTest, ArrowKeepsTwentySevenPointsFromTheEnds) {
  struct Case {
    const char* name;
    double targetMidX;
    double expectedX;
  };
  const Case cases[] = {
      {"left, inside the area", 40, 10},       // anchor 30 from the left end
      {"left edge: pushed out", 15, 15 - 27},  // the area alone would leave 5
      {"right, inside the area", 280, 249},    // 310 - 61; anchor 30 from the right end
      {"right edge: pushed out", 305, 305 + 27 - 61},
      {"centre", 160, 130},
  };
  for (const auto& c : cases) {
    present({c.targetMidX - 5, 200, 10, 10});
    EXPECT_EQ(callout->frame(), Rect(c.expectedX, 200 - 57, 61, 57)) << c.name;
    // The arrow point is in the bubble's own coordinates, so it must make up for the shifting and
    // rounding of the frame: in the centre case it is 160 - 130 = 30, not 30.5.
    EXPECT_DOUBLE_EQ(callout->backgroundView()->arrowPoint().x, c.targetMidX - c.expectedX) << c.name;
  }
}

TEST_F(CalloutTest, FramesSnapToDevicePixels) {
  // At scale 2 a device pixel is half a point, which is why y may end in .5: 143.9 points are
  // 287.8 pixels, cut to 287, or 143.5 points.
  platform::Screen::mainScreen().setScale(2);
  callout->setCalloutOffset({0.3, 0.8});
  present({100.1, 200.1, 10, 10});
  // Anchor (105.4, 200.9): x = round(105.4 - 30.5) = 75; y = 200.9 - 57 = 143.9, down to 143.5.
  EXPECT_EQ(callout->frame(), Rect(75, 143.5, 61, 57));
}

// A presentation without animation still runs through the run loop: the callout is in place but
// hidden at first, and shows up with both events once the clock and the loop move on. A dismissal
// without animation takes effect at once.
TEST_F(CalloutTest, NonAnimatedPresentSendsBothAppearEventsAndDismissNone) {
  present({150, 200, 20, 20}, false);
  EXPECT_TRUE(callout->isHidden());
  // The content shows only through the bubble.
  ASSERT_TRUE(callout->containerView()->layer()->mask());
  // The mask has to cover the callout's whole bounds, or parts of the content would be cut off.
  EXPECT_EQ(callout->containerView()->layer()->mask()->frame(), callout->bounds());
  advance(0.001);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"willAppear", "didAppear"}));
  EXPECT_FALSE(callout->isHidden());
  // Shown whole: the bounce's fade and scale are over too.
  EXPECT_EQ(callout->layer()->presentationLayer()->opacity(), 1);
  EXPECT_EQ(callout->layer()->presentationLayer()->transform().m11, 1);
  // Cleared so that the check after the dismissal sees only what the dismissal sends.
  recorder->events.clear();
  callout->dismissCalloutAnimated(false);
  EXPECT_EQ(callout->superview(), nullptr);
  // Waiting a full second shows that the events are not merely late.
  advance(1);
  EXPECT_TRUE(recorder->events.empty());
}

// The bounce lasts 0.23 seconds and runs two animations side by side: the opacity from 0 to 1 on
// an ease curve and the scale from 0.7 to 1 on a curve of its own. The second control point lies
// above 1, so the scale goes slightly past full size before it settles.
TEST_F(CalloutTest, BounceFollowsItsCurvesAndDismissFades) {
  present({150, 200, 20, 20}, true);
  platform::Transaction::flush();
  settle();
  // Read after the flush and settle, when the animations have been committed, so that the
  // fractions below count from their start.
  const double start = platform::currentMediaTime();
  const auto bounce = platform::TimingFunction::withControlPoints(0.59367, 0.12066, 0.18878, 1.5814);
  const auto ease = platform::TimingFunction::easeInEaseOut();
  for (double t : {0.05, 0.115, 0.2}) {
    // Moves to an absolute time after the start rather than by a step, so the three samples do not
    // build up an error.
    clock->advance(start + t - platform::currentMediaTime());
    settle();
    const auto shown = callout->layer()->presentationLayer();
    // Animation curves take a fraction of the duration: 0.115 seconds is 0.5.
    const double x = t / 0.23;
    EXPECT_NEAR(shown->opacity(), ease.solve(x), 1e-3) << t;
    EXPECT_NEAR(shown->transform().m11, 0.7 + 0.3 * bounce.solve(x), 1e-3) << t;
  }
  // The last sample was at 0.2, so this reaches 0.3 seconds, past the end of the bounce.
  advance(0.1);
  EXPECT_EQ(callout->layer()->presentationLayer()->opacity(), 1);

  callout->dismissCalloutAnimated(true);
  platform::Transaction::flush();
  settle();
  const double fadeStart = platform::currentMediaTime();
  // Half opacity after a sixth of a second fits a fade of a third of a second, since the curve is
  // symmetrical about its middle.
  clock->advance(1.0 / 6);
  settle();
  EXPECT_NEAR(callout->layer()->presentationLayer()->opacity(), 0.5, 1e-3);
  // 0.34 is just over a third of a second, so the fade has ended and the callout must have been
  // taken off.
  clock->advance(fadeStart + 0.34 - platform::currentMediaTime());
  settle();
  EXPECT_EQ(callout->superview(), nullptr);
}

// An animated dismissal sends its first event at the start and keeps the callout in the view tree
// while it fades. The second event and the removal come only at the end, so 0.1 seconds in there
// is one event and the superview is still the root.
TEST_F(CalloutTest, AnimatedDismissSendsDisappearEventsAndRemoves) {
  present({150, 200, 20, 20}, true);
  // Longer than the 0.23-second bounce, so the callout is fully shown before the dismissal begins.
  advance(0.5);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"willAppear", "didAppear"}));
  recorder->events.clear();
  callout->dismissCalloutAnimated(true);
  advance(0.1);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"willDisappear"}));
  EXPECT_EQ(callout->superview(), root);
  advance(0.5);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"willDisappear", "didDisappear"}));
  EXPECT_EQ(callout->superview(), nullptr);
}

// The fade-out is still running when the callout is presented again. Its end would normally remove
// the callout, so that completion must not act on the newer presentation.
TEST_F(CalloutTest, PresentingAgainDuringADismissalKeepsTheNewCallout) {
  present({150, 200, 20, 20}, false);
  advance(0.01);
  callout->dismissCalloutAnimated(true);
  present({100, 200, 20, 20}, false);
  // Well past the end of the fade, so a leftover completion would have had its effect by now.
  advance(1);
  EXPECT_EQ(callout->superview(), root);
  EXPECT_FALSE(callout->isHidden());
}

// When the callout needs a shift, the delegate is asked first and may answer with a delay, during
// which the callout stays hidden. With a delay of 0.5, nothing has appeared after 0.1 seconds, and
// both appear events have come after 0.6.
TEST_F(CalloutTest, RepositionDelayAndDismissDuringItCancels) {
  recorder->delay = 0.5;
  present({150, 2, 20, 20}, false);  // above the area: needs a shift
  advance(0.1);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"reposition"}));
  EXPECT_TRUE(callout->isHidden());
  advance(0.5);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"reposition", "willAppear", "didAppear"}));

  recorder->events.clear();
  // The second round dismisses 0.1 seconds into the delay. The log then holds the request alone,
  // even a second later, so the waiting appearance was dropped and not just put off.
  present({150, 2, 20, 20}, false);
  advance(0.1);
  callout->dismissCalloutAnimated(false);
  advance(1);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"reposition"}));
  EXPECT_EQ(callout->superview(), nullptr);
}

// The touch events are sent to the container directly, without a real touch. With a delegate that
// declines clicks neither the highlight nor the click event may come; with one that accepts them,
// the highlight lasts from touch down to touch up.
TEST_F(CalloutTest, HighlightsOnlyForADelegateThatTakesClicks) {
  for (bool clicks : {false, true}) {
    recorder->clicks = clicks;
    // The clock and the run loop stand still in the rest of the loop body, so no appear events mix
    // in and the log can be compared with the click alone.
    recorder->events.clear();
    present({150, 200, 20, 20});
    callout->containerView()->sendActionsForControlEvents(platform::kControlEventTouchDown);
    EXPECT_EQ(callout->backgroundView()->isHighlighted(), clicks);
    callout->containerView()->sendActionsForControlEvents(platform::kControlEventTouchUpInside);
    EXPECT_FALSE(callout->backgroundView()->isHighlighted());
    EXPECT_EQ(recorder->events == std::vector<std::string>{"clicked"}, clicks);
  }
}

// Degenerate input must not put NaN or infinite values into frames, anchor points or arrow points.
// A width of 0 is the delicate case, because the anchor point is a fraction of the width and would
// be a division by zero.
TEST_F(CalloutTest, BadAreasAndTargetsNeverReachALayer) {
  for (double areaWidth : {40.0, 20.0, 0.0}) {  // after the insets: 20, 0, -20
    auto area = std::make_shared<View>(Rect(100, 100, areaWidth, 300));
    root->addSubview(area);
    present({150, 300, 20, 20}, false, area.get());
    const Rect f = callout->frame();
    const Point anchor = callout->layer()->anchorPoint();
    EXPECT_TRUE(f.isFinite()) << areaWidth;
    EXPECT_GE(f.size.width, 0) << areaWidth;
    EXPECT_GE(f.size.height, 0) << areaWidth;
    EXPECT_TRUE(std::isfinite(anchor.x) && std::isfinite(anchor.y)) << areaWidth;
    EXPECT_TRUE(callout->backgroundView()->arrowPoint().isFinite()) << areaWidth;
    // The last round leaves the callout without a superview, which the NaN checks below rely on to
    // tell that it was not put in again.
    callout->dismissCalloutAnimated(false);
    area->removeFromSuperview();
  }

  const double nan = std::nan("");
  // A target with a NaN coordinate or size is refused outright: the callout is not added to any
  // view.
  present({nan, 200, 20, 20});
  EXPECT_EQ(callout->superview(), nullptr);
  present({150, 200, nan, nan});
  EXPECT_EQ(callout->superview(), nullptr);

  // A very long title still gives the widest callout the area allows, 320 less 10 on each side,
  // and it must be possible to draw it.
  callout->setTitle(std::string(100000, 'a'));
  present({150, 200, 20, 20});
  EXPECT_EQ(callout->frame().size.width, 300);
  advance(0.01);
  EXPECT_TRUE(window->snapshot() != nullptr);
}

// The red marker is the target and shows in the picture where the arrow's tip should be. Its
// centre is at x 160 and its top at 235, so the callout covers y 178 to 235, inside the cropped
// part.
TEST_F(CalloutTest, PresentedCalloutPicture) {
  callout->setTitle("Preikestolen");
  callout->setSubtitle("Stavanger, 604 m");
  auto marker = std::make_shared<View>(Rect(155, 235, 10, 10));
  marker->setBackgroundColor(platform::Color{0.8F, 0.1F, 0.1F, 1});
  root->addSubview(marker);
  present(marker->frame(), true);
  // Long past the bounce, so the picture shows the callout at rest and does not depend on the
  // curve.
  advance(1);
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({60, 150, 200, 110}),
                                         "callout/tests/golden/callout-title-subtitle.png"));
}

}  // namespace

namespace {

// The arrow image is 39 wide and 13 tall. Pointing at x 50 it starts at 50 - 19.5 = 30.5, rounded
// to 31; at x 30 it starts at 11. With the arrow on top the body moves down 13 and the arrow image
// is turned round. The body is half a point taller than the 44 left over.
TEST_F(CalloutTest, MaskedBackgroundPlacesItsArrowAndGreysWhenHighlighted) {
  auto background = std::make_shared<CVCalloutMaskedBackgroundView>(Rect(0, 0, 100, 57));
  root->addSubview(background);
  struct Case {
    Point arrowPoint;
    double bodyY;
    double arrowX;
    bool rotated;
  };
  const Case cases[] = {{{50, 57}, 0, 31, false}, {{30, 0}, 13, 11, true}};
  for (const auto& c : cases) {
    background->setArrowPoint(c.arrowPoint);
    background->layoutIfNeeded();
    EXPECT_EQ(background->containerView()->frame(), Rect(0, c.bodyY, 100, 57 - 13 + 0.5));
    EXPECT_EQ(background->arrowView()->frame().origin.x, c.arrowX);
    EXPECT_EQ(background->arrowView()->transform().isIdentity(), !c.rotated);
  }
  // The body changes colour while the arrow swaps between two image views, so both parts have to
  // follow each change of state or the bubble would show in two shades.
  background->setHighlighted(true);
  EXPECT_EQ(background->containerView()->backgroundColor().red, 0.85F);
  EXPECT_TRUE(background->arrowImageView()->isHidden());
  EXPECT_FALSE(background->arrowHighlightedImageView()->isHidden());
  background->setHighlighted(false);
  EXPECT_EQ(background->containerView()->backgroundColor(), platform::Color::white());
  EXPECT_FALSE(background->arrowImageView()->isHidden());
  EXPECT_TRUE(background->arrowHighlightedImageView()->isHidden());
  EXPECT_EQ(background->arrowImageView()->image()->size(), (Size{39, 13}));
}

}  // namespace

namespace {

// The mask is an image of the bubble, kept between calls. It must stay the same object while
// nothing changes and be replaced as soon as something that affects the drawing does.
TEST_F(CalloutTest, MaskedBackgroundsMaskIsKeptOnlyWhileTheBubbleDrawsTheSame) {
  // Each state's mask against one drawn afresh by a new background.
  const auto fresh = [&](const std::shared_ptr<CVCalloutMaskedBackgroundView>& like) {
    auto other = std::make_shared<CVCalloutMaskedBackgroundView>(like->frame());
    root->addSubview(other);
    other->setArrowPoint(like->arrowPoint());
    other->setHighlighted(like->isHighlighted());
    other->layoutIfNeeded();
    auto mask = other->contentMask();
    other->removeFromSuperview();
    return mask;
  };
  auto background = std::make_shared<CVCalloutMaskedBackgroundView>(Rect(0, 0, 100, 57));
  root->addSubview(background);
  // The steps build on one another: each changes the same background further, so each state
  // differs from the one before it.
  const struct {
    const char* change;
    std::function<void()> apply;
  } steps[] = {
      {"none", [] {}},
      {"arrow moved",
       [&] {
         background->setArrowPoint({30, 57});
       }},
      {"arrow up",
       [&] {
         background->setArrowPoint({30, 0});
       }},
      {"highlighted", [&] { background->setHighlighted(true); }},
      {"resized",
       [&] {
         background->setFrame({0, 0, 120, 57});
       }},
      {"body coloured",
       [&] {
         background->containerView()->setBackgroundColor(platform::Color{1, 0, 0, 0.5F});
       }},
  };
  platform::ImagePtr previous;
  for (const auto& step : steps) {
    step.apply();
    // Layout comes before the mask is asked for, so that the pieces are already in their new
    // places when they are drawn.
    background->layoutIfNeeded();
    auto mask = background->contentMask();
    ASSERT_TRUE(mask && mask->contents()) << step.change;
    EXPECT_EQ(mask->frame(), background->frame()) << step.change;
    // A second call with nothing changed in between has to give the very same image.
    EXPECT_EQ(background->contentMask()->contents(), mask->contents()) << step.change << ": kept when unchanged";
    // The first step has no earlier mask to differ from.
    if (previous) {
      EXPECT_NE(mask->contents(), previous) << step.change;
    }
    previous = mask->contents();
    if (std::string(step.change) == "body coloured") {
      // Making the mask must leave the body's own shadow as it was.
      EXPECT_EQ(background->containerView()->layer()->shadowOpacity(), 0.1);
      continue;  // a fresh background is white
    }
    auto expected = fresh(background);
    // The tolerance is 0, so the kept and the newly drawn mask must match pixel for pixel.
    const auto difference = testsupport::compareImages(*mask->contents(), *expected->contents(), 0);
    EXPECT_TRUE(difference.sameSize && difference.differingPixels == 0) << step.change;
  }
}

// Each image has the same size in points at both scales; only its scale differs, so layout does
// not depend on the screen.
TEST_F(CalloutTest, EmbeddedImagesComeAtTheScreensScale) {
  struct Case {
    const char* name;
    Size points;
  };
  const Case cases[] = {
      {"CalloutArrow", {39, 13}},           {"CVCalloutViewBackground", {1, 57}},
      {"CVCalloutViewLeftCap", {17, 57}},   {"CVCalloutViewRightCap", {17, 57}},
      {"CVCalloutViewTopAnchor", {41, 70}}, {"CVCalloutViewBottomAnchor", {41, 70}},
  };
  for (double scale : {1.0, 2.0}) {
    platform::Screen::mainScreen().setScale(scale);
    for (const auto& c : cases) {
      auto image = CVCalloutBackgroundView::embeddedImageNamed(c.name);
      ASSERT_TRUE(image) << c.name << " at " << scale;
      EXPECT_EQ(image->size(), c.points) << c.name << " at " << scale;
      EXPECT_EQ(image->scale(), scale) << c.name;
    }
  }
  // The loop above ended at scale 2, which is why the logged name carries the suffix for that
  // scale. An unknown name gives a null image and a log message.
  platform::LogCapture log(false);
  EXPECT_EQ(CVCalloutBackgroundView::embeddedImageNamed("CVCalloutViewMiddle"), nullptr);
  EXPECT_TRUE(
      log.contains("Could not find an embedded image. Ensure that you've added a class-level method named "
                   "+CVCalloutViewMiddle$2x"));
}

// Line breaks and other characters outside the alphabet are skipped, so wrapped text decodes like
// unwrapped text. Eight characters with one pad hold 8 * 3 / 4 - 1 = 5 bytes. Input without a
// single valid character gives no data at all, rather than data of length 0.
TEST(CalloutBase64, SkipsUnknownCharactersAndAnswersNoneForNothing) {
  EXPECT_EQ(CVCalloutBackgroundView::dataWithBase64EncodedString("aGVs\nbG8=\r\n"),
            CVCalloutBackgroundView::dataWithBase64EncodedString("aGVsbG8="));
  EXPECT_EQ(CVCalloutBackgroundView::dataWithBase64EncodedString("aGVsbG8=")->size(), 5U);
  EXPECT_FALSE(CVCalloutBackgroundView::dataWithBase64EncodedString("!!! ***\n"));
  EXPECT_FALSE(CVCalloutBackgroundView::dataWithBase64EncodedString(""));
}

}  // namespace

namespace {

// Versions below 994 get the classic callout and 994 and up the newer one. The 993.9 case would
// fail if the version were rounded to a whole number first.
TEST_F(CalloutTest, PlatformCalloutFollowsTheFoundationVersion) {
  struct Case {
    double version;
    bool classic;
  };
  for (const Case c : {Case{993.9, true}, Case{993, true}, Case{890.1, true}, Case{994, false}, Case{1047.25, false}}) {
    platform::setFoundationVersionNumber(c.version);
    auto view = CVCalloutView::platformCalloutView();
    EXPECT_EQ(std::dynamic_pointer_cast<CVClassicCalloutView>(view) != nullptr, c.classic) << c.version;
    // The background has to change together with the class, as each look brings its own default
    // bubble.
    EXPECT_EQ(std::dynamic_pointer_cast<CVCalloutDrawnBackgroundView>(view->backgroundView()) != nullptr, c.classic)
        << c.version;
  }
  // The version is global and TearDown does not touch it, so the test ends by setting one that
  // selects the newer look.
  platform::setFoundationVersionNumber(1047.25);
}

// Accessories count their widths plus 14 at each end, and 7 more only when there are two: 40 + 50
// + 28 + 7 = 125, but 80 + 28 = 108. Below 75 available the width is a fixed 153, even though that
// is wider than the room there is; 74 is the closest case under the limit.
TEST_F(CalloutTest, ClassicSizes) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
    double left, right;  // accessory widths, 0: none
    double available;
    double expectedWidth;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, 0, 0, 300, 75},
      {"long title", std::string(400, 'W'), 0, 0, 300, 300},
      {"two accessories", std::nullopt, 40, 50, 300, 40 + 50 + 28 + 7},
      {"one accessory", std::nullopt, 80, 0, 300, 80 + 28},
      {"less than the minimum", std::nullopt, 0, 0, 74, 153},
      {"no area", std::nullopt, 0, 0, 0, 153},
      {"negative area", std::nullopt, 0, 0, -40, 153},
  };
  for (const auto& c : cases) {
    auto view = std::make_shared<CVClassicCalloutView>();
    if (c.left > 0) view->setLeftAccessoryView(std::make_shared<View>(Rect(0, 0, c.left, 30)));
    if (c.right > 0) view->setRightAccessoryView(std::make_shared<View>(Rect(0, 0, c.right, 30)));
    view->titleLabel()->setText(c.title);
    const Size size = view->sizeThatFits({c.available, 100});
    EXPECT_EQ(size.width, c.expectedWidth) << c.name;
    EXPECT_EQ(size.height, 70) << c.name;
  }
  auto view = std::make_shared<CVClassicCalloutView>();
  view->setContentView(std::make_shared<View>(Rect(0, 0, 50, 30)));
  // The 46 on top of the content's height are 22 + 14 + 10.
  EXPECT_EQ(view->calloutHeight(), 30 + 46);
  view->setLeftAccessoryView(std::make_shared<View>(Rect(0, 0, 32, 32)));
  // An accessory moves the margin on its own side only; the other side keeps the plain 17.
  EXPECT_EQ(view->innerContentMarginLeft(), 32 + 14 + 6);
  EXPECT_EQ(view->innerContentMarginRight(), 17);
}

// This look centres the callout on the area and moves it only as far as the arrow needs: for a
// target at 150 it stays centred at 160. Near the ends the arrow must keep 39 points, so a target
// at 20 puts the callout at -19.
TEST_F(CalloutTest, ClassicStartsCentredAndKeepsThirtyNinePointsFromTheEnds) {
  auto classic = std::make_shared<CVClassicCalloutView>();
  classic->setTitle(std::string(10, 'W'));  // wider than the arrow rule needs
  classic->presentCalloutFromRect({150, 200, 20, 20}, root.get(), root.get(), false);
  const double width = classic->frame().size.width;
  // A callout narrower than twice 39 could not keep the distance at both ends, and the expected
  // positions would not hold.
  ASSERT_GT(width, 2 * 39);
  struct Case {
    const char* name;
    double targetMidX;
    double expectedX;
  };
  const Case cases[] = {
      {"centre", 160, std::round(160 - width / 2)},
      {"left: the anchor 39 from the end", 20, 20 - 39},
      {"right: the anchor 39 from the end", 300, 300 + 39 - width},
      {"off centre but far from the ends", 150, std::round(160 - width / 2)},
  };
  for (const auto& c : cases) {
    // The fractional 200.3 makes the integral frame show: 140.3 to 210.3 becomes 140 to 211, so
    // the height is 71 instead of 70.
    classic->presentCalloutFromRect({c.targetMidX - 5, 200.3, 10, 10}, root.get(), root.get(), false);
    // Arrow down: the frame reaches 10 below the anchor, and is integral.
    EXPECT_EQ(classic->frame(), Rect(c.expectedX, 200 - 70 + 10, width, 71)) << c.name;
    // Texts and accessories sit straight on this callout, so the base class's container is neither
    // added nor given a mask.
    EXPECT_EQ(classic->containerView()->superview(), nullptr) << c.name;
    EXPECT_EQ(classic->containerView()->layer()->mask(), nullptr) << c.name;
  }
  classic->dismissCalloutAnimated(false);
}

// Points count as inside only on the title or the button. The delegate accepts clicks here, to
// show that this makes no difference to the empty part of the bubble.
TEST_F(CalloutTest, ClassicTapsOnTheEmptyBubblePassThrough) {
  auto classic = std::make_shared<CVClassicCalloutView>();
  classic->setTitle("Kjeragbolten");
  classic->setDelegate(recorder);
  recorder->clicks = true;
  auto button = std::make_shared<platform::Button>(platform::ButtonType::Custom);
  button->setFrame({0, 0, 30, 30});
  classic->setRightAccessoryView(button);
  classic->presentCalloutFromRect({150, 200, 20, 20}, root.get(), root.get(), false);
  // The callout is hidden until the run loop has moved on, and hidden views take no part in hit
  // testing.
  advance(0.01);
  const Rect title = classic->titleLabel()->frame();
  EXPECT_TRUE(classic->pointInside({title.midX(), title.midY()}, nullptr));
  EXPECT_TRUE(classic->pointInside(button->center(), nullptr));
  EXPECT_FALSE(classic->pointInside({5, 30}, nullptr));  // the bubble's rim
  // The hit test starts at the root, so a point the callout declines falls through to the root
  // itself.
  EXPECT_EQ(root->hitTest(classic->convertPointToView({5, 30}, root.get()), nullptr), root);
  EXPECT_EQ(root->hitTest(classic->convertPointToView(button->center(), root.get()), nullptr), button);
  // Accessories 14 in from the ends, centred on 32 points, 8 down.
  EXPECT_EQ(button->frame().origin, (Point{classic->frame().size.width - 14 - 30, 9}));
  // 17 is the margin without a left accessory, and 11 the title's height position when there is no
  // subtitle.
  EXPECT_EQ(title.origin, (Point{17, 11}));
  classic->dismissCalloutAnimated(false);
}

// Presenting and dismissing share the key times and duration; only the order of the scale values
// turns round. Fading is left to the base class, which answers with a basic animation instead of
// key frames.
TEST_F(CalloutTest, ClassicBounceIsAKeyFrameScale) {
  auto classic = std::make_shared<CVClassicCalloutView>();
  for (bool presenting : {true, false}) {
    auto animation = std::dynamic_pointer_cast<platform::KeyframeAnimation>(
        classic->animationWithType(kCVCalloutAnimationBounce, presenting));
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->keyPath(), "transform.scale");
    EXPECT_DOUBLE_EQ(animation->duration(), 1.0 / 3);
    EXPECT_EQ(animation->keyTimes(), (std::vector<double>{0, 4.0 / 9, 13.0 / 18, 1}));
    std::vector<double> values;
    // A value that is not a number is recorded as -1, so it fails the comparison below instead of
    // being read through an empty pointer.
    for (const auto& v : animation->values()) values.push_back(v.get<double>() ? *v.get<double>() : -1);
    std::vector<double> expected{0.05, 1.11245, 0.951807, 1};
    if (!presenting) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
    EXPECT_EQ(animation->valueForKey("presenting").boolValue(), presenting);
  }
  EXPECT_NE(
      std::dynamic_pointer_cast<platform::BasicAnimation>(classic->animationWithType(kCVCalloutAnimationFade, true)),
      nullptr);
}

// The arrow is 27 wide, so its left edge is the point less 13.5, cut to a whole number: 60.9 gives
// 47.4, then 47. It is then held between 24 and 120 - 27 - 24 = 69, which is where the point at
// 118 ends up; NaN falls to the lower limit.
TEST_F(CalloutTest, DrawnBubbleKeepsItsArrowTwentyFourPointsFromTheEnds) {
  auto background = std::make_shared<CVCalloutDrawnBackgroundView>(Rect(0, 0, 120, 70));
  struct Case {
    Point arrowPoint;
    double left;
    bool onTop;
  };
  const Case cases[] = {
      {{60, 60}, 46, false},  // trunc(60 - 13.5)
      {{60.9, 60}, 47, false}, {{10, 60}, 24, false}, {{118, 0}, 120 - 27 - 24, true}, {{std::nan(""), 0}, 24, true},
  };
  for (const auto& c : cases) {
    background->setArrowPoint(c.arrowPoint);
    EXPECT_EQ(background->arrowLeft(), c.left) << c.arrowPoint.x;
    EXPECT_EQ(background->arrowOnTop(), c.onTop) << c.arrowPoint.x;
    const Rect outline = background->bubblePath().bounds();
    // Of the 70 points, 10 at the bottom stay free for the shadow, and the outline is set in by
    // half a point at each edge: it runs from 0.5 to 59.5.
    EXPECT_NEAR(outline.size.height, 70 - 10 - 1, 1e-9) << c.arrowPoint.x;
    EXPECT_NEAR(outline.minY(), 0.5, 1e-9) << c.arrowPoint.x;  // the tip or the body
  }
}

// The anchor piece is 41 wide and centred on the arrow point: 100 - 20.5 = 79.5, rounded to 80. It
// cannot run into the 17-point caps, so it stays between 17 and 200 - 17 - 41 = 142.
TEST_F(CalloutTest, ImageBubblePlacesItsPiecesAroundTheArrow) {
  platform::Screen::mainScreen().setScale(2);
  auto background = std::make_shared<CVCalloutImageBackgroundView>(Rect(0, 0, 200, 70));
  root->addSubview(background);
  struct Case {
    Point arrowPoint;
    double anchorX;
    double bodyY;
  };
  const Case cases[] = {{{100, 70}, 80, 0}, {{100, 0}, 80, 13}, {{5, 70}, 17, 0}, {{199, 70}, 200 - 17 - 41, 0}};
  for (const auto& c : cases) {
    background->setArrowPoint(c.arrowPoint);
    background->layoutIfNeeded();
    const bool top = c.bodyY > 0;
    EXPECT_EQ(background->leftCap()->frame(), Rect(0, c.bodyY, 17, 57)) << c.arrowPoint.x;
    EXPECT_EQ(background->rightCap()->frame(), Rect(183, c.bodyY, 17, 57)) << c.arrowPoint.x;
    const auto& anchor = top ? background->topAnchor() : background->bottomAnchor();
    EXPECT_FALSE(anchor->isHidden());
    EXPECT_TRUE((top ? background->bottomAnchor() : background->topAnchor())->isHidden());
    // The anchor piece is 70 tall and starts at 0 either way; only the other pieces, 57 tall, move
    // down 13 to make room for an arrow on top.
    EXPECT_EQ(anchor->frame(), Rect(c.anchorX, 0, 41, 70)) << c.arrowPoint.x;
    // The two stretched pieces fill what the caps and the anchor leave. For the anchor at 80 they
    // are 63 and 62 wide, and 63 + 41 + 62 is the 166 between the caps. With the anchor against a
    // cap one of them has width 0.
    EXPECT_EQ(background->leftBackground()->frame(), Rect(17, c.bodyY, c.anchorX - 17, 57)) << c.arrowPoint.x;
    EXPECT_EQ(background->rightBackground()->frame(), Rect(c.anchorX + 41, c.bodyY, 183 - c.anchorX - 41, 57))
        << c.arrowPoint.x;
  }
  ASSERT_TRUE(background->leftCapImage());
  EXPECT_EQ(background->leftCapImage()->size(), (Size{17, 57}));
  EXPECT_EQ(background->leftCapImage()->scale(), 2);
}

// The left column shows the arrows pointing down at the middle of each bubble, and the right
// column shows them pointing up and off centre, at 40.
TEST_F(CalloutTest, BackgroundPictures) {
  // The three bubbles side by side, arrows down and up, at scale 2.
  platform::Screen::mainScreen().setScale(2);
  root->setBackgroundColor(platform::Color{0.62F, 0.75F, 0.55F, 1});
  std::vector<std::shared_ptr<CVCalloutBackgroundView>> views{
      std::make_shared<CVCalloutMaskedBackgroundView>(Rect(10, 10, 140, 57)),
      std::make_shared<CVCalloutDrawnBackgroundView>(Rect(10, 80, 140, 70)),
      std::make_shared<CVCalloutImageBackgroundView>(Rect(10, 160, 140, 70)),
      std::make_shared<CVCalloutMaskedBackgroundView>(Rect(170, 10, 140, 57)),
      std::make_shared<CVCalloutDrawnBackgroundView>(Rect(170, 80, 140, 70)),
      std::make_shared<CVCalloutImageBackgroundView>(Rect(170, 160, 140, 70)),
  };
  for (size_t i = 0; i < views.size(); ++i) {
    const bool up = i >= 3;
    const double h = views[i]->frame().size.height;
    // The drawn bubble keeps its lowest 10 points for the shadow, so its downward tip is at 60
    // where the others use their full height.
    views[i]->setArrowPoint({up ? 40.0 : 70.0, up ? 0 : (i == 1 ? h - 10 : h)});
    root->addSubview(views[i]);
  }
  // Only the masked bubble on the right is highlighted, so one picture covers both of its shades.
  views[3]->setHighlighted(true);
  advance(0.01);
  // The crop is in pixels: at scale 2, 640 by 480 covers the 320 by 240 points that hold all six
  // bubbles.
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 640, 480}),
                                         "callout/tests/golden/callout-backgrounds.png"));
}

}  // namespace
