#pragma once
// Internal to platform/runtime: the one place where an exception escaping a
// callback of a run loop, thread or queue is stopped.

#include <exception>
#include <string_view>

#include "platform/core/Log.h"

namespace platform::detail {

/// Runs `fn`; an exception it throws is logged (with `where`) and stops here.
template <class F>
void invokeGuarded(std::string_view where, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      log("*** Uncaught exception in %@: %@", where, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log("*** Uncaught exception in %@", where);
    } catch (...) {
    }
  }
}

}  // namespace platform::detail
