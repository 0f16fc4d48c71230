#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/runtime/Thread.h"
#include "platform/tests/BlockedWorkers.h"
#include "testsupport/Waiting.h"

using namespace platform;

namespace {

// Records the order in which operations ran.
struct Journal {
  std::mutex m;
  std::vector<std::string> entries;
  void add(std::string s) {
    std::lock_guard<std::mutex> g(m);
    entries.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(m);
    return entries;
  }
};

OperationPtr named(Journal& journal, const std::string& name, int priority = Operation::kPriorityNormal) {
  auto op = BlockOperation::create([&journal, name] { journal.add(name); });
  op->setQueuePriority(priority);
  return op;
}

// Finishes when told to, on a thread of its own, like a network request.
class ConcurrentOp : public Operation {
 public:
  ConcurrentOp(ThreadPtr worker, Journal& journal, std::string name)
      : worker_(std::move(worker)), journal_(journal), name_(std::move(name)) {}
  bool isConcurrent() const override { return true; }
  void start() override {
    if (isCancelled()) {
      markFinished();
      return;
    }
    markExecuting();
    journal_.add(name_ + " started");
    startedOn = std::this_thread::get_id();
    started.open();
  }
  void finishLater() {
    worker_->perform([this] {
      journal_.add(name_ + " finished");
      markFinished();
    });
  }
  waiting::Gate started;
  std::thread::id startedOn;  // written before `started` opens

 private:
  ThreadPtr worker_;
  Journal& journal_;
  std::string name_;
};

}  // namespace

TEST(OperationQueue, LimitOfFourRaisedToFiveWhileRunning) {
  auto queue = OperationQueue::create("NRHTTPRequest.sharedQueue");
  queue->setMaxConcurrentOperationCount(4);
  waiting::Counter running;
  std::atomic<int> tooMany{0};
  std::atomic<bool> raised{false};
  waiting::Gate release;
  std::mutex m;
  int now = 0;
  for (int i = 0; i < 12; ++i)
    queue->addOperation([&] {
      {
        std::lock_guard<std::mutex> g(m);
        ++now;
        if (now > (raised ? 5 : 4)) ++tooMany;
      }
      running.add();
      release.wait();
      std::lock_guard<std::mutex> g(m);
      --now;
    });
  ASSERT_TRUE(running.waitAtLeast(4));
  EXPECT_EQ(queue->operationCount(), 12u);
  raised = true;
  queue->setMaxConcurrentOperationCount(5);
  EXPECT_EQ(queue->maxConcurrentOperationCount(), 5);
  ASSERT_TRUE(running.waitAtLeast(5));
  release.open();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(running.value(), 12);
  EXPECT_EQ(tooMany.load(), 0);
  EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, DependenciesAndPriorityDecideTheOrder) {
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  queue->setSuspended(true);
  Journal journal;
  auto low = named(journal, "low", Operation::kPriorityLow);
  auto high = named(journal, "high", Operation::kPriorityHigh);
  auto normal = named(journal, "normal");
  auto head = named(journal, "raw 10", 10);  // above the highest named priority
  auto dependent = named(journal, "after low", Operation::kPriorityVeryHigh);
  dependent->addDependency(low);
  dependent->addDependency(dependent);  // ignored
  EXPECT_FALSE(dependent->isReady());
  for (const auto& op : {low, high, normal, dependent, head}) queue->addOperation(op);
  EXPECT_EQ(queue->operations().size(), 5u);
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"raw 10", "high", "normal", "low", "after low"}));

  // A dependency in another queue, already finished before it was added.
  auto elsewhere = OperationQueue::create();
  auto first = named(journal, "first");
  elsewhere->addOperation(first);
  first->waitUntilFinished();
  auto second = named(journal, "second");
  second->addDependency(first);
  EXPECT_TRUE(second->isReady());
  queue->addOperation(second);
  second->waitUntilFinished();
  EXPECT_EQ(journal.get().back(), "second");
}

