#pragma once
// Internal to platform/system: the watchers of a reachability provider, each
// on a run loop in a mode. A notice reaches every watcher as a perform on its
// loop in its mode; a watcher dropped before its perform runs is not called.
// Thread-safe: watchers come and go, and notices are sent, from any thread.
// No lock is held while a watcher runs, nor while a perform is posted.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/runtime/RunLoop.h"

namespace platform::detail {

class LoopWatchers {
 public:
  /// A watcher calling `changed` on `loop`'s thread in `mode` at each notice
  /// for as long as the returned handle lives; null for a loop whose thread
  /// has ended.
  std::shared_ptr<void> add(const std::shared_ptr<RunLoop>& loop, std::string_view mode, std::function<void()> changed);
  /// Watchers whose handles live.
  size_t count() const;
  /// Posts the notice to every watcher.
  void notify() const;

 private:
  struct Watch;
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<Watch>> watches_;
};

}  // namespace platform::detail
