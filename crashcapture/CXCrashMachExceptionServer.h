#pragma once
// The exception server: a receive port and a detached thread that waits for
// exception requests (MachException.h) and answers each with what a
// callback returns; the registrations of exception ports, one at a time
// (CXCrashMachExceptionPort) and as a set that was replaced
// (CXCrashMachExceptionPortSet, with a fixed record that crash-time code
// reads); the exception-to-signal map; and the passing on of an exception to
// the handlers that were replaced.
//
//   platform::ErrorPtr error;
//   auto server = CXCrashMachExceptionServer::create(callback, context, &error);
//   auto port = server->exceptionPortWithMask(cx::EXC_MASK_BAD_ACCESS, &error);
//   std::shared_ptr<CXCrashMachExceptionPortSet> previous;
//   port->registerForTask(cx::task_self(), &previous, &error);
//
// The callback runs on the server thread while the faulting thread waits for
// the answer: KERN_SUCCESS resumes it, anything else lets it die by its
// signal.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "crashcapture/MachException.h"
#include "platform/core/Error.h"

/// The exception callback: task, thread, exception type, codes, their count
/// and the server's context; its return code answers the request.
using CXCrashMachExceptionCallback = cx::kern_return_t (*)(cx::task_t task, cx::thread_port_t thread,
                                                           cx::exception_type_t type,
                                                           const cx::mach_exception_data_type_t* codes,
                                                           uint32_t code_count, void* context);

/// Registrations as crash-time code reads them: a plain record, copied by
/// value. Its field order and widths are fixed.
struct cxcrash_mach_exception_port_set {
  uint32_t count;
  uint32_t masks[cx::EXC_TYPES_COUNT];
  uint32_t ports[cx::EXC_TYPES_COUNT];
  int32_t behaviors[cx::EXC_TYPES_COUNT];
  int32_t flavors[cx::EXC_TYPES_COUNT];
};

/// The server's state, shared with its thread (on the heap).
struct cxcrash_exception_server_context {
  cx::thread_port_t server_thread;
  cx::mach_port_t server_port;
  cx::mach_port_t notify_port;
  cx::mach_port_t port_set;
  CXCrashMachExceptionCallback callback;
  void* callback_context;
  pthread_mutex_t lock;
  pthread_cond_t stop_condition;
  std::atomic<uint32_t> stop_requested;
  bool stopped;
  bool started;
};

class CXCrashMachExceptionPortSet;

/// One exception-port registration. It holds a send right on a valid port
/// from its making until it is freed.
class CXCrashMachExceptionPort {
 public:
  CXCrashMachExceptionPort(cx::mach_port_t port, cx::exception_mask_t mask, cx::exception_behavior_t behavior,
                           cx::thread_state_flavor_t flavor);
  ~CXCrashMachExceptionPort();
  CXCrashMachExceptionPort(const CXCrashMachExceptionPort&) = delete;
  CXCrashMachExceptionPort& operator=(const CXCrashMachExceptionPort&) = delete;

  /// The current registrations of the task (or thread) for the mask; null
  /// with an error when they cannot be read.
  static std::shared_ptr<CXCrashMachExceptionPortSet> exceptionPortsForTask(cx::task_t task, cx::exception_mask_t mask,
                                                                            platform::ErrorPtr* error = nullptr);
  static std::shared_ptr<CXCrashMachExceptionPortSet> exceptionPortsForThread(cx::thread_port_t thread,
                                                                              cx::exception_mask_t mask,
                                                                              platform::ErrorPtr* error = nullptr);

  /// Puts this registration in for the task (or thread) and, when previous
  /// is given, hands out the ones it replaced.
  bool registerForTask(cx::task_t task, std::shared_ptr<CXCrashMachExceptionPortSet>* previous,
                       platform::ErrorPtr* error = nullptr);
  bool registerForThread(cx::thread_port_t thread, std::shared_ptr<CXCrashMachExceptionPortSet>* previous,
                         platform::ErrorPtr* error = nullptr);

  cx::mach_port_t server_port() const { return port_; }
  cx::exception_mask_t mask() const { return mask_; }
  cx::exception_behavior_t behavior() const { return behavior_; }
  cx::thread_state_flavor_t flavor() const { return flavor_; }

 private:
  cx::mach_port_t port_;
  cx::exception_mask_t mask_;
  cx::exception_behavior_t behavior_;
  cx::thread_state_flavor_t flavor_;
};

/// Registrations kept together (those an installation replaced).
class CXCrashMachExceptionPortSet {
 public:
  using Ports = std::vector<std::shared_ptr<CXCrashMachExceptionPort>>;

  /// At most EXC_TYPES_COUNT ports (more is a programming error; the rest
  /// are left out of the record).
  explicit CXCrashMachExceptionPortSet(Ports set);
  /// From a record whose send rights it takes over.
  explicit CXCrashMachExceptionPortSet(const cxcrash_mach_exception_port_set& record);

  const Ports& set() const { return set_; }
  const cxcrash_mach_exception_port_set& asyncSafeRepresentation() const { return record_; }
  Ports::const_iterator begin() const { return set_.begin(); }
  Ports::const_iterator end() const { return set_.end(); }

 private:
  Ports set_;
  cxcrash_mach_exception_port_set record_;
};

class CXCrashMachExceptionServer {
  struct Private {};

 public:
  /// Makes the ports and starts the thread; null with an error on failure.
  static std::shared_ptr<CXCrashMachExceptionServer> create(CXCrashMachExceptionCallback callback, void* context,
                                                            platform::ErrorPtr* error = nullptr);
  CXCrashMachExceptionServer(Private, cxcrash_exception_server_context* context) : context_(context) {}
  /// Stops the thread and returns once it has said so.
  ~CXCrashMachExceptionServer();
  CXCrashMachExceptionServer(const CXCrashMachExceptionServer&) = delete;
  CXCrashMachExceptionServer& operator=(const CXCrashMachExceptionServer&) = delete;

  /// A new send right to the server's port (MACH_PORT_NULL with an error).
  cx::mach_port_t copySendRightForServer(platform::ErrorPtr* error = nullptr);
  /// A registration of the server's port for the mask: 64-bit codes, the
  /// default behavior, flavor 1.
  std::shared_ptr<CXCrashMachExceptionPort> exceptionPortWithMask(cx::exception_mask_t mask,
                                                                  platform::ErrorPtr* error = nullptr);
  /// The server thread (its kernel id).
  cx::thread_port_t serverThread() const;

 private:
  cxcrash_exception_server_context* context_;
};

/// The signal an exception stands for: false with fewer than two codes or a
/// type outside 1 ... 6; else the signal's number, code and address (the
/// second code) are filled in. The processor type is not used.
bool mach_exception_to_signal(cx::exception_type_t type, const cx::mach_exception_data_type_t* codes,
                              uint32_t code_count, uint32_t cpu_type, siginfo_t* info);

/// Crash-safe: offers the exception to the first registration of the record
/// whose port is valid and whose mask holds the type. Its answer, or
/// KERN_FAILURE when there is none (or it asks for 64-bit codes).
cx::kern_return_t cxcrash_mach_exception_forward(const cxcrash_mach_exception_port_set* ports, cx::task_t task,
                                                 cx::thread_port_t thread, cx::exception_type_t type,
                                                 const cx::mach_exception_data_type_t* codes, uint32_t code_count);
