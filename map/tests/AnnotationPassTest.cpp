// The overlay view, the map layer and the annotation pass: which annotations
// get layers, where they stand, how they stack, and what scrolling and
// pinching do to them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "map/KMMapLayer.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMarker.h"
#include "map/KMQuadTree.h"
#include "map/KMShapeAnnotations.h"
#include "map/tests/AnnotationTestSupport.h"

namespace {

using maptest::BergenMapTest;
using AnnotationPtr = KMAnnotation::Ptr;

/// Makes a marker for every annotation it is asked about and records the
/// calls ("layer a", "will hide a", "did hide a").
class LayerDelegate : public KMMapViewDelegate {
 public:
  bool implements(Callback c) const override {
    return c == Callback::LayerForAnnotation || c == Callback::WillHideLayerForAnnotation ||
           c == Callback::DidHideLayerForAnnotation || c == Callback::DidChangeDragState ||
           (comparator && c == Callback::AnnotationSortingComparator);
  }
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    calls.push_back("layer " + a->title().value_or("?"));
    if (onLayer) onLayer();
    // A layer that is no marker for titles that say so.
    if (a->title().value_or("").starts_with("plain")) return std::make_shared<KMMapLayer>();
    auto image = platform::GraphicsContext::imageWithDrawing({10, 10}, false, 1, [](platform::GraphicsContext& c) {
      c.setFillColor(platform::Color{1, 0, 0, 1});
      c.fillRect({0, 0, 10, 10});
    });
    return std::make_shared<KMMarker>(image);
  }
  void mapViewWillHideLayerForAnnotation(KMMapView& map, const AnnotationPtr& a) override {
    calls.push_back("will hide " + a->title().value_or("?"));
    if (removeOnHide) map.removeAnnotation(a);
  }
  void mapViewDidHideLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    calls.push_back("did hide " + a->title().value_or("?"));
  }
  void mapViewAnnotation(KMMapView&, const AnnotationPtr&, uint64_t newState, uint64_t oldState) override {
    calls.push_back("drag " + std::to_string(oldState) + "->" + std::to_string(newState));
  }
  AnnotationComparator annotationSortingComparatorForMapView(KMMapView&) override { return comparator; }

  std::vector<std::string> calls;
  bool removeOnHide = false;
  AnnotationComparator comparator;
  std::function<void()> onLayer;
};

class AnnotationPassTest : public BergenMapTest {
 protected:
  void SetUp() override {
    BergenMapTest::SetUp();
    map->setDelegate(delegate);
  }
  /// An annotation so many points from the view's centre.
  AnnotationPtr atPoints(double dx, double dy, const char* title) {
    const double mpp = map->metersPerPixel();
    return at(offset(dx * mpp, -dy * mpp), title);
  }
  /// Leaves a few points wide around Bergen (a leaf answers with all it holds).
  void splitAroundBergen() {
    map->quadTree()->rootNode()->precreateQuadTreeInBounds({offset(-300000, -300000), {600000, 600000}}, 14);
  }
  bool shown(const AnnotationPtr& a) const {
    auto l = a->currentLayer();
    return l && l->superlayer() == map->overlayView()->layer();
  }
  platform::Point onScreen(const AnnotationPtr& a) const {
    return a->currentLayer()->convertPointToLayer({5, 5}, map->layer().get());
  }

  std::shared_ptr<LayerDelegate> delegate = std::make_shared<LayerDelegate>();
};

TEST_F(AnnotationPassTest, LayersAreAskedForInViewAndDroppedOutsideItsMargin) {
  splitAroundBergen();
  // Clustering off: an add off screen gets no layer.
  auto far = atPoints(400, 0, "far");
  map->addAnnotation(far);
  EXPECT_EQ(far->currentLayer(), nullptr);
  EXPECT_TRUE(map->visibleAnnotations().empty());
  // On screen, and within the 150-point margin (the pass asks for it too).
  auto near = atPoints(0, 0, "near");
  auto edge = atPoints(260, 0, "edge");
  map->addAnnotations({near, edge});
  EXPECT_TRUE(shown(near));
  EXPECT_TRUE(shown(edge));
  EXPECT_FALSE(shown(far));
  EXPECT_EQ(map->visibleAnnotations().size(), 2U);
  EXPECT_EQ(onScreen(near), (platform::Point{160, 240}));

  // Away and back: hidden in order, asked again.
  delegate->calls.clear();
  map->moveBy({2000, 0});
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"will hide near", "did hide near", "will hide edge", "did hide edge"}));
  EXPECT_EQ(near->currentLayer(), nullptr);
  delegate->calls.clear();
  map->moveBy({-2000, 0});
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"layer near", "layer edge"}));
  EXPECT_TRUE(shown(near));

  // Removing all keeps the user's location.
  auto user = atPoints(10, 10, "user");
  user->setIsUserLocationAnnotation(true);
  map->addAnnotation(user);
  map->removeAllAnnotations();
  EXPECT_EQ(map->annotations(), (std::vector<AnnotationPtr>{user}));
  EXPECT_FALSE(shown(near));
  EXPECT_TRUE(shown(user));
}

