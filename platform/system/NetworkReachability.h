#pragma once
// Whether a network target can be reached now, and over which kind of link,
// as a flag word; and notice of changes on a run loop or a dispatch queue.
// A target is a host name or a socket address; 0.0.0.0 stands for "the
// internet" (is there a default route) and 169.254.0.0 for the link-local
// network.
//
//   auto internet = NetworkReachability::createWithAddress("0.0.0.0");
//   auto flags = internet->flags();                      // nothing: unreadable
//   internet->setCallback([](NetworkReachability&, uint32_t flags) { ... });
//   internet->scheduleWithRunLoop(RunLoop::mainPtr(), kCommonRunLoopModes);
//
// The flags come from a ReachabilityProvider: by default the routing table
// (RouteReachabilityProvider); tests put a FixedReachabilityProvider in its
// place with setProvider. The callback runs when the flags differ from those
// last seen (read when the target was scheduled), on the run loop's thread or
// on the queue. Thread-safe.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

namespace detail {
class LoopWatchers;
}

/// The bits of a reachability flag word.
enum ReachabilityFlag : uint32_t {
  kReachabilityTransientConnection = 1u << 0,  ///< a link that comes and goes (PPP)
  kReachabilityReachable = 1u << 1,
  kReachabilityConnectionRequired = 1u << 2,  ///< a link must first be brought up
  kReachabilityConnectionOnTraffic = 1u << 3,
  kReachabilityInterventionRequired = 1u << 4,
  kReachabilityConnectionOnDemand = 1u << 5,
  kReachabilityIsLocalAddress = 1u << 16,  ///< the target is one of this machine's addresses
  kReachabilityIsDirect = 1u << 17,        ///< on the link, not through a gateway
  kReachabilityIsWWAN = 1u << 18,          ///< over mobile data (a wwan or PPP interface)
};

/// What a reachability object watches: a host name, or an address.
struct ReachabilityTarget {
  /// The host name; empty for an address target.
  std::string hostName;
  /// The address (sin_port and the like are ignored); family AF_UNSPEC for a host name.
  sockaddr_storage address{};

  bool isHostName() const { return !hostName.empty(); }
  /// The host name, or the address as text ("0.0.0.0", "fe80::1").
  std::string description() const;
};

/// Where flags come from.
class ReachabilityProvider {
 public:
  virtual ~ReachabilityProvider() = default;
  /// The target's flags now, or nothing when they cannot be read.
  virtual std::optional<uint32_t> flags(const ReachabilityTarget& target) = 0;
  /// Calls `changed` on `loop`'s thread, in `mode`, whenever any target's
  /// flags may have changed, until the returned handle is dropped. Null when
  /// watching cannot start.
  virtual std::shared_ptr<void> watch(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                                      std::function<void()> changed) = 0;
};

class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
 public:
  using Callback = std::function<void(NetworkReachability& target, uint32_t flags)>;

  /// A host-name target (resolved at every reading); null for an empty name.
  static std::shared_ptr<NetworkReachability> createWithName(std::string_view hostName);
  /// An address target (IPv4 or IPv6); null for another family or no address.
  static std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address);
  /// An address target from its numeric text ("0.0.0.0", "::1"); null when not numeric.
  static std::shared_ptr<NetworkReachability> createWithAddress(std::string_view numericAddress);

  /// The provider in force (the routing table unless a test set another).
  static std::shared_ptr<ReachabilityProvider> provider();
  /// Puts `provider` in force for every target; null returns to the routing table.
  static void setProvider(std::shared_ptr<ReachabilityProvider> provider);

  ~NetworkReachability();
  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;

  const ReachabilityTarget& target() const { return target_; }

  /// The flags now, read synchronously (a host name is resolved first);
  /// nothing when they cannot be read.
  std::optional<uint32_t> flags() const;

  /// Sets (or, with an empty function, clears) the change callback. True.
  bool setCallback(Callback callback);
  /// Watches for changes on `loop` in `mode` (one loop or queue at a time;
  /// further modes of the same loop may be added). False when already on
  /// another loop or queue, or when watching cannot start.
  bool scheduleWithRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode);
  /// Stops watching in `mode` of `loop`; false when not scheduled there.
  bool unscheduleFromRunLoop(const std::shared_ptr<RunLoop>& loop, std::string_view mode);
  /// Delivers changes on `queue` (watched on a platform thread); null stops.
  /// False when scheduled on a run loop, or when watching cannot start.
  bool setDispatchQueue(DispatchQueuePtr queue);

  /// "<flags as 0x...> <target>", for logs.
  std::string description() const;

  struct Passkey;
  NetworkReachability(const Passkey&, ReachabilityTarget target);

 private:
  void changed();

  const ReachabilityTarget target_;
  mutable std::mutex mutex_;
  std::shared_ptr<Callback> callback_;
  std::shared_ptr<RunLoop> loop_;
  std::vector<std::string> modes_;
  std::vector<std::shared_ptr<void>> watches_;
  DispatchQueuePtr queue_;
  std::optional<uint32_t> lastFlags_;
};

/// Flags that tests set by hand: per target (by its description) or for
/// every target, with change notices to every watcher.
class FixedReachabilityProvider final : public ReachabilityProvider,
                                        public std::enable_shared_from_this<FixedReachabilityProvider> {
 public:
  /// Every target reads `flags` until told otherwise.
  explicit FixedReachabilityProvider(std::optional<uint32_t> flags = kReachabilityReachable);

  /// Sets the flags of every target (nothing: unreadable) and notifies the watchers.
  void setFlags(std::optional<uint32_t> flags);
  /// Sets the flags of one target ("0.0.0.0", "example.org") and notifies the watchers.
  void setFlags(const std::string& targetDescription, std::optional<uint32_t> flags);
  /// How many watches are running (watchers that have not let go).
  size_t watchCount() const;

  std::optional<uint32_t> flags(const ReachabilityTarget& target) override;
  std::shared_ptr<void> watch(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                              std::function<void()> changed) override;

 private:
  mutable std::mutex mutex_;
  std::optional<uint32_t> all_;
  std::vector<std::pair<std::string, std::optional<uint32_t>>> perTarget_;
  const std::shared_ptr<detail::LoopWatchers> watchers_;
};

}  // namespace platform
