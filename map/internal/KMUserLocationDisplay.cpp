// The accuracy circle (a KMCircle), the halo (a KMMarker) and the user's
// own annotation are annotations of the map, placed and ordered by the
// annotation pass like any other.
#include "map/internal/KMUserLocationDisplay.h"

#include <cfloat>
#include <cmath>

#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMUserLocation.h"
#include "map/KMUserTrackingBarButtonItem.h"
#include "map/internal/MainThread.h"
#include "map/internal/TintedImage.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Animation.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Screen.h"

using platform::Color;
using platform::Coordinate;
using platform::Point;
using platform::Rect;

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRotationDuration = 0.5;
constexpr double kGoodAccuracy = 10;

// A basic animation repeating for ever and staying on the layer.
std::shared_ptr<platform::BasicAnimation> forever(const std::string& keyPath, platform::AnimationValue from,
                                                  platform::AnimationValue to) {
  // No duration or timing is set here, so each animation takes those of the transaction open when
  // it is added to a layer; callers open one of their own for that.
  auto a = platform::BasicAnimation::animationWithKeyPath(keyPath);
  a->setFromValue(std::move(from));
  a->setToValue(std::move(to));
  a->setRepeatCount(platform::kRepeatForever);
  a->setRemovedOnCompletion(false);
  return a;
}

// An annotation of the user's display that takes no taps and is never clustered.
std::shared_ptr<KMAnnotation> userDisplayAnnotation(const std::shared_ptr<KMMapView>& map, Coordinate c,
                                                    const char* type) {
  auto a = KMAnnotation::annotationWithMapView(map, c, std::nullopt);
  a->setAnnotationType(std::string(type));
  a->setClusteringEnabled(false);
  a->setEnabled(false);
  a->setIsUserLocationAnnotation(true);
  return a;
}

}  // namespace

// Hears the display's location manager, which holds it weakly: it goes with
// the display. Each callback holds the map view while it runs.
struct KMUserLocationDisplay::LocationDelegate : platform::LocationManagerDelegate {
  explicit LocationDelegate(KMUserLocationDisplay& display) : display(display) {}
  void locationManagerDidUpdateToLocation(platform::LocationManager&, const platform::Location& newLocation,
                                          const std::optional<platform::Location>& oldLocation) override {
    auto keep = display.host_.mapView();
    display.didUpdateToLocation(newLocation, oldLocation);
  }
  void locationManagerDidUpdateHeading(platform::LocationManager&, const platform::Heading& heading) override {
    auto keep = display.host_.mapView();
    display.didUpdateHeading(heading);
  }
  void locationManagerDidFailWithError(platform::LocationManager&, const platform::ErrorPtr& error) override {
    auto keep = display.host_.mapView();
    display.didFailWithError(error);
  }
  void locationManagerDidChangeAuthorizationStatus(platform::LocationManager&,
                                                   platform::AuthorizationStatus status) override {
    auto keep = display.host_.mapView();
    display.didChangeAuthorizationStatus(status);
  }
  bool locationManagerShouldDisplayHeadingCalibration(platform::LocationManager& m) override {
    auto keep = display.host_.mapView();
    return display.shouldDisplayHeadingCalibration(m);
  }
  KMUserLocationDisplay& display;
};

KMUserLocationDisplay::KMUserLocationDisplay(Host& host) : host_(host) {}

KMUserLocationDisplay::~KMUserLocationDisplay() {
  // Someone may still hold the manager, such as the calibration timer's lambda while it runs, and
  // a callback after this point would reach a display that is gone.
  if (locationManager_) locationManager_->setDelegate(std::weak_ptr<platform::LocationManagerDelegate>());
  if (calibrationDismissal_) calibrationDismissal_->invalidate();
}

// --- Switching the display

