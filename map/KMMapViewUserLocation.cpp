// The map view's display of the user's position and heading, and its
// tracking modes.
//
// The accuracy circle (a KMCircle), the halo (a KMMarker) and the user's
// own annotation are annotations of the map, placed and ordered by the
// annotation pass like any other.
#include <cfloat>
#include <cmath>

#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMUserLocation.h"
#include "map/KMUserTrackingBarButtonItem.h"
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
using Callback = KMMapViewDelegate::Callback;

namespace {

bool newerLook() { return std::floor(platform::foundationVersionNumber()) > 993; }

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRotationDuration = 0.5;
constexpr double kGoodAccuracy = 10;

// A basic animation repeating for ever and staying on the layer.
std::shared_ptr<platform::BasicAnimation> forever(const std::string& keyPath, platform::AnimationValue from,
                                                  platform::AnimationValue to) {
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

// Hears the map view's location manager (held weakly by it).
struct KMMapView::LocationDelegate : platform::LocationManagerDelegate {
  explicit LocationDelegate(std::weak_ptr<KMMapView> map) : map(std::move(map)) {}
  void locationManagerDidUpdateToLocation(platform::LocationManager& m, const platform::Location& newLocation,
                                          const std::optional<platform::Location>& oldLocation) override {
    if (auto v = map.lock()) v->locationManagerDidUpdateToLocation(m, newLocation, oldLocation);
  }
  void locationManagerDidUpdateHeading(platform::LocationManager& m, const platform::Heading& heading) override {
    if (auto v = map.lock()) v->locationManagerDidUpdateHeading(m, heading);
  }
  void locationManagerDidFailWithError(platform::LocationManager& m, const platform::ErrorPtr& error) override {
    if (auto v = map.lock()) v->locationManagerDidFailWithError(m, error);
  }
  void locationManagerDidChangeAuthorizationStatus(platform::LocationManager& m,
                                                   platform::AuthorizationStatus status) override {
    if (auto v = map.lock()) v->locationManagerDidChangeAuthorizationStatus(m, status);
  }
  bool locationManagerShouldDisplayHeadingCalibration(platform::LocationManager& m) override {
    auto v = map.lock();
    return v && v->locationManagerShouldDisplayHeadingCalibration(m);
  }
  std::weak_ptr<KMMapView> map;
};

// --- Switching the display

void KMMapView::setShowsUserLocation(bool shows) {
  if (shows == showsUserLocation_) return;
  showsUserLocation_ = shows;
  auto me = self();
  auto delegate = delegate_.lock();
  if (shows) {
    // 1
    if (delegate && delegateHas(Callback::WillStartLocatingUser)) delegate->mapViewWillStartLocatingUser(*this);
    // 2
    setUserLocation(KMUserLocation::create(me, {FLT_MAX, FLT_MAX}, std::nullopt));
    // 3
    if (locationManager_) locationManager_->setDelegate(std::weak_ptr<platform::LocationManagerDelegate>());
    locationManager_ = std::make_shared<platform::LocationManager>();
    locationManager_->requestWhenInUseAuthorization();
    // 4
    locationManager_->setHeadingFilter(5);
    if (!locationDelegate_) locationDelegate_ = std::make_shared<LocationDelegate>(me);
    locationManager_->setDelegate(locationDelegate_);
    locationManager_->startUpdatingLocation();
    return;
  }
  // 1
  if (locationManager_) {
    locationManager_->stopUpdatingLocation();
    locationManager_->stopUpdatingHeading();
    locationManager_->setDelegate(std::weak_ptr<platform::LocationManagerDelegate>());
    locationManager_.reset();
  }
  if (calibrationDismissal_) calibrationDismissal_->invalidate();
  // 2
  if (delegate && delegateHas(Callback::DidStopLocatingUser)) delegate->mapViewDidStopLocatingUser(*this);
  // 3
  setUserTrackingMode(kUserTrackingModeNone, true);
  // 4
  for (const auto& a : {trackingHaloAnnotation_, accuracyCircleAnnotation_, userLocationAnnotation()}) {
    if (a) removeAnnotation(a);
  }
  trackingHaloAnnotation_.reset();
  accuracyCircleAnnotation_.reset();
  setUserLocation(nullptr);
}

void KMMapView::setUserLocation(const std::shared_ptr<KMUserLocation>& userLocation) {
  if (userLocation == userLocation_) return;
  userLocationToken_.remove();
  userLocation_ = userLocation;
  if (userLocation_) {
    std::weak_ptr<KMMapView> weak = self();
    userLocationToken_ = userLocation_->observers().observe("location", [weak](const platform::PropertyChange&) {
      if (auto v = weak.lock()) v->observers_.didChange("userLocation.location", {}, {});
    });
  }
  observers_.didChange("userLocation.location", {}, {});
}

KMMapView::AnnotationPtr KMMapView::userLocationAnnotation() const {
  if (!userLocation_) return nullptr;
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return annotations_.contains(userLocation_) ? userLocation_ : nullptr;
}

std::shared_ptr<KMCircle> KMMapView::accuracyCircleLayer() const {
  return accuracyCircleAnnotation_ ? std::dynamic_pointer_cast<KMCircle>(accuracyCircleAnnotation_->currentLayer())
                                   : nullptr;
}

std::shared_ptr<KMMarker> KMMapView::trackingHaloLayer() const {
  return trackingHaloAnnotation_ ? std::dynamic_pointer_cast<KMMarker>(trackingHaloAnnotation_->currentLayer())
                                 : nullptr;
}

bool KMMapView::isUserLocationVisible() const {
  if (!userLocation_) return false;
  const Point u = coordinateToPixel(userLocation_->coordinate());
  const double half = userLocation_->location() ? userLocation_->location()->horizontalAccuracy() : 0;
  return bounds().intersects({u.x - half, u.y - half, 2 * half, 2 * half});
}

// --- Position updates

void KMMapView::locationManagerDidUpdateToLocation(platform::LocationManager&, const platform::Location& newLocation,
                                                   const std::optional<platform::Location>& oldLocation) {
  if (!showsUserLocation_ || !mapScrollView_ || mapScrollView_->isDragging()) return;
  if (!platform::isValidCoordinate(newLocation.coordinate())) return;
  // Fixes the services would drop (no accuracy) are dropped here too: they
  // would make a negative circle or a reversed box.
  const double accuracy = newLocation.horizontalAccuracy();
  if (!(accuracy >= 0) || !std::isfinite(accuracy)) return;
  if (oldLocation && !(oldLocation->horizontalAccuracy() >= 0)) return;
  auto me = self();
  auto user = userLocation_;
  if (!user) return;
  // 1
  const bool moved = !oldLocation || newLocation.distanceFromLocation(*oldLocation) != 0;
  if (moved) {
    user->setLocation(newLocation);
    auto delegate = delegate_.lock();
    if (delegate && delegateHas(Callback::DidUpdateUserLocation)) delegate->mapViewDidUpdateUserLocation(*this, user);
    if (!showsUserLocation_) return;
  }
  // 2
  if (userTrackingMode_ != kUserTrackingModeNone && user->location()) {
    const auto parent = superview();
    const Point m = parent ? convertPointFromView(center(), parent.get()) : Point{bounds().midX(), bounds().midY()};
    const Point u = coordinateToPixel(user->coordinate());
    if (std::fabs(static_cast<float>(u.x) - static_cast<float>(m.x)) > 1 ||
        std::fabs(static_cast<float>(u.y) - static_cast<float>(m.y)) > 1) {
      if (std::round(zoom_) >= 10) {
        setCenterCoordinate(user->location()->coordinate(), true);
      } else {
        const auto d = static_cast<float>(accuracy / 110000 * 1.2);
        const Coordinate c = newLocation.coordinate();
        zoomWithLatitudeLongitudeBoundsSouthWest({c.latitude - d, c.longitude - d}, {c.latitude + d, c.longitude + d},
                                                 true);
      }
    }
  }
  const bool newer = newerLook();
  // The circle, halo and dot go where they belong at once.
  platform::Transaction::begin();
  platform::Transaction::setDisableActions(true);
  // 3
  if (!accuracyCircleAnnotation_) {
    auto annotation = userDisplayAnnotation(me, newLocation.coordinate(), kAccuracyCircleAnnotationType);
    auto circle = KMCircle::create(me, accuracy);
    circle->setLineColor(newer ? Color::clear() : Color{0.378f, 0.552f, 0.827f, 0.7f});
    circle->setFillColor(newer ? tintColor().withAlphaComponent(0.1f) : Color{0.378f, 0.552f, 0.827f, 0.15f});
    circle->setLineWidthInPixels(2);
    annotation->setLayer(circle);
    accuracyCircleAnnotation_ = annotation;
    addAnnotation(annotation);
  }
  const auto circle = accuracyCircleLayer();
  // 4
  if (circle && !oldLocation) {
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
  // 5
  if (moved) accuracyCircleAnnotation_->setCoordinate(newLocation.coordinate());
  if (circle && (!oldLocation || accuracy != oldLocation->horizontalAccuracy())) circle->setRadiusInMeters(accuracy);
  // 6
  if (!trackingHaloAnnotation_) {
    auto annotation = userDisplayAnnotation(me, newLocation.coordinate(), kTrackingHaloAnnotationType);
    auto halo = std::make_shared<KMMarker>(trackingDotHaloImage());
    platform::Transaction::begin();
    platform::Transaction::setAnimationDuration(newer ? 3.5 : 2.5);
    platform::Transaction::setAnimationTimingFunction(newer ? platform::TimingFunction::easeOut()
                                                            : platform::TimingFunction::easeInEaseOut());
    halo->addAnimation(
        forever("transform", platform::Transform3D::scale(0.1, 0.1), platform::Transform3D::scale(2.0, 2.0)),
        "animateScale");
    halo->addAnimation(forever("opacity", 1.0, -1.0), "animateOpacity");
    platform::Transaction::commit();
    annotation->setLayer(halo);
    trackingHaloAnnotation_ = annotation;
    addAnnotation(annotation);
  }
  // 7
  if (moved) trackingHaloAnnotation_->setCoordinate(newLocation.coordinate());
  // 8
  const bool userValid = platform::isValidCoordinate(user->coordinate());
  const bool good = accuracy <= kGoodAccuracy;
  if (auto l = user->layer()) l->setHidden(!userValid);
  if (circle) circle->setHidden(good || user->hasCustomLayer());
  if (auto halo = trackingHaloLayer()) halo->setHidden(!userValid || !good || user->hasCustomLayer());
  // 9
  if (!userLocationAnnotation()) addAnnotation(user);
  platform::Transaction::commit();
}

// --- Headings

void KMMapView::locationManagerDidUpdateHeading(platform::LocationManager&, const platform::Heading& heading) {
  if (!showsUserLocation_ || !mapScrollView_ || mapScrollView_->isDragging()) return;
  if (!(heading.headingAccuracy >= 0)) return;
  if (!std::isfinite(heading.magneticHeading) || std::isnan(heading.trueHeading)) return;
  auto user = userLocation_;
  if (!user) return;
  // 1
  if (userHeadingTrackingView_)
    userHeadingTrackingView_->setImage(headingAngleImageForAccuracy(heading.headingAccuracy));
  // 2
  user->setHeading(heading);
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::DidUpdateUserLocation)) delegate->mapViewDidUpdateUserLocation(*this, user);
  if (!showsUserLocation_) return;
  // 3
  const double angle = heading.trueHeading > 0 ? heading.trueHeading : heading.magneticHeading;
  // 4
  if (angle == 0 || userTrackingMode_ != kUserTrackingModeFollowWithHeading) return;
  if (userHeadingTrackingView_ && userHeadingTrackingView_->alpha() < 1) {
    auto cone = userHeadingTrackingView_;
    platform::View::animateWithDuration(kRotationDuration, [cone] { cone->setAlpha(1); });
  }
  platform::Transaction::begin();
  platform::Transaction::setAnimationDuration(kRotationDuration);
  platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
  platform::View::animateWithDuration(kRotationDuration, 0, platform::kViewAnimationOptionBeginFromCurrentState, [&] {
    mapTransform_ = platform::AffineTransform::rotation(-angle * kDegreesToRadians);
    annotationTransform_ = platform::Transform3D::rotation(angle * kDegreesToRadians, 0, 0, 1);
    mapScrollView_->setTransform(mapTransform_);
    if (compassButton_) {
      compassButton_->setTransform(mapTransform_);
      compassButton_->setAlpha(1);
    }
    if (overlayView_) overlayView_->setTransform(mapTransform_);
    // The markers stand upright on the turned map.
    applyAnnotationTransformToMarkers();
    correctPositionOfAllAnnotations();
  });
  platform::Transaction::commit();
}

void KMMapView::undoRotation(double duration) {
  platform::Transaction::begin();
  platform::Transaction::setAnimationDuration(duration);
  platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
  platform::View::animateWithDuration(duration, 0, platform::kViewAnimationOptionBeginFromCurrentState, [&] {
    mapTransform_ = platform::AffineTransform::identity();
    annotationTransform_ = platform::Transform3D::identity();
    if (mapScrollView_) mapScrollView_->setTransform(mapTransform_);
    if (compassButton_) {
      compassButton_->setTransform(mapTransform_);
      compassButton_->setAlpha(0);
    }
    if (overlayView_) overlayView_->setTransform(mapTransform_);
    applyAnnotationTransformToMarkers();
  });
  platform::Transaction::commit();
}

void KMMapView::updateTintOfUserDisplay() {
  if (userLocation_ && platform::isValidCoordinate(userLocation_->coordinate())) {
    const auto before = userLocation_->currentLayer();
    userLocation_->updateTintColor();
    if (const auto& dot = userLocation_->currentLayer(); dot && dot != before) {
      // The new dot stands where the old one stood, as a marker does.
      if (dynamic_cast<KMMarker*>(dot.get())) dot->setTransform(annotationTransform_);
      correctOrderingOfAllAnnotations();
    }
    if (auto halo = trackingHaloLayer()) halo->replaceUIImage(trackingDotHaloImage());
    if (auto circle = accuracyCircleLayer()) circle->setFillColor(tintColor().withAlphaComponent(0.1f));
    if (userTrackingMode_ == kUserTrackingModeFollowWithHeading && userHeadingTrackingView_) {
      const auto& heading = userLocation_->heading();
      userHeadingTrackingView_->setImage(headingAngleImageForAccuracy(heading ? heading->headingAccuracy : FLT_MAX));
    }
  }
  if (auto item = userTrackingBarButtonItem()) {
    constexpr long kDimmed = static_cast<long>(platform::TintAdjustmentMode::Dimmed);
    const auto mode = static_cast<long>(tintAdjustmentMode());
    if (item->tintAdjustmentMode() == kDimmed || mode == kDimmed) {
      item->setTintAdjustmentMode(mode);
      item->setTintColor(tintColor());
    }
  }
}

void KMMapView::applyAnnotationTransformToMarkers() {
  for (const auto& a : visibleAnnotations()) {
    const auto& l = a->currentLayer();
    if (dynamic_cast<KMMarker*>(l.get())) l->setTransform(annotationTransform_);
  }
}

// --- Modes

void KMMapView::setUserTrackingMode(uint64_t mode, bool animated) {
  if (mode == userTrackingMode_) return;
  const double duration = animated ? kRotationDuration : 0;
  auto me = self();
  const Coordinate user = userLocation_ ? userLocation_->coordinate() : Coordinate{0, 0};
  if (mode == kUserTrackingModeFollowWithHeading && !platform::isValidCoordinate(user)) mode = kUserTrackingModeNone;
  auto rerunPositionUpdate = [&] {
    if (userLocation_ && userLocation_->location() && locationManager_) {
      const platform::Location l = *userLocation_->location();
      locationManagerDidUpdateToLocation(*locationManager_, l, l);
    }
  };
  if (mode != kUserTrackingModeFollowWithHeading) zoomingIntoHeadingMode_ = false;
  auto dropHeadingView = [&] {
    if (userHeadingTrackingView_) userHeadingTrackingView_->removeFromSuperview();
    userHeadingTrackingView_.reset();
  };
  if (mode == kUserTrackingModeFollowWithHeading) {
    userTrackingMode_ = mode;
    observers_.didChange("userTrackingMode", {}, {});
    setShowsUserLocation(true);
    if (!userHeadingTrackingView_) {
      auto image = headingAngleImageForAccuracy(FLT_MAX);
      const platform::Size size = image ? image->size() : platform::Size{};
      const Rect b = bounds();
      userHeadingTrackingView_ = std::make_shared<platform::ImageView>(
          Rect(b.width() / 2 - size.width / 2, b.height() / 2 - size.height, size.width, 2 * size.height), image);
      userHeadingTrackingView_->setContentMode(platform::ContentMode::Top);
      userHeadingTrackingView_->setAutoresizingMask(
          platform::kAutoresizingFlexibleLeftMargin | platform::kAutoresizingFlexibleRightMargin |
          platform::kAutoresizingFlexibleTopMargin | platform::kAutoresizingFlexibleBottomMargin);
      userHeadingTrackingView_->setAlpha(0);
      if (overlayView_) insertSubviewBelow(userHeadingTrackingView_, overlayView_);
    }
    if (zoom_ < 3) {
      // The factor in single precision may land a hair below zoom 3, which
      // would end the mode just entered (below 3 mode 2 gives 1): it is
      // rounded up to the next float.
      const auto factor = static_cast<float>(std::exp2(3.0 - zoom_));
      zoomingIntoHeadingMode_ = true;
      zoomByFactor(std::nextafter(factor, FLT_MAX), center(), true);
    }
    rerunPositionUpdate();
    updateHeadingForDeviceOrientation();
    if (locationManager_) locationManager_->startUpdatingHeading();
  } else if (mode == kUserTrackingModeFollow) {
    userTrackingMode_ = mode;
    observers_.didChange("userTrackingMode", {}, {});
    setShowsUserLocation(true);
    if (locationManager_) locationManager_->stopUpdatingHeading();
    rerunPositionUpdate();
    dropHeadingView();
    undoRotation(duration);
  } else {
    userTrackingMode_ = kUserTrackingModeNone;
    observers_.didChange("userTrackingMode", {}, {});
    if (locationManager_) locationManager_->stopUpdatingHeading();
    undoRotation(duration);
    dropHeadingView();
  }
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::DidChangeUserTrackingMode))
    delegate->mapViewDidChangeUserTrackingMode(*this, userTrackingMode_, animated);
}

