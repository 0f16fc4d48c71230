// The request's life: creation, the shared queue and network thread, the
// steps from start to the last callback, the status timer with its time-outs
// and retries, failure, cancellation, the callbacks on the main thread, the
// network-activity indicator, and copies.

#include "http/NRHTTPRequest.h"

#include <cassert>

#include "http/internal/NRDeferredReports.h"
#include "http/internal/NRErrors.h"
#include "http/internal/NRHTTPRequestAuthState.h"
#include "http/internal/NRHTTPRequestState.h"
#include "http/internal/NRThrottle.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/net/URLError.h"
#include "platform/ui/Application.h"

using platform::Clock;
using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::HTTPReadStream;
using platform::RunLoop;
using platform::URL;

namespace nr_internal {

Shared& shared() {
  // The one instance is built on first use and never destroyed, so the network thread can still
  // reach it while the process is exiting.
  static platform::NeverDestroyed<Shared> instance;
  return *instance;
}

platform::ClockPtr Shared::currentClock() {
  // Without a clock set, the real one is used. classLock is not recursive, so this must not be
  // called while holding it.
  std::lock_guard<std::mutex> g(classLock);
  return clock ? clock : Clock::real();
}

namespace {

// The shared error objects of codes 2, 3, 4, 5 and 9.
const ErrorPtr& sharedError(long code) {
  static platform::NeverDestroyed<std::vector<ErrorPtr>> errors(std::vector<ErrorPtr>{
      makeError(kNRRequestTimedOutErrorType, "The request timed out"),
      makeError(kNRAuthenticationErrorType, "Authentication needed"),
      makeError(kNRRequestCancelledErrorType, "The request was cancelled"),
      makeError(kNRUnableToCreateRequestErrorType, "Unable to create request (bad url?)"),
      makeError(kNRTooMuchRedirectionErrorType, "The request failed because it redirected too many times"),
  });
  switch (code) {
    case kNRRequestTimedOutErrorType: return (*errors)[0];
    case kNRAuthenticationErrorType: return (*errors)[1];
    case kNRRequestCancelledErrorType: return (*errors)[2];
    case kNRUnableToCreateRequestErrorType: return (*errors)[3];
    // Any code but the four above gets the redirection error, so callers must pass only the five
    // codes listed.
    default: return (*errors)[4];
  }
}

}  // namespace

ErrorPtr requestError(long code) { return sharedError(code); }

// Runs on the main thread: when already there, at once, or once the request
// entry point under way has unlocked; from another thread, handed over once
// the entry point under way there has unlocked (NRDeferredReports.h).
void onMain(std::function<void()> fn) {
  if (!platform::Thread::isMainThread()) {
    NRDeferredReports::toMain(std::move(fn));
  } else if (!NRDeferredReports::defer(fn)) {
    fn();
  }
}

// Runs on the main thread on a later turn of its loop; from another thread in
// order with the reports handed over there (NRDeferredReports.h).
void mainThreadWork(std::function<void()> fn) {
  if (platform::Thread::isMainThread()) {
    platform::performOnMain(std::move(fn), false);
  } else {
    NRDeferredReports::toMain(std::move(fn));
  }
}

}  // namespace nr_internal

using nr_internal::mainThreadWork;
using nr_internal::onMain;
using nr_internal::shared;

