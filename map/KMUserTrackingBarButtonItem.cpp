/*
 * Builds a bar button from a control with a picture and a spinner stacked in it, and keeps both in
 * step with the map view's tracking mode. A tap sets a mode on the map view and calls updateState,
 * which the observers of the mode and of the user's location reach as well. updateState picks the
 * state to show and runs the change as a shrink, a swap and a grow, with updateImage making the
 * new picture. The views must exist before a map view is set, so create makes them first.
 */
#include "map/KMUserTrackingBarButtonItem.h"

#include <cmath>

#include "map/KMMapView.h"
#include "map/KMUserLocation.h"
#include "map/internal/TintedImage.h"
#include "platform/core/ClassRegistry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Animation.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Screen.h"

using platform::Color;
using platform::Rect;

platform::ClassInfo& KMUserTrackingBarButtonItem::staticClassInfo() {
  // Built on the first call, and its argument asks for the base class's info first, so the order
  // in which source files are initialised does not matter.
  static platform::ClassInfo info("KMUserTrackingBarButtonItem", &platform::BarButtonItem::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMUserTrackingBarButtonItem);

// Defined only here, so other files see an incomplete type and cannot make one: the constructor
// has to be public for make_shared, but it needs this key.
struct KMUserTrackingBarButtonItem::Passkey {};

// The custom view is made as a Control here, which is what lets control() cast it back without a
// check.
KMUserTrackingBarButtonItem::KMUserTrackingBarButtonItem(const Passkey&)
    : platform::BarButtonItem(std::make_shared<platform::Control>(Rect(0, 0, 32, 32))) {}

KMUserTrackingBarButtonItem::~KMUserTrackingBarButtonItem() = default;

std::shared_ptr<KMUserTrackingBarButtonItem> KMUserTrackingBarButtonItem::create(
    const std::shared_ptr<KMMapView>& mapView) {
  // The item must be owned by a shared_ptr before the two calls below, because both use
  // shared_from_this. With a null map view setMapView returns at once, and the item stays in the
  // off state that createBarButtonItem left.
  auto item = std::make_shared<KMUserTrackingBarButtonItem>(Passkey{});
  item->createBarButtonItem();
  item->setMapView(mapView);
  return item;
}

std::shared_ptr<platform::Control> KMUserTrackingBarButtonItem::control() const {
  return std::static_pointer_cast<platform::Control>(customView());
}

Color KMUserTrackingBarButtonItem::tint() const {
  if (tintColor()) return *tintColor();
  return control()->tintColor();
}

void KMUserTrackingBarButtonItem::createBarButtonItem() {
  auto view = control();
  const bool newer = platform::hasNewerLook();
  const platform::Point middle{view->bounds().width() / 2, view->bounds().height() / 2};
  // The older look's frame: a one-segment bar control behind the picture.
  if (!newer) {
    segmentedControl_ = std::make_shared<platform::SegmentedControl>(std::vector<std::string>{""});
    segmentedControl_->setSegmentedControlStyle(platform::SegmentedControlStyle::Bar);
    segmentedControl_->setWidth(32, 0);
    // The frame, the picture and the spinner all refuse touches, so a tap on them goes to the
    // control, which carries the action.
    segmentedControl_->setUserInteractionEnabled(false);
    segmentedControl_->setTintColor(tintColor());
    segmentedControl_->setFrame({0, 0, 32, 32});
    segmentedControl_->setCenter(middle);
    view->addSubview(segmentedControl_);
  }
  // The picture of the mode.
  buttonImageView_ = std::make_shared<platform::ImageView>(Rect(0, 0, 32, 32), nullptr);
  buttonImageView_->setContentMode(platform::ContentMode::Center);
  buttonImageView_->setCenter(middle);
  buttonImageView_->setUserInteractionEnabled(false);
  // No map view is set yet, so this makes the picture for mode 0.
  updateImage();
  view->addSubview(buttonImageView_);
  // The spinner shown while the position is awaited.
  activityView_ = std::make_shared<platform::ActivityIndicatorView>(
      newer ? platform::ActivityIndicatorViewStyle::Gray : platform::ActivityIndicatorViewStyle::White);
  activityView_->setHidesWhenStopped(true);
  activityView_->setCenter(middle);
  activityView_->setUserInteractionEnabled(false);
  view->addSubview(activityView_);
  // Taps change the mode; the size follows the interface's orientation.
  auto self = std::static_pointer_cast<KMUserTrackingBarButtonItem>(shared_from_this());
  view->addTarget(self, &KMUserTrackingBarButtonItem::changeMode, platform::kControlEventTouchUpInside);
  state_ = kStateOff;
  updateSize(platform::Application::sharedApplication()->statusBarOrientation());
  std::weak_ptr<KMUserTrackingBarButtonItem> weak = self;
  orientationToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(platform::kApplicationDidChangeStatusBarOrientationNotification), {},
      [weak](const platform::Notification&) {
        // The user info holds the old orientation: the new one is the application's.
        if (auto item = weak.lock())
          item->updateSize(platform::Application::sharedApplication()->statusBarOrientation());
      });
}

