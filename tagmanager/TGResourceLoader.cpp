/*
 * Drives a container's refresh cycle: a scheduler timer fires requestResource, which builds a
 * loader for one request, and the loader turns the HTTP answer into a protobuf message or a
 * failure code for the load callback. That callback applies the result to the container and asks
 * it for the next load, so the cycle feeds itself. The saved-file callback joins the same cycle,
 * taking the first network delay from the file's time stamp. The container's lock guards what is
 * applied, while the scheduler and the load callbacks each guard their own settings with a mutex.
 * The scheduler needs its load callback before a timer fires.
 */
#include "tagmanager/TGResourceLoader.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/text/URL.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGPreviewManager.h"

#ifndef YS_TG_CONTAINER_SERVER
// A build can define its own server; a loader starts from this one until setCtfeServerAddress
// replaces it.
#define YS_TG_CONTAINER_SERVER "https://containers.quorvale.net"
#endif

namespace {

// The runtime version the requests name.
constexpr long kRuntimeVersion = 92886563;

std::vector<TGPSupplemental> supplementalsOf(const TGPSupplementedResource& message) {
  return {message.supplemental().begin(), message.supplemental().end()};
}

}  // namespace

// --- Load callbacks --------------------------------------------------------

std::shared_ptr<TGContainerCallback> TGContainerLoadCallback::callback() const {
  // Hands out a copy, so a close on another thread cannot destroy the callback while a caller is
  // using it.
  std::lock_guard lock(mutex_);
  return callback_;
}

// A report that has already fetched its copy through callback() still gets delivered; only later
// fetches find nothing.
void TGContainerLoadCallback::close() {
  std::lock_guard lock(mutex_);
  callback_.reset();
}

void TGContainerLoadCallback::startLoad() {
  // callback() has let go of mutex_ by the time the call is made, so the receiver may close this
  // object from inside it.
  if (auto current = callback()) current->containerRefreshBegin(container_, refreshType_);
}

TGRefreshFailure TGContainerLoadCallback::failureToRefreshFailure(int64_t failure) const {
  // The same load failure reads differently by source: "not available" is a missing file for a
  // saved load but a missing connection for a network one. A server failure reads the same for
  // both.
  const bool disk = refreshType_ == TGRefreshType::Saved;
  switch (failure) {
    case kTGLoadFailureNotAvailable: return disk ? kTGRefreshFailureNoSavedResource : kTGRefreshFailureNoNetwork;
    case kTGLoadFailureIOError: return disk ? kTGRefreshFailureIOError : kTGRefreshFailureNetworkError;
    case kTGLoadFailureServerError: return kTGRefreshFailureServerError;
    default: return kTGRefreshFailureUnknownError;
  }
}

void TGContainerLoadCallback::reportSuccess(const std::shared_ptr<TGContainerCallback>& callback) const {
  if (callback) callback->containerRefreshSuccess(container_, refreshType_);
}

void TGContainerLoadCallback::reportFailure(const std::shared_ptr<TGContainerCallback>& callback,
                                            int64_t failure) const {
  if (callback) callback->containerRefreshFailure(container_, failureToRefreshFailure(failure), refreshType_);
}

