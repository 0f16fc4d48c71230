#pragma once
// A toolbar button that cycles a map view's user tracking mode (off, follow,
// follow with heading) and shows the current mode: a tinted arrow on a
// rounded tinted background while tracking, and a spinner while the map
// view does not know the user's position yet.
//
//   auto item = KMUserTrackingBarButtonItem::create(map);
//   toolbar->setItems({item, ...});
//
// The item holds its map view; the map view holds the item weakly and tells
// it of every change of its tracking mode and of the user's location.
// Main thread.

#include <memory>

#include "platform/runtime/ObserverToken.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/SegmentedControl.h"

class KMMapView;

class KMUserTrackingBarButtonItem : public platform::BarButtonItem {
  PLATFORM_OBJECT(KMUserTrackingBarButtonItem)

 public:
  /// What the button shows.
  enum State : unsigned { kStateOff = 0, kStateWaiting = 1, kStateFollow = 2, kStateFollowWithHeading = 3 };
  /// Durations of the button's changes.
  static constexpr double kAnimationDuration = 0.25;
  /// The shrunk scale of the icon and spinner in a change.
  static constexpr double kShrunkScale = 0.01;

  /// The item for the map view (none: an item that changes nothing yet).
  static std::shared_ptr<KMUserTrackingBarButtonItem> create(const std::shared_ptr<KMMapView>& mapView);
  struct Passkey;
  explicit KMUserTrackingBarButtonItem(const Passkey&);
  ~KMUserTrackingBarButtonItem() override;

  const std::shared_ptr<KMMapView>& mapView() const { return mapView_; }
  /// Observes the map view's tracking mode and user location and shows its mode.
  void setMapView(const std::shared_ptr<KMMapView>& mapView);
  void setTintColor(std::optional<platform::Color> color) override;

  /// The button's action: 0 → 1, 1 → 2 with a compass (else 0), 2 → 0.
  void changeMode();
  /// Sizes the button for the interface's orientation (32, or 36 on the newer
  /// look, in portrait; 24 in landscape).
  void updateSize(platform::InterfaceOrientation orientation);
  void updateImage();
  void updateState();

  const std::shared_ptr<platform::SegmentedControl>& segmentedControl() const { return segmentedControl_; }
  const std::shared_ptr<platform::ImageView>& buttonImageView() const { return buttonImageView_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const { return activityView_; }
  /// The custom view (a control).
  std::shared_ptr<platform::Control> control() const;
  State state() const { return state_; }
  long tintAdjustmentMode() const { return tintAdjustmentMode_; }
  void setTintAdjustmentMode(long mode) { tintAdjustmentMode_ = mode; }

 private:
  void createBarButtonItem();
  /// The colour the icon and background take: the item's, else the control's.
  platform::Color tint() const;
  /// Animates the shrunk views back to full scale.
  static void grow(const std::vector<platform::ViewPtr>& views);

  std::shared_ptr<KMMapView> mapView_;
  std::shared_ptr<platform::SegmentedControl> segmentedControl_;
  std::shared_ptr<platform::ImageView> buttonImageView_;
  std::shared_ptr<platform::ActivityIndicatorView> activityView_;
  State state_ = kStateOff;
  long tintAdjustmentMode_ = 0;
  platform::ObserverToken modeToken_;
  platform::ObserverToken locationToken_;
  platform::ObserverToken orientationToken_;
};
