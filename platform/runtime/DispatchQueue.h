#pragma once
// Dispatch queues: functions run in order on a shared pool of worker threads.
// A serial queue runs one function at a time, in order. A concurrent queue
// runs plain functions side by side; a barrier waits for those before it,
// runs alone, and holds back those after it. The global queues are concurrent
// (barriers there are plain work) and ordered by priority; the main queue runs
// on the main thread's run loop.
//
//   auto q = DispatchQueue::concurrent("kartmap.tileCacheQueue");
//   q->sync([&] { found = lookUp(key); });          // readers overlap
//   q->asyncBarrier([=] { store(key, image); });   // writers run alone
//
// sync() runs the function on the calling thread once the queue lets it (a
// sync onto the main queue runs it on the main thread and waits). A
// sync onto a queue that the calling thread is already running a function of
// (anywhere down its stack) would deadlock: it is refused, logged, and answers
// false; so is a sync onto the main queue from the main thread. Plain sync
// onto a concurrent queue from one of its own plain functions is a nested
// read and runs at once. A caller must look at the answer: false means the
// function did not run.
//
// Who waits on what. A sync caller only waits: the functions queued ahead of
// it run on workers, never on its thread (they would run inside whatever the
// caller holds). While it waits, the worker pool may start a thread beyond
// its limit, so that what it waits for finds a worker even when every other
// one is blocked; when the function before it ends, the queue passes to it
// directly. So sync may be called from any thread, the pool's workers
// included, as long as what runs on the queue does not itself wait for the
// caller (a lock the caller holds, a sync back onto a queue the caller is
// running: refused on the same thread, see above; across threads it is the
// caller's deadlock). A function queued here may block on a lock or on I/O,
// but not on work that needs a worker of its own (a group, an operation)
// unless the wait says so to the pool (DispatchGroup::wait, the operation
// waits and DispatchWait do).
//
// An exception thrown by an async function is logged and goes no further; one
// thrown by a sync function reaches the caller after the queue is released
// (on the main queue it is logged there instead). Where handing work to the
// pool fails (out of memory), async() and sync() throw what failed (sync()
// without running its function); the queue stays whole, and the function
// that could not be handed out goes at the queue's next call. Where that
// happens as a function ends (nobody to tell), it is logged; a worker then
// goes on with it itself, and waiting sync callers try the hand-out again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

class DispatchQueue;
class DispatchGroup;
namespace detail {
void failDispatchHandOuts(DispatchQueue& queue, int count);
}
using DispatchQueuePtr = std::shared_ptr<DispatchQueue>;

