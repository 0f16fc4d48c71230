#pragma once
// Named threads, each with its own run loop, and performs onto a thread or
// the main thread.
//
//   static auto thread = platform::Thread::start("ANLThread");   // runs its loop until cancelled
//   thread->perform([] { ... });                                  // async, in order
//   platform::performOnMain([] { ... }, /*wait=*/true);

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/runtime/RunLoop.h"

namespace platform {

class Thread;
using ThreadPtr = std::shared_ptr<Thread>;

class Thread : public std::enable_shared_from_this<Thread> {
 public:
  /// Starts a thread named `name` (the first 15 bytes also name it for the
  /// system) whose body runs its run loop (RunLoop::run()) until cancel().
  static ThreadPtr start(std::string name);
  /// The same with a body of the caller's; it may run the loop itself
  /// (RunLoop::current()). An exception thrown by the body is logged.
  static ThreadPtr start(std::string name, std::function<void()> body);

  /// The calling thread (threads not started here get an object on first use).
  static ThreadPtr current();
  /// The process's main thread, whose loop is RunLoop::main().
  static ThreadPtr main();
  static bool isMainThread();
  /// The calling thread's name ("main" for the main thread, "" when unnamed).
  static std::string currentName();

  /// Niceness, which the system keeps per thread (from -20 to 19; higher
  /// yields more): the level `steps` (0 to 19) below the calling thread's,
  /// capped at 19.
  static int nicenessBelowCurrent(int steps);
  /// Sets the calling thread's (threads it starts later inherit it); false
  /// where refused, as raising a priority needs the privilege to.
  static bool setCurrentNiceness(int niceness);

  /// Cancels and waits for the thread unless the last reference goes on the
  /// thread itself (then it is left to end by itself).
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  const std::string& name() const { return name_; }
  RunLoop& runLoop() const { return *loop_; }
  const std::shared_ptr<RunLoop>& runLoopPtr() const { return loop_; }

  /// Runs `fn` on this thread's run loop in `mode`. Without `wait` it only
  /// queues it (in order with every other perform to this thread). With
  /// `wait` the caller blocks until it has run; called on this thread itself
  /// it runs at once. Answers false, running nothing, when the thread has
  /// ended (or ends before running it).
  bool perform(std::function<void()> fn, bool wait = false, std::string_view mode = kCommonRunLoopModes);

  /// Asks the thread to end: its loop's run() returns and runMode() answers
  /// Stopped. Any thread; harmless when repeated.
  void cancel();
  bool isCancelled() const { return cancelled_.load(); }
  bool isExecuting() const { return started_.load() && !finished_.load(); }
  bool isFinished() const { return finished_.load(); }
  /// Waits until the body has ended. Refused (logged) on the thread itself.
  void join();
  bool isCurrent() const;

  struct Passkey;
  Thread(const Passkey&, std::string name, std::shared_ptr<RunLoop> loop);

 private:
  void body(std::function<void()> fn);
  const std::string name_;
  const std::shared_ptr<RunLoop> loop_;
  std::thread thread_;
  std::mutex joinMutex_;
  std::atomic<bool> started_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  std::thread::id id_;
};

/// thread->perform(fn, wait); false when `thread` is null or has ended.
bool performOn(const ThreadPtr& thread, std::function<void()> fn, bool wait = false);
/// Runs `fn` on the main thread's loop (common modes). With `wait` the caller
/// blocks until it has run; on the main thread itself it runs at once.
bool performOnMain(std::function<void()> fn, bool wait = false);

}  // namespace platform
