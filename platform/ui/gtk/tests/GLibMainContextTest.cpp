#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/core/Log.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/ui/gtk/internal/GLibMainContext.h"

using namespace platform;
using platform::detail::GLibMainContext;

namespace {

// Runs the main loop with long waits until `done`: every return from a wait
// must come from a descriptor or a timer that the GLib context asked for
// (nothing here wakes the loop every few milliseconds).
bool runUntilWoken(const std::function<bool()>& done) {
  const auto deadline = Clock::real()->deadlineAfter(std::chrono::seconds(10));
  while (!done()) {
    if (Clock::real()->now() >= deadline) return false;
    RunLoop::main().runMode(kDefaultRunLoopMode, deadline, Clock::real());
  }
  return true;
}

double threadCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

struct Seen {
  int timeouts = 0, idles = 0, reads = 0;
  bool offMainThread = false;
  std::string bytes;
  void note(int& count) {
    ++count;
    if (!Thread::isMainThread()) offMainThread = true;
  }
};

// A descriptor watch that reads what has come into the Seen it is given.
gboolean readInto(gint fd, GIOCondition, gpointer data) {
  auto* s = static_cast<Seen*>(data);
  s->note(s->reads);
  char buffer[16];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) s->bytes.append(buffer, static_cast<size_t>(n));
  return G_SOURCE_CONTINUE;
}

}  // namespace

TEST(GLibMainContextTest, TimeoutIdleAndDescriptorWatchRunInTheMainRunLoop) {
  GLibMainContext glib;
  ASSERT_TRUE(glib.isDriving());
  Seen seen;
  Pipe pipe;

  guint timeout = g_timeout_add(
      30,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        s->note(s->timeouts);
        return G_SOURCE_REMOVE;
      },
      &seen);
  guint idle = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        s->note(s->idles);
        return G_SOURCE_REMOVE;
      },
      &seen);
  guint watch = g_unix_fd_add(pipe.fds[0], G_IO_IN, readInto, &seen);

  ASSERT_TRUE(runUntilWoken([&] { return seen.idles == 1 && seen.timeouts == 1; }));
  EXPECT_EQ(seen.bytes, "");

  // Written from another thread while the main loop waits.
  std::thread writer([&] { EXPECT_EQ(::write(pipe.fds[1], "ok", 2), 2); });
  ASSERT_TRUE(runUntilWoken([&] { return seen.bytes == "ok"; }));
  writer.join();
  EXPECT_FALSE(seen.offMainThread);
  EXPECT_GT(glib.dispatches(), 0U);

  // A removed watch is no longer served, and the loop does not spin on its descriptor.
  g_source_remove(watch);
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  int busyTurns = 0;
  while (RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(50)) != RunResult::TimedOut &&
         ++busyTurns < 5) {
  }
  EXPECT_LT(busyTurns, 5);
  EXPECT_EQ(seen.bytes, "ok");
  (void)timeout;
  (void)idle;
}

// GLib sources may close their descriptors when dispatched (a child's pipe
// at its end, say), before the loop learns that the set has changed.
TEST(GLibMainContextTest, AWatchThatClosesItsDescriptorLeavesTheLoopWatchingTheRest) {
  GLibMainContext glib;
  ASSERT_TRUE(glib.isDriving());
  LogCapture logged(false);
  Pipe closing, other;
  Seen seen;
  int closed = 0;
  const int closingRead = ::dup(closing.fds[0]);  // the watch closes this one
  ASSERT_GE(closingRead, 0);
  (void)g_unix_fd_add(
      closingRead, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        ::close(fd);
        ++*static_cast<int*>(data);
        return G_SOURCE_REMOVE;
      },
      &closed);
  guint watch = g_unix_fd_add(other.fds[0], G_IO_IN, readInto, &seen);

  ASSERT_EQ(::write(closing.fds[1], "c", 1), 1);
  ASSERT_TRUE(runUntilWoken([&] { return closed == 1; }));
  std::thread writer([&] { EXPECT_EQ(::write(other.fds[1], "ok", 2), 2); });
  ASSERT_TRUE(runUntilWoken([&] { return seen.bytes == "ok"; }));
  writer.join();
  EXPECT_FALSE(logged.contains("was closed before")) << logged.lines().front();
  g_source_remove(watch);
  // What the last dispatch left for the loop runs here.
  for (int turn = 0; turn < 5; ++turn)
    if (RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(50)) == RunResult::TimedOut) break;
}

TEST(GLibMainContextTest, AnIdleSecondCostsNoMeasurableCPUTime) {
  GLibMainContext glib;
  ASSERT_TRUE(glib.isDriving());
  Pipe pipe;
  // A quiet descriptor and a time-out far away, as an idle desktop window has.
  guint watch = g_unix_fd_add(
      pipe.fds[0], G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  guint later = g_timeout_add_seconds(
      600, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  // Lets the first iteration start.
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());

  int turns = 0;
  auto counter = RunLoop::main().addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting),
                                             [&](RunLoopActivity) { ++turns; });
  const double before = threadCPUSeconds();
  EXPECT_EQ(RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::seconds(1)), RunResult::TimedOut);
  const double used = threadCPUSeconds() - before;
  counter.remove();

  EXPECT_LE(turns, 2);
  // A loop that polled would burn a good part of the second; waking once
  // costs a few milliseconds at most, more under the sanitizers on a busy machine.
  EXPECT_LT(used, 0.02) << "seconds of CPU time while idle";
  g_source_remove(watch);
  g_source_remove(later);
}
