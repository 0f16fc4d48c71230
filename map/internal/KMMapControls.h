#pragma once
// The controls pinned to a map view's edges: the logo at the bottom left,
// the compass at the top right (newer look only; it shows while the map is
// turned, and its tap goes back to following without heading), and the
// information button at the bottom right with the attribution page it shows
// (KMAttributionViewController.h): a popover on a tablet, a page sliding up
// in a navigation bar with a Done button on a phone, a page curl on the
// older look.
//
//   KMMapControls controls(map);
//   controls.setShowLogoBug(true);
//   controls.setViewControllerPresentingAttribution(screen);   // the button appears
//   controls.pinTo(*screen);   // constraints to the screen's layout guides
//
// The buttons' actions are the map view's (showAttribution,
// tappedHeadingCompass), held weakly. Main thread.

#include <memory>

#include "platform/graphics/Geometry.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/View.h"

class KMAttributionPresentation;
class KMMapView;

namespace platform {
class PopoverController;
class ViewController;
}  // namespace platform

class KMMapControls {
 public:
  /// The map view outlives its controls.
  explicit KMMapControls(KMMapView& map) : map_(map) {}
  KMMapControls(const KMMapControls&) = delete;
  KMMapControls& operator=(const KMMapControls&) = delete;

  // --- The logo
  bool showLogoBug() const { return showLogoBug_; }
  /// The logo is added (and pinned through the map's constraints) or taken away.
  void setShowLogoBug(bool show);
  const std::shared_ptr<platform::ImageView>& logoBug() const { return logoBug_; }

  // --- The compass
  /// The compass button in its container, hidden until the map turns (newer look only).
  void addCompass();
  const platform::ViewPtr& compassContainer() const { return compassContainer_; }
  const std::shared_ptr<platform::Button>& compassButton() const { return compassButton_; }
  /// The compass turns with the map, at the alpha given.
  void turnCompass(const platform::AffineTransform& turn, double alpha);

  // --- Attribution
  bool hideAttribution() const { return hideAttribution_; }
  /// False when it is the current setting.
  bool setHideAttribution(bool hide);
  std::shared_ptr<platform::ViewController> viewControllerPresentingAttribution() const {
    return viewControllerPresentingAttribution_.lock();
  }
  /// The information button comes with a controller and goes without one.
  void setViewControllerPresentingAttribution(const std::shared_ptr<platform::ViewController>& controller);
  /// At layout: the button follows the setting and the controller above the map.
  void followLayout();
  /// The map left its superview: no presenting controller.
  void forgetPresenter() { viewControllerPresentingAttribution_.reset(); }
  const std::shared_ptr<platform::Button>& attributionButton() const { return attributionButton_; }
  /// Shows the attribution page while a presenting controller is set.
  void showAttribution();
  /// Asks the presenting controller to take the page away.
  void dismissAttribution();
  /// The popover showing the page on a tablet, while it shows.
  const std::shared_ptr<platform::PopoverController>& attributionPopover() const { return attributionPopover_; }
  void popoverDismissed() { attributionPopover_.reset(); }

  /// The controls' constraints to the controller's view and layout guides,
  /// each added once.
  void pinTo(platform::ViewController& controller) const;

 private:
  std::shared_ptr<KMMapView> map() const;

  KMMapView& map_;
  std::shared_ptr<platform::ImageView> logoBug_;
  bool showLogoBug_ = false;
  std::shared_ptr<platform::Button> compassButton_;
  platform::ViewPtr compassContainer_;
  bool hideAttribution_ = false;
  std::weak_ptr<platform::ViewController> viewControllerPresentingAttribution_;
  std::shared_ptr<platform::Button> attributionButton_;
  std::shared_ptr<platform::PopoverController> attributionPopover_;
  std::shared_ptr<KMAttributionPresentation> attributionPresentation_;
};
