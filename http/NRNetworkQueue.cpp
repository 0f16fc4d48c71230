// The request queue: counting requests in and out, HEAD requests ahead of
// GETs, summed progress, the delegate's selectors and the failure rule.

#include "http/NRNetworkQueue.h"

#include "platform/core/Error.h"

namespace {

// Sets a listener's progress to 0 (on the main thread).
void resetProgress(const std::shared_ptr<NRProgressDelegate>& delegate) {
  // The two numbers are the amount so far and the total; a total of 1 makes this 0 of 1 rather
  // than 0 of 0.
  if (delegate) NRHTTPRequest::updateProgressIndicator(delegate, 0, 1);
}

}  // namespace

// Starting suspended lets a batch be added before anything runs, and addOperation() relies on it:
// HEAD requests are only made while the queue is suspended.
NRNetworkQueue::NRNetworkQueue() : queue_(platform::OperationQueue::create("NRNetworkQueue")) {
  queue_->setMaxConcurrentOperationCount(4);
  queue_->setSuspended(true);
}

// The queue has to be owned by a shared_ptr, because adding a request calls shared_from_this(),
// which throws on an object that no shared_ptr owns.
std::shared_ptr<NRNetworkQueue> NRNetworkQueue::queue() { return std::make_shared<NRNetworkQueue>(); }

NRNetworkQueue::~NRNetworkQueue() {
  // operationQueue() hands out the queue underneath, so it may hold operations that are not
  // requests; the cast skips those.
  for (const auto& operation : queue_->operations())
    if (auto request = std::dynamic_pointer_cast<NRHTTPRequest>(operation)) request->setQueue(nullptr);
}

std::shared_ptr<NRNetworkQueue> NRNetworkQueue::copy() const {
  auto other = queue();
  std::shared_ptr<NRProgressDelegate> upload, download;
  {
    // Both locks are taken in one step, which cannot deadlock whatever order another thread takes
    // them in. The byte counters and the request count are not copied, so the new queue starts
    // from zero.
    std::scoped_lock g(lock_, other->lock_);
    other->delegate_ = delegate_;
    other->requestDidStartSelector_ = requestDidStartSelector_;
    other->requestDidReceiveResponseHeadersSelector_ = requestDidReceiveResponseHeadersSelector_;
    other->requestWillRedirectSelector_ = requestWillRedirectSelector_;
    other->requestDidFinishSelector_ = requestDidFinishSelector_;
    other->requestDidFailSelector_ = requestDidFailSelector_;
    other->queueDidFinishSelector_ = queueDidFinishSelector_;
    other->shouldCancelAllRequestsOnFailure_ = shouldCancelAllRequestsOnFailure_;
    other->showAccurateProgress_ = showAccurateProgress_;
    other->userInfo_ = userInfo_;
    upload = uploadProgressDelegate_.lock();
    download = downloadProgressDelegate_.lock();
  }
  // Done after the block because these setters take other's lock_ themselves and then call the
  // listener. A listener that has already gone is left unset.
  if (upload) other->setUploadProgressDelegate(upload);
  if (download) other->setDownloadProgressDelegate(download);
  return other;
}

// ---------------------------------------------------------------------------
// Running

void NRNetworkQueue::go() { queue_->setSuspended(false); }

void NRNetworkQueue::reset() {
  // Called before lock_ is taken, since it takes that lock itself. requestsCount_ is not zeroed
  // here: cancelled requests lower it as they report their failure, and once the fields below are
  // cleared those reports reach no delegate.
  cancelAllOperations();
  {
    std::lock_guard<std::mutex> g(lock_);
    delegate_.reset();
    uploadProgressDelegate_.reset();
    downloadProgressDelegate_.reset();
    requestDidStartSelector_ = {};
    requestDidReceiveResponseHeadersSelector_ = {};
    requestDidFailSelector_ = {};
    requestDidFinishSelector_ = {};
    queueDidFinishSelector_ = {};
  }
  // Requests added from here on wait for another go(), and their GETs can have HEAD requests
  // again.
  queue_->setSuspended(true);
}

void NRNetworkQueue::cancelAllOperations() {
  {
    // The lock covers only the counters. Cancelled requests come back through requestFailed(),
    // which needs the same lock.
    std::lock_guard<std::mutex> g(lock_);
    bytesUploadedSoFar_ = totalBytesToUpload_ = bytesDownloadedSoFar_ = totalBytesToDownload_ = 0;
  }
  queue_->cancelAllOperations();
}

