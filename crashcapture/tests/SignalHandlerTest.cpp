// The signal handler's chain, each case in a child process of its own (the
// handlers are process-wide): a signal no callback takes ends the process by
// that signal, also once the lists were emptied or with nothing but the
// pass-through links, where raising it into the same handler again would
// repeat for ever; the actions installed before stay reachable through the
// chain; a registration that fails leaves the next one working.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "crashcapture/CXCrashReporterError.h"
#include "crashcapture/CXCrashSignalHandler.h"

namespace {

using namespace crashtest;

// Counts of callback and earlier-handler runs, atomic because they are raised inside a signal
// handler. Each case runs in its own child, so it starts from 0 and must check them there; the
// parent never sees the child's counts.
std::atomic<int> gForwarded{0};
std::atomic<int> gPrevious{0};

// Passes on the answer of the rest of the chain, so a signal that nobody further down takes still
// counts as untaken.
bool forwarding(int signo, siginfo_t* info, ucontext_t* uap, void*, cxcrash_signal_handler_callback* next) {
  gForwarded.fetch_add(1);
  return cxcrash_signal_handler_forward(next, signo, info, uap);
}

bool declining(int, siginfo_t*, ucontext_t*, void*, cxcrash_signal_handler_callback*) { return false; }

bool handling(int, siginfo_t*, ucontext_t*, void*, cxcrash_signal_handler_callback*) { return true; }

void previousHandler(int, siginfo_t*, void*) { gPrevious.fetch_add(1); }

// Called before registering, so that the action the handler replaces is a known one and not
// whatever the test process had. The flags stay zero, which makes sa_handler the field in use.
void setAction(int signo, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

// SA_SIGINFO is needed for the three-argument handler; without it the kernel would treat the
// pointer as a one-argument one.
void setPrevious(int signo) {
  struct sigaction action = {};
  action.sa_sigaction = previousHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

bool registerCallback(int signo, CXCrashSignalHandlerCallbackFunc callback) {
  return CXCrashSignalHandler::sharedHandler()->registerHandlerForSignal(signo, callback, nullptr);
}

// An invalid instruction raises SIGILL at its own address. A handler that merely returns runs it
// again, which is how an untaken fault could repeat for ever.
void faultIll() { asm volatile("ud2" ::: "memory"); }

// Aims at the calling thread, so an unblocked signal is handled before the call returns and the
// counters can be read on the next line. Unlike a fault, it does not come again after the handler
// returns.
void sendSelf(int signo) { syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo); }

struct Case {
  const char* what;
  std::function<void()> body;
  /// The signal the child dies by, or 0 when it goes on and exits 0.
  int signal;
};

TEST(SignalHandlerChain, UntakenSignalEndsTheProcessTakenOneDoesNot) {
  const Case kCases[] = {
      {"a fault after the lists were emptied",
       [] {
         setAction(SIGILL, SIG_DFL);
         registerCallback(SIGILL, forwarding);
         // Empties the callback lists but leaves the process-wide action in place, so the fault
         // still enters the handler and finds nobody to take it.
         CXCrashSignalHandler::resetHandlers();
         faultIll();
       },
       SIGILL},
      {"a sent signal after the lists were emptied",
       [] {
         setAction(SIGUSR1, SIG_DFL);
         registerCallback(SIGUSR1, forwarding);
         CXCrashSignalHandler::resetHandlers();
         sendSelf(SIGUSR1);
       },
       SIGUSR1},
      {"a fault with only pass-through links and the default action before",
       [] {
         setAction(SIGILL, SIG_DFL);
         CXCrashSignalHandler::sharedHandler()->registerHandlerWithSignal(SIGILL);
         faultIll();
       },
       SIGILL},
      {"a fault after registering again once the lists were emptied (the action replaced is the handler itself)",
       [] {
         setAction(SIGILL, SIG_DFL);
         registerCallback(SIGILL, forwarding);
         CXCrashSignalHandler::resetHandlers();
         // The action found in place is now the handler itself. Forwarding to it as if it were an
         // earlier handler would go round in a circle, so the child must die by SIGILL instead.
         registerCallback(SIGILL, forwarding);
         faultIll();
       },
       SIGILL},
      {"a callback that declines, with the default action before",
       [] {
         setAction(SIGUSR1, SIG_DFL);
         registerCallback(SIGUSR1, declining);
         sendSelf(SIGUSR1);
       },
       SIGUSR1},
      {"a callback that handles it",
       [] {
         setAction(SIGUSR1, SIG_DFL);
         registerCallback(SIGUSR1, handling);
         sendSelf(SIGUSR1);
       },
       0},
      {"forwarded to an ignored signal",
       [] {
         setAction(SIGUSR1, SIG_IGN);
         registerCallback(SIGUSR1, forwarding);
         sendSelf(SIGUSR1);
         // Surviving is not enough here, since a plainly ignored signal would survive too; the
         // count shows that the callback ran. The exit codes tell which check failed.
         if (gForwarded.load() != 1) _exit(10);
       },
       0},
      {"registered twice, forwarded to the handler before",
       [] {
         setPrevious(SIGUSR1);
         registerCallback(SIGUSR1, forwarding);
         registerCallback(SIGUSR1, forwarding);
         sendSelf(SIGUSR1);
         // Both callbacks ran, the handler before once: installed once.
         if (gForwarded.load() != 2) _exit(10);
         if (gPrevious.load() != 1) _exit(11);
       },
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A body that ends by its signal never reaches the return, so exit code 0 means that it ran
    // through.
    ChildEnd end = runInChild([&c] {
      c.body();
      return 0;
    });
    EXPECT_FALSE(end.timedOut) << "the signal went round for ever";
    EXPECT_EQ(end.signal, c.signal);
    if (c.signal == 0) {
      EXPECT_EQ(end.exitCode, 0);
    }
  }
}

TEST(SignalHandlerChain, FailedRegistrationSaysWhyAndTheNextOneWorks) {
  ChildEnd end = runInChild([] {
    platform::ErrorPtr error;
    auto handler = CXCrashSignalHandler::sharedHandler();
    // SIGKILL can't be caught, so the system refuses this registration every time.
    if (handler->registerHandlerForSignal(SIGKILL, handling, nullptr, &error)) return 10;
    if (!error || error->code() != CXCrashReporterErrorOperatingSystem) return 11;
    if (error->localizedDescription() != "Failed to register signal handler") return 12;
    setAction(SIGUSR1, SIG_DFL);
    // The error still holds the first failure, so only the returned value tells whether this
    // registration worked.
    if (!handler->registerHandlerForSignal(SIGUSR1, handling, nullptr, &error)) return 13;
    // SIGUSR1 ends a process by default, so reaching the return shows that the callback was
    // installed and took the signal.
    sendSelf(SIGUSR1);
    return 0;
  });
  EXPECT_EQ(end.signal, 0);
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