TEST(OperationQueue, SuspendedQueueStartsNothingAndCancelledOperationsSkipTheirWork) {
  auto queue = OperationQueue::create();
  queue->setSuspended(true);
  EXPECT_TRUE(queue->isSuspended());
  Journal journal;
  std::atomic<int> completions{0};
  auto blocker = named(journal, "blocker");
  auto kept = named(journal, "kept");
  auto cancelled = named(journal, "cancelled");
  auto waitingOnBlocker = named(journal, "waiting on blocker");
  waitingOnBlocker->addDependency(blocker);  // blocker never runs: it is in no queue
  for (const auto& op : {kept, cancelled, waitingOnBlocker}) {
    op->setCompletionBlock([&] { ++completions; });
    queue->addOperation(op);
  }
  // Work in another queue gets done meanwhile; this one stays put.
  auto other = OperationQueue::create();
  other->addOperation([] {});
  other->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(journal.get().empty());
  EXPECT_FALSE(kept->isExecuting() || kept->isFinished());

  cancelled->cancel();
  waitingOnBlocker->cancel();  // cancelling makes it ready despite its dependency
  EXPECT_TRUE(waitingOnBlocker->isReady());
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(journal.get(), std::vector<std::string>{"kept"});
  EXPECT_EQ(completions.load(), 3);
  EXPECT_TRUE(cancelled->isFinished() && cancelled->isCancelled());
  EXPECT_TRUE(waitingOnBlocker->isFinished());

  // cancelAllOperations reaches running work, which sees it.
  waiting::Gate inside, proceed;
  std::atomic<bool> sawCancel{false};
  std::weak_ptr<Operation> weak;
  auto op = queue->addOperation([&] {
    inside.open();
    proceed.wait();
    sawCancel = weak.lock()->isCancelled();
  });
  weak = op;
  ASSERT_TRUE(inside.wait());
  queue->cancelAllOperations();
  proceed.open();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(sawCancel.load());
}

TEST(OperationQueue, CancelledOperationsThatHaveNotStartedFinishOnAWorkerThatAWaitFinds) {
  // Every worker is blocked: the first operation is handed to the pool but no
  // worker takes it, the others wait for room. Cancelled, each finishes on a
  // worker, never on the cancelling thread (which may hold locks of its own),
  // and a wait for them finds one: the pool starts it for the wait.
  EveryWorkerBlocked blocked;
  ASSERT_TRUE(blocked.ready());
  auto queue = OperationQueue::create("KMTileCache background caching");
  queue->setMaxConcurrentOperationCount(1);
  auto worker = Thread::start("ConcurrentOp");
  Journal journal;
  const auto self = std::this_thread::get_id();
  std::atomic<int> completedHere{0}, completed{0};
  auto handedOut = named(journal, "handed out");
  auto waiting = named(journal, "waiting");
  auto dependent = named(journal, "dependent");
  dependent->addDependency(waiting);
  auto concurrent = std::make_shared<ConcurrentOp>(worker, journal, "concurrent");
  const std::vector<OperationPtr> ops{handedOut, waiting, dependent, concurrent};
  for (const auto& op : ops) {
    op->setCompletionBlock([&] {
      if (std::this_thread::get_id() == self) ++completedHere;
      ++completed;
    });
    queue->addOperation(op);
  }
  EXPECT_EQ(queue->operationCount(), 4u);
  queue->cancelAllOperations();
  EXPECT_EQ(completedHere.load(), 0);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(queue->operationCount(), 0u);
  for (const auto& op : ops) EXPECT_TRUE(op->isFinished() && op->isCancelled());
  EXPECT_EQ(completed.load(), 4);
  EXPECT_EQ(completedHere.load(), 0);
  blocked.release();
  EXPECT_TRUE(journal.get().empty());  // none ran its work
  // The queue goes on with new work.
  queue->addOperation(named(journal, "after"));
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(journal.get(), std::vector<std::string>{"after"});
}

TEST(OperationQueue, ConcurrentOperationsFinishWhenTheySay) {
  auto worker = Thread::start("network");
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  Journal journal;
  auto a = std::make_shared<ConcurrentOp>(worker, journal, "a");
  auto b = std::make_shared<ConcurrentOp>(worker, journal, "b");
  bool completionBeforeWait = false;
  std::atomic<bool> completed{false};
  a->setCompletionBlock([&] { completed = true; });
  queue->addOperation(a);
  queue->addOperation(b);
  ASSERT_TRUE(a->started.wait());
  EXPECT_TRUE(a->isExecuting());
  // start() returned long ago, yet b waits for a's place.
  EXPECT_EQ(journal.get(), std::vector<std::string>{"a started"});
  a->finishLater();
  a->waitUntilFinished();
  completionBeforeWait = completed.load();
  ASSERT_TRUE(b->started.wait());
  b->finishLater();
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(completionBeforeWait);
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"a started", "a finished", "b started", "b finished"}));
  worker->cancel();
  worker->join();
}

