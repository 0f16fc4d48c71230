/*
 * Keeps a registry of opened containers and links it to a data layer, a dispatcher and the
 * analytics library. A push to the data layer reaches the manager's listener, which passes the
 * event name on, and each open container then evaluates its tags. Hits go back out through a
 * sender that looks up the manager's dispatcher at the moment of sending. Two locks are in play: a
 * class-wide one for the shared manager, and the manager's own for its containers, server address
 * and dispatcher. Listeners are installed after construction, because they need a shared pointer
 * to the finished manager.
 */
#include "tagmanager/TGManager.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "analytics/ANL.h"
#include "platform/core/Format.h"
#include "tagmanager/TGAutoEventTracking.h"
#include "tagmanager/TGClickReferrerUtil.h"
#include "tagmanager/TGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TGPreviewManager.h"
#include "tagmanager/TGResourceStorage.h"
#include "tagmanager/internal/TGExceptionDescription.h"

namespace {

// Guards the pointer in sharedManager(). It is not recursive, so code that runs while it is held
// must not call instance() or clearManagerInstance() on the same thread.
std::mutex& classLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<TGManager>& sharedManager() {
  static std::shared_ptr<TGManager> shared;
  return shared;
}

}  // namespace

TGManager::TGManager(const Passkey&, std::shared_ptr<TGDataLayer> dataLayer, const platform::ClockPtr& clock)
    : dataLayer_(std::move(dataLayer)), clock_(clock ? clock : platform::Clock::real()) {}

std::shared_ptr<TGManager> TGManager::instance() { return initWithSameInstance(true); }

void TGManager::clearManagerInstance() {
  std::lock_guard lock(classLock());
  sharedManager().reset();
}

// The lock covers both the check and the creation, so two threads making the first call cannot
// each build a manager.
std::shared_ptr<TGManager> TGManager::initWithSameInstance(bool sameInstance, const platform::ClockPtr& clock) {
  std::lock_guard lock(classLock());
  if (sameInstance && sharedManager()) return sharedManager();
  auto dataLayer = TGDataLayer::create(TGDataLayerPersistentStoreImpl::create());
  auto manager = std::make_shared<TGManager>(Passkey(), dataLayer, clock);
  // Must follow make_shared: shared_from_this() throws while no shared_ptr owns the manager, as
  // would be the case in the constructor.
  manager->installListeners();
  TGAutoEventTracking::setTGDataLayer(dataLayer);
  sharedManager() = manager;
  return manager;
}

// Unlike initWithSameInstance, this leaves both the shared pointer and the automatic event
// tracking as they were.
std::shared_ptr<TGManager> TGManager::create(std::shared_ptr<TGDataLayer> dataLayer, const platform::ClockPtr& clock) {
  auto manager = std::make_shared<TGManager>(Passkey(), std::move(dataLayer), clock);
  manager->installListeners();
  return manager;
}

// Without a data layer nothing is registered, so no event reaches the containers through this
// manager.
void TGManager::installListeners() {
  if (!dataLayer_) return;
  dataLayer_->registerListener(std::make_shared<TGManagerListener>(shared_from_this()));
  dataLayer_->registerListener(std::make_shared<TGAdCampaignClickReferrerListener>());
}

TGRefreshMode TGManager::refreshMode() const { return refreshMode_.load(); }

void TGManager::setRefreshMode(TGRefreshMode mode) { refreshMode_.store(mode); }

std::optional<std::string> TGManager::ctfeServerAddress() const {
  std::lock_guard lock(lock_);
  return ctfeServerAddress_;
}

void TGManager::setCtfeServerAddress(std::optional<std::string> address) {
  std::lock_guard lock(lock_);
  ctfeServerAddress_ = std::move(address);
}

std::shared_ptr<TGContainer> TGManager::openContainerById(const std::string& containerId,
                                                          std::shared_ptr<TGContainerCallback> callback) {
  if (!TGResourceStorageImpl::isValidContainerId(containerId)) {
    // The logged ID stops at the first NUL character; when there is none, find gives npos and
    // substr keeps the whole text.
    TGLog::error("Container id is not valid: \"" + containerId.substr(0, containerId.find('\0')) + "\"");
    return nullptr;
  }
  std::shared_ptr<TGContainer> container;
  {
    std::lock_guard lock(lock_);
    // Check and emplace happen under one hold of the lock, so of two threads opening the same ID
    // one gets the container and the other null.
    if (containers_.contains(containerId)) {
      TGLog::error(platform::format("Container id: %@ has already been opened", containerId));
      return nullptr;
    }
    container = containerById(containerId);
    // The override is handed over at opening; a later setCtfeServerAddress changes the manager's
    // field alone.
    if (ctfeServerAddress_) container->setCtfeServerAddress(ctfeServerAddress_);
    containers_.emplace(containerId, container);
  }
  // Outside the manager's lock: loading takes the container's lock.
  container->loadWithCallback(std::move(callback));
  return container;
}

std::shared_ptr<TGContainer> TGManager::getContainerById(std::string_view containerId) const {
  std::lock_guard lock(lock_);
  auto found = containers_.find(containerId);
  return found == containers_.end() ? nullptr : found->second;
}

std::shared_ptr<TGContainer> TGManager::containerById(const std::string& containerId) {
  return TGContainer::create(containerId, shared_from_this());
}

