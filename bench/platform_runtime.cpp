// The runtime on the paths the subsystems lean on: performs onto a thread's
// run loop (the network and analytics threads), serial-queue work (the
// database queue), reads on a concurrent queue (the tile caches), operation
// queues (requests) and notifications (tile events). Each has a plain
// std::thread/std::mutex peer doing the same work, measured in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/runtime/Thread.h"

using namespace platform;

namespace {

// Batch benchmarks queue kBatch small jobs and then wait for them, so an iteration covers both
// handing the jobs over and running them; round-trip benchmarks wait after every job. That waiting
// also keeps jobs from touching a benchmark's locals after it returns. PlainWorker stands in for a
// thread with a run loop, and the lock benchmarks set queue sync calls against a mutex or shared
// mutex. Where several threads take part, the queue or lock is a shared static and the counter is
// local to each thread.
constexpr int kBatch = 1000;

// The peer: one worker thread draining a mutex-guarded deque.
class PlainWorker {
 public:
  PlainWorker()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(m_);
          for (;;) {
            // The predicate covers spurious wakeups as well as a job or a stop that arrived before
            // the wait began.
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // Empty after the wait means that stop_ was set. With jobs left the loop goes on, so
            // everything already posted runs before the thread ends.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Jobs run without the lock, so posting stays possible meanwhile, even from within a
            // job.
            lock.unlock();
            job();
            lock.lock();
          }
        }) {}
  ~PlainWorker() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void postAndWait(std::function<void()> job) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      job();
      // Holding the lock through the notification keeps the waiter from returning, and destroying
      // m and cv, while this thread still uses them.
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  // Declared last so that the mutex, the condition variable, the deque and the flag exist before
  // the thread starts using them.
  std::thread thread_;
};

}  // namespace

static void BM_ThreadPerformBatch(benchmark::State& state) {
  auto thread = Thread::start("bench");
  long sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) thread->perform([&sum, i] { sum += i; });
    // The empty job ends the batch: waiting for it also waits for the jobs queued ahead of it, so
    // each iteration pays for its own work.
    thread->perform([] {}, true);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
  thread->cancel();
  thread->join();
}
BENCHMARK(BM_ThreadPerformBatch)->UseRealTime();

static void BM_Peer_WorkerPostBatch(benchmark::State& state) {
  PlainWorker worker;
  long sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) worker.post([&sum, i] { sum += i; });
    worker.postAndWait([] {});
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Peer_WorkerPostBatch)->UseRealTime();

static void BM_ThreadPerformRoundTrip(benchmark::State& state) {
  auto thread = Thread::start("bench");
  for (auto _ : state) thread->perform([] {}, true);
  thread->cancel();
  thread->join();
}
BENCHMARK(BM_ThreadPerformRoundTrip)->UseRealTime();

static void BM_Peer_WorkerRoundTrip(benchmark::State& state) {
  PlainWorker worker;
  for (auto _ : state) worker.postAndWait([] {});
}
BENCHMARK(BM_Peer_WorkerRoundTrip)->UseRealTime();

static void BM_SerialQueueAsyncBatch(benchmark::State& state) {
  auto q = DispatchQueue::serial("bench.serial");
  long sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q->async([&sum, i] { sum += i; });
    // A serial queue runs its work in order, so this empty sync returns after the batch is done,
    // and sum needs neither a lock nor an atomic.
    q->sync([] {});
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialQueueAsyncBatch)->UseRealTime();

static void BM_SerialQueueSyncUncontended(benchmark::State& state) {
  auto q = DispatchQueue::serial("bench.sqdb");
  long n = 0;
  for (auto _ : state) q->sync([&] { ++n; });
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SerialQueueSyncUncontended);

static void BM_Peer_MutexUncontended(benchmark::State& state) {
  std::mutex m;
  long n = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(m);
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Peer_MutexUncontended);

// Several threads syncing onto one serial queue used as a lock (the database
// pool's): each waits for the others' functions.
static DispatchQueuePtr& lockQueue() {
  // One queue for all four benchmark threads; a queue made inside the benchmark would be private
  // to each thread and never contended.
  static DispatchQueuePtr q = DispatchQueue::serial("bench.sqdb.contended");
  return q;
}

static void BM_SerialQueueSyncContended(benchmark::State& state) {
  auto& q = lockQueue();
  long n = 0;
  for (auto _ : state) q->sync([&] { ++n; });
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SerialQueueSyncContended)->Threads(4)->UseRealTime();

static void BM_Peer_MutexContended(benchmark::State& state) {
  static std::mutex m;
  long n = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> g(m);
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Peer_MutexContended)->Threads(4)->UseRealTime();

static DispatchQueuePtr& readQueue() {
  static DispatchQueuePtr q = DispatchQueue::concurrent("bench.tileCacheQueue");
  return q;
}

static void BM_ConcurrentQueueSyncRead(benchmark::State& state) {
  auto& q = readQueue();
  long n = 0;
  // n can change without a lock although the queue is concurrent, because each benchmark thread
  // has its own and waits for its sync.
  for (auto _ : state) q->sync([&] { ++n; });
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_ConcurrentQueueSyncRead)->Threads(1)->Threads(4);

static void BM_Peer_SharedMutexRead(benchmark::State& state) {
  static std::shared_mutex m;
  long n = 0;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> g(m);
    ++n;
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Peer_SharedMutexRead)->Threads(1)->Threads(4);

static void BM_OperationQueueBatch(benchmark::State& state) {
  auto queue = OperationQueue::create("bench");
  queue->setMaxConcurrentOperationCount(4);
  // Atomic because up to four operations may add at once.
  std::atomic<long> sum{0};
  for (auto _ : state) {
    // Queued while suspended, as a request queue does before it starts.
    queue->setSuspended(true);
    for (int i = 0; i < kBatch; ++i) queue->addOperation([&sum, i] { sum += i; });
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OperationQueueBatch)->UseRealTime();

static void BM_NotificationPost(benchmark::State& state) {
  NotificationCenter center;
  std::vector<ObserverToken> tokens;
  long delivered = 0;
  for (int i = 0; i < 10; ++i)
    tokens.push_back(center.addObserver("name" + std::to_string(i), {}, [&](const Notification&) { ++delivered; }));
  // Ten observers are registered for name0 to name9 and the post is name3, so picking the one
  // match among the names is part of the cost.
  Notification n{"name3", Value(uint64_t{42}), {}};
  for (auto _ : state) center.post(n);
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_NotificationPost);
