/*
 * Runs submitted functions on detached threads that start on demand and retire after ten idle
 * seconds. submit() queues a job by priority, then starts a thread or wakes one; work(), the body
 * of each thread, takes the front job of the lowest-numbered queue that has one and runs it with
 * the lock released. One mutex guards the queues and the counters, so starting and retiring
 * threads decide on matching counts.
 */
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/runtime/Internal.h"

namespace platform::detail {

namespace {
// Enough threads that work blocked waiting on other work still gets a
// thread; idle ones retire.
constexpr int kMaxThreads = 64;
constexpr auto kIdleRetirement = std::chrono::seconds(10);
}  // namespace

struct WorkerPool::State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs[4];
  size_t queued = 0;
  int idle = 0;
  int threads = 0;

  void work() {
    ::pthread_setname_np(::pthread_self(), "dispatch-worker");
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      while (queued == 0) {
        ++idle;
        bool woken = cv.wait_for(lock, kIdleRetirement, [&] { return queued > 0; });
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
      invokeGuarded("a dispatch worker", job);
      // Drops what the function captured while m is unlocked: a captured object's destructor may
      // call submit(), which locks m.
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
  static State* s = new State;
  return s;
}

void WorkerPool::submit(std::function<void()> job, DispatchPriority priority) {
  State* s = state();
  std::unique_lock<std::mutex> lock(s->m);
  // The mask keeps the index within the four queues: 5 would land in queue 1.
  s->jobs[static_cast<int>(priority) & 3].push_back(std::move(job));
  ++s->queued;
  // A notified thread counts as idle until it wakes, so queued jobs are weighed against it: with 1
  // idle and 2 queued, another thread starts.
  if (s->queued > static_cast<size_t>(s->idle) && s->threads < kMaxThreads) {
    ++s->threads;
    lock.unlock();
    try {
      std::thread([s] { s->work(); }).detach();
    } catch (const std::system_error& e) {
      // The job stays queued for the threads there are.
      std::lock_guard<std::mutex> g(s->m);
      --s->threads;
      log("*** dispatch: cannot start a worker thread: %@", e.what());
    }
    s->cv.notify_one();
  } else {
    lock.unlock();
    s->cv.notify_one();
  }
}

int WorkerPool::threadCount() const {
  State* s = const_cast<WorkerPool*>(this)->state();
  std::lock_guard<std::mutex> g(s->m);
  return s->threads;
}

}  // namespace platform::detail
