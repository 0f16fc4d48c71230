#pragma once
// Process-wide observers of screens appearing and disappearing. Parts of the
// program that react to every screen (automatic screen events, say) add an
// observer here instead of touching each screen's class.
//
// Contract for the view controller (platform/ui's ViewController, and any
// other class that shows screens):
//   - It implements ViewControllerIdentity (its title and its most derived
//     class name).
//   - The code that completes an appearance calls the controller's own
//     viewDidAppear(animated) first, the virtual handler that subclasses
//     override (and in which they may call their parent's), and right after
//     it returns calls ViewControllerAppearance::didAppear(*this, animated),
//     exactly once per appearance. Likewise viewDidDisappear(animated), then
//     ViewControllerAppearance::didDisappear(*this, animated).
//   - These calls sit outside the virtual handlers (in the non-virtual step
//     that ends the appearance transition), never inside ViewController's own
//     viewDidAppear: a subclass that calls its parent's handler must not make
//     the observers run twice, and one that does not call it must not keep
//     them from running.
//   - Both run on the main thread, like the handlers.
//
// Observers run in the order they were added. One that raises is logged and
// the others still run; nothing reaches the view controller.

#include <memory>
#include <optional>
#include <string>

namespace platform {

/// What observers may ask of a screen.
class ViewControllerIdentity {
 public:
  /// The screen's title; nullopt when it has none.
  virtual std::optional<std::string> viewControllerTitle() const = 0;
  /// The name of the screen's class (the most derived one).
  virtual std::string viewControllerClassName() const = 0;

 protected:
  ~ViewControllerIdentity() = default;
};

class ViewControllerAppearanceObserver {
 public:
  virtual ~ViewControllerAppearanceObserver() = default;
  /// After the screen's own viewDidAppear.
  virtual void viewControllerDidAppear(const ViewControllerIdentity& controller, bool animated) {
    (void)controller;
    (void)animated;
  }
  /// After the screen's own viewDidDisappear.
  virtual void viewControllerDidDisappear(const ViewControllerIdentity& controller, bool animated) {
    (void)controller;
    (void)animated;
  }
};

class ViewControllerAppearance {
 public:
  /// Adds an observer (kept until removed); adding it again changes nothing.
  static void addObserver(std::shared_ptr<ViewControllerAppearanceObserver> observer);
  /// After this returns, the observer is not called by appearances that start later.
  static void removeObserver(const std::shared_ptr<ViewControllerAppearanceObserver>& observer);

  /// Called by the view controller after its own viewDidAppear (see above).
  static void didAppear(const ViewControllerIdentity& controller, bool animated);
  /// Called by the view controller after its own viewDidDisappear (see above).
  static void didDisappear(const ViewControllerIdentity& controller, bool animated);
};

}  // namespace platform
