#pragma once
// A screen that sends a screen view each time it comes on screen, under its
// screen name, through its own tracker or else the default tracker.
//
// The platform has no view controllers yet: this class stands on its own and
// takes their appearance call (viewDidAppear) until it can derive from the
// platform's view controller.

#include <memory>
#include <optional>
#include <string>

#include "analytics/ANLTracker.h"

class ANLTrackedViewController {
 public:
  virtual ~ANLTrackedViewController() = default;

  /// Sets "&cd" to the screen name on the tracker (or the default tracker)
  /// and sends a screen view, recording no usage codes. Without a screen name
  /// it logs that and sends nothing; without any tracker it sends nothing.
  virtual void viewDidAppear(bool animated);

  /// Not owned.
  std::shared_ptr<ANLTracker> tracker() const { return tracker_.lock(); }
  void setTracker(std::weak_ptr<ANLTracker> tracker) { tracker_ = std::move(tracker); }
  const std::optional<std::string>& screenName() const { return screenName_; }
  void setScreenName(std::optional<std::string> screenName) { screenName_ = std::move(screenName); }

 private:
  std::weak_ptr<ANLTracker> tracker_;
  std::optional<std::string> screenName_;
};
