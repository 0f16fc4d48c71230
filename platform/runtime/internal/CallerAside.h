#pragma once
// Internal to platform/runtime: what a sync caller sets aside while it runs
// functions that others queued (see DispatchQueue.h). Each such function runs
// as a worker would see it: the thread answers as none of its callers' threads,
// queues, operation queues or run loops, for the length of the run.

#include <memory>

namespace platform {
class Thread;
class RunLoop;
class Operation;
class OperationQueue;
}  // namespace platform

namespace platform::detail {

/// Thread::current(), isMainThread(), isCurrent() and currentName() answer
/// as on a thread not started here and not the main one; a wait for the
/// thread set aside (Thread::perform with wait, a sync onto the main queue)
/// would wait for the calling thread itself, and is refused (see
/// isSetAsideHere()).
class ThreadAside {
 public:
  ThreadAside();
  ~ThreadAside();
  ThreadAside(const ThreadAside&) = delete;
  ThreadAside& operator=(const ThreadAside&) = delete;

 private:
  friend bool isSetAsideHere(const Thread& thread);
  const Thread* current_;
  std::shared_ptr<Thread> adopted_;
  int isMain_;
  const Thread* setAside_;    // the thread as its caller was
  const ThreadAside* outer_;  // the aside around this one on the same thread
};

/// The calling thread is `thread`, set aside for a function it runs for a
/// sync caller (at any depth).
bool isSetAsideHere(const Thread& thread);

/// OperationQueue::current() answers null; the calling thread hands no
/// operation on to itself.
class OperationQueueAside {
 public:
  OperationQueueAside();
  ~OperationQueueAside();
  OperationQueueAside(const OperationQueueAside&) = delete;
  OperationQueueAside& operator=(const OperationQueueAside&) = delete;

 private:
  OperationQueue* queue_;
  std::shared_ptr<Operation>* next_;
  const Operation* started_;
  const Operation* finishing_;
  int startingInPlace_;
};

/// RunLoop::current() answers a loop of the thread's own for such runs
/// (made on first use and kept, as a worker keeps its own); the caller's
/// loop is not current and cannot be run. Meant to be made after a
/// ThreadAside (the main thread's loop goes by isMainThread()).
class RunLoopAside {
 public:
  RunLoopAside();
  ~RunLoopAside();
  RunLoopAside(const RunLoopAside&) = delete;
  RunLoopAside& operator=(const RunLoopAside&) = delete;

 private:
  std::shared_ptr<RunLoop> loop_;
};

/// All of the above, for one run (the queue frames are set aside by the
/// dispatch queue itself).
struct CallerAside {
  ThreadAside thread;
  OperationQueueAside operations;
  RunLoopAside loop;
};

}  // namespace platform::detail
