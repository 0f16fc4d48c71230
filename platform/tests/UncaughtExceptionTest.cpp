#include <gtest/gtest.h>
#include <search.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/runtime/UncaughtException.h"

using namespace platform;
using namespace std::chrono_literals;

// The throwing function sits in a section of its own, so the test knows where it begins and ends.
extern "C" const char __start_ys_throw_site[];
extern "C" const char __stop_ys_throw_site[];

// A comparison that throws, called back by the C library's tsearch: the
// stack then holds a frame of a system library with an exported name.
[[gnu::noinline, gnu::section("ys_throw_site")]] int throwingComparison(const void*, const void*) {
  throw NamedException("TestThrow", "thrown in a queued block");
}

namespace {

struct Seen {
  std::string name;
  std::string reason;
  std::vector<uintptr_t> addresses;
  std::vector<std::string> symbols;
};

std::mutex gMutex;
std::vector<Seen> gSeen;

void recordingHandler(const NamedException& e) {
  std::lock_guard lock(gMutex);
  gSeen.push_back({e.name(), e.reason(), e.callStackReturnAddresses(), e.callStackSymbols()});
}

size_t seenCount() {
  std::lock_guard lock(gMutex);
  return gSeen.size();
}

// Puts the recording handler in force for one test and the previous one back after.
struct HandlerScope {
  HandlerScope() {
    previous = uncaughtExceptionHandler();
    setUncaughtExceptionHandler(&recordingHandler);
    std::lock_guard lock(gMutex);
    gSeen.clear();
  }
  ~HandlerScope() { setUncaughtExceptionHandler(previous); }
  UncaughtExceptionHandler previous;
};

std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

TEST(UncaughtException, AnExceptionEscapingAQueueBlockReachesTheHandlerWithItsCallStack) {
  HandlerScope scope;
  EXPECT_EQ(uncaughtExceptionHandler(), &recordingHandler);
  auto queue = DispatchQueue::serial("uncaught.test");
  static void* tree = nullptr;
  static int first = 1, second = 2;
  ASSERT_TRUE(tsearch(&first, &tree, throwingComparison));  // the first compares nothing
  queue->async([] { tsearch(&second, &tree, throwingComparison); });
  ASSERT_TRUE(RunLoop::main().runUntil([] { return seenCount() == 1; }, 5s));
  tdestroy(tree, [](void*) {});

  Seen seen = gSeen.front();
  EXPECT_EQ(seen.name, "TestThrow");
  EXPECT_EQ(seen.reason, "thrown in a queued block");
  // Two frames of the exception's making, then the function that threw.
  ASSERT_GT(seen.addresses.size(), 3u);
  EXPECT_GE(seen.addresses[2], reinterpret_cast<uintptr_t>(__start_ys_throw_site));
  EXPECT_LT(seen.addresses[2], reinterpret_cast<uintptr_t>(__stop_ys_throw_site));

  // Each line reads "index image address symbol + offset"; the frame of the
  // C library's exported function carries its name.
  ASSERT_EQ(seen.symbols.size(), seen.addresses.size());
  for (size_t i = 0; i < seen.symbols.size(); ++i) {
    auto f = fields(seen.symbols[i]);
    ASSERT_EQ(f.size(), 6u) << seen.symbols[i];
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_EQ(std::stoull(f[2], nullptr, 16), seen.addresses[i]) << seen.symbols[i];
    EXPECT_EQ(f[4], "+") << seen.symbols[i];
  }
  auto caller = fields(seen.symbols[3]);
  EXPECT_TRUE(caller[1].starts_with("libc.so")) << seen.symbols[3];
  EXPECT_NE(caller[3].find("tsearch"), std::string::npos) << seen.symbols[3];
}

TEST(UncaughtException, EveryPlaceThatStopsAnExceptionHandsItOn) {
  HandlerScope scope;
  LogCapture log(false);
  RunLoop::main().perform([] { throw std::out_of_range("a perform"); });
  RunLoop::main().scheduleTimer(Clock::Duration::zero(), false, [](Timer&) { throw std::runtime_error("a timer"); });
  auto thread = Thread::start("uncaught.thread", [] { throw std::length_error("a thread"); });
  DispatchQueue::global()->async([] { throw 42; });
  {
    auto token = NotificationCenter::defaultCenter().addObserver(
        "uncaught.test", {}, [](const Notification&) { throw NamedException("ObserverFailure", "an observer"); });
    NotificationCenter::defaultCenter().post("uncaught.test");
  }
  ASSERT_TRUE(RunLoop::main().runUntil([] { return seenCount() == 5; }, 5s));
  thread->join();

  std::vector<std::string> seen;
  for (const Seen& s : gSeen) seen.push_back(s.name + ": " + s.reason);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"ObserverFailure: an observer", "int: ", "std::length_error: a thread",
                                            "std::out_of_range: a perform", "std::runtime_error: a timer"}));
  for (const Seen& s : gSeen) {
    if (s.name != "ObserverFailure") {
      EXPECT_TRUE(s.addresses.empty()) << s.name;
    }
  }
  // And each is still logged where it was stopped.
  EXPECT_TRUE(log.contains("*** Uncaught exception in a timer: a timer"));
}

namespace {
void reportingHandler(const NamedException& e) {
  std::fprintf(stderr, "handler saw %s: %s\n", e.name().c_str(), e.reason().c_str());
}
}  // namespace

TEST(UncaughtExceptionDeathTest, TerminateHandsTheExceptionToTheHandlerFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setUncaughtExceptionHandler(&reportingHandler);
        // A thread of no platform's: nothing stops the exception before std::terminate.
        std::thread([] { throw std::invalid_argument("nobody caught it"); }).join();
      },
      "handler saw std::invalid_argument: nobody caught it");
}

TEST(RunLoopModes, ListsEveryModeItKnows) {
  auto thread = Thread::start("modes.test");
  std::vector<std::string> modes;
  thread->perform(
      [&] {
        RunLoop& loop = RunLoop::current();
        loop.addCommonMode("UITrackingRunLoopMode");
        auto timer = loop.scheduleTimer(
            Clock::seconds(60), false, [](Timer&) {}, Clock::real(), "ModeTimer");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        auto source = loop.watch(
            fds[0], FdSource::kReadable, [](int, unsigned) {}, "ModeSource");
        loop.perform([] {}, "ModePerform");
        loop.runMode("ModeRun", Clock::Duration::zero());
        modes = loop.allModes();
        source->invalidate();
        timer->invalidate();
        close(fds[0]);
        close(fds[1]);
      },
      true);
  EXPECT_EQ(modes, (std::vector<std::string>{"DefaultRunLoopMode", "ModePerform", "ModeRun", "ModeSource", "ModeTimer",
                                             "UITrackingRunLoopMode"}));
}

TEST(AlternateSignalStack, EveryPlatformThreadHasOne) {
  auto check = [] {
    stack_t stack{};
    EXPECT_EQ(sigaltstack(nullptr, &stack), 0);
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
    EXPECT_GE(stack.ss_size, 64u * 1024);
  };
  auto thread = Thread::start("altstack.test");
  EXPECT_TRUE(thread->perform(check, true));
  std::atomic<bool> done{false};
  DispatchQueue::global()->async([&] {
    check();
    done = true;
  });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, 5s));
}
