// A whole walk of another process's stack, compared with eu-stack's.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers.h"
#include "crashcapture/FrameCursor.h"
#include "crashcapture/ImageList.h"

namespace {

using namespace cx;

using Relay = int (*)(int (*)(int), int);
// Set from dlsym before the fork, so the child inherits the pointer and climb() can call through
// it.
Relay gRelay = nullptr;
int gComparisons = 0;
constexpr int kValues = 6;

// The empty asm after raise keeps that call from being the last thing done, so the compiler cannot
// turn it into a jump and drop this frame from the stack.
__attribute__((noinline)) void stopHere() {
  raise(SIGSTOP);
  asm volatile("");
}

// Stops at a comparison that libc's sort makes (an address sanitizer first
// compares each neighbouring pair itself: kValues - 1 calls).
int compareInts(const void* a, const void* b) {
  // Testing for equality makes the stop happen once, at call 6: a sanitizer's five calls pass
  // first, and the sixth comes from inside libc's sort.
  if (++gComparisons == kValues) stopHere();
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline)) int sortSome(int) {
  int values[kValues] = {4, 6, 2, 5, 3, 1};
  qsort(values, kValues, sizeof values[0], compareInts);
  return values[0];
}

// Down through the library twice, then into libc's qsort, whose comparator stops.
__attribute__((noinline)) int climb(int level) {
  // climb(2) goes through trail_relay with level 1, then 0, and here a third time to reach
  // sortSome. Adding one after each call rules out tail calls, which would remove frames from the
  // walk.
  if (level == 0) return gRelay(sortSome, 0) + 1;
  return gRelay(climb, level - 1) + 1;
}

std::vector<uint64_t> euStack(pid_t pid) {
  std::vector<uint64_t> pcs;
  std::istringstream in(crashtest::run("eu-stack -q -1 -p " + std::to_string(pid) + " 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    // Frame lines start with '#', as in "#0 0x7f..."; the process and thread headings are skipped.
    if (line.size() < 4 || line[0] != '#') continue;
    std::istringstream words(line);
    std::string number, address;
    words >> number >> address;
    pcs.push_back(std::stoull(address, nullptr, 16));
  }
  return pcs;
}

// The stopped child's registers, read through ptrace.
bool registersOf(pid_t pid, thread_state* state) {
  // PTRACE_SEIZE attaches without stopping the target, so an interrupt and a wait must follow
  // before its registers can be read.
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return false;
  ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
  int status = 0;
  waitpid(pid, &status, __WALL);
  user_regs_struct r;
  bool ok = ptrace(PTRACE_GETREGS, pid, nullptr, &r) == 0;
  if (ok) {
    greg_t g[NGREG] = {};
    g[REG_RIP] = static_cast<greg_t>(r.rip), g[REG_RBP] = static_cast<greg_t>(r.rbp);
    g[REG_RSP] = static_cast<greg_t>(r.rsp), g[REG_RAX] = static_cast<greg_t>(r.rax);
    g[REG_RBX] = static_cast<greg_t>(r.rbx), g[REG_RCX] = static_cast<greg_t>(r.rcx);
    g[REG_RDX] = static_cast<greg_t>(r.rdx), g[REG_RDI] = static_cast<greg_t>(r.rdi);
    g[REG_RSI] = static_cast<greg_t>(r.rsi), g[REG_R8] = static_cast<greg_t>(r.r8);
    g[REG_R9] = static_cast<greg_t>(r.r9), g[REG_R10] = static_cast<greg_t>(r.r10);
    g[REG_R11] = static_cast<greg_t>(r.r11), g[REG_R12] = static_cast<greg_t>(r.r12);
    g[REG_R13] = static_cast<greg_t>(r.r13), g[REG_R14] = static_cast<greg_t>(r.r14);
    g[REG_R15] = static_cast<greg_t>(r.r15), g[REG_EFL] = static_cast<greg_t>(r.eflags);
    thread_state_from_gregs(state, g);
  }
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return ok;
}

TEST(StackWalk, ThroughALibraryAndLibcEqualsEuStack) {
  // Loaded before the fork, so the library is mapped at the same address in the child and gRelay
  // is valid there.
  void* library = dlopen(CRASHCAPTURE_TESTLIB, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  gRelay = reinterpret_cast<Relay>(dlsym(library, "trail_relay"));
  ASSERT_NE(gRelay, nullptr);
  image_list images;
  ASSERT_TRUE(image_list_init(&images, task_self()));
  image_list_sync(&images);  // the child has the same images at the same places

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    climb(2);
    _exit(0);
  }
  int status = 0;
  // WUNTRACED makes the wait return when the child stops, not just when it ends.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  // A process can have one tracer at a time, so eu-stack finishes before registersOf() attaches.
  // The child stays stopped, so both see the same stack.
  std::vector<uint64_t> expected = euStack(child);
  thread_state state;
  bool haveRegisters = registersOf(child, &state);
  std::vector<uint64_t> ours;
  int libcFrames = 0;
  frame_status end = frame_success;
  if (haveRegisters) {
    memory_cache* cache = memory_cache_create();
    frame_cursor cursor;
    frame_cursor_init(&cursor, child, &state, &images, cache);
    uint64_t pc;
    // The limit of 256 ends a walk that never finishes; end is then still frame_success and the
    // check for frame_no_frames fails.
    while (ours.size() < 256 && (end = frame_cursor_next(&cursor)) == frame_success) {
      frame_cursor_get_reg(&cursor, kRegPC, &pc);
      ours.push_back(pc);
      image_record* image = image_list_image_for_address(&images, pc);
      if (image != nullptr && std::string(image->name).find("/libc.so") != std::string::npos) ++libcFrames;
    }
    memory_cache_destroy(cache);
  }
  // The child is killed and reaped before the assertions below, which may leave the test early.
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  image_list_destroy(&images);
  dlclose(library);

  ASSERT_TRUE(haveRegisters) << "ptrace refused";
  // If eu-stack fails, euStack() returns an empty vector; this keeps two empty walks from counting
  // as equal.
  ASSERT_GT(expected.size(), 10u) << "eu-stack gave no stack";
  EXPECT_EQ(end, frame_no_frames);
  EXPECT_EQ(ours, expected);
  // libc's own sort (no frame pointers) is on the stack, below its comparator:
  // more libc frames than raise's two and the two that start the program.
  EXPECT_GE(libcFrames, 6);
}

}  // namespace
