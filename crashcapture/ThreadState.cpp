/*
 * Keeps a thread's registers as an indexed array with a validity bit for each, and interprets the
 * indexes through a constant table chosen by the state's flavor. States are filled from a saved
 * general-register set, which comes either from a signal's machine context or from an assembly
 * stub that stores the live registers on its stack and passes them to a C function. Name, DWARF
 * and callee-saved queries go through the same model lookup, while get, set and clear work on the
 * array and mask alone. A second stub tests whether a function preserves the callee-saved
 * registers.
 */
#include "crashcapture/ThreadState.h"

#include "crashcapture/AsyncSafe.h"

#if !defined(__x86_64__)
#error "crash capture reads x86-64 machine contexts"
#endif

namespace cx {

namespace {

// Indexed directly by status, so the order must follow the frame_status values.
const char* const kFrameStatusMessages[] = {
    "No error",         "Unknown error",  "No frames are available", "Corrupted frame", "Operation not supported",
    "Invalid argument", "Internal error", "Invalid register",
};

// Being far above 31, this value also fails the range test in tables_of, so registers without a
// DWARF number never enter the reverse table.
constexpr uint64_t kNoDwarf = UINT64_MAX;

struct register_info {
  const char* name;
  uint64_t dwarf;
  bool callee_saved;
};

// A row's position is the register's index. The first three rows must stay pc, frame pointer and
// stack pointer, and kGregOfRegister must list its entries in the same order.
constexpr register_info kX86_64[] = {
    {"rip", kNoDwarf, false}, {"rbp", 6, true},   {"rsp", 7, false},           {"rax", 0, false}, {"rbx", 3, true},
    {"rcx", 2, false},        {"rdx", 1, false},  {"rdi", 5, false},           {"rsi", 4, false}, {"r8", 8, false},
    {"r9", 9, false},         {"r10", 10, false}, {"r11", 11, false},          {"r12", 12, true}, {"r13", 13, true},
    {"r14", 14, true},        {"r15", 15, true},  {"rflags", kNoDwarf, false},
};

constexpr register_info kARM64[] = {
    {"pc", kNoDwarf, false}, {"fp", 29, true},   {"sp", 31, false},  {"x0", 0, false},          {"x1", 1, false},
    {"x2", 2, false},        {"x3", 3, false},   {"x4", 4, false},   {"x5", 5, false},          {"x6", 6, false},
    {"x7", 7, false},        {"x8", 8, false},   {"x9", 9, false},   {"x10", 10, false},        {"x11", 11, false},
    {"x12", 12, false},      {"x13", 13, false}, {"x14", 14, false}, {"x15", 15, false},        {"x16", 16, false},
    {"x17", 17, false},      {"x18", 18, false}, {"x19", 19, true},  {"x20", 20, true},         {"x21", 21, true},
    {"x22", 22, true},       {"x23", 23, true},  {"x24", 24, true},  {"x25", 25, true},         {"x26", 26, true},
    {"x27", 27, true},       {"x28", 28, true},  {"lr", 30, false},  {"cpsr", kNoDwarf, false},
};

// Unlike the other two models, this one gives the program counter a DWARF number, 15, so it can be
// mapped in both directions.
constexpr register_info kARM[] = {
    {"pc", 15, false}, {"r7", 7, true},           {"sp", 13, false}, {"r0", 0, false},  {"r1", 1, false},
    {"r2", 2, false},  {"r3", 3, false},          {"r4", 4, true},   {"r5", 5, true},   {"r6", 6, true},
    {"r8", 8, true},   {"r9", 9, false},          {"r10", 10, true}, {"r11", 11, true}, {"r12", 12, false},
    {"lr", 14, false}, {"cpsr", kNoDwarf, false},
};

// Per model, for the walker's inner loops: DWARF number to index (255: none)
// and the mask of callee-saved registers.
struct model_tables {
  uint8_t index_of_dwarf[32];
  uint64_t callee_saved;
};

template <size_t N>
constexpr model_tables tables_of(const register_info (&registers)[N]) {
  model_tables t{};
  // Zero is a real index, the pc, so empty slots need a different marker; 255 is beyond the
  // largest index, 33.
  for (uint8_t& i : t.index_of_dwarf) i = 255;
  for (size_t i = 0; i < N; ++i) {
    if (registers[i].dwarf < 32) t.index_of_dwarf[registers[i].dwarf] = static_cast<uint8_t>(i);
    // For x86-64 the callee-saved rows are 1 (rbp), 4 (rbx) and 13 to 16 (r12 to r15), which gives
    // the mask 0x1E012.
    if (registers[i].callee_saved) t.callee_saved |= uint64_t{1} << i;
  }
  return t;
}

constexpr model_tables kX86_64Tables = tables_of(kX86_64);
constexpr model_tables kARM64Tables = tables_of(kARM64);
constexpr model_tables kARMTables = tables_of(kARM);

struct model {
  const register_info* registers;
  uint32_t count;
  /// DWARF numbers below this have a register (16 for ARM and x86-64, 32 for ARM64).
  uint64_t dwarf_count;
  const model_tables* tables;
};

model model_of(const thread_state* state) {
  switch (state->flavor) {
    case flavor_x86_64: return {kX86_64, sizeof kX86_64 / sizeof kX86_64[0], 16, &kX86_64Tables};
    case flavor_arm64: return {kARM64, sizeof kARM64 / sizeof kARM64[0], 32, &kARM64Tables};
    case flavor_arm: return {kARM, sizeof kARM / sizeof kARM[0], 16, &kARMTables};
    case flavor_none: break;
  }
  // With both counts 0, the bounds checks in the callers fail before either null pointer is
  // followed.
  return {nullptr, 0, 0, nullptr};
}

// mcontext_t's gregs, in the x86-64 model's order.
const int kGregOfRegister[] = {REG_RIP, REG_RBP, REG_RSP, REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_EFL};

// Pairs of DWARF number and pattern. The same constants are written out in the assembly of
// cx_callee_saved_check, both where it loads and where it compares, so a change here must be made
// there too.
const uint64_t kCalleeSavedPatterns[][2] = {
    {3, 0x0123456789ABCDEFull},  {6, 0x1032547698BADCFEull},  {12, 0x2143658709CBEDFAull},
    {13, 0x3254769810DCFEABull}, {14, 0x43658709A1EDFABCull}, {15, 0x547698BA32FEABCDull},
};

}  // namespace

const char* frame_status_message(frame_status status) {
  // The status type is a signed integer, so negative values have to be refused as well before
  // indexing.
  if (status < 0 || status > frame_invalid_register) return "Unhandled error code";
  return kFrameStatusMessages[status];
}

frame_status thread_state_init(thread_state* state, uint32_t cpu_type) {
  *state = thread_state{};
  switch (cpu_type) {
    case kCPUTypeX86_64:
      state->flavor = flavor_x86_64;
      state->greg_size = 8;
      break;
    case kCPUTypeARM64:
      state->flavor = flavor_arm64;
      state->greg_size = 8;
      break;
    case kCPUTypeARM:
      state->flavor = flavor_arm;
      state->greg_size = 4;
      break;
    // The state has already been zeroed, so it keeps flavor_none and a stack direction of 0, which
    // is neither of the two direction constants.
    default: return frame_not_supported;
  }
  state->stack_direction = kStackGrowsDown;
  return frame_success;
}

void thread_state_from_gregs(thread_state* state, const greg_t* gregs) {
  // Must come before the registers are set: it clears the validity mask and sets the register
  // width that thread_state_set_reg reads. It also leaves pc_is_return_address false, so the pc
  // counts as the instruction itself.
  thread_state_init(state, kCPUTypeX86_64);
  for (uint32_t i = 0; i < sizeof kGregOfRegister / sizeof kGregOfRegister[0]; ++i) {
    thread_state_set_reg(state, i, static_cast<uint64_t>(gregs[kGregOfRegister[i]]));
  }
}

void thread_state_from_mcontext(thread_state* state, const mcontext_t* context) {
  thread_state_from_gregs(state, context->gregs);
}

void thread_state_copy(thread_state* destination, const thread_state* source) { *destination = *source; }

uint64_t thread_state_get_reg(const thread_state* state, uint32_t index) {
  // The limit is the array's size, not the model's count: index 20 on x86-64 is accepted and reads
  // its unused slot. Validity is not checked either, so a cleared register still returns its last
  // value; ask thread_state_has_reg first when that matters.
  if (index >= kMaxRegisters) return 0;
  return state->registers[index];
}

void thread_state_set_reg(thread_state* state, uint32_t index, uint64_t value) {
  if (index >= kMaxRegisters) return;
  // With 4-byte registers 0x100000001 is stored as 1. The width comes from the state, so the state
  // must be initialised before the first set.
  state->registers[index] = state->greg_size == 4 ? (value & 0xFFFFFFFFu) : value;
  state->valid_registers |= uint64_t{1} << index;
}

bool thread_state_has_reg(const thread_state* state, uint32_t index) {
  return index < kMaxRegisters && (state->valid_registers & (uint64_t{1} << index)) != 0;
}

void thread_state_clear_reg(thread_state* state, uint32_t index) {
  // Only the validity bit goes; the stored value stays in the array.
  if (index < kMaxRegisters) state->valid_registers &= ~(uint64_t{1} << index);
}

void thread_state_clear_all_regs(thread_state* state) { state->valid_registers = 0; }

void thread_state_clear_volatile_regs(thread_state* state) {
  model m = model_of(state);
  // Intersecting with the mask can only remove registers: a callee-saved one that was already
  // unknown stays unknown. Without a model nothing is known to survive, so the whole mask is
  // cleared.
  state->valid_registers &= m.tables != nullptr ? m.tables->callee_saved : 0;
}

uint32_t thread_state_reg_count(const thread_state* state) { return model_of(state).count; }

const char* thread_state_reg_name(const thread_state* state, uint32_t index) {
  model m = model_of(state);
  return index < m.count ? m.registers[index].name : nullptr;
}

bool thread_state_map_reg_to_dwarf(const thread_state* state, uint32_t index, uint64_t* dwarf) {
  model m = model_of(state);
  // On failure the output is left untouched, so callers must test the result before using it.
  if (index >= m.count || m.registers[index].dwarf == kNoDwarf) return false;
  *dwarf = m.registers[index].dwarf;
  return true;
}

bool thread_state_map_dwarf_to_reg(const thread_state* state, uint64_t dwarf, uint32_t* index) {
  model m = model_of(state);
  // The range test has to come first: it keeps the number within the 32-entry table, and with no
  // model its limit of 0 refuses every number before the null table pointer is used. On x86-64
  // number 16 stops here, while 6 yields index 1, rbp.
  if (dwarf >= m.dwarf_count || m.tables->index_of_dwarf[dwarf] == 255) return false;
  *index = m.tables->index_of_dwarf[dwarf];
  return true;
}

bool thread_state_reg_is_callee_saved(const thread_state* state, uint32_t index) {
  model m = model_of(state);
  return index < m.count && m.registers[index].callee_saved;
}

uint64_t callee_saved_pattern(uint64_t dwarf) {
  for (const auto& p : kCalleeSavedPatterns) {
    if (p[0] == dwarf) return p[1];
  }
  // No pattern in the table is 0, so this result is unambiguous.
  return 0;
}

}  // namespace cx

