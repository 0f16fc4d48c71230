/*
 * Reports reach the main run loop as flags, statusFromFlags reduces them to one status, and
 * setReachabilityStatus drops repeats before calling the observer. The mutex guards the watcher,
 * the status and the observer. Scheduling, unscheduling and the observer itself run outside it.
 */
#include "tagmanager/TGNetReachability.h"

#include <utility>

#include "platform/runtime/RunLoop.h"

TGNetReachability::~TGNetReachability() { stop(); }

bool TGNetReachability::start() {
  std::shared_ptr<platform::NetworkReachability> reachability;
  {
    std::lock_guard lock(mutex_);
    if (reachability_) return false;
    reachability = platform::NetworkReachability::createWithName(host_);
    if (!reachability) return false;
    reachability_ = reachability;
  }
  std::weak_ptr<TGNetReachability> weak = weak_from_this();
  // The watcher is owned by this object, so a strong capture would form a cycle and the
  // destructor, which stops the watch, would not run.
  reachability->setCallback([weak](platform::NetworkReachability&, uint32_t flags) {
    if (auto self = weak.lock()) self->setReachabilityStatus(statusFromFlags(flags));
  });
  if (!reachability->scheduleWithRunLoop(platform::RunLoop::mainPtr(), platform::kCommonRunLoopModes)) {
    // Clears reachability_ again, so that a later start() can try anew instead of returning false
    // as already watching.
    stop();
    return false;
  }
  return true;
}

void TGNetReachability::stop() {
  std::shared_ptr<platform::NetworkReachability> reachability;
  {
    std::lock_guard lock(mutex_);
    // Of two concurrent calls, only one gets the pointer and unschedules it.
    reachability = std::exchange(reachability_, nullptr);
  }
  if (!reachability) return;
  reachability->unscheduleFromRunLoop(platform::RunLoop::mainPtr(), platform::kCommonRunLoopModes);
  reachability->setCallback({});
}

int32_t TGNetReachability::reachabilityStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void TGNetReachability::setReachabilityStatus(int32_t status) {
  std::shared_ptr<const StatusChange> statusChange;
  {
    std::lock_guard lock(mutex_);
    if (status == status_) return;
    status_ = status;
    statusChange = statusChange_;
  }
  // With the mutex released, the observer may call back into this object without deadlock; the
  // local pointer keeps it alive if setStatusChange replaces it meanwhile.
  if (statusChange && *statusChange) (*statusChange)(status);
}

void TGNetReachability::setStatusChange(StatusChange statusChange) {
  auto shared = std::make_shared<const StatusChange>(std::move(statusChange));
  std::lock_guard lock(mutex_);
  statusChange_ = std::move(shared);
}

int32_t TGNetReachability::statusFromFlags(uint32_t flags) {
  using namespace platform;
  if (!(flags & kReachabilityReachable)) return kNotReachable;
  const int32_t reachable = (flags & kReachabilityIsWWAN) ? kReachableViaWWAN : kReachableViaWiFi;
  if (!(flags & kReachabilityConnectionRequired)) return reachable;
  // Reachable, connection required and on demand over Wi-Fi gives kReachableViaWiFi; with
  // intervention required added it gives kNotReachable.
  const bool automatic = (flags & (kReachabilityConnectionOnTraffic | kReachabilityConnectionOnDemand)) != 0;
  if (automatic && !(flags & kReachabilityInterventionRequired)) return reachable;
  return kNotReachable;
}