void TGDiskLoadCallback::onSuccess(const std::shared_ptr<const google::protobuf::Message>& loaded) {
  auto saved = std::dynamic_pointer_cast<const TGPResourceWithMetadata>(loaded);
  const auto& container = this->container();
  std::shared_ptr<TGContainerCallback> current;
  bool refused = false;
  {
    std::lock_guard lock(container->lock());
    // Fetched under the container's lock but called after it is released, so the receiver can call
    // back into the container without meeting a lock held here.
    current = callback();
    // A container that is closed or no longer a default one keeps what it has, and no load is
    // scheduled from here.
    if (saved && !container->isClosed() && container->isDefault()) {
      // A reference into the container's own state: assigning to it below changes what the
      // container remembers as last loaded.
      TGPSupplementedResource& last = container->lastLoadedSupplementedResource();
      std::shared_ptr<const TGPResource> resource;
      TGPSupplementedResource taken;
      if (saved->has_supplemented_resource()) {
        taken = saved->supplemented_resource();
        // The pointer shares ownership of the whole saved message while pointing at the resource
        // inside it, so the resource stays valid for as long as someone holds it, without a copy.
        resource = std::shared_ptr<const TGPResource>(saved, &saved->supplemented_resource().resource());
      } else {
        // A file of the older form: the resource alone, its version as the fingerprint.
        *taken.mutable_resource() = saved->resource();
        taken.set_fingerprint(saved->resource().version());
        resource = std::shared_ptr<const TGPResource>(saved, &saved->resource());
      }
      // Tried before anything else is stored: when the runtime refuses the resource, the last
      // loaded one, the supplementals and the refresh time stay as they were.
      if (container->setupEvaluatorsWithResource(resource)) {
        last = std::move(taken);
        if (last.supplemental_size() > 0) container->setSupplementals(supplementalsOf(last));
        TGLog::verbose(
            platform::format("Setting refresh time to saved time: %lld", static_cast<long long>(saved->time_stamp())));
        container->setLastRefreshTime(static_cast<double>(saved->time_stamp()));
        // Despite its name this is the time left until the saved resource is due, in milliseconds.
        // With a period of 10000, a file saved 4000 ago leaves 6000; one saved 15000 ago gives
        // -5000, which is raised to 0 for an immediate load. A time stamp in the future, after a
        // clock change for instance, is cut to one full period.
        const double age = container->lastRefreshTime() + TGContainer::refreshPeriodOnSuccess() -
                           container->currentTimeInMilliseconds();
        container->loadAfterDelay(std::max(0.0, std::min(TGContainer::refreshPeriodOnSuccess(), age)));
      } else {
        // A saved resource the runtime cannot take is no saved resource.
        refused = true;
        container->loadAfterDelay(0);
      }
    }
  }
  if (refused)
    reportFailure(current, kTGLoadFailureIOError);
  else
    reportSuccess(current);
}

void TGDiskLoadCallback::onFailure(int64_t failure) {
  const auto& container = this->container();
  std::shared_ptr<TGContainerCallback> current;
  {
    std::lock_guard lock(container->lock());
    current = callback();
    // With no usable saved file there is nothing to wait for, so the network load is asked for at
    // once.
    if (!container->isClosed() && container->isDefault()) container->loadAfterDelay(0);
  }
  reportFailure(current, failure);
}

void TGNetworkLoadCallback::onSuccess(const std::shared_ptr<const google::protobuf::Message>& loaded) {
  auto message = std::dynamic_pointer_cast<const TGPSupplementedResource>(loaded);
  const auto& container = this->container();
  std::shared_ptr<TGContainerCallback> current;
  // Becomes false for a message of another type, a refused resource, or an answer without a
  // resource when none was loaded before; all three wait the failure period and are reported as a
  // server failure.
  bool usable = message != nullptr;
  {
    std::lock_guard lock(container->lock());
    // A closed container takes no late answer.
    if (container->isClosed()) return;
    current = callback();
    TGPSupplementedResource& last = container->lastLoadedSupplementedResource();
    if (usable && message->has_resource()) {
      // A resource the runtime refuses is not taken in any way: not kept, not
      // saved, its fingerprint not sent.
      usable =
          container->setupEvaluatorsWithResource(std::shared_ptr<const TGPResource>(message, &message->resource()));
      if (usable) *last.mutable_resource() = message->resource();
    } else if (usable && !last.has_resource()) {
      // An answer without a resource means that nothing changed, which helps only if an earlier
      // resource is there to keep.
      usable = false;
    }
    if (!usable) {
      container->loadAfterDelay(TGContainer::refreshPeriodOnFailure());
    } else {
      // An answer without supplementals leaves the earlier ones in force, both in the container
      // and in the copy that gets saved.
      if (message->supplemental_size() > 0) {
        container->setSupplementals(supplementalsOf(*message));
        *last.mutable_supplemental() = message->supplemental();
      }
      container->setLastRefreshTime(container->currentTimeInMilliseconds());
      last.set_fingerprint(message->fingerprint());
      // The new resource was copied into last above, so this fallback reads its version and not
      // that of the one it replaced. With an empty fingerprint and version "7", the fingerprint
      // becomes "7".
      if (last.fingerprint().empty()) last.set_fingerprint(last.resource().version());
      TGLog::verbose(platform::format("Setting refresh time to current time: %f", container->lastRefreshTime()));
      // A previewed container is kept off the disk, so the preview does not overwrite the saved
      // resource; loadResourceFromDisk skips previewed containers in the same way.
      if (!TGPreviewManager::instance()->isPreviewingContainer(container->containerId()))
        container->saveResourceToDisk(last);
      container->loadAfterDelay(TGContainer::refreshPeriodOnSuccess());
    }
  }
  if (usable)
    reportSuccess(current);
  else
    reportFailure(current, kTGLoadFailureServerError);
}

