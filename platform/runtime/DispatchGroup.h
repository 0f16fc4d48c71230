#pragma once
// A count of outstanding work: enter() before, leave() after; wait() blocks
// until the count is 0, notify() queues a function for that moment. A
// DispatchGroup is a handle: copies share one group.

#include <functional>
#include <memory>

#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"

namespace platform {

class DispatchGroup {
 public:
  DispatchGroup();

  void enter();
  /// One leave() per enter(); an extra leave() is logged and ignored.
  void leave();
  /// Waits until every entered piece of work has left, at most `timeout` on
  /// `clock`; answers true when the group is empty (false on time-out).
  bool wait(Clock::Duration timeout = Clock::kForever, const ClockPtr& clock = Clock::real()) const;
  /// Queues `fn` on `queue` as soon as the group is empty (at once when it is
  /// now). Each notify fires once.
  void notify(const DispatchQueuePtr& queue, std::function<void()> fn) const;
  /// The number of entries not yet left.
  long count() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace platform
