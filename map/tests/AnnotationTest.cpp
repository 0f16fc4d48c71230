// Annotations: derived positions, the default box, boxes from locations, the
// descriptions, and cluster lists.

#include <cmath>
#include <limits>

#include "map/KMAnnotation.h"
#include "map/KMMapLayer.h"
#include "map/KMProjection.h"
#include "map/tests/AnnotationTestSupport.h"

namespace {

using maptest::PaintedSource;

using AnnotationTest = maptest::BergenMapTest;

TEST_F(AnnotationTest, NewAnnotationHasPositionsAndTheOneMetreBox) {
  auto a = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "Fløyen");
  const KMMercatorPoint p = mercator->coordinateToProjectedPoint({60.39, 5.32});
  EXPECT_EQ(a->projectedLocation(), p);
  // Without a box of its own the annotation answers a 1 × 1 box whose origin is its projected
  // location; hasBoundingBox() stays false, which tells this default from a box that was set.
  EXPECT_EQ(a->projectedBoundingBox(), (KMMercatorRect{p, {1, 1}}));
  EXPECT_FALSE(a->hasBoundingBox());
  EXPECT_EQ(a->position(), map->projectedPointToPixel(p));
  EXPECT_TRUE(a->isAnnotationOnScreen());  // the map's centre
  EXPECT_TRUE(a->isEnabled());
  EXPECT_TRUE(a->clusteringEnabled());
  EXPECT_FALSE(a->isClusterAnnotation());
  EXPECT_EQ(a->description(), platform::format("<KMAnnotation: Fløyen @ (%.0f,%.0f)>", p.x, p.y));

  // Moving it moves the box with it while it has none of its own.
  a->setCoordinate({60.4, 5.33});
  EXPECT_EQ(a->projectedBoundingBox().origin, mercator->coordinateToProjectedPoint({60.4, 5.33}));
}

TEST_F(AnnotationTest, DescriptionWithABoxAndWithoutATitle) {
  auto a = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, std::nullopt);
  a->setAnnotationType("trail");
  a->setProjectedLocation({1000.4, -2000.6});
  a->setHasBoundingBox(true);
  a->setProjectedBoundingBox(KMMercatorRectMake(10, 20, 30.2, 40));
  // Numbers are rounded to whole ones, so 1000.4 gives 1000 and -2000.6 gives -2001. The box is
  // written as two corners, not origin and size: 10 + 30.2 = 40.2 gives 40, and 20 + 40 gives 60.
  // The type stands in for the missing title.
  EXPECT_EQ(a->description(), "<KMAnnotation: trail @ (1000,-2001) {(10,20) - (40,60)}>");
  a->setAnnotationType(std::nullopt);
  EXPECT_EQ(a->description(), "<KMAnnotation: (null) @ (1000,-2001) {(10,20) - (40,60)}>");
}

TEST_F(AnnotationTest, BoundingBoxFromLocations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto a = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "trail");
  // Bounds included; beyond them, and NaN, skipped.
  a->setBoundingBoxFromLocations({{60, -180}, {61, 10}, {95, 0}, {nan, 3}, {60.5, 181}, {59, nan}});
  // Only {60, -180} and {61, 10} count. A location is skipped whole when either number is out: if
  // {59, nan} gave its latitude alone, the south edge would fall to 59.
  const KMMercatorPoint sw = mercator->coordinateToProjectedPoint({60, -180});
  const KMMercatorPoint ne = mercator->coordinateToProjectedPoint({61, 10});
  EXPECT_TRUE(a->hasBoundingBox());
  EXPECT_EQ(a->projectedBoundingBox(), (KMMercatorRect{sw, {ne.x - sw.x, ne.y - sw.y}}));
  // Setting the coordinate keeps a box of its own.
  a->setCoordinate({10, 10});
  EXPECT_EQ(a->projectedBoundingBox().origin, sw);

  // With no valid location the box runs from (90, 180) to (-90, -180) as projected.
  for (const auto& list :
       {std::vector<platform::Coordinate>{}, std::vector<platform::Coordinate>{{91, 0}, {0, -181}}}) {
    auto b = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "empty");
    b->setBoundingBoxFromLocations(list);
    EXPECT_TRUE(b->hasBoundingBox());
    // The y of this origin is infinite. Infinity equals itself, so the comparison holds; a NaN
    // would fail it.
    EXPECT_EQ(b->projectedBoundingBox().origin, mercator->coordinateToProjectedPoint({90, 180}));
  }

  // Latitude 90 itself is taken (the pole projects to infinity).
  auto pole = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "pole");
  pole->setBoundingBoxFromLocations({{90, 0}, {60, 0}});
  EXPECT_EQ(pole->projectedBoundingBox().origin, mercator->coordinateToProjectedPoint({60, 0}));
  // The height is the projected north edge less the south edge, infinity less a finite number, so
  // it is infinite while the origin stays finite.
  EXPECT_TRUE(std::isinf(pole->projectedBoundingBox().size.height));
}

TEST_F(AnnotationTest, OnScreenWithABoxAnswersFromTheVisibleArea) {
  auto a = KMAnnotation::annotationWithMapView(map, {0, 0}, "far");
  EXPECT_FALSE(a->isAnnotationOnScreen());
  a->setBoundingBoxCoordinatesSouthWest({59, 4}, {61, 7});  // around the view, position still far away
  EXPECT_TRUE(a->isAnnotationOnScreen());
  a->setBoundingBoxCoordinatesSouthWest({10, 10}, {11, 11});
  // These bounds run from -1e9 to 1e9 both ways and take in the whole box, yet the answer is
  // false: with a box of its own the annotation is judged by the map's visible area, not by the
  // bounds passed in.
  EXPECT_FALSE(a->isAnnotationWithinBounds({-1e9, -1e9, 2e9, 2e9}));
}

TEST_F(AnnotationTest, OrdinaryAnnotationHasNoClusteredAnnotations) {
  auto a = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "x");
  auto other = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "y");
  // An annotation as user info must not be mistaken for a cluster's list.
  a->setUserInfo(platform::Value(other));
  EXPECT_FALSE(a->clusteredAnnotations().has_value());
}

TEST_F(AnnotationTest, WithoutItsMapViewKeepsItsLastPositions) {
  auto other = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("other"), {60.39, 5.32}, 10);
  auto a = KMAnnotation::annotationWithMapView(other, {60.39, 5.32}, "x");
  const KMMercatorPoint before = a->projectedLocation();
  a->setLayer(std::make_shared<KMMapLayer>());
  a->setMapView(nullptr);
  EXPECT_EQ(a->currentLayer(), nullptr);  // the layer goes with the map view
  a->setCoordinate({10, 10});
  // With no map view the new coordinate is stored but not projected, so coordinate() and
  // projectedLocation() no longer describe the same place.
  EXPECT_EQ(a->projectedLocation(), before);
  EXPECT_EQ(a->coordinate(), (platform::Coordinate{10, 10}));
  // The kept projected location is still the centre of the old map; without a map view that does
  // not count as on screen.
  EXPECT_FALSE(a->isAnnotationOnScreen());
}

}  // namespace
