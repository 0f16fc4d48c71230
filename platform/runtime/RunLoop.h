#pragma once
// One run loop per thread: it waits for work and runs it on its own thread.
// Work comes as performs (functions posted from any thread, run in order),
// timers (one-shot or repeating, on any Clock), and file-descriptor sources
// (epoll readiness). A loop runs in one mode at a time; each perform, timer
// and source belongs to one or more modes and only runs while the loop runs
// in one of them. kCommonModes stands for every mode marked common (at first
// just kDefaultMode).
//
//   auto timer = RunLoop::current().scheduleTimer(Clock::seconds(0.25), true,
//                                                 [](Timer& t) { ... });
//   RunLoop::main().perform([] { ... });              // from any thread
//   RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(5));  // tests
//
// Every callback runs inside a guard: an exception thrown by it is logged and
// goes no further.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/runtime/ObserverToken.h"

namespace platform {

class RunLoop;
class Timer;
class FdSource;
using TimerPtr = std::shared_ptr<Timer>;
using FdSourcePtr = std::shared_ptr<FdSource>;

/// The mode a loop runs in unless told otherwise.
inline constexpr std::string_view kDefaultRunLoopMode = "DefaultRunLoopMode";
/// Not a mode to run in: a source added in it is active in every common mode.
inline constexpr std::string_view kCommonRunLoopModes = "CommonRunLoopModes";

/// What a run-loop observer hears (RunLoop::addObserver).
enum class RunLoopActivity : unsigned {
  BeforeWaiting = 1,  ///< a turn has run what was due and the loop is about to wait
  Exit = 2,           ///< a runMode() call is returning
};

/// How a runMode() call ended.
enum class RunResult {
  HandledSource,  ///< something ran: performs, due timers or ready descriptors
  TimedOut,       ///< the deadline passed with nothing to do
  Stopped,        ///< stop() was called, or the loop's thread was cancelled
  /// The loop cannot run: called from another thread, its thread has ended,
  /// or a descriptor it needs could not be made (said once in the log; every
  /// run after that ends at once, so a caller that turns the loop in a loop
  /// must stop on this answer).
  Finished,
};

/// A timer fires its callback on the run loop it was added to, at its fire
/// date on its clock, then every interval when repeating. Create it, then add
/// it to one run loop (in one or more modes). A repeating timer that missed
/// several periods fires once and keeps its phase. A one-shot timer is invalid
/// from the moment it fires. invalidate() may be called from any thread, any
/// number of times; it drops the callback (on the loop's thread if that is
/// running it).
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Callback = std::function<void(Timer&)>;

  /// First fire after `interval` on `clock`. A repeating timer with a
  /// non-positive interval fires once.
  [[nodiscard]] static TimerPtr create(Clock::Duration interval, bool repeats, Callback callback,
                                       ClockPtr clock = Clock::real());

  /// Stops the timer for good and removes it from its loop. Harmless when repeated.
  void invalidate();
  bool isValid() const;

  /// The next fire date on the timer's clock.
  Clock::TimePoint fireDate() const;
  /// Moves the next fire date (a past date fires at the next turn).
  void setFireDate(Clock::TimePoint date);

  Clock::Duration interval() const { return interval_; }
  bool repeats() const { return repeats_; }
  const ClockPtr& clock() const { return clock_; }

  struct Passkey;
  Timer(const Passkey&, Clock::Duration interval, bool repeats, Callback callback, ClockPtr clock);

 private:
  friend class RunLoop;
  const Clock::Duration interval_;
  const bool repeats_;
  const ClockPtr clock_;
  mutable std::mutex mutex_;
  Clock::TimePoint fireDate_;
  std::shared_ptr<Callback> callback_;
  std::weak_ptr<RunLoop> loop_;
  bool valid_ = true;
  bool firing_ = false;
};

/// Watches one file descriptor for readiness on a run loop (level-triggered:
/// the callback runs at every turn while the descriptor stays ready). Call
/// invalidate() before closing the descriptor.
class FdSource : public std::enable_shared_from_this<FdSource> {
 public:
  enum Event : unsigned {
    kReadable = 1,
    kWritable = 2,
    kError = 4,  ///< error or hang-up; always reported while the source watches anything
  };
  /// Receives the descriptor and the ready events.
  using Callback = std::function<void(int fd, unsigned events)>;

  [[nodiscard]] static FdSourcePtr create(int fd, unsigned events, Callback callback);

  /// Changes what is watched (kReadable | kWritable); 0 pauses the source. Any thread.
  void setEvents(unsigned events);
  unsigned events() const;
  int fd() const { return fd_; }
  /// Stops watching for good. Harmless when repeated.
  void invalidate();
  bool isValid() const;

  struct Passkey;
  FdSource(const Passkey&, int fd, unsigned events, Callback callback);

 private:
  friend class RunLoop;
  const int fd_;
  mutable std::mutex mutex_;
  unsigned events_;
  std::shared_ptr<Callback> callback_;
  std::weak_ptr<RunLoop> loop_;
  bool valid_ = true;
  uint64_t id_ = 0;
};