void NRNetworkQueue::addOperation(const platform::OperationPtr& operation) {
  auto request = std::dynamic_pointer_cast<NRHTTPRequest>(operation);
  // Checked before anything is counted, so a rejected operation leaves the queue's numbers as they
  // were.
  if (!request)
    throw platform::NamedException("AttemptToAddInvalidRequest",
                                   "Attempted to add an object that was not an NRHTTPRequest to an NRNetworkQueue");
  bool accurate;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Counted before the operation is queued. On a running queue a quick request could otherwise
    // report its end first, taking the count from 0 to -1 and missing the 0 that signals the
    // queue's end.
    requestsCount_++;
    // Read once, so that one request is added wholly in one mode even if the setting changes
    // meanwhile.
    accurate = showAccurateProgress_;
  }
  if (accurate) {
    request->buildPostBody();
    // Once the queue runs, a GET is added without a HEAD, and nothing is added to the download
    // total here for it.
    if (request->requestMethod() == "GET" && queue_->isSuspended()) {
      auto head = request->HEADRequest();
      addHEADOperation(head);
      // The dependency keeps the GET from starting until the HEAD is done; priority alone would
      // not, as several operations may run at once.
      request->addDependency(head);
      if (request->shouldResetDownloadProgress()) {
        resetProgress(downloadProgressDelegate());
        // Turned off once the shared listener has been set back, so this request's wish is carried
        // out a single time.
        request->setShouldResetDownloadProgress(false);
      }
    }
    request->buildPostBody();
    const uint64_t length = request->postLength();  // the request's lock, before the queue's
    std::lock_guard<std::mutex> g(lock_);
    totalBytesToUpload_ += length;
  } else {
    std::lock_guard<std::mutex> g(lock_);
    // Without sizes, each request stands for one unit in both directions: after three requests are
    // added to a fresh queue, both totals are 3.
    totalBytesToDownload_ += 1;
    totalBytesToUpload_ += 1;
  }
  if (request->shouldResetUploadProgress()) {
    resetProgress(uploadProgressDelegate());
    request->setShouldResetUploadProgress(false);
  }
  // The request has to report in the same mode the totals above were built in, units or bytes.
  request->setShowAccurateProgress(accurate);
  // Set before the request is queued: a running queue may start it at once, and its first reports
  // need a listener.
  request->setQueue(shared_from_this());
  queue_->addOperation(request);
}

void NRNetworkQueue::addHEADOperation(const platform::OperationPtr& operation) {
  auto request = std::dynamic_pointer_cast<NRHTTPRequest>(operation);
  if (!request) return;
  // Overwrites whatever method the request had. requestsCount_ is not raised here, unlike in
  // addOperation().
  request->setRequestMethod("HEAD");
  request->setQueuePriority(10);  // ahead of everything, the highest named priority included
  request->setShowAccurateProgress(true);
  request->setQueue(shared_from_this());
  queue_->addOperation(request);
}

// ---------------------------------------------------------------------------
// What the requests report (on the main thread)

bool NRNetworkQueue::implements(Callback callback) const {
  // The first four are answered with true even when no delegate or selector is set, because the
  // queue itself needs the finished and failed reports to keep its count. Whether the delegate
  // wants them is checked when they arrive.
  switch (callback) {
    case Callback::Started:
    case Callback::ReceivedResponseHeaders:
    case Callback::Finished:
    case Callback::Failed: return true;
    case Callback::WillRedirect: {
      // An unset selector means that no one confirms redirects.
      auto d = delegate();
      auto selector = requestWillRedirectSelector();
      return d && selector && selector.answers(*d);
    }
    case Callback::AuthenticationNeeded:
    case Callback::ProxyAuthenticationNeeded: {
      // The queue has no credentials of its own and only passes these on, so the answer is the
      // delegate's; without a delegate it is false.
      auto d = delegate();
      return d && d->implements(callback);
    }
    default: return false;
  }
}

bool NRNetworkQueue::implementsProgress(ProgressCallback callback) const {
  // The queue accepts byte amounts but no finished fraction: it works out progress itself from the
  // sums over its requests.
  return callback != ProgressCallback::SetProgress;
}

void NRNetworkQueue::requestStarted(NRHTTPRequest& request) {
  // Delegate and selector are copied out under the lock and used after it is released, so the
  // delegate's method may call the queue's own getters and setters. The strong reference keeps the
  // delegate alive during the call.
  auto d = delegate();
  auto selector = requestDidStartSelector();
  if (d && selector.answers(*d)) selector.send(*d, request);
}

void NRNetworkQueue::requestDidReceiveResponseHeaders(NRHTTPRequest& request, const platform::Dictionary& headers) {
  auto d = delegate();
  auto selector = requestDidReceiveResponseHeadersSelector();
  if (d && selector.answers(*d)) selector.send(*d, request, headers);
}

