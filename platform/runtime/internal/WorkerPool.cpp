#include "platform/runtime/internal/WorkerPool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/internal/AlternateSignalStack.h"
#include "platform/runtime/internal/InvokeGuarded.h"

namespace platform::detail {

namespace {
// Idle threads retire after this long.
constexpr auto kIdleRetirement = std::chrono::seconds(10);
// Threads at most, waiting ones included: beyond this, work waits for a thread.
constexpr int kHardLimit = 512;
thread_local bool tIsWorker = false;

// The niceness workers are to run at (kUnset: as they were made), and the one
// this worker last took.
constexpr int kUnset = INT_MIN;
std::atomic<int> gNiceness{kUnset};
thread_local int tNiceness = kUnset;
}  // namespace

void WorkerPool::takeNiceness() {
  // A sync caller running queued functions itself keeps its own level.
  if (!tIsWorker) return;
  const int wanted = gNiceness.load(std::memory_order_relaxed);
  if (wanted == kUnset || wanted == tNiceness) return;
  // Refused only where it would raise the priority without the privilege to:
  // the worker keeps its level, and does not ask again.
  (void)Thread::setCurrentNiceness(wanted);
  tNiceness = wanted;
}

struct WorkerPool::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs[4];
  size_t queued = 0;
  int idle = 0;
  int threads = 0;
  int blocked = 0;   // threads waiting in a BlockedScope, workers or not
  int starting = 0;  // threads made that have not yet begun to take work

  // With m held: whether queued work needs another thread, besides the idle
  // ones, those starting and `taking` more about to take a job.
  bool wantsThread(int taking = 0) const {
    return queued > static_cast<size_t>(idle) + static_cast<size_t>(starting) + static_cast<size_t>(taking) &&
           threads - blocked < kMaxThreads && threads < kHardLimit;
  }

  // With m held: more threads than the limit allows now (those made for
  // waits that have ended).
  bool aboveLimit() const { return threads - blocked > kMaxThreads; }

  // With m held (through `lock`): starts a thread; returns with the lock released.
  void spawn(std::unique_lock<std::mutex>& lock) {
    ++threads;
    ++starting;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& e) {
      // The job stays queued for the threads there are.
      std::lock_guard<std::mutex> g(m);
      --threads;
      --starting;
      log("*** dispatch: cannot start a worker thread: %@", e.what());
    }
  }

  void work() {
    AlternateSignalStack signalStack;
    ::pthread_setname_np(::pthread_self(), "dispatch-worker");
    tIsWorker = true;
    std::unique_lock<std::mutex> lock(m);
    --starting;
    // Threads for a burst of work are made one after the other, each by the
    // one before, so that the thread adding the work (the interface's, often)
    // makes at most one of them.
    if (wantsThread(1)) {
      spawn(lock);
      lock.lock();
    }
    for (;;) {
      while (queued == 0) {
        // A thread beyond the limit was made for a wait that has ended: it
        // is not kept idle, so that the next wait gets a thread of its own.
        if (aboveLimit()) {
          --threads;
          return;
        }
        ++idle;
        bool woken = cv.wait_for(lock, kIdleRetirement, [&] { return queued > 0 || aboveLimit(); });
        --idle;
        if (!woken) {
          --threads;
          return;
        }
      }
      std::function<void()> job;
      for (auto& q : jobs) {
        if (q.empty()) continue;
        job = std::move(q.front());
        q.pop_front();
        break;
      }
      --queued;
      lock.unlock();
      takeNiceness();
      invokeGuarded("a dispatch worker", job);
      job = nullptr;
      lock.lock();
    }
  }
};

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool;
  return pool;
}

WorkerPool::State* WorkerPool::state() {
  // Never destroyed: workers may still be running while the process ends.
  static NeverDestroyed<State> s;
  return &*s;
}

void WorkerPool::submit(std::function<void()> job, DispatchPriority priority) {
  State* s = state();
  std::unique_lock<std::mutex> lock(s->m);
  s->jobs[static_cast<int>(priority) & 3].push_back(std::move(job));
  ++s->queued;
  // While a thread is starting, it makes the next one that is needed.
  if (s->starting == 0 && s->wantsThread())
    s->spawn(lock);
  else
    lock.unlock();
  s->cv.notify_one();
}

WorkerPool::BlockedScope::BlockedScope(std::string_view what, std::string_view name,
                                       const std::atomic<uint64_t>* progress)
    : watched_(what, name, progress) {
  counted_ = true;
  State* s = shared().state();
  std::unique_lock<std::mutex> lock(s->m);
  ++s->blocked;
  if (s->wantsThread()) s->spawn(lock);
}

WorkerPool::BlockedScope::~BlockedScope() {
  if (!counted_) return;
  State* s = shared().state();
  bool above;
  {
    std::lock_guard<std::mutex> g(s->m);
    --s->blocked;
    above = s->aboveLimit();
  }
  if (above) s->cv.notify_all();  // an idle thread beyond the limit ends
}

void WorkerPool::setNiceness(int niceness) { gNiceness.store(niceness, std::memory_order_relaxed); }

int WorkerPool::threadCountAgainstTheLimit() const {
  State* s = const_cast<WorkerPool*>(this)->state();
  std::lock_guard<std::mutex> g(s->m);
  return s->threads - s->blocked;
}

int WorkerPool::threadCount() const {
  State* s = const_cast<WorkerPool*>(this)->state();
  std::lock_guard<std::mutex> g(s->m);
  return s->threads;
}

}  // namespace platform::detail
