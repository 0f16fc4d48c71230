#pragma once
// Operations and operation queues. An operation is a piece of work with a
// state (ready, executing, finished, cancelled), dependencies, a priority and
// a completion callback. A queue starts ready operations, highest priority
// first (then in the order added), at most maxConcurrentOperationCount at a
// time, each on a worker thread (the main queue: on the main thread).
//
// A plain operation overrides main(); it is finished when main() returns.
// A concurrent operation (an HTTP request, say) overrides start(): it calls
// markExecuting(), sets its work going elsewhere and returns; it stays
// executing, holding its place in the queue's limit, until it calls
// markFinished() from any thread. Its start() must check isCancelled() and
// finish at once when cancelled. The queue calls start() on a worker (the
// main queue: on the main thread), never on the thread that adds, cancels or
// finishes an operation, which may hold locks of its own meanwhile.
//
// Cancelling does not stop running work: it sets isCancelled() and makes a
// waiting operation ready at once (its dependencies no longer count); the
// default start() then finishes it without running main(). A cancelled
// operation that waited for room starts at once, beside the limit, as it
// will not run its work; its completion block runs on the worker that
// finishes it. So a wait for cancelled operations (cancelAllOperations(),
// then waitUntilAllOperationsAreFinished()) waits only for those running.
//
// Who waits. waitUntilFinished() and waitUntilAllOperationsAreFinished() may
// be called from any thread but the operation's own (and, for the main
// queue, not the main thread); they tell the worker pool, which then starts
// a thread beyond its limit for the work waited for.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/DispatchQueue.h"

namespace platform {

class Operation;
class OperationQueue;
using OperationPtr = std::shared_ptr<Operation>;
using OperationQueuePtr = std::shared_ptr<OperationQueue>;

class Operation : public std::enable_shared_from_this<Operation> {
 public:
  /// Named priorities; any int is allowed (a larger one runs earlier).
  static constexpr int kPriorityVeryLow = -8;
  static constexpr int kPriorityLow = -4;
  static constexpr int kPriorityNormal = 0;
  static constexpr int kPriorityHigh = 4;
  static constexpr int kPriorityVeryHigh = 8;

  Operation();
  virtual ~Operation();
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  /// Runs the operation. The default: finished at once when cancelled, else
  /// markExecuting(), main() (an exception is logged), markFinished().
  /// Starting an operation that is not ready, or twice, is logged and ignored.
  virtual void start();
  /// The work of a plain operation.
  virtual void main() {}
  /// Whether the operation finishes by itself after start() returns.
  virtual bool isConcurrent() const { return false; }
  /// Sets isCancelled(). Overrides must call this one.
  virtual void cancel();

  /// The state as markExecuting()/markFinished()/cancel() set it. A subclass
  /// may answer from state of its own; the queue only goes by those calls.
  virtual bool isCancelled() const { return cancelled_.load(); }
  virtual bool isExecuting() const { return executing_.load(); }
  virtual bool isFinished() const { return finished_.load(); }
  /// Every dependency has finished, or the operation is cancelled.
  bool isReady() const;

  /// The operation waits until `op` has finished. Add dependencies before the
  /// operation starts; a dependency on itself is ignored.
  void addDependency(const OperationPtr& op);
  void removeDependency(const OperationPtr& op);
  std::vector<OperationPtr> dependencies() const;

  int queuePriority() const { return priority_.load(); }
  void setQueuePriority(int priority) { priority_.store(priority); }

  /// Runs once when the operation finishes, on the thread that finished it,
  /// after isFinished() turns true and before the queue, dependent operations
  /// and waitUntilFinished() hear of it.
  void setCompletionBlock(std::function<void()> fn);

  /// Blocks until the operation has finished (including its completion
  /// block); only for an operation that will run (queued or started).
  void waitUntilFinished();

 protected:
  /// For start() overrides: the operation is executing.
  void markExecuting();
  /// For start() overrides: the operation is done. Harmless when repeated.
  void markFinished();

 private:
  friend class OperationQueue;
  void dependencyFinished();
  void notifyReadinessChanged();

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> started_{false};
  // Set by the worker that calls start() once the queue has launched it.
  std::atomic<bool> claimed_{false};
  std::atomic<int> priority_{kPriorityNormal};
  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool doneSignalled_ = false;
  std::vector<OperationPtr> dependencies_;
  std::vector<std::weak_ptr<Operation>> dependents_;
  std::function<void()> completion_;
  std::weak_ptr<OperationQueue> queue_;
  bool enqueued_ = false;
  bool launched_ = false;  // guarded by its queue's mutex
  int enqueuedPriority_ = 0;
  uint64_t seq_ = 0;
};

/// An operation that runs one function.
class BlockOperation : public Operation {
 public:
  explicit BlockOperation(std::function<void()> fn) : fn_(std::move(fn)) {}
  [[nodiscard]] static std::shared_ptr<BlockOperation> create(std::function<void()> fn) {
    return std::make_shared<BlockOperation>(std::move(fn));
  }
  void main() override {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  /// No limit of its own (the worker pool's).
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;

  [[nodiscard]] static OperationQueuePtr create(std::string name = {});
  /// The queue of the main thread (one operation at a time, on the main run loop).
  static const OperationQueuePtr& main();
  /// The queue whose operation the calling thread is starting or running; null
  /// elsewhere.
  static OperationQueuePtr current();

  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const { return name_; }

  /// Adds an operation; it starts once ready and the queue has room. The
  /// priority counts as it is when added. An operation already in a queue,
  /// already started or finished is refused and logged.
  void addOperation(const OperationPtr& op);
  /// A BlockOperation for `fn`, added.
  OperationPtr addOperation(std::function<void()> fn);
  void addOperations(const std::vector<OperationPtr>& ops, bool waitUntilFinished);

  /// The limit on operations executing at once; changing it while running
  /// starts more at once when raised (a lowered limit lets running ones finish).
  int maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(int n);

  /// A suspended queue starts nothing; running operations go on.
  void setSuspended(bool suspended);
  bool isSuspended() const;

  /// Cancels every operation in the queue (waiting and executing); none of
  /// them starts its work meanwhile.
  void cancelAllOperations();
  /// Blocks until the queue holds no operation (those added meanwhile
  /// included). From an operation of this queue, or on the main thread for
  /// the main queue, it would deadlock: refused and logged.
  void waitUntilAllOperationsAreFinished();

  /// The operations not yet finished, in the order added.
  std::vector<OperationPtr> operations() const;
  size_t operationCount() const;

  struct Passkey;
  OperationQueue(const Passkey&, std::string name, bool onMainThread);

 private:
  friend class Operation;
  void schedule();
  void operationFinished(Operation* op);
  void run(const OperationPtr& op);
  void operationCancelled(const OperationPtr& op);

  const std::string name_;
  const bool onMain_;
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::map<uint64_t, OperationPtr> all_;                      // by order added
  std::map<std::pair<int, uint64_t>, OperationPtr> waiting_;  // by (-priority, order)
  int maxConcurrent_ = kDefaultMaxConcurrentOperationCount;
  int executing_ = 0;
  bool suspended_ = false;
  int cancellingAll_ = 0;
  std::atomic<uint64_t> finishedCount_{
      0};  // operations finished, for the watchdog  // cancelAllOperations() calls under way: only cancelled ones start
  uint64_t nextSeq_ = 0;
};

}  // namespace platform
