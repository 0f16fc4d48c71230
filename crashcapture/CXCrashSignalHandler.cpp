#include "crashcapture/CXCrashSignalHandler.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "crashcapture/AsyncList.h"
#include "crashcapture/CXCrashReporterError.h"
#include "crashcapture/MachException.h"

namespace {

struct callback_entry {
  CXCrashSignalHandlerCallbackFunc callback;
  void* context;
};

struct previous_action_entry {
  int signo;
  struct sigaction action;
};

// The process-wide chain and the actions replaced, read by the handler
// without locks.
cx::async_list<callback_entry> gCallbacks;
cx::async_list<previous_action_entry> gPreviousActions;
std::mutex gRegistrationLock;

void signal_entry_handler(int signo, siginfo_t* info, void* uap);

bool signal_callback_iterate(int signo, siginfo_t* info, ucontext_t* uap, void* after);

// Calls the entry's callback with the link to what follows it.
bool call_entry(cx::async_list_node<callback_entry>* node, int signo, siginfo_t* info, ucontext_t* uap) {
  cxcrash_signal_handler_callback next = {signal_callback_iterate, node};
  bool has_next = cx::async_list_node_next(node) != nullptr;
  return node->value.callback(signo, info, uap, node->value.context, has_next ? &next : nullptr);
}

// Runs the chain from the entry after `after` (the head when null).
bool signal_callback_iterate(int signo, siginfo_t* info, ucontext_t* uap, void* after) {
  cx::async_list_reader_enter(&gCallbacks);
  auto* node = after == nullptr ? cx::async_list_first(&gCallbacks)
                                : cx::async_list_node_next(static_cast<cx::async_list_node<callback_entry>*>(after));
  bool handled = node != nullptr && call_entry(node, signo, info, uap);
  cx::async_list_reader_leave(&gCallbacks);
  return handled;
}

// The last links: forward first, then offer the signal to the action that
// was installed before ours.
bool pass_through(int signo, siginfo_t* info, ucontext_t* uap, void*, cxcrash_signal_handler_callback* next) {
  if (next != nullptr && cxcrash_signal_handler_forward(next, signo, info, uap)) return true;
  cx::async_list_reader_enter(&gPreviousActions);
  bool handled = false;
  for (auto* n = cx::async_list_first(&gPreviousActions); n != nullptr; n = cx::async_list_node_next(n)) {
    if (n->value.signo != signo) continue;
    const struct sigaction& action = n->value.action;
    if ((action.sa_flags & SA_SIGINFO) != 0) {
      action.sa_sigaction(signo, info, uap);
      handled = true;
    } else if (action.sa_handler == SIG_IGN) {
      handled = true;
    } else if (action.sa_handler == SIG_DFL) {
      handled = false;
    } else {
      action.sa_handler(signo);
      handled = true;
    }
    break;
  }
  cx::async_list_reader_leave(&gPreviousActions);
  return handled;
}

void signal_entry_handler(int signo, siginfo_t* info, void* uap) {
  int saved = errno;
  if (!signal_callback_iterate(signo, info, static_cast<ucontext_t*>(uap), nullptr)) {
    // Nothing took it: the default action ends the process (it is pending
    // until this handler returns).
    cx::restore_default_signal_action(signo);
    syscall(SYS_tgkill, syscall(SYS_getpid), syscall(SYS_gettid), signo);
  }
  errno = saved;
}

void signal_context_destroy() {
  // A handler still reading keeps the lists (the process is ending anyway).
  if (gCallbacks.reader_count.load() > 0 || gPreviousActions.reader_count.load() > 0) return;
  cx::async_list_destroy(&gCallbacks);
  cx::async_list_destroy(&gPreviousActions);
}

void register_destructor() {
  static const bool registered = [] {
    std::atexit(signal_context_destroy);
    return true;
  }();
  (void)registered;
}

}  // namespace

bool cxcrash_signal_handler_forward(cxcrash_signal_handler_callback* next, int signo, siginfo_t* info,
                                    ucontext_t* uap) {
  if (next == nullptr) return false;
  return next->callback(signo, info, uap, next->next);
}

std::shared_ptr<CXCrashSignalHandler> CXCrashSignalHandler::sharedHandler() {
  static const std::shared_ptr<CXCrashSignalHandler> shared = create();
  return shared;
}

std::shared_ptr<CXCrashSignalHandler> CXCrashSignalHandler::create() {
  // A guard page below the stack: running off its end faults instead of
  // writing over what lies there.
  long page = sysconf(_SC_PAGESIZE);
  size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
  void* mapping = mmap(nullptr, guard + kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  mprotect(mapping, guard, PROT_NONE);
  register_destructor();
  return std::make_shared<CXCrashSignalHandler>(Private{}, static_cast<char*>(mapping) + guard);
}

CXCrashSignalHandler::CXCrashSignalHandler(Private, void* stack) {
  sigstk_.ss_sp = stack;
  sigstk_.ss_size = kStackSize;
  sigstk_.ss_flags = 0;
}

// The stack stays mapped: a thread may still have it as its alternate stack.
CXCrashSignalHandler::~CXCrashSignalHandler() = default;

bool CXCrashSignalHandler::registerHandlerForSignal(int signo, CXCrashSignalHandlerCallbackFunc callback, void* context,
                                                    platform::ErrorPtr* error) {
  if (!registerHandlerWithSignal(signo, error)) return false;
  cx::async_list_prepend(&gCallbacks, callback_entry{callback, context});
  return true;
}

bool CXCrashSignalHandler::registerHandlerWithSignal(int signo, platform::ErrorPtr* error) {
  std::lock_guard<std::mutex> lock(gRegistrationLock);
  if (sigaltstack(&sigstk_, nullptr) != 0) {
    if (error) *error = CXCrashReporterMakePOSIXError("Could not initialize alternative signal stack", errno);
    return false;
  }
  cx::async_list_append(&gCallbacks, callback_entry{pass_through, nullptr});

  cx::async_list_reader_enter(&gPreviousActions);
  bool installed = false;
  for (auto* n = cx::async_list_first(&gPreviousActions); n != nullptr; n = cx::async_list_node_next(n)) {
    if (n->value.signo == signo) {
      installed = true;
      break;
    }
  }
  cx::async_list_reader_leave(&gPreviousActions);
  if (installed) return true;

  struct sigaction action = {};
  action.sa_sigaction = signal_entry_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  previous_action_entry previous = {signo, {}};
  if (sigaction(signo, &action, &previous.action) != 0) {
    if (error) *error = CXCrashReporterMakePOSIXError("Failed to register signal handler", errno);
    return false;
  }
  // After resetHandlers the action replaced may be this handler itself;
  // passing a signal on to it would run the chain again, for ever.
  if ((previous.action.sa_flags & SA_SIGINFO) != 0 && previous.action.sa_sigaction == signal_entry_handler) {
    previous.action = {};
    previous.action.sa_handler = SIG_DFL;
  }
  cx::async_list_append(&gPreviousActions, previous);
  return true;
}

void CXCrashSignalHandler::resetHandlers() {
  std::lock_guard<std::mutex> lock(gRegistrationLock);
  while (auto* n = cx::async_list_first(&gCallbacks)) cx::async_list_remove(&gCallbacks, n);
  while (auto* n = cx::async_list_first(&gPreviousActions)) cx::async_list_remove(&gPreviousActions, n);
}