bool NRHTTPRequestDelegate::implements(Callback callback) const {
  // The default answer covers five callbacks; a delegate that handles another one must override
  // this too, or it counts as not implementing it.
  switch (callback) {
    case Callback::Started:
    case Callback::ReceivedResponseHeaders:
    case Callback::Redirected:
    case Callback::Finished:
    case Callback::Failed: return true;
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Creation

NRHTTPRequest::NRHTTPRequest(std::optional<URL> url)
    : s_(std::make_unique<State>()), a_(std::make_unique<AuthState>()) {
  s_->url = std::move(url);
  // The default is read once, here: changing it later does not reach requests that already exist.
  timeOutSeconds_ = shared().defaultTimeOutSeconds.load();
}

NRHTTPRequestPtr NRHTTPRequest::requestWithURL(std::optional<URL> url) {
  return std::make_shared<NRHTTPRequest>(std::move(url));
}

NRHTTPRequestPtr NRHTTPRequest::makeRequest(std::optional<URL> url) const {
  return std::make_shared<NRHTTPRequest>(std::move(url));
}

NRHTTPRequest::~NRHTTPRequest() {
  // No shared owner is left by now, so should cancelLoad() lead to failWithError(),
  // weak_from_this() gives nothing and the error is only recorded. The blocks go last and are
  // handed to the main thread if this is another one.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  authenticationNeeded_ = 0;
  s_->request.reset();
  cancelLoad();
  redirectURL_.reset();
  if (s_->statusTimer) s_->statusTimer->invalidate();
  releaseBlocksOnMainThread();
}

// ---------------------------------------------------------------------------
// Class-level objects

const platform::OperationQueuePtr& NRHTTPRequest::sharedQueue() {
  static platform::NeverDestroyed<platform::OperationQueuePtr> queue([] {
    auto q = platform::OperationQueue::create("NRHTTPRequest shared queue");
    q->setMaxConcurrentOperationCount(4);
    return q;
  }());
  return *queue;
}

const platform::ThreadPtr& NRHTTPRequest::threadForRequest(const NRHTTPRequest&) {
  auto& sh = shared();
  // The atomic pointer is a quick check without the lock. It is set last, after the thread is
  // stored and its first job handed over, so a caller that sees it can read networkThread
  // unlocked. The second check, under the lock, keeps two first callers from starting two threads.
  if (!sh.networkThreadRaw.load()) {
    std::lock_guard<std::mutex> g(sh.classLock);
    if (!sh.networkThread) {
      // The thread's loop runs in the default mode for good.
      sh.networkThread = platform::Thread::start("NRHTTPRequest");
      // Before any request runs there: its reports to the main thread go
      // over once per turn of its loop.
      sh.networkThread->perform([] { nr_internal::NRDeferredReports::batchEachTurn(); }, false,
                                platform::kDefaultRunLoopMode);
      sh.networkThreadRaw = sh.networkThread.get();
    }
  }
  return sh.networkThread;
}

double NRHTTPRequest::defaultTimeOutSeconds() { return shared().defaultTimeOutSeconds.load(); }
void NRHTTPRequest::setDefaultTimeOutSeconds(double seconds) { shared().defaultTimeOutSeconds = seconds; }

platform::ClockPtr NRHTTPRequest::clock() { return shared().currentClock(); }
void NRHTTPRequest::setClock(platform::ClockPtr clock) {
  {
    // Each lock has its own scope, so expirePersistentConnections() runs with neither held here;
    // reading the clock takes classLock, which is not recursive.
    std::lock_guard<std::mutex> g(shared().classLock);
    shared().clock = std::move(clock);
  }
  // Expiry dates of the old clock mean nothing on the new one: idle connections go now.
  {
    std::lock_guard<std::recursive_mutex> g(shared().poolLock);
    for (const auto& c : shared().pool)
      if (!c->request) c->expires = platform::Clock::TimePoint::min();
  }
  expirePersistentConnections();
}

uint64_t NRHTTPRequest::maxInflatedResponseLength() { return shared().maxInflatedResponseLength.load(); }
void NRHTTPRequest::setMaxInflatedResponseLength(uint64_t length) { shared().maxInflatedResponseLength = length; }

bool NRHTTPRequest::isMultitaskingSupported() {
  return platform::Application::sharedApplication()->isMultitaskingSupported();
}

// ---------------------------------------------------------------------------
// Network-activity indicator

bool NRHTTPRequest::isNetworkInUse() {
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  return shared().runningRequestCount != 0;
}

void NRHTTPRequest::setShouldUpdateNetworkActivityIndicator(bool update) {
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  shared().shouldUpdateNetworkActivityIndicator = update;
}

void NRHTTPRequest::showNetworkActivityIndicator() {
  platform::Application::sharedApplication()->setNetworkActivityIndicatorVisible(true);
}

void NRHTTPRequest::hideNetworkActivityIndicator() {
  platform::Application::sharedApplication()->setNetworkActivityIndicatorVisible(false);
}

void NRHTTPRequest::hideNetworkActivityIndicatorAfterDelay() {
  // One delayed hide at a time, moved on by each later request: requests one
  // after the other do not pile up timers on the main loop.
  static platform::NeverDestroyed<platform::TimerPtr> pending;
  auto clk = clock();
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  // Requests ending at 0 s and at 0.3 s share one timer, which is moved from 0.5 s to 0.8 s. A
  // timer that has fired or that belongs to another clock is not moved; a new one is made.
  if (*pending && (*pending)->isValid() && (*pending)->clock() == clk) {
    (*pending)->setFireDate(clk->deadlineAfter(Clock::seconds(0.5)));
    return;
  }
  *pending = RunLoop::main().performAfter(
      Clock::seconds(0.5), [] { hideNetworkActivityIndicatorIfNeeeded(); }, clk);
}

void NRHTTPRequest::hideNetworkActivityIndicatorIfNeeeded() {
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  // The count is looked at again after the delay: a request that began in the meantime keeps the
  // indicator on.
  if (shared().runningRequestCount == 0) hideNetworkActivityIndicator();
}

// ---------------------------------------------------------------------------
// Starting

void NRHTTPRequest::startAsynchronous() { sharedQueue()->addOperation(self()); }

void NRHTTPRequest::start() {
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    if (s_->finished) return;  // never restarted
    s_->inProgress = true;
  }
  markExecuting();
  std::weak_ptr<NRHTTPRequest> weak = self();
  // The job holds a strong reference, so the request lives until main() has run even if the caller
  // lets go of it. Returning from here does not mean that anything was sent.
  threadForRequest(*this)->perform([me = self()] { me->main(); }, false, platform::kDefaultRunLoopMode);
}

void NRHTTPRequest::startSynchronous() {
  std::string mode;
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    if (s_->finished) return;
    s_->isSynchronous = true;
    // With a mode of its own, the wait below serves this request: timers and sources that other
    // code put on this thread's loop in the default mode alone do not fire meanwhile.
    s_->runLoopMode = std::string(kNRHTTPRequestRunLoopMode);
    s_->inProgress = true;
    mode = s_->runLoopMode;
  }
  auto keep = self();
  if (!isCancelled() && !complete()) {
    main();
    // main() runs on the calling thread and may only have started the work; the loop is then run
    // until stream events and the status timer bring the request to its end. complete() is checked
    // after each pass, since one pass may handle just one event.
    while (!complete()) {
      if (RunLoop::current().runMode(mode, Clock::kForever) != platform::RunResult::Finished) continue;
      // This thread's loop cannot run (it has said why): nothing would ever answer.
      failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType, "Unable to run the run loop"));
      break;
    }
  }
  s_->inProgress = false;
}

bool NRHTTPRequest::isExecuting() const { return s_->inProgress.load(); }
bool NRHTTPRequest::isFinished() const { return s_->finished.load(); }

bool NRHTTPRequest::isCancelled() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->cancelled;
}

bool NRHTTPRequest::isMainRequestHEAD() const { return s_->hasMainRequest; }

