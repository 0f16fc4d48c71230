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
