#pragma once
// A layer that draws a path on the map: lines and curves collected in
// projected metres, kept relative to the first point, rescaled to screen
// points only when the map's scale changes, and with its bounds clipped to
// the visible area plus 150 points, so that a long trail never needs a layer
// much larger than the screen.
//
//   auto trail = KMShape::create(map);
//   trail->performBatchOperations([&](KMShape& s) {
//     for (const auto& c : points) s.addLineToCoordinate(c);
//   });
//   trail->setLineColor(platform::Color{0.9f, 0.2f, 0.1f, 1});
//   annotation->setLayer(trail);
//
// Points that are not finite are ignored. Main-thread object, no locks.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "map/KMMapLayer.h"
#include "platform/core/Color.h"
#include "platform/graphics/Path.h"
#include "platform/layers/ShapeLayer.h"
#include "platform/location/Location.h"

class KMMapView;

class KMShape : public KMMapLayer {
  PLATFORM_OBJECT(KMShape)
  PLATFORM_LAYER(KMShape)
  struct Passkey {};

 public:
  /// The margin beyond the map view's bounds that the layer's bounds may reach (points).
  static constexpr double kClipMargin = 150;

  static std::shared_ptr<KMShape> create(const std::shared_ptr<KMMapView>& mapView);
  KMShape(Passkey, const std::shared_ptr<KMMapView>& mapView);

  // Path building; the first point fixes the shape's origin and position.
  void moveToProjectedPoint(KMMercatorPoint point);
  void addLineToProjectedPoint(KMMercatorPoint point);
  void addCurveToProjectedPoint(KMMercatorPoint point, KMMercatorPoint control1, KMMercatorPoint control2);
  void addQuadCurveToProjectedPoint(KMMercatorPoint point, KMMercatorPoint control);
  void moveToCoordinate(platform::Coordinate coordinate);
  void addLineToCoordinate(platform::Coordinate coordinate);
  void addCurveToCoordinate(platform::Coordinate coordinate, platform::Coordinate control1,
                            platform::Coordinate control2);
  void addQuadCurveToCoordinate(platform::Coordinate coordinate, platform::Coordinate control);
  void moveToScreenPoint(platform::Point point);
  void addLineToScreenPoint(platform::Point point);
  /// The one all the others end in: control points at +infinity stand for
  /// none (a line with both, a quadratic curve with the second).
  void addCurveToProjectedPoint(KMMercatorPoint point, KMMercatorPoint control1, KMMercatorPoint control2,
                                bool drawing);
  /// A line back to the first point; nothing on an empty shape.
  void closePath();
  /// Runs the block with the geometry's recalculation held back, then once.
  void performBatchOperations(const std::function<void(KMShape&)>& block);
  void recalculateGeometryAnimated(bool animated);

  /// Every point added, as coordinates.
  const std::vector<platform::Coordinate>& points() const { return points_; }
  /// The path in projected metres relative to the first point, y down.
  const platform::Path& bezierPath() const { return bezierPath_; }
  const std::shared_ptr<platform::ShapeLayer>& shapeLayer() const { return shapeLayer_; }
  std::shared_ptr<KMMapView> mapView() const { return mapView_.lock(); }

  float lineWidth() const { return lineWidth_; }
  void setLineWidth(float width);
  bool scaleLineWidth() const { return scaleLineWidth_; }
  void setScaleLineWidth(bool scale) { scaleLineWidth_ = scale; }
  bool scaleLineDash() const { return scaleLineDash_; }
  void setScaleLineDash(bool scale) { scaleLineDash_ = scale; }
  /// The shape keeps its own copy; applied at the next recalculation.
  const std::optional<std::vector<double>>& lineDashLengths() const { return lineDashLengths_; }
  void setLineDashLengths(std::optional<std::vector<double>> lengths) { lineDashLengths_ = std::move(lengths); }
  std::optional<platform::Color> lineColor() const { return shapeLayer_->strokeColor(); }
  void setLineColor(const std::optional<platform::Color>& color);
  std::optional<platform::Color> fillColor() const { return shapeLayer_->fillColor(); }
  void setFillColor(const std::optional<platform::Color>& color);
  const platform::ImagePtr& fillPatternImage() const { return fillPatternImage_; }
  /// An image first clears the fill colour.
  void setFillPatternImage(const platform::ImagePtr& image);
  platform::LineCap lineCap() const { return shapeLayer_->lineCap(); }
  void setLineCap(platform::LineCap cap);
  platform::LineJoin lineJoin() const { return shapeLayer_->lineJoin(); }
  void setLineJoin(platform::LineJoin join);
  double shadowBlur() const { return shapeLayer_->shadowRadius(); }
  void setShadowBlur(double blur);
  platform::Size shadowOffset() const { return shapeLayer_->shadowOffset(); }
  void setShadowOffset(platform::Size offset);
  platform::FillRule fillRule() const { return shapeLayer_->fillRule(); }
  void setFillRule(platform::FillRule rule) { shapeLayer_->setFillRule(rule); }
  double lineDashPhase() const { return shapeLayer_->lineDashPhase(); }
  void setLineDashPhase(double phase) { shapeLayer_->setLineDashPhase(phase); }
  bool enableShadow() const { return shapeLayer_->shadowOpacity() > 0; }
  void setEnableShadow(bool enable);
  double additionalTouchPadding() const { return additionalTouchPadding_; }
  void setAdditionalTouchPadding(double padding) { additionalTouchPadding_ = padding; }

  /// With a fill: inside the path (by the fill rule); without: on the
  /// stroke, widened to the touch padding when there is one.
  bool containsPoint(platform::Point point) const override;
  bool containsPointIsBounds() const override { return false; }
  /// Re-derives the geometry unless position and bounds are as last set.
  using KMMapLayer::setPosition;
  void setPosition(platform::Point position, bool animated) override;
  /// Null is ignored.
  void setAnnotation(const std::shared_ptr<KMAnnotation>& annotation) override;
  /// None: the shape never animates implicitly.
  platform::ActionPtr actionForKey(const std::string& key) override;

  platform::Rect nonClippedBounds() const { return nonClippedBounds_; }

 private:
  std::weak_ptr<KMMapView> mapView_;
  float lineWidth_ = 2;
  std::optional<std::vector<double>> lineDashLengths_;
  bool scaleLineWidth_ = false;
  bool scaleLineDash_ = false;
  bool isFirstPoint_ = true;
  bool ignorePathUpdates_ = false;
  bool recalculating_ = false;
  float lastScale_ = 0;
  platform::Rect nonClippedBounds_{};
  platform::Rect previousBounds_{};
  std::shared_ptr<platform::ShapeLayer> shapeLayer_;
  platform::Path bezierPath_;
  std::vector<platform::Coordinate> points_;
  platform::ImagePtr fillPatternImage_;
  double additionalTouchPadding_ = 0;
};
