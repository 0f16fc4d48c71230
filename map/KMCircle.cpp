#include "map/KMCircle.h"

#include <cmath>
#include <numbers>

#include "map/KMAnnotation.h"
#include "map/KMMapView.h"
#include "platform/layers/Animation.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"

platform::ClassInfo& KMCircle::staticClassInfo() {
  static platform::ClassInfo info("KMCircle", &KMMapLayer::staticClassInfo());
  return info;
}

std::shared_ptr<KMCircle> KMCircle::create(const std::shared_ptr<KMMapView>& mapView, double radiusInMeters) {
  auto circle = std::make_shared<KMCircle>(Passkey{}, mapView, radiusInMeters);
  circle->addSublayer(circle->shapeLayer_);
  circle->updateCirclePathAnimated(false);
  circle->setMasksToBounds(false);
  return circle;
}

KMCircle::KMCircle(Passkey, const std::shared_ptr<KMMapView>& mapView, double radiusInMeters)
    : mapView_(mapView), shapeLayer_(std::make_shared<platform::ShapeLayer>()), radiusInMeters_(radiusInMeters) {}

void KMCircle::setLineColor(const std::optional<platform::Color>& color) {
  if (color == lineColor_) return;
  lineColor_ = color;
  updateCirclePathAnimated(false);
}

void KMCircle::setFillColor(const std::optional<platform::Color>& color) {
  if (color == fillColor_) return;
  fillColor_ = color;
  updateCirclePathAnimated(false);
}

void KMCircle::setFillPatternImage(const platform::ImagePtr& image) {
  if (image) fillColor_.reset();
  if (image == fillPatternImage_) return;
  fillPatternImage_ = image;
  updateCirclePathAnimated(false);
}

void KMCircle::setRadiusInMeters(double radius) {
  radiusInMeters_ = radius;
  updateCirclePathAnimated(false);
}

void KMCircle::setLineWidthInPixels(double width) {
  lineWidthInPixels_ = width;
  updateCirclePathAnimated(false);
}

void KMCircle::setPosition(platform::Point position, bool animated) {
  platform::Layer::setPosition(position);
  updateCirclePathAnimated(animated);
}

void KMCircle::setAnnotation(const std::shared_ptr<KMAnnotation>& annotation) {
  KMMapLayer::setAnnotation(annotation);
  updateCirclePathAnimated(false);
}

void KMCircle::updateCirclePathAnimated(bool animated) {
  auto map = mapView_.lock();
  if (!map) return;
  // The circle stands where its annotation is projected.
  if (auto a = annotation()) setProjectedLocation(a->projectedLocation());
  // The radius in points: metres stretched by the Mercator scale at the latitude.
  const double latitude = map->projectedPointToCoordinate(projectedLocation()).latitude;
  double r = radiusInMeters_ / std::cos(latitude * std::numbers::pi / 180) / map->metersPerPixel();
  // A negative radius draws nothing; a radius that is not finite (at a pole,
  // or not a number) leaves the last circle.
  if (!std::isfinite(r)) return;
  r = std::max(0.0, r);
  const double width = std::isfinite(lineWidthInPixels_) ? std::max(0.0, lineWidthInPixels_) : 0;
  // The bounds hold the circle and its line, with room to spare.
  const platform::Point p = position();
  const platform::Rect square{p.x - r, p.y - r, 2 * r, 2 * r};
  const double grow = 2 - std::floor(static_cast<float>(-width / 2));
  setBounds(
      {square.origin.x - grow, square.origin.y - grow, square.size.width + 2 * grow, square.size.height + 2 * grow});
  // The circle's path, centred on the position.
  platform::Path path;
  path.addEllipse(square);
  // An animated change moves from the old path to the new one.
  if (animated) {
    auto a = platform::BasicAnimation::animationWithKeyPath("path");
    a->setFromValue(shapeLayer_->path());
    a->setToValue(path);
    a->setDuration(platform::Transaction::animationDuration());
    shapeLayer_->addAnimation(a, "animatePath");
  }
  circlePath_ = path;
  // The path and its fill and line.
  shapeLayer_->setPath(std::move(path));
  shapeLayer_->setFillColor(fillPatternImage_ ? platform::Color::withPatternImage(fillPatternImage_) : fillColor_);
  shapeLayer_->setStrokeColor(lineColor_);
  shapeLayer_->setLineWidth(width);
}

bool KMCircle::containsPoint(platform::Point point) const {
  const platform::Path& path = shapeLayer_->path();
  if (fillColor_ == platform::Color::clear()) return path.strokeContains(point);
  return path.contains(point, shapeLayer_->fillRule());
}
