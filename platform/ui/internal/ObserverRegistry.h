#pragma once
// A process-wide list of observers (screen appearances, web-view loads):
// added and removed from any thread, walked by notifications without a lock
// held, in the order the observers were added. An observer that raises is
// logged and the others still run.

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/core/Log.h"

namespace platform::ui_internal {

template <class Observer>
class ObserverRegistry {
 public:
  using List = std::vector<std::shared_ptr<Observer>>;

  /// Adding one again changes nothing.
  void add(std::shared_ptr<Observer> observer) {
    if (!observer) return;
    std::lock_guard lock(mutex_);
    if (std::find(observers_->begin(), observers_->end(), observer) != observers_->end()) return;
    auto next = std::make_shared<List>(*observers_);
    next->push_back(std::move(observer));
    observers_ = std::move(next);
    any_ = true;
  }
  void remove(const std::shared_ptr<Observer>& observer) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(*observers_);
    next->erase(std::remove(next->begin(), next->end(), observer), next->end());
    any_ = !next->empty();
    observers_ = std::move(next);
  }
  bool any() const { return any_.load(std::memory_order_relaxed); }

  /// Calls `call` with each observer; one that raises is logged as "<who> raised on <what>".
  template <class Call>
  void notify(std::string_view who, std::string_view what, Call call) const {
    if (!any()) return;
    std::shared_ptr<const List> list;
    {
      std::lock_guard lock(mutex_);
      list = observers_;  // replaced, never changed in place
    }
    for (const auto& observer : *list) {
      try {
        call(*observer);
      } catch (const std::exception& e) {
        log("%s raised on %s: %s", who, what, e.what());
      } catch (...) {
        log("%s raised on %s", who, what);
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> observers_ = std::make_shared<const List>();
  std::atomic<bool> any_{false};
};

}  // namespace platform::ui_internal