TEST_F(AnnotationPassTest, TheSameRulesWithoutAQuadTree) {
  map->setQuadTree(nullptr);
  auto a = atPoints(0, 0, "a"), b = atPoints(20, 0, "b"), out = atPoints(200, 0, "out");
  map->addAnnotations({a, b, out});
  // Only within the bounds; each new layer just above the one before it.
  EXPECT_TRUE(shown(a));
  EXPECT_TRUE(shown(b));
  EXPECT_FALSE(shown(out));
  const auto& layers = map->overlayView()->layer()->sublayers();
  ASSERT_EQ(layers.size(), 2U);
  EXPECT_EQ(layers[0], a->currentLayer());
  delegate->calls.clear();
  map->moveBy({300, 0});
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"will hide a", "did hide a", "will hide b", "did hide b", "layer out"}));
}

TEST_F(AnnotationPassTest, StackingFollowsTheRules) {
  map->setClusteringEnabled(true);
  auto upper = atPoints(-100, -100, "upper"), lower = atPoints(-60, 50, "lower");
  // Three markers close together become one cluster titled 3.
  std::vector<AnnotationPtr> crowd{atPoints(80, 120, "c1"), atPoints(82, 121, "c2"), atPoints(84, 123, "c3")};
  map->addAnnotations({upper, lower});
  map->addAnnotations(crowd);
  AnnotationPtr cluster;
  for (const auto& a : map->visibleAnnotations())
    if (a->isClusterAnnotation()) cluster = a;
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(cluster->title(), "3");
  for (const auto& c : crowd) EXPECT_FALSE(shown(c));
  // The cluster above the markers, the lower marker in front of the upper one.
  const double zUpper = upper->currentLayer()->zPosition(), zLower = lower->currentLayer()->zPosition();
  EXPECT_LT(zUpper, zLower);
  EXPECT_GT(cluster->currentLayer()->zPosition(), zLower);

  // The selected annotation and its callout stay on top after any re-ordering.
  auto callout = std::make_shared<platform::View>(platform::Rect{0, 0, 50, 20});
  map->setCurrentAnnotation(upper, callout);
  map->correctPositionOfAllAnnotations();
  EXPECT_EQ(upper->currentLayer()->zPosition(), FLT_MAX);
  EXPECT_EQ(callout->layer()->zPosition(), FLT_MAX);

  // A comparator that is no order at all gives some order, and nothing breaks.
  std::mt19937 random(7);
  delegate->comparator = [&](const AnnotationPtr&, const AnnotationPtr&) { return (random() & 1) != 0; };
  map->setDelegate(delegate);
  for (int i = 0; i < 30; ++i) map->addAnnotation(atPoints(i * 3 - 45, i * 4 - 60, "r"));
  map->correctOrderingOfAllAnnotations();
  EXPECT_GT(map->visibleAnnotations().size(), 2U);
}

TEST_F(AnnotationPassTest, MarkersOfOneHeightStackAsShownAlsoAfterABatchLeaves) {
  std::vector<AnnotationPtr> row, kept, gone;
  for (int i = 0; i < 12; ++i) row.push_back(atPoints(i * 15 - 90, 40, ("m" + std::to_string(i)).c_str()));
  for (size_t i = 0; i < row.size(); ++i) (i % 3 == 1 ? gone : kept).push_back(row[i]);
  // Equal heights are ties: the layers keep the order of the visible set.
  const auto expectStackedAsShown = [&] {
    const auto shownNow = map->visibleAnnotations();
    for (size_t i = 1; i < shownNow.size(); ++i)
      EXPECT_LT(shownNow[i - 1]->currentLayer()->zPosition(), shownNow[i]->currentLayer()->zPosition()) << i;
  };
  map->addAnnotations(row);
  ASSERT_EQ(map->visibleAnnotations().size(), row.size());
  expectStackedAsShown();
  map->removeAnnotations(gone);
  EXPECT_EQ(map->annotations(), kept);
  for (const auto& a : gone) EXPECT_FALSE(shown(a));
  ASSERT_EQ(map->visibleAnnotations().size(), kept.size());
  expectStackedAsShown();
}

