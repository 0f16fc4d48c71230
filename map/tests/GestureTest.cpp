// Taps, selection, dragging and snapshots on the map view, with touches
// injected on the virtual clock and the delegate's calls recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMarker.h"
#include "map/callout/CVCalloutView.h"
#include "map/callout/CVClassicCalloutView.h"
#include "map/tests/AnnotationTestSupport.h"
#include "platform/ui/views/Button.h"

namespace maptest {
namespace {

using Callback = KMMapViewDelegate::Callback;
using AnnotationPtr = KMMapViewDelegate::AnnotationPtr;

// Answers markers (a 40-point square that can show a callout) and, for
// annotations of type "circle", a circle layer; records every call.
class TapDelegate : public KMMapViewDelegate {
 public:
  // The layer method is always offered, because without it the map would not get these markers and
  // circles. For the rest, an override below counts as missing to the map unless it is in the set.
  bool implements(Callback c) const override { return c == Callback::LayerForAnnotation || has.count(c) != 0; }
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    if (a->annotationType() == std::string("circle")) return KMCircle::create(owner.lock(), 3000);
    auto image = platform::GraphicsContext::imageWithDrawing({40, 40}, false, 1, [](platform::GraphicsContext& c) {
      c.setFillColor(platform::Color{0.8f, 0.2f, 0.1f, 1});
      c.fillRect({0, 0, 40, 40});
    });
    auto marker = std::make_shared<KMMarker>(image);
    marker->setCanShowCallout(true);
    return marker;
  }
  void mapViewDidSelectAnnotation(KMMapView&, const AnnotationPtr& a) override {
    // Recorded before meddling, so the call is in the list even when the action removes the
    // annotation or drops the map.
    note("select", a);
    meddle("select");
  }
  void mapViewDidDeselectAnnotation(KMMapView&, const AnnotationPtr& a) override { note("deselect", a); }
  void beforeMapMove(KMMapView&, bool byUser) override { calls.push_back(byUser ? "move by user" : "move"); }
  void afterMapMove(KMMapView&, bool byUser) override { calls.push_back(byUser ? "moved by user" : "moved"); }
  void singleTapOnMap(KMMapView&, platform::Point) override { calls.push_back("tap map"); }
  void doubleTapOnMap(KMMapView&, platform::Point) override { calls.push_back("double tap map"); }
  void singleTapTwoFingersOnMap(KMMapView&, platform::Point) override { calls.push_back("two-finger tap"); }
  void longPressOnMap(KMMapView&, platform::Point) override { calls.push_back("long press map"); }
  void tapOnAnnotation(const AnnotationPtr& a, KMMapView&) override {
    note("tap", a);
    meddle("tap");
  }
  void doubleTapOnAnnotation(const AnnotationPtr& a, KMMapView&) override { note("double tap", a); }
  void tapOnLabelForAnnotation(const AnnotationPtr& a, KMMapView&) override { note("label tap", a); }
  void doubleTapOnLabelForAnnotation(const AnnotationPtr& a, KMMapView&) override { note("label double tap", a); }
  void tapOnCalloutAccessoryControl(const std::shared_ptr<platform::Control>& control, const AnnotationPtr& a,
                                    KMMapView&) override {
    // A null control is recorded under another text, so a test expecting "accessory A" also checks
    // that the control was passed.
    note(control ? "accessory" : "accessory without its control", a);
  }
  void longPressOnAnnotation(const AnnotationPtr& a, KMMapView&) override { note("long press", a); }
  bool mapViewShouldDragAnnotation(KMMapView&, const AnnotationPtr&) override { return allowDrag; }
  void mapViewAnnotation(KMMapView&, const AnnotationPtr&, uint64_t newState, uint64_t oldState) override {
    calls.push_back("drag " + std::to_string(oldState) + "->" + std::to_string(newState));
    meddle("drag");
  }

  /// What the delegate does to the map inside the call named `inside`, once.
  void meddle(const std::string& call) {
    // The action is taken out of act before it runs. If it makes the map call the delegate again,
    // it does not run a second time, and an empty act afterwards shows that the awaited call came.
    if (call == inside && act) std::exchange(act, nullptr)();
  }
  void note(const std::string& what, const AnnotationPtr& a) {
    calls.push_back(what + " " + (a ? a->title().value_or("(untitled)") : "nil"));
  }

