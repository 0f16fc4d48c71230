#pragma once
// A map layer that draws a circle of a radius in metres around its position,
// redrawn for the map's scale and the latitude's Mercator stretch whenever
// the circle moves or its radius, line or colours change. The map screen
// shows the accuracy of the user's position with it.
//
//   auto accuracy = KMCircle::create(map, 35.0);
//   accuracy->setFillColor(platform::Color{0.1f, 0.4f, 0.9f, 0.1f});
//
// The circle holds its map view weakly (the map view holds the annotations
// that hold their layers). A negative radius draws nothing.

#include <memory>
#include <optional>

#include "map/KMMapLayer.h"
#include "platform/core/Color.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Path.h"
#include "platform/layers/ShapeLayer.h"

class KMMapView;

class KMCircle : public KMMapLayer {
  PLATFORM_OBJECT(KMCircle)
  PLATFORM_LAYER(KMCircle)
  struct Passkey {};

 public:
  static std::shared_ptr<KMCircle> create(const std::shared_ptr<KMMapView>& mapView, double radiusInMeters);
  KMCircle(Passkey, const std::shared_ptr<KMMapView>& mapView, double radiusInMeters);

  std::shared_ptr<KMMapView> mapView() const { return mapView_.lock(); }
  const std::shared_ptr<platform::ShapeLayer>& shapeLayer() const { return shapeLayer_; }
  void setShapeLayer(std::shared_ptr<platform::ShapeLayer> layer) { shapeLayer_ = std::move(layer); }

  /// The colour setters redraw only for a different colour.
  const std::optional<platform::Color>& lineColor() const { return lineColor_; }
  void setLineColor(const std::optional<platform::Color>& color);
  const std::optional<platform::Color>& fillColor() const { return fillColor_; }
  void setFillColor(const std::optional<platform::Color>& color);
  const platform::ImagePtr& fillPatternImage() const { return fillPatternImage_; }
  /// An image first clears the fill colour.
  void setFillPatternImage(const platform::ImagePtr& image);
  double radiusInMeters() const { return radiusInMeters_; }
  void setRadiusInMeters(double radius);
  double lineWidthInPixels() const { return lineWidthInPixels_; }
  void setLineWidthInPixels(double width);
  bool scaleLineWidth() const { return scaleLineWidth_; }
  void setScaleLineWidth(bool scale) { scaleLineWidth_ = scale; }
  const platform::Path& circlePath() const { return circlePath_; }

  using KMMapLayer::setPosition;
  void setPosition(platform::Point position, bool animated) override;
  void setAnnotation(const std::shared_ptr<KMAnnotation>& annotation) override;
  /// With a clear fill only the ring counts; else the inside.
  bool containsPoint(platform::Point point) const override;
  bool containsPointIsBounds() const override { return false; }

  void updateCirclePathAnimated(bool animated);

 private:
  std::weak_ptr<KMMapView> mapView_;
  std::shared_ptr<platform::ShapeLayer> shapeLayer_;
  std::optional<platform::Color> lineColor_ = platform::Color::black();
  std::optional<platform::Color> fillColor_ = platform::Color{0, 0, 1, 0.25f};
  double radiusInMeters_ = 0;
  double lineWidthInPixels_ = 2;
  bool scaleLineWidth_ = false;
  platform::Path circlePath_;
  platform::ImagePtr fillPatternImage_;
};
