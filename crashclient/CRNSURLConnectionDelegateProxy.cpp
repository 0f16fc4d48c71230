/*
 * Turns the events of URL connections into one record per exchange. While the instrumentation is
 * on, an installed observer makes a watcher as a connection starts; the watcher fills its pending
 * record from the callbacks, and the end or a failure moves that record out to the dispatcher. The
 * on/off state is process-wide and has its own mutex, while each watcher guards its record with a
 * separate one. Once the record has left, later callbacks find an empty slot and change nothing.
 */
#include "crashclient/CRNSURLConnectionDelegateProxy.h"

#include <utility>

#include "crashclient/CRVigilDelegate.h"

namespace {

double now() { return platform::Date::now().secondsSinceReferenceDate(); }

class ConnectionObserver final : public platform::URLConnectionObserver {
 public:
  explicit ConnectionObserver(std::shared_ptr<CRNetStatDispatch> dispatch) : dispatch_(std::move(dispatch)) {}
  std::shared_ptr<platform::URLConnectionExchangeWatcher> connectionWillStart(
      platform::URLConnection&, const platform::URLRequest& request) override {
    try {
      return std::make_shared<CRNSURLConnectionDelegateProxy>(dispatch_, request);
    } catch (...) {
      // The exception is reported and ends here, so that it does not pass into the platform code
      // that is starting the connection.
      cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
      return nullptr;
    }
  }

 private:
  std::shared_ptr<CRNetStatDispatch> dispatch_;
};

struct Family {
  std::mutex mutex;
  std::shared_ptr<ConnectionObserver> observer;             // ours while on
  std::shared_ptr<platform::URLConnectionObserver> before;  // what ours replaced
};

// Allocated once and never deleted, so no destructor takes the mutex away from a thread that still
// runs while the process exits.
Family& family() {
  static auto* f = new Family();
  return *f;
}

template <class F>
void guarded(F&& step) {
  try {
    step();
  } catch (...) {
    cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
  }
}

}  // namespace

void CRNSURLConnectionDelegateProxy::instrumentNSURLConnectionWithDispatch(
    std::shared_ptr<CRNetStatDispatch> dispatch) {
  Family& f = family();
  std::lock_guard lock(f.mutex);
  if (f.observer)
    throw platform::NamedException(std::string(kCRInternalInconsistencyException),
                                   "NSURLConnection is already instrumented");
  f.observer = std::make_shared<ConnectionObserver>(std::move(dispatch));
  f.before = platform::URLConnectionObserver::install(f.observer);
}

void CRNSURLConnectionDelegateProxy::uninstrumentNSURLConnection() {
  Family& f = family();
  std::lock_guard lock(f.mutex);
  if (!f.observer)
    throw platform::NamedException(std::string(kCRInternalInconsistencyException),
                                   "NSURLConnection is not currently instrumented");
  // Put back what ours replaced, unless another observer came in since.
  if (platform::URLConnectionObserver::installed() == f.observer) platform::URLConnectionObserver::install(f.before);
  // Exchanges under way do not need the observer: each watcher holds its own reference to the
  // dispatcher.
  f.observer.reset();
  f.before.reset();
}

bool CRNSURLConnectionDelegateProxy::isInstrumented() {
  Family& f = family();
  std::lock_guard lock(f.mutex);
  return f.observer != nullptr;
}

CRNSURLConnectionDelegateProxy::CRNSURLConnectionDelegateProxy(std::shared_ptr<CRNetStatDispatch> dispatch,
                                                               const platform::URLRequest& request)
    : dispatch_(std::move(dispatch)), reqState_(std::make_shared<CRRequestState>(request)) {}

void CRNSURLConnectionDelegateProxy::connectionDidReceiveResponse(
    platform::URLConnection&, const std::shared_ptr<platform::URLResponse>& response) {
  guarded([&] {
    std::lock_guard lock(mutex_);
    if (!reqState_) return;
    reqState_->initialResponseReceivedAt(now());
    reqState_->setResponseCodeForResponse(response);
  });
}

void CRNSURLConnectionDelegateProxy::connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) {
  guarded([&] {
    std::lock_guard lock(mutex_);
    if (reqState_) reqState_->onReceivedData(data.size());
  });
}

void CRNSURLConnectionDelegateProxy::connectionDidSendBodyData(platform::URLConnection&, int64_t,
                                                               int64_t totalBytesWritten, int64_t) {
  guarded([&] {
    std::lock_guard lock(mutex_);
    // The total is cumulative, so it replaces the count instead of adding to it. A negative total
    // is skipped because the cast would wrap it: -1 would become 18446744073709551615.
    if (reqState_ && totalBytesWritten >= 0) reqState_->setBytesSent(static_cast<uint64_t>(totalBytesWritten));
  });
}

void CRNSURLConnectionDelegateProxy::connectionDidFinishLoading(platform::URLConnection&) {
  guarded([&] { logStats(); });
}

void CRNSURLConnectionDelegateProxy::connectionDidFailWithError(platform::URLConnection&,
                                                                const platform::ErrorPtr& error) {
  guarded([&] {
    {
      // The lock has to end with this block: logStats takes the same mutex, which is not
      // recursive.
      std::lock_guard lock(mutex_);
      if (!reqState_) return;
      // A latency of 0 counts as no response yet, so a failure halfway through a body keeps the
      // time of the real response.
      if (reqState_->latency() == 0) reqState_->initialResponseReceivedAt(now());
      reqState_->connectionFailedWithError(error);
    }
    logStats();
  });
}

void CRNSURLConnectionDelegateProxy::logStats() {
  CRRequestStatePtr record;
  {
    std::lock_guard lock(mutex_);
    // Taking the record out under the lock means that a second ending callback finds none, so it
    // is handed on once. The dispatcher is then called with the lock released.
    record = std::move(reqState_);
    reqState_.reset();
  }
  if (record && dispatch_) dispatch_->logNetworkRequest(std::move(record));
}
