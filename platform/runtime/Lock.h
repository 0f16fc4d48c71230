#pragma once
// The locks the system names: a plain lock, a recursive lock (a thread that
// holds it may take it again), and a condition that waits on a Clock.
// Values read across threads without a lock are std::atomic; a shared
// pointer that threads swap is a LockedSharedPtr.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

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

/// A shared pointer that any thread may read or replace: each load copies it
/// and each store swaps it under a lock of its own, held for nothing else
/// (so it comes last in any lock order). The library's atomic shared
/// pointers would do the same, but their lock-free read is invisible to the
/// thread checker, which then reports every later replacement as a race.
template <class T>
class LockedSharedPtr {
 public:
  LockedSharedPtr() = default;
  explicit LockedSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  LockedSharedPtr(const LockedSharedPtr&) = delete;
  LockedSharedPtr& operator=(const LockedSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  /// The old value is released after the lock, so its destructor may lock.
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace platform
