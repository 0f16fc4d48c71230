/*
 * Holds the runtime built from a container's resource, answers macro values from it, fires tags
 * and schedules loads of newer resources. create gives the container a runtime before returning
 * it; loadWithCallback then wires disk and network loading, and refresh asks for further loads
 * within a token budget. lock_ covers handlers, callbacks, scheduler and tokens, while stateMutex_
 * covers the runtime, storage, version and refresh time; where both are held, lock_ is taken
 * first. close drops the loaders and the runtime, after which the value getters log an error and
 * return defaults.
 */
#include "tagmanager/TGContainer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGManager.h"
#include "tagmanager/TGPreviewManager.h"
#include "tagmanager/TGResourceLoader.h"
#include "tagmanager/TGResourceUtil.h"
#include "tagmanager/TGRuntime.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/internal/TGExceptionDescription.h"

// The container is reached through a weak reference, so an adapter does not keep it alive; when it
// is gone, or has no handler of that name, nothing runs. Tags yield no value of their own, hence
// the default string either way.
platform::Value TGFunctionCallTagHandlerAdapter::evaluate(std::string_view name,
                                                          const platform::Dictionary& parameters) {
  if (auto container = container_.lock())
    if (auto handler = container->functionCallTagHandlerForTag(name)) handler->execute(name, parameters);
  return TGTypes::defaultString();
}

platform::Value TGFunctionCallMacroHandlerAdapter::evaluate(std::string_view name,
                                                            const platform::Dictionary& parameters) {
  if (auto container = container_.lock())
    if (auto handler = container->functionCallMacroHandlerForMacro(name))
      return handler->valueForMacro(name, parameters);
  return {};
}

// clock_ reads the member tagManager_, as the parameter has been moved from by then, so
// tagManager_ has to be declared ahead of clock_ in the class. Without a manager the real clock is
// used.
TGContainer::TGContainer(const Passkey&, std::string containerId, std::shared_ptr<TGManager> tagManager,
                         std::shared_ptr<TGResourceStorage> resourceStorage)
    : containerId_(std::move(containerId)),
      tagManager_(std::move(tagManager)),
      clock_(tagManager_ ? tagManager_->clock() : platform::Clock::real()),
      resourceStorage_(std::move(resourceStorage)) {}

std::shared_ptr<TGContainer> TGContainer::create(std::string containerId, std::shared_ptr<TGManager> tagManager) {
  // Made in its own statement because the next one moves containerId away.
  auto storage = std::make_shared<TGResourceStorageImpl>(containerId);
  return create(std::move(containerId), std::move(tagManager), std::move(storage));
}

std::shared_ptr<TGContainer> TGContainer::create(std::string containerId, std::shared_ptr<TGManager> tagManager,
                                                 std::shared_ptr<TGResourceStorage> resourceStorage) {
  auto container = std::make_shared<TGContainer>(Passkey(), std::move(containerId), std::move(tagManager),
                                                 std::move(resourceStorage));
  // Runs after construction because it leads to shared_from_this, which needs a shared_ptr to own
  // the container already.
  container->createInitialContainer();
  return container;
}

double TGContainer::lastRefreshTime() const {
  std::lock_guard lock(stateMutex_);
  return lastRefreshTime_;
}

void TGContainer::setLastRefreshTime(double milliseconds) {
  std::lock_guard lock(stateMutex_);
  lastRefreshTime_ = milliseconds;
}

std::shared_ptr<TGResourceStorage> TGContainer::resourceStorage() const {
  std::lock_guard lock(stateMutex_);
  return resourceStorage_;
}

// Hands out a shared pointer, so a caller can finish with the runtime outside the lock even if
// close drops it meanwhile.
std::shared_ptr<TGRuntime> TGContainer::runtime() const {
  std::lock_guard lock(stateMutex_);
  return runtime_;
}

std::optional<std::string> TGContainer::resourceVersion() const {
  std::lock_guard lock(stateMutex_);
  return resourceVersion_;
}

std::shared_ptr<TGResourceLoaderScheduler> TGContainer::networkLoadScheduler() const {
  std::lock_guard lock(lock_);
  return networkLoadScheduler_;
}

uint64_t TGContainer::numTokens() const {
  std::lock_guard lock(lock_);
  return numTokens_;
}

std::optional<std::string> TGContainer::ctfeServerAddress() const {
  std::lock_guard lock(lock_);
  return ctfeServerAddress_;
}

