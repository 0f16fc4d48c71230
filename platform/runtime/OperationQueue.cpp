#include "platform/runtime/OperationQueue.h"

#include <algorithm>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/internal/InvokeGuarded.h"
#include "platform/runtime/internal/WorkerPool.h"

namespace platform {

struct OperationQueue::Passkey {
  explicit Passkey() = default;
};

namespace {
thread_local OperationQueue* tCurrentQueue = nullptr;
// While a worker runs an operation of a queue: where that queue may leave the
// next operation for the same worker to run, instead of waking another one.
thread_local OperationPtr* tNextOnThisWorker = nullptr;
// The operation this worker started, and the one whose finishing the thread
// is announcing. The worker takes the next operation itself only while its
// own operation finishes: work scheduled from inside a running operation must
// not wait for that operation to end (it may be waiting for that very work).
thread_local const Operation* tStartedOnThisWorker = nullptr;
thread_local const Operation* tFinishing = nullptr;

struct FinishingScope {
  explicit FinishingScope(const Operation* op) : previous(tFinishing) { tFinishing = op; }
  ~FinishingScope() { tFinishing = previous; }
  FinishingScope(const FinishingScope&) = delete;
  FinishingScope& operator=(const FinishingScope&) = delete;
  const Operation* previous;
};

struct CurrentQueueScope {
  explicit CurrentQueueScope(OperationQueue* q) : previous(tCurrentQueue) { tCurrentQueue = q; }
  ~CurrentQueueScope() { tCurrentQueue = previous; }
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
  OperationQueue* previous;
};
}  // namespace

// --- Operation --------------------------------------------------------------

Operation::Operation() = default;
Operation::~Operation() = default;

bool Operation::isReady() const {
  if (cancelled_.load()) return true;
  std::lock_guard<std::mutex> g(mutex_);
  return std::all_of(dependencies_.begin(), dependencies_.end(),
                     [](const OperationPtr& d) { return d->finished_.load(); });
}

void Operation::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) {
    log("*** Operation: started twice; ignored");
    return;
  }
  if (!isReady()) {
    started_ = false;
    log("*** Operation: started before its dependencies finished; ignored");
    return;
  }
  if (cancelled_.load()) {
    markFinished();
    return;
  }
  markExecuting();
  detail::invokeGuarded("an operation", [&] { main(); });
  markFinished();
}

void Operation::cancel() {
  if (finished_.load()) return;
  cancelled_ = true;
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue = queue_.lock();
  }
  if (auto self = weak_from_this().lock(); queue && self) queue->operationCancelled(self);
  notifyReadinessChanged();
}

void Operation::addDependency(const OperationPtr& op) {
  if (!op || op.get() == this) return;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (std::find(dependencies_.begin(), dependencies_.end(), op) != dependencies_.end()) return;
    dependencies_.push_back(op);
  }
  {
    std::lock_guard<std::mutex> g(op->mutex_);
    op->dependents_.push_back(weak_from_this());
  }
  // It may have finished before it knew of us.
  if (op->finished_.load()) notifyReadinessChanged();
}

void Operation::removeDependency(const OperationPtr& op) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = std::find(dependencies_.begin(), dependencies_.end(), op);
    if (it == dependencies_.end()) return;
    dependencies_.erase(it);
  }
  notifyReadinessChanged();
}

std::vector<OperationPtr> Operation::dependencies() const {
  std::lock_guard<std::mutex> g(mutex_);
  return dependencies_;
}

void Operation::setCompletionBlock(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mutex_);
  completion_ = std::move(fn);
}

void Operation::waitUntilFinished() {
  detail::WorkerPool::BlockedScope blocked("a wait for an operation");
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return doneSignalled_; });
}

void Operation::markExecuting() { executing_ = true; }