  // The starting set. Label, accessory, long-press, drag and map-move methods are left out, so a
  // test that needs them inserts them and probes again.
  std::set<Callback> has{Callback::DidSelectAnnotation,  Callback::DidDeselectAnnotation,    Callback::SingleTapOnMap,
                         Callback::DoubleTapOnMap,       Callback::SingleTapTwoFingersOnMap, Callback::TapOnAnnotation,
                         Callback::DoubleTapOnAnnotation};
  bool allowDrag = true;
  // Weak, so the delegate does not keep its map alive; the test that drops the map inside a tap
  // call depends on that.
  std::weak_ptr<KMMapView> owner;
  std::vector<std::string> calls;
  std::string inside;
  std::function<void()> act;
};

class GestureTest : public BergenMapTest {
 protected:
  void SetUp() override {
    BergenMapTest::SetUp();
    // Owner and delegate are in place before A and B are added, since the delegate supplies their
    // layers and a circle needs the owner.
    delegate->owner = map;
    map->setDelegate(delegate);
    a = add(offset(-3000, 0), "A");
    b = add(offset(3000, 0), "B");
  }

  AnnotationPtr add(KMMercatorPoint p, const char* title, const char* type = nullptr) {
    auto annotation = at(p, title);
    // The type is set before the annotation reaches the map, because the delegate chooses between
    // marker and circle by it.
    if (type) annotation->setAnnotationType(std::string(type));
    map->addAnnotation(annotation);
    // Puts the layers in place now, so that a touch aimed with where() meets them.
    map->correctPositionOfAllAnnotations();
    return annotation;
  }
  platform::Point where(const AnnotationPtr& annotation) const {
    return map->coordinateToPixel(annotation->coordinate());
  }
  // A single tap, waited out past the double tap's time.
  void tap(platform::Point p, int fingers_ = 1) {
    fingers->tap(p, 1, fingers_);
    fingers->wait(0.5);
  }
  void doubleTap(platform::Point p) {
    fingers->tap(p, 2);
    fingers->wait(0.5);
  }
  // The view probes its delegate once: a changed set of methods is set anew.
  void reprobe() {
    map->setDelegate(std::weak_ptr<KMMapViewDelegate>());
    map->setDelegate(delegate);
  }
  // Hands over the calls and empties the list, so a check covers what came since the last one.
  // Tests also call it just to discard what their preparation caused.
  std::vector<std::string> takeCalls() { return std::exchange(delegate->calls, {}); }

  // The fixture keeps the delegate alive; the map is handed a weak pointer.
  std::shared_ptr<TapDelegate> delegate = std::make_shared<TapDelegate>();
  AnnotationPtr a, b;
};

TEST_F(GestureTest, TapsSelectAndReportInOrder) {
  // The map is 320 wide at zoom 10 around Bergen: A and B stand about 60
  // points either side of the centre; (160, 420) is empty map.
  struct Step {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> calls;
    AnnotationPtr selected;
  };
  // The steps form one sequence, each starting from the selection the one before left. The third
  // expects "deselect A" because A is still selected, and the last leaves nothing selected, as a
  // double tap on a marker does not select it.
  const std::vector<Step> steps = {
      {"tap on A selects it", [&] { tap(where(a)); }, {"select A", "tap A"}, a},
      {"second tap on A keeps it", [&] { tap(where(a)); }, {"tap A"}, a},
      {"tap on B drops A at once", [&] { tap(where(b)); }, {"deselect A", "select B", "tap B"}, b},
      {"tap on the empty map deselects",
       [&] {
         tap({160, 420});
       },
       {"deselect B", "tap map"},
       nullptr},
      {"double tap on a marker goes to the delegate", [&] { doubleTap(where(a)); }, {"double tap A"}, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(takeCalls(), s.calls);
    EXPECT_EQ(map->selectedAnnotation(), s.selected);
  }
}

TEST_F(GestureTest, SelectionOpensACalloutOnlyWithATitle) {
  map->selectAnnotation(a, false);
  auto callout = std::dynamic_pointer_cast<CVCalloutView>(map->currentCallout());
  ASSERT_NE(callout, nullptr);
  EXPECT_EQ(callout->title(), std::optional<std::string>("A"));
  // The arrow points down, so the callout stands above its marker.
  EXPECT_EQ(callout->permittedArrowDirection(), unsigned(kCVCalloutArrowDirectionDown));
  // The selected marker's layer is raised to the largest float, above its neighbours.
  EXPECT_EQ(a->currentLayer()->zPosition(), double(FLT_MAX));

  auto untitled = add(offset(0, -9000), "x");
  // The title is cleared after adding, because add() takes a string.
  untitled->setTitle(std::nullopt);
  ASSERT_NE(untitled->currentLayer(), nullptr);
  tap(where(untitled));
  EXPECT_EQ(map->selectedAnnotation(), untitled);
  EXPECT_EQ(map->currentCallout(), nullptr);
  // The first selection was made by code, so it reports "select A" without a tap; the second came
  // from a finger and reports both.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"select A", "deselect A", "select (untitled)", "tap (untitled)"}));
}

TEST_F(GestureTest, DoubleTapsZoomOnTheMapAndOnShapes) {
  auto circle = add(offset(0, -6000), "C", "circle");
  // With the annotation's method gone, a double tap on a marker falls back to the map, which zooms
  // and reports it as its own.
  delegate->has.erase(Callback::DoubleTapOnAnnotation);
  reprobe();
  struct Case {
    std::string name;
    std::function<platform::Point()> point;
  };
  // The points are functions because the zoom is reset for every case: a position computed earlier
  // could belong to another zoom.
  for (const Case& c : std::vector<Case>{{"empty map",
                                          [] {
                                            return platform::Point{160, 420};
                                          }},
                                         {"circle", [&] { return where(circle); }},
                                         {"marker without the delegate's method", [&] { return where(a); }}}) {
    SCOPED_TRACE(c.name);
    map->setZoom(10);
    map->correctPositionOfAllAnnotations();
    const float before = map->zoom();
    doubleTap(c.point());
    // The zoom goes to the next whole level, 10 to 11; from 10.4 it would be 11 as well.
    EXPECT_NEAR(map->zoom(), std::floor(before) + 1, 1e-3);
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"double tap map"});
  }
}

