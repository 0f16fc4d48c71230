// Shape and circle layers and the annotations that draw with them: the path
// in metres, its scaling and clipping, hit tests, and the built-in layers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "map/KMCircle.h"
#include "map/KMCircleAnnotation.h"
#include "map/KMGreatCircleAnnotation.h"
#include "map/KMShape.h"
#include "map/KMShapeAnnotations.h"
#include "map/tests/AnnotationTestSupport.h"

namespace {

using maptest::BergenMapTest;

class ShapeTest : public BergenMapTest {
 protected:
  /// The map at 10 metres a pixel.
  void tenMetresAPixel() {
    map->setZoom(static_cast<float>(std::log2(40075016.68557849 / 256 / 10)));
    ASSERT_NEAR(map->metersPerPixel(), 10, 1e-3);
  }
  /// The layer's frame in the map view's coordinates.
  platform::Rect frameInMap(const platform::Layer& layer) const {
    return layer.convertRectToLayer(layer.bounds(), map->layer().get());
  }
};

bool allFinite(const platform::Layer& l) {
  const auto b = l.bounds();
  return b.isFinite() && l.position().isFinite() && l.anchorPoint().isFinite();
}

TEST_F(ShapeTest, PathInMetresFromTheFirstPoint) {
  auto shape = KMShape::create(map);
  shape->closePath();  // empty: nothing
  EXPECT_TRUE(shape->points().empty());
  shape->addLineToCoordinate({60.39, 5.32});
  ASSERT_EQ(shape->points().size(), 1U);
  ASSERT_EQ(shape->bezierPath().elements().size(), 1U);
  EXPECT_EQ(shape->bezierPath().elements()[0].kind, platform::PathElement::Kind::MoveTo);
  EXPECT_EQ(shape->bezierPath().elements()[0].points[0], (platform::Point{0, 0}));
  EXPECT_EQ(shape->position(), (platform::Point{160, 240}));
  // 100 m east and north: (100, -100) before scaling.
  shape->addLineToProjectedPoint(offset(100, 100));
  EXPECT_EQ(shape->bezierPath().elements().back().points[0], (platform::Point{100, -100}));
  // Points that are not numbers are left out.
  shape->addLineToCoordinate({NAN, 5});
  shape->addLineToProjectedPoint({NAN, 0});
  EXPECT_EQ(shape->points().size(), 2U);
  EXPECT_TRUE(allFinite(*shape));
  // closePath draws back to the first point.
  shape->closePath();
  EXPECT_EQ(shape->bezierPath().elements().size(), 3U);
  EXPECT_NEAR(shape->bezierPath().elements().back().points[0].x, 0, 1e-6);

  // Curves keep their control points, relative to the first point, y down;
  // a move starts a new piece.
  using Kind = platform::PathElement::Kind;
  shape->addCurveToProjectedPoint(offset(300, 0), offset(100, 50), offset(200, -50));
  shape->addQuadCurveToProjectedPoint(offset(400, 100), offset(350, 200));
  shape->moveToProjectedPoint(offset(500, 0));
  const auto& e = shape->bezierPath().elements();
  ASSERT_EQ(e.size(), 6U);
  const auto near = [](platform::Point p, platform::Point q) { return std::hypot(p.x - q.x, p.y - q.y) < 1e-6; };
  EXPECT_EQ(e[3].kind, Kind::CurveTo);
  EXPECT_TRUE(near(e[3].points[0], {100, -50}) && near(e[3].points[1], {200, 50}) && near(e[3].points[2], {300, 0}));
  EXPECT_EQ(e[4].kind, Kind::QuadCurveTo);
  EXPECT_TRUE(near(e[4].points[0], {350, -200}) && near(e[4].points[1], {400, -100}));
  EXPECT_EQ(e[5].kind, Kind::MoveTo);
  EXPECT_TRUE(near(e[5].points[0], {500, 0}));
}

TEST_F(ShapeTest, WidthsAndDashesFollowTheScale) {
  tenMetresAPixel();
  auto shape = KMShape::create(map);
  shape->setScaleLineWidth(true);
  shape->setLineWidth(2);
  EXPECT_NEAR(shape->shapeLayer()->lineWidth(), 0.2, 1e-6);
  {
    // The caller's pattern goes away; the shape keeps its copy.
    std::vector<double> pattern{40, 20};
    shape->setLineDashLengths(pattern);
  }
  shape->setScaleLineDash(true);
  shape->recalculateGeometryAnimated(false);
  ASSERT_EQ(shape->shapeLayer()->lineDashPattern().size(), 2U);
  EXPECT_NEAR(shape->shapeLayer()->lineDashPattern()[0], 4, 1e-5);
  shape->setLineWidth(-3);  // refused by the stroke, not handed on
  EXPECT_GE(shape->shapeLayer()->lineWidth(), 0);
}

TEST_F(ShapeTest, ABatchDrawsOnceAtItsEndAndAnAnimatedRedrawEases) {
  auto shape = KMShape::create(map);
  shape->performBatchOperations([](KMShape& s) {
    for (platform::Point p : {platform::Point{100, 100}, {200, 150}, {150, 250}}) s.addLineToScreenPoint(p);
    EXPECT_TRUE(s.shapeLayer()->path().isEmpty()) << "drawn before the batch ended";
  });
  EXPECT_EQ(shape->shapeLayer()->path().elements().size(), 3U);
  EXPECT_TRUE(frameInMap(*shape).contains({200, 150}));

  // A redraw for a new zoom: eased only when asked, path, position, bounds
  // and anchor together.
  const auto keys = [](const platform::Layer& l) {
    auto k = l.animationKeys();
    std::sort(k.begin(), k.end());
    return k;
  };
  const float zoom = map->zoom();
  map->setZoom(zoom + 1);
  shape->recalculateGeometryAnimated(false);
  EXPECT_TRUE(keys(*shape).empty());
  EXPECT_TRUE(keys(*shape->shapeLayer()).empty());
  map->setZoom(zoom);
  shape->recalculateGeometryAnimated(true);
  EXPECT_EQ(keys(*shape), (std::vector<std::string>{"animateAnchorPoint", "animateBounds", "animatePosition"}));
  EXPECT_EQ(keys(*shape->shapeLayer()), std::vector<std::string>{"animatePath"});
}

TEST_F(ShapeTest, ALongTrailIsClippedToTheViewAndItsMargin) {
  auto trail = std::make_shared<KMPolylineAnnotation>(
      map,
      std::vector<platform::Coordinate>{map->pixelToCoordinate({-3000, 100}), map->pixelToCoordinate({3000, 400})});
  map->addAnnotation(trail);
  auto shape = std::dynamic_pointer_cast<KMShape>(trail->currentLayer());
  ASSERT_NE(shape, nullptr);
  // (the overshoots are taken in single precision: a hair over is allowed)
  const platform::Rect allowed{-150.01, -150.01, 320 + 300.02, 480 + 300.02};
  EXPECT_TRUE(allowed.contains(frameInMap(*shape))) << frameInMap(*shape).description();
  EXPECT_GT(shape->nonClippedBounds().size.width, 6000);
  // Scrolled half out, still within; the path stays where the map puts it.
  map->moveBy({1500, 0});
  EXPECT_TRUE(allowed.contains(frameInMap(*shape))) << frameInMap(*shape).description();
  // Wholly beyond the view and its margin: nothing left to show, and no
  // number in the layer that is not finite.
  auto aside = KMShape::create(map);
  aside->addLineToScreenPoint({-2000, -2000});
  aside->addLineToScreenPoint({-1900, -1900});
  EXPECT_TRUE(allFinite(*aside));
  EXPECT_TRUE(aside->shapeLayer()->isHidden());
}

TEST_F(ShapeTest, HitTests) {
  auto line = KMShape::create(map);
  line->addLineToScreenPoint({100, 240});
  line->addLineToScreenPoint({220, 240});
  const auto local = [&](double x, double y) { return line->convertPointFromLayer({x, y}, map->layer().get()); };
  const struct {
    double padding, y;
    bool inside;
  } cases[] = {{0, 240.2, true}, {0, 243, false}, {20, 249, true}, {20, 251, false}, {20, 231, true}};
  for (const auto& c : cases) {
    line->setAdditionalTouchPadding(c.padding);
    EXPECT_EQ(line->containsPoint(local(150, c.y)), c.inside) << c.padding << " " << c.y;
  }
  // Filled: the inside counts.
  auto square = KMShape::create(map);
  for (platform::Point p : {platform::Point{100, 100}, {200, 100}, {200, 200}, {100, 200}})
    square->addLineToScreenPoint(p);
  square->closePath();
  square->setFillColor(platform::Color{0, 1, 0, 0.5f});
  EXPECT_TRUE(square->containsPoint(square->convertPointFromLayer({150, 150}, map->layer().get())));
  EXPECT_FALSE(square->containsPoint(square->convertPointFromLayer({250, 150}, map->layer().get())));
}

TEST_F(ShapeTest, AnnotationsKeepTheirBuiltInLayers) {
  const std::vector<platform::Coordinate> ring{{60.38, 5.30}, {60.38, 5.34}, {60.40, 5.34}};
  auto polyline = std::make_shared<KMPolylineAnnotation>(map, ring);
  auto polygon = std::make_shared<KMPolygonAnnotation>(map, ring);
  auto holed = std::make_shared<KMPolygonAnnotation>(map, ring, std::vector<KMPolygonAnnotation::Ptr>{});
  auto circle = std::make_shared<KMCircleAnnotation>(map, platform::Coordinate{60.39, 5.32}, 100);
  auto arc = std::make_shared<KMGreatCircleAnnotation>(map, platform::Coordinate{60.39, 5.32},
                                                       platform::Coordinate{61.2, 8.1});
  auto point = std::make_shared<KMPointAnnotation>(map, platform::Coordinate{60.39, 5.32}, "p");
  const std::vector<KMAnnotation::Ptr> all{polyline, polygon, holed, circle, arc, point};
  for (const auto& a : all) {
    auto built = a->layer();
    ASSERT_NE(built, nullptr) << a->className();
    a->setLayer(std::make_shared<KMMapLayer>());
    EXPECT_EQ(a->layer(), built) << a->className();
    a->setLayer(nullptr);
    EXPECT_NE(a->layer(), built) << a->className();
  }
  // A polyline visits its first point twice; an empty interior list fills.
  EXPECT_EQ(std::dynamic_pointer_cast<KMShape>(polyline->layer())->points().size(), 4U);
  EXPECT_EQ(polygon->fillColor(), platform::Color::clear());
  EXPECT_EQ(holed->fillColor(), (platform::Color{0, 0, 1, 0.2f}));
  EXPECT_EQ(std::dynamic_pointer_cast<KMShape>(holed->layer())->fillRule(), platform::FillRule::EvenOdd);
  EXPECT_TRUE(std::dynamic_pointer_cast<KMMapLayer>(point->layer())->canShowCallout());

  auto bare = std::make_shared<KMShapeAnnotation>(map, platform::Coordinate{60, 5}, "ignored");
  EXPECT_EQ(bare->coordinate(), (platform::Coordinate{0, 0}));
  EXPECT_TRUE(bare->points().empty());
  EXPECT_EQ(bare->title(), std::nullopt);

  // The circle's centre is its coordinate; setting the centre only stores it.
  circle->setCenterCoordinate({10, 10});
  EXPECT_EQ(circle->centerCoordinate(), (platform::Coordinate{60.39, 5.32}));
}

TEST_F(ShapeTest, CircleRadiiAndRedraws) {
  tenMetresAPixel();
  const struct { double latitude, radius; } cases[] = {{60, 20}, {0, 10}};
  for (const auto& c : cases) {
    map->setCenterCoordinate({c.latitude, 5});
    auto a = std::make_shared<KMCircleAnnotation>(map, platform::Coordinate{c.latitude, 5}, 100);
    map->addAnnotation(a);
    auto circle = std::dynamic_pointer_cast<KMCircle>(a->currentLayer());
    ASSERT_NE(circle, nullptr);
    EXPECT_NEAR(circle->circlePath().bounds().size.width / 2, c.radius, 1e-3) << c.latitude;
    // Bounds: the square grown by 3 for the default width 2.
    EXPECT_NEAR(circle->bounds().size.width, 2 * c.radius + 6, 1e-3);
    map->removeAnnotation(a);
  }
  auto circle = KMCircle::create(map, 100);
  const platform::Path before = circle->circlePath();
  // Moved behind its back: only a redraw puts the circle round the new position.
  circle->platform::Layer::setPosition({50, 50});
  circle->setLineColor(platform::Color::black());  // the same: no redraw
  EXPECT_EQ(circle->circlePath(), before);
  EXPECT_EQ(circle->shapeLayer()->strokeColor(), platform::Color::black());
  const platform::Color red{1, 0, 0, 1};
  circle->setLineColor(red);
  EXPECT_EQ(circle->shapeLayer()->strokeColor(), red);
  EXPECT_EQ(circle->circlePath().bounds().midX(), 50);
  circle->setLineWidthInPixels(4);
  EXPECT_EQ(circle->shapeLayer()->lineWidth(), 4);
  // Moved by the map: animated only when asked.
  circle->setPosition({60, 60}, false);
  EXPECT_EQ(circle->shapeLayer()->animationForKey("animatePath"), nullptr);
  circle->setPosition({70, 70}, true);
  EXPECT_NE(circle->shapeLayer()->animationForKey("animatePath"), nullptr);
  EXPECT_EQ(circle->circlePath().bounds().midX(), 70);
  const auto pattern = platform::GraphicsContext::imageWithDrawing({4, 4}, false, 1, [](auto&) {});
  circle->setFillPatternImage(pattern);
  EXPECT_EQ(circle->fillColor(), std::nullopt);
  EXPECT_EQ(circle->shapeLayer()->fillColor(), platform::Color::withPatternImage(pattern));
  circle->setRadiusInMeters(-50);  // nothing to draw, nothing broken
  EXPECT_EQ(circle->circlePath().bounds().size.width, 0);
  EXPECT_TRUE(allFinite(*circle));
  // Clear fill: only the ring is hit.
  circle->setFillPatternImage(nullptr);
  circle->setFillColor(platform::Color::clear());
  circle->setRadiusInMeters(100);
  const platform::Rect r = circle->circlePath().bounds();
  EXPECT_FALSE(circle->containsPoint({r.midX(), r.midY()}));
  EXPECT_TRUE(circle->containsPoint({r.minX(), r.midY()}));
  circle->setFillColor(platform::Color{0, 0, 1, 0.25f});
  EXPECT_TRUE(circle->containsPoint({r.midX(), r.midY()}));
}

TEST_F(ShapeTest, GreatCirclePiecesAndCoincidingEnds) {
  const struct {
    platform::Coordinate from, to;
    size_t moves;
  } cases[] = {{{0, -175}, {0, 175}, 2}, {{0, 175}, {0, -175}, 1}, {{60, 5}, {60, 5}, 1}};
  for (const auto& c : cases) {
    auto arc = std::make_shared<KMGreatCircleAnnotation>(map, c.from, c.to);
    auto shape = std::dynamic_pointer_cast<KMShape>(arc->layer());
    ASSERT_NE(shape, nullptr);
    size_t moves = 0;
    for (const auto& e : shape->bezierPath().elements()) {
      moves += e.kind == platform::PathElement::Kind::MoveTo;
      EXPECT_TRUE(e.points[0].isFinite());
    }
    EXPECT_EQ(moves, c.moves) << c.from.longitude << " -> " << c.to.longitude;
    EXPECT_TRUE(allFinite(*shape));
  }
}

}  // namespace
