#pragma once
// Internal to localservices/core: faults a test can make the server meet,
// which the system gives only in states a test process cannot stay in.

namespace localservices::detail {

/// While set, every serving thread the server tries to start fails to
/// start, as when the process may make no more threads. Any thread.
void setServingThreadStartFailure(bool fail);

}  // namespace localservices::detail