TEST_F(GestureTest, LabelsAccessoriesAndControlsTakeTheirTaps) {
  // A's 40-point marker carries its label along the top, a plain layer two
  // levels down in its lower left corner and a layer of no annotation in its
  // lower right one, and an accessory control for its callout.
  auto marker = std::dynamic_pointer_cast<KMMarker>(a->currentLayer());
  ASSERT_NE(marker, nullptr);
  marker->changeLabelUsingText("a");
  auto box = std::make_shared<platform::Layer>();
  box->setFrame({0, 26, 14, 14});
  auto deep = std::make_shared<platform::Layer>();
  // Fills its parent box exactly, so a touch there lands on a layer that is not a direct child of
  // the marker.
  deep->setFrame({0, 0, 14, 14});
  box->addSublayer(deep);
  marker->addSublayer(box);
  auto inner = std::make_shared<KMMapLayer>();
  inner->setFrame({20, 26, 14, 14});
  marker->addSublayer(inner);
  auto accessory = platform::Button::buttonWithType(platform::ButtonType::InfoLight);
  marker->setRightCalloutAccessoryView(accessory);
  // A control and a plain view on the map, away from the markers.
  auto control = std::make_shared<platform::Button>(platform::ButtonType::Custom, platform::Rect{20, 400, 60, 40});
  int controlTaps = 0;
  control->addAction([&](platform::Control&) { ++controlTaps; }, platform::kControlEventTouchUpInside);
  map->addSubview(control);
  map->addSubview(std::make_shared<platform::View>(platform::Rect{240, 400, 60, 40}));

  // Converts a layer's middle into the map's coordinates through the layer tree, so nested frames
  // need no sums by hand.
  const auto middle = [&](const platform::LayerPtr& l) {
    const platform::Rect b = l->bounds();
    return map->layer()->convertPointFromLayer({b.midX(), b.midY()}, l.get());
  };
  // Evaluated at the moment of the tap, after the row's selection is set: the accessory has a
  // place to tap only while its callout is open.
  const std::function<platform::Point()> label = [&] { return middle(marker->label()->layer()); },
                                         twoDown = [&] { return middle(deep); }, nested = [&] { return middle(inner); },
                                         onAccessory = [&] { return middle(accessory->layer()); },
                                         onControl =
                                             [] {
                                               return platform::Point{50, 420};
                                             },
                                         onPlainView = [] {
                                           return platform::Point{270, 420};
                                         };
  struct Row {
    std::string name;
    // Methods added to and taken from the common set for this row.
    std::set<Callback> more, fewer;
    std::function<platform::Point()> where;
    int taps;
    std::vector<std::string> calls;
    bool selected = false;  // A selected before and after
  };
  // A tap on the label tries the label's method, then the annotation's, and with neither it is
  // swallowed, not passed to the map. The annotation layer inside the marker differs by gesture: a
  // single tap on it reports "tap map", while a double tap counts as the marker's.
  const std::vector<Row> rows = {
      {"label tap: the label's method, no selection",
       {Callback::TapOnLabelForAnnotation},
       {},
       label,
       1,
       {"label tap A"}},
      {"label tap: else the annotation's", {}, {}, label, 1, {"tap A"}},
      {"label tap: neither method", {}, {Callback::TapOnAnnotation}, label, 1, {}},
      {"two levels down is the label", {Callback::TapOnLabelForAnnotation}, {}, twoDown, 1, {"label tap A"}},
      {"an annotation layer in a marker taps as itself",
       {Callback::TapOnLabelForAnnotation},
       {},
       nested,
       1,
       {"tap map"}},
      {"label double tap: the label's method",
       {Callback::DoubleTapOnLabelForAnnotation},
       {},
       label,
       2,
       {"label double tap A"}},
      {"label double tap: else the annotation's", {}, {}, label, 2, {"double tap A"}},
      {"label double tap: neither method", {}, {Callback::DoubleTapOnAnnotation}, label, 2, {}},
      {"double tap two levels down", {Callback::DoubleTapOnLabelForAnnotation}, {}, twoDown, 2, {"label double tap A"}},
      {"an annotation layer in a marker double-taps as its label",
       {Callback::DoubleTapOnLabelForAnnotation},
       {},
       nested,
       2,
       {"label double tap A"}},
      {"and as the marker without the label's method", {}, {}, nested, 2, {"double tap A"}},
      {"the callout's accessory control",
       {Callback::TapOnCalloutAccessoryControl},
       {},
       onAccessory,
       1,
       {"accessory A"},
       true},
      {"a control keeps its touches from the map", {}, {}, onControl, 1, {}},
      {"a plain view lets them through", {}, {}, onPlainView, 1, {"tap map"}},
  };
  // A copy, so that one row's additions and removals do not carry over to the next.
  const std::set<Callback> base = delegate->has;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    delegate->has = base;
    delegate->has.insert(row.more.begin(), row.more.end());
    for (auto c : row.fewer) delegate->has.erase(c);
    reprobe();
    map->selectAnnotation(row.selected ? a : nullptr, false);
    fingers->wait(0.1);
    // Checks the starting point: a callout is open only in the row that asks for A selected.
    ASSERT_EQ(map->currentCallout() != nullptr, row.selected);
    // Drops the selection calls made just above, so the comparison holds the tap's calls alone.
    takeCalls();
    const float zoom = map->zoom();
    if (row.taps == 2) {
      doubleTap(row.where());
    } else {
      tap(row.where());
    }
    EXPECT_EQ(takeCalls(), row.calls);
    EXPECT_EQ(map->selectedAnnotation(), row.selected ? a : nullptr);
    // Compared exactly: no row may zoom, not even a double tap that no method takes.
    EXPECT_EQ(map->zoom(), zoom);
  }
  // One row taps the control. Its empty list of calls alone would not show that the control got
  // the touch.
  EXPECT_EQ(controlTaps, 1);
}

