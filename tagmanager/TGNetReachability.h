#pragma once
// Watches whether one host can be reached, on the main run loop, and reports
// each change of status.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system/NetworkReachability.h"

class TGNetReachability : public std::enable_shared_from_this<TGNetReachability> {
 public:
  /// Statuses.
  static constexpr int32_t kUnknown = 0;  ///< nothing heard yet
  static constexpr int32_t kNotReachable = 1;
  static constexpr int32_t kReachableViaWiFi = 2;  ///< over a network that is not mobile data
  static constexpr int32_t kReachableViaWWAN = 3;  ///< over mobile data

  using StatusChange = std::function<void(int32_t status)>;

  /// A stopped watcher of the host.
  explicit TGNetReachability(std::string hostName) : host_(std::move(hostName)) {}
  ~TGNetReachability();
  TGNetReachability(const TGNetReachability&) = delete;
  TGNetReachability& operator=(const TGNetReachability&) = delete;

  const std::string& host() const { return host_; }

  /// Starts watching on the main run loop (common modes). False when already
  /// watching or when watching cannot start.
  bool start();
  /// Stops watching; nothing when not watching.
  void stop();

  int32_t reachabilityStatus() const;
  /// Records the status and, when it differs from the last one, tells `statusChange`.
  void setReachabilityStatus(int32_t status);
  void setStatusChange(StatusChange statusChange);

  /// The status the flags stand for.
  static int32_t statusFromFlags(uint32_t flags);

 private:
  const std::string host_;
  mutable std::mutex mutex_;
  std::shared_ptr<platform::NetworkReachability> reachability_;
  int32_t status_ = kUnknown;
  std::shared_ptr<const StatusChange> statusChange_;
};
