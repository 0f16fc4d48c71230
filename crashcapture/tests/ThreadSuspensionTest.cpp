/*
 * Checks that the suspension stops the process's other threads, describes each in a slot and lets
 * them go again. Each test brings threads into a known state, calls thread_suspend_all, copies
 * what it needs into locals, calls thread_resume_all and only then compares. That order matters,
 * because a failing check may allocate, and a parked thread may hold the allocator's lock. The
 * tests use the same shared suspension and cover threads that are running, one that blocks the
 * signal and one that stopped itself in a handler.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Helpers.h"
#include "crashcapture/FrameCursor.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/ThreadSuspension.h"
#include "testsupport/Waiting.h"

namespace {

using namespace cx;

// The kernel's thread id, which the tests compare with the tid in a slot; a pthread_t would not
// match it.
pid_t gettidNow() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until pred holds, spinning: no lock, so it works while threads are parked.
template <class Pred>
bool spinUntil(Pred pred, std::chrono::milliseconds timeout = waiting::kTimeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

constexpr int kBusy = 8;
// Relaxed access is enough for the flag and the counters: they show progress and order no other
// data.
std::atomic<bool> gStop{false};
std::atomic<uint64_t> gCounters[kBusy];

// Kept out of line so that it has a frame and a symbol of its own, which the walk is checked
// against.
__attribute__((noinline)) void spin(int i) {
  while (!gStop.load(std::memory_order_relaxed)) gCounters[i].fetch_add(1, std::memory_order_relaxed);
}

TEST(ThreadSuspension, ParksBusyThreadsWalksThemAndLetsThemGo) {
  thread_suspension* s = thread_suspension_shared();
  ASSERT_NE(s, nullptr);
  image_list images;
  ASSERT_TRUE(image_list_init(&images, task_self()));
  image_list_sync(&images);
  memory_cache* cache = memory_cache_create();
  // Cleared before any thread starts, or spin() would return at once.
  gStop = false;
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes its own element and the vector never moves.
  std::vector<pid_t> tids(kBusy);
  std::atomic<int> started{0};
  for (int i = 0; i < kBusy; ++i) {
    gCounters[i] = 0;
    threads.emplace_back([i, &tids, &started] {
      // Stored before started is raised, so once the test sees started == kBusy it can read all
      // the tids without a lock.
      tids[i] = gettidNow();
      started.fetch_add(1);
      spin(i);
    });
  }
  ASSERT_TRUE(spinUntil([&] { return started == kBusy; }));
  image_list_sync(&images);  // the threads' stacks are no images, but their libraries may be new

  // While the threads are parked nothing may allocate: results go to fixed arrays.
  constexpr int kMaxThreads = 64, kMaxFrames = 32;
  pid_t seen[kMaxThreads] = {};
  thread_slot_state states[kMaxThreads] = {};
  uint64_t lookups[kMaxThreads][kMaxFrames] = {};
  int frameCounts[kMaxThreads] = {};
  frame_status ends[kMaxThreads] = {};
  uint64_t before[kBusy], after[kBusy];

  ASSERT_EQ(thread_suspend_all(s, 10'000'000'000), status_ok);
  // Read once before the walks and again after them, both while parked; equal values show that no
  // busy thread ran in between.
  for (int i = 0; i < kBusy; ++i) before[i] = gCounters[i].load();
  uint32_t count = thread_suspension_count(s);
  for (uint32_t i = 0; i < count && i < kMaxThreads; ++i) {
    const thread_slot* t = thread_suspension_slot(s, i);
    seen[i] = t->tid;
    states[i] = thread_slot_get_state(t);
    frame_cursor cursor;
    // A thread skipped here keeps a frame count of 0, so a busy one fails the search for spin()
    // below.
    if (frame_cursor_thread_init(&cursor, task_self(), t, &images, cache) != frame_success) continue;
    frame_status st;
    // The cursor steps before the count is tested, so a stack of exactly 32 frames still reaches
    // its end status on the 33rd step. A deeper one leaves frame_success in st and fails the later
    // check.
    while ((st = frame_cursor_next(&cursor)) == frame_success && frameCounts[i] < kMaxFrames) {
      frame_cursor_get_lookup_pc(&cursor, &lookups[i][frameCounts[i]++]);
    }
    ends[i] = st;
  }
  for (int i = 0; i < kBusy; ++i) after[i] = gCounters[i].load();
  thread_resume_all(s);

  int parked = 0, writers = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The calling thread has a slot too, marked as the writer and not parked.
    if (seen[i] == gettidNow()) {
      ++writers;
      EXPECT_EQ(states[i], slot_writer);
      continue;
    }
    auto busy = std::find(tids.begin(), tids.end(), seen[i]);
    // Threads that this test did not start are ignored.
    if (busy == tids.end()) continue;
    SCOPED_TRACE(busy - tids.begin());
    EXPECT_EQ(states[i], slot_parked);
    ++parked;
    // The walk passes through spin() (an unoptimised build may stop the
    // thread in an atomic's member function) and ends cleanly at the
    // thread's first frame.
    bool inSpin = false;
    for (int f = 0; f < frameCounts[i] && f < 4; ++f) {
      crashtest::Found symbol;
      image_record* image = image_list_image_for_address(&images, lookups[i][f]);
      if (image != nullptr) image_find_symbol_by_pc(image, lookups[i][f], crashtest::remember, &symbol);
      inSpin = inSpin || symbol.address == reinterpret_cast<uint64_t>(&spin);
    }
    EXPECT_TRUE(inSpin);
    EXPECT_EQ(ends[i], frame_no_frames);
  }
  EXPECT_EQ(parked, kBusy);
  EXPECT_EQ(writers, 1);
  for (int i = 0; i < kBusy; ++i) EXPECT_EQ(before[i], after[i]) << "thread " << i << " ran while parked";
  for (int i = 0; i < kBusy; ++i) {
    // Passing the parked value proves that each thread was released, so gStop may be set only
    // after this.
    EXPECT_TRUE(spinUntil([&] { return gCounters[i].load() > after[i]; })) << "thread " << i << " stays parked";
  }
  gStop = true;
  for (std::thread& t : threads) t.join();
  memory_cache_destroy(cache);
  image_list_destroy(&images);
}

TEST(ThreadSuspension, AThreadThatBlocksTheSignalIsGivenUpAndGoesOnLater) {
  thread_suspension* s = thread_suspension_shared();
  ASSERT_NE(s, nullptr);
  waiting::Gate blocked, unblock;
  std::atomic<bool> done{false};
  // Plain, because it is written before blocked opens and read after the wait on it.
  pid_t tid = 0;
  std::thread t([&] {
    tid = gettidNow();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, s->signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    blocked.open();
    unblock.wait();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the late signal arrives: its handler must not park
    done = true;
  });
  ASSERT_TRUE(blocked.wait());

  auto start = std::chrono::steady_clock::now();
  // The limit is in nanoseconds: 30'000'000 is the 30 ms checked below. The call still returns
  // status_ok; the thread that did not answer is reported in its slot.
  ASSERT_EQ(thread_suspend_all(s, 30'000'000), status_ok);
  auto waited = std::chrono::steady_clock::now() - start;
  // Both start with values the checks reject, so a missing slot fails the test.
  thread_slot_state state = slot_free;
  frame_status registers = frame_success;
  for (uint32_t i = 0; i < thread_suspension_count(s); ++i) {
    const thread_slot* slot = thread_suspension_slot(s, i);
    if (slot->tid != tid) continue;
    state = thread_slot_get_state(slot);
    thread_state st;
    registers = thread_state_from_thread(&st, slot);
  }
  thread_resume_all(s);

  EXPECT_EQ(state, slot_timed_out);
  EXPECT_EQ(registers, frame_internal);
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_LT(waited, std::chrono::seconds(5));
  unblock.open();
  // The pending signal is delivered before the unblocking call returns, so done becomes true only
  // if the handler came back.
  EXPECT_TRUE(spinUntil([&] { return done.load(); }));
  t.join();
}

// A thread that stops itself in a signal handler (as a crash handler hands
// its context to a writing thread) is counted as parked, with its context.
struct SelfStop {
  thread_suspension* suspension;
  int pipe[2];
  greg_t rip;
};
// A signal handler takes no argument of the caller's, so it finds the test's data here.
SelfStop* gSelfStop = nullptr;

void stopSelf(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  gSelfStop->rip = uc->uc_mcontext.gregs[REG_RIP];
  // The slot is claimed before the byte is sent, so the test cannot begin suspending too early.
  // Without a slot the byte is 0 and the thread does not wait.
  thread_slot* slot = thread_park_prepare(gSelfStop->suspension, &uc->uc_mcontext);
  char byte = slot != nullptr ? 1 : 0;
  (void)!write(gSelfStop->pipe[1], &byte, 1);
  if (slot != nullptr) thread_park_wait(gSelfStop->suspension, slot);
}

TEST(ThreadSuspension, ASelfStoppedThreadCountsAsParked) {
  thread_suspension* s = thread_suspension_shared();
  ASSERT_NE(s, nullptr);
  SelfStop stop{s, {-1, -1}, 0};
  ASSERT_EQ(pipe(stop.pipe), 0);
  gSelfStop = &stop;
  struct sigaction action = {}, previous;
  action.sa_sigaction = stopSelf;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &action, &previous);
  pid_t tid = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = gettidNow();
    raise(SIGUSR1);
    done = true;
  });
  pollfd p = {stop.pipe[0], POLLIN, 0};
  // Waits at most ten seconds, so a handler that never ran fails the test instead of hanging it in
  // read.
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  char byte = 0;
  ASSERT_EQ(read(stop.pipe[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1);

  ASSERT_EQ(thread_suspend_all(s, 1'000'000'000), status_ok);
  thread_slot_state state = slot_free;
  uint64_t pc = 0;
  for (uint32_t i = 0; i < thread_suspension_count(s); ++i) {
    const thread_slot* slot = thread_suspension_slot(s, i);
    if (slot->tid != tid) continue;
    state = thread_slot_get_state(slot);
    thread_state st;
    if (thread_state_from_thread(&st, slot) == frame_success) pc = thread_state_get_reg(&st, kRegPC);
  }
  // Sampled before the resume, after which the thread may finish at any moment.
  bool stillStopped = !done.load();
  thread_resume_all(s);

  EXPECT_EQ(state, slot_parked);
  // The slot must hold the code that the signal interrupted, not a place inside the handler.
  EXPECT_EQ(pc, static_cast<uint64_t>(stop.rip));
  EXPECT_TRUE(stillStopped);
  EXPECT_TRUE(spinUntil([&] { return done.load(); }));
  t.join();
  sigaction(SIGUSR1, &previous, nullptr);
  close(stop.pipe[0]);
  close(stop.pipe[1]);
}

}  // namespace
