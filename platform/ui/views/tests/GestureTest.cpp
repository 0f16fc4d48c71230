/*
 * Plays scripted touches on a window and compares what gesture recognisers, views and a button's
 * control events report, word for word and in order. The fixture puts one touch-recording view
 * over the window, and its add() hangs a recogniser on that view whose action appends a line to a
 * shared list of events. The tests drive fingers through an injector that also moves the media
 * clock, so durations, speeds and waits come out the same on each run. A test that plays several
 * gestures has to clear the list between them, as lines pile up otherwise. The last test turns
 * from touches to typed keys and checks how much queued work has run by the time a key returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/TextField.h"

using namespace platform;

namespace {

using viewtest::WindowTest;
using S = GestureRecognizerState;

// The words become part of the expected strings in the tests, so changing one here breaks each
// comparison that spells it out. The "?" is reached just for a value outside the enumerators.
const char* name(S s) {
  switch (s) {
    case S::Possible: return "possible";
    case S::Began: return "began";
    case S::Changed: return "changed";
    case S::Ended: return "ended";
    case S::Cancelled: return "cancelled";
    case S::Failed: return "failed";
  }
  return "?";
}

// A view that records the touches it hears.
class TouchLog : public View {
 public:
  using View::View;
  // The number is the size of the set handed over in this one call, so two fingers landing
  // together would read "began 2", not two lines.
  void touchesBegan(const TouchSet& t, const Event&) override { log.push_back(format("began %zu", t.size())); }
  void touchesMoved(const TouchSet& t, const Event&) override { log.push_back(format("moved %zu", t.size())); }
  void touchesEnded(const TouchSet& t, const Event&) override { log.push_back(format("ended %zu", t.size())); }
  void touchesCancelled(const TouchSet& t, const Event&) override { log.push_back(format("cancelled %zu", t.size())); }
  std::vector<std::string> log;
};

// Tells each time it draws.
class Painter : public View {
 public:
  using View::View;
  void drawRect(const Rect&) override {
    // The callback is taken out before it is called, so it fires once however often the view
    // redraws, and it could set a new one without that being wiped afterwards.
    if (auto told = std::exchange(drawn, nullptr)) told();
  }
  std::function<void()> drawn;
};

// The map view starts at the window's origin and is 320 by 480, so a point given to the injector
// has the same coordinates when an action reads it in the map.
class GestureTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    map = std::make_shared<TouchLog>(Rect(0, 0, 320, 480));
    // The two-finger tap, the pinch and the rotation below put a second finger on this view.
    map->setMultipleTouchEnabled(true);
    window->addSubview(map);
  }
  // Records each action as "<name> <state>" (and the location for discrete ones).
  template <class R>
  std::shared_ptr<R> add(const std::string& label, std::function<void(R&)> configure = {}) {
    auto r = std::make_shared<R>();
    if (configure) configure(*r);
    // The label is copied into the action because the action outlives this call. The fixture is
    // held by plain pointer, so the recogniser must not fire after the fixture is gone.
    r->addAction([this, label](GestureRecognizer& g) {
      Point p = g.locationInView(map.get());
      // Began and Ended carry the location, rounded to whole points; other states give just their
      // name. A long press that slides from (30,40) to (130,40) therefore reads "long began
      // (30,40)", "long changed", "long ended (130,40)".
      events.push_back(g.state() == S::Ended || g.state() == S::Began
                           ? format("%@ %s (%.0f,%.0f)", label, name(g.state()), p.x, p.y)
                           : format("%@ %s", label, name(g.state())));
    });
    map->addGestureRecognizer(r);
    return r;
  }
  std::shared_ptr<TouchLog> map;
  std::vector<std::string> events;
};

// Four recognisers sit on one view and each case plays against the same four, so a case also shows
// which of them kept silent: a recogniser that fired in addition would add a line and fail the
// comparison.
TEST_F(GestureTest, TapDoubleTapAndLongPressAreToldApartOnTheClock) {
  auto doubleTap = add<TapGestureRecognizer>("double", [](auto& r) { r.setNumberOfTapsRequired(2); });
  auto singleTap = add<TapGestureRecognizer>("single");
  // This is what makes the single tap wait. Without it a double tap would also report a single one
  // at the first lift.
  singleTap->requireGestureRecognizerToFail(doubleTap);
  add<LongPressGestureRecognizer>("long", [](auto& r) {
    // The cases press for 0.2 s and for 0.24 + 0.02 s, on either side of this limit. With the
    // movement allowance at its maximum, sliding is no ground for the long press to fail.
    r.setMinimumPressDuration(0.25);
    r.setAllowableMovement(std::numeric_limits<float>::max());
  });
  add<TapGestureRecognizer>("two", [](auto& r) { r.setNumberOfTouchesRequired(2); });

  struct Case {
    const char* what;
    std::function<void(TouchInjector&)> play;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a tap waits for the double tap to fail",
       [&](TouchInjector& f) {
         f.tap({50, 60});
         // The two waits bracket the moment the double tap gives up: 0.34 s after the tap nothing
         // has been told, and at 0.36 s the single tap has.
         f.wait(0.34);
         EXPECT_TRUE(events.empty());
         f.wait(0.02);
       },
       {"single ended (50,60)"}},
      {"a double tap",
       [](TouchInjector& f) {
         f.tap({80, 90}, 2);
       },
       {"double ended (80,90)"}},
      {"a press shorter than a long press is a tap",
       [](TouchInjector& f) {
         // 0.2 s stays under the 0.25 s of the long press, so the touch still counts as a tap. The
         // 0.4 s after it outlast the wait for a second tap.
         f.longPress({10, 20}, 0.2);
         f.wait(0.4);
       },
       {"single ended (10,20)"}},
      {"a long press",
       [&](TouchInjector& f) {
         f.down(1, {30, 40});
         // At 0.24 s the press is still too short; 0.02 s more takes it past 0.25 s and it begins
         // while the finger rests. The move and the lift then give the changed and ended lines.
         f.wait(0.24);
         EXPECT_TRUE(events.empty());
         f.wait(0.02);
         f.move(1, {130, 40});
         f.up(1);
         // Gives a single tap that was wrongly still waiting the time to show up in the events.
         f.wait(0.4);
       },
       {"long began (30,40)", "long changed", "long ended (130,40)"}},
      {"two fingers",
       [](TouchInjector& f) {
         f.tap({160, 200}, 1, 2);
       },
       {"two ended (160,200)"}},
      {"a tap that moves is no tap",
       [](TouchInjector& f) {
         // The 15 points are enough to fail the taps, and 0.1 s is too short for the long press,
         // so nothing at all is reported.
         f.drag({100, 100}, {115, 100}, 0.1, 2);
         f.wait(0.5);
       },
       {}},
      {"a second tap too far from the first makes two single taps",
       [](TouchInjector& f) {
         f.tap({20, 20});
         // 0.1 s is well within the time allowed for a second tap, so it is the distance, 180
         // points across and 280 down, that keeps these from being a double tap.
         f.wait(0.1);
         f.tap({200, 300});
         f.wait(0.5);
       },
       {"single ended (20,20)", "single ended (200,300)"}},
  };
  for (const auto& c : cases) {
    events.clear();
    c.play(*fingers);
    EXPECT_EQ(events, c.expected) << c.what;
    // A second of rest lets pending waits run out, so the last tap of one case cannot pair up with
    // the first of the next.
    fingers->wait(1);
  }
  EXPECT_EQ(singleTap->state(), S::Possible);
}

TEST_F(GestureTest, PanTranslationAndVelocityInTheViewsCoordinates) {
  auto pan = add<PanGestureRecognizer>("pan");
  auto zoomed = std::make_shared<View>(Rect(0, 0, 100, 100));
  // At twice the size, 60 points in the map are 30 in this view's own coordinates. That is where
  // the -30 and 30 expected below come from.
  zoomed->setTransform(AffineTransform::scale(2, 2));
  map->addSubview(zoomed);
  Point translation, inZoomed, velocity;
  // The values are overwritten at each call, so after the drag they hold what the pan said when it
  // ended.
  pan->addAction([&](GestureRecognizer&) {
    translation = pan->translationInView(map.get());
    inZoomed = pan->translationInView(zoomed.get());
    velocity = pan->velocityInView(map.get());
  });
  // Ten steps of (-6, 6) in half a second. The first step, about 8.5 points, is too short to begin
  // the pan; the second, about 17, does it at (88,112).
  fingers->drag({100, 100}, {40, 160}, 0.5, 10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "pan began (88,112)");
  EXPECT_EQ(events.back(), "pan ended (40,160)");
  EXPECT_EQ(events.size(), 10u);  // began at the second step, changed 8 times, ended
  // Counted from where the finger came down, not from where the pan began: 40 - 100 = -60.
  EXPECT_NEAR(translation.x, -60, 1e-9);
  EXPECT_NEAR(translation.y, 60, 1e-9);
  EXPECT_NEAR(inZoomed.x, -30, 1e-9);
  EXPECT_NEAR(inZoomed.y, 30, 1e-9);
  // 60 points in 0.5 s are 120 points a second. The tolerance is wider than for the translation
  // because speed is an estimate over time.
  EXPECT_NEAR(velocity.x, -120, 1);
  EXPECT_NEAR(velocity.y, 120, 1);

  // Fingers that rest before they lift have no speed.
  events.clear();
  // The last argument is the rest before the lift. The 100 points in 0.2 s would otherwise leave a
  // clear speed to the right.
  fingers->drag({100, 100}, {200, 100}, 0.2, 4, 0.2);
  EXPECT_EQ(velocity.x, 0);
  // Setting the translation replaces the 100 points gathered by the drag, even after the pan has
  // ended, rather than adding to them.
  pan->setTranslation({5, 5}, map.get());
  EXPECT_NEAR(pan->translationInView(map.get()).x, 5, 1e-9);
}

TEST_F(GestureTest, AFingerSlidingInFromOffScreenComesDownOnTheEdgeWhereItsWayEnters) {
  auto pan = add<PanGestureRecognizer>("pan");
  Point translation;
  pan->addAction([&](GestureRecognizer&) { translation = pan->translationInView(map.get()); });
  // From 40 points left of the window to 120 inside over 0.8 s: on the glass
  // at x = 0 after a quarter of the way (0.2 s), then moved at the steps after.
  const double start = currentMediaTime();
  // Eight steps of 20 points, 0.1 s each. Two of them, 40 points, bring the finger to x = 0, and
  // the remaining 120 are what the pan measures.
  fingers->drag({-40, 100}, {120, 100}, 0.8, 8);
  ASSERT_FALSE(map->log.empty());
  EXPECT_EQ(map->log.front(), "began 1");  // then the pan takes the touch
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "pan ended (120,100)");
  EXPECT_NEAR(translation.x, 120, 1e-9);  // from the edge
  EXPECT_NEAR(translation.y, 0, 1e-9);
  // The time spent outside the glass counts too, so a drag takes its full duration wherever it
  // starts.
  EXPECT_NEAR(currentMediaTime() - start, 0.8, 1e-6);

  // A way that never reaches the window touches nothing, and its time still passes.
  map->log.clear();
  // The way ends at x = -10, still outside. The clock check adds its 0.3 s to the 0.8 s before.
  fingers->drag({-60, 100}, {-10, 300}, 0.3);
  EXPECT_TRUE(map->log.empty());
  EXPECT_NEAR(currentMediaTime() - start, 1.1, 1e-6);
}

TEST_F(GestureTest, PinchScaleAndRotation) {
  auto pinch = add<PinchGestureRecognizer>("pinch");
  auto rotation = add<RotationGestureRecognizer>("rotation");
  double scale = 0, angle = 0;
  pinch->addAction([&](GestureRecognizer&) { scale = pinch->scale(); });
  rotation->addAction([&](GestureRecognizer&) { angle = rotation->rotation(); });

  // The fingers go from 100 to 200 points apart around a fixed centre, so the scale ends at 200 /
  // 100 = 2 and the location stays at the centre throughout.
  fingers->pinch({160, 240}, 100, 200, 0.5, 10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "pinch began (160,240)");
  EXPECT_EQ(events.back(), "pinch ended (160,240)");
  EXPECT_DOUBLE_EQ(scale, 2);
  // The line between the fingers only grows and never turns, so the rotation must not begin.
  EXPECT_EQ(std::count(events.begin(), events.end(), "rotation began (160,240)"), 0);

  // A quarter turn clockwise of two fingers 100 points apart.
  events.clear();
  fingers->send({{1, TouchPhase::Began, {110, 240}}, {2, TouchPhase::Began, {210, 240}}});
  for (int i = 1; i <= 9; ++i) {
    // Nine steps of 10 degrees. Both fingers stay 50 points from (160,240) on opposite sides, so
    // the distance between them does not change; with y growing downwards, finger 1 goes from the
    // left to the top, which is clockwise.
    double a = std::numbers::pi / 2 * i / 9;
    fingers->wait(0.02);
    fingers->send({{1, TouchPhase::Moved, {160 - 50 * std::cos(a), 240 - 50 * std::sin(a)}},
                   {2, TouchPhase::Moved, {160 + 50 * std::cos(a), 240 + 50 * std::sin(a)}}});
  }
  // The fingers lift where the ninth step left them, so the lift adds no turn of its own.
  fingers->send({{1, TouchPhase::Ended, {160, 190}}, {2, TouchPhase::Ended, {160, 290}}});
  // A clockwise turn counts as positive.
  EXPECT_NEAR(angle, std::numbers::pi / 2, 1e-9);
  EXPECT_EQ(events.back(), "rotation ended (160,240)");
}

TEST_F(GestureTest, ControlEventsFollowTheFinger) {
  auto button = Button::buttonWithType(ButtonType::Custom);
  button->setFrame({100, 100, 40, 40});
  map->addSubview(button);
  std::vector<std::string> sent;
  const std::pair<unsigned, const char*> names[] = {
      {kControlEventTouchDown, "down"},          {kControlEventTouchDownRepeat, "repeat"},
      {kControlEventTouchDragInside, "inside"},  {kControlEventTouchDragOutside, "outside"},
      {kControlEventTouchDragEnter, "enter"},    {kControlEventTouchDragExit, "exit"},
      {kControlEventTouchUpInside, "up inside"}, {kControlEventTouchUpOutside, "up outside"},
      {kControlEventTouchCancel, "cancel"},
  };
  // Each event gets an action of its own, so the order of the labels is the order of sending. The
  // "*" is taken while the action runs and so tells whether the highlight changes before or after
  // an event is sent.
  for (const auto& [event, label] : names) {
    std::string text = label;
    button->addAction([&sent, text](Control& c) { sent.push_back(text + (c.isHighlighted() ? "*" : "")); }, event);
  }
  // A single tap of the view above does not take the button's tap.
  add<TapGestureRecognizer>("map tap");

  // The button spans 100 to 140, so x = 300 is 160 points past its edge and x = 200 is 60 past it.
  // The second still counts as inside: the finger enters again, and the lift there is "up inside".
  fingers->down(1, {120, 120});
  fingers->move(1, {125, 120});
  fingers->move(1, {300, 120});  // more than 70 points beyond the edge
  fingers->move(1, {200, 120});  // back within 70 points
  fingers->up(1);
  // The highlight is already gone when "exit" and "up inside" are sent, and already back when
  // "enter" is. Crossing the limit sends two events, first the crossing and then the drag.
  EXPECT_EQ(sent, (std::vector<std::string>{"down*", "inside*", "exit", "outside", "enter*", "inside*", "up inside"}));
  EXPECT_FALSE(button->isHighlighted());

  sent.clear();
  fingers->down(1, {120, 120});
  fingers->move(1, {300, 300});
  fingers->up(1);
  fingers->down(2, {110, 110});
  fingers->cancel(2);
  // The touch that ends far away gives "up outside", and the cancelled one gives "cancel" in place
  // of either kind of up.
  EXPECT_EQ(sent, (std::vector<std::string>{"down*", "exit", "outside", "up outside", "down*", "cancel"}));

  sent.clear();
  fingers->tap({120, 120}, 2);
  // The second press sends both "down" and "repeat", in that order.
  EXPECT_EQ(sent, (std::vector<std::string>{"down*", "up inside", "down*", "repeat*", "up inside"}));
  button->setEnabled(false);
  fingers->tap({120, 120});
  // Time for a tap of the map to be recognised late; the disabled button must neither send
  // anything itself nor let the map's tap have the touch.
  fingers->wait(0.5);
  EXPECT_EQ(sent.size(), 5u);
  EXPECT_TRUE(events.empty());  // the map's tap never recognised on the button
}

TEST_F(GestureTest, DelegateKeepsTouchesAndLetsRecognisersRunTogether) {
  struct Delegate : GestureRecognizerDelegate {
    std::shared_ptr<View> forbidden;
    bool together = false;
    // Compares the view the touch landed on, so a touch on the small view is kept from the
    // recognisers although they belong to its superview.
    bool gestureRecognizerShouldReceiveTouch(GestureRecognizer&, const Touch& touch) override {
      return touch.view() != forbidden;
    }
    bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer&,
                                                                             GestureRecognizer&) override {
      return together;
    }
  };
  auto delegate = std::make_shared<Delegate>();
  delegate->forbidden = std::make_shared<View>(Rect(0, 0, 50, 50));
  map->addSubview(delegate->forbidden);
  // One delegate serves three recognisers, so the flag flipped further down changes the answer for
  // each pair of them at once.
  auto tap = add<TapGestureRecognizer>("tap", [&](auto& r) { r.setDelegate(delegate); });
  auto pan = add<PanGestureRecognizer>("pan", [&](auto& r) { r.setDelegate(delegate); });
  auto press = add<LongPressGestureRecognizer>("press", [&](auto& r) {
    r.setMinimumPressDuration(0.1);
    r.setAllowableMovement(1000);
    r.setDelegate(delegate);
  });

  // The first tap lands in the 50 by 50 forbidden view, the second beside it on the map itself.
  fingers->tap({20, 20});
  EXPECT_TRUE(events.empty());
  fingers->tap({200, 20});
  EXPECT_EQ(events, std::vector<std::string>{"tap ended (200,20)"});

  // Alone, the first to recognise wins; together, both run.
  events.clear();
  fingers->longPress({200, 200}, 0.2);
  // Steps of 25 points, 0.05 s each: the pan begins at the first step, before the press's 0.1 s
  // are up, and shuts the press out. Began, three changes and the end make the 5 pan lines; the 2
  // press lines come from the long press before.
  fingers->drag({200, 200}, {200, 300}, 0.2, 4);
  EXPECT_EQ(events.front(), "press began (200,200)");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("press"); }), 2);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("pan"); }), 5);
  delegate->together = true;
  events.clear();
  fingers->down(1, {200, 200});
  // Long enough for the press to begin first. The 60-point move then starts the pan while the
  // press goes on, and one lift ends both.
  fingers->wait(0.15);
  fingers->move(1, {200, 260});
  fingers->up(1);
  EXPECT_EQ(events, (std::vector<std::string>{"press began (200,200)", "pan began (200,260)", "press changed",
                                              "pan ended (200,260)", "press ended (200,260)"}));
  // The views heard the touches until a recogniser took them.
  EXPECT_EQ(map->log.back(), "cancelled 1");
}

TEST_F(GestureTest, BadTouchesAreIgnoredAndAViewMayLeaveInItsOwnCallback) {
  auto pan = add<PanGestureRecognizer>("pan");
  auto tap = add<TapGestureRecognizer>("tap");
  LogCapture log(false);

  // Outside the window, twice down, unknown fingers, points that are not numbers.
  fingers->down(1, {-10, 50});
  fingers->move(1, {100, 100});
  fingers->up(1);
  fingers->up(7);
  fingers->send({{8, TouchPhase::Began, {std::nan(""), 10}}});
  // The second landing of the same finger is dropped and logged; the touch keeps its first place,
  // so the tap is told at (10,10) and not at (20,20).
  fingers->down(2, {10, 10});
  fingers->down(2, {20, 20});
  fingers->up(2);
  fingers->wait(0.5);
  EXPECT_EQ(events, std::vector<std::string>{"tap ended (10,10)"});
  EXPECT_TRUE(log.contains("came down twice"));

  // A cancelled sequence: the pan is cancelled, the tap fails, the view hears the cancel.
  events.clear();
  map->log.clear();
  fingers->down(1, {100, 100});
  fingers->move(1, {100, 150});
  fingers->cancel(1);
  EXPECT_EQ(events, (std::vector<std::string>{"pan began (100,150)", "pan cancelled"}));
  // No "moved 1" appears although the finger moved 50 points, because the pan began on that move,
  // and the touch is cancelled for the view once, not twice.
  EXPECT_EQ(map->log, (std::vector<std::string>{"began 1", "cancelled 1"}));

  // The view leaves the window in its own pan's callback: the pan is cancelled, nothing more arrives.
  events.clear();
  // The first move begins the pan, the second changes it and removes the view, which cancels it at
  // once. The third move and the lift then find nobody to tell.
  pan->addAction([&](GestureRecognizer& r) {
    if (r.state() == S::Changed) map->removeFromSuperview();
  });
  fingers->down(1, {100, 100});
  fingers->move(1, {100, 150});
  fingers->move(1, {100, 200});
  fingers->move(1, {100, 250});
  fingers->up(1);
  EXPECT_EQ(events, (std::vector<std::string>{"pan began (100,150)", "pan changed", "pan cancelled"}));
  // After being cancelled in its own callback the pan is ready for a new touch.
  EXPECT_EQ(pan->state(), S::Possible);

  // A zero-sized view and a hidden window take no touches.
  auto dot = std::make_shared<TouchLog>(Rect(50, 50, 0, 0));
  window->addSubview(dot);
  fingers->tap({50, 50});
  EXPECT_TRUE(dot->log.empty());
  window->setHidden(true);
  // The map goes back in so that there is a view under the finger; the hidden window is what turns
  // the touch away.
  window->addSubview(map);
  events.clear();
  fingers->tap({100, 100});
  EXPECT_TRUE(window->activeTouches().empty());
}

TEST_F(GestureTest, AKeyIsFollowedByWhatEachTurnAndCommitLeaveDue) {
  // What a typed key's handler leaves: a layer change whose transaction
  // completion makes another change with a completion of its own (each
  // queued by a commit; the first by the commit of a turn that found nothing
  // else to do), a change made after that commit, or a perform that queues
  // the next. All of it has run when the key returns, as it has after
  // settle().
  auto field = std::make_shared<TextField>(Rect(0, 0, 200, 30));
  window->addSubview(field);
  ASSERT_TRUE(field->becomeFirstResponder());
  std::vector<std::string> done;
  auto commits = [&] {
    // The completion is set before the change so that it belongs to the same transaction. The
    // blocks run after this lambda has returned, which works because what they refer to are the
    // test's locals and the fixture.
    Transaction::setCompletionBlock([&] {
      done.push_back("first");
      map->setAlpha(0.5);
      Transaction::setCompletionBlock([&] { done.push_back("second"); });
    });
    map->setAlpha(0.8);
  };
  auto performs = [&] {
    RunLoop::main().perform([&] {
      done.push_back("first");
      RunLoop::main().perform([&] { done.push_back("second"); });
    });
  };
  // A view asked to draw once a turn found nothing to do and committed
  // (when that turn ends): drawn by the next turn's commit.
  auto painter = std::make_shared<Painter>(Rect(0, 40, 20, 20));
  window->addSubview(painter);
  ObserverToken late;
  auto afterTheCommit = [&] {
    // Shared and captured by value, because the observer runs after this lambda has returned and
    // its locals are gone.
    auto idle = std::make_shared<bool>(false);
    late = RunLoop::main().addObserver(
        static_cast<unsigned>(RunLoopActivity::BeforeWaiting) | static_cast<unsigned>(RunLoopActivity::Exit),
        [&, idle](RunLoopActivity activity) {
          if (activity == RunLoopActivity::BeforeWaiting) *idle = true;
          if (activity != RunLoopActivity::Exit || !*idle) return;
          // Removed before the work is done, so the observer acts once per case and does not start
          // over in the turn it causes.
          late.remove();
          done.push_back("first");
          painter->drawn = [&] { done.push_back("second"); };
          painter->setNeedsDisplay();
        });
  };
  // The field has one action for the whole test, and each typed case swaps in the work it should
  // leave behind.
  std::function<void()> leave;
  field->addAction([&](Control&) { leave(); }, kControlEventEditingChanged);
  KeyboardInjector keys(window, clock);
  struct Case {
    const char* name;
    std::function<void()> work;
    bool typed;
  };
  for (const Case& c : {Case{"commits after a key", commits, true}, Case{"performs after a key", performs, true},
                        Case{"a change after the idle commit, after a key", afterTheCommit, true},
                        Case{"commits, settled", commits, false}, Case{"performs, settled", performs, false},
                        Case{"a change after the idle commit, settled", afterTheCommit, false}}) {
    done.clear();
    // Puts the alpha back to 1 so that the next 0.8 is a real change, then commits and settles so
    // that nothing left from the case before can add to the list.
    map->setAlpha(1);
    Transaction::flush();
    TouchInjector::settle();
    if (c.typed) {
      leave = c.work;
      // Unlike the other branch, there is no settle() after the key: running the queued work is up
      // to type() itself.
      keys.type("a", 0);
    } else {
      c.work();
      TouchInjector::settle();
    }
    EXPECT_EQ(done, (std::vector<std::string>{"first", "second"})) << c.name;
  }
}

}  // namespace
