#pragma once
// The annotation marking the device's position on a map view: it keeps the
// latest accepted fix and heading (observable under "location" and
// "heading") and draws itself as a white-ringed dot in the map view's tint
// colour whose centre pulses slowly, unless the map view's delegate gives a
// layer of its own for it. The map view makes it when it starts showing the
// user's position (KMMapView::setShowsUserLocation).
//
//   auto user = KMUserLocation::create(map, {FLT_MAX, FLT_MAX}, std::nullopt);
//   user->setLocation(fix);    // ignored at distance 0 or on the equator or meridian
//
// Main thread.

#include <memory>
#include <optional>
#include <string>

#include "map/KMAnnotation.h"
#include "platform/layers/Layer.h"
#include "platform/location/Location.h"
#include "platform/runtime/Observable.h"

class KMMapLayer;

class KMUserLocation : public KMAnnotation {
  PLATFORM_OBJECT(KMUserLocation)

 public:
  static constexpr const char* kAnnotationType = "KMUserLocationAnnotation";
  /// The default marker: a 36-point image holding a 24-point white disc, with
  /// a 16.8-point tinted centre pulsing from scale 1 to 0.8 over 1.5 s.
  static constexpr double kMarkerSide = 36, kDiscSide = 24, kCentreSide = 16.8;
  static constexpr double kPulseDuration = 1.5, kPulseDelay = 1;
  static constexpr const char* kPulseKey = "animateTransform";

  static std::shared_ptr<KMUserLocation> create(const std::shared_ptr<KMMapView>& mapView,
                                                platform::Coordinate coordinate, std::optional<std::string> title);
  KMUserLocation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
                 std::optional<std::string> title);

  const std::optional<platform::Location>& location() const { return location_; }
  /// Taken when it is a fix at another place than the stored one (the first
  /// one always) with neither latitude nor longitude exactly 0 and a valid
  /// coordinate; the annotation moves to it.
  void setLocation(const platform::Location& location);
  const std::optional<platform::Heading>& heading() const { return heading_; }
  /// Taken when its true heading differs from the stored one's.
  void setHeading(const platform::Heading& heading);
  /// "location" and "heading" are reported here.
  platform::KeyValueObservers& observers() { return observers_; }

  /// Whether the map view follows the user (its tracking mode is not 0).
  bool isUpdating() const;
  bool hasCustomLayer() const { return hasCustomLayer_; }
  void setHasCustomLayer(bool has) { hasCustomLayer_ = has; }

  /// The layer: the one held, else the one the map view's delegate gives
  /// (an answer sets hasCustomLayer), else the default marker (a KMMarker):
  /// on the older look the "TrackingDot.png" image, on the newer the drawn
  /// dot (made only at a valid coordinate).
  std::shared_ptr<KMMapLayer> layer() override;
  /// Draws the default marker again in the map view's tint colour (nothing
  /// with a custom layer or an invalid coordinate).
  void updateTintColor();

 private:
  platform::KeyValueObservers observers_;
  std::optional<platform::Location> location_;
  std::optional<platform::Heading> heading_;
  bool hasCustomLayer_ = false;
};
