#pragma once
// The user's position and heading on a map, and the tracking modes: the
// location manager and its delegate, the user-location annotation with the
// accuracy circle and the pulsing halo, the heading cone, the turn of the map
// while it follows the heading, and the tracking button it dims.
//
//   KMUserLocationDisplay display(host);   // host: the map it shows on
//   display.setShowsUserLocation(true);    // a location manager starts
//   display.setUserTrackingMode(KMUserLocationDisplay::kFollow, true);
//
// It reaches the map only through its Host: where a coordinate lies on the
// view, the camera's moves, adding and removing its annotations, turning the
// map, and telling the map's delegate. Main thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/Color.h"
#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/layers/Transform3D.h"
#include "platform/location/Location.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/ImageView.h"

class KMAnnotation;
class KMCircle;
class KMMapView;
class KMMarker;
class KMUserLocation;
class KMUserTrackingBarButtonItem;

class KMUserLocationDisplay {
 public:
  /// Tracking modes.
  static constexpr uint64_t kNone = 0, kFollow = 1, kFollowWithHeading = 2;
  static constexpr const char* kAccuracyCircleAnnotationType = "KMAccuracyCircleAnnotation";
  static constexpr const char* kTrackingHaloAnnotationType = "KMTrackingHaloAnnotation";

  /// What the display asks of the map it shows on.
  class Host {
   public:
    virtual ~Host() = default;
    /// The map view the annotations belong to (null: annotations of no map);
    /// held while a change runs, so a delegate may let the map go.
    virtual std::shared_ptr<KMMapView> mapView() = 0;
    /// Whether fixes and headings are followed now: the map is set up and not dragged.
    virtual bool followsFixes() const = 0;
    virtual platform::Point coordinateToPixel(platform::Coordinate coordinate) const = 0;
    /// The view's centre in its own points.
    virtual platform::Point centreInView() const = 0;
    virtual platform::Rect bounds() const = 0;
    virtual float zoom() const = 0;
    virtual void centreOn(platform::Coordinate coordinate) = 0;
    virtual void zoomToBox(platform::Coordinate southWest, platform::Coordinate northEast) = 0;
    /// Zooms in by the factor, animated, about the view's centre.
    virtual void zoomInByFactor(float factor) = 0;
    virtual bool showsAnnotation(const std::shared_ptr<KMAnnotation>& annotation) const = 0;
    virtual void addAnnotation(const std::shared_ptr<KMAnnotation>& annotation) = 0;
    virtual void removeAnnotation(const std::shared_ptr<KMAnnotation>& annotation) = 0;
    /// The annotations' layers stacked again (the user's dot changed).
    virtual void orderAnnotations() = 0;
    /// What the marker layers are turned by.
    virtual platform::Transform3D annotationTransform() const = 0;
    /// Turns the map (its scroll view, the overlay and the compass) and the
    /// markers against it; inside the caller's animation. With `placeAnnotations`
    /// the annotations are placed again on the turned map.
    virtual void turnMap(const platform::AffineTransform& map, const platform::Transform3D& markers,
                         double compassAlpha, bool placeAnnotations) = 0;
    /// The heading cone goes under the annotations.
    virtual void insertHeadingView(const std::shared_ptr<platform::ImageView>& view) = 0;
    virtual platform::Color tintColor() const = 0;
    virtual long tintAdjustmentMode() const = 0;
    // What the map's delegate hears (each only when it has the method).
    virtual void willStartLocatingUser() = 0;
    virtual void didStopLocatingUser() = 0;
    virtual void didUpdateUserLocation(const std::shared_ptr<KMUserLocation>& user) = 0;
    virtual void didFailToLocateUser(const platform::ErrorPtr& error) = 0;
    virtual void didChangeUserTrackingMode(uint64_t mode, bool animated) = 0;
  };

  /// The host outlives the display. The location manager's callbacks hold
  /// the host's map view while they run.
  explicit KMUserLocationDisplay(Host& host);
  ~KMUserLocationDisplay();
  KMUserLocationDisplay(const KMUserLocationDisplay&) = delete;
  KMUserLocationDisplay& operator=(const KMUserLocationDisplay&) = delete;

  bool showsUserLocation() const { return showsUserLocation_; }
  /// On: a location manager and a user-location annotation (not on the map
  /// before its first valid fix). Off: both go, with the circle and halo, and
  /// tracking ends.
  void setShowsUserLocation(bool shows);
  const std::shared_ptr<KMUserLocation>& userLocation() const { return userLocation_; }
  /// Stores the annotation unless it is the stored one.
  void setUserLocation(const std::shared_ptr<KMUserLocation>& userLocation);
  /// The user's location annotation while it is on the map, else null.
  std::shared_ptr<KMAnnotation> userLocationAnnotation() const;
  /// Whether the bounds meet the square around the user's position whose
  /// half side is the fix's accuracy (its metres taken as points).
  bool isUserLocationVisible() const;
  /// The user's point on the view while tracking with a fix, else none.
  std::optional<platform::Point> trackedUserPoint() const;

