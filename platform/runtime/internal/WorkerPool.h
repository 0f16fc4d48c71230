#pragma once
// Internal to platform/runtime: the worker threads behind the dispatch and
// operation queues.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/internal/Watchdog.h"

namespace platform::detail {

/// The process's worker threads: runs jobs, highest priority first, on
/// threads it starts on demand (up to a limit) and retires when idle.
///
/// The rule for waiting on a worker: a job may block on a lock, on I/O or
/// on a queue's sync (which never needs a worker, see DispatchQueue.h), as
/// long as what it waits for does not need a job of this pool to run. A wait
/// for other jobs (a group, an operation, a thread's perform) is made inside
/// a BlockedScope, on any thread, which lets the pool start a thread beyond
/// kMaxThreads for the work waited for (up to a hard limit): a waiting worker
/// does not count against the limit, and a waiting thread of another kind
/// (the main thread, say) adds one to it, so that the work finds a thread
/// even with every worker blocked. Once such a wait ends, a thread beyond the
/// limit ends as soon as it is idle, so that none is kept that the next wait
/// would find already blocked in its place. A lock whose holder may wait for pool work
/// is never taken on a worker outside a BlockedScope: every worker could be
/// blocked on it, and nothing would run the work its holder waits for.
class WorkerPool {
 public:
  /// Threads at most, not counting those waiting in a BlockedScope.
  static constexpr int kMaxThreads = 64;

  static WorkerPool& shared();
  void submit(std::function<void()> job, DispatchPriority priority);
  /// Threads now alive (for tests and diagnostics).
  int threadCount() const;
  /// Of those, the ones counted against kMaxThreads: less one for each
  /// thread waiting in a BlockedScope (for tests and diagnostics).
  int threadCountAgainstTheLimit() const;
  /// The niceness every worker takes before its next job (see
  /// DispatchQueue::setWorkerNiceness).
  void setNiceness(int niceness);
  /// On a worker, before each function it runs (queues run several in one
  /// job): takes the niceness set since its last one.
  static void takeNiceness();

  /// Around a wait for other jobs (a group, an operation, a thread's
  /// perform), on any thread: the pool may start one more thread while it
  /// lasts, so the work waited for still finds one. The watchdog watches the
  /// wait (`what` and `name` say what it is for, see Watchdog.h).
  class BlockedScope {
   public:
    /// `progress`, where given, counts what the wait waits for as it ends
    /// (see Watchdog::Wait).
    explicit BlockedScope(std::string_view what, std::string_view name = {},
                          const std::atomic<uint64_t>* progress = nullptr);
    ~BlockedScope();
    BlockedScope(const BlockedScope&) = delete;
    BlockedScope& operator=(const BlockedScope&) = delete;

   private:
    Watchdog::Wait watched_;
    bool counted_ = false;
  };

 private:
  WorkerPool() = default;
  struct State;
  State* state();
};

}  // namespace platform::detail