class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  /// The calling thread's loop (made on first use). On the main thread, main().
  static RunLoop& current();
  static std::shared_ptr<RunLoop> currentPtr();
  /// The application's main loop, on the process's main thread. Usable from
  /// any thread (performs wait until the main thread runs it).
  static RunLoop& main();
  static std::shared_ptr<RunLoop> mainPtr();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // --- Work from any thread ----------------------------------------------

  /// Runs `fn` on this loop's thread at a turn in one of the given modes.
  /// Performs run in the order they arrived, from whichever threads. Answers
  /// false (and drops `fn` here) when the loop's thread has ended.
  bool perform(std::function<void()> fn, std::string_view mode = kCommonRunLoopModes);

  /// Runs `fn` on this loop after `delay` on `clock`. The returned timer
  /// cancels it (invalidate()) as long as it has not run.
  TimerPtr performAfter(Clock::Duration delay, std::function<void()> fn, ClockPtr clock = Clock::real(),
                        std::string_view mode = kDefaultRunLoopMode);

  /// Adds a timer in a mode (call again for further modes). A timer belongs
  /// to one loop; adding it to another is refused and logged. Adding an
  /// invalid timer, or to a loop whose thread has ended, does nothing.
  void addTimer(const TimerPtr& timer, std::string_view mode = kDefaultRunLoopMode);
  /// Timer::create and addTimer in one step.
  TimerPtr scheduleTimer(Clock::Duration interval, bool repeats, Timer::Callback callback,
                         ClockPtr clock = Clock::real(), std::string_view mode = kDefaultRunLoopMode);

  /// Adds a descriptor source in a mode (call again for further modes). One
  /// source per descriptor and loop; a second one is refused and logged.
  void addSource(const FdSourcePtr& source, std::string_view mode = kDefaultRunLoopMode);
  /// FdSource::create and addSource in one step.
  FdSourcePtr watch(int fd, unsigned events, FdSource::Callback callback, std::string_view mode = kDefaultRunLoopMode);

  /// Calls `fn` on this loop's thread at each of the activities in the mask
  /// (RunLoopActivity values or-ed together), in every mode, until the token
  /// ends the registration. An observer may add or remove observers.
  [[nodiscard]] ObserverToken addObserver(unsigned activities, std::function<void(RunLoopActivity)> fn);

  /// Marks a mode as common: sources added in kCommonRunLoopModes become active in it.
  void addCommonMode(std::string_view mode);

  /// Makes the innermost runMode() of this loop return Stopped (at once if it
  /// waits; the next one if none runs). Any thread.
  void stop();
  /// Wakes the loop from its wait without giving it work.
  void wakeUp();

  // --- Running (only on the loop's own thread) ---------------------------

  /// Runs one turn or more in `mode`: returns after the first turn that
  /// handled something (the performs queued so far, the timers due, the ready
  /// descriptors), or when `until` on `clock` has passed, or on stop(). A loop
  /// with nothing in the mode still waits for performs until the deadline.
  /// Nested calls (from inside a callback) are allowed.
  RunResult runMode(std::string_view mode, Clock::TimePoint until, const ClockPtr& clock = Clock::real());
  RunResult runMode(std::string_view mode, Clock::Duration timeout = Clock::kForever);

  /// Runs the default mode turn after turn; returns only when the loop's
  /// thread is cancelled (never on the main thread) or the loop cannot run.
  void run();

  /// Runs `mode` until `predicate` holds or `timeout` of real time has passed;
  /// answers the predicate. The predicate is checked before and after every
  /// turn and at least every few milliseconds, so it may also watch state
  /// changed by other threads. Made for tests pumping the main loop.
  bool runUntil(const std::function<bool()>& predicate, Clock::Duration timeout,
                std::string_view mode = kDefaultRunLoopMode);

  /// Whether a turn in `mode` would find work now: a perform queued for it
  /// or a timer of the mode due on its clock (descriptors are not looked at).
  bool hasWorkDue(std::string_view mode = kDefaultRunLoopMode) const;

  /// The name of the mode the innermost runMode() runs in; empty when not running.
  std::string currentMode() const;
  /// Every mode the loop knows: its common modes, the modes it has run in and
  /// those its performs, timers and sources were added in; kDefaultRunLoopMode
  /// first, then by name. Never kCommonRunLoopModes itself.
  std::vector<std::string> allModes() const;
  /// This loop belongs to the calling thread.
  bool isCurrent() const;
  /// The loop's thread has ended; it takes no more work.
  bool isFinished() const;

  struct Passkey;
  explicit RunLoop(const Passkey&);

 private:
  friend class Timer;
  friend class FdSource;
  friend class Thread;
  struct State;
  struct Holder;
  static Holder& holder();  // the calling thread's loop
  // For Thread: makes `loop` the calling thread's loop; asks the loop to end
  // its runs; ends it for good (pending work is dropped).
  [[nodiscard]] static std::shared_ptr<RunLoop> create();
  static void adopt(const std::shared_ptr<RunLoop>& loop);
  void terminate();
  void finish();
  std::unique_ptr<State> s_;
};

}  // namespace platform
