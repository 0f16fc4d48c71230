#include "platform/ui/WebViewObservers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/core/Log.h"

namespace platform {

namespace {

using ObserverList = std::vector<std::shared_ptr<WebViewObserver>>;

struct Registry {
  std::mutex mutex;
  // Replaced, never changed in place, so a notification walks its own copy.
  std::shared_ptr<const ObserverList> observers = std::make_shared<const ObserverList>();
  std::atomic<bool> any{false};
};

// Made on first use and never destroyed: web views may still go away while the program ends.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::shared_ptr<const ObserverList> snapshot() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.observers;
}

template <class Call>
void notify(const char* what, Call call) {
  if (!WebViewObservers::any()) return;
  for (const auto& observer : *snapshot()) {
    try {
      call(*observer);
    } catch (const std::exception& e) {
      log("A web-view observer raised on %s: %s", what, e.what());
    } catch (...) {
      log("A web-view observer raised on %s", what);
    }
  }
}

}  // namespace

void WebViewObservers::addObserver(std::shared_ptr<WebViewObserver> observer) {
  if (!observer) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.observers->begin(), r.observers->end(), observer) != r.observers->end()) return;
  auto next = std::make_shared<ObserverList>(*r.observers);
  next->push_back(std::move(observer));
  r.observers = std::move(next);
  r.any = true;
}

void WebViewObservers::removeObserver(const std::shared_ptr<WebViewObserver>& observer) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto next = std::make_shared<ObserverList>(*r.observers);
  next->erase(std::remove(next->begin(), next->end(), observer), next->end());
  r.any = !next->empty();
  r.observers = std::move(next);
}

bool WebViewObservers::any() { return registry().any.load(std::memory_order_relaxed); }

void WebViewObservers::loadDecided(const void* webView, const URLRequest& request, bool allowed, bool wasLoading) {
  notify("a load's start", [&](WebViewObserver& o) { o.webViewLoadDecided(webView, request, allowed, wasLoading); });
}

void WebViewObservers::loadFinished(const void* webView, bool isLoading) {
  notify("a load's end", [&](WebViewObserver& o) { o.webViewLoadFinished(webView, isLoading); });
}

void WebViewObservers::loadFailed(const void* webView, const ErrorPtr& error, bool isLoading) {
  notify("a load's failure", [&](WebViewObserver& o) { o.webViewLoadFailed(webView, error, isLoading); });
}

void WebViewObservers::closed(const void* webView) {
  notify("a web view's end", [&](WebViewObserver& o) { o.webViewClosed(webView); });
}

}  // namespace platform
