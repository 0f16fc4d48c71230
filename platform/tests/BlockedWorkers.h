#pragma once
// For the runtime's tests: every worker the pool starts blocked where the pool
// cannot tell (as on a lock), until the holder goes.

#include <chrono>
#include <memory>

#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/internal/WorkerPool.h"
#include "testsupport/Waiting.h"

namespace platform {

class EveryWorkerBlocked {
 public:
  EveryWorkerBlocked() {
    for (int i = 0; i < detail::WorkerPool::kMaxThreads; ++i)
      DispatchQueue::global()->async([s = state_] {
        s->started.add();
        s->release.wait(std::chrono::minutes(30));  // opened by the holder, also when its test fails
      });
  }
  ~EveryWorkerBlocked() { release(); }
  EveryWorkerBlocked(const EveryWorkerBlocked&) = delete;
  EveryWorkerBlocked& operator=(const EveryWorkerBlocked&) = delete;

  /// Waits until every worker is held; false when they are not (time-out).
  bool ready() { return state_->started.waitAtLeast(detail::WorkerPool::kMaxThreads); }
  /// How many workers took a blocking job so far.
  int held() { return state_->started.value(); }
  /// Lets the workers go.
  void release() { state_->release.open(); }

 private:
  struct State {
    waiting::Counter started;
    waiting::Gate release;
  };
  // Shared with the jobs, which may outlive the holder when a test fails early.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace platform
