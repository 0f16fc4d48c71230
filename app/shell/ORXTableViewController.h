#pragma once
// The base of the guide's list screens (nearby, search, saved objects): the
// menu or back button, one side menu made when the view loads (a drag must
// start within 32 points of the left edge) whose delegate it is, a list
// that stops scrolling while the menu shows, the white bar tint and the
// screen-view hit. Its bar is at rest at alpha 1.

#include <memory>
#include <optional>
#include <string>

#include "app/screens/ORXMenuViewController.h"
#include "platform/ui/views/TableViewController.h"

class ORXTableViewController : public platform::TableViewController, public ORXMenuViewControllerDelegate {
  PLATFORM_OBJECT(ORXTableViewController)

 public:
  static constexpr double kMenuDragMargin = 32.0;

  using platform::TableViewController::TableViewController;
  ~ORXTableViewController() override;

  bool isMenuButtonEnabled() const { return isMenuButtonEnabled_; }
  void setIsMenuButtonEnabled(bool enabled) { isMenuButtonEnabled_ = enabled; }
  const std::shared_ptr<ORXMenuViewController>& menu() const { return menu_; }
  const std::optional<std::string>& trackingName() const { return trackingName_; }
  void setTrackingName(std::optional<std::string> name) { trackingName_ = std::move(name); }

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  virtual void toggleMenu(const platform::Value& sender);
  virtual void backPressed(const platform::Value& sender);
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;

  /// The list stops scrolling and loses its selection (animated).
  void willShowMenu(ORXMenuViewController& menu) override;
  /// The list scrolls again.
  void willHideMenu(ORXMenuViewController& menu) override;

 private:
  bool isMenuButtonEnabled_ = false;
  std::shared_ptr<ORXMenuViewController> menu_;
  std::optional<std::string> trackingName_;
};
