#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/ScopeExit.h"
#include "platform/runtime/DispatchGroup.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/internal/DispatchFaults.h"
#include "platform/runtime/internal/WorkerPool.h"
#include "platform/tests/BlockedWorkers.h"
#include "testsupport/Waiting.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Tracks how many functions run at once.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void leave() { --now; }
};

int ownNiceness() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// The niceness a function queued on `queue` runs at.
int nicenessOfWork(const DispatchQueuePtr& queue) {
  std::promise<int> seen;
  queue->async([&] { seen.set_value(ownNiceness()); });
  return seen.get_future().get();
}

// Sets the workers' niceness in turn and counts what goes wrong: workers
// (one made before) that do not take it, and a caller's thread that does.
int nicenessFailures() {
  const int own = ownNiceness();
  auto serial = DispatchQueue::serial("niceness");
  int failures = nicenessOfWork(serial) == own ? 0 : 1;  // a worker made before the setting
  {
    // A function queued behind a running one goes in the same run of the
    // queue's worker, and still takes a setting made before it runs.
    waiting::Gate held;
    std::promise<int> behind;
    serial->async([&] { held.wait(); });
    serial->async([&] { behind.set_value(ownNiceness()); });
    DispatchQueue::setWorkerNiceness(7);
    held.open();
    if (behind.get_future().get() != std::min(own + 7, 19)) ++failures;
  }
  const struct { int steps, expected; } cases[] = {{7, std::min(own + 7, 19)}, {40, 19}};
  for (const auto& c : cases) {
    DispatchQueue::setWorkerNiceness(c.steps);
    for (const DispatchQueuePtr& q : {serial, DispatchQueue::global(DispatchPriority::Low)})
      if (nicenessOfWork(q) != c.expected) ++failures;
  }
  if (ownNiceness() != own) ++failures;
  return failures;
}

}  // namespace

TEST(DispatchQueue, SerialQueueRunsOneAtATimeInOrder) {
  auto q = DispatchQueue::serial("sqdb.test");
  EXPECT_EQ(q->label(), "sqdb.test");
  Occupancy occ;
  std::vector<int> order;
  waiting::Counter done;
  for (int i = 0; i < 300; ++i)
    q->async([&, i] {
      occ.enter();
      order.push_back(i);
      occ.leave();
      done.add();
    });
  ASSERT_TRUE(done.waitAtLeast(300));
  EXPECT_EQ(occ.most.load(), 1);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(order[i], i);

  // sync from several threads: serialised with the async work, on the caller's thread.
  int counter = 0;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto caller = std::this_thread::get_id();
        EXPECT_TRUE(q->sync([&] {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          occ.enter();
          ++counter;
          occ.leave();
        }));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);
  EXPECT_EQ(occ.most.load(), 1);
}

TEST(DispatchQueue, BarrierOnAConcurrentQueueRunsAlone) {
  auto q = DispatchQueue::concurrent("kartmap.tileCacheQueue");
  Occupancy readers;
  std::atomic<bool> barrierRunning{false};
  std::atomic<int> violations{0};
  waiting::Counter bothReading, finished;
  waiting::Gate barrierStarted, releaseBarrier;

  auto read = [&](bool waitForPartner) {
    if (barrierRunning) ++violations;
    readers.enter();
    if (waitForPartner) {
      bothReading.add();
      // Two readers at once, or this times out and the test fails.
      if (!bothReading.waitAtLeast(2)) ++violations;
    }
    readers.leave();
    finished.add();
  };
  q->async([&] { read(true); });
  q->async([&] { read(true); });
  q->asyncBarrier([&] {
    if (readers.now.load() != 0) ++violations;
    barrierRunning = true;
    barrierStarted.open();
    releaseBarrier.wait();
    barrierRunning = false;
    finished.add();
  });
  for (int i = 0; i < 20; ++i) q->async([&] { read(false); });
  ASSERT_TRUE(barrierStarted.wait());
  EXPECT_TRUE(finished.waitFor([](int n) { return n == 2; }));  // the two readers before it, none after
  releaseBarrier.open();
  ASSERT_TRUE(finished.waitAtLeast(23));
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GE(readers.most.load(), 2);

  // syncBarrier waits for the readers before it and runs alone.
  waiting::Gate releaseReader;
  waiting::Gate readerIn;
  q->async([&] {
    readers.enter();
    readerIn.open();
    releaseReader.wait();
    readers.leave();
  });
  ASSERT_TRUE(readerIn.wait());
  std::thread releaser([&] { releaseReader.open(); });
  int seen = -1;
  EXPECT_TRUE(q->syncBarrier([&] { seen = readers.now.load(); }));
  releaser.join();
  EXPECT_EQ(seen, 0);
}

