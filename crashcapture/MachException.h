#pragma once
// Exceptions in the manner of a Mach kernel, on the ports of MachPort.h: the
// task's and the threads' exception-port tables, the signal front end that
// turns a hardware fault into an exception request, the thread-state read of
// a faulting thread, and the client calls that raise an exception at a port
// (what a handler uses to pass an exception on).
//
//   // ordinary times: route bad-access faults of this process to `port`
//   cx::task_set_exception_ports(cx::task_self(), cx::EXC_MASK_BAD_ACCESS, port,
//                                cx::EXCEPTION_DEFAULT | cx::MACH_EXCEPTION_CODES, cx::x86_THREAD_STATE64);
//
// Delivery. Registering a valid port for bad access, bad instruction,
// arithmetic or breakpoint installs the front end as the handler of the
// signals behind them (SIGSEGV and SIGBUS, SIGILL, SIGFPE, SIGTRAP; with
// SA_ONSTACK, so a thread's alternate stack takes it). On a signal the front
// end finds the port (the thread's table, then the task's), builds the
// request of the 64-bit-code form (id 2405; type and codes by
// signal_to_mach_exception), puts the fault's registers in a prepared slot of
// the thread suspension (so a report writer counts the thread as stopped
// there and walks it from the fault) and waits for the reply. KERN_SUCCESS
// resumes the thread; anything else, no port, or a port that only this very
// thread receives on (the server's own fault) restores the signal's default
// action and returns, so the process ends by its signal: the faulting
// instruction runs again, and a signal that would not come back that way (a
// trap, or one sent by kill) is raised again first.
//
// Everything but the table changes and front-end installation is crash-safe.

#include <sys/types.h>

#include <cstdint>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/MachPort.h"

namespace cx {

using exception_type_t = int32_t;
using exception_mask_t = uint32_t;
using exception_behavior_t = int32_t;
using thread_state_flavor_t = int32_t;
using exception_data_type_t = int32_t;
using mach_exception_data_type_t = int64_t;

constexpr exception_type_t EXC_BAD_ACCESS = 1;
constexpr exception_type_t EXC_BAD_INSTRUCTION = 2;
constexpr exception_type_t EXC_ARITHMETIC = 3;
constexpr exception_type_t EXC_EMULATION = 4;
constexpr exception_type_t EXC_SOFTWARE = 5;
constexpr exception_type_t EXC_BREAKPOINT = 6;
constexpr exception_type_t EXC_GUARD = 12;
/// Entries of an exception-port table (exception types 0 ... 12).
constexpr uint32_t EXC_TYPES_COUNT = 13;

constexpr exception_mask_t EXC_MASK_BAD_ACCESS = 1u << EXC_BAD_ACCESS;
constexpr exception_mask_t EXC_MASK_BAD_INSTRUCTION = 1u << EXC_BAD_INSTRUCTION;
constexpr exception_mask_t EXC_MASK_ARITHMETIC = 1u << EXC_ARITHMETIC;
constexpr exception_mask_t EXC_MASK_EMULATION = 1u << EXC_EMULATION;
constexpr exception_mask_t EXC_MASK_SOFTWARE = 1u << EXC_SOFTWARE;
constexpr exception_mask_t EXC_MASK_BREAKPOINT = 1u << EXC_BREAKPOINT;
constexpr exception_mask_t EXC_MASK_GUARD = 1u << EXC_GUARD;

/// First codes of EXC_SOFTWARE.
constexpr mach_exception_data_type_t EXC_UNIX_BAD_SYSCALL = 0x10000;
constexpr mach_exception_data_type_t EXC_UNIX_BAD_PIPE = 0x10001;
constexpr mach_exception_data_type_t EXC_UNIX_ABORT = 0x10002;
constexpr mach_exception_data_type_t EXC_SOFT_SIGNAL = 0x10003;

constexpr exception_behavior_t EXCEPTION_DEFAULT = 1;
constexpr exception_behavior_t EXCEPTION_STATE = 2;
constexpr exception_behavior_t EXCEPTION_STATE_IDENTITY = 3;
constexpr exception_behavior_t MACH_EXCEPTION_CODES = static_cast<exception_behavior_t>(0x80000000u);

/// The 64-bit general registers (rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp,
/// r8-r15, rip, rflags, cs, fs, gs), counted in 32-bit words.
constexpr thread_state_flavor_t x86_THREAD_STATE64 = 4;
constexpr uint32_t x86_THREAD_STATE64_COUNT = 42;
/// The largest state passed on, in 32-bit words.
constexpr uint32_t kThreadStateMaxWords = 144;

/// Message ids: the 32-bit-code forms, the 64-bit-code forms, and the reply
/// of each (request id + 100).
constexpr mach_msg_id_t kExceptionRaiseId = 2401;
constexpr mach_msg_id_t kExceptionRaiseStateId = 2402;
constexpr mach_msg_id_t kExceptionRaiseStateIdentityId = 2403;
constexpr mach_msg_id_t kMachExceptionRaiseId = 2405;
constexpr mach_msg_id_t kReplyIdOffset = 100;
/// A reply whose id or size is not the one asked for.
constexpr kern_return_t MIG_REPLY_MISMATCH = -301;
constexpr kern_return_t MIG_ARRAY_TOO_LARGE = -307;

/// A thread is named by its kernel id, the task by its process id.
using thread_port_t = mach_port_t;

/// The exception request of the 64-bit-code form, as the front end sends it
/// (84 bytes with two codes).
struct __attribute__((packed)) mach_exception_raise_request {
  mach_msg_header_t head;              // 0
  uint32_t descriptor_count;           // 24
  mach_msg_port_descriptor_t thread;   // 28
  mach_msg_port_descriptor_t task;     // 40
  NDR_record_t ndr;                    // 52
  exception_type_t exception;          // 60
  uint32_t code_count;                 // 64
  mach_exception_data_type_t code[2];  // 68
};
static_assert(sizeof(mach_exception_raise_request) == 84);

/// Every exception reply: header, NDR record, return code (36 bytes).
struct mach_exception_reply {
  mach_msg_header_t head;
  NDR_record_t ndr;
  kern_return_t return_code;
};
static_assert(sizeof(mach_exception_reply) == 36);

// Exception-port tables. `count` holds the room of the four arrays on entry
// and the number of entries filled on return: one per distinct (port,
// behavior, flavor), with the masks of its exception types joined. Each port
// handed out carries a send right for the caller. Ordinary times.
kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask, exception_mask_t* masks, uint32_t* count,
                                       mach_port_t* ports, exception_behavior_t* behaviors,
                                       thread_state_flavor_t* flavors);
kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor);
/// Installs port for the mask's types and hands out what they held before.
kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, uint32_t* count, mach_port_t* ports,
                                        exception_behavior_t* behaviors, thread_state_flavor_t* flavors);
/// The same for one thread (a kernel thread id). 64 threads may have tables.
kern_return_t thread_get_exception_ports(thread_port_t thread, exception_mask_t mask, exception_mask_t* masks,
                                         uint32_t* count, mach_port_t* ports, exception_behavior_t* behaviors,
                                         thread_state_flavor_t* flavors);
kern_return_t thread_set_exception_ports(thread_port_t thread, exception_mask_t mask, mach_port_t port,
                                         exception_behavior_t behavior, thread_state_flavor_t flavor);
kern_return_t thread_swap_exception_ports(thread_port_t thread, exception_mask_t mask, mach_port_t port,
                                          exception_behavior_t behavior, thread_state_flavor_t flavor,
                                          exception_mask_t* masks, uint32_t* count, mach_port_t* ports,
                                          exception_behavior_t* behaviors, thread_state_flavor_t* flavors);

/// The exception that stands for a signal: SIGSEGV is a bad access with
/// first code 1 (invalid address), SIGBUS one with first code 2 (protection
/// failure), SIGILL a bad instruction, SIGFPE an arithmetic exception,
/// SIGTRAP a breakpoint (their first code the signal's code); the second code
/// is always the fault address. False for other signals.
bool signal_to_mach_exception(int signo, int code, uint64_t address, exception_type_t* type,
                              mach_exception_data_type_t codes[2]);

/// Crash-safe: the registers of a thread stopped by the front end, in the
/// flavor asked for (x86_THREAD_STATE64 only). `count` holds the room in
/// words on entry and the words filled on return. KERN_INVALID_ARGUMENT for
/// another flavor or a thread that is not stopped there.
kern_return_t thread_get_state(thread_port_t thread, thread_state_flavor_t flavor, uint32_t* state, uint32_t* count);

/// Crash-safe: raise an exception at a handler's port and wait for its
/// answer, in the three 32-bit-code forms (ids 2401, 2402, 2403; at most two
/// codes). The handler's return code, or the message error. A new state
/// sent back is stored in new_state (room in new_count on entry).
kern_return_t exception_raise(mach_port_t port, thread_port_t thread, task_t task, exception_type_t type,
                              const exception_data_type_t* codes, uint32_t code_count);
kern_return_t exception_raise_state(mach_port_t port, exception_type_t type, const exception_data_type_t* codes,
                                    uint32_t code_count, thread_state_flavor_t* flavor, const uint32_t* old_state,
                                    uint32_t old_count, uint32_t* new_state, uint32_t* new_count);
kern_return_t exception_raise_state_identity(mach_port_t port, thread_port_t thread, task_t task, exception_type_t type,
                                             const exception_data_type_t* codes, uint32_t code_count,
                                             thread_state_flavor_t* flavor, const uint32_t* old_state,
                                             uint32_t old_count, uint32_t* new_state, uint32_t* new_count);

/// Crash-safe: sets a signal's action back to the default (raw system call).
void restore_default_signal_action(int signo);

/// Crash-safe: gives back the reply right a received message carries,
/// for a message that is not answered.
void mach_msg_destroy(const mach_msg_header_t* message);

}  // namespace cx
