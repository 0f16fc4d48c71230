/*
 * Takes hit URLs through a rate limiter into the store, and later fetches them back, sends them
 * and settles each by its outcome: deleted, marked as failed or left as it was. Timers, explicit
 * dispatches and request completions meet on the tag-manager thread, where operations_ and the
 * timers are used without a lock; mutex_ covers just the wrapper strings and the logger. Changes
 * of reachability, of the store's hasHits flag or of the interval lead to rescheduleDispatch,
 * which replaces the repeating timer. Callbacks hold the dispatcher weakly, so pending work does
 * not keep it alive.
 */
#include "tagmanager/TGDispatcher.h"

#include <utility>

#include "platform/text/URL.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGModel.h"
#include "tagmanager/TGValueEscapeUtil.h"

using platform::Value;

namespace {

std::string hitURL(const platform::ManagedObjectPtr& hit) {
  const Value url = hit->valueForKey(TGModel::kDispatchURL);
  // Copied, because the view may point into the local value, which ends with this function.
  return std::string(url.stringView());
}

}  // namespace

// The header only declares this type. make_shared needs a public constructor, and the key keeps
// code outside this source from calling it.
struct TGDispatcher::Passkey {};

TGDispatcher::TGDispatcher(const Passkey&, std::shared_ptr<TGDataProvider> store, std::shared_ptr<TGNetworking> network,
                           platform::ClockPtr clock)
    : store_(std::move(store)), network_(std::move(network)), clock_(std::move(clock)) {}

const std::shared_ptr<TGDispatcher>& TGDispatcher::instance() {
  static const std::shared_ptr<TGDispatcher> dispatcher = create(TGDataProvider::create(), TGNetworking::create());
  return dispatcher;
}

std::shared_ptr<TGDispatcher> TGDispatcher::create(std::shared_ptr<TGDataProvider> store,
                                                   std::shared_ptr<TGNetworking> network, platform::ClockPtr clock) {
  if (!clock) clock = platform::Clock::real();
  auto dispatcher = std::make_shared<TGDispatcher>(Passkey{}, std::move(store), std::move(network), clock);
  std::weak_ptr<TGDispatcher> weak = dispatcher;
  // Set after construction because the warning callback needs a weak pointer to the finished
  // object. A strong one would form a cycle: dispatcher, limiter, callback, dispatcher.
  dispatcher->rateLimiter_ =
      TGRateLimiter::rateLimiterWithMaxTokens(kMaxTokens, kSecondsPerToken, clock, [weak](std::string_view message) {
        if (auto self = weak.lock()) self->warn(message);
      });
  // Queued behind the store's opening, so the flag it sets there does not
  // count as a change; the first dispatch follows a second later.
  TGDispatchUtil::background(
      [weak] {
        if (auto self = weak.lock()) {
          self->startObserving();
          self->initialDispatch();
        }
      },
      /*wait=*/false);
  return dispatcher;
}

TGDispatcher::~TGDispatcher() {
  if (initialTimer_) initialTimer_->invalidate();
  if (timer_) timer_->invalidate();
}

// MARK: - Settings

std::string TGDispatcher::wrapperUrl() const {
  std::lock_guard lock(mutex_);
  return wrapperUrl_;
}

void TGDispatcher::setWrapperUrl(std::string url) {
  std::lock_guard lock(mutex_);
  wrapperUrl_ = std::move(url);
}

std::string TGDispatcher::wrapperQueryParameter() const {
  std::lock_guard lock(mutex_);
  return wrapperQueryParameter_;
}

void TGDispatcher::setWrapperQueryParameter(std::string parameter) {
  std::lock_guard lock(mutex_);
  wrapperQueryParameter_ = std::move(parameter);
}

std::shared_ptr<TGLogger> TGDispatcher::logger() const {
  std::lock_guard lock(mutex_);
  return logger_.lock();
}

void TGDispatcher::setLogger(std::weak_ptr<TGLogger> logger) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(logger);
}

void TGDispatcher::warn(std::string_view message) const {
  // logger() has released mutex_ by the time the warning is delivered, so a logger may call back
  // into the settings without deadlock.
  if (std::shared_ptr<TGLogger> own = logger())
    own->warning(message);
  else
    TGLog::warning(message);
}

