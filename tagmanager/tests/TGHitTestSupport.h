#pragma once
// Helpers of the hit tests: the tag-manager thread drained, the main loop
// pumped while waiting, reachability set by hand, the hit store read in
// place.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/RunLoop.h"
#include "platform/system/NetworkReachability.h"
#include "tagmanager/TGDataProvider.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGModel.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Waiting.h"

namespace tgtest {

/// Runs `fn` on the tag-manager thread and waits for it.
inline void onTGThread(const std::function<void()>& fn) { TGDispatchUtil::background(fn, /*wait=*/true); }

/// Waits until everything queued on the tag-manager thread so far has run.
inline void drainTGThread() {
  onTGThread([] {});
}

/// Pumps the main loop (reachability changes arrive there) until the condition holds.
inline bool waitFor(const std::function<bool()>& condition) {
  return platform::RunLoop::main().runUntil(condition, waiting::kTimeout);
}

/// A route whose answer (200) waits until release() or the end of this
/// object's life. What the handler uses lives as long as the route: a
/// request the server takes after the test has returned finds nothing of
/// the test's frame, and does not wait.
class HeldRoute {
 public:
  HeldRoute(testsupport::HTTPTestServer& server, std::string path) {
    server.route(std::move(path), [gate = gate_](const testsupport::HTTPTestRequest&) {
      gate->wait();
      return testsupport::HTTPTestResponse::withStatus(200);
    });
  }
  ~HeldRoute() { release(); }
  HeldRoute(const HeldRoute&) = delete;
  HeldRoute& operator=(const HeldRoute&) = delete;
  void release() { gate_->open(); }

 private:
  std::shared_ptr<waiting::Gate> gate_ = std::make_shared<waiting::Gate>();
};

/// Reachability from flags set by hand while it lives; reachable at first.
class ScopedReachability {
 public:
  ScopedReachability() : provider_(std::make_shared<platform::FixedReachabilityProvider>()) {
    platform::NetworkReachability::setProvider(provider_);
  }
  ~ScopedReachability() { platform::NetworkReachability::setProvider(nullptr); }
  ScopedReachability(const ScopedReachability&) = delete;
  ScopedReachability& operator=(const ScopedReachability&) = delete;

  void set(uint32_t flags) { provider_->setFlags(flags); }
  const std::shared_ptr<platform::FixedReachabilityProvider>& provider() const { return provider_; }

 private:
  std::shared_ptr<platform::FixedReachabilityProvider> provider_;
};

/// A stored hit as the context holds it.
struct StoredHit {
  std::string url;
  std::optional<platform::Date> timestamp;
  std::optional<platform::Date> dispatchTime;
  std::optional<platform::Date> lastDispatchTime;
};

inline std::optional<platform::Date> dateOf(const platform::Value& value) {
  if (const platform::Date* date = value.asDate()) return *date;
  return std::nullopt;
}

/// The store's hits, oldest first, read on the tag-manager thread without
/// touching the store's flag; nothing when the store has no context.
inline std::optional<std::vector<StoredHit>> storedHits(TGDataProvider& store) {
  std::optional<std::vector<StoredHit>> result;
  onTGThread([&] {
    if (!store.context()) return;
    auto hits = store.context()->executeFetchRequest(TGModel::requestHitsWithLimit(0));
    if (!hits) return;
    result.emplace();
    for (const auto& hit : *hits)
      result->push_back({std::string(hit->valueForKey(TGModel::kDispatchURL).stringView()),
                         dateOf(hit->valueForKey(TGModel::kTimestamp)),
                         dateOf(hit->valueForKey(TGModel::kDispatchTime)),
                         dateOf(hit->valueForKey(TGModel::kLastDispatchTime))});
  });
  return result;
}

inline std::vector<std::string> storedURLs(TGDataProvider& store) {
  std::vector<std::string> urls;
  if (auto hits = storedHits(store))
    for (const StoredHit& hit : *hits) urls.push_back(hit.url);
  return urls;
}

}  // namespace tgtest
