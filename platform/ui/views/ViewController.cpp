/*
 * Runs a controller's life: its view is loaded on demand, its appearance moves through a
 * four-state machine, and children and presented controllers are linked to it. Presenting and
 * dismissing share one path: flags and links are set, the first appearance steps run, a Transition
 * goes to an animator or the standard slide, and its completion leads to finishPresentation or
 * finishDismissal, which run the second steps and clean up. A process-wide registry passes
 * application notifications to the controllers alive. The registry is locked, while the controller
 * state is not. Methods that call overridable hooks often hold a reference to the controller,
 * because a hook may release it.
 */
#include "platform/ui/views/ViewController.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/ScopeExit.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/UncaughtException.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"
#include "platform/ui/views/internal/ViewInternal.h"

namespace platform {

namespace {

constexpr double kStatusBarHeight = 20;
constexpr double kStandardTransitionDuration = 0.3;

InterfaceOrientation orientationIn(const Notification& n) {
  const Number* v = n.userInfo[kApplicationStatusBarOrientationUserInfoKey].asNumber();
  // Without a number under the key, the orientation falls back to the enum value 1.
  return static_cast<InterfaceOrientation>(v ? v->intValue() : 1);
}

// The presenter's view stays in place under a custom presentation.
bool coversPresenter(ModalPresentationStyle style) { return style != ModalPresentationStyle::Custom; }

}  // namespace

// Every controller hears the application's memory warnings and rotations:
// one observer per notification, made with the first controller, calls the
// controllers alive when it is posted, in the order they were made. One
// that goes meanwhile is not called; an exception stops at the controller
// that threw it. (Observers of its own would cost each controller, every
// screen and side menu among them, three registrations and removals.)
class ViewController::LiveControllers {
 public:
  static LiveControllers& shared() {
    // The observers capture a raw this and controllers may go late in the process's exit, so the
    // registry is kept from being destroyed.
    static NeverDestroyed<LiveControllers> controllers;
    return *controllers;
  }

  uint64_t add(ViewController* controller) {
    // Runs before the mutex is taken, once for the process, when the first controller is made.
    std::call_once(observing_, [this] { observe(); });
    std::lock_guard lock(mutex_);
    live_.emplace_back(next_, controller);
    return next_++;
  }

  // Called as a controller goes: a notification being delivered to it on
  // another thread ends first (one on this thread is the caller's own).
  void remove(uint64_t id) {
    std::unique_lock lock(mutex_);
    if (auto it = find(id); it != live_.end()) live_.erase(it);
    const auto self = std::this_thread::get_id();
    // Waiting for a delivery on this thread would never end, as when a handler drops the last
    // reference to its own controller.
    delivered_.wait(lock, [&] {
      return std::ranges::none_of(delivering_, [&](const Delivery& d) { return d.id == id && d.thread != self; });
    });
  }

 private:
  using Entry = std::pair<uint64_t, ViewController*>;
  struct Delivery {
    uint64_t id;
    std::thread::id thread;
  };

  // Entries are added with rising ids and keep their order.
  std::vector<Entry>::iterator find(uint64_t id) {
    // The binary search relies on the rising order. With ids 1, 2 and 4 alive, a search for 3
    // lands on 4, which does not match, so the result is end().
    auto it = std::ranges::lower_bound(live_, id, {}, &Entry::first);
    return it != live_.end() && it->first == id ? it : live_.end();
  }

