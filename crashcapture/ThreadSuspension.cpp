/*
 * Stops the other threads of the process by signal and collects their registers in slots, one
 * session at a time. A session runs from thread_suspend_all, which lists the threads, signals them
 * and waits, to thread_resume_all, which must follow before the next. Writer and handlers share no
 * lock: each slot's word holds session and state, and compare-exchange on it decides who wins when
 * an answer meets a time-out. Each thread that parks also bumps the answered counter, the futex
 * the writer sleeps on. Threads that stop themselves use the separate prepared slots, whose
 * registers are copied into the session's slots.
 */
#include "crashcapture/ThreadSuspension.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace cx {

namespace {

constexpr uint32_t kCapacity = 4096;
// The session shares a 32-bit word with the 8 state bits, which leaves it 24 bits.
constexpr uint32_t kMaxSession = (1u << 24) - 1;
// How long the writer waits, after the time-out, for a thread that was caught
// in the middle of storing its registers.
constexpr uint64_t kParkingGraceNs = 50'000'000;

std::atomic<thread_suspension*> gShared{nullptr};

// Session 5 in state slot_parked (3) gives 0x503; state_of takes back 3 and session_of 5.
// Comparing whole words therefore tells apart the same state in two sessions.
uint32_t make_word(uint32_t session, uint32_t state) { return (session << 8) | state; }
uint32_t state_of(uint32_t word) { return word & 0xFF; }
uint32_t session_of(uint32_t word) { return word >> 8; }

std::atomic_ref<uint32_t> word_of(thread_slot* slot) { return std::atomic_ref<uint32_t>(slot->word); }
uint32_t load_word(const thread_slot* slot) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot->word)).load(std::memory_order_acquire);
}
std::atomic_ref<pid_t> tid_of(thread_slot* slot) { return std::atomic_ref<pid_t>(slot->tid); }

pid_t gettid_raw() { return static_cast<pid_t>(syscall(SYS_gettid)); }
pid_t getpid_raw() { return static_cast<pid_t>(syscall(SYS_getpid)); }

void futex_wait(uint32_t* address, uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}
void futex_wake(uint32_t* address, int count) {
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

uint64_t now_ns() {
  timespec ts = {0, 0};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// FUTEX_WAIT takes a time span, not a point in time: 1'500'000'000 ns becomes 1 s and 500'000'000
// ns.
timespec relative(uint64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000u);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000u);
  return ts;
}

void copy_gregs(greg_t* to, const greg_t* from) {
  for (int i = 0; i < NGREG; ++i) to[i] = from[i];
}

// Waits on the slot while its word holds value.
void wait_while(thread_slot* slot, uint32_t value) {
  while (word_of(slot).load(std::memory_order_acquire) == value) futex_wait(&slot->word, value, nullptr);
}

// Handler of the reserved signal: park in the slot the writer prepared for
// this thread, unless the writer has given up on it (or never asked).
void park_from_signal(thread_suspension* s, const ucontext_t* uc) {
  pid_t tid = gettid_raw();
  // Pairs with the release store of count in add_slot, so a slot below count already has its tid
  // and word.
  uint32_t count = std::atomic_ref<uint32_t>(s->count).load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && i < s->capacity; ++i) {
    thread_slot* slot = &s->slots[i];
    uint32_t w = word_of(slot).load(std::memory_order_acquire);
    if (state_of(w) != slot_signalled || tid_of(slot).load(std::memory_order_relaxed) != tid) continue;
    uint32_t session = session_of(w);
    // The writer's time-out tries to change the same word, and only one of the two exchanges
    // succeeds. If this one fails, the slot was given up and the thread must not touch its
    // registers.
    if (!word_of(slot).compare_exchange_strong(w, make_word(session, slot_parking))) return;
    copy_gregs(slot->gregs, uc->uc_mcontext.gregs);
    uint32_t parking = make_word(session, slot_parking);
    uint32_t parked = make_word(session, slot_parked);
    if (!word_of(slot).compare_exchange_strong(parking, parked)) return;  // given up meanwhile
    // Counted only after the word says parked, so a writer that sees the new count also finds the
    // slot finished.
    std::atomic_ref<uint32_t>(s->answered).fetch_add(1);
    futex_wake(&s->answered, 1);
    // Compares the whole word, session included. If the release comes before the wait starts, the
    // kernel sees a different value and the call returns at once.
    wait_while(slot, parked);
    return;
  }
}

