/*
 * Exercises threads that run posted blocks on their own run loop: order, waited calls, cancelling,
 * joining and what happens to blocks posted too late. A waited perform doubles as a
 * synchronisation point, after which the test can read plain variables the thread wrote. Tests
 * with a looping thread end it with cancel followed by join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/core/Log.h"
#include "platform/runtime/Thread.h"
#include "testsupport/Waiting.h"

using namespace platform;

TEST(Thread, NamedThreadRunsPerformsInOrderOnItsLoop) {
  auto thread = Thread::start("ANLThread");
  EXPECT_EQ(thread->name(), "ANLThread");
  std::string name;
  bool onThread = false;
  std::vector<int> order;
  // Posted without waiting; each block takes its own copy of i because the loop has moved on by
  // the time it runs.
  for (int i = 0; i < 100; ++i) thread->perform([&order, i] { order.push_back(i); });
  EXPECT_TRUE(thread->perform(
      [&] {
        name = Thread::currentName();
        // The current loop must be the very object the thread hands out, not just one that behaves
        // like it.
        onThread = thread->isCurrent() && RunLoop::current().isCurrent() && &RunLoop::current() == &thread->runLoop();
      },
      true));
  EXPECT_EQ(name, "ANLThread");
  EXPECT_TRUE(onThread);
  ASSERT_EQ(order.size(), 100u);  // queued before the waited perform, so run before it
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(thread->isExecuting());
  thread->cancel();
  thread->join();
  EXPECT_TRUE(thread->isFinished());
}

TEST(Thread, WaitingPerformOnTheThreadItselfRunsAtOnce) {
  auto thread = Thread::start("TGThread");
  std::vector<std::string> ran;
  thread->perform(
      [&] {
        // Has to wait for the block now running to return, while the waited call on the next line
        // runs inside it; queueing that one would leave the thread waiting for itself.
        thread->perform([&] { ran.push_back("queued"); });
        thread->perform([&] { ran.push_back("at once"); }, true);
        ran.push_back("after");
      },
      true);
  thread->perform([] {}, true);  // the queued one has run by now
  EXPECT_EQ(ran, (std::vector<std::string>{"at once", "after", "queued"}));
  thread->cancel();
  thread->join();
}

TEST(Thread, PostingToAFinishedThreadDoesNothing) {
  auto thread = Thread::start("Short");
  thread->cancel();
  // Cancelling and joining are each done twice to show that a repeat is accepted.
  thread->cancel();
  thread->join();
  thread->join();
  bool ran = false;
  EXPECT_FALSE(thread->perform([&] { ran = true; }));
  // A waited call must notice that nobody will run the block, or it would hang here.
  EXPECT_FALSE(thread->perform([&] { ran = true; }, true));  // returns at once
  EXPECT_FALSE(performOn(nullptr, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Thread, PendingPerformsAreDroppedWhenTheThreadEnds) {
  waiting::Gate bodyMayEnd;
  auto thread = Thread::start("Busy", [&] { bodyMayEnd.wait(); });  // never runs its loop
  auto sentinel = std::make_shared<int>(0);
  EXPECT_TRUE(thread->perform([sentinel] { ADD_FAILURE() << "ran"; }));
  // One owner is this test, the other the copy captured by the queued block.
  EXPECT_EQ(sentinel.use_count(), 2);
  std::atomic<int> result{-1};
  // Runs on a separate thread because a waited perform blocks its caller while Busy is still in
  // its body.
  std::thread waiter([&] { result = thread->perform([] { ADD_FAILURE() << "ran"; }, true) ? 1 : 0; });
  // Whether the waiter queues before or after the body ends, it must come back.
  bodyMayEnd.open();
  waiter.join();
  thread->join();
  EXPECT_EQ(result.load(), 0);
  // The dropped block has been destroyed too, not just skipped, so its captured copy is gone.
  EXPECT_EQ(sentinel.use_count(), 1);
}

TEST(Thread, PerformOnMainFromAnotherThread) {
  std::atomic<bool> done{false};
  bool onMain = false;
  std::thread worker([&] {
    EXPECT_TRUE(performOnMain([&] { onMain = Thread::isMainThread() && RunLoop::current().isCurrent(); }, true));
    done = true;
  });
  // The worker's block can run only while the main loop runs, so the loop has to turn before the
  // join; joining first would deadlock.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, waiting::kTimeout));
  worker.join();
  EXPECT_TRUE(onMain);
  // From the main thread itself, a waiting perform runs at once.
  bool inline_ = false;
  EXPECT_TRUE(performOnMain([&] { inline_ = true; }, true));
  EXPECT_TRUE(inline_);
  EXPECT_TRUE(Thread::main()->isCurrent());
  EXPECT_EQ(Thread::currentName(), "main");
}

TEST(Thread, AThrowingBodyIsLoggedAndTheThreadEnds) {
  LogCapture log(false);
  // The exception is caught inside the thread; one that escaped a plain std::thread would
  // terminate the process.
  auto thread = Thread::start("Thrower", [] { throw std::runtime_error("body broke"); });
  thread->join();
  EXPECT_TRUE(thread->isFinished());
  EXPECT_TRUE(log.contains("body broke"));
  // join() from the thread itself would never return: refused.
  auto self = Thread::start("SelfJoin");
  // The waited perform returns, which shows that the refused join did not block the thread.
  self->perform([&] { self->join(); }, true);
  EXPECT_TRUE(log.contains("join from the thread itself"));
  self->cancel();
  self->join();
}
