#pragma once
// Internal to analytics: the uncaught-exception handler reports once per
// process (ANLUncaughtExceptionHandler.h); a test that needs it to report
// again, as in a process of its own, says so here.

namespace anl_internal {

/// The next uncaught exception is reported as if it were the first.
void forgetUncaughtExceptionReport();

}  // namespace anl_internal