void NRHTTPRequest::main() {
  // Cancelled before it got here (a queued request that its queue starts only
  // so that it finishes): it sends nothing and tells no one it started. It
  // ends as cancelled, the cancel reported once, whether this or the cancel's
  // own turn on this thread comes first.
  if (platform::Operation::isCancelled()) {
    cancelOnRequestThread();
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    // Still in progress when the cancel's turn came before start(): failWithError() found nothing
    // running and left the finishing to this line. In the other order failWithError() has already
    // finished it.
    if (s_->inProgress) markAsFinished();
    return;
  }
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  // Locals go in reverse order: the lock, declared after the reports, is released before they are
  // delivered. Swapping the two would run listeners under the lock.
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  auto keep = self();
  // From here on performOnRequestThread() brings work to this loop; for a synchronous request it
  // is the caller's own.
  s_->loop = RunLoop::currentPtr();

  // Background execution: the task is held on the main thread until the request ends.
  if (isMultitaskingSupported() && shouldContinueWhenAppEntersBackground_ && s_->backgroundTask == 0) {
    // backgroundTask is 0 before any task, all ones while one is being begun, then the system's id
    // or the invalid id. Anything but 0 keeps a second pass through main() from beginning another.
    s_->backgroundTask = ~uint64_t(0);  // being begun
    std::weak_ptr<NRHTTPRequest> weak = keep;
    mainThreadWork([weak] {
      auto me = weak.lock();
      if (!me) return;
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      // The request may have ended before the main thread got here; a task begun now would have no
      // one left to end it.
      if (me->s_->finished) {
        me->s_->backgroundTask = platform::kInvalidBackgroundTask;
        return;
      }
      auto app = platform::Application::sharedApplication();
      me->s_->backgroundTask = app->beginBackgroundTask([weak] {
        auto r = weak.lock();
        if (!r) return;
        uint64_t task;
        {
          std::lock_guard<std::recursive_mutex> g2(r->cancelledLock_);
          // Taking the id out under the lock lets only one side end the task, either this expiry
          // handler or markAsFinished().
          task = std::exchange(r->s_->backgroundTask, platform::kInvalidBackgroundTask);
        }
        if (task != platform::kInvalidBackgroundTask)
          platform::Application::sharedApplication()->endBackgroundTask(task);
        r->cancel();
      });
    });
  }

  // An error can come before the start, such as addFile() with a missing path. It was reported
  // then, but a request not yet in progress was not marked finished; that is made up for here,
  // without a second report.
  if (s_->error) {
    s_->complete = true;
    markAsFinished();
    return;
  }
  s_->complete = false;
  s_->didUseCachedResponse = false;

  if (!s_->url) {
    failWithError(nr_internal::requestError(kNRUnableToCreateRequestErrorType));
    return;
  }
  // A HEAD request made for another one carries no body. Building can fail, for instance on a form
  // text that its encoding cannot write.
  if (!s_->hasMainRequest) {
    buildPostBody();
    if (s_->error) return;
  }

  auto message = platform::HTTPMessage::createRequest(
      s_->requestMethod, *s_->url,
      useHTTPVersionOne_ ? platform::HTTPVersion::HTTP1_0 : platform::HTTPVersion::HTTP1_1);
  s_->request = std::move(message);
  if (!s_->request) {
    failWithError(nr_internal::requestError(kNRUnableToCreateRequestErrorType));
    return;
  }

  if (auto mainRequest = s_->mainRequest.lock()) mainRequest->buildRequestHeaders();
  buildRequestHeaders();
  // The cache is asked once the headers are built, but before the authorization header and the
  // proxies are dealt with; an answer from it ends the start here.
  if (answerFromCacheBeforeConnecting()) return;

  applyAuthorizationHeader();

  // The message takes the headers as they are; a name or value that would
  // break the message (CR or LF in a value) fails the request.
  for (const auto& [name, value] : s_->requestHeaders) {
    if (!s_->request->setHeaderField(name, value)) {
      failWithError(nr_internal::makeError(
          kNRUnableToCreateRequestErrorType, "Unable to create request (bad url?)", nullptr,
          platform::format("The header field '%@' has a name that is not a token or a value with a line break", name)));
      return;
    }
  }

  if (configureProxies()) startRequest();
}

void NRHTTPRequest::startRequest() {
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  // Reached from main() and again for each retry, so what belongs to a single attempt is reset
  // below.
  if (s_->cancelled) return;
  auto keep = self();

  std::weak_ptr<NRHTTPRequest> weak = keep;
  // With no delegate, block or queue there is no one to tell, which saves a trip to the main
  // thread.
  if (s_->delegate.lock() || s_->startedBlock || s_->queue)
    onMain([weak] {
      auto me = weak.lock();
      if (!me) return;
      {
        std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
        // Asked again on the main thread, as the request may have failed since; a HEAD request
        // made for another one does not announce its start.
        if (me->s_->error || me->s_->hasMainRequest) return;
      }
      me->callDelegates([](NRHTTPRequest& r) {
        r.tellListeners(r.didStartSelector(), &State::startedBlock, NRHTTPRequestDelegate::Callback::Started,
                        &NRHTTPRequestQueueListener::requestStarted);
      });
    });

  s_->downloadComplete = false;
  s_->complete = false;
  s_->totalBytesRead = 0;
  s_->lastBytesRead = 0;
  // After a redirect the count is above 0, so originalURL() keeps the URL of the first leg.
  if (redirectCount_ == 0) s_->originalURL = s_->url;
  // The test needs the old total, so this comes before the counters are zeroed; otherwise a
  // repeated upload would leave the earlier attempt's progress standing.
  if (s_->totalBytesSent > 0) removeUploadProgressSoFar();
  s_->lastBytesSent = 0;
  s_->totalBytesSent = 0;
  s_->uploadBufferSize = 0;  // learnt again for this attempt
  s_->contentLength = 0;
  s_->responseHeaders = Dictionary();
  s_->responseHeader.reset();
  s_->haveReadResponseHeaders = false;
  s_->fileOutputOpened = false;
  s_->resumeAppend = false;
  s_->resumeComplete = false;
  s_->finalResponseData = Data();
  if (downloadDestinationPath_.empty()) s_->rawResponseData.emplace();

  // A stream left by an earlier attempt goes first (a retry, a new connection).
  if (s_->readStream) destroyReadStream();

  if (!createReadStream()) {
    failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
    return;
  }
  // Expired connections go first, so that the next line does not attach to one of them.
  expirePersistentConnections();
  attachToPersistentConnection();
  // While throttling holds requests back, the stream waits unscheduled.
  if (!nr_internal::throttleHoldsBack()) scheduleReadStream();

  platform::HTTPReadStreamPtr stream = s_->readStream;
  bool opened = stream->open();
  if (opened) {
    // The stream that last used the pooled connection is done with now.
    if (!s_->hasMainRequest) resetProgressAtStart();
    auto clk = clock();
    // Starts the time-out afresh for this attempt; the old value would make a retry time out again
    // at its first check.
    s_->lastActivityTime = clk->now();
    // The earlier attempt's timer is stopped, so that one timer runs per request. The new one
    // checks four times a second and holds only a weak reference: it must not keep the request
    // alive, and it stops itself once the request is gone.
    if (s_->statusTimer) s_->statusTimer->invalidate();
    s_->statusTimer = platform::Timer::create(
        Clock::seconds(0.25), true,
        [weak](platform::Timer& timer) {
          auto me = weak.lock();
          if (!me) {
            timer.invalidate();
            return;
          }
          me->updateStatus();
        },
        clk);
    s_->loop->addTimer(s_->statusTimer, s_->runLoopMode);
  } else {
    // Cleared first, so that failWithError() does not give a connection that would not open a new
    // expiry date for reuse.
    s_->connectionCanBeReused = false;
    destroyReadStream();
    failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
  }
}

