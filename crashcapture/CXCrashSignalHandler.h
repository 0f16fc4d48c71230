#pragma once
// One process-wide signal handler per registered signal, run on an
// alternate signal stack, which hands each signal to a chain of callbacks.
// The actions installed before it stay reachable: every registration also
// appends a pass-through link, which, when a callback ahead of it forwards,
// offers the signal to the action that was in place before.
//
//   bool onSignal(int signo, siginfo_t* info, ucontext_t* uap, void* context,
//                 cxcrash_signal_handler_callback* next) {
//     ...
//     return cxcrash_signal_handler_forward(next, signo, info, uap);   // or true: handled
//   }
//   platform::ErrorPtr error;
//   CXCrashSignalHandler::sharedHandler()->registerHandlerForSignal(SIGSEGV, onSignal, nullptr, &error);
//
// A signal no callback handled is raised again after its default action is
// put back, so the process ends by it (raising it into this handler again
// would repeat for ever).
//
// The handler runs crash-safe code only: it reads the two lists under their
// reader marks and takes no lock.

#include <signal.h>
#include <sys/ucontext.h>

#include <memory>

#include "platform/core/Error.h"

/// The next link of the chain, handed to a callback (null for the last).
struct cxcrash_signal_handler_callback {
  bool (*callback)(int signo, siginfo_t* info, ucontext_t* uap, void* next);
  void* next;
};

/// A registered callback: true when it handled the signal.
using CXCrashSignalHandlerCallbackFunc = bool (*)(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                                                  cxcrash_signal_handler_callback* next);

/// Calls the next link of the chain; false when there is none.
bool cxcrash_signal_handler_forward(cxcrash_signal_handler_callback* next, int signo, siginfo_t* info, ucontext_t* uap);

class CXCrashSignalHandler {
  struct Private {};

 public:
  /// The process's handler, made on first use (null when its alternate stack
  /// could not be allocated).
  static std::shared_ptr<CXCrashSignalHandler> sharedHandler();
  /// A handler with its own 64 KiB alternate stack (mapped, with a guard
  /// page below it); null when it cannot be allocated.
  static std::shared_ptr<CXCrashSignalHandler> create();

  explicit CXCrashSignalHandler(Private, void* stack);
  ~CXCrashSignalHandler();
  CXCrashSignalHandler(const CXCrashSignalHandler&) = delete;
  CXCrashSignalHandler& operator=(const CXCrashSignalHandler&) = delete;

  /// Registers the process handler for the signal, then puts the callback
  /// first in the chain.
  bool registerHandlerForSignal(int signo, CXCrashSignalHandlerCallbackFunc callback, void* context,
                                platform::ErrorPtr* error = nullptr);
  /// Sets the calling thread's alternate stack, appends a pass-through link
  /// and installs the process handler for the signal unless it is installed.
  bool registerHandlerWithSignal(int signo, platform::ErrorPtr* error = nullptr);

  /// Empties both lists; the installed handlers stay.
  static void resetHandlers();

  /// The alternate stack's size.
  static constexpr size_t kStackSize = 65536;

 private:
  stack_t sigstk_;
};
