/*
 * Checks how a scroll view's offset, zoom scale and delegate calls answer to fingers, passing time
 * and direct setting. The fixture lays a 320 by 480 view over 1000 by 1000 content; tests drive it
 * through fingers, whose wait lets glides, springs and animations run on. A recorder set as the
 * delegate turns the calls into an ordered list of strings, while observers catch values on the
 * way that the end state no longer shows. The list grows through a test, so it has to be cleared
 * before an action whose exact sequence is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/ui/views/GeometryValue.h"
#include "platform/ui/views/ScrollView.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

// Records the delegate calls (a run of scrolls or zooms as one line).
class Recorder : public ScrollViewDelegate {
 public:
  void note(const std::string& e) {
    // Only neighbouring repeats of these two are folded. Scrolls and zooms that alternate are all
    // kept, and so is a repeated begin or end, which lets a test notice one told twice.
    if (!events.empty() && events.back() == e && (e == "scroll" || e == "zoom")) return;
    events.push_back(e);
  }
  void scrollViewDidScroll(ScrollView&) override { note("scroll"); }
  void scrollViewDidZoom(ScrollView&) override { note("zoom"); }
  void scrollViewWillBeginDragging(ScrollView& s) override {
    // The mark makes the string differ if the view does not yet count as dragging when it tells of
    // it, so comparing events checks the state too.
    note(format("willBeginDragging%s", s.isDragging() ? "" : "!"));
  }
  void scrollViewDidEndDragging(ScrollView&, bool decelerate) override {
    note(format("didEndDragging %s", decelerate ? "decelerate" : "stop"));
  }
  void scrollViewWillBeginDecelerating(ScrollView& s) override {
    note("willBeginDecelerating");
    // Setting even the same offset has to stop the glide, from inside the very call that announces
    // it.
    if (stopGlide) s.setContentOffset(s.contentOffset());
  }
  void scrollViewDidEndDecelerating(ScrollView&) override { note("didEndDecelerating"); }
  void scrollViewDidEndScrollingAnimation(ScrollView&) override { note("didEndScrollingAnimation"); }
  std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return zoomView; }
  void scrollViewWillBeginZooming(ScrollView& s, const std::shared_ptr<View>& v) override {
    // Puts the pinch recognizer's state number into the string, and a remark if the view passed is
    // not the one this delegate named, so both are checked by comparing events.
    note(format("willBeginZooming %d%s", static_cast<int>(s.pinchGestureRecognizer()->state()),
                v == zoomView ? "" : " (another view)"));
  }
  void scrollViewDidEndZooming(ScrollView&, const std::shared_ptr<View>&, double scale) override {
    note(format("didEndZooming %g", scale));
  }

  std::vector<std::string> events;
  std::shared_ptr<View> zoomView;
  bool stopGlide = false;
};

// Keeps the offset's x at or below a limit and counts the sizes, as a map corrects them.
class CorrectingScrollView : public ScrollView {
 public:
  using ScrollView::ScrollView;
  using ScrollView::setContentOffset;
  // Counts first, so a refused offset is counted too. NaN has to be caught before std::min, which
  // would return it unchanged and hand it to the base class. The using declaration above keeps the
  // overload with the animation flag callable, which this override would otherwise hide.
  void setContentOffset(Point offset) override {
    ++offsets;
    if (std::isnan(offset.x) || std::isnan(offset.y)) return;
    offset.x = std::min(offset.x, limit);
    ScrollView::setContentOffset(offset);
  }
  void setContentSize(Size size) override {
    ++sizes;
    ScrollView::setContentSize(size);
  }
  // The largest double holds nothing back, so the view behaves as a plain one until a test lowers
  // this.
  double limit = std::numeric_limits<double>::max();
  int offsets = 0;
  int sizes = 0;
};

class ScrollViewTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // With the content size set below, the offset's range is 0 to 680 across (1000 - 320) and 0 to
    // 520 down (1000 - 480).
    scroll = std::make_shared<CorrectingScrollView>(Rect(0, 0, 320, 480));
    scroll->setDelegate(recorder);
    scroll->setContentSize({1000, 1000});
    window->addSubview(scroll);
  }
  // Long enough for the glides and springs in these tests to finish.
  void glideToRest() { fingers->wait(8); }

  std::shared_ptr<CorrectingScrollView> scroll;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ScrollViewTest, DragMovesTheOffsetWithTheFingerAndTellsInOrder) {
  scroll->setContentOffset({100, 100});
  std::vector<std::pair<Point, Point>> changes;
  auto token = scroll->observers().observe("contentOffset", [&](const PropertyChange& c) {
    changes.push_back({pointValue(c.oldValue), pointValue(c.newValue)});
  });
  recorder->events.clear();
  // The finger goes 50 left and 30 up, so the offset grows by as much, from (100, 100) to (150,
  // 130).
  fingers->drag({200, 200}, {150, 170}, 0.5, 10, 0.2);  // rests before it lifts: no glide
  EXPECT_EQ(scroll->contentOffset(), (Point{150, 130}));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"willBeginDragging", "scroll", "didEndDragging stop"}));
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().first, (Point{100, 100}));
  EXPECT_EQ(changes.back().second, (Point{150, 130}));
  // Each change has to start from the value where the one before it ended, so no step goes untold.
  for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i].first, changes[i - 1].second);
  EXPECT_FALSE(scroll->isDragging());
  EXPECT_FALSE(scroll->isDecelerating());
}

TEST_F(ScrollViewTest, ReleasedContentGlidesOnAndComesToRestWhereItsSpeedRunsOut) {
  struct Case {
    double rate;
    double dx;  // the finger's movement to the left over 0.25 s
  };
  const Case cases[] = {{kScrollViewDecelerationRateNormal, 60}, {kScrollViewDecelerationRateFast, 100}};
  for (const auto& c : cases) {
    scroll->setDecelerationRate(c.rate);
    scroll->setContentOffset({100, 100});
    recorder->events.clear();
    fingers->drag({200, 200}, {200 - c.dx, 200}, 0.25, 10);
    EXPECT_TRUE(scroll->isDecelerating());
    const double speed = c.dx / 0.25;
    // The rate is what remains of the speed after each millisecond, so the speed at t seconds is
    // speed * rate^(1000t), and its sum over all time is speed / (-1000 * ln(rate)). In the first
    // case the finger does 60 / 0.25 = 240 points a second; a rate of 0.998 would carry that about
    // 120 points further, to rest near 280, short of the edge at 680.
    const double expected = 100 + c.dx + speed / (-1000 * std::log(c.rate));
    glideToRest();
    EXPECT_FALSE(scroll->isDecelerating());
    EXPECT_NEAR(scroll->contentOffset().x, expected, 1e-6) << c.rate;
    EXPECT_EQ(scroll->contentOffset().y, 100);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"willBeginDragging", "scroll", "didEndDragging decelerate",
                                                          "willBeginDecelerating", "scroll", "didEndDecelerating"}))
        << c.rate;
  }

  // Setting the offset while it glides stops it, and the glide's end is told.
  recorder->stopGlide = true;
  recorder->events.clear();
  fingers->drag({200, 200}, {100, 200}, 0.25, 10);
  // Read right after the finger lifts; the long wait that follows must not move it.
  const Point stopped = scroll->contentOffset();
  glideToRest();
  EXPECT_EQ(scroll->contentOffset(), stopped);
  EXPECT_EQ(recorder->events.back(), "didEndDecelerating");
  // Looking at the last event alone would miss an end told twice.
  EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "didEndDecelerating"), 1);
}

TEST_F(ScrollViewTest, DragBeyondAnEdgeStretchesAndSpringsBackOrStops) {
  scroll->setContentOffset({0, 0});
  fingers->down(1, {100, 100});
  fingers->move(1, {150, 100});
  fingers->move(1, {200, 150});
  EXPECT_EQ(scroll->contentOffset(), (Point{-50, -25}));  // half the finger's movement beyond the edge
  // The finger rests before it lifts, so the way back comes from the stretch and not from a fling.
  fingers->wait(0.2);
  fingers->up(1);
  // The spring back counts as decelerating, just as a glide does.
  EXPECT_TRUE(scroll->isDecelerating());
  glideToRest();
  EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));

  // Flung at the far edge, it overshoots and comes back.
  scroll->setContentOffset({600, 0});
  double furthest = 0;
  auto token = scroll->observers().observe(
      "contentOffset", [&](const PropertyChange& c) { furthest = std::max(furthest, pointValue(c.newValue).x); });
  // From 600, a finger moving 100 to the left asks for 700, past the far edge at 680.
  fingers->drag({300, 100}, {200, 100}, 0.05, 5);
  glideToRest();
  EXPECT_GT(furthest, 680);
  EXPECT_EQ(scroll->contentOffset().x, 680);

  scroll->setBounces(false);
  scroll->setContentOffset({0, 0});
  // Without bounces the same kind of pull leaves the offset at the edge, both right after the drag
  // and later.
  fingers->drag({100, 100}, {200, 200}, 0.2, 4);
  EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
  glideToRest();
  EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
}

TEST_F(ScrollViewTest, PinchZoomsAboutTheFingersAndSpringsBackToItsLimits) {
  auto content = std::make_shared<View>(Rect(0, 0, 500, 500));
  scroll->addSubview(content);
  recorder->zoomView = content;
  scroll->setContentSize({500, 500});
  scroll->setMinimumZoomScale(0.5);
  scroll->setMaximumZoomScale(4);
  // At scale 1 the content is only 20 points taller than the view, so y 50 lies beyond the range.
  // An offset set directly is kept as given, and the numbers below count on it.
  scroll->setContentOffset({100, 50});
  recorder->events.clear();

  // The point under the fingers' centre (160, 240) is content (260, 290) and stays under it.
  bool zoomingMidway = false;
  auto token = scroll->observers().observe(
      "contentOffset", [&](const PropertyChange&) { zoomingMidway = zoomingMidway || scroll->isZooming(); });
  // The fingers' distance doubles from 100 to 200, which takes the scale from 1 to 2. Content
  // point (260, 290) then lies at (520, 580), so the offset has to be (360, 340) to keep it under
  // (160, 240).
  fingers->pinch({160, 240}, 100, 200, 0.5, 10);
  EXPECT_TRUE(zoomingMidway);
  EXPECT_FALSE(scroll->isZooming());
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), 2);
  EXPECT_EQ(scroll->contentSize(), (Size{1000, 1000}));
  EXPECT_NEAR(scroll->contentOffset().x, 260 * 2 - 160, 1e-9);
  EXPECT_NEAR(scroll->contentOffset().y, 290 * 2 - 240, 1e-9);
  EXPECT_EQ(content->frame(), (Rect{0, 0, 1000, 1000}));
  // Ten steps give ten pairs, the scroll told before the zoom in each. As they alternate, the
  // recorder folds none of them.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"willBeginZooming 1",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "scroll",
                                                        "zoom",
                                                        "didEndZooming 2"}));

  // Beyond the maximum it stretches, then springs back once the fingers lift.
  recorder->events.clear();
  double furthest = 0;
  auto zooms = scroll->observers().observe("contentSize", [&](const PropertyChange& c) {
    // The content is 500 wide at scale 1, so its width over 500 is the scale at that moment,
    // including the stretch beyond the maximum.
    furthest = std::max(furthest, sizeValue(c.newValue).width / 500);
  });
  // The scale is 2 from the pinch before, and the distance grows fourfold.
  fingers->pinch({160, 240}, 100, 400, 0.3, 6);  // asks for 8
  // What goes beyond the maximum counts by its square root: 8 is twice the limit of 4, so the
  // scale reaches 4 * sqrt(2), about 5.66.
  EXPECT_NEAR(furthest, 4 * std::sqrt(2.0), 1e-9);
  EXPECT_TRUE(scroll->isZoomBouncing());
  EXPECT_FALSE(scroll->isZooming());
  // The fingers are up, but the end is told only when the spring has brought the scale back to 4.
  EXPECT_NE(recorder->events.back(), "didEndZooming 4");
  fingers->wait(0.4);
  EXPECT_FALSE(scroll->isZoomBouncing());
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), 4);
  EXPECT_EQ(recorder->events.back(), "didEndZooming 4");
  EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "didEndZooming 4"), 1);

  scroll->setBouncesZoom(false);
  // From 4, a tenth of the distance asks for 0.4. With the zoom bounce off, the scale stands at
  // the minimum as soon as the fingers lift, without a wait.
  fingers->pinch({160, 240}, 200, 20, 0.3, 6);  // asks for 0.4
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), 0.5);
}

TEST_F(ScrollViewTest, ASubclassCorrectsEveryOffsetAndSize) {
  auto content = std::make_shared<View>(Rect(0, 0, 1000, 1000));
  scroll->addSubview(content);
  recorder->zoomView = content;
  scroll->setMaximumZoomScale(2);
  scroll->limit = 300;
  // Set up ahead of the refused offset near the end, whose log message is looked for there.
  LogCapture log(false);

  // The drag alone reaches the limit of 300, and the glide's own steps must be held there too,
  // which shows that they pass through the override.
  fingers->drag({300, 100}, {0, 100}, 0.25, 10);  // a drag to 300 and a glide beyond
  glideToRest();
  EXPECT_EQ(scroll->contentOffset().x, 300);
  scroll->setContentOffset({0, 0}, true);
  fingers->wait(0.15);
  // Strictly between start and goal: the animation is under way and has not jumped to its end.
  EXPECT_GT(scroll->contentOffset().x, 0);
  EXPECT_LT(scroll->contentOffset().x, 300);
  fingers->wait(0.2);
  EXPECT_EQ(scroll->contentOffset(), (Point{0, 0}));
  EXPECT_EQ(recorder->events.back(), "didEndScrollingAnimation");
  // The goal itself lies beyond the limit: x is held at 300, while y reaches 20 untouched.
  scroll->setContentOffset({500, 20}, true);
  fingers->wait(0.4);
  EXPECT_EQ(scroll->contentOffset(), (Point{300, 20}));

  // Setup has already counted sizes, so only the growth from here on tells of the zoom.
  const int sizesBefore = scroll->sizes;
  // The rectangle fits the view at 320 / 160 = 2 across and 480 / 240 = 2 down, which is just the
  // maximum scale.
  scroll->zoomToRect({400, 300, 160, 240}, true);
  fingers->wait(0.4);
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), 2);
  EXPECT_GT(scroll->sizes - sizesBefore, 5);              // every frame of the zoom sets the size
  EXPECT_EQ(scroll->contentOffset(), (Point{300, 600}));  // centred (640, 600), corrected to x 300
  EXPECT_EQ(recorder->events.back(), "didEndZooming 2");

  const int offsetsBefore = scroll->offsets;
  // The override counts this call and drops it before the base class sees it.
  scroll->setContentOffset({std::nan(""), 10});
  EXPECT_EQ(scroll->offsets, offsetsBefore + 1);
  EXPECT_EQ(scroll->contentOffset(), (Point{300, 600}));
  // The qualified name goes past the override, so here the base class itself has to refuse the
  // NaN, log it and keep the old offset.
  scroll->ScrollView::setContentOffset({std::nan(""), 10});
  EXPECT_TRUE(log.contains("refused a content offset"));
  EXPECT_EQ(scroll->contentOffset(), (Point{300, 600}));
  // A scale set directly is held to the maximum of 2 at once, with no stretch.
  scroll->setZoomScale(10);
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), 2);
}

}  // namespace
