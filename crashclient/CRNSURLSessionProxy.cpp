#include "crashclient/CRNSURLSessionProxy.h"

#include <mutex>
#include <utility>

#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Log.h"

namespace {

struct WebViewFamily {
  std::mutex mutex;
  bool on = false;
  std::shared_ptr<CRNetStatDispatch> dispatch;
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
  if (f.on)
    throw platform::NamedException(std::string(kCRInternalInconsistencyException), "UIWebView is already instrumented");
  // No web view class: no method to watch.
  f.on = true;
  f.dispatch = std::move(dispatch);
}

void CRUIWebViewDelegateProxy::uninstrumentUIWebView() {
  WebViewFamily& f = webViews();
  std::lock_guard lock(f.mutex);
  f.on = false;
  f.dispatch.reset();
}

bool CRUIWebViewDelegateProxy::isInstrumented() {
  WebViewFamily& f = webViews();
  std::lock_guard lock(f.mutex);
  return f.on;
}