void park_handler(int, siginfo_t*, void* context) {
  // The signal can land between a failed call and the interrupted code's look at errno, and the
  // system calls made here may overwrite it.
  int saved = errno;
  thread_suspension* s = gShared.load(std::memory_order_acquire);
  if (s != nullptr && context != nullptr) park_from_signal(s, static_cast<const ucontext_t*>(context));
  errno = saved;
}

// The mapping arrives zero-filled, so each slot starts as slot_free in session 0. A failure undoes
// the steps taken before it and gives null.
thread_suspension* create_shared() {
  static thread_suspension storage;
  thread_suspension* s = &storage;
  uint64_t bytes = uint64_t{kCapacity} * sizeof(thread_slot);
  void* slots = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (slots == MAP_FAILED) return nullptr;
  s->slots = static_cast<thread_slot*>(slots);
  s->capacity = kCapacity;
  s->signal = SIGRTMAX - 2;
  // Published before the handler is installed, so that a signal arriving right after sigaction
  // finds the slots.
  gShared.store(s, std::memory_order_release);
  struct sigaction action = {};
  action.sa_sigaction = park_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  // Blocks the other signals that can be blocked while the handler runs, so a parked thread does
  // not wander off into another handler.
  sigfillset(&action.sa_mask);
  if (sigaction(s->signal, &action, nullptr) != 0) {
    gShared.store(nullptr, std::memory_order_release);
    munmap(slots, bytes);
    return nullptr;
  }
  return s;
}

// Appends a slot for tid; null when the slots are used up.
thread_slot* add_slot(thread_suspension* s, pid_t tid, uint32_t word) {
  if (s->count >= s->capacity) {
    ++s->overflow;
    return nullptr;
  }
  // Fill the slot first and raise count last: a handler searches only below count and must not
  // meet a half-made slot.
  thread_slot* slot = &s->slots[s->count];
  tid_of(slot).store(tid, std::memory_order_relaxed);
  word_of(slot).store(word, std::memory_order_release);
  std::atomic_ref<uint32_t>(s->count).store(s->count + 1, std::memory_order_release);
  return slot;
}

// Looks for session 0 in state slot_parked, so a slot still being filled or already released does
// not match.
const thread_slot* prepared_for(thread_suspension* s, pid_t tid) {
  for (thread_slot& p : s->prepared) {
    if (load_word(&p) == make_word(0, slot_parked) && tid_of(&p).load(std::memory_order_relaxed) == tid) return &p;
  }
  return nullptr;
}

// Parses a directory entry's name as a thread id; 0 for "." and "..".
pid_t parse_tid(const char* name) {
  pid_t tid = 0;
  for (const char* c = name; *c != 0; ++c) {
    // The bound is tested before multiplying: at most 100'000'000 goes on, giving at most
    // 1'000'000'009, which still fits pid_t. A single character that is no digit makes the whole
    // name 0.
    if (*c < '0' || *c > '9' || tid > 100'000'000) return 0;
    tid = tid * 10 + (*c - '0');
  }
  return tid;
}