void TGNetworkLoadCallback::onFailure(int64_t failure) {
  const auto& container = this->container();
  std::shared_ptr<TGContainerCallback> current;
  {
    std::lock_guard lock(container->lock());
    // The early return also drops the report and the next load, so a closed container's cycle ends
    // here.
    if (container->isClosed()) return;
    current = callback();
    container->loadAfterDelay(TGContainer::refreshPeriodOnFailure());
  }
  reportFailure(current, failure);
}

// --- Scheduler -------------------------------------------------------------

void TGResourceLoaderScheduler::setLoadCallback(std::shared_ptr<TGLoadCallback> callback) {
  std::lock_guard lock(mutex_);
  loadCallback_ = std::move(callback);
}

void TGResourceLoaderScheduler::setCtfeServerAddress(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  ctfeServerAddress_ = std::move(address);
}

void TGResourceLoaderScheduler::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
  std::lock_guard lock(mutex_);
  ctfeUrlPathAndQuery_ = std::move(pathAndQuery);
}

void TGResourceLoaderScheduler::loadAfterDelay(double milliseconds, const std::optional<std::string>& previousVersion) {
  std::lock_guard lock(mutex_);
  TGLog::verbose(platform::format("scheduleTask: containerId=%@ delay=%f", containerId_, milliseconds));
  // At most one load is pending: the earlier timer goes before its replacement is made, so
  // repeated requests do not pile up and the last delay wins.
  cancelTimer();
  previousVersion_ = previousVersion;
  // The scheduler owns the timer, so a strong pointer in the timer's block would make the two keep
  // each other alive. If the scheduler is gone when the timer fires, nothing happens.
  std::weak_ptr<TGResourceLoaderScheduler> weak = weak_from_this();
  // The main run loop runs the loads, whichever thread asks: a thread without
  // a running loop would never fire the timer.
  timer_ = platform::Timer::create(
      platform::Clock::seconds(milliseconds / 1000.0), false,
      [weak](platform::Timer&) {
        if (auto self = weak.lock()) self->requestResource();
      },
      clock_);
  platform::RunLoop::main().addTimer(timer_);
}

// Copies the settings under the mutex and loads without it: the loader can call the load callback
// before loadResourceAsync returns, and a callback that schedules again through loadAfterDelay
// would otherwise block on the same mutex.
void TGResourceLoaderScheduler::requestResource() {
  std::shared_ptr<TGLoadCallback> callback;
  std::optional<std::string> address, pathAndQuery, previousVersion;
  {
    std::lock_guard lock(mutex_);
    callback = loadCallback_;
    address = ctfeServerAddress_;
    pathAndQuery = ctfeUrlPathAndQuery_;
    previousVersion = previousVersion_;
  }
  if (!callback)
    throw platform::NamedException("IllegalStateException",
                                   "Callback must be set before scheduleTaskWithDelay is called.");
  // A fresh loader serves each request, so later changes to the scheduler's settings do not touch
  // a load that is under way.
  auto loader = std::make_shared<TGResourceLoader>(containerId_, callback, clock_);
  if (address) {
    TGLog::debug("Setting CTFE server address to " + *address);
    loader->setCtfeServerAddress(*address);
  }
  if (pathAndQuery) TGLog::debug("Setting CTFE url path to " + *pathAndQuery);
  loader->setCtfeUrlPathAndQuery(pathAndQuery);
  loader->setPreviousVersion(previousVersion);
  loader->loadResourceAsync();
}

