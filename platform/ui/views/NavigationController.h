#pragma once
// The navigation controller: a stack of view controllers under a navigation
// bar. The top controller's view fills the controller's view (under the bar
// when the bar is translucent and the controller extends its layout to the
// top edge, else below it); the bar shows the top controller's navigation
// item with a back button to the one below.
//
//   auto nav = std::make_shared<NavigationController>(frontPage);
//   window->setRootViewController(nav);
//   nav->pushViewController(mapScreen, true);       // slides in from the right
//   nav->popToRootViewControllerAnimated(false);
//
// Pushes and pops animate over 0.35 s on the media clock; the controllers
// hear of their appearing and disappearing as the OS orders it (the coming
// one's viewWillAppear after the going one's viewWillDisappear, both "did"
// calls when the slide ends) while the navigation controller shows. An
// operation started while another slides finishes that one first. A
// scroll view that is a child's whole view gets a top content inset of the
// bar's height (and the status bar's) when the child adjusts insets
// automatically. The interactive pop gesture is a drag from the left edge;
// switch it off through interactivePopGestureRecognizer()->setEnabled(false).
// The bar sits below the status bar, and moves up when the status bar hides.
// Main thread.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ViewController.h"

namespace platform {

class NavigationController;

/// The bar at the top of a navigation controller: 44 points high, below the
/// status bar, whose area its background also fills.
class NavigationBar : public View {
  PLATFORM_OBJECT(NavigationBar)

 public:
  static constexpr double kHeight = 44;
  /// The room above the items for the top item's prompt.
  static constexpr double kPromptHeight = 30;

  /// What every bar starts with (the appearance proxy): set these before
  /// bars are made.
  struct Appearance {
    std::optional<TextAttributes> titleTextAttributes;
    ImagePtr backgroundImage;
    std::optional<Color> tintColor;
    std::optional<Color> barTintColor;
  };
  static Appearance& appearance();

  explicit NavigationBar(const Rect& frame = {});

  /// Font and colour of the title (bold 17-point black unless set).
  const std::optional<TextAttributes>& titleTextAttributes() const { return titleAttributes_; }
  void setTitleTextAttributes(std::optional<TextAttributes> attributes);
  /// Drawn over the bar and the status bar's area above it (a 64-point high
  /// image fills both exactly), stretched to the bar's width.
  const ImagePtr& backgroundImage() const { return backgroundImage_; }
  void setBackgroundImage(ImagePtr image);
  /// The bar's colour when it has no background image (translucent white unless set).
  const std::optional<Color>& barTintColor() const { return barTintColor_; }
  void setBarTintColor(std::optional<Color> color);
  bool isTranslucent() const { return translucent_; }
  void setTranslucent(bool translucent);

  /// The item shown and the one below it (for the back button); the bar
  /// follows the item's later changes. Null clears the bar.
  void showItems(NavigationItem* top, NavigationItem* back, std::function<void()> backAction);
  /// The views of the items now shown (for tests): left ones, then right ones.
  std::vector<std::shared_ptr<View>> itemViews() const;
  const std::shared_ptr<Label>& titleLabel() const { return titleLabel_; }
  /// Shows the top item's prompt (hidden without one).
  const std::shared_ptr<Label>& promptLabel() const { return promptLabel_; }

  /// kHeight high, and kPromptHeight more while the top item has a prompt.
  Size sizeThatFits(Size size) const override;
  void layoutSubviews() override;
  void tintColorDidChange() override {
    itemsChanged_ = true;
    setNeedsLayout();
  }

