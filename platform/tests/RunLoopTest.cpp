#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "testsupport/Waiting.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// One turn on a virtual clock: runs what is due now and returns at once.
RunResult turn(RunLoop& loop, const std::shared_ptr<VirtualClock>& clock, std::string_view mode = kDefaultRunLoopMode) {
  return loop.runMode(mode, clock->now(), clock);
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

}  // namespace

TEST(RunLoop, PerformsFromSeveralThreadsRunInArrivalOrder) {
  constexpr int kThreads = 4, kEach = 250;
  std::mutex order;
  int next = 0;
  std::vector<int> ran;
  std::vector<std::thread> posters;
  posters.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard<std::mutex> g(order);  // arrival order = numbering order
        int seq = next++;
        RunLoop::main().perform([&ran, seq] { ran.push_back(seq); });
      }
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(
      RunLoop::main().runUntil([&] { return ran.size() == static_cast<size_t>(kThreads) * kEach; }, waiting::kTimeout));
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(ran[i], i);
}

TEST(RunLoop, RunModeReturnsAfterEachSourceAndOnDeadline) {
  auto clock = VirtualClock::create();
  RunLoop& loop = RunLoop::main();

  // Nothing to do and the deadline already here.
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);

  // A perform.
  int performed = 0;
  loop.perform([&] { ++performed; });
  EXPECT_EQ(loop.runMode(kDefaultRunLoopMode, waiting::kTimeout), RunResult::HandledSource);
  EXPECT_EQ(performed, 1);

  // A ready descriptor, while the wait itself has no end.
  Pipe pipe;
  std::vector<unsigned> events;
  auto source = loop.watch(pipe.r, FdSource::kReadable, [&](int fd, unsigned ev) {
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    events.push_back(ev);
  });
  std::thread writer([&] { EXPECT_EQ(::write(pipe.w, "x", 1), 1); });
  EXPECT_EQ(loop.runMode(kDefaultRunLoopMode, waiting::kTimeout), RunResult::HandledSource);
  writer.join();
  EXPECT_EQ(events, std::vector<unsigned>{FdSource::kReadable});

  // A paused source does not fire; an invalidated one never again.
  source->setEvents(0);
  ASSERT_EQ(::write(pipe.w, "y", 1), 1);
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);
  source->setEvents(FdSource::kReadable);
  EXPECT_EQ(turn(loop, clock), RunResult::HandledSource);
  EXPECT_EQ(events.size(), 2u);
  source->invalidate();
  source->invalidate();
  ASSERT_EQ(::write(pipe.w, "z", 1), 1);
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);
  EXPECT_FALSE(source->isValid());

  // stop() from another thread ends a wait without end.
  std::thread stopper([&] { loop.stop(); });
  EXPECT_EQ(loop.runMode(kDefaultRunLoopMode), RunResult::Stopped);
  stopper.join();
}

TEST(RunLoop, ModesSeparateWork) {
  auto clock = VirtualClock::create();
  RunLoop& loop = RunLoop::main();
  const std::string custom = "NRHTTPRequestRunLoopMode";
  std::vector<std::string> ran;
  loop.perform([&] { ran.push_back("custom perform"); }, custom);
  loop.perform([&] { ran.push_back("common perform"); });
  auto timer = loop.scheduleTimer(
      1s, false, [&](Timer&) { ran.push_back("custom timer"); }, clock, custom);
  clock->advance(1.0);

  turn(loop, clock);  // default mode: only the common-modes perform
  EXPECT_EQ(ran, std::vector<std::string>{"common perform"});
  EXPECT_EQ(loop.currentMode(), "");

  std::string modeSeen;
  loop.perform([&] { modeSeen = loop.currentMode(); }, custom);
  turn(loop, clock, custom);
  EXPECT_EQ(ran, (std::vector<std::string>{"common perform", "custom perform", "custom timer"}));
  EXPECT_EQ(modeSeen, custom);

  // A common perform does not run in a custom mode until that mode is made
  // common (a fresh name each time: the main loop keeps its common modes).
  static int made = 0;
  const std::string other = "MadeCommon" + std::to_string(made++);
  loop.perform([&] { ran.push_back("late common"); });
  turn(loop, clock, other);
  EXPECT_EQ(ran.size(), 3u);
  loop.addCommonMode(other);
  turn(loop, clock, other);
  EXPECT_EQ(ran.back(), "late common");
}