void TGContainer::setCtfeServerAddress(std::optional<std::string> address) {
  std::lock_guard lock(lock_);
  // Kept as well as forwarded: when there is no scheduler yet, loadWithCallback passes the stored
  // address on later.
  ctfeServerAddress_ = address;
  if (networkLoadScheduler_) networkLoadScheduler_->setCtfeServerAddress(std::move(address));
}

std::optional<std::string> TGContainer::ctfeUrlPathAndQuery() const {
  std::lock_guard lock(lock_);
  return ctfeUrlPathAndQuery_;
}

void TGContainer::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
  std::lock_guard lock(lock_);
  ctfeUrlPathAndQuery_ = pathAndQuery;
  if (networkLoadScheduler_) networkLoadScheduler_->setCtfeUrlPathAndQuery(std::move(pathAndQuery));
}

// Shared path of the typed getters. A closed container and an exception from evaluation or
// conversion are both logged and answered with the fallback, so neither reaches the caller as a
// throw; a macro without a result is given to convert as a null value.
template <class Result, class Convert>
Result TGContainer::valueForKey(std::string_view operation, std::string_view key, Result fallback,
                                Convert convert) const {
  auto current = runtime();
  if (!current) {
    TGLog::error(std::string(operation) + " called for closed container");
    return fallback;
  }
  try {
    auto result = current->evaluateMacroReference(key);
    return convert(result ? result->value().get() : nullptr);
  } catch (...) {
    TGLog::error("Calling " + std::string(operation) + " threw an exception: " +
                 TGExceptionDescription(std::current_exception()) + " Returning default value.");
    return fallback;
  }
}

bool TGContainer::booleanForKey(std::string_view key) const {
  return valueForKey("booleanForKey", key, TGTypes::defaultBoolean()->boolValue(), [](const TGPValue* value) {
    auto boolean = TGTypes::valueToBoolean(value);
    return boolean ? boolean->boolValue() : TGTypes::defaultBoolean()->boolValue();
  });
}

double TGContainer::doubleForKey(std::string_view key) const {
  return valueForKey("doubleForKey", key, 0.0,
                     [](const TGPValue* value) { return TGTypes::getDouble(TGTypes::valueToDouble(value)); });
}

int64_t TGContainer::int64ForKey(std::string_view key) const {
  return valueForKey("int64ForKey", key, int64_t{0},
                     [](const TGPValue* value) { return TGTypes::getInt64(TGTypes::valueToInt64(value)); });
}

std::string TGContainer::stringForKey(std::string_view key) const {
  return valueForKey("stringForKey", key, std::string(TGTypes::defaultString().stringView()),
                     [](const TGPValue* value) { return std::string(TGTypes::valueToString(value).stringView()); });
}

// Tries the sources in a fixed order: the container file, the plist file, the JSON file, then an
// empty resource. A container file that is present but invalid does not stop the search, as
// setupEvaluatorsWithResource answers false for it. The empty resource still gives a runtime, so
// getters do not treat the container as closed.
void TGContainer::createInitialContainer() {
  auto storage = resourceStorage();
  if (storage) {
    if (auto resource = storage->loadResourceFromContainerFile(containerId_)) {
      if (setupEvaluatorsWithResource(resource)) return;
    }
    if (auto expanded = storage->loadExpandedResourceFromPlistFile(containerId_)) {
      setupEvaluatorsWithExpandedResource(expanded);
      return;
    }
    if (auto expanded = storage->loadExpandedResourceFromJsonFile(containerId_)) {
      setupEvaluatorsWithExpandedResource(expanded);
      return;
    }
  }
  TGLog::error("No default container found; creating an empty container.");
  setupEvaluatorsWithExpandedResource(TGExpandedResource::builder().build());
}

// Answers false only for an InvalidResourceException; any other exception goes on to the caller. A
// failed expansion leaves the current runtime in place.
bool TGContainer::setupEvaluatorsWithResource(const std::shared_ptr<const TGPResource>& resource) {
  TGExpandedResourcePtr expanded;
  try {
    expanded = TGResourceUtil::expandResource(resource);
  } catch (const platform::NamedException& e) {
    if (e.name() != "InvalidResourceException") throw;
    std::string shown = resource->ShortDebugString();
    // Bounds the log line: a dump of 250 bytes is shown as its first 200 and "...".
    if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
    TGLog::error(platform::format("Not loading resource: %@ because it is invalid: %@", shown, e.reason()));
    return false;
  }
  setupEvaluatorsWithExpandedResource(expanded);
  return true;
}

