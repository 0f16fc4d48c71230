#pragma once
// The side menu: a panel that slides in from the left over the current
// screen (its host) and pushes the host and its navigation bar to the right
// by the panel's width. Five entries (search, nearby list, map, saved
// objects, about page) switch screens by returning to the root screen of the
// navigation stack, without animation, and letting it perform the entry's
// segue. It opens and closes by the host's menu button (toggleVisible), by a
// horizontal drag on the host's view and by a drag on the panel.
//
//   menu = storyboard->instantiateViewControllerWithIdentifier("ORXMenuViewController");
//   menu->setHostController(screen);       // hides the menu, installs the drags
//   menu->toggleVisible();
//
// The panel (menuView) moves into the host view's superview while in use;
// the menu controller's own view is never shown. Main thread.

#include <array>
#include <memory>
#include <string>

#include "platform/ui/views/Button.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ViewController.h"

class ORXMenuViewController;

/// Told before the panel shows and before it hides.
class ORXMenuViewControllerDelegate {
 public:
  virtual ~ORXMenuViewControllerDelegate() = default;
  virtual void willShowMenu(ORXMenuViewController& menu) = 0;
  virtual void willHideMenu(ORXMenuViewController& menu) = 0;
};

class ORXMenuViewController : public platform::ViewController, public platform::GestureRecognizerDelegate {
  PLATFORM_OBJECT(ORXMenuViewController)

 public:
  static constexpr std::string_view kStoryboardIdentifier = "ORXMenuViewController";
  /// The show and hide animations' length and the drags' dead zone (a
  /// fraction of the dragged view's width), as single-precision values.
  static constexpr double kDuration = static_cast<double>(0.3f);
  static constexpr double kThreshold = static_cast<double>(0.2f);
  /// The panel's width in points.
  static constexpr double kPanelWidth = 260;

  struct Entry {
    char32_t glyph;
    const char* title;  ///< key of the "Localizable" table
    const char* segue;
  };
  /// search, nearby, map, favourites, more.
  static const std::array<Entry, 5>& entries();

  ORXMenuViewController();
  ~ORXMenuViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // --- Host
  std::shared_ptr<platform::ViewController> hostController() const { return hostController_.lock(); }
  /// Hides the menu; a new host's view carries the drags from now on.
  void setHostController(const std::shared_ptr<platform::ViewController>& controller);
  std::shared_ptr<platform::View> hostGestureView() const { return hostGestureView_.lock(); }
  void setHostGestureView(const std::shared_ptr<platform::View>& view);
  std::shared_ptr<ORXMenuViewControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXMenuViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
  bool areHostGesturesDisabled() const { return areHostGesturesDisabled_; }
  /// Read when the host's view is set: true installs no drag on it.
  void setAreHostGesturesDisabled(bool disabled) { areHostGesturesDisabled_ = disabled; }
  /// > 0: only drags starting this close to the host view's left edge count.
  double dragMarginSize() const { return dragMarginSize_; }
  void setDragMarginSize(double points) { dragMarginSize_ = points; }
  const std::shared_ptr<platform::PanGestureRecognizer>& hostDragRecognizer() const { return hostDragRecognizer_; }
  const std::shared_ptr<platform::PanGestureRecognizer>& menuDragRecognizer() const { return menuDragRecognizer_; }

  // --- Outlets
  // The panel's rows (entries and version) are built when the panel is first
  // shown or one of them is asked for: most screens never open their menu.
  const std::shared_ptr<platform::View>& menuView() const { return menuView_; }
  const std::shared_ptr<platform::Label>& iconLabel(size_t entry) const { return rows().iconLabels.at(entry); }
  const std::shared_ptr<platform::Button>& button(size_t entry) const { return rows().buttons.at(entry); }
  const std::shared_ptr<platform::Label>& versionLabel() const { return rows().versionLabel; }

  // --- State
  bool isMenuHidden() const { return isMenuHidden_; }

  // --- Showing and hiding
  void show(const platform::Value& sender = {});
  void hide(const platform::Value& sender = {});
  void toggleVisible(const platform::Value& sender = {});
  void ensureVisible();
  void ensureHidden();
  void handleDrag(platform::PanGestureRecognizer& recognizer);

  /// Returns the host's navigation stack to its root screen without
  /// animation and lets the root perform the segue.
  void performSegueWithIdentifier(const std::string& identifier, const platform::Value& sender) override;

  // --- The entries' actions
  void search(const platform::Value& sender);
  void nearby(const platform::Value& sender);
  void map(const platform::Value& sender);
  void favourites(const platform::Value& sender);
  void more(const platform::Value& sender);

  /// A 1 x 1 point image of the colour.
  static platform::ImagePtr imageWithColor(const platform::Color& color);

  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(platform::GestureRecognizer& recognizer,
                                                                           platform::GestureRecognizer& other) override;
  /// The host drag does not begin when it started beyond the drag margin: it
  /// would be ignored, and beginning would take the touches from the screen's
  /// own views (a list row sliding sideways).
  bool gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) override;

 private:
  std::shared_ptr<ORXMenuViewController> self();
  std::shared_ptr<platform::PanGestureRecognizer> makeDragRecognizer();
  /// The host view, the host's navigation bar.
  std::shared_ptr<platform::View> hostView() const;
  std::shared_ptr<platform::View> hostBar() const;
  /// Puts the panel at x and, with swipeHost, the host and its bar at hostX.
  void place(double panelX, double hostX);

  std::weak_ptr<platform::ViewController> hostController_;
  std::weak_ptr<platform::View> hostGestureView_;
  std::weak_ptr<ORXMenuViewControllerDelegate> delegate_;
  std::shared_ptr<platform::PanGestureRecognizer> hostDragRecognizer_;
  std::shared_ptr<platform::PanGestureRecognizer> menuDragRecognizer_;
  bool areHostGesturesDisabled_ = false;
  double dragMarginSize_ = 0;

  struct Rows {
    std::array<std::shared_ptr<platform::Label>, 5> iconLabels;
    std::array<std::shared_ptr<platform::Button>, 5> buttons;
    std::shared_ptr<platform::Label> versionLabel;
  };
  /// The rows, built into the panel on first use (after the view loaded).
  const Rows& rows() const;
  void buildRows();

  std::shared_ptr<platform::View> menuView_;
  mutable Rows rows_;

  double duration_ = 0;
  double threshold_ = 0;
  bool swipeHost_ = false;
  bool isMenuHidden_ = false;
  double dragStartGestureX_ = 0;
  double dragStartMenuX_ = 0;
};