// ---------------------------------------------------------------------------
// Stream events and the status timer

void NRHTTPRequest::handleNetworkEvent(unsigned event) {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  if (s_->complete || s_->cancelled) return;
  auto keep = self();
  if (event & HTTPReadStream::kEndEncountered) {
    handleStreamComplete();
  } else if (event & HTTPReadStream::kErrorOccurred) {
    handleStreamError();
  } else if (event & HTTPReadStream::kHasBytesAvailable) {
    handleBytesAvailable();
  }
  performThrottling();
  // What comes next is decided under the lock but done after unlocking, as confirming a redirect
  // or finding credentials may involve listeners that take locks of their own. A redirect wins
  // over authentication, so at most one of the two is true, and neither is while the answer is
  // still coming in.
  bool continueWithRedirect = s_->downloadComplete && !s_->error && needsRedirect_;
  bool continueWithAuthentication = s_->downloadComplete && !s_->error && !needsRedirect_ && authenticationNeeded_ != 0;
  lock.unlock();
  if (continueWithRedirect) {
    if (willAskDelegateToConfirmRedirect()) {
      askDelegateToConfirmRedirect();
    } else {
      performRedirect();
    }
  } else if (continueWithAuthentication) {
    attemptToApplyCredentialsAndResume();
  }
}

void NRHTTPRequest::updateStatus() {
  // The check may end the request; its timer is then stopped at once. After a retry the request is
  // still in progress, and the timer that startRequest() made goes on.
  checkRequestStatus();
  if (!s_->inProgress.load()) {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    if (s_->statusTimer) s_->statusTimer->invalidate();
  }
}

void NRHTTPRequest::checkRequestStatus() {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::unique_lock<std::recursive_mutex> lock(cancelledLock_);
  if (s_->complete || s_->cancelled) return;
  auto keep = self();
  performThrottling();
  if (shouldTimeOut()) {
    // With 2 retries allowed there are three attempts in all. retryCount also counts a retry after
    // a lost connection, which uses up one of them.
    if (s_->retryCount < numberOfTimesToRetryOnTimeout_) {
      if (!updatePartialDownloadSize()) return;
      if (s_->partialDownloadSize > 0 && s_->request) {
        // Asks only for what is lacking: with a partial download of 4096 bytes the header is
        // "bytes=4096-". Positions count from 0, so the first missing byte is number 4096. It goes
        // on the existing message, which startRequest() does not rebuild.
        s_->request->setHeaderField("Range", platform::format("bytes=%llu-", s_->partialDownloadSize));
        s_->rangeSent = true;
      }
      s_->retryCount++;
      unscheduleReadStream();
      // The silent connection is not reused: the next attempt opens another.
      s_->connectionCanBeReused = false;
      freeConnectionOnFailure(kNRRequestTimedOutErrorType);
      s_->connectionInfo.reset();
      destroyReadStream();
      lock.unlock();
      startRequest();
      return;
    }
    failWithError(nr_internal::requestError(kNRRequestTimedOutErrorType));
    cancelLoad();
    s_->complete = true;
    return;
  }
  if (s_->readStream && s_->postLength > 0) {
    s_->lastBytesSent = s_->totalBytesSent;
    s_->totalBytesSent = s_->readStream->requestBytesWritten();
    // Only growth counts as activity, so an upload that stalls times out although the timer keeps
    // looking at it.
    if (s_->totalBytesSent > s_->lastBytesSent) s_->lastActivityTime = clock()->now();
  }
  updateProgressIndicators();
}

bool NRHTTPRequest::shouldTimeOut() {
  // A stream that throttling holds back unscheduled is not waiting for the server, so its time
  // does not count. A limit of 0 or less means none.
  if (!s_->readStream || !s_->readStreamIsScheduled || !s_->lastActivityTime || timeOutSeconds_ <= 0) return false;
  double elapsed = Clock::toSeconds(clock()->now() - *s_->lastActivityTime);
  if (elapsed <= timeOutSeconds_) return false;
  // With a limit of 10 s, a request without a body times out once 10 s have passed, and so does
  // one that has sent more than its first buffer. One still within that buffer, or whose buffer
  // size is not known yet, gets 15 s.
  if (s_->postLength == 0) return true;
  if (s_->uploadBufferSize != 0 && s_->totalBytesSent > s_->uploadBufferSize) return true;
  // A body whose first buffer the system is still taking gets longer.
  return elapsed > 1.5 * timeOutSeconds_;
}