// Stops only the timer: a load already started runs on, and the settings stay, so loadAfterDelay
// can schedule again afterwards.
void TGResourceLoaderScheduler::close() {
  std::lock_guard lock(mutex_);
  cancelTimer();
}

// The caller holds mutex_, which is not recursive, so it must not be locked again here.
void TGResourceLoaderScheduler::cancelTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

std::optional<platform::Clock::TimePoint> TGResourceLoaderScheduler::pendingFireDate() const {
  std::lock_guard lock(mutex_);
  // Firing does not clear timer_, so a timer that is set may already be spent; hence the check of
  // its validity.
  if (!timer_ || !timer_->isValid()) return std::nullopt;
  return timer_->fireDate();
}

// --- Loader ----------------------------------------------------------------

std::string TGResourceLoader::defaultServerAddress() { return YS_TG_CONTAINER_SERVER; }

std::string TGResourceLoader::sdkVersion() { return platform::format("i%ld", kRuntimeVersion); }

// The default path is built from the member containerId_, since the parameter has been moved from
// by then. This relies on containerId_ being declared before the path members, and the path before
// its default copy.
TGResourceLoader::TGResourceLoader(std::string containerId, std::shared_ptr<TGLoadCallback> callback,
                                   platform::ClockPtr clock)
    : callback_(std::move(callback)),
      containerId_(std::move(containerId)),
      clock_(std::move(clock)),
      ctfeServerAddress_(defaultServerAddress()),
      ctfeUrlPathAndQuery_("/r?id=" + platform::addingPercentEscapesForQueryComponent(containerId_)),
      defaultCtfeUrlPathAndQuery_(ctfeUrlPathAndQuery_) {}

void TGResourceLoader::setCtfeUrlPathAndQuery(std::optional<std::string> pathAndQuery) {
  if (pathAndQuery)
    ctfeUrlPathAndQuery_ = std::move(*pathAndQuery);
  else
    ctfeUrlPathAndQuery_ = defaultCtfeUrlPathAndQuery_;
}

// For container "abc" and fingerprint "12" the default path gives the server address followed by
// "/r?id=abc&v=i92886563&pv=12". A replacement path must bring its own "?" part, because the
// version is appended with "&".
std::string TGResourceLoader::ctfeUrl() const {
  std::string url = ctfeServerAddress_ + ctfeUrlPathAndQuery_ + "&v=" + sdkVersion();
  if (previousVersion_) {
    const std::string_view blanks = " \t\n\r\v\f";
    // An empty or all-blank fingerprint is left out, so the request goes out as if nothing had
    // been loaded before.
    if (previousVersion_->find_first_not_of(blanks) != std::string::npos)
      // A plain fingerprint goes out as it is; anything else is escaped so the URL stays one request.
      url += "&pv=" + platform::addingPercentEscapesForQueryComponent(*previousVersion_);
  }
  return url;
}

void TGResourceLoader::loadResourceAsync() {
  const std::string text = ctfeUrl();
  std::optional<platform::URL> url = platform::URL::parse(text);
  if (url) connection_ = platform::URLConnection::create(platform::URLRequest(*url), shared_from_this(), true, clock_);
  // Catches both a text that does not parse as a URL and a connection that could not be made.
  // Either way the failure is reported without a preceding startLoad.
  if (!connection_) {
    TGLog::warning(platform::format("Error when loading resources from url: %@ %@", text, "not a valid URL"));
    callback_->onFailure(kTGLoadFailureNotAvailable);
    return;
  }
  callback_->startLoad();
}

