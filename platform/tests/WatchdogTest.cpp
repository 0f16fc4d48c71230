#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/ScopeExit.h"
#include "platform/runtime/DispatchGroup.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/internal/Watchdog.h"
#include "testsupport/Waiting.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// The watchdog on a virtual clock, 10 s to a late wait, for one test.
struct VirtualWatch {
  VirtualWatch() { detail::Watchdog::setClockForTesting(clock, 10s); }
  ~VirtualWatch() { detail::Watchdog::setClockForTesting(nullptr, {}); }
  VirtualWatch(const VirtualWatch&) = delete;
  VirtualWatch& operator=(const VirtualWatch&) = delete;

  // Moves time a second at a time until the log holds `text` (a wait
  // registers whenever its thread gets there); false after waiting::kTimeout.
  bool advanceUntilLogged(const LogCapture& log, std::string_view text) const {
    const auto giveUp = std::chrono::steady_clock::now() + waiting::kTimeout;
    while (std::chrono::steady_clock::now() < giveUp) {
      clock->advance(1.0);
      if (log.waitFor(text, 20ms)) return true;
    }
    return false;
  }
  // Moves time on by `seconds` (more than a quarter of the 10 s: the
  // watchdog then looks once) and gives it a moment to look, so that each
  // move is looked at in turn; whether it did is not the caller's concern.
  void advanceAndLetItLook(double seconds) const {
    const uint64_t before = detail::Watchdog::checks();
    clock->advance(seconds);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (detail::Watchdog::checks() == before && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  }
  // Moves time on until the watchdog has looked twice more.
  bool advancePastTwoChecks() const {
    const uint64_t before = detail::Watchdog::checks();
    const auto giveUp = std::chrono::steady_clock::now() + waiting::kTimeout;
    while (detail::Watchdog::checks() < before + 2) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      clock->advance(11.0);
      std::this_thread::yield();
    }
    return true;
  }

  const std::shared_ptr<VirtualClock> clock = VirtualClock::create();
};

// Why the watchdog cannot show stacks here (eu-stack is missing, or the
// system lets no process trace this one); empty when it can.
std::string whyNoStacks() {
  static const std::string why = [] {
    if (std::system("command -v eu-stack >/dev/null 2>&1") != 0) return std::string("eu-stack is not installed");
    // As the watchdog does: this process lets its own child trace it.
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string command = "eu-stack -n 1 -p " + std::to_string(::getpid()) + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, pipe)) out += buf;
      (void)::pclose(pipe);
    }
    (void)::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    return out.find("TID ") != std::string::npos ? std::string()
                                                 : std::string("eu-stack may not trace this process (ptrace refused)");
  }();
  return why;
}

}  // namespace

TEST(Watchdog, AWaitThatLastsTooLongIsLoggedOnceWithEveryThreadsStack) {
  const std::string noStacks = whyNoStacks();
  struct Case {
    const char* name;
    // Makes a wait on the calling thread that lasts until `release` opens.
    std::function<void(waiting::Gate& release)> wait;
    const char* logged;
    const char* inStack;
  };
  const Case cases[] = {
      {"sync",
       [](waiting::Gate& release) {
         auto queue = DispatchQueue::serial("sqdb.stuck");
         waiting::Gate holding;
         queue->async([&] {
           holding.open();
           release.wait();
         });
         holding.wait();
         EXPECT_TRUE(queue->sync([] {}));
       },
       "a sync onto the queue \"sqdb.stuck\", on thread", "DispatchQueue::runSync"},
      {"group",
       [](waiting::Gate& release) {
         DispatchGroup group;
         DispatchQueue::global()->async(group, [&] { release.wait(); });
         EXPECT_TRUE(group.wait());
       },
       "a wait for a dispatch group, on thread", "DispatchGroup::wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(false);
    VirtualWatch watch;
    waiting::Gate release;
    std::thread waiter([&] { c.wait(release); });
    const bool logged = watch.advanceUntilLogged(log, c.logged);
    EXPECT_TRUE(logged);
    EXPECT_TRUE(watch.advancePastTwoChecks());
    release.open();
    waiter.join();
    if (!logged) continue;
    EXPECT_EQ(log.count(c.logged), 1u);  // once, however long it lasts
    const std::vector<std::string> lines = log.lines();
    const auto report = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& l) { return l.find(c.logged) != std::string::npos; });
    ASSERT_NE(report, lines.end());
    EXPECT_NE(report->find("*** Watchdog: waiting for longer than 10.0 s"), std::string::npos) << *report;
    EXPECT_NE(report->find("Every thread's stack:\n"), std::string::npos) << *report;
    if (!noStacks.empty()) continue;
    EXPECT_NE(report->find("\nTID "), std::string::npos) << *report;
    EXPECT_NE(report->find(c.inStack), std::string::npos) << *report;
    EXPECT_NE(report->find("\"dispatch-worker\":"), std::string::npos) << *report;  // threads by name
  }
  if (!noStacks.empty()) GTEST_SKIP() << "the stacks in the report are not checked: " << noStacks;
}

TEST(Watchdog, ASyncBehindWorkThatMovesIsNotLateHoweverLongItWaits) {
  // A sync waits 24 s on the watchdog's clock behind six functions, one of
  // which ends every 4 s: a slow wait, not a stuck one.
  LogCapture log(false);
  VirtualWatch watch;
  ASSERT_TRUE(watch.advancePastTwoChecks());  // the watchdog looks, on the virtual clock
  auto queue = DispatchQueue::serial("sqdb.slow");
  constexpr int kSteps = 6;
  struct Steps {
    waiting::Gate go[kSteps];
    waiting::Counter began;
  };
  auto steps = std::make_shared<Steps>();  // the functions may outlive a failing test
  for (int i = 0; i < kSteps; ++i)
    queue->async([steps, i] {
      steps->began.add();
      steps->go[i].wait();
    });
  std::thread waiter([&] { EXPECT_TRUE(queue->sync([] {})); });
  for (int i = 0; i < kSteps; ++i) {
    EXPECT_TRUE(steps->began.waitAtLeast(i + 1));  // the ones before have ended
    watch.advanceAndLetItLook(4.0);
    steps->go[i].open();
  }
  waiter.join();
  EXPECT_FALSE(log.contains("a sync onto the queue \"sqdb.slow\""));
}

TEST(Watchdog, AMainThreadThatDoesNotTurnItsLoopIsLogged) {
  LogCapture log(false);
  VirtualWatch watch;
  waiting::Gate release;
  std::atomic<bool> done{false};
  RunLoop::main().perform([&] {
    release.wait();  // the main thread does not come back to its loop meanwhile
    done = true;
  });
  std::thread advancer([&] {
    (void)watch.advanceUntilLogged(log, "the main thread has not turned its run loop");
    release.open();
  });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, waiting::kTimeout));
  advancer.join();
  EXPECT_EQ(log.count("the main thread has not turned its run loop"), 1u);
}