namespace {

bool isLostConnection(const platform::Error& e) {
  if (e.domain() == platform::kPOSIXErrorDomain) return e.code() == 57 || e.code() == 32;
  return e.domain() == platform::kCFNetworkErrorDomain && e.code() == platform::kURLErrorNetworkConnectionLost;
}

}  // namespace

void NRHTTPRequest::handleStreamError() {
  ErrorPtr underlying = s_->readStream ? s_->readStream->error() : nullptr;
  // The request has failed already and keeps its first error; only the load is wound up.
  if (s_->error) {
    cancelLoad();
    checkRequestStatus();
    return;
  }
  // A lost connection is tried once more on a new one, but only while no
  // byte of the answer has come: after that the server has seen the request,
  // and the body would reach the listeners twice.
  bool nothingReceived =
      s_->totalBytesRead == 0 && !s_->haveReadResponseHeaders && !(s_->readStream && s_->readStream->responseHeader());
  if (underlying && isLostConnection(*underlying) && s_->retryCount == 0 && nothingReceived) {
    retryUsingNewConnection();
    return;
  }
  std::string description = "A connection failure occurred";
  // SSL errors in this range get a hint at likely causes in the message; the system's own error
  // goes along as the underlying one.
  if (underlying && underlying->domain() == platform::kOSStatusErrorDomain && underlying->code() >= -9818 &&
      underlying->code() <= -9800) {
    description = platform::format(
        "%@: SSL problem (Possible causes may include a bad/expired/self-signed certificate, clock set to wrong date)",
        description);
  }
  cancelLoad();
  failWithError(nr_internal::makeError(kNRConnectionFailureErrorType, description, underlying));
  checkRequestStatus();
}

void NRHTTPRequest::retryUsingNewConnection() {
  // The flag is up only during cancelLoad(), so that the clean-up can tell a retry from an end.
  s_->willRetryRequest = true;
  s_->connectionCanBeReused = false;
  cancelLoad();
  s_->willRetryRequest = false;
  {
    std::lock_guard<std::recursive_mutex> g(shared().poolLock);
    // The connection leaves the pool altogether, so startRequest() cannot be given it again. Both
    // links are cut, the connection's to this request and the request's to it.
    if (s_->connectionInfo) {
      s_->connectionInfo->request.reset();
      std::erase(shared().pool, s_->connectionInfo);
    }
    s_->connectionInfo.reset();
  }
  s_->retryCount++;
  startRequest();
}

bool NRHTTPRequest::retryUsingNewConnectionOnce() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // The count is shared with time-outs and lost connections, so a request already retried for one
  // of those reasons gets no further try here.
  if (s_->retryCount != 0) return false;
  retryUsingNewConnection();
  return true;
}

// ---------------------------------------------------------------------------
// Completion, failure, cancellation

void NRHTTPRequest::requestFinished() {
  bool pacFileRequest;
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    // A failed request reports its failure instead, and a HEAD request made for another one
    // reports no success of its own.
    if (s_->error || s_->hasMainRequest) return;
    pacFileRequest = isPACFileRequest_;
  }
  // Told after unlocking: on the main thread the report runs at once, and its
  // listeners (a resource's page among them) take locks that come before this
  // one. A proxy script's request tells its parent at once, on its own thread.
  if (pacFileRequest) {
    reportFinished();
    return;
  }
  onMain([me = self()] { me->reportFinished(); });
}

void NRHTTPRequest::reportFinished() {
  callDelegates([](NRHTTPRequest& r) {
    r.tellListeners(r.didFinishSelector(), &State::completionBlock, NRHTTPRequestDelegate::Callback::Finished,
                    &NRHTTPRequestQueueListener::requestFinished);
  });
}

void NRHTTPRequest::reportFailure() {
  callDelegates([](NRHTTPRequest& r) {
    r.tellListeners(r.didFailSelector(), &State::failureBlock, NRHTTPRequestDelegate::Callback::Failed,
                    &NRHTTPRequestQueueListener::requestFailed);
  });
}

void NRHTTPRequest::tellListeners(const NRRequestSelector& selector, Block State::*blockMember,
                                  NRHTTPRequestDelegate::Callback callback,
                                  void (NRHTTPRequestQueueListener::*queueCall)(NRHTTPRequest&)) {
  auto d = delegate();
  Block block;
  std::shared_ptr<NRHTTPRequestQueueListener> q;
  {
    // The block and the queue are copied under the lock and called after it is released, so a
    // callback may replace the block or clear the listeners while it runs. The delegate is told
    // first, then the block, then the queue.
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    block = (*s_).*blockMember;
    q = s_->queue;
  }
  if (d && selector.answers(*d)) selector.send(*d, *this);
  if (block) block();
  if (q && q->implements(callback)) ((*q).*queueCall)(*this);
}

void NRHTTPRequest::callDelegates(const std::function<void(NRHTTPRequest&)>& fn) { fn(*this); }

void NRHTTPRequest::markAsFinished() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  auto keep = self();
  s_->request.reset();
  dropAuthentication();
  // Progress goes down before finished goes up, so there is no moment at which both are set for
  // isExecuting() and isFinished(), which take no lock.
  s_->inProgress = false;
  s_->finished = true;
  if (s_->backgroundTask != 0) {
    std::weak_ptr<NRHTTPRequest> weak = keep;
    // The beginning and the ending of the task both run on the main thread, in the order handed
    // over. If the request finished before the begin ran, that job began nothing; the id found
    // here is then the invalid one and is left alone.
    mainThreadWork([weak] {
      auto me = weak.lock();
      if (!me) return;
      uint64_t task;
      {
        std::lock_guard<std::recursive_mutex> g2(me->cancelledLock_);
        task = std::exchange(me->s_->backgroundTask, platform::kInvalidBackgroundTask);
      }
      if (task != platform::kInvalidBackgroundTask && task != ~uint64_t(0))
        platform::Application::sharedApplication()->endBackgroundTask(task);
    });
  }
  markFinished();
}

