// Bandwidth throttling: the class-wide one-second windows with their history,
// the wake-up time after a window that used more than the limit, the read
// and upload allowances, the mobile-data rule on the internet's
// reachability, and the scheduling of a request's stream around the wake-up
// time.

#include <cmath>
#include <deque>
#include <numeric>

#include "http/NRHTTPRequest.h"
#include "http/Reachability/Reachability.h"
#include "http/internal/NRHTTPRequestState.h"
#include "http/internal/NRThrottle.h"
#include "platform/core/NeverDestroyed.h"

using platform::Clock;

namespace {

// Every item is read and written under `lock`, which is not recursive: no
// step that holds it calls another that takes it, and streams are
// scheduled only after it is let go.
struct Throttle {
  std::mutex lock;
  unsigned long maxBandwidthPerSecond = 0;
  unsigned long bandwidthUsedInLastSecond = 0;
  std::optional<Clock::TimePoint> measurementDate;
  std::deque<unsigned long> history;  // the last windows, oldest first; at most 5
  unsigned long averageBandwidth = 0;
  std::optional<Clock::TimePoint> wakeUpTime;
  bool mobileOnly = false;        // the limit holds only on mobile data
  bool onMobileData = false;      // the internet is reached over mobile data now
  platform::ClockPtr datesClock;  // the clock the two dates belong to

  // Watching the internet's reachability for the mobile-data rule (its own lock:
  // removing the observer waits for a running handler, which takes `lock`).
  std::mutex observerLock;
  std::shared_ptr<Reachability> monitor;
  platform::ObserverToken observer;
};

Throttle& throttle() {
  static platform::NeverDestroyed<Throttle> instance;
  return *instance;
}

constexpr size_t kHistoryLength = 5;

// Now on the request clock. Dates taken on another clock mean nothing on
// this one: they are forgotten. Under the lock.
Clock::TimePoint nowLocked(Throttle& t) {
  auto clock = NRHTTPRequest::clock();
  if (clock != t.datesClock) {
    t.datesClock = clock;
    t.measurementDate.reset();
    t.wakeUpTime.reset();
  }
  return clock->now();
}

bool isThrottledLocked(const Throttle& t) {
  // No limit is no throttling, whatever the mobile-data rule says: a limit of
  // 0 would divide by zero below.
  return t.maxBandwidthPerSecond > 0 && (t.onMobileData || !t.mobileOnly);
}

void recordLocked(Throttle& t, Clock::TimePoint now) {
  if (t.bandwidthUsedInLastSecond == 0) {
    t.history.clear();
  } else {
    // One entry goes per full second that the window ended before this pass
    // (seconds without any pass), and five at most stay with the new one.
    double late = t.measurementDate ? Clock::toSeconds(now - *t.measurementDate) : 0.0;
    for (double overdue = late; overdue >= 1.0 && !t.history.empty(); overdue -= 1.0) t.history.pop_front();
    while (t.history.size() >= kHistoryLength) t.history.pop_front();
  }
  t.history.push_back(t.bandwidthUsedInLastSecond);
  t.measurementDate = Clock::addSaturating(now, Clock::seconds(1.0));
  t.bandwidthUsedInLastSecond = 0;
  t.averageBandwidth = std::accumulate(t.history.begin(), t.history.end(), 0ul) / t.history.size();
}

void measureLocked(Throttle& t) {
  auto now = nowLocked(t);
  if (!t.measurementDate || *t.measurementDate <= now) recordLocked(t, now);
  if (!isThrottledLocked(t)) return;
  if (t.bandwidthUsedInLastSecond > t.maxBandwidthPerSecond) {
    // A window that used twice the limit pauses for one more second.
    double pause = double(t.bandwidthUsedInLastSecond - t.maxBandwidthPerSecond) / double(t.maxBandwidthPerSecond);
    t.wakeUpTime = Clock::addSaturating(*t.measurementDate, Clock::seconds(pause));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The windows

bool NRHTTPRequest::isBandwidthThrottled() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  return isThrottledLocked(t);
}

unsigned long NRHTTPRequest::maxBandwidthPerSecond() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  return t.maxBandwidthPerSecond;
}

void NRHTTPRequest::setMaxBandwidthPerSecond(unsigned long bytes) {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  t.maxBandwidthPerSecond = bytes;
}

void NRHTTPRequest::incrementBandwidthUsedInLastSecond(unsigned long bytes) {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  t.bandwidthUsedInLastSecond += bytes;
}

unsigned long NRHTTPRequest::averageBandwidthUsedPerSecond() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  return t.averageBandwidth;
}

void NRHTTPRequest::measureBandwidthUsage() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  measureLocked(t);
}

void NRHTTPRequest::recordBandwidthUsage() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  recordLocked(t, nowLocked(t));
}

unsigned long NRHTTPRequest::maxUploadReadLength() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  auto now = nowLocked(t);
  unsigned long allowance = t.maxBandwidthPerSecond / 4;
  if (t.maxBandwidthPerSecond > 0 && t.bandwidthUsedInLastSecond + allowance > t.maxBandwidthPerSecond) {
    allowance = t.bandwidthUsedInLastSecond < t.maxBandwidthPerSecond
                    ? t.maxBandwidthPerSecond - t.bandwidthUsedInLastSecond
                    : 0;
  }
  // Nothing left, or a window to begin: wait for the window's end.
  if (allowance == 0 || !t.measurementDate || *t.measurementDate <= now) t.wakeUpTime = t.measurementDate;
  return allowance;
}