void NRNetworkQueue::requestWillRedirectToURL(NRHTTPRequest& request, const platform::URL& url) {
  auto d = delegate();
  auto selector = requestWillRedirectSelector();
  if (d && selector.answers(*d)) selector.send(*d, request, url);
}

void NRNetworkQueue::requestFinished(NRHTTPRequest& request) {
  int count;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The new value is kept from under the lock: with two requests left, one call gets 1 and the
    // other 0, so only the latter announces the queue's end.
    count = --requestsCount_;
  }
  auto d = delegate();
  auto selector = requestDidFinishSelector();
  if (d && selector.answers(*d)) selector.send(*d, request);
  // Comes after the request's own selector, so the delegate hears of the last request before it
  // hears of the queue's end.
  if (count == 0) queueFinished();
}

void NRNetworkQueue::requestFailed(NRHTTPRequest& request) {
  int count;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A failure lowers the count just as a finish does, so a queue whose requests all fail still
    // announces its end.
    count = --requestsCount_;
  }
  auto d = delegate();
  auto selector = requestDidFailSelector();
  if (d && selector.answers(*d)) selector.send(*d, request);
  if (count == 0) queueFinished();
  // Each cancelled request then fails through here in turn, so the queue
  // still hears of its end once the last one is reported.
  if (shouldCancelAllRequestsOnFailure() && requestsCount() > 0) cancelAllOperations();
}

void NRNetworkQueue::queueFinished() {
  // The delegate's method may drop the last outside reference to the queue; this one keeps it
  // alive until the method returns.
  auto keep = shared_from_this();
  auto d = delegate();
  auto selector = queueDidFinishSelector();
  // NRQueueSelector has no answers() check; a delegate of another class is passed over inside
  // send() by its dynamic_cast.
  if (d && selector) selector.send(*d, *this);
}

void NRNetworkQueue::authenticationNeededForRequest(NRHTTPRequest& request) {
  auto d = delegate();
  // Asked again here although implements() has already answered, since the delegate is held weakly
  // and may have gone or been replaced in between.
  if (d && d->implements(Callback::AuthenticationNeeded)) d->authenticationNeededForRequest(request);
}

void NRNetworkQueue::proxyAuthenticationNeededForRequest(NRHTTPRequest& request) {
  auto d = delegate();
  if (d && d->implements(Callback::ProxyAuthenticationNeeded)) d->proxyAuthenticationNeededForRequest(request);
}

void NRNetworkQueue::requestDidReceiveBytes(NRHTTPRequest&, int64_t bytes) {
  std::shared_ptr<NRProgressDelegate> listener;
  uint64_t soFar, total;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Sum and total are read under the same lock, so the listener gets a matching pair; it is
    // called only after the lock is released.
    bytesDownloadedSoFar_ += static_cast<uint64_t>(bytes);
    soFar = bytesDownloadedSoFar_;
    total = totalBytesToDownload_;
    listener = downloadProgressDelegate_.lock();
  }
  if (listener) NRHTTPRequest::updateProgressIndicator(listener, soFar, total);
}

void NRNetworkQueue::requestDidSendBytes(NRHTTPRequest&, int64_t bytes) {
  std::shared_ptr<NRProgressDelegate> listener;
  uint64_t soFar, total;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The cast wraps a negative amount and the unsigned addition wraps it back: 5000 sent and then
    // -2000 leaves 3000.
    bytesUploadedSoFar_ += static_cast<uint64_t>(bytes);  // a withdrawal is a negative amount
    soFar = bytesUploadedSoFar_;
    total = totalBytesToUpload_;
    listener = uploadProgressDelegate_.lock();
  }
  if (listener) NRHTTPRequest::updateProgressIndicator(listener, soFar, total);
}

void NRNetworkQueue::requestIncrementDownloadSizeBy(NRHTTPRequest&, int64_t amount) {
  std::lock_guard<std::mutex> g(lock_);
  // Only the total moves, and a negative amount lowers it by the same wrapping addition. The
  // listener sees the new total with the next bytes reported.
  totalBytesToDownload_ += static_cast<uint64_t>(amount);
}

void NRNetworkQueue::requestIncrementUploadSizeBy(NRHTTPRequest&, int64_t amount) {
  std::lock_guard<std::mutex> g(lock_);
  // Adds to what addOperation() entered for the request: its body length in accurate mode,
  // otherwise one unit.
  totalBytesToUpload_ += static_cast<uint64_t>(amount);
}

// ---------------------------------------------------------------------------
// Properties

