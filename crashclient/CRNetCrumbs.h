#pragma once
// The most recent network calls of this run, oldest first, kept in
// <Caches>/<file> as a property-list array of the calls' arrays; each call
// is also left as a network crumb. Each change is written by a fresh
// background thread (one pending write at most). `enable` answers the
// previous run's list once and starts this run empty.
//
//   auto endpoints = CRNetCrumbs::create(engine, "vigil_endpoints.out", 10);
//   platform::Array previous = endpoints->enable();
//   dispatch->registerObserver(endpoints);

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashclient/CRNetStatDispatch.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Value.h"

class CRNetCrumbs final : public CRNetStatObserver, public std::enable_shared_from_this<CRNetCrumbs> {
 public:
  /// Null without a Caches folder (`cachesDirectory` empty; by default the sandbox's).
  static std::shared_ptr<CRNetCrumbs> create(std::weak_ptr<CRVigilDelegate> delegate, const std::string& fileName,
                                             uint64_t maxEndpoints,
                                             std::optional<std::string> cachesDirectory = std::nullopt);

  /// The previous run's list ([] without one); this run starts empty.
  platform::Array enable();
  /// The array in the backing file, or [].
  platform::Array loadEndpoints() const;
  /// Leaves a network crumb and keeps the call (the newest `maxEndpoints`).
  void logNetworkRequest(const CRRequestStatePtr& record) override;
  /// Writes the list.
  void flush();

  platform::Array endpoints() const;
  uint64_t maxEndpoints() const { return maxEndpoints_; }
  const std::string& backingFile() const { return backingFile_; }
  bool isDirty() const;

  struct Passkey;
  CRNetCrumbs(const Passkey&, std::weak_ptr<CRVigilDelegate> delegate, std::string backingFile, uint64_t maxEndpoints);

 private:
  const std::weak_ptr<CRVigilDelegate> delegate_;
  const std::string backingFile_;
  const uint64_t maxEndpoints_;
  mutable std::recursive_mutex mutex_;
  std::mutex writeMutex_;
  std::vector<platform::Value> endpoints_;
  bool isDirty_ = false;
};
