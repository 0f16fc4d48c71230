/*
 * Turns caught exceptions into NamedException values and passes errors to a delegate, an installed
 * reporter or the log. The noexcept functions swallow whatever goes wrong on the way and leave a
 * fixed log line instead, so a catch block can call them without a second exception escaping. The
 * reporter sits in a process-wide slot behind its own mutex.
 */
#include "crashclient/CRVigilDelegate.h"

#include <mutex>
#include <string>
#include <utility>

#include "platform/core/Log.h"

namespace {

std::mutex& reporterMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<std::function<void(const platform::NamedException&)>>& reporterSlot() {
  static auto* slot = new std::shared_ptr<std::function<void(const platform::NamedException&)>>();
  return *slot;
}

}  // namespace

platform::NamedException cr_exceptionFrom(const std::exception_ptr& caught) {
  try {
    // A null pointer must not be rethrown, so it falls through to the last return.
    if (caught) std::rethrow_exception(caught);
  } catch (const platform::NamedException& e) {
    return e;
  } catch (const std::exception& e) {
    return platform::NamedException(std::string(kCRGenericException), e.what());
  } catch (...) {
  }
  return platform::NamedException(std::string(kCRGenericException), "unknown exception");
}

void cr_logCaught(const std::weak_ptr<CRVigilDelegate>& delegate, const std::exception_ptr& caught) noexcept {
  try {
    if (auto d = delegate.lock()) d->cr_logVigilError(cr_exceptionFrom(caught));
  } catch (...) {
    platform::logLine("[Vigil] error: an internal error could not be reported");
  }
}

void cr_reportInternalError(const platform::NamedException& exception) noexcept {
  try {
    std::shared_ptr<std::function<void(const platform::NamedException&)>> reporter;
    {
      // Only the pointer is copied under the lock, so a reporter may itself report or install
      // another one without deadlock, and it stays alive if replaced during its call.
      std::lock_guard lock(reporterMutex());
      reporter = reporterSlot();
    }
    if (reporter && *reporter) {
      (*reporter)(exception);
    } else {
      platform::log("[Vigil] error: %s: %s", exception.name(), exception.reason());
    }
  } catch (...) {
    platform::logLine("[Vigil] error: an internal error could not be reported");
  }
}

void cr_setInternalErrorReporter(std::function<void(const platform::NamedException&)> reporter) {
  auto slot =
      reporter ? std::make_shared<std::function<void(const platform::NamedException&)>>(std::move(reporter)) : nullptr;
  std::lock_guard lock(reporterMutex());
  reporterSlot() = std::move(slot);
}
