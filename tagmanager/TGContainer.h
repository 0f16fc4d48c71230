#pragma once
// One opened container: the rule and macro runtime of its current resource,
// value lookups by macro name, tag evaluation for data-layer events, the
// host's function-call handlers, and the loading of newer resources (the
// saved file, then the container server, then periodic refreshes) reported to
// one container callback. A container starts from the default resource in
// the main bundle (resource message file, then plist, then JSON; empty when
// there is none).
//
// The container's lock covers loading, refresh, close, scheduling, saving and
// the handler registries; the load callbacks take it while they apply a
// resource and call the container callback after they have let it go, so a
// callback may open or close containers on any thread. Value lookups and tag
// evaluation read the current runtime once, without the lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "tagmanager/TGCustomFunctionCall.h"
#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGPMessages.h"
#include "tagmanager/TGResourceStorage.h"

class TGContainer;
class TGManager;
class TGRuntime;
class TGDiskLoadCallback;
class TGNetworkLoadCallback;
class TGResourceLoaderScheduler;

/// Which load a report is about.
enum class TGRefreshType : int32_t { Saved = 0, Network = 1 };

/// Why a refresh failed, as the container callback hears it.
enum TGRefreshFailure : int32_t {
  kTGRefreshFailureNoSavedResource = 0,
  kTGRefreshFailureIOError = 1,
  kTGRefreshFailureNoNetwork = 2,
  kTGRefreshFailureNetworkError = 3,
  kTGRefreshFailureServerError = 4,
  kTGRefreshFailureUnknownError = 5,
};

/// Hears the container's loads.
class TGContainerCallback {
 public:
  virtual ~TGContainerCallback() = default;
  virtual void containerRefreshBegin(const std::shared_ptr<TGContainer>& container, TGRefreshType refreshType) = 0;
  virtual void containerRefreshSuccess(const std::shared_ptr<TGContainer>& container, TGRefreshType refreshType) = 0;
  virtual void containerRefreshFailure(const std::shared_ptr<TGContainer>& container, TGRefreshFailure failure,
                                       TGRefreshType refreshType) = 0;
};

/// The host's code behind a function-call tag.
class TGTagCallHandler {
 public:
  virtual ~TGTagCallHandler() = default;
  virtual void execute(std::string_view tagName, const platform::Dictionary& parameters) = 0;
};

/// The host's code behind a function-call macro.
class TGMacroCallHandler {
 public:
  virtual ~TGMacroCallHandler() = default;
  virtual platform::Value valueForMacro(std::string_view macroName, const platform::Dictionary& parameters) = 0;
};

/// Runs the tag handler registered under the call's name; answers the empty text.
class TGFunctionCallTagHandlerAdapter final : public TGCustomEvaluator {
 public:
  explicit TGFunctionCallTagHandlerAdapter(std::weak_ptr<TGContainer> container) : container_(std::move(container)) {}
  platform::Value evaluate(std::string_view name, const platform::Dictionary& parameters) override;

 private:
  // Weak: the container holds the runtime that holds the adapters.
  std::weak_ptr<TGContainer> container_;
};

/// Answers what the macro handler registered under the call's name answers; nil without one.
class TGFunctionCallMacroHandlerAdapter final : public TGCustomEvaluator {
 public:
  explicit TGFunctionCallMacroHandlerAdapter(std::weak_ptr<TGContainer> container) : container_(std::move(container)) {}
  platform::Value evaluate(std::string_view name, const platform::Dictionary& parameters) override;

 private:
  // Weak: the container holds the runtime that holds the adapters.
  std::weak_ptr<TGContainer> container_;
};

