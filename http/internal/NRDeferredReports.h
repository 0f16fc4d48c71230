#pragma once
// Failure reports held back until a request's lock is released.
//
// A request fails on the thread that runs it, often deep inside a call that
// holds the request's lock; on the main thread the report would then run at
// once, calling delegates, blocks and queue listeners while the lock is
// held, and a listener that waits for another thread locking the request
// (or a lock earlier in the order) would deadlock. Each entry point that
// takes the request's lock and may fail declares a NRDeferredReports before
// locking; reports made on its thread meanwhile run when the outermost one
// goes, after the lock is released:
//
//   void NRHTTPRequest::handleNetworkEvent(unsigned event) {
//     nr_internal::NRDeferredReports reports;     // before the lock
//     std::unique_lock lock(cancelledLock_);
//     ...                                          // failWithError → deferred
//   }                                              // unlocked, then reported
//
// On any other thread (the request thread) the reports go to the main thread.
// Those made while an entry point is under way are held as well and go over
// together, in the order they were made, in one hand-off once the outermost
// entry point has unlocked: the main thread is woken once per entry point
// instead of once per report, and never wakes only to wait for the lock the
// request thread still holds. On the request thread's own loop
// (batchEachTurn()) what goes to the main thread is gathered over the whole
// turn of the loop, still in the order it was made, and goes over once the
// turn has served everything that was ready: the several downloads a turn
// serves wake the main thread once between them.

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"

namespace nr_internal {

class NRDeferredReports {
 public:
  NRDeferredReports() { ++state().depth; }
  ~NRDeferredReports() {
    State& st = state();
    if (--st.depth > 0 || st.draining) return;
    // What the entry point had for the main thread goes first: the reports
    // drained below come after it (they may hand over reports of their own).
    if (!st.forMain.empty()) {
      std::vector<std::function<void()>> batch;
      batch.swap(st.forMain);
      handOver(st, std::move(batch));
    }
    // Reports may run entry points in turn; what those hold back joins the queue.
    st.draining = true;
    struct Done {
      State& st;
      ~Done() { st.draining = false; }
    } done{st};
    while (!st.pending.empty()) {
      auto report = std::move(st.pending.front());
      st.pending.pop_front();
      report();
    }
  }
  NRDeferredReports(const NRDeferredReports&) = delete;
  NRDeferredReports& operator=(const NRDeferredReports&) = delete;

  /// Holds the report back when an entry point on this thread is under way;
  /// false when none is (the caller reports at once).
  static bool defer(std::function<void()>& report) {
    State& st = state();
    if (st.depth == 0) return false;
    st.pending.push_back(std::move(report));
    return true;
  }

  /// Hands `work` to the main thread from another thread: held until the
  /// entry point under way on this thread has unlocked, at once when none is.
  static void toMain(std::function<void()> work) {
    State& st = state();
    if (st.depth > 0 && !st.draining) {
      st.forMain.push_back(std::move(work));
      return;
    }
    if (st.turn) {
      st.turn->batch.push_back(std::move(work));
      return;
    }
    platform::performOnMain(std::move(work));
  }

  /// Runs `work` on this thread when the turn of its loop under way ends
  /// (batchEachTurn()), before what the turn gathered goes to the main
  /// thread; false on a thread whose loop gathers nothing (the caller runs it).
  static bool atTurnEnd(std::function<void()> work) {
    State& st = state();
    if (!st.turn) return false;
    st.turn->atEnd.push_back(std::move(work));
    return true;
  }

  /// From now on, what this thread hands to the main thread goes over once
  /// per turn of its run loop (when the turn ends or the loop is about to
  /// wait). Called on the thread, whose loop runs for good.
  static void batchEachTurn() {
    State& st = state();
    if (st.turn) return;
    st.turn = std::make_unique<Turn>();
    st.turn->token =
        platform::RunLoop::current().addObserver(static_cast<unsigned>(platform::RunLoopActivity::BeforeWaiting) |
                                                     static_cast<unsigned>(platform::RunLoopActivity::Exit),
                                                 [](platform::RunLoopActivity) { endTurn(); });
  }

 private:
  struct Turn {
    std::vector<std::function<void()>> batch;  // for the main thread, in order
    std::vector<std::function<void()>> atEnd;  // for this thread (atTurnEnd())
    platform::ObserverToken token;
  };
  struct State {
    int depth = 0;
    bool draining = false;
    std::deque<std::function<void()>> pending;
    std::vector<std::function<void()>> forMain;  // from another thread, in order
    std::unique_ptr<Turn> turn;                  // batchEachTurn()
  };
  static void send(std::vector<std::function<void()>> batch) {
    platform::performOnMain([batch = std::move(batch)] {
      for (const auto& report : batch) report();
    });
  }
  static void handOver(State& st, std::vector<std::function<void()>> batch) {
    if (!st.turn) {
      send(std::move(batch));
      return;
    }
    auto& gathered = st.turn->batch;
    if (gathered.empty()) {
      gathered = std::move(batch);
    } else {
      for (auto& work : batch) gathered.push_back(std::move(work));
    }
  }
  static void endTurn() {
    State& st = state();
    if (!st.turn || st.depth > 0) return;
    while (!st.turn->atEnd.empty()) {
      std::vector<std::function<void()>> work;
      work.swap(st.turn->atEnd);
      for (const auto& w : work) w();
    }
    if (st.turn->batch.empty()) return;
    std::vector<std::function<void()>> batch;
    batch.swap(st.turn->batch);
    send(std::move(batch));
  }
  static State& state() {
    thread_local State st;
    return st;
  }
};

}  // namespace nr_internal