TEST(OperationQueue, ConcurrentOperationStartsOnAWorkerNotOnTheThreadThatMadeRoomForIt) {
  // The thread that adds an operation, or finishes the one before it, may
  // hold locks of its own that start() would run inside: start() runs on a
  // worker.
  auto worker = Thread::start("network");
  auto queue = OperationQueue::create();
  queue->setMaxConcurrentOperationCount(1);
  Journal journal;
  auto a = std::make_shared<ConcurrentOp>(worker, journal, "a");
  auto b = std::make_shared<ConcurrentOp>(worker, journal, "b");
  queue->addOperation(a);
  queue->addOperation(b);
  ASSERT_TRUE(a->started.wait());
  EXPECT_NE(a->startedOn, std::this_thread::get_id());  // not the thread that added it
  std::thread::id finishedOn;
  worker->perform([&finishedOn] { finishedOn = std::this_thread::get_id(); }, true);
  a->finishLater();
  ASSERT_TRUE(b->started.wait());
  EXPECT_NE(b->startedOn, finishedOn);  // nor the one that finished the one before
  b->finishLater();
  queue->waitUntilAllOperationsAreFinished();

  // Cancelled ones finish inside start(): a long line of them still ends.
  std::vector<std::shared_ptr<ConcurrentOp>> line;
  queue->setSuspended(true);
  for (int i = 0; i < 2000; ++i) {
    line.push_back(std::make_shared<ConcurrentOp>(worker, journal, "c"));
    line.back()->cancel();
    queue->addOperation(line.back());
  }
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  for (const auto& op : line) EXPECT_TRUE(op->isFinished());
  worker->cancel();
  worker->join();
}

TEST(OperationQueue, WorkAddedByARunningOperationStartsBesideIt) {
  // An operation that adds work to its own queue and waits for it: the new
  // operation must not wait for the worker that runs the first one.
  auto queue = OperationQueue::create();
  Journal journal;
  waiting::Gate childRan;
  std::atomic<bool> sawChild{false};
  queue->addOperation([&] {
    queue->addOperation([&] {
      journal.add("child");
      childRan.open();
    });
    sawChild = childRan.wait();
    journal.add("parent");
  });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(sawChild.load());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"child", "parent"}));
}

TEST(OperationQueue, MisuseIsRefusedAndLogged) {
  LogCapture log(false);
  auto queue = OperationQueue::create("misuse");
  Journal journal;
  auto op = named(journal, "once");
  queue->addOperation(op);
  queue->addOperation(op);
  EXPECT_TRUE(log.contains("already in a queue"));
  op->waitUntilFinished();
  EXPECT_EQ(journal.get(), std::vector<std::string>{"once"});

  // Waiting for the whole queue from one of its own operations.
  queue->addOperation([&] { queue->waitUntilAllOperationsAreFinished(); });
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(log.contains("would never return"));

  // Starting by hand an operation whose dependency has not finished.
  auto dep = named(journal, "dep");
  auto waiter = named(journal, "waiter");
  waiter->addDependency(dep);
  waiter->start();
  EXPECT_FALSE(waiter->isFinished());
  EXPECT_TRUE(log.contains("started before its dependencies finished"));
}

TEST(OperationQueue, MainQueueRunsOnTheMainThread) {
  LogCapture log(false);
  std::atomic<bool> onMain{false};
  auto op = OperationQueue::main()->addOperation(
      [&] { onMain = Thread::isMainThread() && OperationQueue::current() == OperationQueue::main(); });
  OperationQueue::main()->waitUntilAllOperationsAreFinished();  // on the main thread: refused
  EXPECT_TRUE(log.contains("would never return"));
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return op->isFinished(); }, waiting::kTimeout));
  EXPECT_TRUE(onMain.load());
}
