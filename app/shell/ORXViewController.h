#pragma once
// The base of the guide's plain screens (the front page, the map, the
// object page, the about page): the menu or back button, a side menu made
// anew each time the screen appears, the white bar tint, the screen-view
// hit, and the navigation bar that fades as the screen's scroll view is
// pulled up.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/ViewController.h"

class ORXMenuViewController;

class ORXViewController : public platform::ViewController, public platform::ScrollViewDelegate {
  PLATFORM_OBJECT(ORXViewController)

 public:
  ORXViewController() = default;
  ~ORXViewController() override;

  /// true: the side-menu button; false (the default): the back button.
  bool isMenuButtonEnabled() const { return isMenuButtonEnabled_; }
  void setIsMenuButtonEnabled(bool enabled) { isMenuButtonEnabled_ = enabled; }
  /// true: the side menu installs no drag on this screen's view.
  bool areGesturesDisabled() const { return areGesturesDisabled_; }
  void setAreGesturesDisabled(bool disabled) { areGesturesDisabled_ = disabled; }
  const std::shared_ptr<ORXMenuViewController>& menu() const { return menu_; }
  const std::optional<std::string>& trackingName() const { return trackingName_; }
  void setTrackingName(std::optional<std::string> name) { trackingName_ = std::move(name); }
  /// The bar's alpha when the screen comes on and when its scroll view is at the top.
  double navigationBarAlpha() const { return navigationBarAlpha_; }
  void setNavigationBarAlpha(double alpha) { navigationBarAlpha_ = alpha; }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  /// The side menu opens or closes.
  virtual void toggleMenu(const platform::Value& sender);
  /// Back to the screen below, animated.
  virtual void backPressed(const platform::Value& sender);
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;

 private:
  bool isMenuButtonEnabled_ = false;
  bool areGesturesDisabled_ = false;
  std::shared_ptr<ORXMenuViewController> menu_;
  std::optional<std::string> trackingName_;
  double navigationBarAlpha_ = 1.0;
};
