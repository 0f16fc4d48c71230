#pragma once
// Process-wide observers of web-view loads (network instrumentation). Parts
// of the program that watch every page a web view loads add an observer here
// instead of wrapping each view's delegate.
//
// Contract for the web view (ui/views/WebView.h):
//   - Every load it is asked for (by code or by a tapped link) goes first to
//     its delegate's should-start question; right after the answer it calls
//     loadDecided with the request, the answer and whether the view was
//     loading when asked.
//   - After its delegate heard did-finish (did-fail) it calls loadFinished
//     (loadFailed, with the error), telling whether the view is loading now
//     (the delegate may have started another load).
//   - When it goes away it calls closed; nothing more comes for it.
//   - A view is named by its address, which is only compared, never used.
//   - All of it on the main thread.
//
// Observers run in the order they were added. One that raises is logged and
// the others still run; nothing reaches the web view.

#include <memory>

#include "platform/core/Error.h"
#include "platform/net/URLRequest.h"

namespace platform {

class WebViewObserver {
 public:
  virtual ~WebViewObserver() = default;
  /// The delegate allowed (or refused) the request; `wasLoading`: the view was
  /// loading something when it was asked.
  virtual void webViewLoadDecided(const void* webView, const URLRequest& request, bool allowed, bool wasLoading) {
    (void)webView, (void)request, (void)allowed, (void)wasLoading;
  }
  /// A load finished; `isLoading`: the view loads again.
  virtual void webViewLoadFinished(const void* webView, bool isLoading) { (void)webView, (void)isLoading; }
  /// A load failed (a superseded or stopped one with kURLErrorCancelled).
  virtual void webViewLoadFailed(const void* webView, const ErrorPtr& error, bool isLoading) {
    (void)webView, (void)error, (void)isLoading;
  }
  /// The view goes away.
  virtual void webViewClosed(const void* webView) { (void)webView; }
};

class WebViewObservers {
 public:
  /// Adds an observer (kept until removed); adding it again changes nothing.
  static void addObserver(std::shared_ptr<WebViewObserver> observer);
  /// After this returns, the observer hears of no later event.
  static void removeObserver(const std::shared_ptr<WebViewObserver>& observer);
  /// Some observer is added (the web view skips the calls otherwise).
  static bool any();

  // Called by the web view (see above).
  static void loadDecided(const void* webView, const URLRequest& request, bool allowed, bool wasLoading);
  static void loadFinished(const void* webView, bool isLoading);
  static void loadFailed(const void* webView, const ErrorPtr& error, bool isLoading);
  static void closed(const void* webView);
};

}  // namespace platform