TEST(RunLoop, TimersOnAVirtualClock) {
  auto clock = VirtualClock::create();
  RunLoop& loop = RunLoop::main();
  const auto start = clock->now();

  int repeating = 0;
  auto timer = loop.scheduleTimer(
      Clock::seconds(0.25), true, [&](Timer&) { ++repeating; }, clock);
  int once = 0;
  auto oneShot = loop.scheduleTimer(
      1s, false, [&](Timer&) { ++once; }, clock);

  turn(loop, clock);
  EXPECT_EQ(repeating, 0);
  clock->advance(0.25);
  turn(loop, clock);
  EXPECT_EQ(repeating, 1);
  EXPECT_EQ(timer->fireDate(), start + Clock::seconds(0.5));

  // Missed periods fire once, and the timer keeps its phase.
  clock->advance(1.0);
  turn(loop, clock);
  EXPECT_EQ(repeating, 2);
  EXPECT_EQ(timer->fireDate(), start + Clock::seconds(1.5));
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(oneShot->isValid());

  // Invalidation, twice, stops it for good.
  timer->invalidate();
  timer->invalidate();
  clock->advance(10.0);
  turn(loop, clock);
  EXPECT_EQ(repeating, 2);
  EXPECT_FALSE(timer->isValid());

  // A timer may invalidate itself from its callback.
  int selfStopping = 0;
  loop.scheduleTimer(
      1s, true,
      [&](Timer& t) {
        if (++selfStopping == 2) t.invalidate();
      },
      clock);
  for (int i = 0; i < 4; ++i) {
    clock->advance(1.0);
    turn(loop, clock);
  }
  EXPECT_EQ(selfStopping, 2);

  // setFireDate moves the next firing.
  int moved = 0;
  auto later = loop.scheduleTimer(
      100s, false, [&](Timer&) { ++moved; }, clock);
  later->setFireDate(clock->now() + 2s);
  clock->advance(2.0);
  turn(loop, clock);
  EXPECT_EQ(moved, 1);
}

TEST(RunLoop, DelayedPerformsCanBeCancelled) {
  auto clock = VirtualClock::create();
  RunLoop& loop = RunLoop::main();
  std::vector<std::string> ran;
  auto kept = loop.performAfter(
      2s, [&] { ran.push_back("kept"); }, clock);
  auto cancelled = loop.performAfter(
      1s, [&] { ran.push_back("cancelled"); }, clock);
  cancelled->invalidate();
  clock->advance(1.5);
  turn(loop, clock);
  EXPECT_TRUE(ran.empty());
  clock->advance(0.5);
  turn(loop, clock);
  EXPECT_EQ(ran, std::vector<std::string>{"kept"});
  kept->invalidate();  // after it ran: harmless
}

TEST(RunLoop, AdvancingTheClockWakesASleepingThread) {
  auto clock = VirtualClock::create();
  auto thread = Thread::start("TimerThread");
  waiting::Counter fired;
  TimerPtr timer = Timer::create(
      5s, true, [&](Timer&) { fired.add(); }, clock);
  thread->runLoop().addTimer(timer);
  clock->advance(5.0);
  EXPECT_TRUE(fired.waitAtLeast(1));
  clock->advance(5.0);
  EXPECT_TRUE(fired.waitAtLeast(2));
  timer->invalidate();
  thread->cancel();
  thread->join();
}