void TGContainer::setupEvaluatorsWithExpandedResource(const TGExpandedResourcePtr& resource) {
  if (!resource) return;
  auto self = shared_from_this();
  auto macroAdapter = std::make_shared<TGFunctionCallMacroHandlerAdapter>(self);
  auto tagAdapter = std::make_shared<TGFunctionCallTagHandlerAdapter>(self);
  auto runtime = TGRuntime::runtimeWithResource(resource, tagManager_ ? tagManager_->dataLayer() : nullptr,
                                                std::move(macroAdapter), std::move(tagAdapter),
                                                tagManager_ ? tagManager_->hitSender() : nullptr);
  // The runtime is built before the lock is taken, so readers keep using the old one meanwhile;
  // version and runtime are then replaced together under one lock.
  std::lock_guard lock(stateMutex_);
  resourceVersion_ = resource->version();
  runtime_ = std::move(runtime);
}

void TGContainer::setSupplementals(const std::vector<TGPSupplemental>& supplementals) {
  if (auto current = runtime()) current->setSupplementals(supplementals);
}

void TGContainer::evaluateTags(std::string_view eventName) {
  if (auto current = runtime()) current->evaluateTags(eventName);
}

// A second registration under the same name replaces the first. A null handler behaves like none,
// since the adapter tests the pointer it looks up.
void TGContainer::registerFunctionCallTagHandler(std::shared_ptr<TGTagCallHandler> handler,
                                                 const std::string& tagName) {
  std::lock_guard lock(lock_);
  functionCallTagHandlers_[tagName] = std::move(handler);
}

void TGContainer::registerFunctionCallMacroHandler(std::shared_ptr<TGMacroCallHandler> handler,
                                                   const std::string& macroName) {
  std::lock_guard lock(lock_);
  functionCallMacroHandlers_[macroName] = std::move(handler);
}

std::shared_ptr<TGTagCallHandler> TGContainer::functionCallTagHandlerForTag(std::string_view tagName) const {
  std::lock_guard lock(lock_);
  auto found = functionCallTagHandlers_.find(tagName);
  return found == functionCallTagHandlers_.end() ? nullptr : found->second;
}

std::shared_ptr<TGMacroCallHandler> TGContainer::functionCallMacroHandlerForMacro(std::string_view macroName) const {
  std::lock_guard lock(lock_);
  auto found = functionCallMacroHandlers_.find(macroName);
  return found == functionCallMacroHandlers_.end() ? nullptr : found->second;
}

void TGContainer::loadWithCallback(std::shared_ptr<TGContainerCallback> callback) {
  loadWithCallback(std::move(callback), std::make_shared<TGResourceLoaderScheduler>(containerId_, clock_));
}

void TGContainer::loadWithCallback(std::shared_ptr<TGContainerCallback> callback,
                                   std::shared_ptr<TGResourceLoaderScheduler> scheduler) {
  std::shared_ptr<TGResourceStorage> storage;
  {
    std::lock_guard lock(lock_);
    // diskLoadCallback_ doubles as the mark that loading has begun. It is set before the refresh
    // mode is tested, so a second call throws in default-container mode too; close clears it.
    if (diskLoadCallback_)
      throw platform::NamedException("ContainerAlreadyLoadedException",
                                     "Container already loaded: container Id:" + containerId_);
    auto self = shared_from_this();
    diskLoadCallback_ = std::make_shared<TGDiskLoadCallback>(callback, self);
    if (isDefaultContainerRefreshMode()) {
      TGLog::info("Container is in DEFAULT_CONTAINER mode. Use default container.");
      return;
    }
    storage = resourceStorage();
    if (storage) storage->setLoadCallback(diskLoadCallback_);
    networkLoadCallback_ = std::make_shared<TGNetworkLoadCallback>(std::move(callback), self);
    scheduler->setLoadCallback(networkLoadCallback_);
    const auto& preview = TGPreviewManager::instance();
    if (preview->isPreviewingContainer(containerId_)) {
      ctfeUrlPathAndQuery_ = preview->ctfeUrlPath();
      scheduler->setCtfeUrlPathAndQuery(ctfeUrlPathAndQuery_);
    }
    if (ctfeServerAddress_) scheduler->setCtfeServerAddress(ctfeServerAddress_);
    networkLoadScheduler_ = std::move(scheduler);
  }
  // Started last, once the callbacks and the scheduler are in place and lock_ is released.
  if (storage) storage->loadResourceFromDiskInBackground();
}

void TGContainer::loadAfterDelay(double milliseconds) {
  std::lock_guard lock(lock_);
  // There is no scheduler before loadWithCallback has set one or after close has dropped it; the
  // request is then ignored.
  if (isDefaultContainerRefreshMode() || !networkLoadScheduler_) return;
  std::optional<std::string> fingerprint;
  // The fingerprint stays absent, not empty, until a loaded resource carries one.
  if (lastLoadedSupplementedResource_.has_fingerprint()) fingerprint = lastLoadedSupplementedResource_.fingerprint();
  networkLoadScheduler_->loadAfterDelay(milliseconds, fingerprint);
}

