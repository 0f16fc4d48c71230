#pragma once
// Reports an exception that nothing caught as a fatal exception hit on the
// default tracker, dispatches it, and keeps the crashing thread's run loop
// turning for 5 seconds so that the hit can be stored and sent, before the
// handler it replaced hears of the exception (not when the exception came
// from a function run for a sync caller, whose loop that is: see
// platform/runtime/DispatchQueue.h). It reports once per process; a later
// exception only logs a warning.
//
//   installUncaughtExceptionHandler();     // ANL::setTrackUncaughtExceptions(true)
//   uninstallUncaughtExceptionHandler();   // puts the replaced handler back

#include "platform/core/Error.h"
#include "platform/runtime/Clock.h"

/// The handler itself (platform::UncaughtExceptionHandler).
void ANLUncaughtExceptionHandler(const platform::NamedException& exception);

/// Puts ANLUncaughtExceptionHandler in force, remembering the handler it
/// replaces, unless it is in force already. The 5 seconds are measured on `clock`.
void installUncaughtExceptionHandler(platform::ClockPtr clock = platform::Clock::real());
/// Puts the remembered handler back when ANLUncaughtExceptionHandler is in force.
void uninstallUncaughtExceptionHandler();