void NRHTTPRequest::failWithError(const ErrorPtr& theError) {
  NRHTTPRequestPtr keep;
  std::shared_ptr<NRHTTPRequest> mainRequest;
  bool pacFileRequest;
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    s_->complete = true;
    // While the request is being destroyed there is no one left to tell.
    keep = std::static_pointer_cast<NRHTTPRequest>(weak_from_this().lock());
    if (!keep) {
      if (!s_->error) s_->error = theError;
      return;
    }
    // With an authentication or a redirection error the server did answer, so connection and
    // stream are not given up here as they are for other errors.
    if (theError && theError->code() != kNRAuthenticationErrorType &&
        theError->code() != kNRTooMuchRedirectionErrorType) {
      freeConnectionOnFailure(theError->code());
      destroyReadStream();
    }
    if (s_->connectionCanBeReused && s_->connectionInfo) {
      std::lock_guard<std::recursive_mutex> pg(shared().poolLock);
      s_->connectionInfo->expires = clock()->deadlineAfter(Clock::seconds(persistentConnectionTimeoutSeconds_));
    }
    // A stored response may stand in for the failure; the error is then neither kept nor reported.
    if (answerFromCacheAfterFailure(theError)) return;
    // The first error stays. That is why cancelOnRequestThread() calls this before it sets
    // cancelled: the other way round, the cancel error would be dropped here.
    if (s_->cancelled || s_->error) return;
    s_->error = theError;
    mainRequest = s_->mainRequest.lock();
    pacFileRequest = isPACFileRequest_;
  }
  // The rest after unlocking: the main request's lock is not this one's to
  // take inside its own. On the main thread (and for a proxy script's request
  // on its own) the report waits for the entry point under way to unlock
  // (NRDeferredReports.h), as its listeners take locks before this one.
  NRHTTPRequestPtr reporter = keep;
  if (mainRequest) {
    std::lock_guard<std::recursive_mutex> mg(mainRequest->cancelledLock_);
    // A HEAD request's failure is told in the main request's name, so the error is stored there
    // too, where its listeners will look for it.
    mainRequest->s_->error = theError;
    reporter = mainRequest;
  }
  std::function<void()> report = [reporter] { reporter->reportFailure(); };
  if (!pacFileRequest) {
    onMain(std::move(report));
  } else if (!nr_internal::NRDeferredReports::defer(report)) {
    report();
  }
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // Before start() the request is not in progress; the finishing then waits until main() finds the
  // error.
  if (s_->inProgress) markAsFinished();
}

void NRHTTPRequest::cancel() {
  // Marks the operation at once, which main() checks first. The rest is done on the request's
  // thread, in turn with its stream events, so the request may not have ended yet when cancel()
  // returns.
  platform::Operation::cancel();
  auto me = self();
  performOnRequestThread([me] { me->cancelOnRequestThread(); });
}

void NRHTTPRequest::performOnRequestThread(std::function<void()> fn) {
  std::shared_ptr<RunLoop> loop;
  std::string mode;
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    loop = s_->loop;
    mode = s_->runLoopMode;
  }
  // No loop is known until main() has run, and a loop may turn the job down; the network thread
  // then takes it. The function is not moved here, as it is still needed if this fails.
  if (loop && loop->perform(fn, mode)) return;
  threadForRequest(*this)->perform(std::move(fn), false, platform::kDefaultRunLoopMode);
}

void NRHTTPRequest::cancelOnRequestThread() {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (s_->cancelled || s_->complete) return;
  auto keep = self();
  failWithError(nr_internal::requestError(kNRRequestCancelledErrorType));
  s_->complete = true;
  cancelLoad();
  s_->cancelled = true;
}

void NRHTTPRequest::clearDelegatesAndCancel() {
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    // The listeners go before the cancel, so the cancel error reaches none of them; a report
    // already waiting finds them gone too.
    s_->delegate.reset();
    s_->queue.reset();
    s_->uploadProgressDelegate.reset();
    s_->downloadProgressDelegate.reset();
    releaseBlocksOnMainThread();
  }
  cancel();
}

void NRHTTPRequest::releaseBlocksOnMainThread() {
  struct Blocks {
    Block a, b, c, d, e, f;
    HeadersBlock g;
    DataBlock h;
    ProgressBlock i, j;
    SizeBlock k, l;
  };
  // None set (a request no one gave a block): nothing to hand over.
  if (!s_->startedBlock && !s_->completionBlock && !s_->failureBlock && !s_->authenticationNeededBlock &&
      !s_->proxyAuthenticationNeededBlock && !s_->requestRedirectedBlock && !s_->headersReceivedBlock &&
      !s_->dataReceivedBlock && !s_->bytesReceivedBlock && !s_->bytesSentBlock && !s_->downloadSizeIncrementedBlock &&
      !s_->uploadSizeIncrementedBlock)
    return;
  // Shared, so that the job can be copied on its way to the main thread without copying the
  // blocks; the last owner destroys them.
  auto blocks = std::make_shared<Blocks>(
      Blocks{std::move(s_->startedBlock), std::move(s_->completionBlock), std::move(s_->failureBlock),
             std::move(s_->authenticationNeededBlock), std::move(s_->proxyAuthenticationNeededBlock),
             std::move(s_->requestRedirectedBlock), std::move(s_->headersReceivedBlock),
             std::move(s_->dataReceivedBlock), std::move(s_->bytesReceivedBlock), std::move(s_->bytesSentBlock),
             std::move(s_->downloadSizeIncrementedBlock), std::move(s_->uploadSizeIncrementedBlock)});
  // A moved-from function object may still hold something, so each member is emptied explicitly;
  // otherwise a later report could call it.
  s_->startedBlock = nullptr;
  s_->completionBlock = nullptr;
  s_->failureBlock = nullptr;
  s_->authenticationNeededBlock = nullptr;
  s_->proxyAuthenticationNeededBlock = nullptr;
  s_->requestRedirectedBlock = nullptr;
  s_->headersReceivedBlock = nullptr;
  s_->dataReceivedBlock = nullptr;
  s_->bytesReceivedBlock = nullptr;
  s_->bytesSentBlock = nullptr;
  s_->downloadSizeIncrementedBlock = nullptr;
  s_->uploadSizeIncrementedBlock = nullptr;
  // A block dies on the main thread.
  if (!platform::Thread::isMainThread()) mainThreadWork([blocks = std::move(blocks)]() mutable { blocks.reset(); });
}

