/*
 * Reports uncaught exceptions to one process-wide handler by two paths: callers pass a caught
 * exception to reportUncaughtException(), which also logs it and returns, and the terminate hook
 * passes on the one that is ending the process. Both convert it through withNamed() first. The
 * per-thread tReporting flag keeps a report made inside the handler from calling the handler
 * again.
 */
#include "platform/runtime/UncaughtException.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <typeinfo>

#include "platform/core/Log.h"

namespace platform {

namespace {

std::atomic<UncaughtExceptionHandler> gHandler{nullptr};
std::terminate_handler gPreviousTerminate = nullptr;
std::once_flag gTerminateInstalled;
// A handler that throws, or an exception escaping while one is reported, is
// not reported again.
thread_local bool tReporting = false;

std::string typeName(const std::type_info* type) {
  if (!type) return "unknown exception";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type->name();
  std::free(demangled);
  return name;
}

// The exception as a NamedException: itself when it is one.
template <class Use>
void withNamed(const std::exception_ptr& exception, Use&& use) {
  try {
    std::rethrow_exception(exception);
  } catch (const NamedException& e) {
    // An exception thrown by use leaves this function, since sibling catch clauses do not cover
    // one another.
    use(e);
  } catch (const std::exception& e) {
    use(NamedException(typeName(abi::__cxa_current_exception_type()), e.what(), {}, {}));
  } catch (...) {
    use(NamedException(typeName(abi::__cxa_current_exception_type()), "", {}, {}));
  }
}

void terminateHandler() {
  // Terminate can also be called with no exception in flight; the handler is then skipped.
  if (std::exception_ptr current = std::current_exception(); current && !tReporting) {
    UncaughtExceptionHandler handler = gHandler.load();
    if (handler) {
      tReporting = true;
      try {
        withNamed(current, [&](const NamedException& e) { handler(e); });
      } catch (...) {
      }
    }
  }
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

}  // namespace

UncaughtExceptionHandler uncaughtExceptionHandler() { return gHandler.load(); }

void setUncaughtExceptionHandler(UncaughtExceptionHandler handler) {
  gHandler.store(handler);
  // Installed once only: a second set_terminate would return terminateHandler itself as the
  // previous one, and it would call itself without end. Setting a null handler later leaves the
  // hook in place.
  if (handler) std::call_once(gTerminateInstalled, [] { gPreviousTerminate = std::set_terminate(&terminateHandler); });
}

void reportUncaughtException(const std::exception_ptr& exception, std::string_view where) noexcept {
  if (!exception) return;
  try {
    UncaughtExceptionHandler handler = gHandler.load();
    if (handler && !tReporting) {
      tReporting = true;
      try {
        withNamed(exception, [&](const NamedException& e) { handler(e); });
      } catch (...) {
        log("*** The uncaught-exception handler threw while handling an exception in %@", where);
      }
      // Cleared because the thread carries on, unlike in terminateHandler.
      tReporting = false;
    }
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      log("*** Uncaught exception in %@: %@", where, e.what());
    } catch (...) {
      log("*** Uncaught exception in %@", where);
    }
  } catch (...) {
  }
}

}  // namespace platform
