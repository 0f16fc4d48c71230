/*
 * Connects an annotation to a circle layer that is made when first needed. The accessors go
 * through circle(), so even reading the radius or line width can create the layer, which then
 * holds the current values.
 */
#include "map/KMCircleAnnotation.h"

platform::ClassInfo& KMCircleAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMCircleAnnotation", &KMShapeAnnotation::staticClassInfo());
  return info;
}

KMCircleAnnotation::KMCircleAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate centerCoordinate,
                                       double radiusInMeters)
    : KMShapeAnnotation(mapView, std::vector<platform::Coordinate>{centerCoordinate}),
      radiusInMeters_(radiusInMeters),
      storedCenterCoordinate_(centerCoordinate) {}

std::shared_ptr<KMMapLayer> KMCircleAnnotation::layer() {
  if (auto held = currentLayer()) return held;
  auto map = mapView();
  if (!map) return nullptr;
  auto c = KMCircle::create(map, radiusInMeters_);
  // The base class is called directly because this class's own setLayer takes only null.
  KMAnnotation::setLayer(c);
  return c;
}

// Null when the map view is gone before a layer was made, or when the layer is no KMCircle; the
// accessors below all handle that.
std::shared_ptr<KMCircle> KMCircleAnnotation::circle() { return std::dynamic_pointer_cast<KMCircle>(layer()); }

double KMCircleAnnotation::radiusInMeters() {
  auto c = circle();
  return c ? c->radiusInMeters() : radiusInMeters_;
}

void KMCircleAnnotation::setRadiusInMeters(double radius) {
  if (auto c = circle()) c->setRadiusInMeters(radius);
}

double KMCircleAnnotation::lineWidthInPixels() {
  auto c = circle();
  return c ? c->lineWidthInPixels() : 0;
}

void KMCircleAnnotation::setLineWidthInPixels(double width) {
  if (auto c = circle()) c->setLineWidthInPixels(width);
}
