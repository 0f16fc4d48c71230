#include "platform/runtime/DispatchQueue.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <new>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/DispatchGroup.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/internal/DispatchFaults.h"
#include "platform/runtime/internal/InvokeGuarded.h"
#include "platform/runtime/internal/Watchdog.h"
#include "platform/runtime/internal/WorkerPool.h"

namespace platform {

struct DispatchQueue::Passkey {
  explicit Passkey() = default;
};

struct DispatchQueue::Waiter {
  bool granted = false;
};

struct DispatchQueue::Item {
  std::function<void()> fn;
  bool exclusive = false;
  Waiter* waiter = nullptr;  // a sync caller waiting for its turn
};

struct DispatchQueue::Items {
  std::deque<Item> q;
  std::vector<Item> run;                   // taken from q by the worker running alone
  int waiting = 0;                         // sync callers waiting in q
  std::condition_variable waitersChanged;  // a turn granted, or a hand-out failed (the waiters try again)
};

namespace {

// The queues whose functions the calling thread is running: the innermost
// frame, each linked to the one around it (frames live on the stack, so that
// entering one allocates nothing).
struct Frame {
  const DispatchQueue* queue;
  bool exclusive;
  const Frame* outer;
};
thread_local const Frame* tFrames = nullptr;

struct FrameScope {
  FrameScope(const DispatchQueue* q, bool exclusive) : frame{q, exclusive, tFrames} { tFrames = &frame; }
  ~FrameScope() { tFrames = frame.outer; }
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  Frame frame;
};

// Whether the frames hold `q` (as a reader or alone).
bool holds(const Frame* frames, const DispatchQueue* q) {
  for (const Frame* f = frames; f; f = f->outer)
    if (f->queue == q) return true;
  return false;
}

const ThreadPtr& timerThread() {
  // Delayed dispatches wait on this thread's run loop, then go to their queue.
  static const NeverDestroyed<ThreadPtr> thread(Thread::start("dispatch.timers"));
  return *thread;
}

}  // namespace

DispatchQueue::DispatchQueue(const Passkey&, std::string label, Kind kind, DispatchPriority priority)
    : label_(std::move(label)), kind_(kind), priority_(priority), items_(std::make_unique<Items>()) {}

DispatchQueue::~DispatchQueue() = default;

DispatchQueuePtr DispatchQueue::serial(std::string label, DispatchPriority priority) {
  return std::make_shared<DispatchQueue>(Passkey{}, std::move(label), Kind::Serial, priority);
}

DispatchQueuePtr DispatchQueue::concurrent(std::string label, DispatchPriority priority) {
  return std::make_shared<DispatchQueue>(Passkey{}, std::move(label), Kind::Concurrent, priority);
}

const DispatchQueuePtr& DispatchQueue::global(DispatchPriority priority) {
  static const NeverDestroyed<std::array<DispatchQueuePtr, 4>> queues([] {
    std::array<DispatchQueuePtr, 4> q;
    const char* names[4] = {"global.high", "global.default", "global.low", "global.background"};
    for (int i = 0; i < 4; ++i)
      q[i] = std::make_shared<DispatchQueue>(Passkey{}, names[i], Kind::Global, static_cast<DispatchPriority>(i));
    return q;
  }());
  return (*queues)[static_cast<int>(priority) & 3];
}

const DispatchQueuePtr& DispatchQueue::main() {
  static const NeverDestroyed<DispatchQueuePtr> queue(
      std::make_shared<DispatchQueue>(Passkey{}, "main", Kind::Main, DispatchPriority::High));
  return *queue;
}

void DispatchQueue::setWorkerNiceness(int steps) {
  detail::WorkerPool::shared().setNiceness(Thread::nicenessBelowCurrent(steps));
}

int DispatchQueue::maximumWorkerThreads() { return detail::WorkerPool::kMaxThreads; }

int DispatchQueue::workerThreads() { return detail::WorkerPool::shared().threadCount(); }

int DispatchQueue::workerThreadsCounted() { return detail::WorkerPool::shared().threadCountAgainstTheLimit(); }

// --- async ------------------------------------------------------------------

void DispatchQueue::async(std::function<void()> fn) {
  if (!fn) return;
  switch (kind_) {
    case Kind::Global:
      detail::WorkerPool::shared().submit(
          [self = shared_from_this(), fn = std::move(fn)] {
            FrameScope frame(self.get(), false);
            detail::invokeGuarded(self->label_, fn);
          },
          priority_);
      return;
    case Kind::Main:
      RunLoop::main().perform([self = shared_from_this(), fn = std::move(fn)] {
        FrameScope frame(self.get(), true);
        detail::invokeGuarded(self->label_, fn);
      });
      return;
    case Kind::Serial:
    case Kind::Concurrent: enqueue(Item{std::move(fn), kind_ == Kind::Serial, nullptr}); return;
  }
}

void DispatchQueue::asyncBarrier(std::function<void()> fn) {
  if (kind_ != Kind::Concurrent) return async(std::move(fn));
  if (!fn) return;
  enqueue(Item{std::move(fn), true, nullptr});
}

void DispatchQueue::async(const DispatchGroup& groupIn, std::function<void()> fn) {
  DispatchGroup group = groupIn;
  group.enter();
  // Leaves when the function has run, or when it is dropped unrun.
  struct Leave {
    explicit Leave(DispatchGroup g) : group(std::move(g)) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() { group.leave(); }
    DispatchGroup group;
  };
  auto leave = std::make_shared<Leave>(group);
  async([fn = std::move(fn), leave = std::move(leave)] {
    if (fn) fn();
  });
}

TimerPtr DispatchQueue::after(Clock::Duration delay, std::function<void()> fn, ClockPtr clock) {
  auto timer = Timer::create(
      delay, false, [self = shared_from_this(), fn = std::move(fn)](Timer&) { self->async(fn); }, std::move(clock));
  timerThread()->runLoop().addTimer(timer, kCommonRunLoopModes);
  return timer;
}

void DispatchQueue::enqueue(Item item) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto& q = items_->q;
  q.push_back(std::move(item));
  if (q.size() == 1) gate_.fetch_or(kQueued);
  try {
    startWork(lock);
  } catch (...) {
    // Nothing after it was looked at: the function is still last in the
    // queue. Taken out again, the failure means it was not queued.
    q.pop_back();
    if (q.empty()) gate_.fetch_and(~kQueued);
    throw;
  }
}