class TGContainer final : public std::enable_shared_from_this<TGContainer> {
 public:
  static constexpr double refreshPeriodOnSuccess() { return 43'200'000; }
  static constexpr double refreshPeriodOnFailure() { return 3'600'000; }
  static constexpr double minimumRefreshPeriod() { return 900'000; }
  static constexpr double minimumRefreshPeriodInBurstMode() { return 5'000; }
  static constexpr uint64_t maximumTokenCount() { return 30; }

  /// A container on a storage for the ID, with its default resource installed.
  static std::shared_ptr<TGContainer> create(std::string containerId, std::shared_ptr<TGManager> tagManager);
  static std::shared_ptr<TGContainer> create(std::string containerId, std::shared_ptr<TGManager> tagManager,
                                             std::shared_ptr<TGResourceStorage> resourceStorage);

  const std::string& containerId() const { return containerId_; }
  double lastRefreshTime() const;
  void setLastRefreshTime(double milliseconds);
  bool isDefault() const { return lastRefreshTime() == 0; }
  bool isClosed() const { return !runtime(); }
  const std::shared_ptr<TGManager>& tagManager() const { return tagManager_; }
  std::shared_ptr<TGResourceStorage> resourceStorage() const;
  std::shared_ptr<TGRuntime> runtime() const;
  std::optional<std::string> resourceVersion() const;
  uint64_t numTokens() const;

  std::optional<std::string> ctfeServerAddress() const;
  void setCtfeServerAddress(std::optional<std::string> address);
  std::optional<std::string> ctfeUrlPathAndQuery() const;
  void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);

  /// The macro's value, converted; the type's default (with an error line)
  /// when the container is closed or evaluation raised.
  bool booleanForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  int64_t int64ForKey(std::string_view key) const;
  std::string stringForKey(std::string_view key) const;

  /// A network load now, when the token bucket allows it.
  void refresh();
  /// Stops loading, drops the runtime and leaves the manager's registry.
  void close();

  void registerFunctionCallTagHandler(std::shared_ptr<TGTagCallHandler> handler, const std::string& tagName);
  void registerFunctionCallMacroHandler(std::shared_ptr<TGMacroCallHandler> handler, const std::string& macroName);
  std::shared_ptr<TGTagCallHandler> functionCallTagHandlerForTag(std::string_view tagName) const;
  std::shared_ptr<TGMacroCallHandler> functionCallMacroHandlerForMacro(std::string_view macroName) const;

  void evaluateTags(std::string_view eventName);

  /// Starts loading once; raises "ContainerAlreadyLoadedException" the second time.
  void loadWithCallback(std::shared_ptr<TGContainerCallback> callback);
  void loadWithCallback(std::shared_ptr<TGContainerCallback> callback,
                        std::shared_ptr<TGResourceLoaderScheduler> scheduler);
  /// The next network load after the delay (ms), sending the fingerprint in use.
  void loadAfterDelay(double milliseconds);

  /// False (with the "Not loading resource" line) when expansion refuses the
  /// resource; the runtime in force stays.
  bool setupEvaluatorsWithResource(const std::shared_ptr<const TGPResource>& resource);
  void setupEvaluatorsWithExpandedResource(const TGExpandedResourcePtr& resource);
  void setSupplementals(const std::vector<TGPSupplemental>& supplementals);
  void saveResourceToDisk(const TGPSupplementedResource& resource);

  /// The last resource, supplementals and fingerprint applied (under the container's lock).
  TGPSupplementedResource& lastLoadedSupplementedResource() { return lastLoadedSupplementedResource_; }
  double currentTimeInMilliseconds() const;
  bool isDefaultContainerRefreshMode() const;
  /// Whether refresh may run now; spends a token when it may.
  bool useAvailableTokenWithCurrentTime(double now);

  std::shared_ptr<TGResourceLoaderScheduler> networkLoadScheduler() const;
  std::recursive_mutex& lock() const { return lock_; }
  const platform::ClockPtr& clock() const { return clock_; }

  struct Passkey {
    explicit Passkey() = default;
  };
  TGContainer(const Passkey&, std::string containerId, std::shared_ptr<TGManager> tagManager,
              std::shared_ptr<TGResourceStorage> resourceStorage);

 private:
  template <class Result, class Convert>
  Result valueForKey(std::string_view operation, std::string_view key, Result fallback, Convert convert) const;
  void createInitialContainer();

  const std::string containerId_;
  const std::shared_ptr<TGManager> tagManager_;
  const platform::ClockPtr clock_;
  mutable std::recursive_mutex lock_;

  mutable std::mutex stateMutex_;  // the references read without the container's lock
  std::shared_ptr<TGRuntime> runtime_;
  std::shared_ptr<TGResourceStorage> resourceStorage_;
  std::optional<std::string> resourceVersion_;
  double lastRefreshTime_ = 0;

  // Under the container's lock.
  std::optional<std::string> ctfeServerAddress_;
  std::optional<std::string> ctfeUrlPathAndQuery_;
  uint64_t numTokens_ = maximumTokenCount();
  double lastRefreshMethodCalledTime_ = 0;
  TGPSupplementedResource lastLoadedSupplementedResource_;
  std::shared_ptr<TGDiskLoadCallback> diskLoadCallback_;
  std::shared_ptr<TGNetworkLoadCallback> networkLoadCallback_;
  std::shared_ptr<TGResourceLoaderScheduler> networkLoadScheduler_;
  std::map<std::string, std::shared_ptr<TGTagCallHandler>, std::less<>> functionCallTagHandlers_;
  std::map<std::string, std::shared_ptr<TGMacroCallHandler>, std::less<>> functionCallMacroHandlers_;
};
