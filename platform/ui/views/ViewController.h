#pragma once
// View controllers: a screen's view with its life (loading, appearing and
// disappearing, memory warnings, rotation), its navigation item and layout
// guides, its child controllers, and the controllers it presents modally.
//
//   class MapScreen : public ViewController {
//    public:
//     void viewDidLoad() override { ViewController::viewDidLoad(); ... }
//     void viewDidAppear(bool animated) override { ViewController::viewDidAppear(animated); ... }
//   };
//   window->setRootViewController(std::make_shared<MapScreen>());
//
// The view is made on first use of view(): loadView() (a plain view of the
// main screen's bounds unless a subclass makes another), then viewDidLoad().
// Appearances run in two steps, beginAppearanceTransition (viewWillAppear or
// viewWillDisappear) and endAppearanceTransition (viewDidAppear or
// viewDidDisappear), each once per appearance; windows, presentations and
// container controllers drive them, and a controller passes its own steps
// on to the children whose views lie in its view. The end of an appearance
// tells the process-wide appearance observers (ViewControllerAppearance.h)
// right after viewDidAppear (viewDidDisappear) returns.
//
// Presentation: presentViewController shows another controller's view over
// this one's (full screen, or over it for custom and popover-like styles),
// through the presented controller's transitioning delegate's animator when
// it has one, else a slide from the bottom (or nothing, without animation);
// dismissViewControllerAnimated takes it away again. The presented
// controller's view lies in a container view on top of the window.
//
// Controllers live in std::shared_ptr and are used on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/ObserverToken.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewControllerAppearance.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/LayoutConstraint.h"
#include "platform/ui/views/View.h"

namespace platform {

class NavigationController;
class SearchDisplayController;
class Storyboard;
class StoryboardSegue;
class ViewController;
class ViewControllerAnimatedTransitioning;
using ViewControllerPtr = std::shared_ptr<ViewController>;

enum class ModalPresentationStyle {
  FullScreen = 0,
  PageSheet = 1,
  FormSheet = 2,
  CurrentContext = 3,
  Custom = 4,
};

enum class ModalTransitionStyle { CoverVertical = 0, FlipHorizontal = 1, CrossDissolve = 2, PartialCurl = 3 };

/// Edges of a controller's view that reach under bars.
enum RectEdge : unsigned {
  kRectEdgeNone = 0,
  kRectEdgeTop = 1 << 0,
  kRectEdgeLeft = 1 << 1,
  kRectEdgeBottom = 1 << 2,
  kRectEdgeRight = 1 << 3,
  kRectEdgeAll = 0xF,
};

/// Masks of interface orientations (supportedInterfaceOrientations).
enum InterfaceOrientationMask : unsigned {
  kInterfaceOrientationMaskPortrait = 1 << 1,
  kInterfaceOrientationMaskLandscapeLeft = 1 << 4,
  kInterfaceOrientationMaskLandscapeRight = 1 << 3,
  kInterfaceOrientationMaskPortraitUpsideDown = 1 << 2,
  kInterfaceOrientationMaskLandscape = (1 << 4) | (1 << 3),
  kInterfaceOrientationMaskAll = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4),
  kInterfaceOrientationMaskAllButUpsideDown = (1 << 1) | (1 << 3) | (1 << 4),
};

/// What an animator of a presentation or dismissal is given.
class ViewControllerContextTransitioning {
 public:
  enum class Key { From, To };
  virtual ~ViewControllerContextTransitioning() = default;
  /// The view in which the transition takes place (the to-controller's view
  /// goes into it when presenting).
  virtual std::shared_ptr<View> containerView() const = 0;
  virtual ViewControllerPtr viewControllerForKey(Key key) const = 0;
  virtual bool isAnimated() const = 0;
  /// The animator calls this once its animations are done (false: the
  /// transition did not happen).
  virtual void completeTransition(bool didComplete) = 0;
};

/// An animator of a custom presentation or dismissal.
class ViewControllerAnimatedTransitioning {
 public:
  virtual ~ViewControllerAnimatedTransitioning() = default;
  virtual double transitionDuration(ViewControllerContextTransitioning& context) = 0;
  virtual void animateTransition(ViewControllerContextTransitioning& context) = 0;
};