void KMUserLocationDisplay::setShowsUserLocation(bool shows) {
  map_detail::assertMainThread();
  if (shows == showsUserLocation_) return;
  // Set before the calls out to the host, so that a repeated call from one of them with the same
  // value returns at once, and so that didUpdateToLocation can tell after its own callbacks that
  // the display was switched off.
  showsUserLocation_ = shows;
  auto map = host_.mapView();
  if (shows) {
    host_.willStartLocatingUser();
    // A user location not yet placed.
    setUserLocation(KMUserLocation::create(map, {FLT_MAX, FLT_MAX}, std::nullopt));
    // A fresh location manager, asking leave to locate.
    if (locationManager_) locationManager_->setDelegate(std::weak_ptr<platform::LocationManagerDelegate>());
    locationManager_ = std::make_shared<platform::LocationManager>();
    locationManager_->requestWhenInUseAuthorization();
    // Headings every five degrees; locations start.
    locationManager_->setHeadingFilter(5);
    if (!locationDelegate_) locationDelegate_ = std::make_shared<LocationDelegate>(*this);
    locationManager_->setDelegate(locationDelegate_);
    locationManager_->startUpdatingLocation();
    return;
  }
  // The location manager stops and is let go.
  if (locationManager_) {
    locationManager_->stopUpdatingLocation();
    locationManager_->stopUpdatingHeading();
    locationManager_->setDelegate(std::weak_ptr<platform::LocationManagerDelegate>());
    locationManager_.reset();
  }
  if (calibrationDismissal_) calibrationDismissal_->invalidate();
  host_.didStopLocatingUser();
  // A tracking mode makes sense only with the display on. The kNone branch does not call back into
  // this method, and heading updates have already been stopped above, as the manager is null by
  // now.
  setUserTrackingMode(kNone, true);
  // The user's display leaves the map.
  for (const auto& a : {trackingHaloAnnotation_, accuracyCircleAnnotation_, userLocationAnnotation()}) {
    if (a) host_.removeAnnotation(a);
  }
  trackingHaloAnnotation_.reset();
  accuracyCircleAnnotation_.reset();
  setUserLocation(nullptr);
}

void KMUserLocationDisplay::setUserLocation(const std::shared_ptr<KMUserLocation>& userLocation) {
  if (userLocation == userLocation_) return;
  // The old location's token goes first, so a change in an object no longer shown is not passed
  // on. Observers of "userLocation.location" hear both a change inside the object and, from the
  // call at the end, its replacement; setting the same object again tells them nothing.
  userLocationToken_.remove();
  userLocation_ = userLocation;
  if (userLocation_) {
    // The token ends with the display.
    userLocationToken_ = userLocation_->observers().observe(
        "location", [this](const platform::PropertyChange&) { observers_.didChange("userLocation.location", {}, {}); });
  }
  observers_.didChange("userLocation.location", {}, {});
}

std::shared_ptr<KMAnnotation> KMUserLocationDisplay::userLocationAnnotation() const {
  if (!userLocation_) return nullptr;
  return host_.showsAnnotation(userLocation_) ? userLocation_ : nullptr;
}

std::shared_ptr<KMCircle> KMUserLocationDisplay::accuracyCircleLayer() const {
  return accuracyCircleAnnotation_ ? std::dynamic_pointer_cast<KMCircle>(accuracyCircleAnnotation_->currentLayer())
                                   : nullptr;
}

std::shared_ptr<KMMarker> KMUserLocationDisplay::trackingHaloLayer() const {
  return trackingHaloAnnotation_ ? std::dynamic_pointer_cast<KMMarker>(trackingHaloAnnotation_->currentLayer())
                                 : nullptr;
}

bool KMUserLocationDisplay::isUserLocationVisible() const {
  if (!userLocation_) return false;
  const Point u = host_.coordinateToPixel(userLocation_->coordinate());
  const double half = userLocation_->location() ? userLocation_->location()->horizontalAccuracy() : 0;
  return host_.bounds().intersects({u.x - half, u.y - half, 2 * half, 2 * half});
}

std::optional<Point> KMUserLocationDisplay::trackedUserPoint() const {
  // Reads the fix and not the annotation's coordinate, which starts out at FLT_MAX before a first
  // fix.
  if (userTrackingMode_ == kNone || !userLocation_ || !userLocation_->location()) return std::nullopt;
  return host_.coordinateToPixel(userLocation_->location()->coordinate());
}

// --- Position updates

