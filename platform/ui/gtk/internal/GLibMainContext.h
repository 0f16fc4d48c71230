#pragma once
// GLib's default main context (GTK's events, its frame clock, its idle
// work) driven by the platform's main run loop, so that the process has one
// loop on one thread.
//
// The context is acquired on the main thread. An observer of RunLoop::main()
// at BeforeWaiting first ends the iteration begun at the previous wait (its
// descriptors are polled without waiting for their revents, then checked and,
// when something is ready, dispatched) and then begins the next one (prepare
// and query). Every descriptor the context asks for becomes one FdSource of
// the run loop (in the common modes) whose callback does nothing: a ready
// descriptor only ends the loop's wait. The context's time-out becomes a
// one-shot timer. Nothing polls and no thread is started. A turn that
// dispatched GLib's sources counts as one that handled something (runMode()
// returns after it).
//
//   GLibMainContext glib;                    // on the main thread
//   applicationMain(argc, argv, delegate);   // GTK's sources run in its loop
//
// Main thread only.

#include <glib.h>

#include <vector>

#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/RunLoop.h"

namespace platform::detail {

class GLibMainContext {
 public:
  /// Acquires the default context and starts driving it; isDriving() tells
  /// whether that worked (another thread may own the context).
  GLibMainContext();
  /// Stops driving and releases the context.
  ~GLibMainContext();
  GLibMainContext(const GLibMainContext&) = delete;
  GLibMainContext& operator=(const GLibMainContext&) = delete;

  bool isDriving() const { return acquired_; }

  /// Ends the iteration under way (dispatching what is ready) and begins the
  /// next one at once: for a caller that added GLib sources after the
  /// observer began the current iteration.
  void iterateNow();

  /// Iterations dispatched so far (for tests).
  unsigned long dispatches() const { return dispatches_; }

 private:
  void beforeWaiting();
  void finishIteration();
  void startIteration();
  void watchDescriptors();

  GMainContext* context_ = nullptr;
  bool acquired_ = false;
  bool started_ = false;  // prepare and query ran; check and dispatch are due
  bool busy_ = false;     // inside beforeWaiting (a nested loop would come back)
  gint maxPriority_ = 0;
  std::vector<GPollFD> fds_;
  // The descriptors watched and the events each was watched for.
  struct Watched {
    int fd;
    gushort events;
  };
  std::vector<Watched> watched_;
  // Each watched on a duplicate of GLib's descriptor, ours to close: GLib
  // closes its own in a dispatch, before the set is made anew.
  struct Source {
    FdSourcePtr source;
    int duplicate;
  };
  std::vector<Source> sources_;
  void dropSources();
  TimerPtr timer_;
  gint timeoutMs_ = -1;
  unsigned long dispatches_ = 0;
  ObserverToken observer_;
};

}  // namespace platform::detail
