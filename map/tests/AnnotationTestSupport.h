#pragma once
// The fixture of the annotation and quad-tree tests: a 320 × 480 map in the
// test window centred on Bergen at zoom 10, and annotations made at
// projected points.

#include <memory>

#include "map/KMAnnotation.h"
#include "map/KMProjection.h"
#include "map/tests/MapViewTestSupport.h"

namespace maptest {

class BergenMapTest : public MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {60.39, 5.32}, 10);
    ASSERT_NE(map, nullptr);
  }

  /// An annotation at a projected point.
  KMAnnotation::Ptr at(KMMercatorPoint p, const char* title = "a") {
    return KMAnnotation::annotationWithMapView(map, mercator->projectedPointToCoordinate(p), title);
  }
  /// The point so far from the map's centre, in metres.
  KMMercatorPoint offset(double dx, double dy) const { return {centre.x + dx, centre.y + dy}; }

  std::shared_ptr<KMMapView> map;
  const std::shared_ptr<KMProjection>& mercator = KMProjection::webMercatorProjection();
  const KMMercatorPoint centre = mercator->coordinateToProjectedPoint({60.39, 5.32});
};

}  // namespace maptest
