#pragma once
// An annotation drawn as a circle of a radius in metres around its
// coordinate (KMCircle), made on first request.
//
//   auto ring = std::make_shared<KMCircleAnnotation>(map, here, 100.0);
//   map->addAnnotation(ring);

#include <memory>

#include "map/KMCircle.h"
#include "map/KMShapeAnnotations.h"

class KMCircleAnnotation : public KMShapeAnnotation {
  PLATFORM_OBJECT(KMCircleAnnotation)
 public:
  KMCircleAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate centerCoordinate,
                     double radiusInMeters);

  std::shared_ptr<KMMapLayer> layer() override;
  /// Only null is taken (a foreign layer leaves the circle in place).
  void setLayer(const std::shared_ptr<KMMapLayer>& layer) override { acceptOnlyNull(layer); }

  /// The annotation's coordinate: the centre drawn.
  platform::Coordinate centerCoordinate() const { return coordinate(); }
  /// Only stored; the centre drawn stays the annotation's coordinate.
  void setCenterCoordinate(platform::Coordinate center) { storedCenterCoordinate_ = center; }

  double radiusInMeters();
  void setRadiusInMeters(double radius);
  double lineWidthInPixels();
  void setLineWidthInPixels(double width);
  double lineWidth() { return lineWidthInPixels(); }
  void setLineWidth(double width) { setLineWidthInPixels(width); }

 private:
  std::shared_ptr<KMCircle> circle();

  double radiusInMeters_;
  platform::Coordinate storedCenterCoordinate_{};
};