void KMUserLocationDisplay::didUpdateToLocation(const platform::Location& newLocation,
                                                const std::optional<platform::Location>& oldLocation) {
  map_detail::assertMainThread();
  if (!showsUserLocation_ || !host_.followsFixes()) return;
  if (!platform::isValidCoordinate(newLocation.coordinate())) return;
  // Fixes the services would drop (no accuracy) are dropped here too: they
  // would make a negative circle or a reversed box.
  const double accuracy = newLocation.horizontalAccuracy();
  // Written as a negated comparison so that NaN fails as well; infinity passes the first test and
  // is caught by the second.
  if (!(accuracy >= 0) || !std::isfinite(accuracy)) return;
  if (oldLocation && !(oldLocation->horizontalAccuracy() >= 0)) return;
  auto map = host_.mapView();
  // The copy keeps the user location alive through the calls below, as a call out to the host can
  // switch the display off and clear userLocation_.
  auto user = userLocation_;
  if (!user) return;
  // A move is given to the user location and told to the delegate.
  const bool moved = !oldLocation || newLocation.distanceFromLocation(*oldLocation) != 0;
  if (moved) {
    user->setLocation(newLocation);
    host_.didUpdateUserLocation(user);
    // The host may have switched the display off in that call; going on would put annotations back
    // on the map.
    if (!showsUserLocation_) return;
  }
  // While tracking, the map follows the user: centred at zoom 10 and above, else zoomed to the accuracy.
  if (userTrackingMode_ != kNone && user->location()) {
    const Point m = host_.centreInView();
    const Point u = host_.coordinateToPixel(user->coordinate());
    if (std::fabs(static_cast<float>(u.x) - static_cast<float>(m.x)) > 1 ||
        std::fabs(static_cast<float>(u.y) - static_cast<float>(m.y)) > 1) {
      // Zoom is rounded first, so 9.5 already centres without changing zoom while 9.4 zooms to the
      // box.
      if (std::round(host_.zoom()) >= 10) {
        host_.centreOn(user->location()->coordinate());
      } else {
        // Half the side of the box in degrees, with a margin of a fifth: an accuracy of 1100 gives
        // 0.01 * 1.2 = 0.012 on each side of the fix.
        const auto d = static_cast<float>(accuracy / 110000 * 1.2);
        const Coordinate c = newLocation.coordinate();
        host_.zoomToBox({c.latitude - d, c.longitude - d}, {c.latitude + d, c.longitude + d});
      }
    }
  }
  // The circle, halo and dot go where they belong at once.
  platform::Transaction::begin();
  // Turns off the implicit animations of moved and hidden layers; the explicit ones that showFix
  // adds still run. No return may come between here and the commit, or the transaction stays open.
  platform::Transaction::setDisableActions(true);
  showFix(newLocation, oldLocation, moved);
  // What is shown: the dot where it is valid, the circle only for a poor fix, the halo only for a good one.
  const bool userValid = platform::isValidCoordinate(user->coordinate());
  const bool good = accuracy <= kGoodAccuracy;
  // Comes after showFix, which makes the circle and halo on the first fix. A user location with a
  // custom layer gets neither of the two.
  if (auto l = user->layer()) l->setHidden(!userValid);
  if (auto circle = accuracyCircleLayer()) circle->setHidden(good || user->hasCustomLayer());
  if (auto halo = trackingHaloLayer()) halo->setHidden(!userValid || !good || user->hasCustomLayer());
  // The user's dot on the map.
  if (!userLocationAnnotation()) host_.addAnnotation(user);
  platform::Transaction::commit();
}

