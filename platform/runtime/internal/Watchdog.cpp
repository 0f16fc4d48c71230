#include "platform/runtime/internal/Watchdog.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/Sanitizers.h"
#include "platform/core/UniqueFd.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): for posix_spawnp

namespace platform::detail {

namespace {

constexpr Clock::Duration kUsualLate = std::chrono::seconds(10);

#ifdef NDEBUG
constexpr bool kOnByDefault = kAddressSanitizer || kThreadSanitizer;
#else
constexpr bool kOnByDefault = true;
#endif

// The time after which a wait is late, as the build and YS_WATCHDOG say;
// zero: the watchdog is off.
Clock::Duration lateAsConfigured() {
  const Clock::Duration usual = kOnByDefault ? kUsualLate : Clock::Duration::zero();
  const char* text = std::getenv("YS_WATCHDOG");
  if (!text || !*text) return usual;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds >= 0)) {
    log("*** Watchdog: YS_WATCHDOG=\"%@\" is not a number of seconds; ignored", text);
    return usual;
  }
  return Clock::seconds(seconds);
}

// Ticks of the watchdog's clock for the main thread's loop: since when it has
// worked without waiting, or kNotWorking while it waits or does not run.
constexpr Clock::Duration::rep kNotWorking = std::numeric_limits<Clock::Duration::rep>::min();

struct Late {
  std::string what;
  int tid;
  Clock::Duration lasted;
};

struct State {
  std::mutex m;
  std::condition_variable cv;
  ClockPtr clock = Clock::real();
  Clock::Duration late = kUsualLate;
  bool configuredOn = false;
  Watchdog::Wait* waits = nullptr;  // the watched waits, newest first
  bool started = false;             // the watchdog's thread
  bool clockChanged = false;
  uint64_t checks = 0;
  Clock::Duration::rep reportedMainSince = kNotWorking;
  std::vector<ClockPtr> clocksSet;  // kept: gClock points at one of them
};

State& state() {
  // Never destroyed: the watchdog's thread lives until the process ends.
  static NeverDestroyed<State> s;
  return *s;
}

std::once_flag gConfigured;
std::atomic<bool> gEnabled{false};
std::atomic<Clock*> gClock{nullptr};
std::atomic<bool> gStarted{false};
std::atomic<Clock::Duration::rep> gMainWorkingSince{kNotWorking};
int gMainRunDepth = 0;  // the main thread's alone

void configure() {
  std::call_once(gConfigured, [] {
    State& s = state();
    const Clock::Duration late = lateAsConfigured();
    std::lock_guard<std::mutex> g(s.m);
    s.configuredOn = late > Clock::Duration::zero();
    if (s.configuredOn) s.late = late;
    gClock.store(s.clock.get());
    gEnabled.store(s.configuredOn);
  });
}

std::string threadName(int tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string seconds(Clock::Duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", Clock::toSeconds(d));
  return text;
}

// Every thread's stack, as elfutils' eu-stack reads it from outside, each
// thread with its name; or why there is none.
std::string everyThreadsStack() {
  UniqueFd out(::memfd_create("watchdog-stacks", MFD_CLOEXEC));
  if (!out) return std::string("(no stacks: ") + std::strerror(errno) + ")\n";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out.get(), STDERR_FILENO);
  const std::string pid = std::to_string(::getpid());
  char arg0[] = "eu-stack", arg1[] = "-p", arg3[] = "-n", arg4[] = "64";
  std::string pidArg = pid;
  char* argv[] = {arg0, arg1, pidArg.data(), arg3, arg4, nullptr};
  // Where the system lets only a process's ancestors trace it, this one
  // lets its own child.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "eu-stack", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    (void)::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    return std::string("(no stacks: eu-stack cannot be run: ") + std::strerror(spawned) + ")\n";
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  (void)::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  // A file, not a pipe: eu-stack writes while every thread of this process,
  // this one included, is stopped.
  std::string text;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(out.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  std::istringstream lines(text);
  std::string named;
  for (std::string line; std::getline(lines, line);) {
    // "TID 1234:" heads each thread's frames.
    if (line.starts_with("TID ") && line.ends_with(":")) {
      const std::string digits = line.substr(4, line.size() - 5);
      char* end = nullptr;
      const long tid = std::strtol(digits.c_str(), &end, 10);
      if (!digits.empty() && end && *end == '\0' && tid > 0)
        line = "TID " + digits + " \"" + threadName(static_cast<int>(tid)) + "\":";
    }
    named += line;
    named += '\n';
  }
  return named;
}

void report(const std::vector<Late>& late, Clock::Duration limit) {
  std::string text = "*** Watchdog: waiting for longer than " + seconds(limit) + " (a freeze?):\n";
  for (const Late& l : late) {
    text += "  ";
    text += l.what;
    if (l.tid) text += ", on thread " + std::to_string(l.tid) + " \"" + threadName(l.tid) + "\"";
    text += ": " + seconds(l.lasted) + "\n";
  }
  text += "Every thread's stack:\n";
  text += everyThreadsStack();
  logLine(text);
}

}  // namespace