TEST(DispatchQueue, WorkersTakeTheNicenessAskedBelowTheCallerFromTheirNextFunction) {
  // In a child (this program run again for this test alone), as the setting
  // holds for the rest of the process: it ends with the number of failures.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(nicenessFailures()), testing::ExitedWithCode(0), "");
}

TEST(DispatchQueue, WorkersWaitingOnAQueueDoNotStarveTheWorkTheyWaitFor) {
  // As many workers as the pool starts are busy; a barrier then waits for a
  // thread behind them, and each of them goes on to read from its queue.
  auto q = DispatchQueue::concurrent("kartmap.memoryCacheQueue");
  const int busy = detail::WorkerPool::kMaxThreads + 8;
  waiting::Counter started, done;
  waiting::Gate go;
  for (int i = 0; i < busy; ++i)
    DispatchQueue::global()->async([&] {
      started.add();
      go.wait();
      q->sync([] {});
      done.add();
    });
  ASSERT_TRUE(started.waitAtLeast(detail::WorkerPool::kMaxThreads));
  std::atomic<bool> written{false};
  q->asyncBarrier([&] { written = true; });
  go.open();
  EXPECT_TRUE(done.waitAtLeast(busy));
  EXPECT_TRUE(written.load());
}

TEST(DispatchQueue, SyncCallersOnlyWaitAndFindAWorkerWithEveryWorkerBlocked) {
  // Every worker the pool starts is blocked where the pool cannot tell (a
  // lock, say, whose holder is one of the sync callers below). The
  // functions queued ahead of a sync still run in order, on a thread the
  // pool starts for the wait, never on a caller's thread; then the queue
  // passes to the callers.
  EveryWorkerBlocked blocked;
  ASSERT_TRUE(blocked.ready());

  struct Case {
    const char* name;
    DispatchQueuePtr queue;
    bool barrierAhead, syncBarrier;
    bool aheadInOrder;  // false: the two functions ahead are reads, which may run at once
  };
  const Case cases[] = {
      {"serial", DispatchQueue::serial("sqdb.blocked"), false, false, true},
      {"barrier, then a read", DispatchQueue::concurrent("kartmap.memoryCacheQueue"), true, false, true},
      {"a read, then a barrier", DispatchQueue::concurrent("kartmap.tileCacheQueue"), false, true, false},
  };
  // Set on the callers' threads (their ids may be those of threads that
  // have ended, a retired worker's, say).
  static thread_local bool tIsCaller = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::pair<int, bool>> ran;  // each step, and whether a caller ran it
    auto note = [&](int step) {
      std::lock_guard<std::mutex> g(m);
      ran.emplace_back(step, tIsCaller);
    };
    c.queue->async([&] { note(1); });
    if (c.barrierAhead)
      c.queue->asyncBarrier([&] { note(2); });
    else
      c.queue->async([&] { note(2); });
    // Two callers at once, from outside the pool.
    waiting::Counter returned;
    std::vector<std::thread> callers;
    callers.reserve(2);
    for (int k = 0; k < 2; ++k)
      callers.emplace_back([&, k] {
        tIsCaller = true;
        auto step = [&] { note(3 + k); };
        EXPECT_TRUE(c.syncBarrier ? c.queue->syncBarrier(step) : c.queue->sync(step));
        returned.add();
      });
    const bool bothReturned = returned.waitAtLeast(2);
    if (!bothReturned) blocked.release();  // lets a hang unwind
    for (auto& t : callers) t.join();
    ASSERT_TRUE(bothReturned) << "a sync caller waited for a worker the pool did not start";
    ASSERT_EQ(ran.size(), 4u);
    // Both functions ahead ran before either caller's ...
    std::vector<int> ahead{ran[0].first, ran[1].first};
    if (!c.aheadInOrder) std::sort(ahead.begin(), ahead.end());
    EXPECT_EQ(ahead, (std::vector<int>{1, 2}));
    // ... and on neither caller's thread.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(ran[i].second) << ran[i].first;
  }
  EXPECT_EQ(blocked.held(), blocked.jobs());
}