TEST_F(GestureTest, ADoubleTapZoomsAboutTheTapOrAboutTheCentre) {
  const platform::Point tapped{60, 400};
  for (const bool aboutCentre : {false, true}) {
    SCOPED_TRACE(aboutCentre);
    map->setZoomingInPivotsAroundCenter(aboutCentre);
    // Zoom and centre are set back because the first pass leaves the map zoomed in and shifted.
    map->setZoom(10);
    map->setCenterCoordinate({60.39, 5.32});
    const platform::Point kept = aboutCentre ? platform::Point{160, 240} : tapped;
    // The coordinate under the fixed point before the zoom. It must be at the same pixel
    // afterwards: the tapped point in the first pass, the centre (160, 240) of the 320 by 480 map
    // in the second.
    const platform::Coordinate under = map->pixelToCoordinate(kept);
    doubleTap(tapped);
    fingers->wait(1);
    EXPECT_NEAR(map->zoom(), 11, 1e-3);
    const platform::Point now = map->coordinateToPixel(under);
    EXPECT_NEAR(now.x, kept.x, 0.5);
    EXPECT_NEAR(now.y, kept.y, 0.5);
    EXPECT_EQ(takeCalls(), std::vector<std::string>{"double tap map"});
  }
}

TEST_F(GestureTest, ACalloutThatDoesNotFitScrollsTheMapUnderIt) {
  delegate->has.insert({Callback::BeforeMapMove, Callback::AfterMapMove});
  reprobe();
  struct Case {
    const char* name;
    platform::Point at;
    std::vector<std::string> calls;
  };
  // The callout opens above its marker. At y 300 there is room for it; at y 30 it would stick out
  // over the top, so the map has to scroll, and that adds "move" and "moved".
  for (const Case& c : {Case{"in the middle", {160, 300}, {"select T"}},
                        Case{"at the top edge", {160, 30}, {"select T", "move", "moved"}}}) {
    SCOPED_TRACE(c.name);
    auto there = add(map->pixelToProjectedPoint(c.at), "T");
    const platform::Point offset = map->mapScrollView()->contentOffset();
    fingers->wait(1);
    takeCalls();
    map->selectAnnotation(there, true);
    fingers->wait(1);
    auto callout = map->currentCallout();
    ASSERT_NE(callout, nullptr);
    const platform::Rect shown = callout->convertRectToView(callout->bounds(), map.get());
    EXPECT_GE(shown.minY(), 0);
    // Content moving down lowers the scroll offset, so a positive shift is the distance the map
    // moved down. A marker at y 30 must then be at 30 + shift.
    const double shift = offset.y - map->mapScrollView()->contentOffset().y;
    EXPECT_EQ(shift > 0, c.calls.size() > 1) << shift;
    EXPECT_NEAR(where(there).y, c.at.y + shift, 0.5) << "the marker moves with the map";
    EXPECT_EQ(takeCalls(), c.calls);
    map->selectAnnotation(nullptr, false);
    // Taken off again so that the next case starts without this marker.
    map->removeAnnotation(there);
  }
}