 private:
  /// What an item's button shows: a button made for one item serves another
  /// that looks the same.
  struct ItemLook {
    std::string title;
    std::array<std::optional<TextAttributes>, 3> attributes;  // normal, highlighted, disabled
    bool bold = false;
    ImagePtr image;
    Color tint;
    bool enabled = true;
    double width = 0;
    friend bool operator==(const ItemLook&, const ItemLook&) = default;
  };
  struct ItemButton {
    ItemLook look;
    std::shared_ptr<Button> button;
    /// The item the button's action calls: a button serving another item only changes this.
    std::shared_ptr<std::weak_ptr<BarButtonItem>> item;
  };
  /// Buttons kept for reuse besides those shown.
  static constexpr size_t kSpareButtons = 6;
  /// A title's width as last measured (the bar switches between a few titles).
  struct TitleWidth {
    AttributedString title;
    int lines = 1;
    TextAlignment alignment = TextAlignment::Center;
    unsigned long fonts = 0;  // Font::registrationCount() when measured
    double width = 0;
  };

  /// The item's view and the size it takes in the bar.
  struct ItemView {
    std::shared_ptr<View> view;
    Size size;
  };
  ItemView viewForItem(const BarButtonItemPtr& item, bool done);
  ItemView backButton();
  double titleWidth();
  void layoutItems();
  /// Lays the top item's views out (layoutItems keeps what it can of the views before).
  void placeItems();
  void showItemView(const std::shared_ptr<View>& view);

  std::optional<TextAttributes> titleAttributes_;
  ImagePtr backgroundImage_;
  std::optional<Color> barTintColor_;
  bool translucent_ = true;
  std::shared_ptr<View> background_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<Label> promptLabel_;
  NavigationItem* top_ = nullptr;
  NavigationItem* back_ = nullptr;
  std::function<void()> backAction_;
  BarButtonItemPtr backItem_;
  bool itemsChanged_ = true;
  Size laidOutSize_;
  std::vector<std::shared_ptr<View>> left_;
  std::vector<std::shared_ptr<View>> right_;
  std::shared_ptr<View> titleView_;
  /// The buttons of the items shown, then spare ones (the latest last).
  std::vector<ItemButton> shownButtons_;
  std::vector<ItemButton> spareButtons_;
  /// The latest first.
  std::array<std::optional<TitleWidth>, 2> titleWidths_;
};

class NavigationController : public ViewController {
  PLATFORM_OBJECT(NavigationController)

 public:
  static constexpr double kTransitionDuration = 0.35;

  NavigationController();
  explicit NavigationController(const ViewControllerPtr& root);
  ~NavigationController() override;

  const std::vector<ViewControllerPtr>& viewControllers() const { return stack_; }
  /// Replaces the stack (without animation).
  void setViewControllers(std::vector<ViewControllerPtr> controllers);
  ViewControllerPtr topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  /// The controller presented by the top one, else the top one.
  ViewControllerPtr visibleViewController() const;

  virtual void pushViewController(const ViewControllerPtr& controller, bool animated);
  /// The controller taken off, or null when only the root is left.
  virtual ViewControllerPtr popViewControllerAnimated(bool animated);
  /// The controllers taken off, the one that was on top last.
  virtual std::vector<ViewControllerPtr> popToRootViewControllerAnimated(bool animated);
  std::vector<ViewControllerPtr> popToViewController(const ViewControllerPtr& controller, bool animated);

  const std::shared_ptr<NavigationBar>& navigationBar();
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated = false);
  const std::shared_ptr<GestureRecognizer>& interactivePopGestureRecognizer();

  void loadView() override;
  void viewDidLoad() override;
  /// Puts the bar and the top controller's view in place.
  void layoutContent();

 private:
  void transition(const ViewControllerPtr& from, const ViewControllerPtr& to, bool push, bool animated,
                  const std::vector<ViewControllerPtr>& removed);
  void finishTransition();
  void refreshBar();
  Rect frameForChild(ViewController& child) const;
  double barBottom() const;
  bool onScreen() const;
  void edgePan(GestureRecognizer& recognizer);

  std::vector<ViewControllerPtr> stack_;
  std::shared_ptr<NavigationBar> bar_;
  std::shared_ptr<GestureRecognizer> popGesture_;
  std::shared_ptr<View> content_;
  bool barHidden_ = false;
  // The slide under way: what ends it now.
  std::function<void()> pendingFinish_;
  uint64_t transitionId_ = 0;
  ObserverToken statusBar_;
};

}  // namespace platform