TEST(DispatchQueue, AFunctionQueuedAheadOfASyncNeverRunsInsideTheCallersLocks) {
  // The caller holds a recursive lock (a request's, say) and syncs onto a
  // queue behind a function that takes the same lock. Run on the caller's
  // thread, the function would enter the lock again, silently, in the middle
  // of the caller's work; on a worker it finds the lock taken.
  EveryWorkerBlocked blocked;  // no worker to spare
  ASSERT_TRUE(blocked.ready());
  std::recursive_mutex lock;
  auto queue = DispatchQueue::serial("nrhttp.behind");
  std::atomic<int> enteredTheLock{-1};
  queue->async([&] {
    const bool entered = lock.try_lock();
    if (entered) lock.unlock();
    enteredTheLock = entered ? 1 : 0;
  });
  {
    std::lock_guard<std::recursive_mutex> held(lock);
    EXPECT_TRUE(queue->sync([] {}));
  }
  blocked.release();
  EXPECT_EQ(enteredTheLock.load(), 0);
}

TEST(DispatchQueue, AHandOutThatFailsEndsNoProcessAndLeavesTheQueueWhole) {
  // Handing a function to the pool fails, as when memory is used up: where a
  // sync's function has ended and the queue moves on (this once threw out
  // of a destructor, which ends the process), on a waiting sync caller's
  // path (the caller hears of it, and its place goes with it), and where a
  // worker's function has ended (the worker goes on with the next itself).
  // The failures are this queue's alone.
  LogCapture log(false);
  auto queue = DispatchQueue::serial("sqdb.outOfMemory");
  ScopeExit noMoreFailures([queue] { detail::failDispatchHandOuts(*queue, 0); });
  std::vector<std::string> ran;  // guarded by the queue
  auto other = DispatchQueue::serial("sqdb.other");
  EXPECT_TRUE(queue->sync([&] {
    queue->async([&] { ran.emplace_back("queued during a sync"); });
    detail::failDispatchHandOuts(*queue, 1);
  }));  // the release hands it out, and fails
  EXPECT_TRUE(log.contains("work could not be handed out"));
  std::atomic<bool> otherRan{false};
  other->async([&] { otherRan = true; });  // another queue is not touched
  EXPECT_TRUE(other->sync([] {}));
  EXPECT_TRUE(otherRan.load());

  detail::failDispatchHandOuts(*queue, 2);
  EXPECT_THROW(queue->sync([&] { ran.emplace_back("a sync whose wait failed"); }), std::bad_alloc);

  // The next caller is served after the function still queued.
  EXPECT_TRUE(queue->sync([&] { ran.emplace_back("a later sync"); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"queued during a sync", "a later sync"}));

  // A barrier ends on a worker and the read behind it cannot be handed out:
  // the worker runs it.
  auto concurrent = DispatchQueue::concurrent("kartmap.outOfMemory");
  ScopeExit noMoreFailuresThere([concurrent] { detail::failDispatchHandOuts(*concurrent, 0); });
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    order.emplace_back(what);
  };
  waiting::Gate hold;
  concurrent->asyncBarrier([&] {
    hold.wait();
    note("barrier");
  });
  concurrent->async([&] { note("read behind it"); });
  detail::failDispatchHandOuts(*concurrent, 1);
  hold.open();
  EXPECT_TRUE(concurrent->syncBarrier([&] { note("last"); }));
  EXPECT_EQ(order, (std::vector<std::string>{"barrier", "read behind it", "last"}));
  EXPECT_TRUE(log.contains("this worker goes on with it"));
}

TEST(DispatchQueue, AWaitForThePoolsWorkFromOutsideItFindsAThreadWithEveryWorkerBlocked) {
  // The main thread waits for work it queued while every worker is blocked:
  // the pool starts one more thread for it.
  EveryWorkerBlocked blocked;
  ASSERT_TRUE(blocked.ready());
  DispatchGroup group;
  std::atomic<bool> ran{false};
  DispatchQueue::global()->async(group, [&] { ran = true; });
  const bool done = group.wait(waiting::kTimeout);
  if (!done) blocked.release();  // lets the old behaviour unwind
  EXPECT_TRUE(done);
  EXPECT_TRUE(group.wait());
  EXPECT_TRUE(ran.load());
}