TEST_F(GestureTest, ZoomLimitsStillReportTheTaps) {
  // At the limit the zoom can't change, but the delegate must still hear of the gesture. The
  // double tap is tried at the maximum and the two-finger tap at the minimum, the directions in
  // which they would zoom.
  map->setZoom(map->maxZoom());
  doubleTap({160, 420});
  EXPECT_EQ(map->zoom(), map->maxZoom());
  map->setZoom(map->minZoom());
  tap({160, 240}, 2);
  EXPECT_EQ(map->zoom(), map->minZoom());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"double tap map", "two-finger tap"}));
}

TEST_F(GestureTest, LongPressWithoutItsMethodsKeepsTheSelection) {
  map->selectAnnotation(a, false);
  takeCalls();
  // Neither long-press method is in the starting set. The press must not count as a tap either,
  // which would have been reported.
  fingers->longPress(where(a), 0.5);
  fingers->wait(0.5);
  EXPECT_EQ(map->selectedAnnotation(), a);
  EXPECT_TRUE(takeCalls().empty());
}

class DragTest : public GestureTest {
 protected:
  void SetUp() override {
    GestureTest::SetUp();
    // The base class has already set the delegate, so the added methods take effect only with the
    // new probe below.
    delegate->has.insert({Callback::ShouldDragAnnotation, Callback::DidChangeDragState, Callback::LongPressOnMap,
                          Callback::LongPressOnAnnotation});
    reprobe();
  }
  // Presses A, holds past the long press's time and the marker's grow, and
  // moves 50 points down.
  void pressAndMove() {
    start = where(a);
    fingers->down(1, start);
    fingers->wait(0.7);
    // Five moves of 10 points, 0.02 seconds apart, so the marker is pulled along in steps instead
    // of jumping 50 points.
    for (int i = 1; i <= 5; ++i) {
      fingers->move(1, {start.x, start.y + 10.0 * i});
      fingers->wait(0.02);
    }
  }
  // Set by pressAndMove, and meaningful only after it has run.
  platform::Point start;
};

