/*
 * Follows one host's reachability and passes changes of status to a delegate. start creates a
 * platform target whose callback, run on the main run loop, leads through reachabilityFlagsChanged
 * and statusForFlags to the delegate; stop and the destructor both undo this in stopLocked.
 * Platform calls go through a replaceable table of functions. One mutex guards the status, table,
 * target and delegate, and it is released before the delegate is called.
 */
#include "analytics/ANLReachabilityChecker.h"

#include "analytics/ANLLogger.h"

namespace {

// The table holds plain function pointers, so these small functions wrap the member calls.
std::shared_ptr<platform::NetworkReachability> platformCreateWithName(std::string_view hostName) {
  return platform::NetworkReachability::createWithName(hostName);
}

bool platformSetCallback(platform::NetworkReachability& target, platform::NetworkReachability::Callback callback) {
  return target.setCallback(std::move(callback));
}

bool platformScheduleWithRunLoop(platform::NetworkReachability& target, const std::shared_ptr<platform::RunLoop>& loop,
                                 std::string_view mode) {
  return target.scheduleWithRunLoop(loop, mode);
}

bool platformUnscheduleFromRunLoop(platform::NetworkReachability& target,
                                   const std::shared_ptr<platform::RunLoop>& loop, std::string_view mode) {
  return target.unscheduleFromRunLoop(loop, mode);
}

void platformRelease(std::shared_ptr<platform::NetworkReachability>& target) {
  // Clears the callback first, so that it cannot fire if something else still holds the target.
  if (target) target->setCallback({});
  target.reset();
}

}  // namespace

const ANLReachabilityApi& ANLReachabilityApi::platformApi() {
  static const ANLReachabilityApi api{platformCreateWithName, platformSetCallback, platformScheduleWithRunLoop,
                                      platformUnscheduleFromRunLoop, platformRelease};
  return api;
}

// Defined only here, so other sources cannot construct a checker directly. They go through create,
// which gives the shared ownership that weak_from_this in start relies on.
struct ANLReachabilityChecker::Passkey {};

ANLReachabilityChecker::ANLReachabilityChecker(const Passkey&, std::weak_ptr<ANLReachabilityDelegate> delegate,
                                               std::string host)
    : host_(std::move(host)), delegate_(std::move(delegate)) {}

std::shared_ptr<ANLReachabilityChecker> ANLReachabilityChecker::create(std::weak_ptr<ANLReachabilityDelegate> delegate,
                                                                       std::string_view host) {
  if (host.empty()) {
    ANLLogError("Invalid host specified.");
    return nullptr;
  }
  return std::make_shared<ANLReachabilityChecker>(Passkey{}, std::move(delegate), std::string(host));
}

ANLReachabilityChecker::~ANLReachabilityChecker() {
  // The weak pointer in the callback has expired by now, so a late callback finds no checker.
  std::lock_guard lock(mutex_);
  stopLocked();
}

bool ANLReachabilityChecker::start() {
  std::lock_guard lock(mutex_);
  if (reachability_) return true;
  std::shared_ptr<platform::NetworkReachability> target = api_->createWithName(host_);
  if (!target) return false;
  // A strong pointer would make a cycle from checker to target to callback and back, and the
  // checker would never be destroyed.
  std::weak_ptr<ANLReachabilityChecker> weak = weak_from_this();
  auto callback = [weak](platform::NetworkReachability&, uint32_t flags) {
    if (auto checker = weak.lock()) checker->reachabilityFlagsChanged(flags);
  };
  // If the callback is refused, scheduling is not tried. Either failure releases the target and
  // leaves `reachability_` null, so start can be called again.
  if (!api_->setCallback(*target, callback) ||
      !api_->scheduleWithRunLoop(*target, platform::RunLoop::mainPtr(), platform::kCommonRunLoopModes)) {
    api_->release(target);
    return false;
  }
  reachability_ = std::move(target);
  return true;
}

void ANLReachabilityChecker::stop() {
  std::lock_guard lock(mutex_);
  stopLocked();
}

void ANLReachabilityChecker::stopLocked() {
  if (!reachability_) return;
  // With the status back at unknown, the first flags after a restart are reported even if they
  // match the last ones before it. The delegate is not told of this reset.
  status_ = kANLReachabilityUnknown;
  // Loop and mode must be the ones start used, and the target must still exist, so this comes
  // before the release.
  api_->unscheduleFromRunLoop(*reachability_, platform::RunLoop::mainPtr(), platform::kCommonRunLoopModes);
  api_->release(reachability_);
  reachability_.reset();
}

bool ANLReachabilityChecker::isActive() const {
  std::lock_guard lock(mutex_);
  return reachability_ != nullptr;
}

int32_t ANLReachabilityChecker::statusForFlags(uint32_t flags) const {
  using namespace platform;
  const bool reachable = flags & kReachabilityReachable;
  const bool connectionRequired = flags & kReachabilityConnectionRequired;
  const bool automatic = flags & (kReachabilityConnectionOnTraffic | kReachabilityConnectionOnDemand);
  const bool intervention = flags & kReachabilityInterventionRequired;
  // A required connection that can come up on demand still counts as reachable (2), but not if it
  // also needs the user (1). The intervention flag matters only when a connection is required. The
  // mobile flag without the reachable flag gives 1.
  if (!reachable || (connectionRequired && (!automatic || intervention))) return kANLReachabilityNotReachable;
  return (flags & kReachabilityIsWWAN) ? kANLReachabilityReachableViaWWAN : kANLReachabilityReachable;
}

void ANLReachabilityChecker::reachabilityFlagsChanged(uint32_t flags) {
  ANLLogInfo("Reachability flags update: %#08X", flags);
  const int32_t status = statusForFlags(flags);
  std::shared_ptr<ANLReachabilityDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // Different flags can map to the same status, and repeats end here: statuses 1, 1, 2 reach the
    // delegate as 1, 2. The new status is stored even if the delegate is gone.
    if (status == status_) return;
    status_ = status;
    delegate = delegate_.lock();
  }
  // Called without the lock because std::mutex is not recursive: a delegate that calls stop or
  // reachabilityStatus from here would otherwise deadlock.
  if (delegate) delegate->reachabilityStatusChanged(*this, status);
}

int32_t ANLReachabilityChecker::reachabilityStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::shared_ptr<ANLReachabilityDelegate> ANLReachabilityChecker::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void ANLReachabilityChecker::setDelegate(std::weak_ptr<ANLReachabilityDelegate> delegate) {
  std::lock_guard lock(mutex_);
  // The new delegate hears only later changes; the current status is not sent to it.
  delegate_ = std::move(delegate);
}

const ANLReachabilityApi* ANLReachabilityChecker::reachabilityApi() const {
  std::lock_guard lock(mutex_);
  return api_;
}

void ANLReachabilityChecker::setReachabilityApi(const ANLReachabilityApi* api) {
  std::lock_guard lock(mutex_);
  // A running target has to be unscheduled and released by the table that created it.
  if (reachability_) {
    ANLLogError("Cannot change reachability API while reachability running; call stop first.");
    return;
  }
  // Null brings back the platform's table. Only the address is kept, so a table passed in must
  // outlive its use by the checker.
  api_ = api ? api : &ANLReachabilityApi::platformApi();
}