TEST(DispatchQueue, EveryWorkerIsBlockedBesideAWaitUnderWayElsewhere) {
  // Another thread waits for a group whose work holds a worker: the pool may
  // have one thread more than its limit for as long as that wait lasts, and
  // blocking every worker still comes about.
  auto release = std::make_shared<waiting::Gate>();
  DispatchGroup group;
  DispatchQueue::global()->async(group, [release] { release->wait(); });
  std::thread waiter([group] { EXPECT_TRUE(group.wait()); });
  {
    EveryWorkerBlocked blocked;
    EXPECT_TRUE(blocked.ready());
  }
  release->open();
  waiter.join();
}

TEST(DispatchQueue, ReentryIsDetectedInsteadOfDeadlocking) {
  static const char kQueueKey = 0;
  LogCapture log(false);
  auto q = DispatchQueue::serial("sqdb.reentry");
  auto other = DispatchQueue::serial("sqdb.other");
  q->setSpecific(&kQueueKey, q.get());
  other->setSpecific(&kQueueKey, other.get());
  EXPECT_EQ(q->specific(&kQueueKey), q.get());
  EXPECT_EQ(DispatchQueue::currentSpecific(&kQueueKey), nullptr);

  bool nestedRan = false, nestedAnswer = true, deepAnswer = true;
  void* specificInside = nullptr;
  void* specificInOther = nullptr;
  EXPECT_TRUE(q->sync([&] {
    specificInside = DispatchQueue::currentSpecific(&kQueueKey);
    EXPECT_TRUE(q->isCurrent());
    nestedAnswer = q->sync([&] { nestedRan = true; });
    // Through another queue and back again: still the same deadlock.
    other->sync([&] {
      specificInOther = DispatchQueue::currentSpecific(&kQueueKey);
      deepAnswer = q->sync([&] { nestedRan = true; });
    });
  }));
  EXPECT_EQ(specificInside, q.get());
  EXPECT_EQ(specificInOther, other.get());
  EXPECT_FALSE(nestedAnswer);
  EXPECT_FALSE(deepAnswer);
  EXPECT_FALSE(nestedRan);
  EXPECT_EQ(log.count("sync from code already running on this queue would deadlock"), 2u);
  EXPECT_FALSE(q->isCurrent());

  // The same from async work on the queue.
  waiting::Gate done;
  std::atomic<bool> asyncAnswer{true};
  q->async([&] {
    asyncAnswer = q->sync([] {});
    done.open();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(asyncAnswer.load());

  // Concurrent queues: a nested plain sync is a nested read; a nested barrier would deadlock.
  auto c = DispatchQueue::concurrent("kartmap.memoryCacheQueue");
  bool readRan = false;
  bool barrierAnswer = true;
  c->sync([&] {
    EXPECT_TRUE(c->sync([&] { readRan = true; }));
    barrierAnswer = c->syncBarrier([] {});
  });
  EXPECT_TRUE(readRan);
  EXPECT_FALSE(barrierAnswer);
  bool readInBarrier = true;
  c->syncBarrier([&] { readInBarrier = c->sync([] {}); });
  EXPECT_FALSE(readInBarrier);

  // A queue used as a lock and re-entered by its holder runs the function at once.
  log.clear();
  std::vector<std::string> ran;
  EXPECT_TRUE(q->syncReentrant([&] {
    EXPECT_TRUE(q->syncReentrant([&] { ran.push_back("serial, again"); }));
    EXPECT_TRUE(q->isCurrent());
  }));
  EXPECT_TRUE(c->syncBarrier([&] { EXPECT_TRUE(c->syncReentrant([&] { ran.push_back("read in a barrier"); })); }));
  EXPECT_TRUE(q->syncReentrant([&] { ran.push_back("not held"); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"serial, again", "read in a barrier", "not held"}));
  EXPECT_FALSE(log.contains("would deadlock"));

  // The main queue, from the main thread.
  EXPECT_FALSE(DispatchQueue::main()->sync([] {}));
}

TEST(DispatchQueue, MainAndGlobalQueues) {
  std::atomic<bool> onMain{false};
  std::atomic<bool> mainIsCurrent{false};
  std::atomic<int> done{0};
  DispatchQueue::global(DispatchPriority::Background)->async([&] {
    // Work on a global queue; sync onto the main queue from there.
    EXPECT_TRUE(DispatchQueue::main()->sync([&] {
      onMain = Thread::isMainThread();
      mainIsCurrent = DispatchQueue::main()->isCurrent();
    }));
    ++done;
  });
  for (auto p : {DispatchPriority::High, DispatchPriority::Default, DispatchPriority::Low})
    DispatchQueue::global(p)->async([&] { DispatchQueue::main()->async([&] { ++done; }); });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load() == 4; }, waiting::kTimeout));
  EXPECT_TRUE(onMain.load());
  EXPECT_TRUE(mainIsCurrent.load());
  // sync onto a global queue runs on the caller's thread; barriers there are plain work.
  auto caller = std::this_thread::get_id();
  bool same = false;
  EXPECT_TRUE(DispatchQueue::global()->syncBarrier([&] { same = std::this_thread::get_id() == caller; }));
  EXPECT_TRUE(same);
}

