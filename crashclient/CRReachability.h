#pragma once
// The client's network watcher: whether a host, the internet (0.0.0.0) or
// the link-local network (169.254.0.0, direct links only) can be reached,
// as 0 (no) or 1 (yes), with a notification posted on every change.
//
//   auto internet = CRReachability::reachabilityForInternetConnection();
//   internet->startNotifier();   // on this thread's run loop, default mode
//   // "internetVigilabilityWillChangeNotification", object: the watcher
//
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Object.h"

namespace platform {
class NetworkReachability;
class RunLoop;
}  // namespace platform

class CRReachability final : public platform::Object {
  PLATFORM_OBJECT(CRReachability)

 public:
  static constexpr std::string_view kHostNotification = "hostVigilabilityWillChangeNotification";
  static constexpr std::string_view kInternetNotification = "internetVigilabilityWillChangeNotification";
  static constexpr std::string_view kWiFiNotification = "wifiVigilabilityWillChangeNotification";

  /// 0 not reachable, 1 reachable.
  enum Status : int { kNotReachable = 0, kReachable = 1 };

  // Each answers null when the platform gives no reachability target.
  static std::shared_ptr<CRReachability> reachabilityForHostName(std::string_view hostName,
                                                                 std::string_view key = kHostNotification);
  static std::shared_ptr<CRReachability> reachabilityForInternetConnection();
  static std::shared_ptr<CRReachability> reachabilityForWiFi(std::string_view key = kWiFiNotification);
  /// A numeric address ("0.0.0.0") with the notification name `key`.
  static std::shared_ptr<CRReachability> reachabilityWithAddress(std::string_view address, std::string_view key);

  /// A watcher without a target: its operations fail with
  /// kCRInternalInconsistencyException ("startNotifier called with NULL reachabilityRef", ...).
  explicit CRReachability(std::string notificationKey);
  ~CRReachability() override;

  /// Posts the notification at every change, on the calling thread's run
  /// loop; false when watching cannot start.
  bool startNotifier();
  void stopNotifier();

  int currentReachabilityStatus() const;
  /// "NONE" for 0, "WiFi" for any reachable network.
  std::string currentReachabilityStatusString() const;
  /// The connection-required flag (0x4).
  bool connectionRequired() const;

  const std::string& notificationCenterKey() const { return key_; }
  bool localWiFiRef() const { return localWiFi_; }

  /// The status that flags give: a Wi-Fi watcher needs reachable and direct;
  /// others reachable, without a connection to bring up first (or one that
  /// comes up by itself without the user), or over mobile data.
  static int statusForFlags(uint32_t flags, bool localWiFi);

 private:
  CRReachability(std::shared_ptr<platform::NetworkReachability> target, std::string key, bool localWiFi);
  void require(const char* what) const;

  std::shared_ptr<platform::NetworkReachability> target_;
  const std::string key_;
  const bool localWiFi_ = false;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::RunLoop> loop_;
};