  void observe() {
    auto& center = NotificationCenter::defaultCenter();
    tokens_[0] = center.addObserver(
        std::string(kApplicationDidReceiveMemoryWarningNotification), {}, [this](const Notification& n) {
          // Memory warnings go to controllers whether or not they show; the two rotation handlers
          // below skip those that are not fully visible.
          post(n, [](ViewController& c, const Notification&) { c.didReceiveMemoryWarning(); });
        });
    tokens_[1] = center.addObserver(std::string(kApplicationWillChangeStatusBarOrientationNotification), {},
                                    [this](const Notification& n) {
                                      post(n, [](ViewController& c, const Notification& n) {
                                        if (c.isVisible()) c.willRotateToInterfaceOrientation(orientationIn(n), 0);
                                      });
                                    });
    tokens_[2] = center.addObserver(std::string(kApplicationDidChangeStatusBarOrientationNotification), {},
                                    [this](const Notification& n) {
                                      post(n, [](ViewController& c, const Notification& n) {
                                        if (c.isVisible()) c.didRotateFromInterfaceOrientation(orientationIn(n));
                                      });
                                    });
  }

  void post(const Notification& n, void (*deliver)(ViewController&, const Notification&)) {
    std::vector<Entry> targets;
    {
      std::lock_guard lock(mutex_);
      // The calls run over a copy, so controllers may be made or destroyed meanwhile. One made
      // after this point does not hear the notification.
      targets = live_;
    }
    const auto self = std::this_thread::get_id();
    for (const auto& [id, controller] : targets) {
      {
        std::lock_guard lock(mutex_);
        // The copy can be stale, so the entry is looked up again. The id decides, not the pointer,
        // as a new controller may have the address of one that went. Marking the delivery under
        // the same lock lets remove() on another thread see it and wait.
        if (find(id) == live_.end()) continue;
        delivering_.push_back({id, self});
      }
      ScopeExit delivered([&, id = id] {
        {
          std::lock_guard lock(mutex_);
          auto it =
              std::ranges::find_if(delivering_, [&](const Delivery& d) { return d.id == id && d.thread == self; });
          delivering_.erase(it);
        }
        delivered_.notify_all();
      });
      try {
        // The mutex is not held here: a handler that makes or destroys a controller takes it again
        // through add() or remove(), and it is not recursive.
        deliver(*controller, n);
      } catch (...) {
        // Caught for each controller in turn, so the remaining ones still get the notification.
        reportUncaughtException(std::current_exception(), n.name);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable delivered_;
  std::vector<Entry> live_;
  std::vector<Delivery> delivering_;  // controllers being called, and on which thread
  uint64_t next_ = 1;
  std::once_flag observing_;
  ObserverToken tokens_[3];
};

// --- The transition context -----------------------------------------------------

class ViewController::Transition final : public ViewControllerContextTransitioning {
 public:
  Transition(std::shared_ptr<View> container, ViewControllerPtr from, ViewControllerPtr to, bool animated,
             std::function<void(bool)> done)
      : container_(std::move(container)),
        from_(std::move(from)),
        to_(std::move(to)),
        animated_(animated),
        done_(std::move(done)) {}

  std::shared_ptr<View> containerView() const override { return container_; }
  ViewControllerPtr viewControllerForKey(Key key) const override { return key == Key::From ? from_ : to_; }
  bool isAnimated() const override { return animated_; }
  void completeTransition(bool didComplete) override {
    if (!done_) return;  // only the first call counts
    auto done = std::move(done_);
    // Cleared before the call, so a completeTransition made from inside done() already counts as a
    // second one and does nothing.
    done_ = nullptr;
    done(didComplete);
  }

 private:
  std::shared_ptr<View> container_;
  ViewControllerPtr from_;
  ViewControllerPtr to_;
  bool animated_;
  std::function<void(bool)> done_;
};

// --- ViewController ------------------------------------------------------------------

ClassInfo& ViewController::staticClassInfo() {
  static ClassInfo info("ViewController", &Responder::staticClassInfo());
  return info;
}

ViewController::ViewController() : liveId_(LiveControllers::shared().add(this)) {}

ViewController::~ViewController() { LiveControllers::shared().remove(liveId_); }

ViewControllerPtr ViewController::self() const {
  // Null while no shared_ptr owns the controller, which includes its constructor and destructor;
  // callers that need an owner check for that.
  return std::static_pointer_cast<ViewController>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

std::string ViewController::viewControllerClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails. The buffer comes from malloc, hence the
  // free() below, which accepts null.
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  // "app::MapScreen" becomes "MapScreen". A name with template arguments stays whole, because its
  // last "::" may lie inside an argument.
  if (name.find('<') == std::string::npos) {
    size_t colons = name.rfind("::");
    if (colons != std::string::npos) name = name.substr(colons + 2);
  }
  return name;
}

// --- The view

const std::shared_ptr<View>& ViewController::view() {
  // While loadView() runs, a nested view() returns what is set so far, possibly null, instead of
  // loading again without end.
  if (!view_ && !loadingView_) {
    auto keep = self();
    loadingView_ = true;
    {
      ScopeExit done([this] { loadingView_ = false; });
      loadView();
      // A loadView() override that sets no view still leaves the controller with a plain one, so
      // viewDidLoad() finds a view.
      if (!view_) setView(std::make_shared<View>(Screen::mainScreen().bounds()));
    }
    // Called after the flag is cleared and the view is set, so view() inside viewDidLoad() simply
    // returns it.
    viewDidLoad();
  }
  return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
  if (view == view_) return;
  // The old view is detached only if it still names this controller; another one may have taken it
  // over.
  if (view_ && views_internal::ViewAccess::controller(*view_).get() == this)
    views_internal::ViewAccess::setController(*view_, nullptr);
  view_ = std::move(view);
  if (view_) {
    // A view has one controller: taking it from another leaves that one unloaded, and its next
    // view() loads afresh.
    if (auto old = views_internal::ViewAccess::controller(*view_); old && old.get() != this) old->view_.reset();
    views_internal::ViewAccess::setController(*view_, self());
  }
}

void ViewController::loadView() {
  auto view = std::make_shared<View>(Screen::mainScreen().bounds());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  setView(std::move(view));
}

// --- Appearance

void ViewController::beginAppearanceTransition(bool isAppearing, bool animated) {
  auto keep = self();
  if (isAppearing) {
    // Only a repeat in the same direction is ignored. A controller on its way out may turn round:
    // it gets viewWillAppear without a viewDidDisappear, and the one end step that follows
    // finishes the new direction.
    if (appearance_ == Appearance::Appearing || appearance_ == Appearance::Appeared) return;
    // Loads before the state changes, so viewDidLoad() comes before viewWillAppear().
    view();
    appearance_ = Appearance::Appearing;
    appearanceAnimated_ = animated;
    updateGuides();
    viewWillAppear(animated);
  } else {
    if (appearance_ == Appearance::Disappearing || appearance_ == Appearance::Disappeared) return;
    appearance_ = Appearance::Disappearing;
    appearanceAnimated_ = animated;
    viewWillDisappear(animated);
  }
  // Copied because the hooks may add or remove children during the loop. A child whose view is not
  // loaded, or lies outside this view, is passed over.
  auto children = children_;
  for (auto& child : children)
    if (child->isViewLoaded() && view_ && child->view_->isDescendantOfView(view_.get()))
      child->beginAppearanceTransition(isAppearing, animated);
}

void ViewController::endAppearanceTransition() {
  auto keep = self();
  // The end step has no argument of its own; it reports the animated flag given to the begin step.
  const bool animated = appearanceAnimated_;
  if (appearance_ == Appearance::Appearing) {
    appearance_ = Appearance::Appeared;
    viewDidAppear(animated);
    ViewControllerAppearance::didAppear(*this, animated);
  } else if (appearance_ == Appearance::Disappearing) {
    appearance_ = Appearance::Disappeared;
    viewDidDisappear(animated);
    ViewControllerAppearance::didDisappear(*this, animated);
  } else {
    return;
  }
  auto children = children_;
  // Goes to the children without a look at their views: one that is in no transition returns at
  // once. Children thus finish after their parent's hook and observers.
  for (auto& child : children) child->endAppearanceTransition();
}

// --- Title, navigation item, layout guides

void ViewController::setTitle(std::optional<std::string> title) {
  title_ = title;
  navigationItem_.setTitle(std::move(title));
}

const std::shared_ptr<LayoutGuide>& ViewController::topLayoutGuide() {
  if (!topGuide_) {
    topGuide_ = std::make_shared<LayoutGuide>(LayoutGuide::Passkey(), LayoutGuide::Edge::Top, self());
    updateGuides();
  }
  return topGuide_;
}

const std::shared_ptr<LayoutGuide>& ViewController::bottomLayoutGuide() {
  if (!bottomGuide_) {
    bottomGuide_ = std::make_shared<LayoutGuide>(LayoutGuide::Passkey(), LayoutGuide::Edge::Bottom, self());
    updateGuides();
  }
  return bottomGuide_;
}

void ViewController::setLayoutGuideLengths(double top, double bottom) {
  // Negative, NaN and infinite lengths become 0. Once set, the top length replaces the default for
  // good: after setLayoutGuideLengths(0, 49) the top guide is 0, not 20, even for a controller
  // without a parent.
  topGuideLength_ = std::isfinite(top) && top > 0 ? top : 0;
  bottomGuideLength_ = std::isfinite(bottom) && bottom > 0 ? bottom : 0;
  updateGuides();
  if (view_) view_->setNeedsLayout();
}

void ViewController::updateGuides() {
  // With no length set, a controller without a parent whose view reaches under the top edge gets
  // 20, and a child gets 0. As this depends on the parent, the guides are worked out again when a
  // controller joins or leaves one.
  double top =
      topGuideLength_.value_or(!parent_.lock() && (edgesForExtendedLayout_ & kRectEdgeTop) ? kStatusBarHeight : 0);
  if (topGuide_) topGuide_->length_ = top;
  if (bottomGuide_) bottomGuide_->length_ = bottomGuideLength_;
}

InterfaceOrientation ViewController::interfaceOrientation() const {
  return Application::sharedApplication()->statusBarOrientation();
}

// --- Children

void ViewController::addChildViewController(const ViewControllerPtr& child) {
  auto me = self();
  if (!child || !me || child.get() == this) return;
  // Adding the same child twice changes nothing, so it stands in the list once.
  if (child->parent_.lock().get() == this) return;
  // Walks up the parents, since taking an ancestor as a child would close a ring of owning
  // references and make this walk endless.
  for (auto p = parent_.lock(); p; p = p->parent_.lock())
    if (p == child) {
      log("*** ViewController: refused a child that is an ancestor");
      return;
    }
  // The child leaves its old parent first and hears didMoveToParentViewController(null) before it
  // is told of the new one.
  if (child->parent_.lock()) child->removeFromParentViewController();
  child->willMoveToParentViewController(me);
  children_.push_back(child);
  child->parent_ = me;
  child->updateGuides();
}

void ViewController::removeFromParentViewController() {
  auto parent = parent_.lock();
  if (!parent) return;
  // The parent's list may hold the last reference, so this one keeps the controller alive until
  // the final hook returns.
  auto me = self();
  auto& list = parent->children_;
  list.erase(std::remove(list.begin(), list.end(), me), list.end());
  parent_.reset();
  updateGuides();
  didMoveToParentViewController(nullptr);
}

// --- Presentation

void ViewController::presentViewController(const ViewControllerPtr& controller, bool animated,
                                           std::function<void()> completion) {
  auto me = self();
  if (!controller || !me || controller.get() == this) return;
  if (presented_) {
    log("*** ViewController: %@ already presents %@", viewControllerClassName(), presented_->viewControllerClassName());
    return;
  }
  if (controller->presentingViewController() || controller->parentViewController()) {
    log("*** ViewController: %@ is presented or has a parent already", controller->viewControllerClassName());
    return;
  }
  // The container goes on top of the window, so presenting works only from a loaded view that is
  // already in one.
  std::shared_ptr<Window> window = isViewLoaded() ? view_->window() : nullptr;
  if (!window) {
    log("*** ViewController: %@ presents from a view that is not in a window", viewControllerClassName());
    return;
  }
  // Both links are set before any hook runs; a hook that tries to present again from here is then
  // refused by the check above.
  presented_ = controller;
  controller->presenting_ = me;
  controller->beingPresented_ = true;
  auto container = std::make_shared<View>(window->bounds());
  container->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  window->addSubview(container);
  controller->transitionContainer_ = container;
  const bool covers = coversPresenter(controller->modalPresentationStyle());
  std::shared_ptr<ViewControllerAnimatedTransitioning> animator;
  // The delegate is asked only under the Custom style. With another style, or when it returns
  // null, the standard slide runs.
  if (auto delegate = controller->transitioningDelegate();
      delegate && controller->modalPresentationStyle() == ModalPresentationStyle::Custom)
    animator = delegate->animationControllerForPresentedController(controller, me, me);
  // Loads the presented view if need be. The presenter starts to disappear only when it gets
  // covered; under Custom it remains visible and gets no appearance calls.
  controller->beginAppearanceTransition(true, animated);
  if (covers) beginAppearanceTransition(false, animated);
  std::weak_ptr<ViewController> weak = me;
  // The context holds the controller and the controller holds the context through transition_.
  // Completion breaks this ring: it moves transition_ into a local, which also keeps the context
  // alive until the callback returns. The presenter is held weakly by the callback, but the
  // context has it as its from-controller.
  auto context = std::make_shared<Transition>(
      container, me, controller, animated, [weak, controller, animated, completion = std::move(completion)](bool done) {
        auto keep = std::move(controller->transition_);
        if (auto self = weak.lock()) self->finishPresentation(controller, done, animated, completion);
      });
  controller->transition_ = context;
  if (animator) {
    // The animator gets a plain reference and may finish much later; transition_ keeps the context
    // alive until then. Putting the view into the container is the animator's part here.
    animator->animateTransition(*context);
    return;
  }
  // The standard transition: the view slides up from the bottom.
  const auto& to = controller->view();
  Rect bounds = container->bounds();
  to->setFrame(bounds);
  to->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  container->addSubview(to);
  if (!animated) {
    context->completeTransition(true);
    return;
  }
  // Set outside the animation block, so the view jumps to its start. In a container 480 high it
  // begins at y = 480 and slides to 0.
  to->setFrame(bounds.offsetBy(0, bounds.height()));
  // Capturing locals by reference works because the changes run before animateWithDuration
  // returns. The completion runs later and so holds the context by shared_ptr; it completes with
  // true even if the slide was cut short.
  View::animateWithDuration(
      kStandardTransitionDuration, 0, kViewAnimationOptionCurveEaseOut, [&] { to->setFrame(bounds); },
      [context](bool) { context->completeTransition(true); });
}

void ViewController::finishPresentation(const ViewControllerPtr& presented, bool didComplete, bool animated,
                                        const std::function<void()>& completion) {
  auto keep = self();
  presented->beingPresented_ = false;
  // The style is read again, here and in finishDismissal, so it must not change during a
  // transition; otherwise the presenter's begin and end steps would not pair.
  const bool covers = coversPresenter(presented->modalPresentationStyle());
  if (didComplete) {
    presented->endAppearanceTransition();
    if (covers) endAppearanceTransition();
    if (completion) completion();
    return;
  }
  // Not presented after all: back as before.
  presented->beginAppearanceTransition(false, animated);
  presented->endAppearanceTransition();
  if (covers) {
    beginAppearanceTransition(true, animated);
    endAppearanceTransition();
  }
  if (presented->isViewLoaded()) presented->view_->removeFromSuperview();
  if (presented->transitionContainer_) presented->transitionContainer_->removeFromSuperview();
  presented->transitionContainer_.reset();
  presented->presenting_.reset();
  // Clearing the link lets this controller present again.
  if (presented_ == presented) presented_.reset();
}

void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  auto me = self();
  if (!me) return;
  if (!presented_) {
    // This one, or the container holding it, was presented: its presenter takes it away.
    for (ViewControllerPtr c = me; c; c = c->parent_.lock())
      if (auto presenter = c->presenting_.lock()) {
        // The presenter does have a presented controller, so its call takes the main path below.
        // For a screen inside a presented navigation controller, the loop passes the screen and
        // stops at the container.
        presenter->dismissViewControllerAnimated(animated, std::move(completion));
        return;
      }
    return;
  }
  auto controller = presented_;
  // A second dismissal during the first is dropped, together with its completion.
  if (controller->beingDismissed_) return;
  // Whatever the controller presents itself goes first, without animation. If A presents B and B
  // presents C, a dismissal on A removes C from B and then slides B away.
  if (controller->presented_) controller->dismissViewControllerAnimated(false);
  controller->beingDismissed_ = true;
  const bool covers = coversPresenter(controller->modalPresentationStyle());
  std::shared_ptr<ViewControllerAnimatedTransitioning> animator;
  if (auto delegate = controller->transitioningDelegate();
      delegate && controller->modalPresentationStyle() == ModalPresentationStyle::Custom)
    animator = delegate->animationControllerForDismissedController(controller);
  controller->beginAppearanceTransition(false, animated);
  if (covers) beginAppearanceTransition(true, animated);
  std::weak_ptr<ViewController> weak = me;
  auto container = controller->transitionContainer_;
  // The roles are swapped against presenting: the presented controller is the from-controller and
  // this one the to-controller.
  auto context = std::make_shared<Transition>(container, controller, me, animated,
                                              [weak, controller, completion = std::move(completion)](bool done) {
                                                auto keep = std::move(controller->transition_);
                                                if (auto self = weak.lock()) self->finishDismissal(done, completion);
                                              });
  controller->transition_ = context;
  if (animator) {
    animator->animateTransition(*context);
    return;
  }
  // With no view or container to move there is nothing to slide, so the transition completes
  // inside this call.
  if (!animated || !controller->isViewLoaded() || !container) {
    context->completeTransition(true);
    return;
  }
  const auto& from = controller->view();
  Rect bounds = container->bounds();
  View::animateWithDuration(
      kStandardTransitionDuration, 0, kViewAnimationOptionCurveEaseIn,
      [&] { from->setFrame(bounds.offsetBy(0, bounds.height())); },
      [context](bool) { context->completeTransition(true); });
}

void ViewController::finishDismissal(bool didComplete, const std::function<void()>& completion) {
  auto keep = self();
  // Holds the controller past the reset of presented_ below, which may drop its last owner.
  auto controller = presented_;
  if (!controller) return;
  controller->beingDismissed_ = false;
  const bool covers = coversPresenter(controller->modalPresentationStyle());
  if (!didComplete) {
    // Still presented: it shows again.
    controller->beginAppearanceTransition(true, false);
    controller->endAppearanceTransition();
    if (covers) {
      beginAppearanceTransition(false, false);
      endAppearanceTransition();
    }
    return;
  }
  if (controller->isViewLoaded()) controller->view_->removeFromSuperview();
  if (controller->transitionContainer_) controller->transitionContainer_->removeFromSuperview();
  controller->transitionContainer_.reset();
  controller->presenting_.reset();
  // Views and links are cleared before the end steps, so viewDidDisappear, viewDidAppear or the
  // completion can already present another controller from this one.
  presented_.reset();
  controller->endAppearanceTransition();
  if (covers) endAppearanceTransition();
  if (completion) completion();
}

// --- Responder

std::shared_ptr<Responder> ViewController::nextResponder() const {
  // The chain goes on at the parent of the controller's view, not at the view itself; without a
  // loaded view it ends here.
  if (view_) return view_->parentView();
  return nullptr;
}

}  // namespace platform
