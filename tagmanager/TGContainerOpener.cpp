/*
 * Opens containers by ID and tells waiting notifiers when one is usable, sharing one open between
 * concurrent callers. An opener either queues its notifier under the container ID and performs the
 * open, joins a queue already there, or, when the container is open and has no queue, is answered
 * at once. The refresh callbacks and a time-out timer both end in callNotifiers, which empties the
 * queue. The process-wide queue lock is taken before an opener's own lock, and notifiers run with
 * neither held.
 */
#include "tagmanager/TGContainerOpener.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "tagmanager/TGLog.h"

namespace {

using NotifierList = std::vector<std::shared_ptr<TGContainerOpenerNotifier>>;

// Container ID → the notifiers waiting for its open, under its own lock,
// and the IDs an opener is opening (outside the lock) right now.
struct WaitingLists {
  std::mutex mutex;
  std::map<std::string, NotifierList, std::less<>> lists;
  // Membership lets one opener per ID call openContainerById while others just queue.
  std::set<std::string, std::less<>> opening;
};

WaitingLists& waitingLists() {
  static platform::NeverDestroyed<WaitingLists> lists;
  return *lists;
}

// Only a missing ID is refused; an empty string passes.
bool checkArguments(const std::optional<std::string>& containerId, const std::shared_ptr<TGManager>& tagManager) {
  if (!containerId) {
    TGLog::error("containerId must be non-nil");
    return false;
  }
  if (!tagManager) {
    TGLog::error("tagManager must be non-nil");
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<TGContainer> TGContainerFutureImpl::get() {
  // Not done when this thread's loop cannot run: nothing would ever open it.
  while (!isDone())
    if (platform::RunLoop::current().runMode(platform::kDefaultRunLoopMode, platform::Clock::seconds(0.1)) ==
        platform::RunResult::Finished)
      break;
  // Null if the run loop finished before a notification came; isDone tells that apart from a null
  // container that was delivered.
  std::lock_guard lock(mutex_);
  return container_;
}

bool TGContainerFutureImpl::isDone() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void TGContainerFutureImpl::setContainer(std::shared_ptr<TGContainer> container) {
  std::lock_guard lock(mutex_);
  container_ = std::move(container);
  // Set under the same lock as container_, so a reader that sees done also sees the container.
  done_ = true;
}

std::shared_ptr<TGContainerFuture> TGContainerOpener::openContainerWithId(const std::optional<std::string>& containerId,
                                                                          const std::shared_ptr<TGManager>& tagManager,
                                                                          TGOpenType openType,
                                                                          std::optional<double> timeout) {
  // Checked before the future is made: the overload below would return without notifying, leaving
  // a future that never completes.
  if (!checkArguments(containerId, tagManager)) return nullptr;
  auto future = std::make_shared<TGContainerFutureImpl>();
  openContainerWithId(containerId, tagManager, openType, timeout, std::make_shared<TGFutureNotifier>(future));
  return future;
}

void TGContainerOpener::openContainerWithId(const std::optional<std::string>& containerId,
                                            const std::shared_ptr<TGManager>& tagManager, TGOpenType openType,
                                            std::optional<double> timeout,
                                            const std::shared_ptr<TGContainerOpenerNotifier>& notifier) {
  if (!checkArguments(containerId, tagManager)) return;
  if (!notifier) {
    TGLog::error("notifier must be non-nil");
    return;
  }
  // Must be owned by a shared_ptr, as openWithRefreshType calls shared_from_this. The refresh
  // callback and the timer then keep the opener alive after this function returns.
  auto opener = std::make_shared<TGContainerOpener>(*containerId, tagManager, timeout, notifier);
  opener->openWithRefreshType(openType == TGOpenType::PreferNonDefault ? TGRefreshType::Saved : TGRefreshType::Network);
}

TGContainerOpener::TGContainerOpener(std::string containerId, std::shared_ptr<TGManager> tagManager,
                                     std::optional<double> timeout, std::shared_ptr<TGContainerOpenerNotifier> notifier)
    : tagManager_(std::move(tagManager)),
      containerId_(std::move(containerId)),
      timeout_(timeout.value_or(defaultTimeout())),
      notifier_(std::move(notifier)) {
  // The value is still used as seconds: 2000 passed as milliseconds would wait over 33 minutes.
  if (timeout && *timeout >= 100)
    TGLog::warning(platform::format("Excessive timeout detected (%f). Timeout should be in seconds.", *timeout));
}

std::shared_ptr<TGContainer> TGContainerOpener::container() const {
  std::lock_guard lock(mutex_);
  return container_;
}

void TGContainerOpener::openWithRefreshType(TGRefreshType refreshType) {
  const platform::ClockPtr& clock = tagManager_->clock();
  // Taken before the open so that time spent opening counts against the time-out.
  const auto start = clock->now();
  std::shared_ptr<TGContainer> container;
  std::shared_ptr<TGContainerOpenerNotifier> notifyNow;
  {
    // The waiting lists come before the manager's lock (TGManager.h); the
    // container is opened after they are unlocked, as it may tell an opener
    // of its refresh (and so lock them) at once.
    WaitingLists& waiting = waitingLists();
    std::lock_guard lock(waiting.mutex);
    container = tagManager_->getContainerById(containerId_);
    std::shared_ptr<TGContainerOpenerNotifier> notifier;
    {
      std::lock_guard own(mutex_);
      // Moved out, so the notifier is either in the waiting list or in notifyNow, never in both.
      notifier = std::move(notifier_);
      container_ = container;
    }
    if (container) {
      auto list = waiting.lists.find(containerId_);
      if (list != waiting.lists.end()) {
        list->second.push_back(std::move(notifier));  // the first opener's notification serves this one
        return;
      }
      notifyNow = std::move(notifier);
    } else {
      waiting.lists[containerId_].push_back(std::move(notifier));
      // An opener that is opening it right now notifies this one too.
      if (!waiting.opening.insert(containerId_).second) return;
    }
  }
  if (!notifyNow) {
    std::shared_ptr<TGContainerCallback> waiter;
    if (refreshType == TGRefreshType::Network) {
      // Milliseconds, to match lastRefreshTime. With now at 1,700,000,000,000 the limit is
      // 43,200,000 less: 1,699,956,800,000.
      const double now = clock->date().secondsSince1970() * 1000.0;
      waiter = std::make_shared<TGWaitForFresh>(shared_from_this(), now - TGContainer::refreshPeriodOnSuccess());
    } else {
      waiter = std::make_shared<TGWaitForNonDefaultRefresh>(shared_from_this());
    }
    container = tagManager_->openContainerById(containerId_, waiter);
    {
      std::lock_guard own(mutex_);
      container_ = container;
    }
    WaitingLists& waiting = waitingLists();
    std::lock_guard lock(waiting.mutex);
    waiting.opening.erase(containerId_);
  }
  if (notifyNow) {
    notifyNow->containerAvailable(container);
    return;
  }
  // A 2 s time-out with 0.3 s spent opening leaves 1.7 s.
  const double remaining = timeout_ - platform::Clock::toSeconds(clock->now() - start);
  auto self = shared_from_this();
  // The timer belongs to the opening thread's run loop, so that loop has to run for the time-out
  // to fire. If a refresh has notified first, callNotifiers returns early.
  platform::RunLoop::current().scheduleTimer(
      platform::Clock::seconds(remaining), false,
      [self, container](platform::Timer&) { self->callNotifiers(container); }, clock);
}

void TGContainerOpener::callNotifiers(const std::shared_ptr<TGContainer>& container) {
  {
    std::lock_guard own(mutex_);
    // Refreshes keep arriving after the first notification. Without this flag a later one could
    // drain a list queued by a newer opener of the same ID.
    if (haveNotified_) return;
    haveNotified_ = true;
  }
  // The opener's lock is released by now; taking the waiting lock while holding it would reverse
  // the order used in openWithRefreshType and could deadlock.
  NotifierList list;
  {
    WaitingLists& waiting = waitingLists();
    std::lock_guard lock(waiting.mutex);
    auto found = waiting.lists.find(containerId_);
    if (found == waiting.lists.end()) return;
    list = std::move(found->second);
    waiting.lists.erase(found);
  }
  // Called with no lock held, because a notifier may itself open a container and lock the waiting
  // lists again. Entries are null when an opener was built without a notifier or run twice.
  for (const auto& notifier : list)
    if (notifier) notifier->containerAvailable(container);
}

void TGWaitForNonDefaultRefresh::containerRefreshSuccess(const std::shared_ptr<TGContainer>& container, TGRefreshType) {
  containerOpener_->callNotifiers(container);
}

void TGWaitForNonDefaultRefresh::containerRefreshFailure(const std::shared_ptr<TGContainer>& container,
                                                         TGRefreshFailure, TGRefreshType refreshType) {
  // A failed saved load is ignored, leaving the network load or the timer to notify.
  if (refreshType == TGRefreshType::Network) containerOpener_->callNotifiers(container);
}

bool TGWaitForFresh::isFresh(const std::shared_ptr<TGContainer>& container) const {
  // Strictly newer than the limit. A default container has refresh time 0 and so does not count as
  // fresh.
  return container && oldestTimeToBeFresh_ < container->lastRefreshTime();
}

void TGWaitForFresh::containerRefreshSuccess(const std::shared_ptr<TGContainer>& container, TGRefreshType refreshType) {
  // A network success counts whatever its age; a saved resource must pass the age test, otherwise
  // waiting goes on.
  if (refreshType == TGRefreshType::Network || isFresh(container)) containerOpener_->callNotifiers(container);
}

void TGWaitForFresh::containerRefreshFailure(const std::shared_ptr<TGContainer>& container, TGRefreshFailure,
                                             TGRefreshType refreshType) {
  if (refreshType == TGRefreshType::Network) containerOpener_->callNotifiers(container);
}
