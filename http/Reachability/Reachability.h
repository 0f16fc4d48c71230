#pragma once
// Whether a network target can be reached now, and over which kind of link:
// a host name, a socket address, the internet (the default route) or the
// link-local Wi-Fi network. Every question reads the platform's flags at
// once, on the caller's thread.
//
//   if (auto internet = Reachability::reachabilityForInternetConnection(); internet && internet->isReachable())
//     saveForOffline();
//
// Watching: startNotifier() reports every change of the flags on the
// monitor's serial queue ("com.quorvane.reachability") to the reachable or
// unreachable block, then posts "kReachabilityChangedNotification" (object:
// the monitor) on the main thread. A running monitor keeps itself alive until
// stopNotifier().
//
// Thread-safe.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Object.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/NetworkReachability.h"

/// The notification posted on the main thread after each change a running notifier sees.
inline constexpr std::string_view kReachabilityChangedNotification = "kReachabilityChangedNotification";

/// currentReachabilityStatus().
enum class ReachabilityStatus : int {
  NotReachable = 0,
  ViaWWAN = 1,  ///< over mobile data
  ViaWiFi = 2,
};

class Reachability : public platform::Object {
  PLATFORM_OBJECT(Reachability)

 public:
  using Block = std::function<void(Reachability& reachability)>;

  /// A monitor of the host name; null when the platform makes no target of it.
  [[nodiscard]] static std::shared_ptr<Reachability> reachabilityWithHostname(std::string_view hostname);
  [[nodiscard]] static std::shared_ptr<Reachability> reachabilityWithHostName(std::string_view hostname) {
    return reachabilityWithHostname(hostname);
  }
  /// A monitor of the socket address (IPv4 or IPv6); null otherwise.
  [[nodiscard]] static std::shared_ptr<Reachability> reachabilityWithAddress(const sockaddr* address);
  /// The internet: the IPv4 address 0.0.0.0, the default route.
  [[nodiscard]] static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  /// The link-local network 169.254.0.0.
  [[nodiscard]] static std::shared_ptr<Reachability> reachabilityForLocalWiFi();

  /// A monitor of the target (reachableOnWWAN() true). Null targets make no monitor: use the factories.
  explicit Reachability(std::shared_ptr<platform::NetworkReachability> reachabilityRef);
  ~Reachability() override;
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // --- Watching -----------------------------------------------------------

  /// Starts reporting changes; true when running (also when it already ran).
  bool startNotifier();
  void stopNotifier();
  /// A change of the flags: calls the reachable or the unreachable block,
  /// then posts the notification on the main thread. (The platform calls it
  /// on the serial queue.)
  void reachabilityChanged(uint32_t flags);

  // --- Questions (each reads the flags now; unreadable flags answer false) --

  bool isReachable() const;
  bool isReachableViaWWAN() const;
  bool isReachableViaWiFi() const;
  bool isConnectionRequired() const { return connectionRequired(); }
  bool connectionRequired() const;
  bool isConnectionOnDemand() const;
  bool isInterventionRequired() const;
  /// Reachable and not a transient link that must first be brought up; over
  /// mobile data only while reachableOnWWAN().
  bool isReachableWithFlags(uint32_t flags) const;

  ReachabilityStatus currentReachabilityStatus() const;
  /// The flags now; 0 when they cannot be read.
  uint32_t reachabilityFlags() const;
  /// The main bundle's text for "Cellular", "WiFi" or "No Connection".
  std::string currentReachabilityString() const;
  /// One letter per bit, "-" when clear: "WR ctiCDld" (mobile data, reachable;
  /// connection required, transient, intervention required, on traffic, on
  /// demand, local address, direct).
  std::string currentReachabilityFlags() const;
  /// The flag text of a flag word, as currentReachabilityFlags() writes it.
  static std::string flagsText(uint32_t flags);
  /// "<Reachability: 0x... (flags)>".
  std::string description() const override;

  // --- Properties ---------------------------------------------------------

  /// When false, a target reachable only over mobile data counts as unreachable.
  bool reachableOnWWAN() const;
  void setReachableOnWWAN(bool reachable);
  Block reachableBlock() const;
  void setReachableBlock(Block block);
  Block unreachableBlock() const;
  void setUnreachableBlock(Block block);
  const std::shared_ptr<platform::NetworkReachability>& reachabilityRef() const { return reachabilityRef_; }
  const platform::DispatchQueuePtr& reachabilitySerialQueue() const { return reachabilitySerialQueue_; }
  /// The monitor itself while its notifier runs; null otherwise.
  std::shared_ptr<Reachability> reachabilityObject() const;

 private:
  std::shared_ptr<Reachability> sharedSelf();

  std::mutex notifierMutex_;  // starting and stopping
  mutable std::mutex mutex_;  // the fields below
  bool reachableOnWWAN_ = true;
  Block reachableBlock_;
  Block unreachableBlock_;
  std::shared_ptr<platform::NetworkReachability> reachabilityRef_;
  platform::DispatchQueuePtr reachabilitySerialQueue_;
  std::shared_ptr<Reachability> reachabilityObject_;
};
