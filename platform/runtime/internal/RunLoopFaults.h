#pragma once
// Faults a test can make a run loop meet, which the system gives only in
// states a test process cannot stay in (every descriptor taken).

namespace platform::detail {

/// While not 0, every epoll set a run loop makes fails with this errno, as
/// when the process has no descriptor left. Any thread.
void setRunLoopEpollFailure(int error);

}  // namespace platform::detail