// NOLINTBEGIN(bugprone-macro-parentheses): Type is a type name.
#define NR_QUEUE_PROPERTY(Type, getter, setter, field) \
  Type NRNetworkQueue::getter() const {                \
    std::lock_guard<std::mutex> g(lock_);              \
    return field;                                      \
  }                                                    \
  void NRNetworkQueue::setter(Type value) {            \
    std::lock_guard<std::mutex> g(lock_);              \
    field = std::move(value);                          \
  }
// Each line defines a getter that returns a copy and a setter that replaces the value, both under
// lock_. Code that already holds lock_ must use the field directly, as the mutex is not recursive.
// Setting a byte counter does not inform the progress listener.
NR_QUEUE_PROPERTY(NRRequestSelector, requestDidStartSelector, setRequestDidStartSelector, requestDidStartSelector_)
NR_QUEUE_PROPERTY(NRHeadersSelector, requestDidReceiveResponseHeadersSelector,
                  setRequestDidReceiveResponseHeadersSelector, requestDidReceiveResponseHeadersSelector_)
NR_QUEUE_PROPERTY(NRRedirectSelector, requestWillRedirectSelector, setRequestWillRedirectSelector,
                  requestWillRedirectSelector_)
NR_QUEUE_PROPERTY(NRRequestSelector, requestDidFinishSelector, setRequestDidFinishSelector, requestDidFinishSelector_)
NR_QUEUE_PROPERTY(NRRequestSelector, requestDidFailSelector, setRequestDidFailSelector, requestDidFailSelector_)
NR_QUEUE_PROPERTY(NRQueueSelector, queueDidFinishSelector, setQueueDidFinishSelector, queueDidFinishSelector_)
NR_QUEUE_PROPERTY(uint64_t, bytesUploadedSoFar, setBytesUploadedSoFar, bytesUploadedSoFar_)
NR_QUEUE_PROPERTY(uint64_t, totalBytesToUpload, setTotalBytesToUpload, totalBytesToUpload_)
NR_QUEUE_PROPERTY(uint64_t, bytesDownloadedSoFar, setBytesDownloadedSoFar, bytesDownloadedSoFar_)
NR_QUEUE_PROPERTY(uint64_t, totalBytesToDownload, setTotalBytesToDownload, totalBytesToDownload_)
NR_QUEUE_PROPERTY(bool, shouldCancelAllRequestsOnFailure, setShouldCancelAllRequestsOnFailure,
                  shouldCancelAllRequestsOnFailure_)
NR_QUEUE_PROPERTY(bool, showAccurateProgress, setShowAccurateProgress, showAccurateProgress_)
NR_QUEUE_PROPERTY(platform::Dictionary, userInfo, setUserInfo, userInfo_)
#undef NR_QUEUE_PROPERTY
// NOLINTEND(bugprone-macro-parentheses)

int NRNetworkQueue::requestsCount() const {
  // Takes the lock itself, so requestFailed() can call it only after its own locked block has
  // ended.
  std::lock_guard<std::mutex> g(lock_);
  return requestsCount_;
}

std::shared_ptr<NRHTTPRequestDelegate> NRNetworkQueue::delegate() const {
  std::lock_guard<std::mutex> g(lock_);
  // Gives null once the delegate has been destroyed, which callers treat like having none;
  // requests are still counted then.
  return delegate_.lock();
}

void NRNetworkQueue::setDelegate(const std::shared_ptr<NRHTTPRequestDelegate>& delegate) {
  std::lock_guard<std::mutex> g(lock_);
  // The caller has to keep the delegate alive, or its selectors silently stop being called.
  delegate_ = delegate;
}

std::shared_ptr<NRProgressDelegate> NRNetworkQueue::uploadProgressDelegate() const {
  std::lock_guard<std::mutex> g(lock_);
  return uploadProgressDelegate_.lock();
}

void NRNetworkQueue::setUploadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate) {
  {
    std::lock_guard<std::mutex> g(lock_);
    uploadProgressDelegate_ = delegate;
  }
  // Outside the lock because it calls the listener; a null delegate just clears the field. The
  // byte counters stay as they are, so the next report shows the queue's running sums, not a fresh
  // start.
  resetProgress(delegate);
}

std::shared_ptr<NRProgressDelegate> NRNetworkQueue::downloadProgressDelegate() const {
  std::lock_guard<std::mutex> g(lock_);
  return downloadProgressDelegate_.lock();
}

void NRNetworkQueue::setDownloadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate) {
  {
    std::lock_guard<std::mutex> g(lock_);
    downloadProgressDelegate_ = delegate;
  }
  // As for uploads, the listener is called after the lock is released and the download counters
  // are kept.
  resetProgress(delegate);
}