void KMUserTrackingBarButtonItem::setMapView(const std::shared_ptr<KMMapView>& mapView) {
  if (mapView == mapView_) return;
  // The old map view's observers go before the new ones are made; otherwise a change in the map
  // view just left would still call updateState.
  modeToken_.remove();
  locationToken_.remove();
  mapView_ = mapView;
  if (mapView_) {
    // A strong capture would close a ring: the item owns the map view, whose observers hold the
    // callback, which would then own the item.
    std::weak_ptr<KMUserTrackingBarButtonItem> weak =
        std::static_pointer_cast<KMUserTrackingBarButtonItem>(shared_from_this());
    auto update = [weak](const platform::PropertyChange&) {
      if (auto item = weak.lock()) item->updateState();
    };
    modeToken_ = mapView_->observers().observe("userTrackingMode", update);
    locationToken_ = mapView_->observers().observe("userLocation.location", update);
    mapView_->setUserTrackingBarButtonItem(std::static_pointer_cast<KMUserTrackingBarButtonItem>(shared_from_this()));
  }
  updateState();
}

void KMUserTrackingBarButtonItem::setTintColor(std::optional<Color> color) {
  platform::BarButtonItem::setTintColor(color);
  if (!platform::hasNewerLook()) {
    if (segmentedControl_) segmentedControl_->setTintColor(color);
  } else {
    // On the newer look the colour is drawn into the picture, so the picture has to be made again;
    // on the older look only the frame takes the colour.
    updateImage();
  }
}

void KMUserTrackingBarButtonItem::changeMode() {
  if (mapView_) {
    switch (mapView_->userTrackingMode()) {
      case 0: mapView_->setUserTrackingMode(1); break;
      case 1: mapView_->setUserTrackingMode(platform::LocationManager::headingAvailable() ? 2 : 0); break;
      default: mapView_->setUserTrackingMode(0); break;
    }
  }
  updateState();
}

void KMUserTrackingBarButtonItem::updateSize(platform::InterfaceOrientation orientation) {
  const bool newer = platform::hasNewerLook();
  const bool portrait = orientation == platform::InterfaceOrientation::Portrait ||
                        orientation == platform::InterfaceOrientation::PortraitUpsideDown;
  const double side = portrait ? (newer ? 36 : 32) : 24;
  const Rect bounds{0, 0, side, side};
  if (segmentedControl_) {
    segmentedControl_->setBounds(bounds);
    segmentedControl_->setWidth(side, 0);
  }
  buttonImageView_->setBounds(bounds);
  control()->setBounds(bounds);
  setWidth(side);
  // The newer look sits one point above the middle: in portrait its side of 36 gives (18, 17),
  // while the older look's 32 gives (16, 16).
  const platform::Point middle{side / 2, side / 2 - (newer ? 1 : 0)};
  activityView_->setCenter(middle);
  buttonImageView_->setCenter(middle);
  if (segmentedControl_) segmentedControl_->setCenter(middle);
  // This comes last because the newer look's picture is drawn to the size of the control's bounds,
  // set above.
  updateImage();
}

void KMUserTrackingBarButtonItem::updateImage() {
  const uint64_t mode = mapView_ ? mapView_->userTrackingMode() : 0;
  if (!platform::hasNewerLook()) {
    buttonImageView_->setImage(
        KMMapView::resourceImageNamed(mode == 2 ? "TrackingHeading.png" : "TrackingLocation.png"));
    return;
  }
  auto view = control();
  const platform::Size size = view->bounds().size;
  const char* maskName = mode == 0   ? "TrackingLocationOffMask.png"
                         : mode == 1 ? "TrackingLocationMask.png"
                                     : "TrackingHeadingMask.png";
  auto mask = KMMapView::resourceImageNamed(maskName);
  const Color color = tint();
  const platform::Size m = mask ? mask->size() : platform::Size{};
  // The mask is centred and then moved 2 points down: a 20-point square mask in a 36-point control
  // lands at (8, 10).
  buttonImageView_->setImage(map_detail::tintedMask(
      mask, size, {(size.width - m.width) / 2, (size.height - m.height) / 2 + 2, m.width, m.height}, color));

  // The rounded background while tracking.
  const auto& layer = view->layer();
  const bool tracking = mode != 0;
  // The corner radius doubles as the record of whether the background is shown: 4 while tracking,
  // 0 otherwise. Going from mode 1 to mode 2 therefore stops here, and only turning tracking on or
  // off animates.
  if (tracking == (layer->cornerRadius() == 4)) return;
  const Color on = color.withAlphaComponent(0.1f);
  const Color fromColor = tracking ? Color::clear() : on, toColor = tracking ? on : Color::clear();
  const double fromRadius = tracking ? 0 : 4, toRadius = tracking ? 4 : 0;
  auto background = platform::BasicAnimation::animationWithKeyPath("backgroundColor");
  background->setFromValue(fromColor);
  background->setToValue(toColor);
  background->setDuration(kAnimationDuration);
  auto corner = platform::BasicAnimation::animationWithKeyPath("cornerRadius");
  corner->setFromValue(fromRadius);
  corner->setToValue(toRadius);
  corner->setDuration(kAnimationDuration);
  layer->addAnimation(background, "animateBackgroundColor");
  layer->addAnimation(corner, "animateCornerRadius");
  // An animation changes only what is seen while it runs, so the layer's own values are set too;
  // without them the background would jump back when it ends. The radius set here is also what the
  // test above reads next time.
  layer->setBackgroundColor(toColor);
  layer->setCornerRadius(toRadius);
}