void Operation::markFinished() {
  executing_ = false;
  if (finished_.exchange(true)) return;
  auto self = weak_from_this().lock();  // the queue may drop the last other reference below
  std::function<void()> completion;
  {
    std::lock_guard<std::mutex> g(mutex_);
    completion = std::move(completion_);
  }
  if (completion) detail::invokeGuarded("an operation's completion block", completion);
  completion = nullptr;
  std::vector<std::weak_ptr<Operation>> dependents;
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> g(mutex_);
    doneSignalled_ = true;
    dependents = dependents_;
    queue = queue_.lock();
  }
  done_.notify_all();
  FinishingScope finishing(this);
  for (auto& w : dependents)
    if (auto d = w.lock()) d->dependencyFinished();
  if (queue) queue->operationFinished(this);
}

void Operation::dependencyFinished() { notifyReadinessChanged(); }

void Operation::notifyReadinessChanged() {
  std::shared_ptr<OperationQueue> queue;
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue = queue_.lock();
  }
  if (queue) queue->schedule();
}

// --- OperationQueue ---------------------------------------------------------

OperationQueue::OperationQueue(const Passkey&, std::string name, bool onMainThread)
    : name_(std::move(name)), onMain_(onMainThread) {
  if (onMain_) maxConcurrent_ = 1;
}

OperationQueue::~OperationQueue() = default;

OperationQueuePtr OperationQueue::create(std::string name) {
  return std::make_shared<OperationQueue>(Passkey{}, std::move(name), false);
}

const OperationQueuePtr& OperationQueue::main() {
  static const NeverDestroyed<OperationQueuePtr> queue(std::make_shared<OperationQueue>(Passkey{}, "main", true));
  return *queue;
}

OperationQueuePtr OperationQueue::current() {
  if (tCurrentQueue) return tCurrentQueue->shared_from_this();
  if (Thread::isMainThread()) return main();
  return nullptr;
}

void OperationQueue::addOperation(const OperationPtr& op) {
  if (!op) return;
  {
    std::lock_guard<std::mutex> g(op->mutex_);
    if (op->enqueued_ || op->finished_ || op->executing_ || op->started_) {
      log("*** OperationQueue \"%@\": the operation is already in a queue, running or finished; not added", name_);
      return;
    }
    op->enqueued_ = true;
    op->queue_ = weak_from_this();
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    op->seq_ = nextSeq_++;
    op->enqueuedPriority_ = op->queuePriority();
    all_.emplace(op->seq_, op);
    waiting_.emplace(std::make_pair(-op->enqueuedPriority_, op->seq_), op);
  }
  schedule();
}

OperationPtr OperationQueue::addOperation(std::function<void()> fn) {
  OperationPtr op = BlockOperation::create(std::move(fn));
  addOperation(op);
  return op;
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& ops, bool waitUntilFinished) {
  for (const auto& op : ops) addOperation(op);
  if (waitUntilFinished)
    for (const auto& op : ops)
      if (op) op->waitUntilFinished();
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> g(mutex_);
  return maxConcurrent_;
}

void OperationQueue::setMaxConcurrentOperationCount(int n) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    maxConcurrent_ = onMain_ ? 1 : n;
  }
  schedule();
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    suspended_ = suspended;
  }
  if (!suspended) schedule();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> g(mutex_);
  return suspended_;
}

void OperationQueue::cancelAllOperations() {
  // None of them starts for the room the ones cancelled before it leave.
  {
    std::lock_guard<std::mutex> g(mutex_);
    ++cancellingAll_;
  }
  for (const auto& op : operations()) op->cancel();
  {
    std::lock_guard<std::mutex> g(mutex_);
    --cancellingAll_;
  }
  schedule();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock<std::mutex> lock(mutex_);
  // From one of its own operations, or on the main thread for the main
  // queue, the wait would hold up the very work it waits for.
  if (tCurrentQueue == this || (onMain_ && !all_.empty() && Thread::isMainThread())) {
    lock.unlock();
    log("*** OperationQueue \"%@\": waiting for all operations from one of them would never return; ignored", name_);
    return;
  }
  detail::WorkerPool::BlockedScope blocked("a wait for the operations of the queue", name_, &finishedCount_);
  empty_.wait(lock, [&] { return all_.empty(); });
}