// lock_ is held throughout and taken again by useAvailableTokenWithCurrentTime and loadAfterDelay,
// so it has to be recursive. The call time moves on accepted requests only, so the time waited
// keeps adding up across refused calls.
void TGContainer::refresh() {
  std::lock_guard lock(lock_);
  try {
    if (isClosed()) {
      TGLog::warning("refresh called for closed container");
      return;
    }
    if (isDefaultContainerRefreshMode()) {
      TGLog::warning("Container is in DEFAULT_CONTAINER mode. Refresh request is ignored.");
      return;
    }
    const double now = currentTimeInMilliseconds();
    if (useAvailableTokenWithCurrentTime(now)) {
      TGLog::verbose("Container refresh requested.");
      loadAfterDelay(0);
      lastRefreshMethodCalledTime_ = now;
    } else {
      TGLog::verbose("Container refresh was called too often. Ignored.");
    }
  } catch (...) {
    TGLog::error("Calling refresh threw an exception: " + TGExceptionDescription(std::current_exception()));
  }
}

// The first call, marked by a last time of 0, is let through whatever the token count. Later calls
// must come at least minimumRefreshPeriodInBurstMode() after the last accepted one, and spend a
// token. Whole periods since then earn tokens: with 2.7 periods elapsed, 1 token left and room for
// 5 more, floor gives 2, the count rises to 3 and this call leaves 2. Taking the smaller of earned
// and room keeps the count within maximumTokenCount().
bool TGContainer::useAvailableTokenWithCurrentTime(double now) {
  std::lock_guard lock(lock_);
  if (lastRefreshMethodCalledTime_ == 0) {
    if (numTokens_ > 0) --numTokens_;
    return true;
  }
  const double elapsed = now - lastRefreshMethodCalledTime_;
  if (elapsed < minimumRefreshPeriodInBurstMode()) return false;
  if (numTokens_ < maximumTokenCount()) {
    const double earned = std::floor(elapsed / minimumRefreshPeriod());
    const double room = static_cast<double>(maximumTokenCount() - numTokens_);
    numTokens_ += static_cast<uint64_t>(std::min(earned, room));
  }
  if (numTokens_ == 0) return false;
  --numTokens_;
  return true;
}

void TGContainer::saveResourceToDisk(const TGPSupplementedResource& resource) {
  std::lock_guard lock(lock_);
  const double refreshTime = lastRefreshTime();
  TGLog::verbose(platform::format("Saving resource to disk with timestamp of %f", refreshTime));
  auto storage = resourceStorage();
  if (!storage) return;
  auto message = std::make_shared<TGPResourceWithMetadata>();
  message->set_time_stamp(static_cast<int64_t>(refreshTime));
  // The mutable accessor alone marks the resource field as set, to an empty message; the content
  // proper goes into the supplemented resource.
  message->mutable_resource();
  *message->mutable_supplemented_resource() = resource;
  storage->saveResourceToDiskInBackground(std::move(message));
}

void TGContainer::close() {
  {
    std::lock_guard lock(lock_);
    try {
      if (networkLoadScheduler_) networkLoadScheduler_->close();
      networkLoadScheduler_.reset();
      {
        // stateMutex_ is released again before the callbacks are closed and taken anew for the
        // runtime, so closing a callback does not run under it.
        std::lock_guard state(stateMutex_);
        resourceStorage_.reset();
      }
      if (diskLoadCallback_) diskLoadCallback_->close();
      diskLoadCallback_.reset();
      if (networkLoadCallback_) networkLoadCallback_->close();
      networkLoadCallback_.reset();
      std::lock_guard state(stateMutex_);
      runtime_.reset();
    } catch (...) {
      TGLog::error("Calling close threw an exception: " + TGExceptionDescription(std::current_exception()));
      return;
    }
  }
  // Outside the container's lock: the manager's lock is taken before a
  // container's everywhere else.
  if (tagManager_) tagManager_->removeContainerById(containerId_);
}

// The clock answers seconds: 1.5 becomes 1500.0.
double TGContainer::currentTimeInMilliseconds() const { return clock_->date().secondsSince1970() * 1000.0; }

// A container without a manager is not in this mode, so it may load and refresh.
bool TGContainer::isDefaultContainerRefreshMode() const {
  return tagManager_ && tagManager_->refreshMode() == TGRefreshMode::DefaultContainer;
}