TEST_F(DragTest, EndedMovesCancelledPutsBack) {
  const platform::Coordinate original = a->coordinate();
  pressAndMove();
  EXPECT_EQ(map->draggedAnnotation(), a);
  // During the drag the layer follows the finger directly, hence the tight tolerance. After the
  // drop the place is worked out from the new coordinate, and half a point is allowed.
  EXPECT_NEAR(a->position().y, start.y + 50, 1e-6);
  fingers->up(1);
  fingers->wait(0.5);
  EXPECT_EQ(map->draggedAnnotation(), nullptr);
  const platform::Point moved = where(a);
  EXPECT_NEAR(moved.x, start.x, 0.5);
  EXPECT_NEAR(moved.y, start.y + 50, 0.5);

  // Puts A back so that the second drag starts from the original coordinate, which the cancel is
  // compared with.
  a->setCoordinate(original);
  map->correctPositionOfAllAnnotations();
  pressAndMove();
  fingers->cancel(1);
  fingers->wait(0.5);
  EXPECT_EQ(map->draggedAnnotation(), nullptr);
  // Exact equality: a cancel restores the saved coordinate and does not compute it from a pixel.
  EXPECT_EQ(a->coordinate().latitude, original.latitude);
  EXPECT_EQ(a->coordinate().longitude, original.longitude);
  EXPECT_NEAR(a->position().y, start.y, 1e-6);
  // Reads as old state to new. A cancel reports the same change, 2 to 0, as a normal end. No "long
  // press" appears, though its method is offered: the press became a drag.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"drag 0->2", "drag 2->0", "drag 0->2", "drag 2->0"}));
}

TEST_F(DragTest, EndsEvenWhenTheDelegateStopsAllowingItOrTheLayerGoes) {
  struct Case {
    std::string name;
    // Runs between the last move and the lifting of the finger, while the drag is under way.
    std::function<void()> midPress;
    bool layerKept;
  };
  for (const Case& c : std::vector<Case>{{"delegate says no", [&] { delegate->allowDrag = false; }, true},
                                         {"layer dropped", [&] { a->setLayer(nullptr); }, false}}) {
    SCOPED_TRACE(c.name);
    delegate->allowDrag = true;
    map->correctPositionOfAllAnnotations();
    // Held here because one case takes the layer away from the annotation during the drag.
    auto layer = a->layer();
    pressAndMove();
    ASSERT_EQ(map->draggedAnnotation(), a);
    c.midPress();
    fingers->up(1);
    fingers->wait(0.5);
    EXPECT_EQ(map->draggedAnnotation(), nullptr);
    if (c.layerKept) {
      EXPECT_EQ(layer->dragState(), KMMapLayer::kDragStateNone);
    }
    // A later press is read afresh, not against the old drag.
    delegate->allowDrag = true;
    map->correctPositionOfAllAnnotations();
    pressAndMove();
    EXPECT_EQ(map->draggedAnnotation(), a);
    EXPECT_EQ(a->currentLayer()->dragState(), KMMapLayer::kDragStateDragging);
    fingers->up(1);
    fingers->wait(0.5);
  }
}

TEST_F(DragTest, ADelegateRemovingTheAnnotationMidDrag) {
  delegate->inside = "drag";
  // Runs at the first drag call, inside pressAndMove. The finger then keeps moving and lifts with
  // the dragged annotation already off the map.
  delegate->act = [&] { map->removeAnnotation(a); };
  pressAndMove();
  fingers->up(1);
  fingers->wait(0.5);
  EXPECT_EQ(map->draggedAnnotation(), nullptr);
  // B is dragged afresh.
  a = b;
  pressAndMove();
  EXPECT_EQ(map->draggedAnnotation(), b);
  fingers->up(1);
  fingers->wait(0.5);
  EXPECT_EQ(map->draggedAnnotation(), nullptr);
}

TEST_F(DragTest, UserLocationAndClustersAreNeverDragged) {
  auto user = at(offset(0, 0), "me");
  user->setIsUserLocationAnnotation(true);
  // The delegate allows dragging at this point, so the refusal comes from the map itself.
  EXPECT_FALSE(map->shouldDragAnnotation(user));
  auto cluster = at(offset(0, 0), "many");
  cluster->setIsClusterAnnotation(true);
  EXPECT_FALSE(map->shouldDragAnnotation(cluster));
  EXPECT_TRUE(map->shouldDragAnnotation(a));
  delegate->has.erase(Callback::ShouldDragAnnotation);
  reprobe();
  // Without the delegate's method, nothing may be dragged, not even a plain marker.
  EXPECT_FALSE(map->shouldDragAnnotation(a));
}

