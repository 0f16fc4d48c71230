#pragma once
// Internal to platform/runtime: one registered observer, shared by the
// notification center and the property observers.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::detail {

class ObserverEntry;

class ObserverRegistryBase {
 public:
  virtual ~ObserverRegistryBase() = default;
  virtual void erase(const ObserverEntry* entry) = 0;
};

class ObserverEntry {
 public:
  explicit ObserverEntry(std::weak_ptr<ObserverRegistryBase> registry) : registry_(std::move(registry)) {}
  virtual ~ObserverEntry() = default;
  ObserverEntry(const ObserverEntry&) = delete;
  ObserverEntry& operator=(const ObserverEntry&) = delete;

  /// Ends the registration; waits for deliveries running on other threads.
  void remove();
  bool isActive() const {
    std::lock_guard<std::mutex> g(mutex_);
    return active_;
  }
  uint64_t seq = 0;

 protected:
  /// Runs `call(handler)` unless removed, counted as a delivery in progress.
  template <class Handler, class F>
  void deliver(const std::shared_ptr<Handler>& handlerSlot, F&& call);
  virtual void dropHandler() = 0;

  mutable std::mutex mutex_;

 private:
  std::condition_variable idle_;
  bool active_ = true;
  std::vector<std::thread::id> delivering_;
  std::weak_ptr<ObserverRegistryBase> registry_;
};

/// An entry holding its handler, dropped when the registration ends.
template <class Handler>
class HandlerEntry : public ObserverEntry {
 public:
  HandlerEntry(std::weak_ptr<ObserverRegistryBase> registry, Handler handler)
      : ObserverEntry(std::move(registry)), handler_(std::make_shared<Handler>(std::move(handler))) {}

 protected:
  /// Runs `call(handler)` unless removed (see ObserverEntry::deliver).
  template <class F>
  void deliverToHandler(F&& call) {
    deliver(handler_, std::forward<F>(call));
  }

 private:
  void dropHandler() override {
    std::shared_ptr<Handler> h;  // released outside the lock
    std::lock_guard<std::mutex> g(mutex_);
    h = std::move(handler_);
  }
  std::shared_ptr<Handler> handler_;
};

/// Moves the entry out of `list` (to be released outside the registry's lock).
template <class Entry>
std::shared_ptr<Entry> takeEntry(std::vector<std::shared_ptr<Entry>>& list, const ObserverEntry* entry) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == entry; });
  if (it == list.end()) return nullptr;
  auto taken = std::move(*it);
  list.erase(it);
  return taken;
}

template <class Handler, class F>
void ObserverEntry::deliver(const std::shared_ptr<Handler>& handlerSlot, F&& call) {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (!active_ || !handlerSlot) return;
    handler = handlerSlot;
    delivering_.push_back(std::this_thread::get_id());
  }
  struct Done {
    ObserverEntry* e;
    ~Done() {
      {
        std::lock_guard<std::mutex> g(e->mutex_);
        auto it = std::find(e->delivering_.begin(), e->delivering_.end(), std::this_thread::get_id());
        if (it != e->delivering_.end()) e->delivering_.erase(it);
      }
      e->idle_.notify_all();
    }
  } done{this};
  call(*handler);
}

}  // namespace platform::detail