// --- Other callbacks

bool KMMapView::locationManagerShouldDisplayHeadingCalibration(platform::LocationManager& manager) {
  if (displayHeadingCalibration_) {
    std::weak_ptr<platform::LocationManager> weak =
        std::static_pointer_cast<platform::LocationManager>(manager.shared_from_this());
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

void KMMapView::locationManagerDidChangeAuthorizationStatus(platform::LocationManager&,
                                                            platform::AuthorizationStatus status) {
  if (status != platform::AuthorizationStatus::Restricted && status != platform::AuthorizationStatus::Denied) return;
  auto me = self();
  setUserTrackingMode(kUserTrackingModeNone);
  setShowsUserLocation(false);
}

void KMMapView::locationManagerDidFailWithError(platform::LocationManager&, const platform::ErrorPtr& error) {
  if (!error || error->code() != platform::kLocationErrorDenied) return;
  auto me = self();
  setUserTrackingMode(kUserTrackingModeNone);
  setShowsUserLocation(false);
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::DidFailToLocateUser))
    delegate->mapViewDidFailToLocateUserWithError(*this, error);
}

void KMMapView::updateHeadingForDeviceOrientation() {
  if (!locationManager_) return;
  using platform::DeviceOrientation;
  using platform::InterfaceOrientation;
  switch (platform::Application::sharedApplication()->statusBarOrientation()) {
    case InterfaceOrientation::PortraitUpsideDown:
      locationManager_->setHeadingOrientation(DeviceOrientation::PortraitUpsideDown);
      break;
    case InterfaceOrientation::LandscapeRight:  // 3
      locationManager_->setHeadingOrientation(DeviceOrientation::LandscapeLeft);
      break;
    case InterfaceOrientation::LandscapeLeft:  // 4
      locationManager_->setHeadingOrientation(DeviceOrientation::LandscapeRight);
      break;
    default: locationManager_->setHeadingOrientation(DeviceOrientation::Portrait); break;
  }
}

void KMMapView::tappedHeadingCompass() { setUserTrackingMode(kUserTrackingModeFollow); }

// --- Images

platform::ImagePtr KMMapView::trackingDotHaloImage() const {
  if (!newerLook()) return resourceImageNamed("TrackingDotHalo.png");
  const Color tint = tintColor().withAlphaComponent(0.75f);
  return platform::GraphicsContext::imageWithDrawing({100, 100}, false, platform::Screen::mainScreen().scale(),
                                                     [&](platform::GraphicsContext& c) {
                                                       c.setFillColor(tint);
                                                       c.fillEllipseInRect({0, 0, 100, 100});
                                                     });
}

platform::ImagePtr KMMapView::headingAngleImageForAccuracy(double accuracy) const {
  const char* word = accuracy > 40 ? "Large" : accuracy >= 25 ? "Medium" : "Small";
  const bool newer = newerLook();
  auto image = resourceImageNamed(std::string("HeadingAngle") + (newer ? "Mask" : "") + word + ".png");
  if (!newer || !image) return image;
  const platform::Size size = image->size();
  return map_detail::tintedMask(image, size, {0, 0, size.width, size.height}, tintColor());
}
