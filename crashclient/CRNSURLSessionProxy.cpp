/*
 * Records the loads of web views; the URL-session family beside it just logs a line and stays off.
 * An observer keeps one pending record per view, keyed by the view's address: an allowed load puts
 * it there, and a finish or failure that leaves the view idle takes it out, completes it and hands
 * it to the dispatcher. One process-wide mutex orders switching on and off, and the recorder's own
 * mutex guards the pending map.
 */
#include "crashclient/CRNSURLSessionProxy.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Log.h"
#include "platform/ui/WebViewObservers.h"

namespace {

double now() { return platform::Date::now().secondsSinceReferenceDate(); }

// One pending record per web view, from the allowed start of a load until
// the view stops loading.
class WebViewRecorder final : public platform::WebViewObserver {
 public:
  explicit WebViewRecorder(std::shared_ptr<CRNetStatDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  void webViewLoadDecided(const void* webView, const platform::URLRequest& request, bool allowed,
                          bool wasLoading) override {
    // A load decided while the view is busy counts as part of the pending one; a new entry here
    // would overwrite the record of the load that began first.
    if (!allowed || wasLoading) return;
    guarded([&] {
      auto record = std::make_shared<CRRequestState>(request);
      std::lock_guard lock(mutex_);
      // Assignment, not insertion, so a record left over from an earlier load of this view gives
      // way to the new one.
      pending_[webView] = std::move(record);
    });
  }
  void webViewLoadFinished(const void* webView, bool isLoading) override { complete(webView, nullptr, isLoading); }
  void webViewLoadFailed(const void* webView, const platform::ErrorPtr& error, bool isLoading) override {
    complete(webView, error, isLoading);
  }
  void webViewClosed(const void* webView) override {
    // The address is only a key and a later view may get the same one, so the entry must not
    // outlive its view. A load cut off by closing gives no record.
    std::lock_guard lock(mutex_);
    pending_.erase(webView);
  }

 private:
  template <class F>
  static void guarded(F&& step) {
    try {
      step();
    } catch (...) {
      cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
    }
  }

  void complete(const void* webView, const platform::ErrorPtr& error, bool isLoading) {
    // The record stays pending until a call reports the view idle, so several finishes within one
    // load still give one record.
    if (isLoading) return;
    guarded([&] {
      CRRequestStatePtr record;
      {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(webView);
        if (it == pending_.end()) return;
        record = std::move(it->second);
        pending_.erase(it);
        // These callbacks carry no response time, so the end of the load stands in for it and the
        // latency covers the whole load.
        record->initialResponseReceivedAt(now());
        if (error)
          record->connectionFailedWithError(error);
        else
          record->setResponseCode(200);
      }
      // Called after the lock is released, so the dispatcher's work does not hold up other views.
      if (dispatch_) dispatch_->logNetworkRequest(std::move(record));
    });
  }

  std::shared_ptr<CRNetStatDispatch> dispatch_;
  std::mutex mutex_;
  std::unordered_map<const void*, CRRequestStatePtr> pending_;
};

struct WebViewFamily {
  std::mutex mutex;
  std::shared_ptr<WebViewRecorder> recorder;  // ours while on
};

WebViewFamily& webViews() {
  static auto* f = new WebViewFamily();
  return *f;
}

}  // namespace

void CRNSURLSessionProxy::instrumentNSURLSessionWithDispatch(const std::shared_ptr<CRNetStatDispatch>&) {
  platform::logLine(
      "[Vigil] info: NSURLSession is not present in this OS. Monitoring for NSURLSession will not be enabled");
}

void CRNSURLSessionProxy::uninstrumentNSURLSession() {}

bool CRNSURLSessionProxy::isInstrumented() { return false; }

void CRUIWebViewDelegateProxy::instrumentUIWebViewWithDispatch(std::shared_ptr<CRNetStatDispatch> dispatch) {
  WebViewFamily& f = webViews();
  std::lock_guard lock(f.mutex);
  if (f.recorder)
    throw platform::NamedException(std::string(kCRInternalInconsistencyException), "UIWebView is already instrumented");
  f.recorder = std::make_shared<WebViewRecorder>(std::move(dispatch));
  platform::WebViewObservers::addObserver(f.recorder);
}

void CRUIWebViewDelegateProxy::uninstrumentUIWebView() {
  WebViewFamily& f = webViews();
  std::lock_guard lock(f.mutex);
  if (!f.recorder) return;
  platform::WebViewObservers::removeObserver(f.recorder);
  f.recorder.reset();
}

bool CRUIWebViewDelegateProxy::isInstrumented() {
  WebViewFamily& f = webViews();
  std::lock_guard lock(f.mutex);
  return f.recorder != nullptr;
}
