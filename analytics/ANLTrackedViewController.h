#pragma once
// A screen that sends a screen view each time it comes on screen, under its
// screen name, through its own tracker or else the default tracker.
//
//   class CommentsScreen : public ANLTrackedViewController { ... };
//   auto screen = std::make_shared<CommentsScreen>();
//   screen->setScreenName("Comments Screen");
//   window->setRootViewController(screen);          // appears: one screen view
//
// Main thread, as every view controller.

#include <memory>
#include <optional>
#include <string>

#include "analytics/ANLTracker.h"
#include "platform/ui/views/ViewController.h"

class ANLTrackedViewController : public platform::ViewController {
  PLATFORM_OBJECT(ANLTrackedViewController)

 public:
  /// The base class's first; then sets "&cd" to the screen name on the
  /// tracker (or the default tracker) and sends a screen view, recording no
  /// usage codes. Without a screen name it logs that and sends nothing;
  /// without any tracker it sends nothing.
  void viewDidAppear(bool animated) override;

  /// Not owned.
  std::shared_ptr<ANLTracker> tracker() const { return tracker_.lock(); }
  void setTracker(std::weak_ptr<ANLTracker> tracker) { tracker_ = std::move(tracker); }
  const std::optional<std::string>& screenName() const { return screenName_; }
  void setScreenName(std::optional<std::string> screenName) { screenName_ = std::move(screenName); }

 private:
  std::weak_ptr<ANLTracker> tracker_;
  std::optional<std::string> screenName_;
};