// An unknown ID is ignored. Once removed, an ID can be opened again.
void TGManager::removeContainerById(std::string_view containerId) {
  std::lock_guard lock(lock_);
  auto found = containers_.find(containerId);
  if (found != containers_.end()) containers_.erase(found);
}

bool TGManager::previewWithUrl(const platform::URL* url) {
  std::lock_guard lock(lock_);
  try {
    const auto& preview = TGPreviewManager::instance();
    if (!preview->generatePreviewDataForUrl(url)) return false;
    // Off after a URL was accepted means preview has ended, so the container it named, if open,
    // drops its preview path and refreshes.
    if (preview->previewMode() == TGPreviewMode::Off) {
      if (auto previewed = preview->containerId()) {
        auto found = containers_.find(*previewed);
        if (found != containers_.end()) {
          found->second->setCtfeUrlPathAndQuery(std::nullopt);
          found->second->refresh();
        }
      }
      return true;
    }
    const std::optional<std::string> previewed = preview->containerId();
    // Suppose A still has a preview path, B is now previewed and C has none: B gets the new path,
    // A loses its old one, both refresh, and C is left alone.
    for (const auto& [containerId, container] : containers_) {
      if (previewed && containerId == *previewed) {
        container->setCtfeUrlPathAndQuery(preview->ctfeUrlPath());
        container->refresh();
      } else if (container->ctfeUrlPathAndQuery()) {
        container->setCtfeUrlPathAndQuery(std::nullopt);
        container->refresh();
      }
    }
    return true;
  } catch (...) {
    TGLog::error("Calling previewWithUrl threw an exception: " + TGExceptionDescription(std::current_exception()));
    return false;
  }
}

// The copied pointers keep each container alive through the pass. One removed meanwhile is still
// evaluated, and one opened meanwhile waits for the next event.
void TGManager::refreshTagsInAllContainers(std::string_view eventName) {
  // A copy taken under the lock: tags may open and close containers meanwhile.
  std::vector<std::shared_ptr<TGContainer>> open;
  {
    std::lock_guard lock(lock_);
    open.reserve(containers_.size());
    for (const auto& entry : containers_) open.push_back(entry.second);
  }
  for (const auto& container : open) container->evaluateTags(eventName);
}

std::shared_ptr<TGDispatcher> TGManager::dispatcher() const {
  {
    std::lock_guard lock(lock_);
    if (dispatcher_) return dispatcher_;
  }
  // The fallback is not stored, so setting a null dispatcher returns the manager to the shared
  // one.
  return TGDispatcher::instance();
}

void TGManager::setDispatcher(std::shared_ptr<TGDispatcher> dispatcher) {
  std::lock_guard lock(lock_);
  dispatcher_ = std::move(dispatcher);
}

namespace {

// Hands the tags' hits to the manager's dispatcher, looked up at each hit.
class TGManagerHitSender final : public TGHitSender {
 public:
  // Held weakly so that a sender does not prolong the manager's life; once the manager is gone,
  // hits go to the shared dispatcher.
  explicit TGManagerHitSender(std::weak_ptr<const TGManager> manager) : manager_(std::move(manager)) {}
  void sendHitToUrl(std::string_view url) override { target()->sendHitToUrl(url); }
  std::shared_ptr<TGLogger> logger() const override { return target()->logger(); }
  void setLogger(std::weak_ptr<TGLogger> logger) override { target()->setLogger(std::move(logger)); }

 private:
  std::shared_ptr<TGDispatcher> target() const {
    auto manager = manager_.lock();
    return manager ? manager->dispatcher() : TGDispatcher::instance();
  }
  const std::weak_ptr<const TGManager> manager_;
};

}  // namespace

std::shared_ptr<TGHitSender> TGManager::hitSender() const {
  return std::make_shared<TGManagerHitSender>(weak_from_this());
}

void TGManager::dispatch() {
  dispatcher()->dispatch();
  ANL::sharedInstance()->dispatch();
}

double TGManager::dispatchInterval() const { return dispatcher()->dispatchInterval(); }

void TGManager::setDispatchInterval(double seconds) {
  dispatcher()->setDispatchInterval(seconds);
  ANL::sharedInstance()->setDispatchInterval(seconds);
}

void TGManager::dispatchWithCompletionHandler(const std::function<void(TGDispatchResult)>& handler) {
  if (!handler) {
    dispatch();
    return;
  }
  // Captured now, so a setDispatcher call before the analytics result arrives does not change
  // which dispatcher is used.
  auto own = dispatcher();
  ANL::sharedInstance()->dispatchWithCompletionHandler([own, handler](ANLDispatchResult result) {
    switch (result) {
      // Here the handler is passed on and reports the tag manager's own dispatch; the Good and
      // Error cases report the analytics result without starting that dispatch.
      case kANLDispatchNoData: own->dispatchWithCallback(handler); break;
      case kANLDispatchGood: handler(TGDispatchResult::Sent); break;
      case kANLDispatchError: handler(TGDispatchResult::Error); break;
      default: break;
    }
  });
}

void TGManagerListener::changed(const platform::Dictionary& update) {
  auto manager = tagManager_.lock();
  if (!manager) return;
  const platform::Value* event = update.find("event");
  // A push with no event, or a null one, is a plain data change and triggers no tags. An event
  // that is not a string goes by its description text.
  if (!event || event->isNull()) return;
  manager->refreshTagsInAllContainers(event->isString() ? std::string(event->stringView()) : event->description());
}
