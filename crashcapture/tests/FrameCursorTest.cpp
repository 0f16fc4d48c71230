/*
 * Runs the unwinder against the test process itself and against hand-built states and stacks. A
 * captured thread state enters a callback, the callback starts a cursor on it, and the cursor asks
 * frame readers for one caller after another, with the fixture's image list and memory cache
 * behind them. The walks happen inside the callback because the frames they read must still be
 * live. Functions run by the register check take no arguments, so their input and output go
 * through globals that a test sets first. The cursor's stopping rules and the cache's reads are
 * tested with chosen frames and mapped pages.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crashcapture/DwarfUnwind.h"
#include "crashcapture/FrameCursor.h"

namespace {

using namespace cx;

// ---------------------------------------------------------------------------
// Register models

TEST(ThreadState, RegisterModels) {
  // The expected shape of one CPU's registers. `names` may be just the start of the index order
  // and `dwarf` a sample, but `calleeSaved` has to be complete, since it is compared as a whole
  // set.
  struct Model {
    uint32_t cpu;
    uint32_t count;
    std::vector<std::string> names;  // in index order, from 0
    std::set<std::string> calleeSaved;
    std::vector<std::pair<std::string, uint64_t>> dwarf;
    std::vector<std::string> noDwarf;
  };
  const Model models[] = {
      {kCPUTypeX86_64,
       18,
       {"rip", "rbp", "rsp", "rax", "rbx", "rcx", "rdx", "rdi", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
        "r15", "rflags"},
       {"rbx", "rbp", "r12", "r13", "r14", "r15"},
       {{"rax", 0},
        {"rdx", 1},
        {"rcx", 2},
        {"rbx", 3},
        {"rsi", 4},
        {"rdi", 5},
        {"rbp", 6},
        {"rsp", 7},
        {"r8", 8},
        {"r15", 15}},
       {"rip", "rflags"}},
      {kCPUTypeARM64,
       34,
       {"pc", "fp", "sp", "x0", "x1"},
       {"fp", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28"},
       {{"x0", 0}, {"x28", 28}, {"fp", 29}, {"lr", 30}, {"sp", 31}},
       {"pc", "cpsr"}},
      {kCPUTypeARM,
       17,
       {"pc", "r7", "sp", "r0"},
       {"r7", "r4", "r5", "r6", "r8", "r10", "r11"},
       {{"r0", 0}, {"r7", 7}, {"sp", 13}, {"lr", 14}, {"pc", 15}},
       {"cpsr"}},
  };
  for (const Model& m : models) {
    SCOPED_TRACE(m.cpu);
    thread_state state;
    ASSERT_EQ(thread_state_init(&state, m.cpu), frame_success);
    EXPECT_EQ(state.stack_direction, kStackGrowsDown);
    EXPECT_EQ(thread_state_reg_count(&state), m.count);
    for (uint32_t i = 0; i < m.names.size(); ++i) EXPECT_EQ(thread_state_reg_name(&state, i), m.names[i]);
    // Finds a register's index by its name. An unknown name records a failure and falls back to
    // index 0, so the remaining checks still run.
    auto indexOf = [&](const std::string& name) {
      for (uint32_t i = 0; i < m.count; ++i) {
        if (name == thread_state_reg_name(&state, i)) return i;
      }
      ADD_FAILURE() << name;
      return 0u;
    };
    // Checks both directions, so a number that maps out of the model but not back into it fails
    // too.
    for (const auto& [name, number] : m.dwarf) {
      uint64_t dwarf = 0;
      uint32_t index = 0;
      EXPECT_TRUE(thread_state_map_reg_to_dwarf(&state, indexOf(name), &dwarf));
      EXPECT_EQ(dwarf, number) << name;
      EXPECT_TRUE(thread_state_map_dwarf_to_reg(&state, number, &index));
      EXPECT_EQ(index, indexOf(name));
    }
    for (const std::string& name : m.noDwarf) {
      uint64_t dwarf;
      EXPECT_FALSE(thread_state_map_reg_to_dwarf(&state, indexOf(name), &dwarf)) << name;
    }
    // Every register set, then the volatile ones cleared: the callee-saved remain.
    for (uint32_t i = 0; i < m.count; ++i) thread_state_set_reg(&state, i, 0x1'0000'0000u + i);
    thread_state_clear_volatile_regs(&state);
    // Set equality catches a register wrongly kept as well as one wrongly dropped. The program
    // counter and stack pointer are absent from `calleeSaved`, so clearing must drop them too.
    std::set<std::string> left;
    for (uint32_t i = 0; i < m.count; ++i) {
      if (thread_state_has_reg(&state, i)) left.insert(thread_state_reg_name(&state, i));
    }
    EXPECT_EQ(left, m.calleeSaved);
  }
  thread_state arm;
  thread_state_init(&arm, kCPUTypeARM);
  // The value needs 33 bits; the read below expects the top one gone, leaving 0x23456789.
  thread_state_set_reg(&arm, 3, 0x1'2345'6789u);
  EXPECT_EQ(thread_state_get_reg(&arm, 3), 0x2345'6789u);  // 32-bit registers

  thread_state none;
  EXPECT_EQ(thread_state_init(&none, kCPUTypeX86), frame_not_supported);
  uint64_t dwarf;
  EXPECT_FALSE(thread_state_map_dwarf_to_reg(&none, 0, reinterpret_cast<uint32_t*>(&dwarf)));
  EXPECT_STREQ(frame_status_message(3), "Corrupted frame");
  EXPECT_STREQ(frame_status_message(8), "Unhandled error code");
}

// Gives each machine register a value that encodes its own position in `gregs`, so two registers
// swapped in the conversion cannot go unnoticed. Index 0 is `rip`, for example, and must read
// 0x100 + REG_RIP.
TEST(ThreadState, FromAMachineContext) {
  ucontext_t uc;
  std::memset(&uc, 0, sizeof uc);
  for (int i = 0; i < NGREG; ++i) uc.uc_mcontext.gregs[i] = 0x100 + i;
  thread_state state;
  thread_state_from_mcontext(&state, &uc.uc_mcontext);
  const int expected[] = {REG_RIP, REG_RBP, REG_RSP, REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RDI, REG_RSI,
                          REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_EFL};
  for (uint32_t i = 0; i < 18; ++i) {
    EXPECT_TRUE(thread_state_has_reg(&state, i));
    EXPECT_EQ(thread_state_get_reg(&state, i), static_cast<uint64_t>(0x100 + expected[i])) << i;
  }
  // The pc in a machine context is the instruction itself, not the one after a call, so lookups
  // must not step back from it.
  EXPECT_FALSE(state.pc_is_return_address);
}

// ---------------------------------------------------------------------------
// Capturing the running thread, and the callee-saved registers

class OwnStack : public testing::Test {
 protected:
  // The list is filled by the sync, which therefore has to come before any walk that looks up
  // images.
  void SetUp() override {
    ASSERT_TRUE(image_list_init(&images, task_self()));
    image_list_sync(&images);
    cache = memory_cache_create();
  }
  void TearDown() override {
    memory_cache_destroy(cache);
    image_list_destroy(&images);
  }
  image_list images;
  memory_cache* cache = nullptr;
};

// The context `walkTwo` works on. It borrows the list, cache and readers, and receives copies of
// the frames, which outlive the cursor.
struct Frames {
  image_list* images;
  memory_cache* cache;
  const frame_reader* readers;
  uint32_t readerCount;
  thread_state states[8];
  int count = 0;
};

// Takes at most two frames: the first step returns the captured state itself, the second is the
// first one a reader produces. The result 42 lets the caller check that the capture passes the
// callback's return value through.
int walkTwo(thread_state* state, void* context) {
  auto* f = static_cast<Frames*>(context);
  frame_cursor cursor;
  frame_cursor_init(&cursor, task_self(), state, f->images, f->cache);
  while (f->count < 2 && frame_cursor_next_with_readers(&cursor, f->readers, f->readerCount) == frame_success) {
    f->states[f->count++] = cursor.current_frame;
  }
  return 42;
}

// Must point to a live `Frames` before `clobberAndCapture` runs, since that function has no
// parameter to receive it.
Frames* gFrames = nullptr;
uint64_t gCheckStack = 0;

// Zeroes every callee-saved register it may, so only unwinding brings the
// caller's values back, then captures its own registers.
__attribute__((noinline)) void clobberAndCapture() {
  // The clobber list makes the compiler save these registers on entry and restore them on return.
  // Those save slots are what the DWARF reader has to find, and without them the caller would get
  // zeroes back. A 32-bit xor clears the whole 64-bit register.
  asm volatile(
      "xorl %%ebx, %%ebx\n xorl %%r12d, %%r12d\n xorl %%r13d, %%r13d\n xorl %%r14d, %%r14d\n"
      "xorl %%r15d, %%r15d" ::
          : "rbx", "r12", "r13", "r14", "r15");
  EXPECT_EQ(capture_current_thread_state(walkTwo, gFrames), 42);
  asm volatile("");
}

// Walks one frame up from a function that has wiped the callee-saved registers, once with each
// reader. DWARF rules must bring every pattern back; frame pointers can recover only the frame
// pointer, the return address and the stack pointer, and must leave the others unknown.
TEST_F(OwnStack, CapturedStateUnwindsToTheCallersRegisters) {
  const frame_reader dwarf[] = {dwarf_frame_reader};
  const frame_reader framePointer[] = {frame_pointer_reader};
  struct Case {
    const char* name;
    const frame_reader* readers;
    bool restoresAll;
  };
  for (const Case& c : {Case{"DWARF", dwarf, true}, Case{"frame pointers", framePointer, false}}) {
    SCOPED_TRACE(c.name);
    Frames frames{&images, cache, c.readers, 1, {}, 0};
    gFrames = &frames;
    // Reset for each reader, so a value left by the previous round cannot satisfy the stack
    // pointer check.
    gCheckStack = 0;
    EXPECT_EQ(callee_saved_check(clobberAndCapture, &gCheckStack), 0);
    ASSERT_EQ(frames.count, 2);
    const thread_state& inner = frames.states[0];
    const thread_state& check = frames.states[1];
    EXPECT_FALSE(inner.pc_is_return_address);
    // One frame up is the check routine, right after its call, with its
    // stack pointer and its patterns.
    EXPECT_TRUE(check.pc_is_return_address);
    EXPECT_EQ(thread_state_get_reg(&check, kRegSP), gCheckStack);
    // DWARF number 6 is `rbp`. Both readers must restore it, as the frame-pointer chain holds it
    // too.
    EXPECT_EQ(thread_state_get_reg(&check, kRegFP), callee_saved_pattern(6));
    // Pairs of model index and DWARF number: `rbx` is index 4 but number 3, and `r12` to `r15` are
    // one index above their numbers.
    const std::pair<uint32_t, uint64_t> saved[] = {{4, 3}, {13, 12}, {14, 13}, {15, 14}, {16, 15}};
    int changedInside = 0;
    for (const auto& [index, dwarfNumber] : saved) {
      changedInside += thread_state_get_reg(&inner, index) != callee_saved_pattern(dwarfNumber);
      if (c.restoresAll) {
        EXPECT_EQ(thread_state_get_reg(&check, index), callee_saved_pattern(dwarfNumber)) << index;
      } else {
        // Unknown must be reported as unknown; carrying over the inner frame's value would pass
        // off a wiped register as the caller's.
        EXPECT_FALSE(thread_state_has_reg(&check, index)) << index;
      }
    }
    EXPECT_GT(changedInside, 0);  // so the values above came from where they were saved
  }
}

// The caches (lines, parsed entries, rules by pc) and the sampled table
// searches change nothing in a walk.
struct Walks {
  image_list* images;
  memory_cache* cache;
  // One list for each way of walking: 0 without a cache, 1 with an empty cache, 2 with the cache
  // filled by walk 1, 3 with an emptied cache and no table samples.
  std::vector<std::pair<uint64_t, uint64_t>> frames[4];  // pc, sp
};

// Makes all four walks from one captured state, so any difference comes from the lookups and not
// from the stack. The order matters: walk 2 relies on what walk 1 left in the cache, and walk 3
// comes last because it zeroes the sample counts in the shared image list and does not put them
// back.
int walkFourWays(thread_state* state, void* context) {
  auto* w = static_cast<Walks*>(context);
  memory_cache_clear(w->cache);
  for (int way = 0; way < 4; ++way) {
    if (way == 3) {  // no samples: the whole table is searched
      // Entries remembered from the earlier walks could otherwise answer without searching the
      // table at all.
      memory_cache_clear(w->cache);
      for (image_record* i = image_list_next(w->images, nullptr); i != nullptr; i = image_list_next(w->images, i)) {
        i->elf.table_sample_count = 0;
      }
    }
    frame_cursor cursor;
    frame_cursor_init(&cursor, task_self(), state, w->images, way == 0 ? nullptr : w->cache);
    while (frame_cursor_next(&cursor) == frame_success) {
      uint64_t pc = 0, sp = 0;
      frame_cursor_get_reg(&cursor, kRegPC, &pc);
      frame_cursor_get_reg(&cursor, kRegSP, &sp);
      w->frames[way].emplace_back(pc, sp);
    }
  }
  return 0;
}

// Puts `depth` + 1 frames of its own on the stack before walking, seven for a depth of 6, with the
// same return address repeated at different stack pointers.
__attribute__((noinline)) int recurseThenWalk(int depth, Walks* w) {
  if (depth == 0) return capture_current_thread_state(walkFourWays, w);
  int r = recurseThenWalk(depth - 1, w);
  // Makes `r` opaque to the optimizer after the call, which keeps the recursion from being turned
  // into a loop with a single frame.
  asm volatile("" : "+r"(r));
  return r + 1;
}

TEST_F(OwnStack, CachedAndUncachedWalksAgree) {
  Walks w{&images, cache, {}};
  recurseThenWalk(6, &w);
  // Four walks that all stopped at once would also agree, so a minimum depth is required first.
  ASSERT_GT(w.frames[0].size(), 10u);
  EXPECT_EQ(w.frames[1], w.frames[0]);  // a cold cache
  EXPECT_EQ(w.frames[2], w.frames[0]);  // everything remembered
  EXPECT_EQ(w.frames[3], w.frames[0]);
  // Clearing the cache restarts the miss count, so the misses compared here are those of the last
  // walk alone.
  EXPECT_GT(cache->hits, cache->misses);
}

int returnSeven(thread_state*, void*) { return 7; }
void captureOnly() { EXPECT_EQ(capture_current_thread_state(returnSeven, nullptr), 7); }

// Runs a capture whose callback does no unwinding, so a register lost here would be lost by the
// capture itself.
TEST(ThreadState, CaptureKeepsTheCalleeSavedRegisters) {
  uint64_t sp = 0;
  EXPECT_EQ(callee_saved_check(captureOnly, &sp), 0);
  EXPECT_NE(sp, 0u);
}

// ---------------------------------------------------------------------------
// The cursor's rules, with readers that hand out chosen frames

uint64_t gNextPc = 0;
int gReaderCalls = 0;

// Invents a caller: a copy of the current frame with the pc taken from `gNextPc` and the stack
// pointer 16 bytes higher, as for a real caller on a stack that grows down. Marking the pc as a
// return address is what makes the lookup address differ from it.
frame_status chosenPc(const task_memory*, image_list*, const thread_state* current, const thread_state*,
                      thread_state* next) {
  ++gReaderCalls;
  *next = *current;
  thread_state_set_reg(next, kRegPC, gNextPc);
  thread_state_set_reg(next, kRegSP, thread_state_get_reg(current, kRegSP) + 16);
  next->pc_is_return_address = true;
  return frame_success;
}

// Refuses every frame, to show which status the cursor returns when no reader can help.
frame_status noFrame(const task_memory*, image_list*, const thread_state*, const thread_state*, thread_state*) {
  return frame_not_supported;
}

TEST(FrameCursor, DepthZeroIsTheInitialStateAndLowPcsEndTheWalk) {
  thread_state state;
  thread_state_init(&state, kCPUTypeX86_64);
  thread_state_set_reg(&state, kRegPC, 0x401000);
  thread_state_set_reg(&state, kRegSP, 0x7ffc0000);
  frame_cursor cursor;
  ASSERT_EQ(frame_cursor_init(&cursor, task_self(), &state, nullptr), frame_success);
  const frame_reader chosen[] = {chosenPc};
  gReaderCalls = 0;
  ASSERT_EQ(frame_cursor_next_with_readers(&cursor, chosen, 1), frame_success);
  // The first step hands out the initial state without asking a reader.
  EXPECT_EQ(gReaderCalls, 0);
  uint64_t pc = 0, lookup = 0;
  EXPECT_EQ(frame_cursor_get_reg(&cursor, kRegPC, &pc), frame_success);
  EXPECT_EQ(frame_cursor_get_lookup_pc(&cursor, &lookup), frame_success);
  EXPECT_EQ(pc, 0x401000u);
  EXPECT_EQ(lookup, 0x401000u);
  EXPECT_EQ(frame_cursor_get_regcount(&cursor), 18u);
  EXPECT_STREQ(frame_cursor_get_regname(&cursor, 0), "rip");

  gNextPc = 0x4004;
  ASSERT_EQ(frame_cursor_next_with_readers(&cursor, chosen, 1), frame_success);
  EXPECT_EQ(frame_cursor_get_lookup_pc(&cursor, &lookup), frame_success);
  EXPECT_EQ(lookup, 0x4003u);  // a return address is looked up one byte back
  // 0x4004 was accepted above, while 0x4000 ends the walk. The refused frame is not counted: depth
  // stays at 2, one for the initial state and one for 0x4004.
  gNextPc = 0x4000;
  EXPECT_EQ(frame_cursor_next_with_readers(&cursor, chosen, 1), frame_no_frames);
  EXPECT_EQ(cursor.depth, 2u);

  // The default readers without an image list: only frame pointers (none here).
  EXPECT_EQ(frame_cursor_next(&cursor), frame_corrupt);
  const frame_reader none[] = {noFrame};
  EXPECT_EQ(frame_cursor_next_with_readers(&cursor, none, 1), frame_not_supported);
  EXPECT_EQ(frame_cursor_next_with_readers(&cursor, none, 0), frame_invalid_argument);
}

// Frames laid out by hand: [saved frame pointer, return address] pairs.
TEST(FrameCursor, FramePointerChains) {
  uint64_t stack[16] = {};
  // The address of word `i`, to build frame pointers that lead into the array.
  auto at = [&](int i) { return reinterpret_cast<uint64_t>(&stack[i]); };
  const frame_reader fp[] = {frame_pointer_reader};

  struct Case {
    const char* name;
    uint32_t cpu;
    // Chain: stack[2] -> stack[6] -> <next of stack[6]>.
    uint64_t nextOfSecond;
    // Expected status of each call, beginning with the initial state. A bad saved frame pointer
    // still lets its own frame through and fails one step later, when it is followed.
    std::vector<frame_status> steps;
  };
  const Case cases[] = {
      {"ends at a zero frame pointer",
       kCPUTypeX86_64,
       0,
       {frame_success, frame_success, frame_success, frame_no_frames}},
      {"a frame pointer going down", kCPUTypeX86_64, 0, {frame_success, frame_success, frame_success, frame_corrupt}},
      {"a frame pointer naming itself",
       kCPUTypeX86_64,
       0,
       {frame_success, frame_success, frame_success, frame_corrupt}},
      {"a frame pointer into nothing", kCPUTypeARM64, 0, {frame_success, frame_success, frame_success, frame_corrupt}},
  };
  // Mapped without access rights, so the address is certain to be unreadable and nothing else can
  // be placed there during the test.
  void* hole = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    std::memset(stack, 0, sizeof stack);
    stack[2] = at(6);
    stack[3] = 0x401111;
    // Picks the second link by the case's position, so reordering `cases` means changing this line
    // too: 0 ends the chain, `at(1)` lies below the current frame, `at(6)` points to itself, and
    // `hole` cannot be read.
    stack[6] = k == 0 ? 0 : k == 1 ? at(1) : k == 2 ? at(6) : reinterpret_cast<uint64_t>(hole);
    stack[7] = 0x402222;
    thread_state state;
    thread_state_init(&state, c.cpu);
    thread_state_set_reg(&state, kRegPC, 0x400000);
    thread_state_set_reg(&state, kRegFP, at(2));
    thread_state_set_reg(&state, kRegSP, at(0));
    frame_cursor cursor;
    frame_cursor_init(&cursor, task_self(), &state, nullptr);
    std::vector<frame_status> got;
    // Allows one step more than expected, so a walk that fails to stop gives a longer list and a
    // mismatch instead of being cut off at the right length.
    for (size_t i = 0; i < c.steps.size() + 1; ++i) {
      frame_status st = frame_cursor_next_with_readers(&cursor, fp, 1);
      got.push_back(st);
      if (st != frame_success) break;
      // Depth 2 is the first frame that came from the reader.
      if (cursor.depth == 2) {
        // After a frame-pointer step only pc and fp are known (and sp on x86-64).
        uint64_t pc, sp;
        EXPECT_EQ(frame_cursor_get_reg(&cursor, kRegPC, &pc), frame_success);
        EXPECT_EQ(pc, 0x401111u);
        if (c.cpu == kCPUTypeX86_64) {
          EXPECT_EQ(frame_cursor_get_reg(&cursor, kRegSP, &sp), frame_success);
          // The pair at `at(2)` takes two words, so the caller's stack pointer is `at(2)` + 16
          // bytes, which is `at(4)`.
          EXPECT_EQ(sp, at(4));
          EXPECT_EQ(frame_cursor_get_reg(&cursor, 4, &sp), frame_not_supported);
        } else {
          // The ARM64 calling convention does not fix where in the frame the pair sits, so the
          // caller's stack pointer cannot be derived from it.
          EXPECT_EQ(frame_cursor_get_reg(&cursor, kRegSP, &sp), frame_not_supported);
        }
      }
    }
    EXPECT_EQ(got, c.steps);
  }
  munmap(hole, 4096);
}

// A stack pointer and frame pointer into unmapped memory: every reader says
// why it cannot go on; nothing faults.
TEST_F(OwnStack, UnmappedStackEndsTheWalkWithAStatus) {
  void* hole = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(hole, MAP_FAILED);
  // The start of the second page, which leaves unreadable memory on both sides of the stack
  // pointer and above the frame pointer.
  uint64_t h = reinterpret_cast<uint64_t>(hole) + 4096;
  thread_state state;
  thread_state_init(&state, kCPUTypeX86_64);
  // A pc inside a function with a real frame description.
  thread_state_set_reg(&state, kRegPC, reinterpret_cast<uint64_t>(&clobberAndCapture) + 4);
  thread_state_set_reg(&state, kRegSP, h);
  thread_state_set_reg(&state, kRegFP, h + 64);
  frame_cursor cursor;
  frame_cursor_init(&cursor, task_self(), &state, &images, cache);
  ASSERT_EQ(frame_cursor_next(&cursor), frame_success);
  frame_status st = frame_cursor_next(&cursor);
  // Either status is a proper end; the test only rules out success and other errors.
  EXPECT_TRUE(st == frame_corrupt || st == frame_no_frames) << st;
  munmap(hole, 8192);
}

// ---------------------------------------------------------------------------
// The memory cache answers as the checked reads do.

TEST(MemoryCache, ReadsLikeCheckedReads) {
  long page = sysconf(_SC_PAGESIZE);
  auto* region = static_cast<uint8_t*>(
      mmap(nullptr, static_cast<size_t>(page) * 3, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  // Neighbouring bytes differ, so a read from a slightly wrong offset shows up. The fill has to
  // come before the next two calls take pages away.
  for (long i = 0; i < page * 2; ++i) region[i] = static_cast<uint8_t>(i * 7);
  // Leaves three kinds of page in a row: readable, mapped without access, and unmapped.
  mprotect(region + page, static_cast<size_t>(page), PROT_NONE);
  munmap(region + 2 * page, static_cast<size_t>(page));
  uint64_t base = reinterpret_cast<uint64_t>(region);

  memory_cache* cache = memory_cache_create();
  ASSERT_NE(cache, nullptr);
  // Both views read the same task and differ only in the cache, so the direct one serves as the
  // reference.
  task_memory cached = {task_self(), cache};
  task_memory direct = {task_self(), nullptr};
  struct Case {
    int64_t offset;
    uint64_t length;
  };
  // The edges matter most: `page - 8` ends exactly at the last readable byte, while `page - 4` has
  // four readable bytes followed by four unreadable ones. The last case reads a whole page.
  for (const Case& c : {Case{0, 8}, Case{100, 300}, Case{page - 8, 8}, Case{page - 4, 8}, Case{page + 8, 8},
                        Case{2 * page, 4}, Case{0, static_cast<uint64_t>(page)}}) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> a(c.length), b(c.length);
    async_status sa = task_memory_read(&cached, base, c.offset, a.data(), c.length);
    async_status sb = task_memory_read(&direct, base, c.offset, b.data(), c.length);
    EXPECT_EQ(sa, sb);
    // After a failed read only the status has to match; the buffers are not compared.
    if (sa == status_ok) {
      EXPECT_EQ(a, b);
    }
  }
  // An empty read succeeds even at an unreadable address and with a null buffer.
  EXPECT_EQ(task_memory_read(&cached, base + page + 8, 0, nullptr, 0), status_ok);
  // Eight bytes from here would run past the top of the address space, and the wrapped range must
  // be refused.
  EXPECT_EQ(task_memory_read(&cached, UINT64_MAX - 2, 0, region, 8), status_no_memory);
  uint64_t before = cache->misses;
  uint64_t word;
  task_memory_read(&cached, base, 16, &word, 8);
  EXPECT_EQ(cache->misses, before);  // the line is there already
  memory_cache_clear(cache);
  task_memory_read(&cached, base, 16, &word, 8);
  // Clearing drops the lines and restarts the count; one miss also shows that these eight bytes
  // lie within a single line.
  EXPECT_EQ(cache->misses, 1u);
  memory_cache_destroy(cache);
  // Just two pages, as the third was unmapped above.
  munmap(region, static_cast<size_t>(page) * 2);
}

}  // namespace
