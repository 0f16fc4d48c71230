#pragma once
// For tests of code that must not need a worker: every worker the pool has
// blocked where the pool cannot tell (as on a lock), until the holder goes.
// Public interfaces only, so that any subsystem's tests may use it.

#include <chrono>
#include <memory>
#include <thread>

#include "platform/runtime/DispatchQueue.h"
#include "testsupport/Waiting.h"

namespace platform {

class EveryWorkerBlocked {
 public:
  EveryWorkerBlocked() {
    for (int i = 0; i < jobs_; ++i)
      DispatchQueue::global()->async([s = state_] {
        s->started.add();
        s->release.wait(std::chrono::minutes(30));  // opened by the holder, also when its test fails
      });
  }
  ~EveryWorkerBlocked() { release(); }
  EveryWorkerBlocked(const EveryWorkerBlocked&) = delete;
  EveryWorkerBlocked& operator=(const EveryWorkerBlocked&) = delete;

  /// Waits until every worker is held and the pool counts none besides (one
  /// made beyond its limit for a wait that has ended lately goes once idle;
  /// one made for a wait still under way, another test's, say, does not
  /// count); false when that does not come about (time-out).
  bool ready() {
    // Each blocking job starts once a worker is free of other work.
    if (!state_->started.waitFor([jobs = jobs_](int started) { return started >= jobs; }, waiting::kTimeout))
      return false;
    // A thread beyond the limit retires as soon as it is idle: a short while.
    const auto giveUp = std::chrono::steady_clock::now() + waiting::kTimeout;
    while (DispatchQueue::workerThreadsCounted() > jobs_) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    return true;
  }
  /// How many workers took a blocking job so far, and how many jobs there are.
  int held() { return state_->started.value(); }
  int jobs() const { return jobs_; }
  /// Lets the workers go.
  void release() { state_->release.open(); }

 private:
  struct State {
    waiting::Counter started;
    waiting::Gate release;
  };

  // Shared with the jobs, which may outlive the holder when a test fails early.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  const int jobs_ = DispatchQueue::maximumWorkerThreads();
};

}  // namespace platform