// The default order on a mix of every kind the rules tell apart, under each
// setting of the two flags: the layers stack as a stable sort of the visible
// set by the rules, equals keeping their order in that set.
TEST_F(AnnotationPassTest, DefaultStackingIsAStableSortByTheRules) {
  std::vector<AnnotationPtr> added;
  for (int i = 0; i < 24; ++i) {
    // Heights of only three values, so that most pairs tie on them.
    const std::string title = (i % 5 == 0 ? "plain" : "m") + std::to_string(i);
    added.push_back(atPoints(i * 7 - 80, (i % 3) * 20 - 20, title.c_str()));
    if (i % 4 == 1) added.back()->setIsClusterAnnotation(true);
    if (i % 7 == 3) added.back()->setIsUserLocationAnnotation(true);
    if (i == 10) added.back()->setAnnotationType(std::string("KMTrackingHaloAnnotation"));
  }
  map->addAnnotations(added);
  for (const bool byHeight : {true, false}) {
    for (const bool clustersAbove : {true, false}) {
      map->setOrderMarkersByYPosition(byHeight);
      map->setOrderClusterMarkersAboveOthers(clustersAbove);
      map->correctOrderingOfAllAnnotations();
      // The rules, written out: -1 below, 1 above, 0 the same.
      const auto compare = [&](const AnnotationPtr& a, const AnnotationPtr& b) {
        const bool ua = a->isUserLocationAnnotation(), ub = b->isUserLocationAnnotation();
        if (ua != ub) return ua ? -1 : 1;
        if (ua) {
          const bool ha = a->annotationType() == "KMTrackingHaloAnnotation";
          if (ha != (b->annotationType() == "KMTrackingHaloAnnotation")) return ha ? 1 : -1;
        }
        if (!byHeight) return 0;
        if (a->isClusterAnnotation() != b->isClusterAnnotation())
          return a->isClusterAnnotation() == clustersAbove ? 1 : -1;
        const bool ma = dynamic_cast<KMMarker*>(a->currentLayer().get()) != nullptr;
        if (ma != (dynamic_cast<KMMarker*>(b->currentLayer().get()) != nullptr)) return ma ? 1 : -1;
        const double ya = a->absolutePosition().y, yb = b->absolutePosition().y;
        return ya == yb ? 0 : (ya > yb ? 1 : -1);
      };
      auto expected = map->visibleAnnotations();
      ASSERT_EQ(expected.size(), added.size());
      std::stable_sort(expected.begin(), expected.end(),
                       [&](const AnnotationPtr& a, const AnnotationPtr& b) { return compare(a, b) < 0; });
      for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(expected[i]->currentLayer()->zPosition(), double(i))
            << byHeight << clustersAbove << " " << expected[i]->description();
    }
  }
}

// One batch out and another in: the layers of those gone leave the overlay,
// one in both batches keeps its layer, only the new ones are asked for, and
// the user's location stays.
TEST_F(AnnotationPassTest, ABatchOutAndAnotherInInOneCall) {
  splitAroundBergen();
  auto stays = atPoints(-40, 0, "stays"), both = atPoints(0, 0, "both"), gone = atPoints(40, 0, "gone");
  auto user = atPoints(0, 40, "user");
  user->setIsUserLocationAnnotation(true);
  map->addAnnotations({stays, both, gone, user});
  const auto bothLayer = both->currentLayer();
  const auto goneLayer = gone->currentLayer();
  ASSERT_TRUE(shown(both) && shown(gone) && shown(user));
  auto fresh = atPoints(80, 0, "fresh"), offScreen = atPoints(900, 0, "off");
  delegate->calls.clear();
  map->replaceAnnotations({gone, both, user, nullptr}, {both, fresh, offScreen, nullptr});
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"layer fresh"});
  EXPECT_EQ(map->annotations(), (std::vector<AnnotationPtr>{stays, user, both, fresh, offScreen}));
  EXPECT_EQ(both->currentLayer(), bothLayer);
  EXPECT_EQ(gone->currentLayer(), nullptr);
  EXPECT_EQ(goneLayer->superlayer(), nullptr);
  EXPECT_FALSE(shown(offScreen));
  std::vector<platform::Layer*> expected, inOverlay;
  for (const auto& a : map->visibleAnnotations()) expected.push_back(a->currentLayer().get());
  for (const auto& l : map->overlayView()->layer()->sublayers()) inOverlay.push_back(l.get());
  std::sort(expected.begin(), expected.end());
  std::sort(inOverlay.begin(), inOverlay.end());
  EXPECT_EQ(inOverlay, expected);
  EXPECT_EQ(inOverlay.size(), 4U);  // stays, both, user, fresh
}

