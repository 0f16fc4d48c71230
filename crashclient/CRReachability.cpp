/*
 * Wraps a platform reachability target and turns its flags into a yes-or-no status. The factories
 * create the target and fix the notification name and the Wi-Fi rule for the watcher's life.
 * startNotifier installs a callback and schedules the target on the caller's run loop, and each
 * callback posts the watcher itself as the notification's object. The mutex guards the remembered
 * loop, which stopNotifier and the destructor need for unscheduling. Status queries ask the target
 * for its flags each time and work without the notifier running.
 */
#include "crashclient/CRReachability.h"

#include <utility>

#include "crashclient/CRVigilDelegate.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/NetworkReachability.h"

platform::ClassInfo& CRReachability::staticClassInfo() {
  static platform::ClassInfo info("CRReachability", &platform::Object::staticClassInfo());
  return info;
}

std::shared_ptr<CRReachability> CRReachability::reachabilityForHostName(std::string_view hostName,
                                                                        std::string_view key) {
  auto target = platform::NetworkReachability::createWithName(hostName);
  if (!target) return nullptr;
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<CRReachability>(new CRReachability(std::move(target), std::string(key), false));
}

std::shared_ptr<CRReachability> CRReachability::reachabilityForInternetConnection() {
  return reachabilityWithAddress("0.0.0.0", kInternetNotification);
}

std::shared_ptr<CRReachability> CRReachability::reachabilityForWiFi(std::string_view key) {
  auto target = platform::NetworkReachability::createWithAddress("169.254.0.0");
  if (!target) return nullptr;
  // The last argument selects the stricter rule in statusForFlags: the link must be direct as well
  // as reachable.
  return std::shared_ptr<CRReachability>(new CRReachability(std::move(target), std::string(key), true));
}

std::shared_ptr<CRReachability> CRReachability::reachabilityWithAddress(std::string_view address,
                                                                        std::string_view key) {
  auto target = platform::NetworkReachability::createWithAddress(address);
  if (!target) return nullptr;
  return std::shared_ptr<CRReachability>(new CRReachability(std::move(target), std::string(key), false));
}

CRReachability::CRReachability(std::string notificationKey) : key_(std::move(notificationKey)) {}

CRReachability::CRReachability(std::shared_ptr<platform::NetworkReachability> target, std::string key, bool localWiFi)
    : target_(std::move(target)), key_(std::move(key)), localWiFi_(localWiFi) {}

CRReachability::~CRReachability() {
  if (target_) {
    // The callback goes first, then the schedule. After stopNotifier, or if scheduling never
    // succeeded, loop_ is null and there is nothing to unschedule.
    target_->setCallback({});
    std::lock_guard lock(mutex_);
    if (loop_) target_->unscheduleFromRunLoop(loop_, platform::kDefaultRunLoopMode);
  }
}

void CRReachability::require(const char* what) const {
  if (!target_)
    throw platform::NamedException(std::string(kCRInternalInconsistencyException),
                                   std::string(what) + " called with NULL reachabilityRef");
}

bool CRReachability::startNotifier() {
  require("startNotifier");
  // A strong pointer here would close a cycle from watcher to target to callback and back, and the
  // watcher would never be destroyed. The weak one works only if a shared_ptr owns the watcher;
  // otherwise it is empty and nothing is posted.
  std::weak_ptr<platform::Object> weak = weak_from_this();
  target_->setCallback([weak](platform::NetworkReachability&, uint32_t) {
    // The locked pointer keeps the watcher alive until the post returns.
    if (auto self = weak.lock()) {
      auto monitor = std::static_pointer_cast<CRReachability>(self);
      platform::NotificationCenter::defaultCenter().post(monitor->key_, platform::Value(monitor));
    }
  });
  // Notifications arrive only while this thread's run loop runs in the default mode.
  auto loop = platform::RunLoop::currentPtr();
  if (!target_->scheduleWithRunLoop(loop, platform::kDefaultRunLoopMode)) return false;
  std::lock_guard lock(mutex_);
  loop_ = std::move(loop);
  return true;
}

void CRReachability::stopNotifier() {
  require("stopNotifier");
  std::lock_guard lock(mutex_);
  // Uses the loop remembered at the start, not the caller's, so stopping from another thread
  // works. A second call finds no loop and does nothing.
  if (loop_) target_->unscheduleFromRunLoop(loop_, platform::kDefaultRunLoopMode);
  loop_.reset();
}

int CRReachability::statusForFlags(uint32_t flags, bool localWiFi) {
  using namespace platform;
  bool reachable = (flags & kReachabilityReachable) != 0;
  if (localWiFi) return reachable && (flags & kReachabilityIsDirect) ? kReachable : kNotReachable;
  if (!reachable) return kNotReachable;
  // A connection still to be made counts as reachable if it starts on demand or on traffic without
  // the user. Reachable, connection required and on demand gives 1; adding intervention required
  // gives 0, unless the mobile data flag is set as well.
  bool comesUpByItself = (flags & (kReachabilityConnectionOnDemand | kReachabilityConnectionOnTraffic)) != 0 &&
                         (flags & kReachabilityInterventionRequired) == 0;
  if ((flags & kReachabilityConnectionRequired) == 0 || comesUpByItself || (flags & kReachabilityIsWWAN) != 0)
    return kReachable;
  return kNotReachable;
}

int CRReachability::currentReachabilityStatus() const {
  require("currentNetworkStatus");
  std::optional<uint32_t> flags = target_->flags();
  // Flags that cannot be read count as not reachable.
  return flags ? statusForFlags(*flags, localWiFi_) : kNotReachable;
}

std::string CRReachability::currentReachabilityStatusString() const {
  return currentReachabilityStatus() == kNotReachable ? "NONE" : "WiFi";
}

bool CRReachability::connectionRequired() const {
  require("connectionRequired");
  std::optional<uint32_t> flags = target_->flags();
  // Also false when the flags cannot be read, so false alone does not mean that the network is up.
  return flags && (*flags & platform::kReachabilityConnectionRequired) != 0;
}