// Layout of the records getdents64 writes. The name runs on past the one declared character, and
// d_reclen leads to the next record.
struct dirent64_header {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Signals one listed thread (or records it as the writer or a prepared one).
// Returns true when a signal went out.
bool take_thread(thread_suspension* s, pid_t tid, uint32_t session) {
  // The writer must not signal itself: it would park in its own handler with nobody left to
  // release it.
  if (tid == s->writer) {
    add_slot(s, tid, make_word(session, slot_writer));
    return false;
  }
  if (const thread_slot* prepared = prepared_for(s, tid)) {
    // Starts as parking and turns parked only after the copy, so that parked means the registers
    // are there.
    thread_slot* slot = add_slot(s, tid, make_word(session, slot_parking));
    if (slot != nullptr) {
      copy_gregs(slot->gregs, prepared->gregs);
      word_of(slot).store(make_word(session, slot_parked), std::memory_order_release);
    }
    return false;
  }
  // The slot must stand before the signal goes out, because the handler finds its place by state
  // and tid. Without a slot the thread is not signalled and runs on.
  thread_slot* slot = add_slot(s, tid, make_word(session, slot_signalled));
  if (slot == nullptr) return false;
  if (syscall(SYS_tgkill, getpid_raw(), tid, s->signal) != 0) {
    uint32_t w = make_word(session, slot_signalled);
    // No signal went out, so no answer will come; returning false keeps this thread out of the
    // number the writer waits for.
    word_of(slot).compare_exchange_strong(w, make_word(session, slot_gone));
    return false;
  }
  return true;
}

}  // namespace

// The result of the first call is kept, null included: a failed setup is not tried again.
thread_suspension* thread_suspension_shared() {
  static thread_suspension* shared = create_shared();
  return shared;
}

async_status thread_suspend_all(thread_suspension* s, uint64_t timeout_ns) {
  // After 2^24 - 1 the numbers start again at 1, since 0 belongs to the prepared slots and to the
  // time between sessions.
  uint32_t session = s->last_session >= kMaxSession ? 1 : s->last_session + 1;
  s->last_session = session;
  std::atomic_ref<uint32_t>(s->session).store(session, std::memory_order_release);
  // Set before the listing starts, because take_thread compares each tid with it.
  s->writer = gettid_raw();
  s->overflow = 0;
  std::atomic_ref<uint32_t>(s->answered).store(0, std::memory_order_release);
  std::atomic_ref<uint32_t>(s->count).store(0, std::memory_order_release);

  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) {
    add_slot(s, s->writer, make_word(session, slot_writer));
    return status_internal;
  }
  uint32_t signalled = 0;
  alignas(8) char buffer[2048];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64_header*>(buffer + at);
      // A record of length 0 would leave the position unchanged and the loop would not end.
      if (entry->d_reclen == 0) break;
      pid_t tid = parse_tid(entry->d_name);
      if (tid != 0 && take_thread(s, tid, session)) ++signalled;
      at += entry->d_reclen;
    }
  }
  syscall(SYS_close, fd);

  // The end is fixed once; each wake-up then waits only for what is left, so many answers cannot
  // stretch the time-out.
  uint64_t deadline = now_ns() + timeout_ns;
  for (;;) {
    uint32_t seen = std::atomic_ref<uint32_t>(s->answered).load(std::memory_order_acquire);
    if (seen >= signalled) break;
    uint64_t now = now_ns();
    if (now >= deadline) break;
    timespec left = relative(deadline - now);
    // Sleeps only while answered still equals seen. An answer that came after the load makes the
    // call return at once instead of being missed.
    futex_wait(&s->answered, seen, &left);
  }
  // Give up on the silent ones. A thread caught storing its registers is
  // given a moment to finish.
  for (uint32_t i = 0; i < s->count; ++i) {
    thread_slot* slot = &s->slots[i];
    uint32_t w = make_word(session, slot_signalled);
    // On failure w receives the word actually found, which the next line examines.
    if (word_of(slot).compare_exchange_strong(w, make_word(session, slot_timed_out))) continue;
    if (state_of(w) != slot_parking) continue;
    uint64_t graceEnd = now_ns() + kParkingGraceNs;
    while (state_of(load_word(slot)) == slot_parking) {
      uint64_t now = now_ns();
      if (now >= graceEnd) break;
      // Read before the state is checked again: a thread parking after that check changes answered
      // and so ends the wait. The wait is also cut to 1 ms, or to the remainder if less: with
      // 400'000 ns left it lasts 400'000 ns.
      uint32_t seen = std::atomic_ref<uint32_t>(s->answered).load(std::memory_order_acquire);
      if (state_of(load_word(slot)) != slot_parking) break;
      timespec left = relative(graceEnd - now < 1'000'000 ? graceEnd - now : 1'000'000);
      futex_wait(&s->answered, seen, &left);
    }
  }
  return status_ok;
}

