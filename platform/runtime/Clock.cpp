#include "platform/runtime/Clock.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/core/NeverDestroyed.h"

namespace platform {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Date date() const override { return Date::now(); }
};

}  // namespace

const ClockPtr& Clock::real() {
  // Lives for the whole process: timers and waits may still use it while
  // other statics are destroyed.
  static const NeverDestroyed<ClockPtr> clock(std::make_shared<RealClock>());
  return *clock;
}

Clock::TimePoint Clock::addSaturating(TimePoint t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (t.time_since_epoch() > TimePoint::max().time_since_epoch() - d) return TimePoint::max();
  return t + d;
}

Clock::Duration Clock::seconds(double s) {
  if (!(s > 0)) return Duration::zero();  // also NaN
  double ns = s * 1e9;
  if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
  return Duration(static_cast<Duration::rep>(std::llround(ns)));
}

void Clock::sleepUntil(TimePoint deadline) {
  if (!isVirtual()) {
    if (deadline == TimePoint::max()) {
      // Nothing will ever wake this thread; park it.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [] { return false; });
    }
    std::this_thread::sleep_until(deadline);
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  waitUntil(lock, cv, deadline, [] { return false; });
}

VirtualClock::VirtualClock(Date start) : start_(start) {}

Clock::TimePoint VirtualClock::now() const {
  // A fixed origin one hour after the epoch of the steady clock, so that a
  // little arithmetic below "now" stays positive.
  return TimePoint(std::chrono::hours(1)) + Duration(elapsed_.load(std::memory_order_acquire));
}

Date VirtualClock::date() const {
  return start_.addingSeconds(toSeconds(Duration(elapsed_.load(std::memory_order_acquire))));
}

void VirtualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  // Saturates well below the largest time point, which stands for "never".
  const Duration::rep limit = (Duration::max() - std::chrono::hours(2)).count();
  Duration::rep cur = elapsed_.load(std::memory_order_relaxed);
  Duration::rep next;
  do {
    next = cur > limit - d.count() ? limit : cur + d.count();
  } while (!elapsed_.compare_exchange_weak(cur, next, std::memory_order_acq_rel));
  std::lock_guard<std::mutex> g(mutex_);
  for (Sleeper* s : sleepers_) s->clockAdvanced();
}

void VirtualClock::sleepUntil(TimePoint deadline) {
  if (advancesOnSleep_.load() && deadline != TimePoint::max()) {
    TimePoint now = this->now();
    if (deadline > now) advance(deadline - now);
    return;
  }
  Clock::sleepUntil(deadline);
}

void VirtualClock::addSleeper(Sleeper* s) {
  std::lock_guard<std::mutex> g(mutex_);
  sleepers_.push_back(s);
}

void VirtualClock::removeSleeper(Sleeper* s) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = std::find(sleepers_.begin(), sleepers_.end(), s);
  if (it != sleepers_.end()) sleepers_.erase(it);
}

}  // namespace platform
