#pragma once
// Faults a test can make the dispatch queues meet, which the system gives
// only in states a test process cannot stay in (memory used up).

namespace platform::detail {

/// The next `count` times a serial or concurrent queue hands a function to
/// the worker pool, the hand-out fails as a failed allocation would
/// (std::bad_alloc). Any thread.
void failDispatchHandOuts(int count);

}  // namespace platform::detail