TEST_F(GestureTest, DelegatesChangingTheMapInsideTheirCallsLeaveNothingStuck) {
  struct Case {
    std::string name;
    std::string inside;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"removes the annotation in its tap call", "tap", [&] { map->removeAnnotation(a); }},
      {"removes the annotation in its selection call", "select", [&] { map->removeAnnotation(a); }},
      {"deselects in its selection call", "select", [&] { map->deselectAnnotation(a, true); }},
      {"deselects in its tap call", "tap", [&] { map->deselectAnnotation(a, false); }},
      {"selects another in its selection call", "select", [&] { map->selectAnnotation(b, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    map->selectAnnotation(nullptr, false);
    // Puts A back after a case that removed it.
    map->addAnnotation(a);
    map->correctPositionOfAllAnnotations();
    // Taken before the tap, since afterwards A may be gone and have no place to ask for.
    const platform::Point p = where(a);
    takeCalls();
    delegate->inside = c.inside;
    delegate->act = c.act;
    tap(p);
    // An empty act proves that the named call came and the case was really tried.
    EXPECT_EQ(delegate->act, nullptr);
    // Where A was, and where the callout was: the map, with nothing selected.
    tap(p);
    tap({p.x, p.y - 40});
    const auto all = map->annotations();
    const bool onMap = std::find(all.begin(), all.end(), a) != all.end();
    // If A is still on the map, the second tap selects it again, even after B was selected
    // instead, and the third tap, 40 points higher, must not drop it. If A is gone, all of this
    // must reach the bare map.
    EXPECT_EQ(map->selectedAnnotation(), onMap ? a : nullptr);
    if (!onMap) {
      EXPECT_EQ(map->currentCallout(), nullptr);
      EXPECT_EQ(takeCalls().back(), "tap map");
    }
    map->selectAnnotation(nullptr, false);
    EXPECT_EQ(map->selectedAnnotation(), nullptr);
  }
}

TEST_F(GestureTest, TheClassicCalloutLetsTapsOnItsRimThrough) {
  struct Case {
    double version;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      // The classic bubble's rim is not the callout's: the map reads the
      // bubble, hosted in the marker's layer, as the marker's.
      {993, {"deselect A", "tap A"}},
      {1047.25, {}},  // the flat bubble takes the tap itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The kind of callout depends on this number, so it is set before the selection that creates
    // the callout.
    platform::setFoundationVersionNumber(c.version);
    map->selectAnnotation(a, false);
    fingers->wait(0.1);
    auto callout = map->currentCallout();
    ASSERT_NE(callout, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<CVClassicCalloutView>(callout) != nullptr, c.version <= 993);
    takeCalls();
    // A point 4 from the callout's left side, on its rim, converted to the map's coordinates for
    // the finger.
    tap(callout->convertPointToView({4, 30}, map.get()));
    EXPECT_EQ(takeCalls(), c.calls);
    map->selectAnnotation(nullptr, false);
  }
  // The number is set for the whole process, so the tests that follow run with this value.
  platform::setFoundationVersionNumber(1047.25);
}

/// Records the map's before and after calls and its double taps.
class DoubleTapRecorder : public RecordingDelegate {
 public:
  // Adds the double tap to whatever the base recorder already offers.
  bool implements(Callback c) const override {
    return c == Callback::DoubleTapOnMap || RecordingDelegate::implements(c);
  }
  void doubleTapOnMap(KMMapView&, platform::Point) override { events.emplace_back("double tap"); }
};

TEST_F(MapViewTest, ADoubleTapAtTheEdgeOfAConstrainedSourceClosesWhatItOpened) {
  // The tile file covers 0° to 45° east, and the view stays inside it: zoomed
  // in about a tap at its left edge, the view would leave it.
  auto map = makeMap({0, 0, 320, 480}, rasterFile(), {65, 20}, 3, 25, 0);
  ASSERT_NE(map, nullptr);
  ASSERT_TRUE(map->constrainMovement());
  auto recorder = std::make_shared<DoubleTapRecorder>();
  map->setDelegate(recorder);
  // Checks that the tap is close to the file's left edge at 0°, where zooming about it pushes the
  // view outside.
  ASSERT_LT(map->pixelToCoordinate({10, 240}).longitude, 3);
  fingers->tap({10, 240}, 2);
  fingers->wait(2);
  EXPECT_EQ(std::count(recorder->events.begin(), recorder->events.end(), "double tap"), 1);
  for (const std::string kind : {"move", "zoom"}) {
    SCOPED_TRACE(kind);
    for (const std::string by : {" user", " code"}) {
      const std::string what = kind + by;
      const auto events = recorder->only(what);
      // Every "before" needs its "after", counted separately for moves and zooms, by the user and
      // by code. A correction that interrupts the zoom could otherwise leave one open.
      EXPECT_EQ(std::count(events.begin(), events.end(), "before " + what),
                std::count(events.begin(), events.end(), "after " + what))
          << by;
    }
  }
  // Without this, the counts above would also agree at 0 and 0 if nothing had zoomed.
  EXPECT_FALSE(recorder->only("zoom").empty());
  EXPECT_FLOAT_EQ(map->zoom(), 4);
  // The left side of the view stays at or east of 0°; the small margin is for rounding.
  EXPECT_GE(map->pixelToCoordinate({0, 240}).longitude, -1e-6);
}

TEST_F(GestureTest, CancelledAndOutsideTouchesDoNothing) {
  fingers->down(1, where(a));
  fingers->wait(0.1);
  // The finger was down for 0.1 seconds, short enough for a tap, so only the cancel keeps A from
  // being selected.
  fingers->cancel(1);
  fingers->wait(0.5);
  // Both points are outside the 320 by 480 map: one left of it, the next below.
  fingers->tap({-30, 200});
  fingers->tap({160, 900});
  fingers->wait(0.5);
  EXPECT_EQ(map->selectedAnnotation(), nullptr);
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(GestureTest, AHundredThousandCharacterTitleFillsTheArea) {
  auto wordy = add(offset(0, -9000), "x");
  wordy->setTitle(std::string(100000, 'e'));
  tap(where(wordy));
  ASSERT_EQ(map->selectedAnnotation(), wordy);
  auto callout = map->currentCallout();
  ASSERT_NE(callout, nullptr);
  const platform::Rect f = callout->convertRectToView(callout->bounds(), map.get());
  // A width computed from so long a text must stay finite, and it stops at 300 points on a map 320
  // wide.
  EXPECT_TRUE(f.isFinite());
  EXPECT_EQ(f.size.width, 300);
  fingers->wait(1);
  // Draws the window, so the long title goes through layout and drawing as well.
  EXPECT_NE(window->snapshot(), nullptr);
  tap({160, 420});
  EXPECT_EQ(map->selectedAnnotation(), nullptr);
}

TEST_F(GestureTest, ADelegateDroppingTheMapInItsTapCall) {
  // A map of the test's own: the fixture's member would keep its map alive, and this one has to
  // disappear during the call.
  auto held =
      KMMapView::create({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {60.39, 5.32}, 10, 18, 0, nullptr);
  ASSERT_NE(held, nullptr);
  window->addSubview(held);
  auto other = std::make_shared<TapDelegate>();
  other->owner = held;
  held->setDelegate(other);
  auto c = KMAnnotation::annotationWithMapView(held, held->pixelToCoordinate({160, 240}), "C");
  held->addAnnotation(c);
  held->correctPositionOfAllAnnotations();
  std::weak_ptr<KMMapView> weak = held;
  other->inside = "tap";
  // Removing the view gives up the window's hold on it and the reset gives up the test's, all
  // while the map is still handling the tap.
  other->act = [&] {
    held->removeFromSuperview();
    held.reset();
  };
  // Takes the fixture's map out of the window so that the tap reaches the other one.
  map->removeFromSuperview();
  tap({160, 240});
  EXPECT_EQ(other->calls, (std::vector<std::string>{"select C", "tap C"}));
  // The map has to last until its tap is handled and then go, with nothing left holding it. The
  // next tap at the same place must reach nobody, so the list stays at two calls.
  EXPECT_TRUE(weak.expired());
  tap({160, 240});
  EXPECT_EQ(other->calls.size(), 2U);
}

TEST_F(GestureTest, SnapshotShowsTheOverlayAgain) {
  map->overlayView()->setHidden(true);
  auto image = map->takeSnapshotAndIncludeOverlay(false);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size().width, 320);
  EXPECT_EQ(image->size().height, 480);
  // The overlay was hidden before the snapshot, yet it is visible afterwards: taking one without
  // the overlay ends by showing it, not by restoring its earlier state.
  EXPECT_FALSE(map->overlayView()->isHidden());
  // An empty frame leaves nothing to draw, and the snapshot is null.
  map->setFrame({0, 0, 0, 0});
  EXPECT_EQ(map->takeSnapshot(), nullptr);
}

}  // namespace
}  // namespace maptest
