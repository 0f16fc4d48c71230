#include "platform/runtime/ObserverToken.h"

#include "platform/runtime/internal/ObserverEntry.h"

namespace platform {

namespace detail {

void ObserverEntry::remove() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!active_) return;
    active_ = false;
    // A delivery on this thread (the handler removing itself) is not waited for.
    const auto self = std::this_thread::get_id();
    idle_.wait(lock, [&] {
      return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == self; });
    });
  }
  if (auto registry = registry_.lock()) registry->erase(this);
  dropHandler();
}

}  // namespace detail

void ObserverToken::remove() {
  if (auto entry = std::move(entry_)) entry->remove();
}

bool ObserverToken::isActive() const { return entry_ && entry_->isActive(); }

}  // namespace platform