bool DispatchQueue::tryEnter(bool exclusive, bool queued) {
  uint32_t g = gate_.load(std::memory_order_relaxed);
  for (;;) {
    if ((g & kExclusive) || (!queued && (g & kQueued)) || (exclusive && g >= kReader)) return false;
    uint32_t next = exclusive ? (g | kExclusive) : g + kReader;
    if (gate_.compare_exchange_weak(g, next, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
}

// With the lock held: starts what may start now. Should handing a function
// to the pool fail (an allocation), that function stays first in the queue
// with its place given back, the waiting sync callers are woken to try the
// hand-out again, and the failure goes to the caller; otherwise the queue
// moves on at its next call.
void DispatchQueue::startWork(std::unique_lock<std::mutex>&) {
  auto& q = items_->q;
  while (!q.empty()) {
    bool exclusive = q.front().exclusive;
    if (!tryEnter(exclusive, true)) break;
    if (Waiter* waiter = q.front().waiter) {
      q.pop_front();
      if (q.empty()) gate_.fetch_and(~kQueued);
      waiter->granted = true;
      items_->waitersChanged.notify_all();
    } else {
      // What can fail comes before the function leaves the queue; the job
      // finds the function in its ticket, filled before the pool has it.
      std::shared_ptr<Item> ticket;
      bool taken = false;
      try {
        if (handOutFailures_.load(std::memory_order_relaxed) > 0 && handOutFailures_.fetch_sub(1) > 0)
          throw std::bad_alloc();
        ticket = std::make_shared<Item>();
        *ticket = std::move(q.front());
        taken = true;
        detail::WorkerPool::shared().submit([self = shared_from_this(), ticket] { self->execute(std::move(*ticket)); },
                                            priority_);
      } catch (...) {
        if (taken) q.front() = std::move(*ticket);
        if (exclusive)
          gate_.fetch_and(~kExclusive);
        else
          gate_.fetch_sub(kReader);
        if (items_->waiting > 0) items_->waitersChanged.notify_all();
        throw;
      }
      q.pop_front();
      if (q.empty()) gate_.fetch_and(~kQueued);
    }
    if (exclusive) break;
  }
}

// With the lock held: startWork() where no one can be told of a failure (a
// function has ended, a waiter leaves); what was not handed out waits for the
// waiting sync callers' next try or the queue's next call.
void DispatchQueue::startWorkQuietly(std::unique_lock<std::mutex>& lock) noexcept {
  try {
    startWork(lock);
  } catch (...) {
    log("*** DispatchQueue \"%@\": work could not be handed out (out of memory); it waits", label_);
  }
}

// With the lock held: room in the run for what a worker may take in one go
// (at most `budget` functions), so that taking them cannot fail half-way;
// false when there is none (it then takes them one at a time).
bool DispatchQueue::reserveRun(int budget) {
  try {
    items_->run.reserve(std::min(static_cast<size_t>(budget), items_->q.size()));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void DispatchQueue::execute(Item item) {
  // A worker keeps going with the next functions while it may, instead of
  // handing each one back to the pool; a budget keeps it fair to other work
  // when the pool has no thread to spare.
  auto& q = items_->q;
  int budget = 1024;
  for (;;) {
    if (item.exclusive) {
      // Running alone, the worker takes the functions queued behind this one
      // in runs, so that it meets those queueing them once per run rather
      // than once per function.
      auto& run = items_->run;
      size_t next = 0;
      FrameScope frame(this, true);
      detail::WorkerPool::takeNiceness();
      detail::invokeGuarded(label_, item.fn);
      item.fn = nullptr;
      finishedCount_.fetch_add(1, std::memory_order_relaxed);
      for (--budget;; --budget) {
        if (next < run.size()) {
          detail::WorkerPool::takeNiceness();
          detail::invokeGuarded(label_, run[next].fn);
          run[next++].fn = nullptr;
          finishedCount_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        run.clear();
        next = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        if (budget > 0 && !q.empty() && q.front().exclusive && !q.front().waiter && reserveRun(budget)) {
          for (int n = budget; n > 0 && !q.empty() && q.front().exclusive && !q.front().waiter; --n) {
            run.push_back(std::move(q.front()));
            q.pop_front();
          }
          if (q.empty()) gate_.fetch_and(~kQueued);
          ++budget;  // taking the run was no function
          continue;
        }
        gate_.fetch_and(~kExclusive);
        if (!handOutOrTakeNext(lock, item)) return;
        break;
      }
      continue;
    }
    {
      FrameScope frame(this, false);
      detail::WorkerPool::takeNiceness();
      detail::invokeGuarded(label_, item.fn);
    }
    item.fn = nullptr;
    finishedCount_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_);
    gate_.fetch_sub(kReader);
    if (--budget > 0 && !q.empty() && !q.front().waiter && tryEnter(q.front().exclusive, true)) {
      item = std::move(q.front());
      q.pop_front();
      if (q.empty()) gate_.fetch_and(~kQueued);
      try {
        startWork(lock);
      } catch (...) {
        // What could not be handed out stays queued; it starts when this
        // worker is done with the function it took.
        log("*** DispatchQueue \"%@\": work could not be handed out (out of memory); it waits", label_);
      }
      continue;
    }
    if (!handOutOrTakeNext(lock, item)) return;
  }
}

// With the lock held, where a worker's run ends: hands out what may start
// now. Where that fails (out of memory), the worker takes the first function
// itself when it may start (and answers true): it needs no hand-out, and no
// one waits in the worker's place.
bool DispatchQueue::handOutOrTakeNext(std::unique_lock<std::mutex>& lock, Item& item) noexcept {
  try {
    startWork(lock);
    return false;
  } catch (...) {
    log("*** DispatchQueue \"%@\": work could not be handed out (out of memory); this worker goes on with it", label_);
  }
  auto& q = items_->q;
  if (q.empty() || q.front().waiter || !tryEnter(q.front().exclusive, true)) return false;
  item = std::move(q.front());
  q.pop_front();
  if (q.empty()) gate_.fetch_and(~kQueued);
  return true;
}

// --- sync -------------------------------------------------------------------

bool DispatchQueue::refuseReentry(bool exclusive) const {
  bool refuse = false;
  if (kind_ == Kind::Main) {
    refuse = Thread::isMainThread();
  } else if (kind_ != Kind::Global) {
    for (const Frame* f = tFrames; f; f = f->outer)
      if (f->queue == this && (kind_ == Kind::Serial || exclusive || f->exclusive)) refuse = true;
  }
  if (refuse)
    log("*** DispatchQueue \"%@\": sync from code already running on this queue would deadlock; the block is not run",
        label_);
  return refuse;
}

bool DispatchQueue::sync(const std::function<void()>& fn) { return runSync(fn, kind_ == Kind::Serial); }

bool DispatchQueue::syncReentrant(const std::function<void()>& fn) {
  if ((kind_ == Kind::Serial || kind_ == Kind::Concurrent) && holds(tFrames, this)) {
    FrameScope frame(this, kind_ == Kind::Serial);
    if (fn) fn();
    return true;
  }
  return sync(fn);
}

bool DispatchQueue::syncBarrier(const std::function<void()>& fn) {
  return runSync(fn, kind_ == Kind::Serial || kind_ == Kind::Concurrent);
}

// A sync caller's waiter in the queue (with the lock held through `lock`
// when it ends): once granted, the caller runs; otherwise, leaving by an
// exception (a hand-out that failed), it takes the waiter out, or gives back
// the place granted meanwhile, so that nothing refers to the caller's stack
// any more. It throws nothing: what it hands out on the way and cannot is
// left to the others' next try.
struct DispatchQueue::WaitGuard {
  WaitGuard(DispatchQueue& q, Waiter& w, bool e, std::unique_lock<std::mutex>& l)
      : queue(q), waiter(w), exclusive(e), lock(l) {}
  DispatchQueue& queue;
  Waiter& waiter;
  bool exclusive;
  std::unique_lock<std::mutex>& lock;
  bool granted = false;
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() {
    if (!lock.owns_lock()) lock.lock();
    --queue.items_->waiting;
    if (granted) return;
    if (waiter.granted) {
      lock.unlock();
      queue.finished(exclusive);
      return;
    }
    auto& q = queue.items_->q;
    for (auto it = q.begin(); it != q.end(); ++it)
      if (it->waiter == &waiter) {
        q.erase(it);
        break;
      }
    if (q.empty()) {
      queue.gate_.fetch_and(~kQueued);
      return;
    }
    // What waited behind it may start now.
    queue.startWorkQuietly(lock);
  }
};

bool DispatchQueue::runSync(const std::function<void()>& fn, bool exclusive) {
  if (refuseReentry(exclusive)) return false;
  if (!fn) return true;
  if (kind_ == Kind::Global) {
    FrameScope frame(this, false);
    fn();
    return true;
  }
  if (kind_ == Kind::Main) {
    return Thread::main()->perform(
        [this, &fn] {
          FrameScope frame(this, true);
          fn();
        },
        true);
  }
  // A plain sync onto a concurrent queue from one of its own plain functions:
  // the caller already holds a reader's place.
  if (!exclusive && holds(tFrames, this)) {
    FrameScope frame(this, false);
    fn();
    return true;
  }

  // An idle queue is entered without the lock.
  if (!tryEnter(exclusive, false)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!tryEnter(exclusive, false)) {
      auto& q = items_->q;
      Waiter waiter;
      q.push_back(Item{nullptr, exclusive, &waiter});
      if (q.size() == 1) gate_.fetch_or(kQueued);
      ++items_->waiting;
      // The waiter lives on this stack: however the wait ends, by an
      // exception too (handing out work may fail), it leaves the queue.
      WaitGuard guard(*this, waiter, exclusive, lock);
      // The caller only waits: what is queued ahead of it runs on workers,
      // never here (it would run inside whatever the caller holds). The
      // pool may start a thread for them beyond its limit while it waits,
      // so they find one even with every worker blocked.
      detail::WorkerPool::BlockedScope blocked("a sync onto the queue", label_, &finishedCount_);
      for (;;) {
        // What held the queue may have left it before the wait was queued,
        // and a hand-out that failed is tried again.
        startWork(lock);
        if (waiter.granted) break;
        items_->waitersChanged.wait(lock);
      }
      guard.granted = true;
    }
  }
  {
    // Given back however the function ends; what the release hands out and
    // cannot is left to the queue's next call (the function has run).
    struct Release {
      DispatchQueue* queue;
      bool exclusive;
      ~Release() { queue->finished(exclusive); }
    } release{this, exclusive};
    FrameScope frame(this, exclusive);
    fn();
  }
  return true;
}

// Gives back a place; starts what may start now. Throws nothing (it runs
// where a function has ended): a hand-out that fails leaves its function
// first in the queue, for the waiting sync callers' next try or the queue's
// next call.
void DispatchQueue::finished(bool exclusive) noexcept {
  finishedCount_.fetch_add(1, std::memory_order_relaxed);
  uint32_t before = exclusive ? gate_.fetch_and(~kExclusive) : gate_.fetch_sub(kReader);
  if (!(before & kQueued)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  startWorkQuietly(lock);
}

// --- identity -----------------------------------------------------------------

bool DispatchQueue::isCurrent() const {
  if (holds(tFrames, this)) return true;
  return kind_ == Kind::Main && !tFrames && Thread::isMainThread();
}

void DispatchQueue::setSpecific(const void* key, void* value) {
  std::lock_guard<std::mutex> g(mutex_);
  if (value)
    specifics_[key] = value;
  else
    specifics_.erase(key);
}

void* DispatchQueue::specific(const void* key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = specifics_.find(key);
  return it == specifics_.end() ? nullptr : it->second;
}

void* DispatchQueue::currentSpecific(const void* key) {
  if (tFrames) return tFrames->queue->specific(key);
  if (Thread::isMainThread()) return main()->specific(key);
  return nullptr;
}

// --- waits for the pool's work -------------------------------------------------

struct DispatchWait::Scope {
  explicit Scope(std::string_view what) : blocked(what) {}
  detail::WorkerPool::BlockedScope blocked;
};

DispatchWait::DispatchWait(std::string_view what) : scope_(std::make_unique<Scope>(what)) {}

DispatchWait::~DispatchWait() = default;

// --- groups -------------------------------------------------------------------

struct DispatchGroup::State {
  std::mutex m;
  std::condition_variable cv;
  long count = 0;
  std::atomic<uint64_t> left{0};  // leaves so far, for the watchdog
  std::vector<std::pair<DispatchQueuePtr, std::function<void()>>> notifies;
};

DispatchGroup::DispatchGroup() : s_(std::make_shared<State>()) {}

void DispatchGroup::enter() {
  std::lock_guard<std::mutex> g(s_->m);
  ++s_->count;
}

void DispatchGroup::leave() {
  // A waiter may drop this handle as soon as the count reaches 0; keep the state.
  const std::shared_ptr<State> s = s_;
  std::vector<std::pair<DispatchQueuePtr, std::function<void()>>> notifies;
  {
    std::lock_guard<std::mutex> g(s->m);
    if (s->count == 0) {
      log("*** DispatchGroup: leave() without a matching enter(); ignored");
      return;
    }
    s->left.fetch_add(1, std::memory_order_relaxed);
    if (--s->count > 0) return;
    notifies.swap(s->notifies);
  }
  s->cv.notify_all();
  for (auto& [queue, fn] : notifies) queue->async(std::move(fn));
}

bool DispatchGroup::wait(Clock::Duration timeout, const ClockPtr& clockIn) const {
  const ClockPtr& clock = clockIn ? clockIn : Clock::real();
  detail::WorkerPool::BlockedScope blocked("a wait for a dispatch group", {}, &s_->left);
  std::unique_lock<std::mutex> lock(s_->m);
  return clock->waitUntil(lock, s_->cv, clock->deadlineAfter(timeout), [&] { return s_->count == 0; });
}

void DispatchGroup::notify(const DispatchQueuePtr& queue, std::function<void()> fn) const {
  if (!queue || !fn) return;
  {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->count > 0) {
      s_->notifies.emplace_back(queue, std::move(fn));
      return;
    }
  }
  queue->async(std::move(fn));
}

long DispatchGroup::count() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->count;
}

void detail::failDispatchHandOuts(DispatchQueue& queue, int count) { queue.handOutFailures_.store(count); }

}  // namespace platform