void KMUserLocationDisplay::showFix(const platform::Location& newLocation,
                                    const std::optional<platform::Location>& oldLocation, bool moved) {
  const bool newer = platform::hasNewerLook();
  const double accuracy = newLocation.horizontalAccuracy();
  auto map = host_.mapView();
  // The accuracy circle, made at the first fix.
  if (!accuracyCircleAnnotation_) {
    auto annotation = userDisplayAnnotation(map, newLocation.coordinate(), kAccuracyCircleAnnotationType);
    auto circle = KMCircle::create(map, accuracy);
    circle->setLineColor(newer ? Color::clear() : Color{0.378f, 0.552f, 0.827f, 0.7f});
    circle->setFillColor(newer ? host_.tintColor().withAlphaComponent(0.1f) : Color{0.378f, 0.552f, 0.827f, 0.15f});
    circle->setLineWidthInPixels(2);
    annotation->setLayer(circle);
    accuracyCircleAnnotation_ = annotation;
    host_.addAnnotation(annotation);
  }
  const auto circle = accuracyCircleLayer();
  // The circle breathes after the first fix only.
  if (circle && !oldLocation) {
    // An inner transaction, so that the 0.75 seconds and the curve reach the breathing animation
    // alone. Reversing, one full breath from 1.2 to 0.8 and back takes 1.5 seconds.
    platform::Transaction::begin();
    platform::Transaction::setAnimationDuration(0.75);
    platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
    auto breathe = forever("transform", platform::Transform3D::scale(1.2, 1.2), platform::Transform3D::scale(0.8, 0.8));
    breathe->setAutoreverses(true);
    circle->addAnimation(breathe, "animateScale");
    platform::Transaction::commit();
  } else if (circle) {
    circle->removeAnimationForKey("animateScale");
  }
  // The circle follows the fix and its accuracy.
  if (moved) accuracyCircleAnnotation_->setCoordinate(newLocation.coordinate());
  if (circle && (!oldLocation || accuracy != oldLocation->horizontalAccuracy())) circle->setRadiusInMeters(accuracy);
  // The halo, made at the first fix, pulsing.
  if (!trackingHaloAnnotation_) {
    auto annotation = userDisplayAnnotation(map, newLocation.coordinate(), kTrackingHaloAnnotationType);
    auto halo = std::make_shared<KMMarker>(trackingDotHaloImage());
    platform::Transaction::begin();
    platform::Transaction::setAnimationDuration(newer ? 3.5 : 2.5);
    platform::Transaction::setAnimationTimingFunction(newer ? platform::TimingFunction::easeOut()
                                                            : platform::TimingFunction::easeInEaseOut());
    halo->addAnimation(
        forever("transform", platform::Transform3D::scale(0.1, 0.1), platform::Transform3D::scale(2.0, 2.0)),
        "animateScale");
    // Opacity below 0 draws nothing, so the halo is seen for the first half of its growth only.
    // Both animations share one curve: at halfway the scale is 0.1 + 1.9 * 0.5 = 1.05 and the
    // opacity 1 - 2 * 0.5 = 0.
    halo->addAnimation(forever("opacity", 1.0, -1.0), "animateOpacity");
    platform::Transaction::commit();
    annotation->setLayer(halo);
    trackingHaloAnnotation_ = annotation;
    host_.addAnnotation(annotation);
  }
  // The halo follows the fix.
  if (moved) trackingHaloAnnotation_->setCoordinate(newLocation.coordinate());
}

// --- Headings

void KMUserLocationDisplay::didUpdateHeading(const platform::Heading& heading) {
  map_detail::assertMainThread();
  if (!showsUserLocation_ || !host_.followsFixes()) return;
  // A negative accuracy or NaN is dropped. A negative true heading is let through, because the
  // magnetic one stands in for it below: true -1 with magnetic 90 gives 90.
  if (!(heading.headingAccuracy >= 0)) return;
  if (!std::isfinite(heading.magneticHeading) || std::isnan(heading.trueHeading)) return;
  auto user = userLocation_;
  if (!user) return;
  // The heading cone's picture for the accuracy.
  if (userHeadingTrackingView_)
    userHeadingTrackingView_->setImage(headingAngleImageForAccuracy(heading.headingAccuracy));
  // The heading is given to the user location and told to the delegate.
  user->setHeading(heading);
  host_.didUpdateUserLocation(user);
  if (!showsUserLocation_) return;
  // The true heading where known, else the magnetic one.
  const double angle = heading.trueHeading > 0 ? heading.trueHeading : heading.magneticHeading;
  // With heading tracking, the map turns against the heading and the markers with it.
  if (angle == 0 || userTrackingMode_ != kFollowWithHeading) return;
  // The cone is created with alpha 0 and appears with the first heading that turns the map.
  if (userHeadingTrackingView_ && userHeadingTrackingView_->alpha() < 1) {
    auto cone = userHeadingTrackingView_;
    platform::View::animateWithDuration(kRotationDuration, [cone] { cone->setAlpha(1); });
  }
  platform::Transaction::begin();
  platform::Transaction::setAnimationDuration(kRotationDuration);
  platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
  // Starting from the current state lets a heading that arrives within the half second carry on
  // from the angle on screen, without a jump back.
  platform::View::animateWithDuration(kRotationDuration, 0, platform::kViewAnimationOptionBeginFromCurrentState, [&] {
    // For a heading of 90 the map turns by -90 degrees, about -1.571 radians, which brings the
    // east to the top; the opposite turn handed along for the markers keeps them upright.
    mapTransform_ = platform::AffineTransform::rotation(-angle * kDegreesToRadians);
    host_.turnMap(mapTransform_, platform::Transform3D::rotation(angle * kDegreesToRadians, 0, 0, 1), 1, true);
  });
  platform::Transaction::commit();
}

