/*
 * Turns each web-view load event into one pass over a process-wide registry, where a small lambda
 * picks the observer method to call. The static methods keep no state besides that registry.
 */
#include "platform/ui/WebViewObservers.h"

#include "platform/ui/internal/ObserverRegistry.h"

namespace platform {

namespace {

constexpr std::string_view kWho = "A web-view observer";

// Made on first use and never destroyed: web views may still go away while the program ends.
ui_internal::ObserverRegistry<WebViewObserver>& registry() {
  // C++ runs this initialiser once, even if two threads arrive together; that covers creation
  // only, not later use of the registry.
  static auto* r = new ui_internal::ObserverRegistry<WebViewObserver>();
  return *r;
}

}  // namespace

void WebViewObservers::addObserver(std::shared_ptr<WebViewObserver> observer) { registry().add(std::move(observer)); }

void WebViewObservers::removeObserver(const std::shared_ptr<WebViewObserver>& observer) { registry().remove(observer); }

bool WebViewObservers::any() { return registry().any(); }

void WebViewObservers::loadDecided(const void* webView, const URLRequest& request, bool allowed, bool wasLoading) {
  // The lambda holds references to this call's parameters, so it must not outlive the call:
  // storing it for later would leave them dangling.
  registry().notify(kWho, "a load's start",
                    [&](WebViewObserver& o) { o.webViewLoadDecided(webView, request, allowed, wasLoading); });
}

void WebViewObservers::loadFinished(const void* webView, bool isLoading) {
  registry().notify(kWho, "a load's end", [&](WebViewObserver& o) { o.webViewLoadFinished(webView, isLoading); });
}

void WebViewObservers::loadFailed(const void* webView, const ErrorPtr& error, bool isLoading) {
  registry().notify(kWho, "a load's failure",
                    [&](WebViewObserver& o) { o.webViewLoadFailed(webView, error, isLoading); });
}

// A later web view may get the same address, so observers that key records by it need to drop them
// here.
void WebViewObservers::closed(const void* webView) {
  registry().notify(kWho, "a web view's end", [&](WebViewObserver& o) { o.webViewClosed(webView); });
}

}  // namespace platform
