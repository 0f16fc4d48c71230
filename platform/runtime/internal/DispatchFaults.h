#pragma once
// Faults a test can make the dispatch queues meet, which the system gives
// only in states a test process cannot stay in (memory used up).

namespace platform {
class DispatchQueue;
}

namespace platform::detail {

/// The next `count` times `queue` (a serial or concurrent one) hands a
/// function to the worker pool, the hand-out fails as a failed allocation
/// would (std::bad_alloc). Any thread; other queues are not touched, so
/// tests running side by side do not take each other's failures.
void failDispatchHandOuts(DispatchQueue& queue, int count);

}  // namespace platform::detail