void KMUserLocationDisplay::undoRotation(double duration) {
  platform::Transaction::begin();
  platform::Transaction::setAnimationDuration(duration);
  platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
  platform::View::animateWithDuration(duration, 0, platform::kViewAnimationOptionBeginFromCurrentState, [&] {
    mapTransform_ = platform::AffineTransform::identity();
    host_.turnMap(mapTransform_, platform::Transform3D::identity(), 0, false);
  });
  platform::Transaction::commit();
}

void KMUserLocationDisplay::interfaceWillRotate() {
  if (userTrackingMode_ != kFollowWithHeading) return;
  auto map = host_.mapView();
  // The last heading is run through again so that the map is turned afresh. The local copy keeps
  // the manager alive should a callback switch the display off.
  if (auto manager = locationManager_) {
    if (auto heading = manager->heading()) didUpdateHeading(*heading);
  }
}

void KMUserLocationDisplay::updateTint() {
  // Before the first fix there is no valid coordinate, and the dot, circle, halo and cone are left
  // alone. The bar button item below is looked at either way.
  if (userLocation_ && platform::isValidCoordinate(userLocation_->coordinate())) {
    const auto before = userLocation_->currentLayer();
    userLocation_->updateTintColor();
    if (const auto& dot = userLocation_->currentLayer(); dot && dot != before) {
      // The new dot stands where the old one stood, as a marker does.
      if (dynamic_cast<KMMarker*>(dot.get())) dot->setTransform(host_.annotationTransform());
      host_.orderAnnotations();
    }
    if (auto halo = trackingHaloLayer()) halo->replaceUIImage(trackingDotHaloImage());
    if (auto circle = accuracyCircleLayer()) circle->setFillColor(host_.tintColor().withAlphaComponent(0.1f));
    if (userTrackingMode_ == kFollowWithHeading && userHeadingTrackingView_) {
      const auto& heading = userLocation_->heading();
      userHeadingTrackingView_->setImage(headingAngleImageForAccuracy(heading ? heading->headingAccuracy : FLT_MAX));
    }
  }
  if (auto item = userTrackingBarButtonItem()) {
    constexpr long kDimmed = static_cast<long>(platform::TintAdjustmentMode::Dimmed);
    const long mode = host_.tintAdjustmentMode();
    // The item is touched when its own mode or the map's is the dimmed one, so on going into
    // dimming and on coming out; between two other modes it keeps its tint.
    if (item->tintAdjustmentMode() == kDimmed || mode == kDimmed) {
      item->setTintAdjustmentMode(mode);
      item->setTintColor(host_.tintColor());
    }
  }
}

// --- Modes

void KMUserLocationDisplay::rerunPositionUpdate() {
  if (userLocation_ && userLocation_->location() && locationManager_) {
    // A copy, since the calls inside may clear the user location. With old and new alike there is
    // no move: the map is centred and the display refreshed, but the host is not told of a new
    // location.
    const platform::Location l = *userLocation_->location();
    didUpdateToLocation(l, l);
  }
}

void KMUserLocationDisplay::dropHeadingView() {
  if (userHeadingTrackingView_) userHeadingTrackingView_->removeFromSuperview();
  userHeadingTrackingView_.reset();
}

