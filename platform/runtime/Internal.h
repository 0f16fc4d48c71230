#pragma once
// Internal to platform/runtime: not for other subsystems.

#include <exception>
#include <functional>
#include <string_view>

#include "platform/core/Log.h"
#include "platform/runtime/DispatchQueue.h"

namespace platform::detail {

/// Runs `fn`; an exception it throws is logged (with `where`) and stops here.
template <class F>
void invokeGuarded(std::string_view where, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      log("*** Uncaught exception in %@: %@", where, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log("*** Uncaught exception in %@", where);
    } catch (...) {
    }
  }
}

/// The process's worker threads: runs jobs, highest priority first, on
/// threads it starts on demand (up to a limit) and retires when idle.
class WorkerPool {
 public:
  static WorkerPool& shared();
  void submit(std::function<void()> job, DispatchPriority priority);
  /// Threads now alive (for tests and diagnostics).
  int threadCount() const;

 private:
  WorkerPool() = default;
  struct State;
  State* state();
};

}  // namespace platform::detail
