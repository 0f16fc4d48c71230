/*
 * Takes the one application object through launch, its moves between active, inactive and
 * background, and termination, telling the delegate and then posting notifications at each step.
 * Background tasks share one deadline, set on entering the background, and one timer that is
 * pending only while tasks are open there. URLs are recorded and may go to a child process, whose
 * failure returns to the main loop as an alert. applicationMain blocks the signals first, then
 * watches them, launches, and runs the main loop until terminate() has been called.
 */
#include "platform/ui/Application.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <thread>

#include "platform/core/ClassRegistry.h"
#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Thread.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"
#include "platform/ui/AlertView.h"

extern char** environ;

namespace platform {

// The header only declares this type, so code elsewhere cannot create one and cannot call the
// public constructor, which has to be public for make_shared. The explicit default constructor
// also keeps a bare {} from standing in for a Passkey.
struct Application::Passkey {
  explicit Passkey() = default;
};

ClassInfo& Application::staticClassInfo() {
  static ClassInfo info("Application", &Object::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(Application);

Application::Application(const Passkey&) {}

std::shared_ptr<Application> Application::sharedApplication() {
  // The pointer is never deleted, so the application still exists while static objects are
  // destroyed at exit.
  static const auto* shared = new std::shared_ptr<Application>(std::make_shared<Application>(Passkey{}));
  return *shared;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

void Application::setClock(ClockPtr clock) {
  if (clock) {
    clock_ = std::move(clock);
  } else {
    // A null clock becomes the real one, which lets the deadline code use clock_ without checking
    // it.
    clock_ = Clock::real();
  }
}

void Application::post(std::string_view name) {
  NotificationCenter::defaultCenter().post(std::string(name),
                                           Value(std::static_pointer_cast<Application>(shared_from_this())));
}

bool Application::launch(const Dictionary& launchOptions) {
  assert(Thread::isMainThread());
  if (launched_ || terminating_) return false;
  // Set before the delegate is called, so a launch() made from inside the callback returns false
  // instead of launching again.
  launched_ = true;
  state_ = ApplicationState::Inactive;
  // The local copy keeps the delegate alive through its callback even if that callback replaces it
  // with setDelegate(). step() and terminate() do the same.
  auto delegate = delegate_;
  bool answer = delegate ? delegate->applicationDidFinishLaunching(*this, launchOptions) : true;
  post(kApplicationDidFinishLaunchingNotification);
  post(kWindowDidCreateWindowContextNotification);
  step(ApplicationState::Active);
  return answer;
}

void Application::setState(ApplicationState state) {
  assert(Thread::isMainThread());
  if (!launched_ || terminating_) return;
  // From active to background this runs twice: first a step to inactive, then one to background.
  // state_ is read anew each round, so a move made by a callback is taken into account.
  while (state_ != state) {
    // Active and background meet only through inactive.
    if (state_ == ApplicationState::Inactive)
      step(state);
    else
      step(ApplicationState::Inactive);
  }
}

void Application::step(ApplicationState next) {
  ApplicationState from = state_;
  // Changed before the callbacks, so a delegate that reads applicationState() in
  // applicationWillResignActive already gets Inactive.
  state_ = next;
  auto delegate = delegate_;
  if (from == ApplicationState::Active && next == ApplicationState::Inactive) {
    if (delegate) delegate->applicationWillResignActive(*this);
    post(kApplicationWillResignActiveNotification);
  } else if (from == ApplicationState::Inactive && next == ApplicationState::Background) {
    // The deadline must be in place before the delegate hears of the background:
    // beginBackgroundTask() called from that callback would otherwise measure against an old
    // deadline and could be refused. scheduleExpiry() here covers the tasks begun earlier, while
    // the application was not in the background.
    backgroundDeadline_ = clock_->deadlineAfter(Clock::seconds(kBackgroundTaskSeconds));
    scheduleExpiry();
    if (delegate) delegate->applicationDidEnterBackground(*this);
    post(kApplicationDidEnterBackgroundNotification);
    post(kWindowWillDestroyWindowContextNotification);
  } else if (from == ApplicationState::Background && next == ApplicationState::Inactive) {
    // Only the timer goes; open tasks stay in tasks_ and get a full new period the next time the
    // background is entered.
    if (expiryTimer_) expiryTimer_->invalidate();
    expiryTimer_.reset();
    if (delegate) delegate->applicationWillEnterForeground(*this);
    post(kApplicationWillEnterForegroundNotification);
    post(kWindowDidCreateWindowContextNotification);
  } else if (from == ApplicationState::Inactive && next == ApplicationState::Active) {
    if (delegate) delegate->applicationDidBecomeActive(*this);
    post(kApplicationDidBecomeActiveNotification);
  }
}

void Application::terminate() {
  assert(Thread::isMainThread());
  if (terminating_) return;
  // Set first, so a terminate() from a callback returns at once, and launch(), setState() and
  // beginBackgroundTask() refuse from here on.
  terminating_ = true;
  if (expiryTimer_) expiryTimer_->invalidate();
  expiryTimer_.reset();
  auto delegate = delegate_;
  if (delegate) delegate->applicationWillTerminate(*this);
  post(kApplicationWillTerminateNotification);
  RunLoop::main().stop();
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expirationHandler) {
  return beginBackgroundTask(std::string(), std::move(expirationHandler));
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name, std::function<void()> expirationHandler) {
  assert(Thread::isMainThread());
  // Outside the background the remaining time is the largest double, so this refuses on time only
  // once the deadline has passed.
  if (terminating_ || backgroundTimeRemaining() <= 0) return kInvalidBackgroundTask;
  // Identifiers count up from 1, so none equals kInvalidBackgroundTask (0). reset() leaves the
  // counter alone, so an old identifier cannot end a newer task.
  BackgroundTaskIdentifier id = nextTask_++;
  tasks_.push_back(Task{id, std::move(name), std::move(expirationHandler)});
  scheduleExpiry();
  return id;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier task) {
  assert(Thread::isMainThread());
  std::erase_if(tasks_, [&](const Task& t) { return t.id == task; });
  // With no task left there is nothing to expire. A task begun later in the same stay gets a new
  // timer for the same deadline: begun 120 seconds in, it has 60 left.
  if (tasks_.empty() && expiryTimer_) {
    expiryTimer_->invalidate();
    expiryTimer_.reset();
  }
}

double Application::backgroundTimeRemaining() const {
  if (state_ != ApplicationState::Background) return std::numeric_limits<double>::max();
  Clock::TimePoint now = clock_->now();
  return now >= backgroundDeadline_ ? 0.0 : Clock::toSeconds(backgroundDeadline_ - now);
}

size_t Application::backgroundTaskCount() const { return tasks_.size(); }

void Application::scheduleExpiry() {
  // One timer serves all the tasks because they share the deadline, so a pending one is left as it
  // is.
  if (state_ != ApplicationState::Background || tasks_.empty() || expiryTimer_) return;
  std::weak_ptr<Application> weak = std::static_pointer_cast<Application>(shared_from_this());
  Clock::TimePoint now = clock_->now();
  Clock::Duration left = now >= backgroundDeadline_ ? Clock::Duration::zero() : backgroundDeadline_ - now;
  expiryTimer_ = RunLoop::main().scheduleTimer(
      left, false,
      [weak](Timer&) {
        if (auto app = weak.lock()) app->expire();
      },
      clock_, kCommonRunLoopModes);
}

void Application::expire() {
  // This timer has fired; left in place, scheduleExpiry() would take it for a pending one.
  expiryTimer_.reset();
  // Handlers may end their own tasks (and others) while they run.
  std::vector<Task> due = tasks_;
  for (const Task& task : due) {
    // Looks in the live list, not the copy: if the handler of task 1 also ends task 2, task 2's
    // handler is not called.
    bool running = std::any_of(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.id == task.id; });
    if (running && task.expirationHandler) task.expirationHandler();
  }
  // Tasks still open are only logged. They stay in tasks_, and in backgroundTaskCount(), until
  // endBackgroundTask() is called.
  for (const Task& task : tasks_)
    log("Application: background task %@ (\"%@\") ran out of time without being ended", task.id, task.name);
}

namespace {

bool desktopRuns() {
  const char* x = ::getenv("DISPLAY");
  // A variable that is set but empty counts as not set.
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

// The addresses of a mailto: URL as a user writes them ("post@example.no",
// unescaped, without the subject or other fields); nothing when it names none.
std::optional<std::string> mailAddresses(const std::string& url) {
  if (asciiLowercase(url.substr(0, 7)) != "mailto:") return std::nullopt;
  const size_t fields = url.find_first_of("?#");
  // Takes what lies between the 7 characters of the scheme and the first ? or #. For
  // "mailto:abc?subject=x" the ? is at 10, so 3 characters are taken: "abc". Without either mark,
  // npos as the length takes the rest.
  auto addresses = removingPercentEscapes(url.substr(7, fields == std::string::npos ? fields : fields - 7));
  if (!addresses || addresses->empty()) return std::nullopt;
  return addresses;
}

// The handler could not open the URL: said in the window (an alert), and in
// the log with the reason. A mail link names the address the user can write
// to instead. Main thread.
void tellHandlerFailed(const std::string& url, const std::string& why) {
  log("Application: xdg-open did not open %@: %@", url, why);
  std::shared_ptr<AlertView> alert;
  if (auto addresses = mailAddresses(url)) {
    alert = std::make_shared<AlertView>(
        "Ingen e-postprogram",
        "Ingen e-postprogram på maskinen svarte. Du kan skrive til " + *addresses + " fra e-posten du bruker.",
        std::weak_ptr<AlertViewDelegate>(), "OK");
  } else {
    alert = std::make_shared<AlertView>(
        "Kan ikke åpne lenken", "Fant ikke noe program på maskinen som kan åpne\n" + url + "\n(xdg-open: " + why + ")",
        std::weak_ptr<AlertViewDelegate>(), "OK");
  }
  // The presenter's list keeps the alert alive from here, as the local pointer ends with this
  // function.
  alert->show();
}

// Starts the desktop's URL handler with the URL as its one argument (no
// shell sees it) and reaps it on a thread of its own; when it cannot start
// or ends with a failure, the user is told on the main loop.
void startHandler(const std::string& url) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  // The handler gets no blocked signals (the application blocks SIGTERM
  // and SIGINT for its own use).
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  // posix_spawnp returns the error number itself, which is why the message is made from status and
  // not from errno.
  int status = ::posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (status != 0) {
    tellHandlerFailed(url, std::string("cannot start: ") + ::strerror(status));
    return;
  }
  // waitpid blocks until the handler ends, which would hold up the main loop. The thread takes its
  // own copy of url because the caller's string may be gone by then.
  std::thread([child, url] {
    int ended = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &ended, 0)) < 0 && errno == EINTR) {
    }
    // Exit status 0 is silent, and so is a failed waitpid, which leaves nothing to report on.
    // Status 3 gives "ended with status 3", and a kill by signal 9 gives "ended by signal 9".
    if (reaped != child || (WIFEXITED(ended) && WEXITSTATUS(ended) == 0)) return;
    const std::string why = WIFEXITED(ended) ? "ended with status " + std::to_string(WEXITSTATUS(ended))
                                             : "ended by signal " + std::to_string(WTERMSIG(ended));
    RunLoop::main().perform([url, why] { tellHandlerFailed(url, why); });
  }).detach();
}

}  // namespace

