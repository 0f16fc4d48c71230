#pragma once
// Bringing newer resources into a container and timing the next attempt.
// The saved-file load reports to a TGDiskLoadCallback, the network load (one
// GET to the container server, started by the scheduler's timer) to a
// TGNetworkLoadCallback; both apply what arrived under the container's lock,
// pick the delay of the next network load, save network results, and tell
// the container callback once the lock is let go.
//
// Request: <server> "/r?id=" <id> "&v=" <sdk version> ["&pv=" <fingerprint>].
// The scheduler's timers and the loads run on the main run loop, whichever
// thread asks for a load.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLConnection.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "tagmanager/TGContainer.h"
#include "tagmanager/TGResourceStorage.h"

/// What both load callbacks share: the container, and the callback until close.
class TGContainerLoadCallback : public TGLoadCallback {
 public:
  TGContainerLoadCallback(std::shared_ptr<TGContainerCallback> callback, std::shared_ptr<TGContainer> container,
                          TGRefreshType refreshType)
      : callback_(std::move(callback)), container_(std::move(container)), refreshType_(refreshType) {}

  void startLoad() override;
  /// Later reports go to nobody.
  void close();
  /// The load failure as the container callback hears it from this load.
  TGRefreshFailure failureToRefreshFailure(int64_t failure) const;

  std::shared_ptr<TGContainerCallback> callback() const;
  const std::shared_ptr<TGContainer>& container() const { return container_; }

 protected:
  void reportSuccess(const std::shared_ptr<TGContainerCallback>& callback) const;
  void reportFailure(const std::shared_ptr<TGContainerCallback>& callback, int64_t failure) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TGContainerCallback> callback_;
  const std::shared_ptr<TGContainer> container_;
  const TGRefreshType refreshType_;
};

class TGDiskLoadCallback final : public TGContainerLoadCallback {
 public:
  TGDiskLoadCallback(std::shared_ptr<TGContainerCallback> callback, std::shared_ptr<TGContainer> container)
      : TGContainerLoadCallback(std::move(callback), std::move(container), TGRefreshType::Saved) {}
  /// A TGPResourceWithMetadata, applied while the container is still a default one.
  void onSuccess(const std::shared_ptr<const google::protobuf::Message>& loaded) override;
  void onFailure(int64_t failure) override;
};

class TGNetworkLoadCallback final : public TGContainerLoadCallback {
 public:
  TGNetworkLoadCallback(std::shared_ptr<TGContainerCallback> callback, std::shared_ptr<TGContainer> container)
      : TGContainerLoadCallback(std::move(callback), std::move(container), TGRefreshType::Network) {}
  /// A TGPSupplementedResource. A closed container takes nothing; a resource
  /// that expansion refuses counts as load failure 3.
  void onSuccess(const std::shared_ptr<const google::protobuf::Message>& loaded) override;
  void onFailure(int64_t failure) override;
};

class TGResourceLoaderScheduler final : public std::enable_shared_from_this<TGResourceLoaderScheduler> {
 public:
  TGResourceLoaderScheduler(std::string containerId, platform::ClockPtr clock)
      : containerId_(std::move(containerId)), clock_(std::move(clock)) {}

  const std::string& containerId() const { return containerId_; }
  void setLoadCallback(std::shared_ptr<TGLoadCallback> callback);
  void setCtfeServerAddress(std::optional<std::string> address);
  void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);

  /// Replaces the pending load with one after the delay (ms).
  void loadAfterDelay(double milliseconds, const std::optional<std::string>& previousVersion);
  /// Starts one load; raises "IllegalStateException" without a load callback.
  void requestResource();
  /// Cancels the pending load.
  void close();
  /// When the pending load is due on the clock; nothing when none is pending.
  std::optional<platform::Clock::TimePoint> pendingFireDate() const;

 private:
  void cancelTimer();

  const std::string containerId_;
  const platform::ClockPtr clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<TGLoadCallback> loadCallback_;
  std::optional<std::string> ctfeServerAddress_;
  std::optional<std::string> ctfeUrlPathAndQuery_;
  std::optional<std::string> previousVersion_;
  platform::TimerPtr timer_;
};

class TGResourceLoader final : public platform::URLConnectionDelegate,
                               public std::enable_shared_from_this<TGResourceLoader> {
 public:
  /// Answers larger than this are refused as load failure 2.
  static constexpr size_t maxResponseSize() { return 32u << 20; }
  /// The container server used when none is set.
  static std::string defaultServerAddress();
  /// "i" and the runtime version number.
  static std::string sdkVersion();

  TGResourceLoader(std::string containerId, std::shared_ptr<TGLoadCallback> callback,
                   platform::ClockPtr clock = platform::Clock::real());

  void setCtfeServerAddress(std::string address) { ctfeServerAddress_ = std::move(address); }
  /// Nothing restores "/r?id=" and the container ID.
  void setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery);
  void setPreviousVersion(std::optional<std::string> version) { previousVersion_ = std::move(version); }
  std::string ctfeUrl() const;
  /// Starts the GET on the calling thread's run loop.
  void loadResourceAsync();

  void connectionDidReceiveResponse(platform::URLConnection& connection,
                                    const std::shared_ptr<platform::URLResponse>& response) override;
  void connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) override;
  void connectionDidFinishLoading(platform::URLConnection& connection) override;
  void connectionDidFailWithError(platform::URLConnection& connection, const platform::ErrorPtr& error) override;

 private:
  void refuseOversized(platform::URLConnection& connection);

  const std::shared_ptr<TGLoadCallback> callback_;
  const std::string containerId_;
  const platform::ClockPtr clock_;
  std::string ctfeServerAddress_;
  std::string ctfeUrlPathAndQuery_;
  const std::string defaultCtfeUrlPathAndQuery_;
  std::optional<std::string> previousVersion_;
  platform::URLConnectionPtr connection_;
  std::string responseData_;
  int64_t statusCode_ = 0;
};