// Builds the state from the registers the stub saved, and calls the callback.
extern "C" __attribute__((used, visibility("hidden"))) int cx_capture_finish(const greg_t* gregs,
                                                                             cx::thread_state_callback callback,
                                                                             void* context) {
  // The state lives in this frame, so a callback that wants to keep it must copy it before
  // returning. Only the assembly stub calls this function, which is why it is marked used and has
  // an unmangled name.
  cx::thread_state state;
  cx::thread_state_from_gregs(&state, gregs);
  return callback(&state, context);
}

// The stubs keep a general-register set in mcontext_t's layout on their own
// stack (REG_R8 at 0 ... REG_CR2 at 176) and describe their frames for
// unwinders.
static_assert(REG_R8 == 0 && REG_R15 == 7 && REG_RDI == 8 && REG_RSI == 9 && REG_RBP == 10 && REG_RBX == 11 &&
              REG_RDX == 12 && REG_RAX == 13 && REG_RCX == 14 && REG_RSP == 15 && REG_RIP == 16 && REG_EFL == 17 &&
              REG_CR2 == 22);

// Both stubs keep the stack 16-byte aligned at their inner call: 8 bytes of return address plus
// 200 make 208, and 8 plus six pushes plus 8 make 64. The first saves rax before using it as
// scratch, and rdi and rsi before reusing them as arguments; the return address then sits at 200
// and the caller's stack pointer is 208 above. The second pushes the caller's own registers before
// loading the patterns, and sets eax to a register's DWARF number before comparing it, so a
// mismatch can jump straight to the shared exit.
__asm__(
    ".text\n"
    ".globl cx_capture_current_thread_state\n"
    ".type cx_capture_current_thread_state, @function\n"
    ".p2align 4\n"
    "cx_capture_current_thread_state:\n"
    ".cfi_startproc\n"
    "  endbr64\n"
    "  subq $200, %rsp\n"
    ".cfi_adjust_cfa_offset 200\n"
    "  movq %r8, 0(%rsp)\n"
    "  movq %r9, 8(%rsp)\n"
    "  movq %r10, 16(%rsp)\n"
    "  movq %r11, 24(%rsp)\n"
    "  movq %r12, 32(%rsp)\n"
    "  movq %r13, 40(%rsp)\n"
    "  movq %r14, 48(%rsp)\n"
    "  movq %r15, 56(%rsp)\n"
    "  movq %rdi, 64(%rsp)\n"
    "  movq %rsi, 72(%rsp)\n"
    "  movq %rbp, 80(%rsp)\n"
    "  movq %rbx, 88(%rsp)\n"
    "  movq %rdx, 96(%rsp)\n"
    "  movq %rax, 104(%rsp)\n"
    "  movq %rcx, 112(%rsp)\n"
    "  leaq 208(%rsp), %rax\n"  // the caller's stack pointer once this call has returned
    "  movq %rax, 120(%rsp)\n"
    "  movq 200(%rsp), %rax\n"  // the return address
    "  movq %rax, 128(%rsp)\n"
    "  xorl %eax, %eax\n"
    "  movq %rax, 136(%rsp)\n"  // rflags, then the fields a thread state does not use
    "  movq %rax, 144(%rsp)\n"
    "  movq %rax, 152(%rsp)\n"
    "  movq %rax, 160(%rsp)\n"
    "  movq %rax, 168(%rsp)\n"
    "  movq %rax, 176(%rsp)\n"
    "  movq %rsi, %rdx\n"
    "  movq %rdi, %rsi\n"
    "  movq %rsp, %rdi\n"
    "  call cx_capture_finish\n"
    "  addq $200, %rsp\n"
    ".cfi_adjust_cfa_offset -200\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size cx_capture_current_thread_state, .-cx_capture_current_thread_state\n"

    ".globl cx_callee_saved_check\n"
    ".type cx_callee_saved_check, @function\n"
    ".p2align 4\n"
    "cx_callee_saved_check:\n"
    ".cfi_startproc\n"
    "  endbr64\n"
    "  pushq %rbx\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %rbx, 0\n"
    "  pushq %rbp\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %rbp, 0\n"
    "  pushq %r12\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r12, 0\n"
    "  pushq %r13\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r13, 0\n"
    "  pushq %r14\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r14, 0\n"
    "  pushq %r15\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_rel_offset %r15, 0\n"
    "  subq $8, %rsp\n"
    ".cfi_adjust_cfa_offset 8\n"
    "  movabsq $0x0123456789ABCDEF, %rbx\n"
    "  movabsq $0x1032547698BADCFE, %rbp\n"
    "  movabsq $0x2143658709CBEDFA, %r12\n"
    "  movabsq $0x3254769810DCFEAB, %r13\n"
    "  movabsq $0x43658709A1EDFABC, %r14\n"
    "  movabsq $0x547698BA32FEABCD, %r15\n"
    "  movq %rsp, (%rsi)\n"
    "  call *%rdi\n"
    "  movl $3, %eax\n"
    "  movabsq $0x0123456789ABCDEF, %rdx\n"
    "  cmpq %rdx, %rbx\n"
    "  jne 1f\n"
    "  movl $6, %eax\n"
    "  movabsq $0x1032547698BADCFE, %rdx\n"
    "  cmpq %rdx, %rbp\n"
    "  jne 1f\n"
    "  movl $12, %eax\n"
    "  movabsq $0x2143658709CBEDFA, %rdx\n"
    "  cmpq %rdx, %r12\n"
    "  jne 1f\n"
    "  movl $13, %eax\n"
    "  movabsq $0x3254769810DCFEAB, %rdx\n"
    "  cmpq %rdx, %r13\n"
    "  jne 1f\n"
    "  movl $14, %eax\n"
    "  movabsq $0x43658709A1EDFABC, %rdx\n"
    "  cmpq %rdx, %r14\n"
    "  jne 1f\n"
    "  movl $15, %eax\n"
    "  movabsq $0x547698BA32FEABCD, %rdx\n"
    "  cmpq %rdx, %r15\n"
    "  jne 1f\n"
    "  xorl %eax, %eax\n"
    "1:\n"
    "  addq $8, %rsp\n"
    ".cfi_adjust_cfa_offset -8\n"
    "  popq %r15\n"
    ".cfi_adjust_cfa_offset -8\n"
    ".cfi_restore %r15\n"
    "  popq %r14\n"
    ".cfi_adjust_cfa_offset -8\n"
    ".cfi_restore %r14\n"
    "  popq %r13\n"
    ".cfi_adjust_cfa_offset -8\n"
    ".cfi_restore %r13\n"
    "  popq %r12\n"
    ".cfi_adjust_cfa_offset -8\n"
    ".cfi_restore %r12\n"
    "  popq %rbp\n"
    ".cfi_adjust_cfa_offset -8\n"
    ".cfi_restore %rbp\n"
    "  popq %rbx\n"
    ".cfi_adjust_cfa_offset -8\n"
    ".cfi_restore %rbx\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size cx_callee_saved_check, .-cx_callee_saved_check\n");
