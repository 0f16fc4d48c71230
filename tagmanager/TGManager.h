#pragma once
// The one object through which the host uses the tag manager: the registry
// of opened containers by ID, the data layer they share, the refresh mode,
// the container server override, preview URLs, and dispatching of the hits
// of the tag manager and of the analytics library.
//
// Every event pushed to the data layer (a push with "event") makes every
// open container evaluate its tags, through TGManagerListener.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"
#include "tagmanager/TGContainer.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGDispatcher.h"
#include "tagmanager/TGLog.h"

enum class TGRefreshMode : int32_t { Standard = 0, DefaultContainer = 1 };

class TGManager final : public std::enable_shared_from_this<TGManager> {
 public:
  /// The shared manager, made on first use.
  static std::shared_ptr<TGManager> instance();
  /// Forgets the shared manager: the next instance() makes a new one.
  static void clearManagerInstance();
  /// With `sameInstance` the shared manager when there is one; otherwise a
  /// new manager (its own data layer, on `clock`) that becomes the shared one.
  static std::shared_ptr<TGManager> initWithSameInstance(bool sameInstance,
                                                         const platform::ClockPtr& clock = platform::Clock::real());
  /// A manager on the given data layer and clock that is not the shared one.
  static std::shared_ptr<TGManager> create(std::shared_ptr<TGDataLayer> dataLayer, const platform::ClockPtr& clock);

  const std::shared_ptr<TGDataLayer>& dataLayer() const { return dataLayer_; }
  const platform::ClockPtr& clock() const { return clock_; }
  TGRefreshMode refreshMode() const;
  void setRefreshMode(TGRefreshMode mode);
  std::optional<std::string> ctfeServerAddress() const;
  void setCtfeServerAddress(std::optional<std::string> address);

  /// Registers a new container and starts its loading; nothing (after an
  /// error line) for an ID already open or one that cannot name a file.
  std::shared_ptr<TGContainer> openContainerById(const std::string& containerId,
                                                 std::shared_ptr<TGContainerCallback> callback);
  std::shared_ptr<TGContainer> getContainerById(std::string_view containerId) const;
  /// A new container, not registered.
  std::shared_ptr<TGContainer> containerById(const std::string& containerId);
  void removeContainerById(std::string_view containerId);
  /// Enters or leaves preview for the URL; false for any other URL.
  bool previewWithUrl(const platform::URL* url);
  /// Every open container evaluates its tags for the event.
  void refreshTagsInAllContainers(std::string_view eventName);

  /// The dispatcher that sends the tags' hits (TGDispatcher::instance() unless set).
  std::shared_ptr<TGDispatcher> dispatcher() const;
  void setDispatcher(std::shared_ptr<TGDispatcher> dispatcher);
  /// What the containers' pixel tags send through: the dispatcher above, as
  /// it is when a tag fires.
  std::shared_ptr<TGHitSender> hitSender() const;
  void dispatch();
  double dispatchInterval() const;
  void setDispatchInterval(double seconds);
  /// The handler hears once: for the analytics hits, or, when there were
  /// none, for the tag manager's own. Nil dispatches both.
  void dispatchWithCompletionHandler(const std::function<void(TGDispatchResult)>& handler);

  static void setLogger(std::shared_ptr<TGLogger> logger) { TGLog::setLogger(std::move(logger)); }
  static std::shared_ptr<TGLogger> logger() { return TGLog::logger(); }

  struct Passkey {
    explicit Passkey() = default;
  };
  TGManager(const Passkey&, std::shared_ptr<TGDataLayer> dataLayer, const platform::ClockPtr& clock);

 private:
  void installListeners();

  const std::shared_ptr<TGDataLayer> dataLayer_;
  const platform::ClockPtr clock_;
  // The tag manager's locks, in the order they are taken: an opener's waiting
  // lists (TGContainerOpener), the manager's lock, a container's lock, then
  // the leaves that are held only to read or write a field (an opener's own
  // lock, a container's state lock, a future's lock). A lock is never taken
  // while one later in this order is held: a container reads what it needs of
  // the manager without the manager's lock (the refresh mode is atomic), and
  // tells the manager of its close after unlocking.
  mutable std::recursive_mutex lock_;
  std::map<std::string, std::shared_ptr<TGContainer>, std::less<>> containers_;
  std::optional<std::string> ctfeServerAddress_;
  std::atomic<TGRefreshMode> refreshMode_{TGRefreshMode::Standard};
  std::shared_ptr<TGDispatcher> dispatcher_;
};

/// Turns every data-layer push with "event" into a tag evaluation in all containers.
class TGManagerListener final : public TGDataLayerListener {
 public:
  explicit TGManagerListener(std::shared_ptr<TGManager> tagManager) : tagManager_(std::move(tagManager)) {}
  void changed(const platform::Dictionary& update) override;

 private:
  // Weak: the data layer holds its listeners and the manager holds the data layer.
  std::weak_ptr<TGManager> tagManager_;
};