// The watchdog's thread: looks at the waits every quarter of the time after
// which one is late.
class WatchdogThread {
 public:
  static void watch();
};

namespace {
// With s.m held: starts the watchdog's thread unless it runs.
void startLocked(State& s);
}  // namespace

void WatchdogThread::watch() {
  ::pthread_setname_np(::pthread_self(), "watchdog");
  State& s = state();
  std::unique_lock<std::mutex> lock(s.m);
  for (;;) {
    const ClockPtr clock = s.clock;
    const Clock::Duration interval = std::max<Clock::Duration>(s.late / 4, std::chrono::milliseconds(1));
    s.clockChanged = false;
    clock->waitUntil(lock, s.cv, clock->deadlineAfter(interval), [&] { return s.clockChanged; });
    if (s.clockChanged) continue;
    const Clock::TimePoint now = clock->now();
    std::vector<Late> late;
    for (Watchdog::Wait* w = s.waits; w; w = w->next_) {
      if (w->progress_) {
        // What it waits for has moved since the last look: late from now on.
        const uint64_t progress = w->progress_->load(std::memory_order_relaxed);
        if (progress != w->lastProgress_) {
          w->lastProgress_ = progress;
          w->since_ = now;
          continue;
        }
      }
      if (w->reported_ || now - w->since_ < s.late) continue;
      w->reported_ = true;
      std::string what(w->what_);
      if (!w->name_.empty()) what += " \"" + std::string(w->name_) + "\"";
      late.push_back({std::move(what), w->tid_, now - w->since_});
    }
    const Clock::Duration::rep mainSince = gMainWorkingSince.load();
    if (mainSince != kNotWorking && mainSince != s.reportedMainSince) {
      const Clock::TimePoint since{Clock::Duration(mainSince)};
      if (now - since >= s.late) {
        s.reportedMainSince = mainSince;
        late.push_back({"the main thread has not turned its run loop", 0, now - since});
      }
    }
    ++s.checks;
    if (late.empty()) continue;
    const Clock::Duration limit = s.late;
    lock.unlock();
    report(late, limit);
    lock.lock();
  }
}

namespace {

void startLocked(State& s) {
  if (s.started) return;
  try {
    std::thread(&WatchdogThread::watch).detach();
    s.started = true;
    gStarted.store(true);
  } catch (const std::system_error& e) {
    gEnabled.store(false);
    log("*** Watchdog: cannot start its thread (%@); off", e.what());
  }
}

void ensureStarted() {
  if (gStarted.load(std::memory_order_relaxed)) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  startLocked(s);
}

}  // namespace

bool Watchdog::enabled() {
  configure();
  return gEnabled.load(std::memory_order_relaxed);
}

Watchdog::Wait::Wait(std::string_view what, std::string_view name, const std::atomic<uint64_t>* progress) noexcept
    : what_(what), name_(name), progress_(progress) {
  if (!enabled()) return;
  if (progress_) lastProgress_ = progress_->load(std::memory_order_relaxed);
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  since_ = s.clock->now();
  tid_ = static_cast<int>(::gettid());
  next_ = s.waits;
  if (next_) next_->prev_ = this;
  s.waits = this;
  watched_ = true;
  startLocked(s);
}

Watchdog::Wait::~Wait() {
  if (!watched_) return;
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  if (prev_)
    prev_->next_ = next_;
  else
    s.waits = next_;
  if (next_) next_->prev_ = prev_;
}

void Watchdog::mainLoopEnters() {
  ++gMainRunDepth;
  mainLoopWorks();
}

void Watchdog::mainLoopWorks() {
  if (!enabled()) return;
  gMainWorkingSince.store(gClock.load()->now().time_since_epoch().count(), std::memory_order_relaxed);
  ensureStarted();
}

void Watchdog::mainLoopWaits() {
  if (!enabled()) return;
  gMainWorkingSince.store(kNotWorking, std::memory_order_relaxed);
}

void Watchdog::mainLoopLeaves() {
  // Back in the callback of the run around it, if any: that callback works on.
  if (--gMainRunDepth > 0)
    mainLoopWorks();
  else
    mainLoopWaits();
}

void Watchdog::setClockForTesting(ClockPtr clock, Clock::Duration late) {
  configure();
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  const bool on = clock != nullptr || s.configuredOn;
  s.late = clock ? late : lateAsConfigured();
  if (s.late <= Clock::Duration::zero()) s.late = kUsualLate;
  if (clock)
    s.clock = std::move(clock);
  else
    s.clock = Clock::real();
  s.clocksSet.push_back(s.clock);
  gClock.store(s.clock.get());
  // What was measured on the clock before is measured anew.
  const Clock::TimePoint now = s.clock->now();
  for (Wait* w = s.waits; w; w = w->next_) {
    w->since_ = now;
    w->reported_ = false;
  }
  gMainWorkingSince.store(kNotWorking);
  s.reportedMainSince = kNotWorking;
  gEnabled.store(on);
  s.clockChanged = true;
  if (on) startLocked(s);
  s.cv.notify_all();
}

uint64_t Watchdog::checks() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.checks;
}

}  // namespace platform::detail