// ---------------------------------------------------------------------------
// Accessors with behaviour

std::optional<URL> NRHTTPRequest::url() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->url;
}

void NRHTTPRequest::setURL(std::optional<URL> url) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // The same URL again changes nothing. A new one drops the message and the authentication, which
  // were made for the old one.
  if (url == s_->url) return;
  s_->url = std::move(url);
  s_->request.reset();
  dropAuthentication();
}

std::optional<URL> NRHTTPRequest::originalURL() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->originalURL;
}

std::shared_ptr<NRHTTPRequestDelegate> NRHTTPRequest::delegate() const { return s_->delegate.lock(); }
void NRHTTPRequest::setDelegate(const std::shared_ptr<NRHTTPRequestDelegate>& delegate) { s_->delegate = delegate; }
std::shared_ptr<NRHTTPRequestQueueListener> NRHTTPRequest::queue() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->queue;
}
void NRHTTPRequest::setQueue(std::shared_ptr<NRHTTPRequestQueueListener> queue) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->queue = std::move(queue);
}
std::shared_ptr<NRProgressDelegate> NRHTTPRequest::uploadProgressDelegate() const {
  return s_->uploadProgressDelegate.lock();
}
void NRHTTPRequest::setUploadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate) {
  s_->uploadProgressDelegate = delegate;
}
std::shared_ptr<NRProgressDelegate> NRHTTPRequest::downloadProgressDelegate() const {
  return s_->downloadProgressDelegate.lock();
}
void NRHTTPRequest::setDownloadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate) {
  s_->downloadProgressDelegate = delegate;
}

NRHTTPRequestPtr NRHTTPRequest::mainRequest() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->mainRequest.lock();
}
void NRHTTPRequest::setMainRequest(const NRHTTPRequestPtr& request) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->mainRequest = request;
  // Kept apart from the weak pointer, so a HEAD request still knows what it is after the main
  // request has gone.
  s_->hasMainRequest = request != nullptr;
}

// Each setter swaps the new block in under the lock, which leaves the old one in the parameter. On
// the main thread it dies there, after the lock is released. On another thread it is moved into an
// empty job for the main thread, so that whatever it holds is let go there.
#define NR_BLOCK_SETTER(Setter, Type, field)                                                                        \
  void NRHTTPRequest::Setter(Type block) {                                                                          \
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);                                                        \
    std::swap(s_->field, block);                                                                                    \
    if (block && !platform::Thread::isMainThread()) platform::performOnMain([old = std::move(block)]() mutable {}); \
  }
NR_BLOCK_SETTER(setStartedBlock, Block, startedBlock)
NR_BLOCK_SETTER(setHeadersReceivedBlock, HeadersBlock, headersReceivedBlock)
NR_BLOCK_SETTER(setCompletionBlock, Block, completionBlock)
NR_BLOCK_SETTER(setFailureBlock, Block, failureBlock)
NR_BLOCK_SETTER(setBytesReceivedBlock, ProgressBlock, bytesReceivedBlock)
NR_BLOCK_SETTER(setBytesSentBlock, ProgressBlock, bytesSentBlock)
NR_BLOCK_SETTER(setDownloadSizeIncrementedBlock, SizeBlock, downloadSizeIncrementedBlock)
NR_BLOCK_SETTER(setUploadSizeIncrementedBlock, SizeBlock, uploadSizeIncrementedBlock)
NR_BLOCK_SETTER(setDataReceivedBlock, DataBlock, dataReceivedBlock)
NR_BLOCK_SETTER(setAuthenticationNeededBlock, Block, authenticationNeededBlock)
NR_BLOCK_SETTER(setProxyAuthenticationNeededBlock, Block, proxyAuthenticationNeededBlock)
NR_BLOCK_SETTER(setRequestRedirectedBlock, Block, requestRedirectedBlock)
#undef NR_BLOCK_SETTER

ErrorPtr NRHTTPRequest::error() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->error;
}
bool NRHTTPRequest::complete() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->complete;
}
bool NRHTTPRequest::isSynchronous() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->isSynchronous;
}
int NRHTTPRequest::retryCount() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->retryCount;
}

// ---------------------------------------------------------------------------
// Copies

