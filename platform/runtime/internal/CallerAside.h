#pragma once
// Internal to platform/runtime: what a sync caller sets aside while it runs
// functions that others queued (see DispatchQueue.h). Each such function runs
// as a worker would see it: the thread answers as none of its callers'
// threads, queues or operation queues, for the length of the run. Its run
// loop stays the thread's own (see DispatchQueue.h for why).

#include <memory>

namespace platform {
class Thread;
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

/// All of the above, for one run (the queue frames are set aside by the
/// dispatch queue itself).
struct CallerAside {
  ThreadAside thread;
  OperationQueueAside operations;
};

/// The process's main thread, whether or not it is set aside: the run loop
/// goes by it (a thread's run loop is not set aside, see DispatchQueue.h).
bool isMainThreadItself();

}  // namespace platform::detail
