#pragma once
// Time for everything that waits or fires later: timers, delayed performs,
// time-outs, expiry checks. Code takes a ClockPtr (Clock::real() in
// production); tests hand in a VirtualClock and move it by hand, so waits of
// seconds or days take no wall time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core/Value.h"

namespace platform {

class Clock;
using ClockPtr = std::shared_ptr<Clock>;

class Clock {
 public:
  /// Monotonic time. Time points of different clocks must not be compared.
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  /// A wait without end ("the distant future").
  static constexpr Duration kForever = Duration::max();

  /// The process's real clock (steady time and the system's date).
  static const ClockPtr& real();

  virtual ~Clock() = default;

  /// The monotonic now. Cheap and lock-free.
  virtual TimePoint now() const = 0;
  /// The calendar date now (wall time; on a virtual clock it moves with advance()).
  virtual Date date() const = 0;
  /// A virtual clock only moves when told to; waits on it have no real time-out.
  virtual bool isVirtual() const { return false; }

  /// `now() + d`, saturating instead of overflowing (kForever gives TimePoint::max()).
  TimePoint deadlineAfter(Duration d) const { return addSaturating(now(), d); }
  static TimePoint addSaturating(TimePoint t, Duration d);

  /// Seconds as a Duration (fractions kept to the nanosecond; negative gives 0).
  static Duration seconds(double s);
  /// A Duration as seconds.
  static double toSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

  /// Waits on `cv` with `lock` held until `pred()` holds or the deadline on
  /// this clock has passed, and answers `pred()`. On a virtual clock the wait
  /// ends only when pred() holds or advance() passes the deadline. The lock
  /// may be released and taken again before the wait starts (predicates are
  /// re-checked), so callers must not assume it was held throughout.
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline, Pred pred);

  /// Blocks the calling thread until the deadline on this clock. For the rare
  /// code that must pause (retries); run-loop code uses timers instead.
  virtual void sleepUntil(TimePoint deadline);
  void sleepFor(Duration d) { sleepUntil(deadlineAfter(d)); }

  /// For blocking primitives built on a virtual clock: a sleeper hears
  /// clockAdvanced() after each advance(). clockAdvanced() runs on the
  /// advancing thread under the clock's lock: it must only wake someone (take
  /// a short lock of its own, notify, write an eventfd) and never call back
  /// into the clock. Never add or remove a sleeper while holding a lock that
  /// clockAdvanced() takes. Real clocks ignore sleepers.
  class Sleeper {
   public:
    virtual void clockAdvanced() = 0;

   protected:
    ~Sleeper() = default;
  };
  virtual void addSleeper(Sleeper*) {}
  /// After this returns, the sleeper is not called again.
  virtual void removeSleeper(Sleeper*) {}
};

/// A clock that tests move by hand. Starts at a fixed steady time and at the
/// given date (default 2026-01-01 00:00:00 UTC); both move together.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Date start = Date(1767225600.0));
  [[nodiscard]] static std::shared_ptr<VirtualClock> create(Date start = Date(1767225600.0)) {
    return std::make_shared<VirtualClock>(start);
  }

  TimePoint now() const override;
  Date date() const override;
  bool isVirtual() const override { return true; }

  /// Moves time forward (a negative step does nothing) and wakes every run
  /// loop, timer and wait on this clock, which then see the new time. Timers
  /// that fall due fire on their own run loop's thread once that loop runs
  /// (a repeating timer that missed several periods fires once).
  void advance(Duration d);
  void advance(double seconds) { advance(Clock::seconds(seconds)); }

  /// With this set, a pause on the clock (sleepUntil, sleepFor) moves it to
  /// the pause's end at once instead of waiting for advance(): for code under
  /// test that pauses on the calling thread between retries. A pause without
  /// end still waits.
  void setAdvancesOnSleep(bool advances) { advancesOnSleep_.store(advances); }
  void sleepUntil(TimePoint deadline) override;

  void addSleeper(Sleeper* s) override;
  void removeSleeper(Sleeper* s) override;

 private:
  std::atomic<Duration::rep> elapsed_{0};
  std::atomic<bool> advancesOnSleep_{false};
  const Date start_;
  std::mutex mutex_;
  std::vector<Sleeper*> sleepers_;
};

// ---------------------------------------------------------------------------

namespace detail {
/// Wakes one condition-variable wait when virtual time moves.
class ConditionSleeper final : public Clock::Sleeper {
 public:
  ConditionSleeper(std::mutex& m, std::condition_variable& cv) : mutex_(m), cv_(cv) {}
  void clockAdvanced() override {
    { std::lock_guard<std::mutex> g(mutex_); }
    cv_.notify_all();
  }

 private:
  std::mutex& mutex_;
  std::condition_variable& cv_;
};
}  // namespace detail

template <class Pred>
bool Clock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline, Pred pred) {
  if (!isVirtual()) {
    if (deadline == TimePoint::max()) {
      cv.wait(lock, pred);
      return true;
    }
    return cv.wait_until(lock, deadline, pred);
  }
  if (pred()) return true;
  detail::ConditionSleeper sleeper(*lock.mutex(), cv);
  lock.unlock();
  addSleeper(&sleeper);
  lock.lock();
  while (!pred() && now() < deadline) cv.wait(lock);
  bool result = pred();
  lock.unlock();
  removeSleeper(&sleeper);
  lock.lock();
  return result;
}

}  // namespace platform