TEST_F(AnnotationPassTest, ADragShiftsTheOverlayThenThePassPlacesTheLayers) {
  auto a = atPoints(0, 0, "a");
  map->addAnnotation(a);
  fingers->down(1, {100, 300});
  for (int x = 110; x <= 160; x += 10) {
    fingers->move(1, {double(x), 300});
    fingers->wait(0.02);
  }
  // Shifted as a whole, the layer itself not moved yet.
  const platform::Point shift = map->overlayView()->layer()->bounds().origin;
  EXPECT_LT(shift.x, -20);
  EXPECT_EQ(a->currentLayer()->position(), (platform::Point{160, 240}));
  EXPECT_NEAR(onScreen(a).x, 160 - shift.x, 1e-9);
  // 0.1 s after the last change the pass places it and the shift is undone.
  fingers->wait(0.15);
  EXPECT_EQ(map->overlayView()->layer()->bounds().origin, (platform::Point{0, 0}));
  EXPECT_NEAR(a->currentLayer()->position().x, 160 - shift.x, 1e-6);
  fingers->up(1);
  fingers->wait(1);
}

TEST_F(AnnotationPassTest, DuringAPinchOnlyShownLayersMove) {
  splitAroundBergen();
  auto inside = atPoints(0, 0, "inside"), beyond = atPoints(500, 0, "beyond");
  map->addAnnotations({inside, beyond});
  ASSERT_FALSE(shown(beyond));
  // Two fingers closing: the map zooms out and "beyond" comes into view.
  fingers->down(1, {40, 240});
  fingers->down(2, {280, 240});
  for (int i = 1; i <= 8; ++i) {
    fingers->move(1, {40.0 + i * 10, 240});
    fingers->move(2, {280.0 - i * 10, 240});
    fingers->wait(0.03);
  }
  ASSERT_LT(map->zoom(), 10);
  EXPECT_FALSE(shown(beyond));
  EXPECT_NEAR(onScreen(inside).x, 160, 2);
  fingers->up(1);
  fingers->up(2);
  fingers->wait(1);
  EXPECT_TRUE(shown(beyond));
}

TEST_F(AnnotationPassTest, ADelegateThatRemovesInItsHideCallBreaksNothing) {
  splitAroundBergen();
  delegate->removeOnHide = true;
  auto a = atPoints(0, 0, "a"), b = atPoints(10, 0, "b");
  map->addAnnotations({a, b});
  map->moveBy({3000, 0});
  EXPECT_TRUE(map->annotations().empty());
  EXPECT_TRUE(map->visibleAnnotations().empty());
  EXPECT_EQ(map->overlayView()->sublayersCount(), 0U);
}

