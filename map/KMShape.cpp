#include "map/KMShape.h"

#include <cmath>
#include <limits>

#include "map/KMAnnotation.h"
#include "map/KMMapView.h"
#include "map/KMProjection.h"
#include "platform/layers/Animation.h"
#include "platform/ui/views/Screen.h"

namespace {

constexpr double kNone = std::numeric_limits<double>::infinity();

/// The shape's own sublayer: it never animates implicitly either.
class KMShapePathLayer : public platform::ShapeLayer {
  PLATFORM_LAYER(KMShapePathLayer)
 public:
  KMShapePathLayer() = default;
  platform::ActionPtr actionForKey(const std::string& key) override {
    (void)key;
    return nullptr;
  }
};

bool isFinite(KMMercatorPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

void addEasedAnimation(platform::Layer& layer, const std::string& keyPath, platform::AnimationValue from,
                       platform::AnimationValue to, const std::string& key) {
  auto a = platform::BasicAnimation::animationWithKeyPath(keyPath);
  a->setFromValue(std::move(from));
  a->setToValue(std::move(to));
  a->setTimingFunction(platform::TimingFunction::easeInEaseOut());
  a->setRepeatCount(0);
  a->setAutoreverses(false);
  layer.addAnimation(a, key);
}

}  // namespace

platform::ClassInfo& KMShape::staticClassInfo() {
  static platform::ClassInfo info("KMShape", &KMMapLayer::staticClassInfo());
  return info;
}

std::shared_ptr<KMShape> KMShape::create(const std::shared_ptr<KMMapView>& mapView) {
  auto shape = std::make_shared<KMShape>(Passkey{}, mapView);
  shape->addSublayer(shape->shapeLayer_);
  return shape;
}

KMShape::KMShape(Passkey, const std::shared_ptr<KMMapView>& mapView)
    : mapView_(mapView), shapeLayer_(std::make_shared<KMShapePathLayer>()) {
  const double scale = platform::Screen::mainScreen().scale();
  shapeLayer_->setRasterizationScale(scale);
  setContentsScale(scale);
  shapeLayer_->setLineWidth(2);
  shapeLayer_->setLineCap(platform::LineCap::Butt);
  shapeLayer_->setLineJoin(platform::LineJoin::Miter);
  shapeLayer_->setStrokeColor(platform::Color::black());
  shapeLayer_->setFillColor(platform::Color::clear());
  shapeLayer_->setShadowRadius(0);
  shapeLayer_->setShadowOpacity(0);
  shapeLayer_->setShadowOffset({0, 0});
  setMasksToBounds(false);
}

platform::ActionPtr KMShape::actionForKey(const std::string& key) {
  (void)key;
  return nullptr;
}

// --- Path building

void KMShape::moveToProjectedPoint(KMMercatorPoint point) { addCurveToProjectedPoint(point, {}, {}, false); }

void KMShape::addLineToProjectedPoint(KMMercatorPoint point) {
  addCurveToProjectedPoint(point, {kNone, kNone}, {kNone, kNone}, true);
}

void KMShape::addCurveToProjectedPoint(KMMercatorPoint point, KMMercatorPoint control1, KMMercatorPoint control2) {
  addCurveToProjectedPoint(point, control1, control2, true);
}

void KMShape::addQuadCurveToProjectedPoint(KMMercatorPoint point, KMMercatorPoint control) {
  addCurveToProjectedPoint(point, control, {kNone, kNone}, true);
}

namespace {
KMMercatorPoint project(const std::weak_ptr<KMMapView>& map, platform::Coordinate c) {
  auto m = map.lock();
  if (!m || !m->projection()) return {kNone, kNone};
  return m->coordinateToProjectedPoint(c);
}
}  // namespace

void KMShape::moveToCoordinate(platform::Coordinate c) { moveToProjectedPoint(project(mapView_, c)); }

void KMShape::addLineToCoordinate(platform::Coordinate c) { addLineToProjectedPoint(project(mapView_, c)); }

void KMShape::addCurveToCoordinate(platform::Coordinate c, platform::Coordinate control1,
                                   platform::Coordinate control2) {
  addCurveToProjectedPoint(project(mapView_, c), project(mapView_, control1), project(mapView_, control2));
}

void KMShape::addQuadCurveToCoordinate(platform::Coordinate c, platform::Coordinate control) {
  addQuadCurveToProjectedPoint(project(mapView_, c), project(mapView_, control));
}

void KMShape::moveToScreenPoint(platform::Point p) {
  auto m = mapView_.lock();
  moveToProjectedPoint(m ? m->pixelToProjectedPoint(p) : KMMercatorPoint{kNone, kNone});
}

void KMShape::addLineToScreenPoint(platform::Point p) {
  auto m = mapView_.lock();
  addLineToProjectedPoint(m ? m->pixelToProjectedPoint(p) : KMMercatorPoint{kNone, kNone});
}

void KMShape::addCurveToProjectedPoint(KMMercatorPoint point, KMMercatorPoint control1, KMMercatorPoint control2,
                                       bool drawing) {
  auto map = mapView_.lock();
  // A point that is not finite (or a finite control point that is not)
  // would put NaN into the path and the layer: it is left out.
  if (!map || !isFinite(point)) return;
  const bool line = control1.x == kNone && control2.x == kNone;
  const bool quad = !line && control2.x == kNone;
  if (drawing && !line && (!isFinite(control1) || (!quad && !isFinite(control2)))) return;
  // The point is kept as a coordinate.
  points_.push_back(map->projectedPointToCoordinate(point));
  if (isFirstPoint_) {
    // The first point anchors the shape: its projected location and position.
    isFirstPoint_ = false;
    setProjectedLocation(point);
    platform::Layer::setPosition(map->projectedPointToPixel(point));
    bezierPath_.moveTo({0, 0});
  } else {
    // Later points join the path in metres from the first (y upwards on the map).
    const KMMercatorPoint o = projectedLocation();
    const auto local = [&](KMMercatorPoint q) { return platform::Point{q.x - o.x, -(q.y - o.y)}; };
    if (!drawing) {
      bezierPath_.moveTo(local(point));
    } else if (line) {
      bezierPath_.lineTo(local(point));
    } else if (!quad) {
      bezierPath_.curveTo(local(point), local(control1), local(control2));
    } else {
      bezierPath_.quadCurveTo(local(point), local(control1));
    }
    lastScale_ = 0;
    recalculateGeometryAnimated(false);
  }
  setNeedsDisplay();
}

void KMShape::closePath() {
  if (points_.empty()) return;
  addLineToCoordinate(points_.front());
}

void KMShape::performBatchOperations(const std::function<void(KMShape&)>& block) {
  ignorePathUpdates_ = true;
  if (block) block(*this);
  ignorePathUpdates_ = false;
  lastScale_ = 0;
  recalculateGeometryAnimated(false);
}

// --- Geometry

void KMShape::recalculateGeometryAnimated(bool animated) {
  // Not during a batch, and not again from within itself.
  if (ignorePathUpdates_ || recalculating_) return;
  auto map = mapView_.lock();
  if (!map) return;
  recalculating_ = true;
  // Points per metre at the current zoom.
  const auto scale = static_cast<float>(1 / map->metersPerPixel());
  // The line width, in metres when it scales with the map.
  const double width = scaleLineWidth_ ? double(lineWidth_) * scale : double(lineWidth_);
  shapeLayer_->setLineWidth(std::max(0.0, width));
  // The fill pattern.
  if (fillPatternImage_) shapeLayer_->setFillColor(platform::Color::withPatternImage(fillPatternImage_));
  // The dashes, scaled with the map when asked.
  if (lineDashLengths_) {
    std::vector<double> dashes;
    for (double d : *lineDashLengths_) dashes.push_back(scaleLineDash_ ? double(float(d * scale)) : d);
    shapeLayer_->setLineDashPattern(std::move(dashes));
  }
  // The path in points, made again only when the scale changed, and its
  // extent with the line and the shadow.
  const platform::Rect oldNonClipped = nonClippedBounds_;
  if (scale != lastScale_) {
    lastScale_ = scale;
    platform::Path scaled = bezierPath_.transformed(platform::AffineTransform::scale(scale, scale));
    if (animated) addEasedAnimation(*shapeLayer_, "path", shapeLayer_->path(), scaled, "animatePath");
    shapeLayer_->setPath(scaled);
    const double grow = std::max(0.0, width) + 2 * shapeLayer_->shadowRadius();
    platform::Rect extent = scaled.bounds();
    if (extent.isNull() || !extent.isFinite()) extent = {};
    nonClippedBounds_ = {extent.origin.x - grow, extent.origin.y - grow, extent.size.width + 2 * grow,
                         extent.size.height + 2 * grow};
  }
  // The extent clipped to the view and its margin, about the annotation's position.
  auto a = annotation();
  const platform::Point at = a ? a->position() : position();
  const platform::Rect b = map->bounds();
  double rx = nonClippedBounds_.origin.x, ry = nonClippedBounds_.origin.y;
  double rw = nonClippedBounds_.size.width, rh = nonClippedBounds_.size.height;
  const auto top = static_cast<float>(ry + at.y - b.origin.y + kClipMargin);
  if (top < 0) ry -= top, rh += top;
  const auto left = static_cast<float>(rx + at.x - b.origin.x + kClipMargin);
  if (left < 0) rx -= left, rw += left;
  const auto bottom = static_cast<float>(at.y + ry + rh - b.origin.y - b.size.height - kClipMargin);
  if (bottom > 0) rh -= bottom;
  const auto right = static_cast<float>(at.x + rx + rw - b.origin.x - b.size.width - kClipMargin);
  if (right > 0) rw -= right;
  // The layer moves to the position.
  if (animated) addEasedAnimation(*this, "position", position(), at, "animatePosition");
  platform::Layer::setPosition(at);
  // The clipped extent becomes the bounds and the anchor. A path wholly outside the view and its margin clips to
  // nothing: the layer stays empty and keeps its last anchor, instead of an anchor divided by a zero or negative size.
  const bool empty = !(rw > 0 && rh > 0);
  shapeLayer_->setHidden(empty);
  platform::Rect r{rx, ry, 0, 0};
  if (!empty) {
    r = {rx, ry, rw, rh};
    if (animated) {
      addEasedAnimation(*this, "bounds", oldNonClipped, nonClippedBounds_, "animateBounds");
      const auto ratio = [](const platform::Rect& q) {
        return platform::Point{-q.origin.x / q.size.width, -q.origin.y / q.size.height};
      };
      if (oldNonClipped.size.width > 0 && oldNonClipped.size.height > 0 && nonClippedBounds_.size.width > 0 &&
          nonClippedBounds_.size.height > 0) {
        addEasedAnimation(*this, "anchorPoint", ratio(oldNonClipped), ratio(nonClippedBounds_), "animateAnchorPoint");
      }
    }
    setAnchorPoint({-rx / rw, -ry / rh});
  }
  setBounds(r);
  previousBounds_ = r;
  // The annotation follows the first point and takes the box of all of them.
  if (a && !points_.empty()) {
    a->setCoordinate(points_.front());
    a->setBoundingBoxFromLocations(points_);
  }
  recalculating_ = false;
}

void KMShape::setPosition(platform::Point position, bool animated) {
  if (position == this->position() && bounds() == previousBounds_) return;
  if (!annotation()) platform::Layer::setPosition(position);
  recalculateGeometryAnimated(animated);
}

void KMShape::setAnnotation(const std::shared_ptr<KMAnnotation>& annotation) {
  if (!annotation) return;
  KMMapLayer::setAnnotation(annotation);
  recalculateGeometryAnimated(false);
}

// --- Looks

void KMShape::setLineWidth(float width) {
  lineWidth_ = width;
  lastScale_ = 0;
  recalculateGeometryAnimated(false);
}

void KMShape::setLineColor(const std::optional<platform::Color>& color) {
  if (shapeLayer_->strokeColor() == color) return;
  shapeLayer_->setStrokeColor(color);
  setNeedsDisplay();
}

void KMShape::setFillColor(const std::optional<platform::Color>& color) {
  if (shapeLayer_->fillColor() == color) return;
  shapeLayer_->setFillColor(color);
  setNeedsDisplay();
}

void KMShape::setFillPatternImage(const platform::ImagePtr& image) {
  if (image) setFillColor(std::nullopt);
  if (image == fillPatternImage_) return;
  fillPatternImage_ = image;
  recalculateGeometryAnimated(false);
}

void KMShape::setLineCap(platform::LineCap cap) {
  shapeLayer_->setLineCap(cap);
  setNeedsDisplay();
}

void KMShape::setLineJoin(platform::LineJoin join) {
  shapeLayer_->setLineJoin(join);
  setNeedsDisplay();
}

void KMShape::setShadowBlur(double blur) {
  shapeLayer_->setShadowRadius(blur);
  setNeedsDisplay();
}

void KMShape::setShadowOffset(platform::Size offset) {
  shapeLayer_->setShadowOffset(offset);
  setNeedsDisplay();
}

void KMShape::setEnableShadow(bool enable) {
  shapeLayer_->setShadowOpacity(enable ? 1 : 0);
  shapeLayer_->setShouldRasterize(!enable);
}

// --- Hit testing

bool KMShape::containsPoint(platform::Point point) const {
  const auto& fill = shapeLayer_->fillColor();
  const platform::Path& path = shapeLayer_->path();
  // A filled shape is hit inside its fill.
  if (fill && *fill != platform::Color::clear()) return path.contains(point, shapeLayer_->fillRule());
  // Else on its line, ...
  if (additionalTouchPadding_ == 0) return path.strokeContains(point);
  // ... widened to the touch padding when there is one.
  platform::StrokeStyle style;
  style.lineWidth = std::max(additionalTouchPadding_, shapeLayer_->lineWidth());
  if (!(style.lineWidth > 0) || !std::isfinite(style.lineWidth)) return false;
  style.cap = platform::LineCap::Butt;
  style.join = platform::LineJoin::Miter;
  return path.strokeContains(point, style);
}