namespace nr_internal {

size_t throttledReadLength(size_t normalLength) {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  size_t length = normalLength;
  if (isThrottledLocked(t)) {
    if (t.bandwidthUsedInLastSecond > t.maxBandwidthPerSecond) {
      length = 1;
    } else {
      length = std::min<size_t>((t.maxBandwidthPerSecond - t.bandwidthUsedInLastSecond) / 4, normalLength);
    }
  }
  return std::max<size_t>(length, 1);
}

bool throttleHoldsBack() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  auto now = nowLocked(t);
  return isThrottledLocked(t) && t.wakeUpTime && *t.wakeUpTime > now;
}

ThrottleSnapshot throttleSnapshot() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  nowLocked(t);
  return ThrottleSnapshot{t.maxBandwidthPerSecond,
                          t.bandwidthUsedInLastSecond,
                          t.measurementDate,
                          t.wakeUpTime,
                          std::vector<unsigned long>(t.history.begin(), t.history.end()),
                          t.averageBandwidth,
                          t.mobileOnly,
                          t.onMobileData};
}

void resetThrottle() {
  NRHTTPRequest::unsubscribeFromNetworkReachabilityNotifications();
  auto& t = throttle();
  std::shared_ptr<Reachability> monitor;
  {
    std::lock_guard<std::mutex> g(t.observerLock);
    monitor = std::move(t.monitor);
  }
  if (monitor) monitor->stopNotifier();
  std::lock_guard<std::mutex> g(t.lock);
  t.maxBandwidthPerSecond = 0;
  t.bandwidthUsedInLastSecond = 0;
  t.measurementDate.reset();
  t.history.clear();
  t.averageBandwidth = 0;
  t.wakeUpTime.reset();
  t.mobileOnly = false;
  t.onMobileData = false;
}

}  // namespace nr_internal

// ---------------------------------------------------------------------------
// The mobile-data rule

void NRHTTPRequest::setShouldThrottleBandwidthForWWAN(bool throttleOnMobileData) {
  if (throttleOnMobileData) {
    throttleBandwidthForWWANUsingLimit(kMobileDataBandwidthLimit);
    return;
  }
  unsubscribeFromNetworkReachabilityNotifications();
  // The limit and both flags change together: no pass sees the rule's flags
  // with a limit of 0.
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  t.maxBandwidthPerSecond = 0;
  t.onMobileData = false;
  t.mobileOnly = false;
}

void NRHTTPRequest::throttleBandwidthForWWANUsingLimit(unsigned long limit) {
  {
    auto& t = throttle();
    std::lock_guard<std::mutex> g(t.lock);
    t.mobileOnly = true;
    t.maxBandwidthPerSecond = limit;
  }
  registerForNetworkReachabilityNotifications();
  reachabilityChanged(nullptr);
}

void NRHTTPRequest::registerForNetworkReachabilityNotifications() {
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.observerLock);
  if (!t.monitor) t.monitor = Reachability::reachabilityForInternetConnection();
  if (t.monitor) t.monitor->startNotifier();
  if (!t.observer.isActive()) {
    t.observer = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kReachabilityChangedNotification), {},
        [](const platform::Notification& n) { reachabilityChanged(&n); });
  }
}

void NRHTTPRequest::unsubscribeFromNetworkReachabilityNotifications() {
  // The monitor keeps watching: it is made once and used again.
  auto& t = throttle();
  platform::ObserverToken observer;
  {
    std::lock_guard<std::mutex> g(t.observerLock);
    observer = std::move(t.observer);
  }
  observer.remove();
}

bool NRHTTPRequest::isNetworkReachableViaWWAN() {
  auto internet = Reachability::reachabilityForInternetConnection();
  return internet && internet->currentReachabilityStatus() == ReachabilityStatus::ViaWWAN;
}

void NRHTTPRequest::reachabilityChanged(const platform::Notification*) {
  bool onMobileData = isNetworkReachableViaWWAN();
  auto& t = throttle();
  std::lock_guard<std::mutex> g(t.lock);
  t.onMobileData = onMobileData;
}

// ---------------------------------------------------------------------------
// A request's stream

namespace {
// Set while this thread throttles a request: scheduling a stream may have it
// ask for its body at once, whose read throttles again.
thread_local bool tThrottling = false;
}  // namespace

void NRHTTPRequest::performThrottling() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!s_->readStream || s_->complete || tThrottling) return;
  tThrottling = true;
  measureBandwidthUsage();
  std::optional<Clock::TimePoint> wakeUp;
  bool throttled;
  {
    auto& t = throttle();
    std::lock_guard<std::mutex> tg(t.lock);
    throttled = isThrottledLocked(t);
    wakeUp = t.wakeUpTime;
  }
  auto clk = clock();
  if (!throttled) {
    scheduleReadStream();
  } else if (wakeUp && *wakeUp > clk->now()) {
    if (s_->readStreamIsScheduled) {
      unscheduleReadStream();
      // Back at the wake-up time itself, not only at the next status tick.
      std::weak_ptr<NRHTTPRequest> weak = self();
      s_->loop->performAfter(
          *wakeUp - clk->now(),
          [weak] {
            if (auto me = weak.lock()) me->performThrottling();
          },
          clk, s_->runLoopMode);
    }
  } else if (wakeUp) {
    scheduleReadStream();
  }
  tThrottling = false;
}