void TGResourceLoader::connectionDidReceiveResponse(platform::URLConnection& connection,
                                                    const std::shared_ptr<platform::URLResponse>& response) {
  // Starts the body afresh, so bytes kept from an earlier response on this connection do not mix
  // with the new answer.
  responseData_.clear();
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  // An answer that is not HTTP gets status 0, which connectionDidFinishLoading treats as an I/O
  // failure.
  statusCode_ = http ? http->statusCode() : 0;
  // Refuses early when the announced length is already too big; the length may be unknown or
  // wrong, so connectionDidReceiveData counts the real bytes as well.
  if (response && response->expectedContentLength() > static_cast<int64_t>(maxResponseSize()))
    refuseOversized(connection);
}

void TGResourceLoader::connectionDidReceiveData(platform::URLConnection& connection, const platform::Data& data) {
  // Checked before appending, so the buffer stays within the limit of 33554432 bytes: an answer of
  // exactly that size passes, one byte more is refused.
  if (responseData_.size() + data.size() > maxResponseSize()) {
    refuseOversized(connection);
    return;
  }
  responseData_.append(data.view());
}

// Ends the load in place of the finish and fail methods: cancels the transfer, drops the partial
// body and reports an I/O failure, which a network load passes on as a network error.
void TGResourceLoader::refuseOversized(platform::URLConnection& connection) {
  connection.cancel();
  connection_.reset();
  responseData_.clear();
  TGLog::warning(platform::format("Error when loading resources from url: %@ status code = %ld", ctfeUrl(),
                                  static_cast<long>(statusCode_)) +
                 " (the answer is larger than " + std::to_string(maxResponseSize()) + " bytes)");
  callback_->onFailure(kTGLoadFailureIOError);
}

void TGResourceLoader::connectionDidFinishLoading(platform::URLConnection&) {
  // Dropping the connection may release the last other reference to this loader; keep holds it
  // until the method is done with its members.
  auto keep = shared_from_this();
  connection_.reset();
  const std::string url = ctfeUrl();
  if (statusCode_ == 200) {
    auto message = std::make_shared<TGPSupplementedResource>();
    // The parser takes its length as an int, so the size is checked before the cast.
    const bool parsed = responseData_.size() <= static_cast<size_t>(INT32_MAX) &&
                        message->ParseFromArray(responseData_.data(), static_cast<int>(responseData_.size()));
    // The raw bytes are released before the callback runs, so a large body does not stay in memory
    // beside the message parsed from it.
    responseData_.clear();
    responseData_.shrink_to_fit();
    if (!parsed) {
      TGLog::warning("Error when loading resources from url: " + url + " the answer is not a container resource");
      callback_->onFailure(kTGLoadFailureServerError);
    } else {
      // Describing a large message is costly: only for a logger that writes it.
      if (TGLog::logger() && TGLog::logLevel() == 0)
        TGLog::verbose("Successfully loaded supplemented resource: " + message->ShortDebugString());
      if (!message->has_resource() && message->supplemental_size() == 0)
        TGLog::verbose("No change for container: " + containerId_);
      callback_->onSuccess(message);
    }
    TGLog::verbose("Load resource from network finished");
  } else if (statusCode_ == 404) {
    TGLog::warning(platform::format(
        "No data was retrieved from the given url:%@. Make sure container_id:%@ is correct.", url, containerId_));
    // The server answered but has no such resource, hence a server failure; the other statuses, 0
    // included, become an I/O failure below.
    callback_->onFailure(kTGLoadFailureServerError);
  } else {
    TGLog::warning(platform::format("Error when loading resources from url: %@ status code = %ld", url,
                                    static_cast<long>(statusCode_)));
    callback_->onFailure(kTGLoadFailureIOError);
  }
}

void TGResourceLoader::connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& error) {
  // As in connectionDidFinishLoading, resetting the connection may drop the last other reference
  // to this loader.
  auto keep = shared_from_this();
  responseData_.clear();
  connection_.reset();
  TGLog::warning(platform::format("Error when loading resources from url: %@ %@", ctfeUrl(),
                                  error ? error->description() : std::string("unknown error")));
  // Reaches the container callback of a network load as "no network", whatever the error was.
  callback_->onFailure(kTGLoadFailureNotAvailable);
}
