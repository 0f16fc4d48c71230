#pragma once
// Internal to platform/runtime: the watchdog that names the next freeze. It
// watches the waits that could hang the process (a queue's sync, a wait for
// the worker pool's work: a group, an operation, a waiting perform) and the
// main thread's run loop. A wait during which nothing it waits for ends for
// longer than the stated time (10 s),
// or a main thread that has not turned its loop for that long, is logged
// once, together with every thread's stack (read by elfutils' eu-stack).
//
// On in builds with sanitizers or assertions; in an optimised build only
// when the environment variable YS_WATCHDOG gives the time in seconds
// (YS_WATCHDOG=10). YS_WATCHDOG=0 turns it off in any build.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/runtime/Clock.h"

namespace platform::detail {

class Watchdog {
 public:
  /// Whether waits are watched (decided once per process, or by a test).
  static bool enabled();

  /// A wait, watched for its lifetime. `what` ("sync onto") and `name` (a
  /// queue's label) must outlive it. Cheap when the watchdog is off.
  /// `progress`, where given, counts the ends of what the wait waits for (a
  /// queue's functions): the wait is late only after that long without one,
  /// so a slow wait that moves is not taken for a stuck one.
  class Wait {
   public:
    explicit Wait(std::string_view what, std::string_view name = {},
                  const std::atomic<uint64_t>* progress = nullptr) noexcept;
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    friend class Watchdog;
    friend class WatchdogThread;  // Watchdog.cpp
    std::string_view what_;
    std::string_view name_;
    const std::atomic<uint64_t>* progress_ = nullptr;
    uint64_t lastProgress_ = 0;
    Clock::TimePoint since_{};
    int tid_ = 0;
    bool watched_ = false;
    bool reported_ = false;
    Wait* prev_ = nullptr;
    Wait* next_ = nullptr;
  };

  /// The main thread's run loop, from its runMode(): a run begins; a turn
  /// has work to do (back from a wait); it waits for work; a run returns (to
  /// the callback of the run around it, which works on, or out of the loop,
  /// which is then not watched).
  static void mainLoopEnters();
  static void mainLoopWorks();
  static void mainLoopWaits();
  static void mainLoopLeaves();

  /// For tests: watches on `clock` (a virtual one) with `late` as the time
  /// after which a wait is logged, and turns the watchdog on. A null clock
  /// puts back the real one and the usual time.
  static void setClockForTesting(ClockPtr clock, Clock::Duration late);
  /// How many times the watchdog has looked at the waits (for tests).
  static uint64_t checks();
};

}  // namespace platform::detail
