#pragma once
// The recognisers in play on the main thread, and how they settle among
// themselves: who fails when one recognises, who waits for whom, and when
// they go back to Possible. Used by the window's touch delivery and by the
// recognisers (GestureRecognizer.cpp).

#include <memory>
#include <vector>

#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/Touch.h"

namespace platform {

struct GestureArena {
  static GestureArena& shared();

  /// A recogniser takes part in a touch.
  void join(const std::shared_ptr<GestureRecognizer>& recognizer, const TouchPtr& touch);
  bool isActive(const GestureRecognizer* recognizer) const;
  /// Gives the changed touches of an event to the recognisers that take part in them.
  void deliver(const TouchSet& began, const TouchSet& moved, const TouchSet& ended, const TouchSet& cancelled,
               const Event& event);
  /// The same for one recogniser.
  void deliver(const TouchSet& began, const TouchSet& moved, const TouchSet& ended, const TouchSet& cancelled,
               const Event& event, const std::shared_ptr<GestureRecognizer>& recognizer);
  /// Lifted touches leave their recognisers.
  void forget(const TouchSet& lifted);
  /// Recognisers whose gesture is over go back to Possible; those whose view
  /// left the window give up their gesture.
  void cleanup();

  // Called by the recognisers.
  void recognized(GestureRecognizer& recognizer);
  void failed(GestureRecognizer& recognizer);
  void cancelTouchesInViews(GestureRecognizer& recognizer);
  static bool simultaneous(GestureRecognizer& a, GestureRecognizer& b);

  std::vector<std::shared_ptr<GestureRecognizer>> active;
};

}  // namespace platform