void KMUserLocationDisplay::setUserTrackingMode(uint64_t mode, bool animated) {
  map_detail::assertMainThread();
  if (mode == userTrackingMode_) return;
  const double duration = animated ? kRotationDuration : 0;
  auto map = host_.mapView();
  const Coordinate user = userLocation_ ? userLocation_->coordinate() : Coordinate{0, 0};
  // Heading mode needs a place to turn about. With no user location at all, 0, 0 counts as valid,
  // so this mode can switch the display on itself; one that exists but waits for its first fix
  // still has FLT_MAX, and tracking is then set to kNone.
  if (mode == kFollowWithHeading && !platform::isValidCoordinate(user)) mode = kNone;
  if (mode != kFollowWithHeading) zoomingIntoHeadingMode_ = false;
  if (mode == kFollowWithHeading) {
    // Stored ahead of the steps below because they read it: rerunPositionUpdate centres the map
    // only in a tracking mode, and mapZoomedTo looks for heading mode during the zoom.
    userTrackingMode_ = mode;
    observers_.didChange("userTrackingMode", {}, {});
    setShowsUserLocation(true);
    if (!userHeadingTrackingView_) {
      auto image = headingAngleImageForAccuracy(FLT_MAX);
      const platform::Size size = image ? image->size() : platform::Size{};
      const Rect b = host_.bounds();
      // The frame is twice the picture's height and centred in the map. A picture of 80 by 100 in
      // a map of 320 by 480 gives x = 120, y = 140 and height 200; drawn at the top, it ends at
      // 240, the middle, where the followed user stands.
      userHeadingTrackingView_ = std::make_shared<platform::ImageView>(
          Rect(b.width() / 2 - size.width / 2, b.height() / 2 - size.height, size.width, 2 * size.height), image);
      userHeadingTrackingView_->setContentMode(platform::ContentMode::Top);
      userHeadingTrackingView_->setAutoresizingMask(
          platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin |
          platform::kAutoresizingFlexibleTopMargin | platform::kAutoresizingFlexibleBottomMargin);
      userHeadingTrackingView_->setAlpha(0);
      host_.insertHeadingView(userHeadingTrackingView_);
    }
    if (host_.zoom() < 3) {
      // The factor in single precision may land a hair below zoom 3, which
      // would end the mode just entered (below 3 mode 2 gives 1): it is
      // rounded up to the next float.
      const auto factor = static_cast<float>(std::exp2(3.0 - host_.zoom()));
      // Must be set before the zoom starts: a report below 3 would otherwise make mapZoomedTo
      // switch to kFollow. From zoom 1 the factor is 2^2 = 4.
      zoomingIntoHeadingMode_ = true;
      host_.zoomInByFactor(std::nextafter(factor, FLT_MAX));
    }
    rerunPositionUpdate();
    // The orientation is given before headings start, so that the first of them is already
    // measured against the proper edge of the device.
    updateHeadingForDeviceOrientation();
    if (locationManager_) locationManager_->startUpdatingHeading();
  } else if (mode == kFollow) {
    userTrackingMode_ = mode;
    observers_.didChange("userTrackingMode", {}, {});
    setShowsUserLocation(true);
    if (locationManager_) locationManager_->stopUpdatingHeading();
    rerunPositionUpdate();
    dropHeadingView();
    undoRotation(duration);
  } else {
    userTrackingMode_ = kNone;
    observers_.didChange("userTrackingMode", {}, {});
    if (locationManager_) locationManager_->stopUpdatingHeading();
    undoRotation(duration);
    dropHeadingView();
  }
  // Passes the stored mode, so a heading mode refused above is reported as kNone.
  host_.didChangeUserTrackingMode(userTrackingMode_, animated);
}

void KMUserLocationDisplay::mapZoomedByUser() {
  zoomingIntoHeadingMode_ = false;
  if (userTrackingMode_ != kNone) setUserTrackingMode(kNone, true);
}

void KMUserLocationDisplay::mapZoomedTo(float zoom) {
  // The zoom that entering heading mode starts passes below 3 on its way up.
  if (zoom >= 3) zoomingIntoHeadingMode_ = false;
  // From zoom 1, reports of 1.8 and 2.6 are passed over; 3 clears the flag, and a later 2.9 falls
  // back to kFollow, which needs no minimum zoom.
  if (zoom < 3 && userTrackingMode_ == kFollowWithHeading && !zoomingIntoHeadingMode_)
    setUserTrackingMode(kFollow, true);
}

void KMUserLocationDisplay::mapWillBeDragged() {
  if (userTrackingMode_ != kNone) setUserTrackingMode(kNone, true);
}

// --- Other callbacks

