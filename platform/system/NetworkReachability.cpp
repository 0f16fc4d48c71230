/*
 * Reports whether a host or address can be reached and tells a callback when that changes. A
 * target is scheduled either on one run loop, in one or more modes, or on a dispatch queue, never
 * both. The current provider supplies the flags and the watch handles; each notice leads to
 * changed(), which reads the flags again and reports only a difference from the last known ones.
 * mutex_ guards the schedule and the callback, and is released before the provider or the callback
 * is called. A fixed provider with settable flags stands at the end.
 */
#include "platform/system/NetworkReachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <algorithm>
#include <cstdio>

#include "platform/runtime/Thread.h"
#include "platform/system/RouteReachabilityProvider.h"
#include "platform/system/internal/LoopWatchers.h"
#include "platform/system/internal/WatchThread.h"

namespace platform {

// make_shared needs a constructor it can reach; this argument keeps others to the create
// functions. The explicit constructor stops a bare {} from passing as the key.
struct NetworkReachability::Passkey {
  explicit Passkey() = default;
};

// Also the key by which FixedReachabilityProvider finds a target's flags. Addresses come out in
// inet_ntop's form without the port, so "0:0:0:0:0:0:0:1" is keyed as "::1".
std::string ReachabilityTarget::description() const {
  if (isHostName()) return hostName;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  else if (address.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  return text;
}

namespace {

// Never destroyed: a network thread may still ask for it while the process exits.
std::mutex gProviderMutex;
// Null means that the route provider answers.
std::shared_ptr<ReachabilityProvider>& gProvider = *new std::shared_ptr<ReachabilityProvider>();

const std::shared_ptr<ReachabilityProvider>& routeProvider() {
  static const auto* provider =
      new std::shared_ptr<ReachabilityProvider>(std::make_shared<RouteReachabilityProvider>());
  return *provider;
}

}  // namespace

std::shared_ptr<RunLoop> detail::reachabilityWatchLoop() {
  // One thread, started at first use, serves all targets that report to a dispatch queue, and is
  // never torn down.
  static const auto* thread = new ThreadPtr(Thread::start("ReachabilityWatch"));
  return (*thread)->runLoopPtr();
}

std::shared_ptr<ReachabilityProvider> NetworkReachability::provider() {
  std::lock_guard lock(gProviderMutex);
  // Returned by value, so a provider replaced during a call lives until that call ends.
  return gProvider ? gProvider : routeProvider();
}

void NetworkReachability::setProvider(std::shared_ptr<ReachabilityProvider> provider) {
  std::lock_guard lock(gProviderMutex);
  // Targets already scheduled keep their watch handles from the former provider, though their
  // flags are read from the new one.
  gProvider = std::move(provider);
}

NetworkReachability::NetworkReachability(const Passkey&, ReachabilityTarget target) : target_(std::move(target)) {}

NetworkReachability::~NetworkReachability() {
  // Handles close their sockets; a change notice already on its way finds the target gone.
  std::vector<std::shared_ptr<void>> watches;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and destroyed after it, so no handle closes while mutex_ is held.
    watches.swap(watches_);
  }
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(std::string_view hostName) {
  if (hostName.empty()) return nullptr;
  ReachabilityTarget target;
  target.hostName = std::string(hostName);
  return std::make_shared<NetworkReachability>(Passkey{}, std::move(target));
}

// The caller's memory must hold the full structure of its family, as that many bytes are copied
// whatever the pointer's type says.
std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(const sockaddr* address) {
  if (!address) return nullptr;
  ReachabilityTarget target;
  if (address->sa_family == AF_INET)
    memcpy(&target.address, address, sizeof(sockaddr_in));
  else if (address->sa_family == AF_INET6)
    memcpy(&target.address, address, sizeof(sockaddr_in6));
  else
    return nullptr;
  return std::make_shared<NetworkReachability>(Passkey{}, std::move(target));
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(std::string_view numericAddress) {
  // inet_pton needs terminated text, which a view does not promise. Host names match neither
  // family and give null; nothing is resolved here.
  std::string text(numericAddress);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return createWithAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return createWithAddress(reinterpret_cast<const sockaddr*>(&v6));
  }
  return nullptr;
}

std::optional<uint32_t> NetworkReachability::flags() const { return provider()->flags(target_); }

bool NetworkReachability::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  // Held by shared pointer so that changed() can call it without the lock: replacing it meanwhile
  // leaves a running call intact. An empty callback clears it, and the schedule stays.
  callback_ = callback ? std::make_shared<Callback>(std::move(callback)) : nullptr;
  return true;
}

bool NetworkReachability::scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode) {
  if (!loop) return false;
  {
    std::lock_guard lock(mutex_);
    if (queue_ || (loop_ && loop_ != loop)) return false;
    if (std::find(modes_.begin(), modes_.end(), mode) != modes_.end()) return true;
  }
  // Read before the watch begins: a change that falls in between still differs from this value at
  // the next notice.
  std::optional<uint32_t> now = flags();
  // The target owns the watch, so a strong reference in its closure would keep the target alive
  // for good.
  std::weak_ptr<NetworkReachability> weak = weak_from_this();
  auto watch = provider()->watch(loop, mode, [weak] {
    if (auto self = weak.lock()) self->changed();
  });
  if (!watch) return false;
  std::lock_guard lock(mutex_);
  // Checked again because the lock was released during the provider's calls. A refused handle is
  // destroyed after the lock, being declared before it.
  if (queue_ || (loop_ && loop_ != loop)) return false;
  // A further mode keeps the known flags; overwriting them could swallow a change that the first
  // mode has yet to report.
  if (!loop_) lastFlags_ = now;
  loop_ = loop;
  modes_.emplace_back(mode);
  watches_.push_back(std::move(watch));
  return true;
}

