#pragma once
// Stops every other thread of the process while a report is written, and
// lets them go afterwards. Linux has no call that suspends another thread, so
// each one is sent a reserved real-time signal (tgkill); the signal's handler
// stores the thread's registers in a slot prepared in advance and waits on a
// futex until the writer releases it. A thread that does not answer within
// the time-out (it blocks the signal, or is stuck in the kernel) is given up
// and written without registers; when the signal reaches it later its
// handler sees the slot given up and returns at once.
//
//   cx::thread_suspension* s = cx::thread_suspension_shared();   // ordinary times, when enabled
//   ...crash time...
//   cx::thread_suspend_all(s, cx::kDefaultSuspendTimeoutNs);
//   for (uint32_t i = 0; i < cx::thread_suspension_count(s); ++i) {
//     const cx::thread_slot* t = cx::thread_suspension_slot(s, i);   // in the kernel's order
//     cx::thread_state state;
//     if (cx::thread_state_from_thread(&state, t) == cx::frame_success) ...walk it...
//   }
//   cx::thread_resume_all(s);
//
// A thread that stops itself (a crash handler handing its context to a
// report-writing thread) puts its context in a prepared slot and waits there;
// the writer's thread_suspend_all counts it as parked without signalling it:
//
//   cx::thread_slot* mine = cx::thread_park_prepare(s, &uc->uc_mcontext);
//   ...tell the writer...
//   cx::thread_park_wait(s, mine);                              // until thread_resume_all
//
// Everything but thread_suspension_shared is crash-safe (raw system calls,
// no allocation, no lock).

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstdint>

#include "crashcapture/AsyncSafe.h"
#include "crashcapture/ThreadState.h"

namespace cx {

/// What became of one thread in a suspension.
enum thread_slot_state : uint32_t {
  slot_free = 0,
  /// The signal was sent; no answer yet.
  slot_signalled = 1,
  /// Its handler is storing the registers.
  slot_parking = 2,
  /// Stopped, registers stored.
  slot_parked = 3,
  /// Let go by the writer.
  slot_released = 4,
  /// Gave no answer in time: no registers.
  slot_timed_out = 5,
  /// The writing thread itself (its registers are the writer's to supply).
  slot_writer = 6,
  /// The thread ended before the signal reached it.
  slot_gone = 7,
};

struct thread_slot {
  /// Futex word: the suspension's session number above the low 8 bits, the
  /// slot state in them. Session 0 marks a prepared slot.
  uint32_t word;
  /// Kernel thread id.
  pid_t tid;
  /// The general registers at the moment the thread stopped, as mcontext_t
  /// holds them; valid while the slot is parked (or prepared).
  greg_t gregs[NGREG];
};

constexpr uint32_t kPreparedSlots = 8;
constexpr uint64_t kDefaultSuspendTimeoutNs = 250'000'000;

struct thread_suspension {
  /// The reserved real-time signal.
  int signal;
  /// Slots for one session, in the order /proc/self/task lists the threads.
  thread_slot* slots;
  uint32_t capacity;
  /// Slots used by the current session.
  uint32_t count;
  /// Threads left out because the slots ran out.
  uint32_t overflow;
  /// The current session's number (1 ... 2^24 - 1; 0 between sessions).
  uint32_t session;
  uint32_t last_session;
  /// Futex word: answers (parked or given up) in the current session.
  uint32_t answered;
  pid_t writer;
  /// Threads that stopped themselves.
  thread_slot prepared[kPreparedSlots];
};

/// Ordinary times: the process's suspension, made on first use: slots for
/// 4096 threads and the handler of the reserved signal (SIGRTMAX - 2)
/// installed. Null when either fails.
thread_suspension* thread_suspension_shared();

/// Stops every other thread of the process (those listed in /proc/self/task
/// now) and waits up to timeout_ns for them to park. 0; 6 when the thread
/// list cannot be read (nothing is then stopped; the writer's own slot is
/// there). A session must be ended with thread_resume_all before the next.
async_status thread_suspend_all(thread_suspension* suspension, uint64_t timeout_ns);
/// Releases every parked thread (and every prepared slot) and ends the
/// session. The threads continue as soon as they are scheduled.
void thread_resume_all(thread_suspension* suspension);

uint32_t thread_suspension_count(const thread_suspension* suspension);
const thread_slot* thread_suspension_slot(const thread_suspension* suspension, uint32_t index);
thread_slot_state thread_slot_get_state(const thread_slot* slot);
/// Parked, or prepared and counted as parked: its registers are there.
bool thread_slot_is_parked(const thread_slot* slot);

/// The registers of a parked thread: 0, or 6 when the slot holds none.
frame_status thread_state_from_thread(thread_state* state, const thread_slot* slot);

/// The calling thread stops itself: its registers (a signal's machine
/// context) go into a prepared slot, which counts as parked from now on.
/// Null when every prepared slot is taken.
thread_slot* thread_park_prepare(thread_suspension* suspension, const mcontext_t* context);
/// Waits in that slot until thread_resume_all releases it; the slot is then
/// free again.
void thread_park_wait(thread_suspension* suspension, thread_slot* slot);
/// Gives the slot up without waiting, whether or not a writer released it (a
/// thread that waited for something else and goes on now).
void thread_park_leave(thread_suspension* suspension, thread_slot* slot);
/// The prepared slot a stopped thread is parked in, or null.
const thread_slot* thread_park_find(const thread_suspension* suspension, pid_t tid);

}  // namespace cx
