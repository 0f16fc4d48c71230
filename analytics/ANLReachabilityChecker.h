#pragma once
// Watches whether a host can be reached and tells its delegate when the
// answer changes (on the main run loop).
//
//   auto checker = ANLReachabilityChecker::create(delegate, "collect.example.org");
//   checker->start();   // the delegate hears reachabilityStatusChanged(...)
//
// The status is 0 until the first change after start() (and again after
// stop()), 1 when the host cannot be reached, 2 when it can, 3 when it can
// over mobile data. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/system/NetworkReachability.h"

enum ANLReachabilityStatus : int32_t {
  kANLReachabilityUnknown = 0,
  kANLReachabilityNotReachable = 1,
  kANLReachabilityReachable = 2,
  kANLReachabilityReachableViaWWAN = 3,
};

class ANLReachabilityChecker;

class ANLReachabilityDelegate {
 public:
  virtual ~ANLReachabilityDelegate() = default;
  virtual void reachabilityStatusChanged(ANLReachabilityChecker& checker, int32_t status) = 0;
};

/// The reachability calls a checker makes; the platform's unless a test puts
/// others in place.
struct ANLReachabilityApi {
  std::shared_ptr<platform::NetworkReachability> (*createWithName)(std::string_view hostName);
  bool (*setCallback)(platform::NetworkReachability& target, platform::NetworkReachability::Callback callback);
  bool (*scheduleWithRunLoop)(platform::NetworkReachability& target, const std::shared_ptr<platform::RunLoop>& loop,
                              std::string_view mode);
  bool (*unscheduleFromRunLoop)(platform::NetworkReachability& target, const std::shared_ptr<platform::RunLoop>& loop,
                                std::string_view mode);
  void (*release)(std::shared_ptr<platform::NetworkReachability>& target);

  /// The platform's NetworkReachability.
  static const ANLReachabilityApi& platformApi();
};

class ANLReachabilityChecker : public std::enable_shared_from_this<ANLReachabilityChecker> {
 public:
  /// A stopped checker of the host; null (with an error logged) for an empty host.
  static std::shared_ptr<ANLReachabilityChecker> create(std::weak_ptr<ANLReachabilityDelegate> delegate,
                                                        std::string_view host);
  ~ANLReachabilityChecker();
  ANLReachabilityChecker(const ANLReachabilityChecker&) = delete;
  ANLReachabilityChecker& operator=(const ANLReachabilityChecker&) = delete;

  /// Starts watching on the main run loop in the common modes; true when
  /// running (already, or now).
  bool start();
  /// Stops watching; the status goes back to 0.
  void stop();
  bool isActive() const;

  /// 1 without the reachable flag, or when a connection must first be made
  /// and cannot be made on its own (neither on traffic nor on demand) or
  /// needs the user; else 3 over mobile data, 2 otherwise.
  int32_t statusForFlags(uint32_t flags) const;
  /// New flags from the platform: logs them, and tells the delegate when the
  /// status changes.
  void reachabilityFlagsChanged(uint32_t flags);

  int32_t reachabilityStatus() const;
  const std::string& host() const { return host_; }
  std::shared_ptr<ANLReachabilityDelegate> delegate() const;
  void setDelegate(std::weak_ptr<ANLReachabilityDelegate> delegate);
  const ANLReachabilityApi* reachabilityApi() const;
  /// Refused (with an error logged) while running.
  void setReachabilityApi(const ANLReachabilityApi* api);

  struct Passkey;
  ANLReachabilityChecker(const Passkey&, std::weak_ptr<ANLReachabilityDelegate> delegate, std::string host);

 private:
  void stopLocked();

  const std::string host_;
  mutable std::mutex mutex_;
  int32_t status_ = kANLReachabilityUnknown;
  const ANLReachabilityApi* api_ = &ANLReachabilityApi::platformApi();
  std::shared_ptr<platform::NetworkReachability> reachability_;
  std::weak_ptr<ANLReachabilityDelegate> delegate_;
};
