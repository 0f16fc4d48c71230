#pragma once
// Automatic screen events: once a host switches them on, every screen that
// appears or disappears pushes an event into the data layer, so container
// rules can fire on screen changes without code per screen:
//
//   {"event": "rtm.activity_started" (or "rtm.activity_ended"),
//    "rtm": {"activity_screen_name": <title, or "">, "activity_class_name": <class name>}}
//
// The pushes follow the screen's own viewDidAppear / viewDidDisappear, once
// per appearance, through the platform's appearance observers
// (platform/ui/ViewControllerAppearance.h). The mask and the data layer are
// process-wide; a change applies from the next appearance.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/ui/ViewControllerAppearance.h"
#include "tagmanager/TGDataLayer.h"

class TGAutoEventTracking {
 public:
  /// Bit 0 (1): push "rtm.activity_started" on appearance; bit 1 (2): push
  /// "rtm.activity_ended" on disappearance. Initially 0.
  static void setTGAutoEventMask(uint64_t mask);
  static uint64_t TAGautoEventMask();
  /// The data layer the events go to (kept strongly); with none they go nowhere.
  static void setTGDataLayer(std::shared_ptr<TGDataLayer> dataLayer);
  static std::shared_ptr<TGDataLayer> TAGdataLayer();

  /// Adds the appearance observer, once per process. Happens when the
  /// program starts and whenever the mask or the data layer is set.
  static void install();
};

class TGAutoEventDataLayerAdapter {
 public:
  /// The update a screen event pushes.
  static platform::Dictionary dictionaryForViewController(const platform::ViewControllerIdentity& viewController,
                                                          std::string_view event);
};