void thread_resume_all(thread_suspension* s) {
  uint32_t session = s->session;
  for (uint32_t i = 0; i < s->count; ++i) {
    thread_slot* slot = &s->slots[i];
    uint32_t w = load_word(slot);
    if (state_of(w) == slot_parked) {
      word_of(slot).store(make_word(session, slot_released), std::memory_order_release);
      futex_wake(&slot->word, 1);
    } else if (state_of(w) == slot_parking) {
      // Its handler finds the slot released and returns.
      word_of(slot).compare_exchange_strong(w, make_word(session, slot_released));
    }
  }
  // Covers the prepared slots no session copied as well. Their owners wake in thread_park_wait and
  // free the slots themselves.
  for (thread_slot& p : s->prepared) {
    uint32_t parked = make_word(0, slot_parked);
    if (word_of(&p).compare_exchange_strong(parked, make_word(0, slot_released))) futex_wake(&p.word, 1);
  }
  std::atomic_ref<uint32_t>(s->session).store(0, std::memory_order_release);
}

uint32_t thread_suspension_count(const thread_suspension* s) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(s->count)).load(std::memory_order_acquire);
}

const thread_slot* thread_suspension_slot(const thread_suspension* s, uint32_t index) {
  return index < thread_suspension_count(s) ? &s->slots[index] : nullptr;
}

thread_slot_state thread_slot_get_state(const thread_slot* slot) {
  return static_cast<thread_slot_state>(state_of(load_word(slot)));
}

bool thread_slot_is_parked(const thread_slot* slot) { return thread_slot_get_state(slot) == slot_parked; }

frame_status thread_state_from_thread(thread_state* state, const thread_slot* slot) {
  // The writer's own slot and those timed out or gone are refused here too.
  if (slot == nullptr || !thread_slot_is_parked(slot)) return frame_internal;
  thread_state_from_gregs(state, slot->gregs);
  return frame_success;
}

thread_slot* thread_park_prepare(thread_suspension* s, const mcontext_t* context) {
  for (thread_slot& p : s->prepared) {
    uint32_t free = make_word(0, slot_free);
    // Claims the slot, so threads stopping at the same time get different ones. The release store
    // of parked below then publishes tid and registers together.
    if (!word_of(&p).compare_exchange_strong(free, make_word(0, slot_parking))) continue;
    tid_of(&p).store(gettid_raw(), std::memory_order_relaxed);
    copy_gregs(p.gregs, context->gregs);
    word_of(&p).store(make_word(0, slot_parked), std::memory_order_release);
    return &p;
  }
  return nullptr;
}

// Takes the slot thread_park_prepare returned, which must not be null.
void thread_park_wait(thread_suspension*, thread_slot* slot) {
  wait_while(slot, make_word(0, slot_parked));
  word_of(slot).store(make_word(0, slot_free), std::memory_order_release);
}

void thread_park_leave(thread_suspension*, thread_slot* slot) {
  // A writer's copy of these registers lies in its session slot and is not touched by this.
  word_of(slot).store(make_word(0, slot_free), std::memory_order_release);
}

const thread_slot* thread_park_find(const thread_suspension* s, pid_t tid) {
  return prepared_for(const_cast<thread_suspension*>(s), tid);
}

}  // namespace cx