bool Application::openURL(const std::string& url) {
  openedURLs_.push_back(url);
  const std::string scheme = asciiLowercase(url.substr(0, url.find(':')));
  // The colon is checked separately because without one substr() takes the whole text, and a bare
  // "http" would pass as a scheme.
  if (url.find(':') == std::string::npos ||
      (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel"))
    return false;
  // The handler's failure shows up later as an alert, so true means that the scheme was accepted,
  // not that something opened.
  if (desktopRuns()) startHandler(url);
  return true;
}

std::vector<std::string> Application::openedURLs() const { return openedURLs_; }

void Application::setStatusBarOrientation(InterfaceOrientation orientation) {
  if (orientation == statusBarOrientation_) return;
  const InterfaceOrientation old = statusBarOrientation_;
  auto info = [](InterfaceOrientation o) {
    DictionaryBuilder b;
    b.set(std::string(kApplicationStatusBarOrientationUserInfoKey), Value(static_cast<long>(o)));
    return b.build();
  };
  auto self = sharedApplication();
  NotificationCenter::defaultCenter().post(std::string(kApplicationWillChangeStatusBarOrientationNotification),
                                           Value(self), info(orientation));
  // Assigned between the two posts, so observers of the first still read the old orientation and
  // those of the second the new one. From Portrait to LandscapeRight the user info holds 3, then
  // 1.
  statusBarOrientation_ = orientation;
  NotificationCenter::defaultCenter().post(std::string(kApplicationDidChangeStatusBarOrientationNotification),
                                           Value(self), info(old));
}

void Application::didReceiveMemoryWarning() { post(kApplicationDidReceiveMemoryWarningNotification); }

void Application::reset() {
  // Invalidated before the state is cleared, so an expiry from before the reset does not reach
  // tasks begun after it.
  if (expiryTimer_) expiryTimer_->invalidate();
  expiryTimer_.reset();
  delegate_.reset();
  clock_ = Clock::real();
  launched_ = terminating_ = false;
  state_ = ApplicationState::Inactive;
  tasks_.clear();
  openedURLs_.clear();
  statusBarOrientation_ = InterfaceOrientation::Portrait;
  networkActivityIndicatorVisible_.set(false);
  statusBarHidden_.set(false);
}

int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate) {
  (void)argc;
  (void)argv;
  // Blocked here, the signals wait for the signalfd in every thread started later.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto app = Application::sharedApplication();
  app->setDelegate(std::move(delegate));

  int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  FdSourcePtr source;
  if (fd < 0) {
    log("Application: SIGTERM and SIGINT cannot be watched (%@)", strerror(errno));
  } else {
    source = RunLoop::main().watch(
        fd, FdSource::kReadable,
        [app](int fd, unsigned) {
          signalfd_siginfo info;
          // Empties the descriptor, so several waiting signals lead to one terminate(). The loop
          // ends because the descriptor is non-blocking: a read with nothing left fails instead of
          // waiting.
          while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          }
          app->terminate();
        },
        kCommonRunLoopModes);
  }
  app->launch();
  int status = 0;
  // A terminate() during launch() comes before the loop, so the flag is tested first. It is tested
  // again after each run because runMode() may return before the application is terminating.
  while (!app->isTerminating()) {
    if (RunLoop::main().runMode(kDefaultRunLoopMode, Clock::kForever) == RunResult::Finished) {
      // The main loop cannot run (it has said why): nothing can happen any
      // more, a signal included, so the application ends as on one, now.
      app->terminate();
      status = 1;
    }
  }
  // The watch goes before the descriptor is closed, so the run loop is not left watching a number
  // the system may hand out again.
  if (source) source->invalidate();
  if (fd >= 0) ::close(fd);
  return status;
}

}  // namespace platform
