#pragma once
// Network instrumentation of URL sessions and web views. This platform has
// no URL sessions: that family reports that sessions are not present and
// stays off. The web-view family watches every web view's loads through the
// platform's web-view observers (platform/ui/WebViewObservers.h) and records
// one network-call record per load: none when the view's delegate refuses
// it, no new one when the view is already loading, and when the view has
// stopped loading the pending record gets its latency with status 200, or
// the error, and goes to the dispatcher.

#include <memory>

#include "crashclient/CRNetStatDispatch.h"

class CRNSURLSessionProxy {
 public:
  /// Logs "[Vigil] info: NSURLSession is not present in this OS. Monitoring
  /// for NSURLSession will not be enabled" and stays off.
  static void instrumentNSURLSessionWithDispatch(const std::shared_ptr<CRNetStatDispatch>& dispatch);
  /// Only when on (never here).
  static void uninstrumentNSURLSession();
  static bool isInstrumented();
};

class CRUIWebViewDelegateProxy {
 public:
  /// Switches the family on (its observer joins the web-view observers);
  /// raises kCRInternalInconsistencyException "UIWebView is already
  /// instrumented" when it is on.
  static void instrumentUIWebViewWithDispatch(std::shared_ptr<CRNetStatDispatch> dispatch);
  /// Switches it off (pending records are dropped); nothing when it is off.
  static void uninstrumentUIWebView();
  static bool isInstrumented();
};