bool NetworkReachability::unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode) {
  // Declared before the lock so that it is destroyed after the unlock.
  std::shared_ptr<void> dropped;
  std::lock_guard lock(mutex_);
  if (!loop || loop != loop_) return false;
  auto it = std::find(modes_.begin(), modes_.end(), mode);
  if (it == modes_.end()) return false;
  // modes_ and watches_ run in parallel: the same index is the same schedule, so both lose their
  // entry together.
  size_t index = static_cast<size_t>(it - modes_.begin());
  dropped = std::move(watches_[index]);
  watches_.erase(watches_.begin() + static_cast<long>(index));
  modes_.erase(it);
  // With its last mode gone, the target may be scheduled on another loop or a queue.
  if (modes_.empty()) loop_.reset();
  return true;
}

bool NetworkReachability::setDispatchQueue(DispatchQueuePtr queue) {
  std::vector<std::shared_ptr<void>> dropped;
  if (!queue) {
    std::lock_guard lock(mutex_);
    // Only a queue's watch ends here; a run loop schedule is left as it is, and the answer is
    // still true.
    if (queue_) {
      dropped.swap(watches_);
      queue_.reset();
    }
    return true;
  }
  {
    std::lock_guard lock(mutex_);
    if (loop_) return false;
    if (queue_) {
      // The watch does not depend on the queue, so it stays, and later changes go to the new
      // queue.
      queue_ = std::move(queue);
      return true;
    }
  }
  std::optional<uint32_t> now = flags();
  std::weak_ptr<NetworkReachability> weak = weak_from_this();
  auto watch = provider()->watch(detail::reachabilityWatchLoop(), kDefaultRunLoopMode, [weak] {
    if (auto self = weak.lock()) self->changed();
  });
  if (!watch) return false;
  std::lock_guard lock(mutex_);
  if (loop_ || queue_) return false;
  lastFlags_ = now;
  queue_ = std::move(queue);
  watches_.push_back(std::move(watch));
  return true;
}

void NetworkReachability::changed() {
  std::optional<uint32_t> now = flags();
  std::shared_ptr<Callback> callback;
  DispatchQueuePtr queue;
  {
    std::lock_guard lock(mutex_);
    // No watches means the notice was on its way when the schedule ended. Equal flags mean nothing
    // to tell, as with several modes or a change of another target.
    if (watches_.empty() || now == lastFlags_) return;
    // Updated even without a callback, so one set later hears only of later changes.
    lastFlags_ = now;
    callback = callback_;
    queue = queue_;
  }
  if (!callback) return;
  // Unknown flags reach the callback as 0. A change from unknown to 0 is still reported, since the
  // optionals differ.
  uint32_t value = now.value_or(0);
  if (queue) {
    // The block holds the target and the callback taken now, so it runs even if the owner lets go
    // or sets another callback before its turn.
    queue->async([self = shared_from_this(), callback, value] { (*callback)(*self, value); });
  } else {
    (*callback)(*this, value);
  }
}

std::string NetworkReachability::description() const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", flags().value_or(0));
  return std::string(hex) + " " + target_.description();
}

// --- FixedReachabilityProvider ----------------------------------------------

FixedReachabilityProvider::FixedReachabilityProvider(std::optional<uint32_t> flags)
    : all_(flags), watchers_(std::make_shared<detail::LoopWatchers>()) {}

void FixedReachabilityProvider::setFlags(std::optional<uint32_t> flags) {
  {
    std::lock_guard lock(mutex_);
    all_ = flags;
    perTarget_.clear();
  }
  // Called after the lock is released, because a watcher answers by reading flags(), which takes
  // the same mutex.
  watchers_->notify();
}

// Overrides one target until the general setFlags clears it. All watchers are notified; those
// whose flags are unchanged stay silent in changed().
void FixedReachabilityProvider::setFlags(const std::string& targetDescription, std::optional<uint32_t> flags) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(perTarget_.begin(), perTarget_.end(),
                           [&](const auto& entry) { return entry.first == targetDescription; });
    if (it != perTarget_.end())
      it->second = flags;
    else
      perTarget_.emplace_back(targetDescription, flags);
  }
  watchers_->notify();
}

size_t FixedReachabilityProvider::watchCount() const { return watchers_->count(); }

std::optional<uint32_t> FixedReachabilityProvider::flags(const ReachabilityTarget& target) {
  std::string key = target.description();
  std::lock_guard lock(mutex_);
  for (const auto& [description, flags] : perTarget_)
    if (description == key) return flags;
  return all_;
}

std::shared_ptr<void> FixedReachabilityProvider::watch(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                                                       std::function<void()> changed) {
  return watchers_->add(loop, mode, std::move(changed));
}

}  // namespace platform
