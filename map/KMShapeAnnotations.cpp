/*
 * Builds the map layers of shape and point annotations on demand and passes their looks through to
 * them. layer() returns the layer already held, else makes one and stores it with the base class's
 * setter. The colour, width and image accessors go through layer(), so even reading one can create
 * the layer. Dropping the layer with null also drops the looks set on it, since they are kept
 * there and not in the annotation.
 */
#include "map/KMShapeAnnotations.h"

#include <cmath>

#include "map/KMMapView.h"
#include "platform/ui/views/Screen.h"

platform::ClassInfo& KMShapeAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMShapeAnnotation", &KMAnnotation::staticClassInfo());
  return info;
}
platform::ClassInfo& KMPolylineAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMPolylineAnnotation", &KMShapeAnnotation::staticClassInfo());
  return info;
}
platform::ClassInfo& KMPolygonAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMPolygonAnnotation", &KMShapeAnnotation::staticClassInfo());
  return info;
}
platform::ClassInfo& KMPointAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMPointAnnotation", &KMAnnotation::staticClassInfo());
  return info;
}

// --- Shape annotation

KMShapeAnnotation::KMShapeAnnotation(const std::shared_ptr<KMMapView>& mapView,
                                     std::vector<platform::Coordinate> points)
    : KMAnnotation(mapView, points.empty() ? platform::Coordinate{0, 0} : points.front(), std::nullopt),
      points_(std::move(points)) {
  // Uses the member, because the parameter has been moved from by now. The base class is
  // initialised before points_, so it could still read points.front().
  setBoundingBoxFromLocations(points_);
}

KMShapeAnnotation::KMShapeAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
                                     const std::optional<std::string>& title)
    : KMShapeAnnotation(mapView, std::vector<platform::Coordinate>{}) {
  (void)coordinate, (void)title;
}

// Null when layer() has nothing to give, as without a map view, or holds something other than a
// KMShape. The setters below then do nothing.
std::shared_ptr<KMShape> KMShapeAnnotation::shape() { return std::dynamic_pointer_cast<KMShape>(layer()); }

std::optional<platform::Color> KMShapeAnnotation::lineColor() {
  auto s = shape();
  return s ? s->lineColor() : std::nullopt;
}
void KMShapeAnnotation::setLineColor(const std::optional<platform::Color>& color) {
  if (auto s = shape()) s->setLineColor(color);
}
double KMShapeAnnotation::lineWidth() {
  auto s = shape();
  return s ? s->lineWidth() : 0;
}
void KMShapeAnnotation::setLineWidth(double width) {
  if (auto s = shape()) s->setLineWidth(static_cast<float>(width));
}
std::optional<platform::Color> KMShapeAnnotation::fillColor() {
  auto s = shape();
  return s ? s->fillColor() : std::nullopt;
}
void KMShapeAnnotation::setFillColor(const std::optional<platform::Color>& color) {
  if (auto s = shape()) s->setFillColor(color);
}

// The call names the base class because the subclasses' setLayer overrides lead here; a plain
// virtual call would recurse without end.
void KMShapeAnnotation::acceptOnlyNull(const std::shared_ptr<KMMapLayer>& layer) {
  if (!layer) KMAnnotation::setLayer(nullptr);
}

// Without a map view nothing is stored, so a later call tries again.
std::shared_ptr<KMMapLayer> KMShapeAnnotation::outlineLayer(const std::function<void(KMShape&)>& finish) {
  if (auto held = currentLayer()) return held;
  auto map = mapView();
  if (!map) return nullptr;
  auto s = KMShape::create(map);
  // Batching holds the geometry back until the outline and the work of `finish` are in, instead of
  // recalculating for each point.
  s->performBatchOperations([&](KMShape& shape) {
    shape.moveToCoordinate(coordinate());
    for (const auto& p : points()) shape.addLineToCoordinate(p);
    if (finish) finish(shape);
  });
  // The subclasses' own setLayer would ignore a layer that is not null.
  KMAnnotation::setLayer(s);
  return s;
}

// --- Polyline and polygon

std::shared_ptr<KMMapLayer> KMPolylineAnnotation::layer() { return outlineLayer({}); }

KMPolygonAnnotation::KMPolygonAnnotation(const std::shared_ptr<KMMapView>& mapView,
                                         std::vector<platform::Coordinate> points,
                                         std::optional<std::vector<Ptr>> interiorPolygons)
    : KMShapeAnnotation(mapView, std::move(points)), interiorPolygons_(std::move(interiorPolygons)) {}

std::shared_ptr<KMMapLayer> KMPolygonAnnotation::layer() {
  return outlineLayer([&](KMShape& shape) {
    // Must come before the holes, while the outline is still the part being drawn.
    shape.closePath();
    // A missing list leaves fill and rule as the shape has them; an empty list goes on and gets
    // the fill.
    if (!interiorPolygons_) return;
    for (const auto& hole : *interiorPolygons_) {
      if (!hole) continue;
      shape.moveToCoordinate(hole->coordinate());
      for (const auto& p : hole->points()) shape.addLineToCoordinate(p);
      // Closed by hand, since closePath() leads back to the shape's first point, which lies on the
      // outer outline.
      shape.addLineToCoordinate(hole->coordinate());
    }
    shape.setFillColor(platform::Color{0, 0, 1, 0.2f});
    // A spot inside a hole is enclosed by two outlines, an even number, and so stays unfilled.
    shape.setFillRule(platform::FillRule::EvenOdd);
  });
}

// --- Point

std::shared_ptr<KMMapLayer> KMPointAnnotation::layer() {
  if (auto held = currentLayer()) return held;
  std::optional<platform::Color> tint;
  auto map = mapView();
  // Otherwise the tint stays unset and the marker is made without one.
  if (map && platform::hasNewerLook()) tint = map->tintColor();
  auto marker = KMMarker::kartmapMarker(std::nullopt, tint, KMMarker::kSizeMedium);
  marker->setCanShowCallout(true);
  KMAnnotation::setLayer(marker);
  return marker;
}

void KMPointAnnotation::setLayer(const std::shared_ptr<KMMapLayer>& layer) {
  if (!layer) KMAnnotation::setLayer(nullptr);
}

// Builds the marker when none is held yet.
platform::ImagePtr KMPointAnnotation::image() {
  auto l = layer();
  return l ? l->contents() : nullptr;
}

void KMPointAnnotation::setImage(const platform::ImagePtr& image) {
  if (auto marker = std::dynamic_pointer_cast<KMMarker>(layer())) marker->replaceUIImage(image);
}
