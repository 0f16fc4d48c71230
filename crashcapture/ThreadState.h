#pragma once
// One thread's registers, in the register models of the processors crash
// capture knows: x86-64 (the host's), and 32- and 64-bit ARM (for data read
// from Mach-O images). A register is named by its index: 0 is always the
// program counter, 1 the frame pointer, 2 the stack pointer; the rest follow
// the model's table. Each model maps its registers to DWARF numbers and says
// which survive a call.
//
//   cx::thread_state state;
//   cx::thread_state_from_mcontext(&state, &uc->uc_mcontext);   // in a signal handler
//   uint64_t pc = cx::thread_state_get_reg(&state, cx::kRegPC);
//
// x86-64: 0 rip, 1 rbp, 2 rsp, 3 rax, 4 rbx, 5 rcx, 6 rdx, 7 rdi, 8 rsi,
// 9-16 r8-r15, 17 rflags. DWARF: rax 0, rdx 1, rcx 2, rbx 3, rsi 4, rdi 5,
// rbp 6, rsp 7, r8-r15 8-15; DWARF 16 is the return-address column, not a
// register of the model. Callee-saved: rbx, rbp, r12-r15.
//
// Everything here is crash-safe: it calls nothing and allocates nothing.

#include <sys/ucontext.h>

#include <cstdint>

namespace cx {

/// Status of the stack walker (the frame cursor and its frame readers); 0 is
/// success.
using frame_status = int32_t;
enum : frame_status {
  frame_success = 0,
  frame_unknown = 1,
  /// The end of the stack was reached.
  frame_no_frames = 2,
  /// The frame lacks what a reader needs, or its memory cannot be read.
  frame_corrupt = 3,
  /// The reader has no information for this address, or the register is not available.
  frame_not_supported = 4,
  frame_invalid_argument = 5,
  frame_internal = 6,
  frame_invalid_register = 7,
};
/// The text of a frame status ("Unhandled error code" above 7).
const char* frame_status_message(frame_status status);

/// Processors, by their crash-report CPU type numbers.
constexpr uint32_t kCPUTypeX86 = 7;
constexpr uint32_t kCPUTypeARM = 12;
constexpr uint32_t kCPUTypeX86_64 = 0x01000007;
constexpr uint32_t kCPUTypeARM64 = 0x0100000C;

/// The register models.
enum thread_state_flavor : uint32_t {
  flavor_none = 0,
  flavor_x86_64 = 4,
  flavor_arm64 = 6,
  flavor_arm = 9,
};

constexpr uint32_t kRegPC = 0;
constexpr uint32_t kRegFP = 1;
constexpr uint32_t kRegSP = 2;
/// The largest register count of the models (ARM64).
constexpr uint32_t kMaxRegisters = 34;

/// Stack directions.
constexpr uint32_t kStackGrowsUp = 1;
constexpr uint32_t kStackGrowsDown = 2;

/// A value record, copied freely.
struct thread_state {
  /// kStackGrowsDown for every state made here.
  uint32_t stack_direction;
  /// Width of a general register in bytes: 8, or 4 for ARM.
  uint64_t greg_size;
  /// Bit i set when register i holds a known value.
  uint64_t valid_registers;
  thread_state_flavor flavor;
  /// The pc of a caller frame is the address its callee returns to, which
  /// after a call that never returns is the first byte of the next function:
  /// such a frame's code is looked up at pc - 1. False for the innermost frame
  /// and for the frame a signal interrupted (its pc is the instruction itself).
  bool pc_is_return_address;
  uint64_t registers[kMaxRegisters];
};

/// An empty state for the processor of that CPU type (no register valid):
/// 0, or 4 for a processor without a model here (the state is then zeroed).
frame_status thread_state_init(thread_state* state, uint32_t cpu_type);

/// The host's state from a signal's machine context; every register valid.
void thread_state_from_mcontext(thread_state* state, const mcontext_t* context);
/// The same from a saved general-register set (the layout of mcontext_t's gregs).
void thread_state_from_gregs(thread_state* state, const greg_t* gregs);

void thread_state_copy(thread_state* destination, const thread_state* source);

/// Indexes must be below thread_state_reg_count. ARM keeps the low 32 bits.
uint64_t thread_state_get_reg(const thread_state* state, uint32_t index);
/// Sets the value and marks it valid.
void thread_state_set_reg(thread_state* state, uint32_t index, uint64_t value);
bool thread_state_has_reg(const thread_state* state, uint32_t index);
void thread_state_clear_reg(thread_state* state, uint32_t index);
void thread_state_clear_all_regs(thread_state* state);
/// Invalidates every register that does not survive a call (the pc and the
/// stack pointer too).
void thread_state_clear_volatile_regs(thread_state* state);

/// 18 for x86-64, 34 for ARM64, 17 for ARM, 0 without a model.
uint32_t thread_state_reg_count(const thread_state* state);
/// The register's name ("rip", "r12", "fp", ...).
const char* thread_state_reg_name(const thread_state* state, uint32_t index);
/// False when the register has no DWARF number, or the number no register.
bool thread_state_map_reg_to_dwarf(const thread_state* state, uint32_t index, uint64_t* dwarf);
bool thread_state_map_dwarf_to_reg(const thread_state* state, uint64_t dwarf, uint32_t* index);
bool thread_state_reg_is_callee_saved(const thread_state* state, uint32_t index);

inline uint32_t thread_state_stack_direction(const thread_state* state) { return state->stack_direction; }
inline uint64_t thread_state_greg_size(const thread_state* state) { return state->greg_size; }

/// Captures the calling thread's registers and calls callback(state, context);
/// returns what the callback returns. The state describes the caller at the
/// point where this call returns: pc is the return address into the caller,
/// sp the caller's stack pointer after the return, every other general
/// register as it was at the call (rdi and rsi hold the two arguments),
/// rflags 0. Its pc is the instruction to resume at, not a return address.
/// (An assembly stub; usable from the live-report and crash-server paths.)
using thread_state_callback = int (*)(thread_state* state, void* context);
int capture_current_thread_state(thread_state_callback callback,
                                 void* context) __asm__("cx_capture_current_thread_state");

/// Loads every callee-saved register (rbx, rbp, r12-r15) with a distinct
/// fixed pattern, stores the stack pointer it calls from into *stack_pointer
/// (the function's frame starts right above it), calls function, and returns
/// 0 when all of them still hold their patterns afterwards, else the DWARF
/// number of the first that changed (3, 6, 12, 13, 14, 15, in that order).
int callee_saved_check(void (*function)(), uint64_t* stack_pointer) __asm__("cx_callee_saved_check");
/// The patterns callee_saved_check loads, by DWARF number (0 for others).
uint64_t callee_saved_pattern(uint64_t dwarf);

}  // namespace cx