void NRHTTPRequest::copyPropertiesTo(NRHTTPRequest& c) const {
  // Takes both locks together with deadlock avoidance, so two requests copied into each other on
  // two threads do not block each other.
  std::scoped_lock lock(cancelledLock_, c.cancelledLock_);
  // What is copied is the set-up, not the run: the error, the retry count, the response, the
  // blocks and the queue stay behind, so a copy can be started although the original has finished.
  c.s_->delegate = s_->delegate;
  c.s_->requestMethod = s_->requestMethod;
  c.s_->postBody = s_->postBody;
  c.shouldStreamPostDataFromDisk_ = shouldStreamPostDataFromDisk_;
  c.postBodyFilePath_ = postBodyFilePath_;
  c.s_->postBodyParts = s_->postBodyParts;
  c.s_->requestHeaders = s_->requestHeaders;
  c.requestCookies_ = requestCookies_;
  c.useCookiePersistence_ = useCookiePersistence_;
  c.useKeychainPersistence_ = useKeychainPersistence_;
  c.useSessionPersistence_ = useSessionPersistence_;
  c.allowCompressedResponse_ = allowCompressedResponse_;
  c.downloadDestinationPath_ = downloadDestinationPath_;
  c.temporaryFileDownloadPath_ = temporaryFileDownloadPath_;
  c.username_ = username_;
  c.password_ = password_;
  c.domain_ = domain_;
  c.proxyUsername_ = proxyUsername_;
  c.proxyPassword_ = proxyPassword_;
  c.proxyDomain_ = proxyDomain_;
  c.proxyHost_ = proxyHost_;
  c.proxyPort_ = proxyPort_;
  c.proxyType_ = proxyType_;
  c.s_->uploadProgressDelegate = s_->uploadProgressDelegate;
  c.s_->downloadProgressDelegate = s_->downloadProgressDelegate;
  c.shouldPresentAuthenticationDialog_ = shouldPresentAuthenticationDialog_;
  c.shouldPresentProxyAuthenticationDialog_ = shouldPresentProxyAuthenticationDialog_;
  c.s_->postLength = s_->postLength;
  // A body already built comes along, and with this flag the copy does not build it again.
  c.s_->haveBuiltPostBody = s_->haveBuiltPostBody;
  c.didStartSelector_ = didStartSelector_;
  c.didFinishSelector_ = didFinishSelector_;
  c.didFailSelector_ = didFailSelector_;
  c.timeOutSeconds_ = timeOutSeconds_;
  c.shouldResetDownloadProgress_ = shouldResetDownloadProgress_;
  c.shouldResetUploadProgress_ = shouldResetUploadProgress_;
  c.showAccurateProgress_ = showAccurateProgress_;
  c.defaultResponseEncoding_ = defaultResponseEncoding_;
  c.allowResumeForFileDownloads_ = allowResumeForFileDownloads_;
  c.userInfo_ = userInfo_;
  c.tag_ = tag_;
  c.useHTTPVersionOne_ = useHTTPVersionOne_;
  c.shouldRedirect_ = shouldRedirect_;
  c.validatesSecureCertificate_ = validatesSecureCertificate_;
  c.PACurl_ = PACurl_;
  c.shouldPresentCredentialsBeforeChallenge_ = shouldPresentCredentialsBeforeChallenge_;
  c.numberOfTimesToRetryOnTimeout_ = numberOfTimesToRetryOnTimeout_;
  c.shouldUseRFC2616RedirectBehaviour_ = shouldUseRFC2616RedirectBehaviour_;
  c.shouldAttemptPersistentConnection_ = shouldAttemptPersistentConnection_;
  c.persistentConnectionTimeoutSeconds_ = persistentConnectionTimeoutSeconds_;
  c.authenticationScheme_ = authenticationScheme_;
}

NRHTTPRequestPtr NRHTTPRequest::copy() const {
  auto c = makeRequest(url());
  copyPropertiesTo(*c);
  return c;
}

NRHTTPRequestPtr NRHTTPRequest::HEADRequest() const {
  auto h = makeRequest(url());
  {
    std::scoped_lock lock(cancelledLock_, h->cancelledLock_);
    // Carries over what shapes the answer, such as headers, cookies, credentials and proxy, but no
    // body, delegate or progress listener: those stay with the main request.
    h->s_->requestHeaders = s_->requestHeaders;
    h->requestCookies_ = requestCookies_;
    h->useCookiePersistence_ = useCookiePersistence_;
    h->useKeychainPersistence_ = useKeychainPersistence_;
    h->useSessionPersistence_ = useSessionPersistence_;
    h->allowCompressedResponse_ = allowCompressedResponse_;
    h->username_ = username_;
    h->password_ = password_;
    h->domain_ = domain_;
    h->proxyUsername_ = proxyUsername_;
    h->proxyPassword_ = proxyPassword_;
    h->proxyDomain_ = proxyDomain_;
    h->proxyHost_ = proxyHost_;
    h->proxyPort_ = proxyPort_;
    h->proxyType_ = proxyType_;
    h->shouldPresentAuthenticationDialog_ = shouldPresentAuthenticationDialog_;
    h->shouldPresentProxyAuthenticationDialog_ = shouldPresentProxyAuthenticationDialog_;
    h->timeOutSeconds_ = timeOutSeconds_;
    h->useHTTPVersionOne_ = useHTTPVersionOne_;
    h->validatesSecureCertificate_ = validatesSecureCertificate_;
    h->PACurl_ = PACurl_;
    h->shouldPresentCredentialsBeforeChallenge_ = shouldPresentCredentialsBeforeChallenge_;
    h->numberOfTimesToRetryOnTimeout_ = numberOfTimesToRetryOnTimeout_;
    h->shouldUseRFC2616RedirectBehaviour_ = shouldUseRFC2616RedirectBehaviour_;
    h->shouldAttemptPersistentConnection_ = shouldAttemptPersistentConnection_;
    h->persistentConnectionTimeoutSeconds_ = persistentConnectionTimeoutSeconds_;
    h->s_->requestMethod = "HEAD";
  }
  // The link back makes the HEAD request skip the body and its own start and finish reports, and
  // sends its failure to the main request. The cast is needed because this method is const.
  h->setMainRequest(
      std::const_pointer_cast<NRHTTPRequest>(std::static_pointer_cast<const NRHTTPRequest>(shared_from_this())));
  return h;
}