TEST(DispatchQueue, AfterRunsOnTheVirtualClockAndCanBeCancelled) {
  auto clock = VirtualClock::create();
  auto q = DispatchQueue::serial("after");
  std::vector<std::string> ran;
  waiting::Gate last;
  auto cancelled = q->after(
      2s, [&] { ran.push_back("cancelled"); }, clock);
  q->after(
      1s, [&] { ran.push_back("first"); }, clock);
  q->after(
      3s,
      [&] {
        ran.push_back("last");
        last.open();
      },
      clock);
  cancelled->invalidate();
  clock->advance(3.0);
  // All three fall due at once; the timers fire in date order onto a serial queue.
  ASSERT_TRUE(last.wait());
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "last"}));
}

TEST(DispatchQueue, GroupsWaitNotifyAndTimeOut) {
  auto clock = VirtualClock::create();
  DispatchGroup group;
  auto q = DispatchQueue::concurrent("group.work");
  waiting::Gate release;
  for (int i = 0; i < 4; ++i) q->async(group, [&] { release.wait(); });
  EXPECT_EQ(group.count(), 4);

  // A wait on the virtual clock times out when the clock passes its deadline.
  std::atomic<int> waited{-1};
  Clock::Duration waitedFor{};
  std::thread waiter([&] {
    auto start = clock->now();
    waited = group.wait(5s, clock) ? 1 : 0;
    waitedFor = clock->now() - start;
  });
  // The waiter starts whenever it is scheduled; keep time moving until it gives up.
  auto giveUp = std::chrono::steady_clock::now() + waiting::kTimeout;
  while (waited.load() == -1 && std::chrono::steady_clock::now() < giveUp) {
    clock->advance(0.5);
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_GE(waitedFor, 5s);  // not before its deadline

  std::atomic<bool> notified{false};
  group.notify(DispatchQueue::main(), [&] { notified = true; });
  release.open();
  EXPECT_TRUE(group.wait());
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return notified.load(); }, waiting::kTimeout));

  // An empty group notifies at once; a stray leave() is harmless.
  LogCapture log(false);
  std::atomic<bool> again{false};
  group.notify(DispatchQueue::global(), [&] { again = true; });
  group.leave();
  EXPECT_TRUE(log.contains("leave() without a matching enter()"));
  EXPECT_TRUE(group.wait(0s));
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return again.load(); }, waiting::kTimeout));
}

TEST(DispatchQueue, ExceptionsStayInsideAsyncWorkAndReachSyncCallers) {
  LogCapture log(false);
  auto q = DispatchQueue::serial("throwing");
  waiting::Gate after;
  q->async([] { throw std::runtime_error("async broke"); });
  q->async([&] { after.open(); });
  EXPECT_TRUE(after.wait());
  EXPECT_TRUE(log.contains("async broke"));
  EXPECT_THROW(q->sync([] { throw std::runtime_error("sync broke"); }), std::runtime_error);
  bool usable = false;
  EXPECT_TRUE(q->sync([&] { usable = true; }));  // released despite the exception
  EXPECT_TRUE(usable);
}

TEST(DispatchQueue, OnceRunsOnce) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { once(flag, [&] { ++runs; }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}
