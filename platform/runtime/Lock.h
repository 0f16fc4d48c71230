#pragma once
// The locks the system names: a plain lock, a recursive lock (a thread that
// holds it may take it again), and a condition that waits on a Clock.
// Values read across threads without a lock are std::atomic.

#include <condition_variable>
#include <mutex>

#include "platform/runtime/Clock.h"

namespace platform {

using Lock = std::mutex;
using RecursiveLock = std::recursive_mutex;

/// A condition variable with its own lock, whose timed waits run on a Clock.
class Condition {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }
  void signal() { cv_.notify_one(); }
  void broadcast() { cv_.notify_all(); }
  /// With `lock` (from lock()) held: waits until `pred()` or the deadline on
  /// `clock`; answers `pred()`.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::TimePoint deadline, Pred pred,
                 const ClockPtr& clock = Clock::real()) {
    return clock->waitUntil(lock, cv_, deadline, std::move(pred));
  }
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    cv_.wait(lock, std::move(pred));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace platform