TEST(RunLoop, NestedRunKeepsPerformOrder) {
  RunLoop& loop = RunLoop::main();
  std::vector<std::string> ran;
  loop.perform([&] {
    ran.push_back("A begins");
    loop.perform([&] { ran.push_back("C"); });
    loop.runUntil([&] { return ran.size() == 3; }, waiting::kTimeout);  // runs B, then C
    ran.push_back("A ends");
  });
  loop.perform([&] { ran.push_back("B"); });
  ASSERT_TRUE(loop.runUntil([&] { return ran.size() == 4; }, waiting::kTimeout));
  EXPECT_EQ(ran, (std::vector<std::string>{"A begins", "B", "C", "A ends"}));
}

TEST(RunLoop, CallbacksThatThrowAreLoggedAndContained) {
  auto clock = VirtualClock::create();
  LogCapture log(false);
  RunLoop& loop = RunLoop::main();
  bool after = false;
  loop.perform([] { throw std::runtime_error("perform broke"); });
  loop.perform([&] { after = true; });
  loop.scheduleTimer(
      1s, false, [](Timer&) { throw std::runtime_error("timer broke"); }, clock);
  clock->advance(1.0);
  turn(loop, clock);
  EXPECT_TRUE(after);
  EXPECT_TRUE(log.contains("perform broke"));
  EXPECT_TRUE(log.contains("timer broke"));
}

TEST(RunLoop, MisuseIsHarmless) {
  LogCapture log(false);
  auto clock = VirtualClock::create();
  auto thread = Thread::start("Other");
  auto timer = Timer::create(
      1s, false, [](Timer&) {}, clock);
  RunLoop::main().addTimer(timer);
  thread->runLoop().addTimer(timer);  // a second loop: refused
  EXPECT_TRUE(log.contains("one run loop"));
  // Running another thread's loop is refused.
  EXPECT_EQ(thread->runLoop().runMode(kDefaultRunLoopMode, 1ms), RunResult::Finished);
  timer->invalidate();
  thread->cancel();
  thread->join();
  // Work for a loop whose thread has ended is dropped, not run.
  EXPECT_TRUE(thread->runLoop().isFinished());
  EXPECT_FALSE(thread->runLoop().perform([] { ADD_FAILURE() << "ran on a finished loop"; }));
  auto late = Timer::create(
      1s, false, [](Timer&) {}, clock);
  thread->runLoop().addTimer(late);
  EXPECT_FALSE(late->isValid());
  // A descriptor closed before its source goes is reported: by then its
  // number may be another file's.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto source = RunLoop::main().watch(fds[0], FdSource::kReadable, [](int, unsigned) {});
  turn(RunLoop::main(), clock);
  ::close(fds[0]);
  source->invalidate();
  EXPECT_TRUE(log.contains("descriptor " + std::to_string(fds[0]) + " was closed before its source was invalidated"));
  ::close(fds[1]);
}

TEST(RunLoop, ObserversHearTheLoopAboutToWaitAndEachRunEnding) {
  auto clock = VirtualClock::create();
  auto& loop = RunLoop::main();
  std::vector<std::string> heard;
  auto token = loop.addObserver(
      static_cast<unsigned>(RunLoopActivity::BeforeWaiting) | static_cast<unsigned>(RunLoopActivity::Exit),
      [&](RunLoopActivity a) { heard.push_back(a == RunLoopActivity::BeforeWaiting ? "wait" : "exit"); });
  auto exitOnly = loop.addObserver(static_cast<unsigned>(RunLoopActivity::Exit), [&](RunLoopActivity a) {
    EXPECT_EQ(a, RunLoopActivity::Exit);
    heard.push_back("exit only");
  });
  // Nothing due: the turn is about to wait (for no time), then the run ends.
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);
  EXPECT_EQ(heard, (std::vector<std::string>{"wait", "exit", "exit only"}));
  // A turn that ran a perform returns without waiting.
  heard.clear();
  loop.perform([&] { heard.push_back("perform"); });
  EXPECT_EQ(turn(loop, clock), RunResult::HandledSource);
  EXPECT_EQ(heard, (std::vector<std::string>{"perform", "exit", "exit only"}));
  // Work an observer posts runs before the loop sleeps.
  heard.clear();
  exitOnly.remove();
  bool posted = false;
  auto poster = loop.addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting), [&](RunLoopActivity) {
    if (!std::exchange(posted, true)) loop.perform([&] { heard.push_back("posted"); });
  });
  EXPECT_TRUE(
      loop.runUntil([&] { return std::find(heard.begin(), heard.end(), "posted") != heard.end(); }, waiting::kTimeout));
  token.remove();
  poster.remove();
  heard.clear();
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);
  EXPECT_TRUE(heard.empty());
}