void TGDispatcher::setDispatchInterval(double seconds) {
  // Rebuilds the state before the change from the old interval. Going from 120 to 0 while hits can
  // be sent passes true, and the later check finds false and stops the timer.
  const double old = dispatchInterval_.exchange(seconds);
  canScheduleDispatchChanged(old > 0 && canDispatch());
}

bool TGDispatcher::canDispatch() const { return network_->isReachable() && store_->hasHits(); }

bool TGDispatcher::canScheduleDispatch() const { return dispatchInterval() > 0 && canDispatch(); }

// MARK: - Sending

void TGDispatcher::sendHitToUrl(std::string_view url) {
  // A hit refused here is dropped: it is neither stored nor logged as dispatched.
  if (!rateLimiter_->tokenAvailable()) return;
  std::string hit(url);
  {
    // Both strings are read under one lock. The wrapped URL is what gets stored, so a later change
    // of wrapper does not touch hits already waiting.
    std::lock_guard lock(mutex_);
    if (!wrapperUrl_.empty() && !wrapperQueryParameter_.empty())
      hit = wrapperUrl_ + "?" + wrapperQueryParameter_ + "=" + TGValueEscapeUtil::urlEncode(hit);
  }
  TGLog::verbose("Dispatch url: " + hit);
  store_->addHitWithURLString(std::move(hit));
}

void TGDispatcher::dispatch() { dispatchWithCallback(nullptr); }

void TGDispatcher::dispatchWithCallback(Callback callback) {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  TGDispatchUtil::background(
      [weak, callback = std::move(callback)] {
        auto self = weak.lock();
        if (!self) return;
        // Hits in flight carry no mark in the store until they fail, so a second fetch could pick
        // them up and send them twice. Hence no new batch starts before operations_ is empty.
        if (!self->operations_.empty() || !self->canDispatch()) {
          if (callback) callback(TGDispatchResult::NoData);
          return;
        }
        // One hit with a callback means one result for it. Without a callback, a maximum of 0 sets
        // no limit, as the store reads 0 as all.
        const uint64_t limit = callback ? 1 : self->maxRequestsPerDispatch();
        // Already on the tag-manager thread, the fetch and its completion run inside this call, so
        // no other dispatch can slip in between the check above and the filling of operations_.
        self->store_->fetchNotRecentlyAttemptedHitsWithLimit(
            limit, [weak, callback](const std::optional<TGDataProvider::Hits>& hits) {
              auto self = weak.lock();
              if (!self || !hits || hits->empty()) {
                if (callback) callback(TGDispatchResult::NoData);
                return;
              }
              self->send(*hits, callback);
            });
      },
      /*wait=*/false);
}

void TGDispatcher::send(const TGDataProvider::Hits& hits, const Callback& callback) {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  for (const platform::ManagedObjectPtr& hit : hits) {
    // A URL that does not parse is sent as none, and fails like any other.
    const platform::URL url = platform::URL::parse(hitURL(hit)).value_or(platform::URL());
    TGNetOperationPtr operation = network_->sendURL(url, [weak, hit, callback](TGNetOperation& done) {
      if (auto self = weak.lock())
        self->operationCompleted(done, hit, callback);
      else if (callback)
        callback(TGDispatchResult::NoData);
    });
    // The completion must come after this insertion, since it is what removes the entry; an entry
    // left behind would block every later dispatch.
    operations_.insert(std::move(operation));
  }
}