// The block holds its own copy of the list, which keeps the views alive until it has run.
void KMUserTrackingBarButtonItem::grow(const std::vector<platform::ViewPtr>& views) {
  platform::View::animateWithDuration(kAnimationDuration, 0, platform::kViewAnimationOptionBeginFromCurrentState,
                                      [views] {
                                        for (const auto& v : views)
                                          v->setTransform(platform::AffineTransform::identity());
                                      });
}

void KMUserTrackingBarButtonItem::updateState() {
  const uint64_t mode = mapView_ ? mapView_->userTrackingMode() : 0;
  const bool tracking = mode != 0;
  // The older look's frame is pressed while tracking.
  if (segmentedControl_) segmentedControl_->setSelectedSegmentIndex(tracking ? 0 : -1);
  // Tracking without a position yet: the spinner in place of the picture.
  if (tracking) {
    auto user = mapView_->userLocation();
    const auto& location = user ? user->location() : std::nullopt;
    // The coordinate (0, 0) counts as no position, just as a missing user or location does.
    if (!location || (location->coordinate().latitude == 0 && location->coordinate().longitude == 0)) {
      auto image = buttonImageView_;
      auto spinner = activityView_;
      // The first block runs during this call, so it can hold the locals by reference; the second
      // runs after the shrink and therefore keeps its own pointers to both views.
      platform::View::animateWithDuration(
          kAnimationDuration, 0, platform::kViewAnimationOptionBeginFromCurrentState,
          [&] {
            image->setTransform(platform::AffineTransform::scale(kShrunkScale, kShrunkScale));
            spinner->setTransform(platform::AffineTransform::scale(kShrunkScale, kShrunkScale));
          },
          [image, spinner](bool) {
            image->setHidden(true);
            spinner->startAnimating();
            grow({image, spinner});
          });
      // A later change of the location or the mode calls updateState again, and that is what ends
      // the waiting.
      state_ = kStateWaiting;
      return;
    }
  }
  // Else the picture of the new mode, swapped with a shrink and a grow.
  const State next = mode == 0 ? kStateOff : mode == 1 ? kStateFollow : kStateFollowWithHeading;
  if (next == state_) return;
  const bool leavingWaiting = state_ == kStateWaiting;
  const bool heading = state_ == kStateFollowWithHeading || next == kStateFollowWithHeading;
  // What shrinks depends on the change: from waiting to follow it is the picture and the spinner,
  // from follow to heading the picture alone, and from off to follow nothing, so there the picture
  // is simply replaced in the completion.
  std::vector<platform::ViewPtr> shrunk;
  if (leavingWaiting || heading) shrunk.push_back(buttonImageView_);
  if (leavingWaiting) shrunk.push_back(activityView_);
  std::weak_ptr<KMUserTrackingBarButtonItem> weak =
      std::static_pointer_cast<KMUserTrackingBarButtonItem>(shared_from_this());
  platform::View::animateWithDuration(
      kAnimationDuration, 0, platform::kViewAnimationOptionBeginFromCurrentState,
      [&] {
        for (const auto& v : shrunk) v->setTransform(platform::AffineTransform::scale(kShrunkScale, kShrunkScale));
      },
      [weak, shrunk, leavingWaiting](bool) {
        auto item = weak.lock();
        if (!item) return;
        // The mode is read again here, so if it changed during the shrink the picture is the one
        // for the latest mode.
        item->updateImage();
        item->buttonImageView_->setHidden(false);
        if (leavingWaiting) item->activityView_->stopAnimating();
        grow(shrunk);
      });
  // Set when the change starts, not when it ends, so another call for the same state during the
  // animation stops at the comparison above.
  state_ = next;
}