// What a turn would find now, asked without running one: performs of the
// mode and timers of the mode whose date has come on their own clock.
TEST(RunLoop, AskedWhetherWorkIsDueItAnswersForTheModeAndTheTimersClocks) {
  std::vector<std::pair<std::string, bool>> answers;
  std::thread([&] {
    // A loop of its own, with nothing from other tests.
    RunLoop& loop = RunLoop::current();
    auto clock = VirtualClock::create();
    const std::string custom = "SearchMode";
    auto note = [&](const char* what) {
      answers.emplace_back(what, loop.hasWorkDue());
      answers.emplace_back(std::string(what) + ", custom mode", loop.hasWorkDue(custom));
    };
    note("nothing added");
    loop.perform([] {}, custom);
    note("a perform of the custom mode");
    turn(loop, clock, custom);
    loop.perform([] {});
    note("a perform of the common modes");
    turn(loop, clock);
    auto timer = loop.scheduleTimer(
        1s, false, [](Timer&) {}, clock);
    note("a timer not yet due");
    clock->advance(1.0);
    note("the timer due");
    timer->invalidate();
    note("the due timer invalidated");
    auto late = loop.scheduleTimer(
        1s, true, [](Timer&) {}, clock, custom);
    clock->advance(1.0);
    note("a custom mode's timer due");
    turn(loop, clock, custom);
    note("the repeating timer fired");
    late->invalidate();
  }).join();
  const std::vector<std::pair<std::string, bool>> expected = {
      {"nothing added", false},
      {"nothing added, custom mode", false},
      {"a perform of the custom mode", false},
      {"a perform of the custom mode, custom mode", true},
      {"a perform of the common modes", true},
      {"a perform of the common modes, custom mode", false},  // not a common mode
      {"a timer not yet due", false},
      {"a timer not yet due, custom mode", false},
      {"the timer due", true},
      {"the timer due, custom mode", false},
      {"the due timer invalidated", false},
      {"the due timer invalidated, custom mode", false},
      {"a custom mode's timer due", false},
      {"a custom mode's timer due, custom mode", true},
      {"the repeating timer fired", false},
      {"the repeating timer fired, custom mode", false},
  };
  EXPECT_EQ(answers, expected);
}

// More observers than a loop usually has: each hears in the order it was
// added, and one removed by another during the call hears nothing more.
TEST(RunLoop, ManyObserversHearInTheirOrderAndARemovedOneNoLonger) {
  auto clock = VirtualClock::create();
  auto& loop = RunLoop::main();
  constexpr int kObservers = 12;
  constexpr int kRemover = 3, kRemoved = 10;
  std::vector<int> heard;
  std::vector<ObserverToken> tokens;
  tokens.reserve(kObservers);
  for (int i = 0; i < kObservers; ++i) {
    tokens.push_back(loop.addObserver(
        static_cast<unsigned>(RunLoopActivity::BeforeWaiting) | static_cast<unsigned>(RunLoopActivity::Exit),
        [&, i](RunLoopActivity) {
          heard.push_back(i);
          if (i == kRemover) tokens[kRemoved].remove();
        }));
  }
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);
  std::vector<int> once;
  for (int i = 0; i < kObservers; ++i)
    if (i != kRemoved) once.push_back(i);
  std::vector<int> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());  // about to wait, then the run's end
  EXPECT_EQ(heard, expected);
  for (auto& t : tokens) t.remove();
  heard.clear();
  EXPECT_EQ(turn(loop, clock), RunResult::TimedOut);
  EXPECT_TRUE(heard.empty());
}

