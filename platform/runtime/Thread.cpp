/*
 * Runs started threads around run loops of their own and carries functions from one thread to
 * another. start() creates the loop before the thread, so performs can be queued at once; body()
 * adopts that loop, runs the caller's function or the loop itself, then finishes the loop. The
 * destructor, start() and join() share thread_ under joinMutex_. A waiting perform() sleeps until
 * its queued function has been destroyed, whether or not it ran.
 */
#include "platform/runtime/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <utility>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/internal/AlternateSignalStack.h"
#include "platform/runtime/internal/InvokeGuarded.h"
#include "platform/runtime/internal/WorkerPool.h"

namespace platform {

struct Thread::Passkey {
  explicit Passkey() = default;
};

namespace {
thread_local const Thread* tCurrentThread = nullptr;
thread_local ThreadPtr tAdoptedThread;  // the object of a thread not started here
thread_local int tIsMain = -1;
}  // namespace

Thread::Thread(const Passkey&, std::string name, std::shared_ptr<RunLoop> loop)
    : name_(std::move(name)), loop_(std::move(loop)) {}

Thread::~Thread() {
  std::lock_guard<std::mutex> g(joinMutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();  // the running thread holds a reference, so it has ended by now
}

ThreadPtr Thread::start(std::string name) { return start(std::move(name), nullptr); }

ThreadPtr Thread::start(std::string name, std::function<void()> body) {
  auto thread = std::make_shared<Thread>(Passkey{}, std::move(name), RunLoop::create());
  thread->started_ = true;
  // Held until thread_ is assigned, because the new thread may already be running and its object
  // could reach a join() elsewhere.
  std::lock_guard<std::mutex> g(thread->joinMutex_);
  // The running thread keeps its object alive until its body has ended.
  thread->thread_ = std::thread([thread, body = std::move(body)]() mutable {
    thread->body(std::move(body));
    // If this was the last reference, ~Thread runs on this very thread and detaches instead of
    // joining itself.
    thread.reset();
  });
  return thread;
}

void Thread::body(std::function<void()> fn) {
  detail::AlternateSignalStack signalStack;
  tCurrentThread = this;
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  RunLoop::adopt(loop_);
  detail::invokeGuarded(name_, [&] {
    if (fn)
      fn();
    else
      loop_->run();
  });
  // Finishing drops the performs still queued, which releases callers blocked in a waiting
  // perform(); only then does the thread count as finished.
  loop_->finish();
  finished_ = true;
  tCurrentThread = nullptr;
}

bool Thread::isMainThread() {
  // On Linux the main thread's id equals the process id; -1 means this thread has not asked yet.
  if (tIsMain < 0) tIsMain = ::gettid() == ::getpid() ? 1 : 0;
  return tIsMain == 1;
}

ThreadPtr Thread::main() {
  static const NeverDestroyed<ThreadPtr> main(std::make_shared<Thread>(Passkey{}, "main", RunLoop::mainPtr()));
  return *main;
}

ThreadPtr Thread::current() {
  if (tCurrentThread) return std::const_pointer_cast<Thread>(tCurrentThread->shared_from_this());
  if (isMainThread()) return main();
  if (!tAdoptedThread) tAdoptedThread = std::make_shared<Thread>(Passkey{}, std::string(), RunLoop::currentPtr());
  return tAdoptedThread;
}

int Thread::nicenessBelowCurrent(int steps) {
  errno = 0;
  int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // -1 is also a valid niceness, so only errno tells a failure, which counts as 0. With own 12 and
  // steps 10 the sum 22 is capped to 19.
  if (own == -1 && errno != 0) own = 0;
  return std::min(own + std::clamp(steps, 0, 19), 19);
}

bool Thread::setCurrentNiceness(int niceness) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness) == 0;
}

std::string Thread::currentName() {
  if (tCurrentThread) return tCurrentThread->name();
  if (isMainThread()) return "main";
  return {};
}

bool Thread::isCurrent() const {
  if (tCurrentThread == this) return true;
  if (this == main().get()) return isMainThread();
  return tAdoptedThread.get() == this;
}

void Thread::cancel() {
  cancelled_ = true;
  if (this != main().get()) loop_->terminate();
}

void Thread::join() {
  if (isCurrent()) {
    log("*** Thread \"%@\": join from the thread itself would never return; ignored", name_);
    return;
  }
  // A second joiner waits on the mutex until the first is done, then finds thread_ no longer
  // joinable.
  std::lock_guard<std::mutex> g(joinMutex_);
  if (thread_.joinable()) thread_.join();
}

bool Thread::perform(std::function<void()> fn, bool wait, std::string_view mode) {
  if (!fn) return true;
  // Queueing here and waiting would block the only thread that could run the function.
  if (wait && isCurrent()) {
    detail::invokeGuarded("a perform", fn);
    return true;
  }
  if (!wait) return loop_->perform(std::move(fn), mode);

  struct Sync {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  // Signals the waiter when the queued function is destroyed: after it ran,
  // or when the loop drops it because its thread ends.
  struct Signal {
    explicit Signal(std::shared_ptr<Sync> s) : sync(std::move(s)) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    std::shared_ptr<Sync> sync;
    ~Signal() {
      {
        std::lock_guard<std::mutex> g(sync->m);
        sync->done = true;
      }
      sync->cv.notify_all();
    }
  };
  auto sync = std::make_shared<Sync>();
  // Copies of the queued function share one Signal, so only the last copy's destruction wakes the
  // waiter.
  auto signal = std::make_shared<Signal>(sync);
  loop_->perform(
      [fn = std::move(fn), signal, sync] {
        {
          std::lock_guard<std::mutex> g(sync->m);
          // Set before the call, so a function that throws still counts as run.
          sync->ran = true;
        }
        fn();
      },
      mode);
  // Without dropping this reference the Signal would outlive the wait and done would never become
  // true.
  signal.reset();
  detail::WorkerPool::BlockedScope blocked("a waiting perform onto the thread", name_);
  std::unique_lock<std::mutex> lock(sync->m);
  sync->cv.wait(lock, [&] { return sync->done; });
  return sync->ran;
}

bool performOn(const ThreadPtr& thread, std::function<void()> fn, bool wait) {
  if (!thread) return false;
  return thread->perform(std::move(fn), wait);
}

bool performOnMain(std::function<void()> fn, bool wait) { return Thread::main()->perform(std::move(fn), wait); }

}  // namespace platform