/// Priorities of the global queues; also the order in which the worker pool
/// picks waiting work.
enum class DispatchPriority { High = 0, Default = 1, Low = 2, Background = 3 };

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
 public:
  enum class Kind { Serial, Concurrent, Global, Main };

  static DispatchQueuePtr serial(std::string label, DispatchPriority priority = DispatchPriority::Default);
  static DispatchQueuePtr concurrent(std::string label, DispatchPriority priority = DispatchPriority::Default);
  /// The process-wide concurrent queue of that priority.
  static const DispatchQueuePtr& global(DispatchPriority priority = DispatchPriority::Default);
  /// The serial queue of the main thread, run by RunLoop::main() in common modes.
  static const DispatchQueuePtr& main();

  /// For a program whose interface thread must come first: the worker threads
  /// behind every queue (but the main one) run `steps` levels of niceness
  /// (0 to 19, capped at 19) below the calling thread, each from its next
  /// function on. A worker can go lower but seldom back up (that needs the
  /// privilege to raise a priority); it keeps its level where it cannot.
  static void setWorkerNiceness(int steps);

  /// The worker threads behind the queues at most, not counting those a
  /// wait on the pool's own work lets it start beside them.
  static int maximumWorkerThreads();
  /// The worker threads there are now, busy or idle (for tests and
  /// diagnostics).
  static int workerThreads();
  /// Of those, the ones counted against maximumWorkerThreads(): one fewer
  /// for each wait under way that lets the pool start a thread beyond it
  /// (for tests and diagnostics).
  static int workerThreadsCounted();

  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  /// Queues `fn`; returns at once.
  void async(std::function<void()> fn);
  /// Queues `fn` as part of `group` (entered now, left when `fn` has run).
  void async(const DispatchGroup& group, std::function<void()> fn);
  /// Runs `fn` once the queue lets it (see above) and returns when it has run.
  /// Answers false, running nothing, when that would deadlock (see above).
  bool sync(const std::function<void()>& fn);
  /// For a serial or concurrent queue used as a lock whose holder may call
  /// back into its owner (a delegate called under it): where the calling
  /// thread is already running a function of this queue, runs `fn` at once,
  /// as a recursive lock would (on a concurrent queue as a read); elsewhere
  /// the same as sync(). Answers false, running nothing, only where sync()
  /// would (a wait for the calling thread itself).
  bool syncReentrant(const std::function<void()>& fn);
  /// On a concurrent queue: runs alone after everything queued before it.
  /// Elsewhere the same as async/sync.
  void asyncBarrier(std::function<void()> fn);
  bool syncBarrier(const std::function<void()>& fn);
  /// Queues `fn` after `delay` on `clock`. Invalidating the returned timer
  /// cancels it as long as it has not been queued yet.
  TimerPtr after(Clock::Duration delay, std::function<void()> fn, ClockPtr clock = Clock::real());

  /// The calling thread is running a function of this queue (at any depth;
  /// not counting the callers set aside, see above).
  bool isCurrent() const;

  /// Queue-specific values: `value` is attached under `key` (both are
  /// identities, not owned; nullptr removes). A queue can recognise itself:
  ///   queue->setSpecific(&kMyKey, this);
  ///   if (DispatchQueue::currentSpecific(&kMyKey) == this) { /* re-entered */ }
  void setSpecific(const void* key, void* value);
  void* specific(const void* key) const;
  /// The value under `key` of the queue whose function the calling thread
  /// runs innermost; nullptr outside any queue.
  static void* currentSpecific(const void* key);

  struct Passkey;
  DispatchQueue(const Passkey&, std::string label, Kind kind, DispatchPriority priority);

 private:
  friend void detail::failDispatchHandOuts(DispatchQueue& queue, int count);
  struct Item;
  struct Waiter;
  struct WaitGuard;
  void enqueue(Item item);
  void startWork(std::unique_lock<std::mutex>& lock);
  void startWorkQuietly(std::unique_lock<std::mutex>& lock) noexcept;
  bool handOutOrTakeNext(std::unique_lock<std::mutex>& lock, Item& item) noexcept;
  void execute(Item item);
  bool reserveRun(int budget);
  bool runSync(const std::function<void()>& fn, bool exclusive);
  void finished(bool exclusive) noexcept;
  bool refuseReentry(bool exclusive) const;
  /// Takes a place to run: alone, or beside other plain functions; when
  /// `queued` is false only while nothing waits in the queue.
  bool tryEnter(bool exclusive, bool queued);

  const std::string label_;
  const Kind kind_;
  const DispatchPriority priority_;
  mutable std::mutex mutex_;
  struct Items;
  std::unique_ptr<Items> items_;
  // Who runs, in one word so that a sync onto an idle queue takes and gives
  // back its place without the lock: kExclusive while one function runs
  // alone, kQueued while functions wait (set and cleared with the lock held),
  // and kReader for each plain function running on a concurrent queue.
  static constexpr uint32_t kExclusive = 1, kQueued = 2, kReader = 4;
  std::atomic<uint32_t> gate_{0};
  // Functions run to their end, for the watchdog: a wait during which some
  // end is not stuck.
  std::atomic<uint64_t> finishedCount_{0};
  // Hand-outs still to fail, for tests (DispatchFaults.h).
  std::atomic<int> handOutFailures_{0};
  std::unordered_map<const void*, void*> specifics_;
};

/// Around a wait, on any thread, for a result that functions queued on the
/// dispatch queues deliver (a group's and an operation's waits say so
/// themselves): while it lasts the worker pool may start a thread beyond its
/// limit, so that the work waited for finds one even with every worker
/// blocked. The watchdog watches the wait (`what`, which must outlive it,
/// names it).
class DispatchWait {
 public:
  explicit DispatchWait(std::string_view what);
  ~DispatchWait();
  DispatchWait(const DispatchWait&) = delete;
  DispatchWait& operator=(const DispatchWait&) = delete;

 private:
  struct Scope;
  std::unique_ptr<Scope> scope_;
};

/// Runs `fn` exactly once per flag, however many threads get here together
/// (the others wait until the first has run it).
using OnceFlag = std::once_flag;
template <class F>
void once(OnceFlag& flag, F&& fn) {
  std::call_once(flag, std::forward<F>(fn));
}

}  // namespace platform