/// Gives the animators of a controller's presentation and dismissal. Both
/// optional: null means the standard transition.
class ViewControllerTransitioningDelegate {
 public:
  virtual ~ViewControllerTransitioningDelegate() = default;
  virtual std::shared_ptr<ViewControllerAnimatedTransitioning> animationControllerForPresentedController(
      const ViewControllerPtr& presented, const ViewControllerPtr& presenting, const ViewControllerPtr& source) {
    (void)presented, (void)presenting, (void)source;
    return nullptr;
  }
  virtual std::shared_ptr<ViewControllerAnimatedTransitioning> animationControllerForDismissedController(
      const ViewControllerPtr& dismissed) {
    (void)dismissed;
    return nullptr;
  }
};

class ViewController : public Responder, public ViewControllerIdentity {
  PLATFORM_OBJECT(ViewController)

 public:
  ViewController();
  ~ViewController() override;
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // --- The view
  /// The view, loaded on first use.
  const std::shared_ptr<View>& view();
  bool isViewLoaded() const { return view_ != nullptr; }
  /// Replaces the view (null unloads it; the next view() loads again).
  void setView(std::shared_ptr<View> view);
  /// Makes the view: a plain view of the main screen's bounds by default.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }
  /// Around each layout of the view.
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  /// The application is short of memory ("UIApplicationDidReceiveMemoryWarningNotification").
  virtual void didReceiveMemoryWarning() {}

  // --- Appearance
  /// The first step of appearing (disappearing): loads the view and calls
  /// viewWillAppear (viewWillDisappear); nothing when the controller already
  /// shows (is hidden) or is on its way there.
  void beginAppearanceTransition(bool isAppearing, bool animated);
  /// The second step: viewDidAppear (viewDidDisappear), then the appearance
  /// observers; nothing without a first step.
  void endAppearanceTransition();
  /// The view shows (between the end of appearing and the start of disappearing).
  bool isVisible() const { return appearance_ == Appearance::Appeared; }

  // --- Title, navigation item, layout
  const std::optional<std::string>& title() const { return title_; }
  /// Also the navigation item's title.
  void setTitle(std::optional<std::string> title);
  NavigationItem& navigationItem() { return navigationItem_; }
  const std::shared_ptr<LayoutGuide>& topLayoutGuide();
  const std::shared_ptr<LayoutGuide>& bottomLayoutGuide();
  /// For containers and the window: the lengths of the guides (the status
  /// bar's 20 points at the top of a full-screen controller's view by default).
  void setLayoutGuideLengths(double top, double bottom);
  unsigned edgesForExtendedLayout() const { return edgesForExtendedLayout_; }
  void setEdgesForExtendedLayout(unsigned edges) { edgesForExtendedLayout_ = edges; }
  bool automaticallyAdjustsScrollViewInsets() const { return adjustsScrollViewInsets_; }
  void setAutomaticallyAdjustsScrollViewInsets(bool adjusts) { adjustsScrollViewInsets_ = adjusts; }