bool KMUserLocationDisplay::shouldDisplayHeadingCalibration(platform::LocationManager& manager) {
  if (displayHeadingCalibration_) {
    std::weak_ptr<platform::LocationManager> weak =
        std::static_pointer_cast<platform::LocationManager>(manager.shared_from_this());
    // A second request restarts the ten seconds, so an older timer can't close the newer display
    // early. The weak pointer lets the manager go before the time is up.
    if (calibrationDismissal_) calibrationDismissal_->invalidate();
    calibrationDismissal_ = platform::RunLoop::main().performAfter(
        platform::Clock::seconds(10),
        [weak] {
          if (auto m = weak.lock()) m->dismissHeadingCalibrationDisplay();
        },
        platform::mediaClock());
  }
  return displayHeadingCalibration_;
}

void KMUserLocationDisplay::didChangeAuthorizationStatus(platform::AuthorizationStatus status) {
  map_detail::assertMainThread();
  if (status != platform::AuthorizationStatus::Restricted && status != platform::AuthorizationStatus::Denied) return;
  auto map = host_.mapView();
  // Tracking ends first, while the display is still complete; the mode change inside
  // setShowsUserLocation then finds kNone and returns.
  setUserTrackingMode(kNone, true);
  setShowsUserLocation(false);
}

void KMUserLocationDisplay::didFailWithError(const platform::ErrorPtr& error) {
  map_detail::assertMainThread();
  // Other errors leave display and tracking running, as a later fix may still come.
  if (!error || error->code() != platform::kLocationErrorDenied) return;
  auto map = host_.mapView();
  setUserTrackingMode(kNone, true);
  setShowsUserLocation(false);
  host_.didFailToLocateUser(error);
}

void KMUserLocationDisplay::updateHeadingForDeviceOrientation() {
  if (!locationManager_) return;
  using platform::DeviceOrientation;
  using platform::InterfaceOrientation;
  // Headings are measured from the edge of the device named here; in landscape, portrait would put
  // the map a quarter turn out. Unknown orientations count as portrait.
  switch (platform::Application::sharedApplication()->statusBarOrientation()) {
    case InterfaceOrientation::PortraitUpsideDown:
      locationManager_->setHeadingOrientation(DeviceOrientation::PortraitUpsideDown);
      break;
    case InterfaceOrientation::LandscapeRight:  // the device turned the other way
      locationManager_->setHeadingOrientation(DeviceOrientation::LandscapeLeft);
      break;
    case InterfaceOrientation::LandscapeLeft:  // the device turned the other way
      locationManager_->setHeadingOrientation(DeviceOrientation::LandscapeRight);
      break;
    default: locationManager_->setHeadingOrientation(DeviceOrientation::Portrait); break;
  }
}

// --- Images

platform::ImagePtr KMUserLocationDisplay::trackingDotHaloImage() const {
  if (!platform::hasNewerLook()) return KMMapView::resourceImageNamed("TrackingDotHalo.png");
  const Color tint = host_.tintColor().withAlphaComponent(0.75f);
  // The halo's animation scales this picture of 100 points from 10 up to 200 points wide, and it
  // has faded out by about 105.
  return platform::GraphicsContext::imageWithDrawing({100, 100}, false, platform::Screen::mainScreen().scale(),
                                                     [&](platform::GraphicsContext& c) {
                                                       c.setFillColor(tint);
                                                       c.fillEllipseInRect({0, 0, 100, 100});
                                                     });
}

platform::ImagePtr KMUserLocationDisplay::headingAngleImageForAccuracy(double accuracy) const {
  // Both 25 and 40 are Medium, 24.9 is Small, and FLT_MAX, passed where no accuracy is known, is
  // Large. On the newer look an accuracy of 30 loads "HeadingAngleMaskMedium.png".
  const char* word = accuracy > 40 ? "Large" : accuracy >= 25 ? "Medium" : "Small";
  const bool newer = platform::hasNewerLook();
  auto image = KMMapView::resourceImageNamed(std::string("HeadingAngle") + (newer ? "Mask" : "") + word + ".png");
  // The older look's picture is used as it is; a mask is given the tint here, which is why
  // updateTint asks for the picture again.
  if (!newer || !image) return image;
  const platform::Size size = image->size();
  return map_detail::tintedMask(image, size, {0, 0, size.width, size.height}, host_.tintColor());
}
