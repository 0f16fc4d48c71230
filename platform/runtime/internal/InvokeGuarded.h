#pragma once
// Internal to platform/runtime: the one place where an exception escaping a
// callback of a run loop, thread or queue is stopped.

#include <exception>
#include <string_view>

#include "platform/core/Log.h"
#include "platform/runtime/UncaughtException.h"

namespace platform::detail {

/// Runs `fn`; an exception it throws goes to the uncaught-exception handler,
/// is logged (with `where`) and stops here.
template <class F>
void invokeGuarded(std::string_view where, F&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    reportUncaughtException(std::current_exception(), where);
  }
}

}  // namespace platform::detail
