#pragma once
// The points of the great-circle arc between two coordinates, on a sphere, as
// the great-circle annotation draws them: 100 points after the first end (the
// last one is the second end), in up to two pieces, the second beginning
// where the arc, heading east, crosses the antimeridian from about -175° to
// about +175° (a point lying exactly on ±180 counts as crossed).

#include <memory>
#include <vector>

#include "map/KMShapeAnnotations.h"
#include "platform/location/Location.h"

struct KMGreatCircleArc {
  std::vector<platform::Coordinate> first;
  /// Empty unless the arc crosses the antimeridian eastward.
  std::vector<platform::Coordinate> second;
};

/// Ends that coincide give the single point; an end that is not finite gives
/// no points at all.
KMGreatCircleArc KMGreatCircleArcPoints(platform::Coordinate coordinate1, platform::Coordinate coordinate2);

/// An annotation drawn as the great-circle arc between two coordinates (a
/// KMShape made on first request), in two pieces where it crosses the
/// antimeridian eastward.
///
///   auto route = std::make_shared<KMGreatCircleAnnotation>(map, bergen, anchorage);
class KMGreatCircleAnnotation : public KMShapeAnnotation {
  PLATFORM_OBJECT(KMGreatCircleAnnotation)
 public:
  KMGreatCircleAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate1,
                          platform::Coordinate coordinate2);

  platform::Coordinate coordinate1() const { return coordinate1_; }
  platform::Coordinate coordinate2() const { return coordinate2_; }
  std::shared_ptr<KMMapLayer> layer() override;
  void setLayer(const std::shared_ptr<KMMapLayer>& layer) override { acceptOnlyNull(layer); }

 private:
  platform::Coordinate coordinate1_;
  platform::Coordinate coordinate2_;
};
