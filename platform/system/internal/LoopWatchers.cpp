/*
 * Keeps weak references to watchers and turns each notice into a task posted on every live
 * watcher's run loop.
 */
#include "platform/system/internal/LoopWatchers.h"

#include <algorithm>
#include <string>
#include <utility>

namespace platform::detail {

struct LoopWatchers::Watch {
  // Weak, so a watch does not keep its run loop alive.
  std::weak_ptr<RunLoop> loop;
  std::string mode;
  std::function<void()> changed;
};

std::shared_ptr<void> LoopWatchers::add(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                                        std::function<void()> changed) {
  if (!loop || loop->isFinished()) return nullptr;
  auto watch = std::make_shared<Watch>(Watch{loop, std::string(mode), std::move(changed)});
  std::lock_guard lock(mutex_);
  // Dropped handles leave their entries behind; clearing them here keeps the list from growing as
  // watchers come and go.
  std::erase_if(watches_, [](const auto& w) { return w.expired(); });
  watches_.push_back(watch);
  return watch;
}

size_t LoopWatchers::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(watches_.begin(), watches_.end(), [](const auto& w) { return !w.expired(); }));
}

void LoopWatchers::notify() const {
  // Strong references collected under the lock let the posting below run without it.
  std::vector<std::shared_ptr<Watch>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : watches_)
      if (auto watch = w.lock()) live.push_back(std::move(watch));
  }
  for (const auto& watch : live) {
    auto loop = watch->loop.lock();
    if (!loop) continue;
    // The task holds the watch weakly, so dropping the handle before it runs cancels the call.
    std::weak_ptr<Watch> weak = watch;
    loop->perform(
        [weak] {
          if (auto w = weak.lock()) w->changed();
        },
        watch->mode);
  }
}

}  // namespace platform::detail
