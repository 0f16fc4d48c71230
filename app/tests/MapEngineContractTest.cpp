// What the map screen calls of the map engine, each operation driven as the
// screen calls it, one row of the table each.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/map/MapSources.h"
#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMConfiguration.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMShape.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Screen.h"

using namespace platform;

namespace {

/// Hears the events the screen uses, in order ("move", "Move" for by the user).
class Recorder : public KMMapViewDelegate {
 public:
  // Claims exactly the four callbacks overridden below, so this list and the overrides have to
  // change together.
  bool implements(Callback c) const override {
    return c == Callback::BeforeMapMove || c == Callback::AfterMapMove || c == Callback::BeforeMapZoom ||
           c == Callback::AfterMapZoom;
  }
  // The capital carries byUser and the past tense marks the callback after the change. Comparing
  // with "move", "moved" therefore checks both the order and that the move was not put down to the
  // user.
  void beforeMapMove(KMMapView&, bool byUser) override { events.push_back(byUser ? "Move" : "move"); }
  void afterMapMove(KMMapView&, bool byUser) override { events.push_back(byUser ? "Moved" : "moved"); }
  void beforeMapZoom(KMMapView&, bool byUser) override { events.push_back(byUser ? "Zoom" : "zoom"); }
  void afterMapZoom(KMMapView&, bool byUser) override { events.push_back(byUser ? "Zoomed" : "zoomed"); }
  std::vector<std::string> events;
};

/// Runs the main queue past the events posted so far, and answers them.
std::vector<std::string> settle(Recorder& recorder) {
  // The flag is set by a block put at the back of the main queue, which runs in order, so blocks
  // queued before it have run by then. Blocks that those queue in turn land behind it and need
  // another call.
  bool reached = false;
  DispatchQueue::main()->async([&reached] { reached = true; });
  RunLoop::main().runUntil([&] { return reached; }, std::chrono::seconds(10));
  // Copied and then cleared, so each call returns just what arrived since the one before.
  auto out = recorder.events;
  recorder.events.clear();
  return out;
}

TEST(MapEngineContract, TheOperationsTheMapScreenCalls) {
  Screen::mainScreen().setBounds({0, 0, 320, 480});
  auto source = std::make_shared<MapSourceSummerAndWinter>();
  auto other = std::make_shared<MapSourceEmpty>();
  // Without a tile source no map is made: create answers null.
  EXPECT_EQ(KMMapView::create({0, 0, 320, 480}, nullptr, {61.5, 8.5}, 12.1f, 17, 9.1f, nullptr), nullptr);
  auto map = KMMapView::create({0, 0, 320, 480}, source, {61.5, 8.5}, 12.1f, 17, 9.1f, nullptr);
  ASSERT_NE(map, nullptr);
  auto recorder = std::make_shared<Recorder>();
  map->setDelegate(recorder);
  // As the screen does on appearing: the tile source set its own limits.
  map->setMaxZoom(17);
  map->setMinZoom(9.1f);
  // Set after the limits, because a zoom is clamped to them; 12.1 lies between 9.1 and 17 and is
  // kept.
  map->setZoom(12.1f);
  // Empties the recorder, so that the rows that compare events see only their own.
  settle(*recorder);
  settle(*recorder);  // and what the first layout announced
  const auto image = GraphicsContext::imageWithDrawing({10, 10}, false, 1, [](GraphicsContext& c) {
    c.setFillColor(Color::black());
    c.fillRect({0, 0, 10, 10});
  });

  // The rows share one map and run in table order, so each starts from the centre, zoom and limits
  // the one before left. A row that moves or zooms the map drains its events before it ends.
  const struct {
    const char* operation;
    std::function<void()> check;
  } rows[] = {
      {"creation: centre, zoom and limits",
       [&] {
         EXPECT_NEAR(map->centerCoordinate().latitude, 61.5, 1e-6);
         EXPECT_FLOAT_EQ(map->zoom(), 12.1f);
         EXPECT_FLOAT_EQ(map->maxZoom(), 17);
         EXPECT_FLOAT_EQ(map->minZoom(), 9.1f);
         EXPECT_EQ(map->tileSource(), source);
       }},
      {"attribution hidden, no logo",
       [&] {
         map->setHideAttribution(true);
         map->setShowLogoBug(false);
         EXPECT_TRUE(map->hideAttribution());
         EXPECT_FALSE(map->showLogoBug());
       }},
      {"setTileSource replaces; null is ignored; the limits become the source's",
       [&] {
         map->setTileSource(other);
         map->setTileSource(nullptr);
         // Still the one source: null neither cleared the list nor added to it.
         EXPECT_EQ(map->tileSources(), std::vector<KMTileSourcePtr>{other});
         map->setTileSource(source);
         // The source brings its own maximum, 18 in place of the 17 set earlier. The screen's
         // limits have to be set again after every change of source, and the clamping row further
         // down relies on 17 and 9.1.
         EXPECT_FLOAT_EQ(map->maxZoom(), 18);
         map->setMaxZoom(17);
         map->setMinZoom(9.1f);
         settle(*recorder);
       }},
      {"moveBy zero: a move not by the user",
       [&] {
         const Coordinate before = map->centerCoordinate();
         map->moveBy(Size{0, 0});
         // Both events come even though the centre stays where it was.
         EXPECT_EQ(settle(*recorder), (std::vector<std::string>{"move", "moved"}));
         EXPECT_NEAR(map->centerCoordinate().longitude, before.longitude, 1e-9);
       }},
      {"setCenterCoordinate: a move not by the user",
       [&] {
         map->setCenterCoordinate({61.6, 8.6}, false);
         EXPECT_EQ(settle(*recorder), (std::vector<std::string>{"move", "moved"}));
         EXPECT_NEAR(map->centerCoordinate().latitude, 61.6, 1e-6);
       }},
      {"setCenterProjectedPoint: the same",
       [&] {
         // The annotation is never added to the map; it only turns the coordinate into a projected
         // point. The row before left the centre at 8.6, so 8.55 shows that the map moved.
         auto a = KMAnnotation::annotationWithMapView(map, {61.55, 8.55}, std::string("a"));
         map->setCenterProjectedPoint(a->projectedLocation(), false);
         EXPECT_EQ(settle(*recorder), (std::vector<std::string>{"move", "moved"}));
         EXPECT_NEAR(map->centerCoordinate().longitude, 8.55, 1e-6);
       }},
      {"setZoom clamped to the limits and announced",
       [&] {
         map->setZoom(25);
         EXPECT_FLOAT_EQ(map->zoom(), 17);
         const auto events = settle(*recorder);
         // The assertion returns from this lambda only, so the later rows still run; it guards
         // front() against an empty list.
         ASSERT_FALSE(events.empty());
         EXPECT_EQ(events.front(), "zoom");
         // Only the first event and the number of "zoomed" are checked, so other events may come
         // in between.
         EXPECT_EQ(std::count(events.begin(), events.end(), "zoomed"), 1);
         map->setZoom(1);
         EXPECT_FLOAT_EQ(map->zoom(), 9.1f);
         settle(*recorder);
       }},
      {"metersPerPixel, per point, halves with each zoom level",
       [&] {
         map->setZoom(12);
         const double at12 = map->metersPerPixel();
         // The equator's length in metres over the world's width in points: 256 per tile times
         // 2^12 = 4096 tiles, about 38.22 m. There is no correction for latitude, although the
         // centre lies near 61.5 degrees north. At zoom 13 the width doubles and the value falls
         // to about 19.11 m.
         EXPECT_NEAR(at12, 40075016.68 / (256 * 4096), 1e-6);
         map->setZoom(13);
         EXPECT_NEAR(map->metersPerPixel(), at12 / 2, at12 * 1e-6);
         settle(*recorder);
       }},
      {"latitudeLongitudeBoundingBox holds the centre",
       [&] {
         const KMLatLonBox box = map->latitudeLongitudeBoundingBox();
         const Coordinate c = map->centerCoordinate();
         EXPECT_LT(box.southWest.latitude, c.latitude);
         EXPECT_GT(box.northEast.latitude, c.latitude);
         EXPECT_LT(box.southWest.longitude, c.longitude);
         EXPECT_GT(box.northEast.longitude, c.longitude);
       }},
      {"annotations: defaults, add, remove, remove all",
       [&] {
         auto a = KMAnnotation::annotationWithMapView(map, {61.6, 8.6}, std::string("A"));
         auto b = KMAnnotation::annotationWithMapView(map, {61.6, 8.6}, std::string("B"));
         EXPECT_EQ(a->anchorPoint(), (Point{0, 0}));
         EXPECT_TRUE(a->clusteringEnabled());
         // No layer exists before the annotation is on the map.
         EXPECT_EQ(a->currentLayer(), nullptr);
         map->addAnnotation(a);
         map->addAnnotation(b);
         map->addAnnotation(a);  // once only
         EXPECT_EQ(map->annotations().size(), 2U);
         map->removeAnnotations({a});
         // Both stand at the same coordinate, yet removing one leaves the other: they are told
         // apart by object, not by place.
         EXPECT_EQ(map->annotations(), std::vector<std::shared_ptr<KMAnnotation>>{b});
         map->removeAllAnnotations();
         EXPECT_TRUE(map->annotations().empty());
       }},
      {"a trail's box from its locations",
       [&] {
         auto path = KMAnnotation::annotationWithMapView(map, {61.5, 8.5}, std::string("PATH"));
         path->setBoundingBoxFromLocations({{61.5, 8.5}, {61.6, 8.7}});
         EXPECT_TRUE(path->hasBoundingBox());
       }},
      {"layers: marker, shape, circle",
       [&] {
         auto marker = std::make_shared<KMMarker>(image, Point{0.5, 1.0});
         EXPECT_EQ(marker->anchorPoint(), (Point{0.5, 1.0}));
         auto shape = KMShape::create(map);
         shape->addLineToCoordinate({61.5, 8.5});
         shape->addLineToCoordinate({61.6, 8.6});
         shape->setLineWidth(2);
         shape->setLineColor(Color::black());
         // The first call gives the line its starting point, so two calls make two points and one
         // segment.
         EXPECT_EQ(shape->points().size(), 2U);
         EXPECT_EQ(shape->lineColor(), Color::black());
         auto circle = KMCircle::create(map, 20);
         // Replaces the 20 given at creation. The screen's own test expects this same 10.2 for a
         // fix with an accuracy of 5.1.
         circle->setRadiusInMeters(10.2);
         circle->setLineWidthInPixels(2);
         circle->setFillColor(Color{0, 0, 1, 0.15f});
         EXPECT_DOUBLE_EQ(circle->radiusInMeters(), 10.2);
         EXPECT_EQ(circle->lineWidthInPixels(), 2);
       }},
      {"the user agent of every request",
       [&] {
         KMConfiguration::sharedInstance()->setUserAgent("Ysportal/9.9 test");
         EXPECT_EQ(KMConfiguration::sharedInstance()->userAgent(), "Ysportal/9.9 test");
       }},
      {"setTransform is the view's own",
       [&] {
         map->setTransform(AffineTransform::rotation(1));
         EXPECT_EQ(map->transform(), AffineTransform::rotation(1));
         map->setTransform(AffineTransform());
       }},
  };
  for (const auto& row : rows) {
    // Adds the row's name to any failure inside its check.
    SCOPED_TRACE(row.operation);
    row.check();
  }
  // The screen is shared by the whole process, so the bounds set at the top are given back.
  Screen::mainScreen().reset();
}

}  // namespace
