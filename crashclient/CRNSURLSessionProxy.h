#pragma once
// Network instrumentation of URL sessions and web views. This platform has
// neither: the session family reports that sessions are not present and
// stays off; the web-view family switches on and off but has nothing to
// watch.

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
  /// Switches the family on; raises kCRInternalInconsistencyException
  /// "UIWebView is already instrumented" when it is on.
  static void instrumentUIWebViewWithDispatch(std::shared_ptr<CRNetStatDispatch> dispatch);
  /// Switches it off; nothing when it is off.
  static void uninstrumentUIWebView();
  static bool isInstrumented();
};