TEST_F(AnnotationPassTest, ADelegateMayWaitForAnotherThreadReadingTheSets) {
  // The delegate's layer call waits for another thread that reads the
  // annotations: the pass holds no lock across the call.
  splitAroundBergen();
  std::mutex m;
  std::condition_variable cv;
  bool read = false;
  std::vector<bool> answered;
  std::vector<std::thread> readers;
  delegate->onLayer = [&] {
    readers.emplace_back([&] {
      const size_t n = map->annotations().size();
      std::lock_guard<std::mutex> g(m);
      read = n > 0;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    answered.push_back(cv.wait_for(lock, std::chrono::seconds(10), [&] { return read; }));
    read = false;
  };
  map->addAnnotations({atPoints(0, 0, "a"), atPoints(10, 0, "b")});
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered, (std::vector<bool>{true, true}));
}

TEST_F(AnnotationPassTest, OverlayShiftAndHitTest) {
  auto below = atPoints(0, 0, "below"), above = atPoints(2, 2, "above");
  map->addAnnotations({below, above});
  auto& overlay = *map->overlayView();
  EXPECT_EQ(overlay.overlayHitTest({162, 242}), above->currentLayer());
  // A disabled annotation's layer lets the tap through, and shows again after.
  above->setEnabled(false);
  EXPECT_EQ(overlay.overlayHitTest({162, 242}), below->currentLayer());
  EXPECT_FALSE(above->currentLayer()->isHidden());
  // Moved by (10, 0): shown 10 points to the right; (0, 0) puts it back.
  overlay.moveLayersBy({10, 0});
  EXPECT_EQ(onScreen(below), (platform::Point{170, 240}));
  overlay.moveLayersBy({0, 0});
  EXPECT_EQ(onScreen(below), (platform::Point{160, 240}));
}

TEST_F(AnnotationPassTest, DragStatesFoldAndReportChanges) {
  auto a = atPoints(0, 0, "a");
  auto layer = std::make_shared<KMMapLayer>();
  a->setLayer(layer);
  const struct {
    uint64_t asked;
    uint64_t state;
    const char* heard;
  } cases[] = {{1, 2, "drag 0->2"}, {2, 2, nullptr},     {9, 2, nullptr},    {4, 0, "drag 2->0"},
               {3, 0, nullptr},     {2, 2, "drag 0->2"}, {3, 0, "drag 2->0"}};
  for (const auto& c : cases) {
    delegate->calls.clear();
    layer->setDragState(c.asked);
    EXPECT_EQ(layer->dragState(), c.state) << c.asked;
    EXPECT_EQ(delegate->calls.size(), c.heard ? 1U : 0U) << c.asked;
    if (c.heard && !delegate->calls.empty()) {
      EXPECT_EQ(delegate->calls[0], c.heard);
    }
  }
}

TEST_F(AnnotationPassTest, ANewLayerTakesTheOldOnesPlace) {
  auto a = atPoints(0, 0, "a");
  map->addAnnotation(a);
  auto old = a->currentLayer();
  auto replacement = std::make_shared<KMMapLayer>();
  a->setLayer(replacement);
  EXPECT_EQ(old->superlayer(), nullptr);
  EXPECT_EQ(replacement->superlayer(), map->overlayView()->layer());
  EXPECT_EQ(replacement->annotation(), a);
  EXPECT_EQ(replacement->position(), (platform::Point{160, 240}));
  a->setLayer(replacement);
  EXPECT_EQ(replacement->superlayer(), map->overlayView()->layer());
  EXPECT_EQ(KMMapView::findAnnotationInLayer(replacement), a);
}

}  // namespace

namespace {

TEST_F(AnnotationPassTest, CoordinatesAtTheEdgesOrNotNumbersBreakNothing) {
  splitAroundBergen();
  const platform::Coordinate odd[] = {{90, 0}, {-90, 0}, {0, 180}, {0, -180}, {NAN, NAN}, {60.39, NAN}};
  std::vector<AnnotationPtr> added;
  for (const auto& c : odd) added.push_back(KMAnnotation::annotationWithMapView(map, c, "odd"));
  added.push_back(atPoints(0, 0, "plain"));
  map->setClusteringEnabled(true);
  map->addAnnotations(added);
  for (int zoom : {0, 3, 10}) {
    map->setZoom(float(zoom));
    map->correctPositionOfAllAnnotations();
    for (const auto& a : map->visibleAnnotations()) {
      auto l = a->currentLayer();
      ASSERT_NE(l, nullptr);
      EXPECT_TRUE(l->position().isFinite()) << zoom << " " << a->description();
    }
  }
  map->removeAnnotations(added);
  EXPECT_TRUE(map->visibleAnnotations().empty());
}

}  // namespace

namespace {

TEST_F(AnnotationPassTest, PointAnnotationsTakeANewPinForANewTint) {
  // (No access token: the hosted pin stays empty, and nothing is fetched.)
  auto shown = std::make_shared<KMPointAnnotation>(map, map->pixelToCoordinate({100, 100}), "shown");
  auto away = std::make_shared<KMPointAnnotation>(map, map->pixelToCoordinate({2000, 100}), "away");
  map->addAnnotations({shown, away});
  auto before = shown->currentLayer();
  ASSERT_NE(before, nullptr);
  map->setTintColor(platform::Color{0.9f, 0.1f, 0.5f, 1});
  EXPECT_NE(shown->currentLayer(), before);
  EXPECT_EQ(shown->currentLayer()->superlayer(), map->overlayView()->layer());
  EXPECT_EQ(before->superlayer(), nullptr);
}

}  // namespace
