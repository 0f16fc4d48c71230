/*
 * Sends a screen view each time the controller appears, provided a screen name is set and a
 * tracker is found.
 */
#include "analytics/ANLTrackedViewController.h"

#include "analytics/ANL.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLLogger.h"

platform::ClassInfo& ANLTrackedViewController::staticClassInfo() {
  static platform::ClassInfo info("ANLTrackedViewController", &platform::ViewController::staticClassInfo());
  return info;
}

void ANLTrackedViewController::viewDidAppear(bool animated) {
  platform::ViewController::viewDidAppear(animated);
  if (!screenName_) {
    ANLLogInfo("Tracked view controller missing view name.");
    return;
  }
  std::shared_ptr<ANLTracker> tracker = tracker_.lock();
  // tracker_ does not keep its tracker alive, so one that has gone, or was never set, gives way to
  // the default tracker.
  if (!tracker) tracker = ANL::sharedInstance()->gai_defaultTracker();
  if (!tracker) return;
  tracker->gai_set(kANLScreenName, *screenName_);
  tracker->gai_send(platform::Dictionary{{std::string(kANLHitType), kANLScreenView}});
}