TEST(RunLoop, TimerAddedOrMovedOnTheLoopsOwnThreadCountsInItsNextWait) {
  auto& loop = RunLoop::main();
  // Added by an observer just before the loop would sleep until the deadline.
  bool fired = false;
  TimerPtr added;
  auto adder = loop.addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting), [&](RunLoopActivity) {
    if (!added) added = loop.scheduleTimer(20ms, false, [&](Timer&) { fired = true; });
  });
  auto start = std::chrono::steady_clock::now();
  while (!fired && std::chrono::steady_clock::now() - start < 4s) loop.runMode(kDefaultRunLoopMode, 5s);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  adder.remove();

  // Moved nearer by a perform on the loop's thread.
  bool moved = false;
  auto far = loop.scheduleTimer(1h, false, [&](Timer&) { moved = true; });
  loop.perform([&] { far->setFireDate(Clock::real()->now() + 20ms); });
  start = std::chrono::steady_clock::now();
  while (!moved && std::chrono::steady_clock::now() - start < 4s) loop.runMode(kDefaultRunLoopMode, 5s);
  EXPECT_TRUE(moved);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  far->invalidate();
}

TEST(RunLoop, DescriptorAddedOnTheLoopsOwnThreadOrFromAnotherIsServedInTheWait) {
  auto& loop = RunLoop::main();
  for (const bool fromAnotherThread : {false, true}) {
    SCOPED_TRACE(fromAnotherThread ? "from another thread" : "on the loop's thread");
    Pipe pipe;
    ASSERT_EQ(::write(pipe.w, "x", 1), 1);  // readable from the start
    std::atomic<int> served{0};
    FdSourcePtr source;
    auto add = [&] {
      source = FdSource::create(pipe.r, FdSource::kReadable, [&](int fd, unsigned) {
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 1);
        ++served;
      });
      loop.addSource(source, kDefaultRunLoopMode);
    };
    std::thread adder;
    // On the loop's thread just before it would sleep; from another thread while it may be asleep.
    auto observer = loop.addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting), [&](RunLoopActivity) {
      if (fromAnotherThread) {
        if (!adder.joinable()) adder = std::thread(add);
      } else if (!source) {
        add();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    while (served == 0 && std::chrono::steady_clock::now() - start < 4s) loop.runMode(kDefaultRunLoopMode, 5s);
    observer.remove();
    if (adder.joinable()) adder.join();
    EXPECT_EQ(served, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    source->invalidate();
  }
}

// Performs that keep queuing more leave the loop no turn without work; its
// descriptors are still served, in both ways runUntil and runMode are used.
TEST(RunLoop, DescriptorsAreServedBehindAnEndlessStreamOfPerforms) {
  auto& loop = RunLoop::main();
  for (const bool oneTurnAtATime : {false, true}) {
    SCOPED_TRACE(oneTurnAtATime ? "runMode turn by turn" : "runUntil");
    Pipe pipe;
    int served = 0;
    auto source = loop.watch(pipe.r, FdSource::kReadable, [&](int fd, unsigned) {
      char c;
      EXPECT_EQ(::read(fd, &c, 1), 1);
      ++served;
    });
    bool streaming = true;
    long performed = 0;
    std::function<void()> next = [&] {
      ++performed;
      if (streaming) loop.perform(next);
    };
    loop.perform(next);
    ASSERT_EQ(::write(pipe.w, "x", 1), 1);
    if (oneTurnAtATime) {
      const auto start = std::chrono::steady_clock::now();
      while (served == 0 && std::chrono::steady_clock::now() - start < waiting::kTimeout)
        EXPECT_EQ(loop.runMode(kDefaultRunLoopMode, waiting::kTimeout), RunResult::HandledSource);
    } else {
      loop.runUntil([&] { return served > 0; }, waiting::kTimeout);
    }
    EXPECT_EQ(served, 1);
    EXPECT_GT(performed, 0);
    streaming = false;
    for (int i = 0; i < 10 && loop.runMode(kDefaultRunLoopMode, Clock::Duration::zero()) != RunResult::TimedOut; ++i) {
    }
    source->invalidate();
  }
}