std::vector<OperationPtr> OperationQueue::operations() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<OperationPtr> ops;
  ops.reserve(all_.size());
  for (const auto& [seq, op] : all_) ops.push_back(op);
  return ops;
}

size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> g(mutex_);
  return all_.size();
}

void OperationQueue::schedule() {
  std::vector<OperationPtr> start;
  {
    std::lock_guard<std::mutex> g(mutex_);
    while (!suspended_ && (maxConcurrent_ < 0 || executing_ < maxConcurrent_)) {
      // The base's flag, not isCancelled(): an override may take a lock of its
      // own, which its cancel() holds while it comes back here.
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& e) {
        return (cancellingAll_ == 0 || e.second->cancelled_.load()) && e.second->isReady();
      });
      if (it == waiting_.end()) break;
      it->second->launched_ = true;
      ++executing_;
      start.push_back(std::move(it->second));
      waiting_.erase(it);
    }
  }
  for (auto& op : start) {
    if (tCurrentQueue == this && tNextOnThisWorker && !*tNextOnThisWorker && tFinishing &&
        tFinishing == tStartedOnThisWorker)
      *tNextOnThisWorker = std::move(op);
    else
      run(op);
  }
}

void OperationQueue::run(const OperationPtr& first) {
  auto job = [self = shared_from_this(), first] {
    CurrentQueueScope scope(self.get());
    OperationPtr op = first;
    OperationPtr next;
    OperationPtr* outer = tNextOnThisWorker;
    const Operation* outerStarted = tStartedOnThisWorker;
    tNextOnThisWorker = self->onMain_ ? nullptr : &next;
    // An operation that finishes within start() may hand the worker the next one.
    for (int budget = 64; op; --budget) {
      // Started once, whoever launched it.
      if (!op->claimed_.exchange(true)) {
        tStartedOnThisWorker = op.get();
        bool returned = false;
        detail::invokeGuarded("an operation", [&] {
          op->start();
          returned = true;
        });
        if (!returned) op->markFinished();  // a throwing start() must not hold its place forever
        tStartedOnThisWorker = nullptr;
      }
      op = std::move(next);
      next = nullptr;
      if (op && budget <= 1) {
        self->run(op);
        op = nullptr;
      }
    }
    tNextOnThisWorker = outer;
    tStartedOnThisWorker = outerStarted;
  };
  if (onMain_)
    DispatchQueue::main()->async(std::move(job));
  else
    detail::WorkerPool::shared().submit(std::move(job), DispatchPriority::Default);
}

// A cancelled operation that waits for room starts at once, beside the
// limit, as it will not run its work: a worker starts it, which finishes it
// (one already handed to a worker finishes when the worker starts it). So a
// wait for cancelled operations waits only for those running.
void OperationQueue::operationCancelled(const OperationPtr& op) {
  if (onMain_) return;  // finishes on the main thread, in its turn
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = all_.find(op->seq_);
    if (it == all_.end() || it->second != op || op->launched_ || suspended_) return;
    waiting_.erase(std::make_pair(-op->enqueuedPriority_, op->seq_));
    op->launched_ = true;
    ++executing_;
  }
  run(op);
}

void OperationQueue::operationFinished(Operation* op) {
  OperationPtr removed;  // released outside the lock
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = all_.find(op->seq_);
    if (it == all_.end() || it->second.get() != op) return;
    if (op->launched_)
      --executing_;
    else
      waiting_.erase(std::make_pair(-op->enqueuedPriority_, op->seq_));
    removed = std::move(it->second);
    all_.erase(it);
    finishedCount_.fetch_add(1, std::memory_order_relaxed);
    if (all_.empty()) empty_.notify_all();
  }
  schedule();
}

}  // namespace platform
