/*
 * Claims the first uncaught exception with an atomic flag, hands its hit to the default tracker,
 * turns the run loop for a bounded time and then calls the handler that was in force before.
 * Installing and uninstalling swap the platform's handler under one mutex, which also guards the
 * remembered handler and the clock that the report reads.
 */
#include "analytics/ANLUncaughtExceptionHandler.h"

#include <atomic>
#include <mutex>

#include "analytics/ANL.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLExceptionParser.h"
#include "analytics/ANLLogger.h"
#include "analytics/internal/ANLUncaughtExceptionReport.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/UncaughtException.h"

namespace {

constexpr uint64_t kDescriptionLength = 150;
constexpr double kRunLoopSeconds = 5;
constexpr double kTurnSeconds = 0.01;

std::atomic<int> reported{0};

struct Installed {
  std::mutex mutex;
  platform::UncaughtExceptionHandler previous = nullptr;
  platform::ClockPtr clock = platform::Clock::real();
};

Installed& installed() {
  static platform::NeverDestroyed<Installed> state;
  return *state;
}

}  // namespace

void ANLUncaughtExceptionHandler(const platform::NamedException& exception) {
  int expected = 0;
  if (!reported.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    ANLLogWarning("Bailing on multiple uncaught exceptions: %@", exception.reason());
    return;
  }
  ANLLogWarning("Uncaught exception: %@", exception.reason());

  platform::UncaughtExceptionHandler previous;
  platform::ClockPtr clock;
  {
    // Copied out so that the lock is free again before the long wait below; code run by the loop
    // could otherwise block in an install or uninstall.
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    previous = state.previous;
    clock = state.clock;
  }

  const std::string description = ANLExceptionParser::exceptionDescription(exception, kDescriptionLength);
  const platform::Dictionary hit = ANLDictionaryBuilder::gai_exceptionWithDescription(description, true).build();
  if (auto tracker = ANL::sharedInstance()->gai_defaultTracker()) tracker->gai_send(hit);
  ANL::sharedInstance()->dispatch();

  // Give the hit time to be stored and sent: turn this thread's run loop in
  // each of its modes, a little at a time.
  platform::RunLoop& loop = platform::RunLoop::current();
  const platform::Clock::TimePoint end = clock->deadlineAfter(platform::Clock::seconds(kRunLoopSeconds));
  bool runs = true;  // false once the loop cannot run
  while (runs && clock->now() < end) {
    // The deadline is looked at after each mode as well as each round, so a loop with many modes
    // does not stretch the wait by a whole round of 0.01-second turns.
    for (const std::string& mode : loop.allModes()) {
      runs = loop.runMode(mode, platform::Clock::seconds(kTurnSeconds)) != platform::RunResult::Finished;
      if (!runs || clock->now() >= end) break;
    }
  }

  if (previous) previous(exception);
}

void installUncaughtExceptionHandler(platform::ClockPtr clock) {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  platform::UncaughtExceptionHandler current = platform::uncaughtExceptionHandler();
  // Without this a second install would remember this handler as its own predecessor, and the one
  // really replaced would be lost. The clock of the first install stays too.
  if (current == &ANLUncaughtExceptionHandler) return;
  state.previous = current;
  if (!clock) clock = platform::Clock::real();
  state.clock = std::move(clock);
  platform::setUncaughtExceptionHandler(&ANLUncaughtExceptionHandler);
}

void anl_internal::forgetUncaughtExceptionReport() { reported.store(0); }

void uninstallUncaughtExceptionHandler() {
  Installed& state = installed();
  std::lock_guard lock(state.mutex);
  // A handler installed over this one since then stays in force; restoring the remembered one
  // would drop it.
  if (platform::uncaughtExceptionHandler() != &ANLUncaughtExceptionHandler) return;
  platform::setUncaughtExceptionHandler(state.previous);
}
