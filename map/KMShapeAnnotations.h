#pragma once
// Annotations that bring their own layers: an annotation made from a list of
// locations (the base), a polyline and a polygon drawn by a KMShape, and a
// point drawn by the hosted default pin.
//
//   auto trail = std::make_shared<KMPolylineAnnotation>(map, coordinates);
//   map->addAnnotation(trail);         // its layer is built when first asked
//
// Their layers are built on first request and kept; setLayer accepts only
// null, which makes the next request build a new one.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMMarker.h"
#include "map/KMShape.h"

class KMShapeAnnotation : public KMAnnotation {
  PLATFORM_OBJECT(KMShapeAnnotation)
 public:
  /// At the first location (0, 0 without one), its box around them all.
  KMShapeAnnotation(const std::shared_ptr<KMMapView>& mapView, std::vector<platform::Coordinate> points);
  /// The coordinate and title are not used: an annotation without points.
  KMShapeAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
                    const std::optional<std::string>& title);

  const std::vector<platform::Coordinate>& points() const { return points_; }

  // The looks of the layer (a KMShape), read and written there.
  std::optional<platform::Color> lineColor();
  void setLineColor(const std::optional<platform::Color>& color);
  double lineWidth();
  void setLineWidth(double width);
  std::optional<platform::Color> fillColor();
  void setFillColor(const std::optional<platform::Color>& color);

 protected:
  std::shared_ptr<KMShape> shape();
  /// Only null: the next layer() builds the layer again.
  void acceptOnlyNull(const std::shared_ptr<KMMapLayer>& layer);
  /// The layer held, else a new shape through the points from the coordinate,
  /// finished by `finish`; none without a map view.
  std::shared_ptr<KMMapLayer> outlineLayer(const std::function<void(KMShape&)>& finish);

 private:
  std::vector<platform::Coordinate> points_;
};

class KMPolylineAnnotation : public KMShapeAnnotation {
  PLATFORM_OBJECT(KMPolylineAnnotation)
 public:
  using KMShapeAnnotation::KMShapeAnnotation;
  std::shared_ptr<KMMapLayer> layer() override;
  void setLayer(const std::shared_ptr<KMMapLayer>& layer) override { acceptOnlyNull(layer); }
};

class KMPolygonAnnotation : public KMShapeAnnotation {
  PLATFORM_OBJECT(KMPolygonAnnotation)
 public:
  using Ptr = std::shared_ptr<KMPolygonAnnotation>;
  KMPolygonAnnotation(const std::shared_ptr<KMMapView>& mapView, std::vector<platform::Coordinate> points)
      : KMPolygonAnnotation(mapView, std::move(points), std::nullopt) {}
  /// With interior polygons (even none) the polygon is filled translucent
  /// blue by the even-odd rule, so that they show as holes.
  KMPolygonAnnotation(const std::shared_ptr<KMMapView>& mapView, std::vector<platform::Coordinate> points,
                      std::optional<std::vector<Ptr>> interiorPolygons);

  const std::optional<std::vector<Ptr>>& interiorPolygons() const { return interiorPolygons_; }
  std::shared_ptr<KMMapLayer> layer() override;
  void setLayer(const std::shared_ptr<KMMapLayer>& layer) override { acceptOnlyNull(layer); }

 private:
  std::optional<std::vector<Ptr>> interiorPolygons_;
};

class KMPointAnnotation : public KMAnnotation {
  PLATFORM_OBJECT(KMPointAnnotation)
 public:
  using KMAnnotation::KMAnnotation;
  /// The hosted default pin in the map view's tint (newer looks), able to
  /// show a callout.
  std::shared_ptr<KMMapLayer> layer() override;
  void setLayer(const std::shared_ptr<KMMapLayer>& layer) override;
  platform::ImagePtr image();
  void setImage(const platform::ImagePtr& image);
};