void TGDispatcher::operationCompleted(const TGNetOperation& operation, const platform::ManagedObjectPtr& hit,
                                      const Callback& callback) {
  // Removed before the callback runs, so that a callback which dispatches again is not turned away
  // because of this finished operation.
  for (auto it = operations_.begin(); it != operations_.end(); ++it) {
    if (it->get() == &operation) {
      operations_.erase(it);
      break;
    }
  }
  const std::string url = hitURL(hit);
  const int status = operation.statusCode();
  TGDispatchResult result = TGDispatchResult::NoData;
  if (status >= 200 && status <= 299) {
    if (!url.empty()) TGLog::verbose("Successfully sent hit: " + url);
    store_->deleteHits({hit});
    result = TGDispatchResult::Sent;
  } else if (const Value firstFailure = hit->valueForKey(TGModel::kDispatchTime);
             firstFailure.isDate() && clock_->date().secondsSince(*firstFailure.asDate()) > kGiveUpAge) {
    // Reached for a cancelled request or a lost network too, as age is tested first. With the
    // first failure at 0 s, a failure at 14400 s still keeps the hit and one at 14401 s deletes
    // it. A hit that never failed has no date and passes on to the next case.
    TGLog::verbose("Giving up on hit: " + (url.empty() ? std::string("(missing URL)") : url));
    store_->deleteHits({hit});
    result = TGDispatchResult::Error;
  } else if (!operation.isCancelled() && network_->isReachable()) {
    // Recording the attempt holds the hit back for kRetryInterval. A younger hit that was
    // cancelled or lost its network skips this, keeps its times unchanged and reports NoData.
    TGLog::verbose("Failed to send hit: " + (url.empty() ? std::string("(missing URL)") : url));
    store_->updateFailedHits({hit});
    result = TGDispatchResult::Error;
  }
  if (callback) callback(result);
}

// MARK: - Automatic dispatch

void TGDispatcher::startObserving() {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  // Each observer combines the old value of its own property with the present values of the other
  // conditions, to tell whether dispatches could be scheduled before the change.
  reachableToken_ = network_->observers().observe("isReachable", [weak](const platform::PropertyChange& change) {
    if (auto self = weak.lock())
      self->canScheduleDispatchChanged(self->dispatchInterval() > 0 && change.oldValue.boolValue() &&
                                       self->store_->hasHits());
  });
  hasHitsToken_ = store_->observers().observe("hasHits", [weak](const platform::PropertyChange& change) {
    if (auto self = weak.lock())
      self->canScheduleDispatchChanged(self->dispatchInterval() > 0 && self->network_->isReachable() &&
                                       change.oldValue.boolValue());
  });
}

void TGDispatcher::canScheduleDispatchChanged(bool wasSchedulable) {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  TGDispatchUtil::background(
      [weak, wasSchedulable] {
        auto self = weak.lock();
        if (!self) return;
        // Read when the block runs, not when it was queued. The interval comparison catches a
        // change from 120 to 60, where both states are true but the running timer has the wrong
        // period.
        const bool schedulable = self->canScheduleDispatch();
        if (wasSchedulable != schedulable || (schedulable && self->timerInterval() != self->dispatchInterval()))
          self->rescheduleDispatch();
      },
      /*wait=*/false);
}

void TGDispatcher::initialDispatch() {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  TGDispatchUtil::background(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The timer belongs to the current run loop, so this has to run on the tag-manager thread.
        self->initialTimer_ = platform::RunLoop::current().performAfter(
            platform::Clock::seconds(kInitialDispatchDelay),
            [weak] {
              if (auto self = weak.lock()) self->timerFired();
            },
            self->clock_, platform::kCommonRunLoopModes);
      },
      /*wait=*/false);
}

void TGDispatcher::rescheduleDispatch() {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  TGDispatchUtil::background(
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // A reschedule within the first second also cancels the initial dispatch; the next
        // automatic one then comes a full interval later.
        if (platform::TimerPtr initial = std::exchange(self->initialTimer_, nullptr)) initial->invalidate();
        self->cancelTimer();
        if (self->canScheduleDispatch()) self->startTimer();
      },
      /*wait=*/false);
}

void TGDispatcher::startTimer() {
  std::weak_ptr<TGDispatcher> weak = weak_from_this();
  // Read once, so that the timer and timerInterval_ agree even if another thread changes the
  // setting meanwhile.
  const double interval = dispatchInterval();
  timer_ = platform::RunLoop::current().scheduleTimer(
      platform::Clock::seconds(interval), /*repeats=*/true,
      [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->timerFired();
      },
      clock_, platform::kCommonRunLoopModes);
  timerInterval_ = interval;
}

void TGDispatcher::cancelTimer() {
  if (platform::TimerPtr timer = std::exchange(timer_, nullptr)) timer->invalidate();
  // 0 differs from any positive interval, so a later check sees that a timer is needed.
  timerInterval_ = 0;
}

void TGDispatcher::timerFired() {
  // dispatch() does not look at the interval; this check is what keeps a timer from sending once
  // the interval is 0 or less.
  if (canScheduleDispatch()) dispatch();
}
