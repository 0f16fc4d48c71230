#pragma once
// The uncaught-exception handler: one process-wide function that hears of
// every exception escaping a run-loop callback, a thread's body, a queued or
// dispatched function, an operation or an observer (where the platform stops
// them), and of one that would end the process through std::terminate. It
// runs on the thread where the exception was stopped, before the platform
// logs it. Code that installs a handler keeps the one it replaces and calls it
// in turn:
//
//   static platform::UncaughtExceptionHandler previous;
//   void myHandler(const platform::NamedException& e) {
//     record(e.name(), e.reason(), e.callStackReturnAddresses());
//     if (previous) previous(e);
//   }
//   previous = platform::uncaughtExceptionHandler();
//   platform::setUncaughtExceptionHandler(&myHandler);
//
// A NamedException reaches the handler as it was thrown, with the call stack
// of its throw; any other exception as a NamedException named after its type
// ("std::out_of_range") with what() as the reason and no call stack.

#include <exception>
#include <string_view>

#include "platform/core/Error.h"

namespace platform {

using UncaughtExceptionHandler = void (*)(const NamedException& exception);

/// The handler in force; null when none is set.
UncaughtExceptionHandler uncaughtExceptionHandler();
/// Puts `handler` in force (null: none). The first handler set also puts the
/// platform's std::terminate handler in place, which hands the exception to
/// the handler in force before the process ends.
void setUncaughtExceptionHandler(UncaughtExceptionHandler handler);

/// Hands `exception`, stopped at `where` ("a timer", a queue's label), to the
/// handler in force and logs it. What the platform's guards call; an
/// exception thrown by the handler itself is logged and stops here.
void reportUncaughtException(const std::exception_ptr& exception, std::string_view where) noexcept;

}  // namespace platform