  // --- Rotation
  /// The status bar's orientation while the view shows.
  InterfaceOrientation interfaceOrientation() const;
  virtual bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) {
    return orientation == InterfaceOrientation::Portrait;
  }
  virtual unsigned supportedInterfaceOrientations() { return kInterfaceOrientationMaskPortrait; }
  /// Around a change of the status bar's orientation, for controllers whose view shows.
  virtual void willRotateToInterfaceOrientation(InterfaceOrientation orientation, double duration) {
    (void)orientation, (void)duration;
  }
  virtual void didRotateFromInterfaceOrientation(InterfaceOrientation fromOrientation) { (void)fromOrientation; }

  // --- Children
  ViewControllerPtr parentViewController() const { return parent_.lock(); }
  const std::vector<ViewControllerPtr>& childViewControllers() const { return children_; }
  /// Calls the child's willMoveToParentViewController(this); the container
  /// puts the child's view in place and calls its didMoveToParentViewController.
  void addChildViewController(const ViewControllerPtr& child);
  /// Calls didMoveToParentViewController(null) after leaving the parent.
  void removeFromParentViewController();
  virtual void willMoveToParentViewController(const ViewControllerPtr& parent) { (void)parent; }
  virtual void didMoveToParentViewController(const ViewControllerPtr& parent) { (void)parent; }

  // --- Presentation
  ViewControllerPtr presentedViewController() const { return presented_; }
  ViewControllerPtr presentingViewController() const { return presenting_.lock(); }
  void presentViewController(const ViewControllerPtr& controller, bool animated, std::function<void()> completion = {});
  /// Dismisses the controller this one presents (or, when it presents none,
  /// this one from its presenter, or the nearest presented container that
  /// holds it, as a screen inside a presented navigation controller).
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
  ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(ModalPresentationStyle style) { presentationStyle_ = style; }
  ModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
  void setModalTransitionStyle(ModalTransitionStyle style) { transitionStyle_ = style; }
  std::shared_ptr<ViewControllerTransitioningDelegate> transitioningDelegate() const {
    return transitioningDelegate_.lock();
  }
  void setTransitioningDelegate(std::weak_ptr<ViewControllerTransitioningDelegate> delegate) {
    transitioningDelegate_ = std::move(delegate);
  }
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }

  // --- Storyboard and navigation (Storyboard.h, NavigationController.h)
  /// The storyboard that made the controller, and its scene's identifier.
  const std::shared_ptr<Storyboard>& storyboard() const { return storyboard_; }
  const std::string& storyboardIdentifier() const { return storyboardIdentifier_; }
  /// Runs the segue of this controller's scene: the storyboard makes the
  /// destination, prepareForSegue is called, then the destination is pushed
  /// or presented. A segue the scene does not have throws
  /// NamedException "NSInvalidArgumentException".
  virtual void performSegueWithIdentifier(const std::string& identifier, const Value& sender);
  /// Called on the source before the destination's view loads or appears.
  virtual void prepareForSegue(StoryboardSegue& segue, const Value& sender) { (void)segue, (void)sender; }
  /// The nearest navigation controller among this controller and its parents.
  std::shared_ptr<NavigationController> navigationController() const;
  /// The search display controller made for this screen (SearchBar.h), or null.
  const std::shared_ptr<SearchDisplayController>& searchDisplayController() const { return searchDisplay_; }

  // --- Responder and identity
  /// The view's parent view (a window for a root or presented controller's view).
  std::shared_ptr<Responder> nextResponder() const override;
  std::optional<std::string> viewControllerTitle() const override { return title_; }
  /// The name of the controller's most derived class, without namespaces.
  std::string viewControllerClassName() const override;

 private:
  class LiveControllers;
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  class Transition;
  ViewControllerPtr self() const;
  void finishPresentation(const ViewControllerPtr& presented, bool didComplete, bool animated,
                          const std::function<void()>& completion);
  void finishDismissal(bool didComplete, const std::function<void()>& completion);
  void updateGuides();

  friend class Storyboard;
  friend class SearchDisplayController;
  std::shared_ptr<SearchDisplayController> searchDisplay_;
  std::shared_ptr<View> view_;
  bool loadingView_ = false;
  std::shared_ptr<Storyboard> storyboard_;
  std::string storyboardIdentifier_;
  Appearance appearance_ = Appearance::Disappeared;
  bool appearanceAnimated_ = false;
  std::optional<std::string> title_;
  NavigationItem navigationItem_;
  std::shared_ptr<LayoutGuide> topGuide_;
  std::shared_ptr<LayoutGuide> bottomGuide_;
  std::optional<double> topGuideLength_;
  double bottomGuideLength_ = 0;
  unsigned edgesForExtendedLayout_ = kRectEdgeAll;
  bool adjustsScrollViewInsets_ = true;
  std::weak_ptr<ViewController> parent_;
  std::vector<ViewControllerPtr> children_;
  ViewControllerPtr presented_;
  std::weak_ptr<ViewController> presenting_;
  std::shared_ptr<View> transitionContainer_;
  // The transition under way, kept until its animator completes it.
  std::shared_ptr<ViewControllerContextTransitioning> transition_;
  ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::FullScreen;
  ModalTransitionStyle transitionStyle_ = ModalTransitionStyle::CoverVertical;
  std::weak_ptr<ViewControllerTransitioningDelegate> transitioningDelegate_;
  bool beingPresented_ = false;
  bool beingDismissed_ = false;
  // Its place among the controllers that hear the application's memory
  // warnings and rotations (ViewController.cpp).
  uint64_t liveId_ = 0;
};

}  // namespace platform