  uint64_t userTrackingMode() const { return userTrackingMode_; }
  /// 2 only with a valid user coordinate (else 0); the host is told the mode
  /// taken. The same mode again does nothing.
  void setUserTrackingMode(uint64_t mode, bool animated);
  /// The user zoomed the map: tracking ends.
  void mapZoomedByUser();
  /// After a zoom: heading mode falls back to following below zoom 3,
  /// unless it is the zoom that enters it.
  void mapZoomedTo(float zoom);
  /// The user drags the map: tracking ends.
  void mapWillBeDragged();
  /// The manager's current heading turns the map again in heading mode.
  void interfaceWillRotate();

  std::shared_ptr<KMUserTrackingBarButtonItem> userTrackingBarButtonItem() const {
    return userTrackingBarButtonItem_.lock();
  }
  /// Held weakly (the item holds the map view).
  void setUserTrackingBarButtonItem(const std::shared_ptr<KMUserTrackingBarButtonItem>& item) {
    userTrackingBarButtonItem_ = item;
  }
  bool displayHeadingCalibration() const { return displayHeadingCalibration_; }
  void setDisplayHeadingCalibration(bool display) { displayHeadingCalibration_ = display; }
  /// "userTrackingMode" and "userLocation.location" are reported here.
  platform::KeyValueObservers& observers() { return observers_; }
  const std::shared_ptr<platform::LocationManager>& locationManager() const { return locationManager_; }

  // The location manager's callbacks.
  void didUpdateToLocation(const platform::Location& newLocation, const std::optional<platform::Location>& oldLocation);
  bool shouldDisplayHeadingCalibration(platform::LocationManager& manager);
  void didUpdateHeading(const platform::Heading& heading);
  void didChangeAuthorizationStatus(platform::AuthorizationStatus status);
  void didFailWithError(const platform::ErrorPtr& error);
  /// The manager's headings follow the interface's orientation.
  void updateHeadingForDeviceOrientation();

  /// The circle, halo, dot and heading cone, and a dimmed tracking button,
  /// take the host's new tint.
  void updateTint();
  /// The pulsing halo's picture: a 100-point disc in the tint at alpha 0.75
  /// ("TrackingDotHalo.png" on the older look).
  platform::ImagePtr trackingDotHaloImage() const;
  /// The heading cone for the accuracy (degrees): "Large" above 40, "Medium"
  /// from 25 to 40, else "Small"; tinted on the newer look.
  platform::ImagePtr headingAngleImageForAccuracy(double accuracy) const;

  const std::shared_ptr<KMAnnotation>& accuracyCircleAnnotation() const { return accuracyCircleAnnotation_; }
  const std::shared_ptr<KMAnnotation>& trackingHaloAnnotation() const { return trackingHaloAnnotation_; }
  std::shared_ptr<KMCircle> accuracyCircleLayer() const;
  std::shared_ptr<KMMarker> trackingHaloLayer() const;
  /// The heading cone (mode 2 only).
  const std::shared_ptr<platform::ImageView>& userHeadingTrackingView() const { return userHeadingTrackingView_; }
  /// The map's turn against the heading (identity unless in mode 2).
  const platform::AffineTransform& mapTransform() const { return mapTransform_; }

 private:
  struct LocationDelegate;
  /// Turns the map and its markers back upright.
  void undoRotation(double duration);
  /// The circle and halo made at the first fix, following it after.
  void showFix(const platform::Location& newLocation, const std::optional<platform::Location>& oldLocation, bool moved);
  /// The last fix once more (the map follows it in the new mode).
  void rerunPositionUpdate();
  void dropHeadingView();

  Host& host_;
  platform::KeyValueObservers observers_;
  bool showsUserLocation_ = false;
  std::shared_ptr<platform::LocationManager> locationManager_;
  std::shared_ptr<LocationDelegate> locationDelegate_;
  std::shared_ptr<KMUserLocation> userLocation_;
  platform::ObserverToken userLocationToken_;
  std::shared_ptr<KMAnnotation> accuracyCircleAnnotation_;
  std::shared_ptr<KMAnnotation> trackingHaloAnnotation_;
  std::shared_ptr<platform::ImageView> userHeadingTrackingView_;
  std::weak_ptr<KMUserTrackingBarButtonItem> userTrackingBarButtonItem_;
  platform::AffineTransform mapTransform_;
  platform::TimerPtr calibrationDismissal_;
  bool zoomingIntoHeadingMode_ = false;
  bool displayHeadingCalibration_ = false;
  uint64_t userTrackingMode_ = kNone;
};
