// Crash capture: the cost of unwinding one frame of a 64-deep stack, ours
// (crash-safe: every read of memory checked, through a line cache cleared
// before each walk) against libunwind's local unw_step; the time to stop
// and release 20 idle threads; and the time to write a live report of 20
// threads 64 frames deep, with its size per frame and the writer's stack use;
// and a whole crash: the helper program with 20 threads faults, and the time
// from the fault to its report written and the process dead, under each
// handler type (signal handlers, and the exception server).
//
//   build/<release>/bench/bench_crashcapture --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//
// The per-frame figure is the "per_frame" counter (time per frame walked);
// a report's size is "bytes_per_frame" and "report_bytes", the writer's
// stack use "stack_bytes". A crash's time is the manual time of
// BM_Crash20Threads/<handler type>, "written_ms" the part of it until the
// report was written ("report_bytes": the report it left).

#define UNW_LOCAL_ONLY
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libunwind.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CrashLogWriter.h"
#include "crashcapture/FrameCursor.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/MemoryCache.h"
#include "crashcapture/SymbolLookup.h"
#include "crashcapture/ThreadSuspension.h"

namespace {

constexpr int kDepth = 64;

cx::image_list* images() {
  static cx::image_list* list = [] {
    auto* l = new cx::image_list;
    cx::image_list_init(l, cx::task_self());
    cx::image_list_sync(l);
    return l;
  }();
  return list;
}

// Calls f at the bottom of `depth` frames of its own.
template <class F>
__attribute__((noinline)) int deep(int depth, F& f) {
  if (depth == 0) {
    f();
    return 0;
  }
  int r = deep(depth - 1, f);
  benchmark::DoNotOptimize(r);
  return r + 1;
}

struct OurWalk {
  cx::memory_cache* cache;
  int64_t frames;
};

int walk(cx::thread_state* state, void* context) {
  auto* w = static_cast<OurWalk*>(context);
  cx::frame_cursor cursor;
  cx::frame_cursor_init(&cursor, cx::task_self(), state, images(), w->cache);
  int64_t n = 0;
  while (cx::frame_cursor_next(&cursor) == cx::frame_success) ++n;
  w->frames += n;
  return 0;
}

void perFrame(benchmark::State& state, int64_t frames) {
  state.counters["frames_per_walk"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  state.counters["per_frame"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Unwind_Ours(benchmark::State& state) {
  OurWalk w{cx::memory_cache_create(), 0};
  images();
  auto body = [&] {
    for (auto _ : state) {
      cx::memory_cache_clear(w.cache);
      cx::capture_current_thread_state(walk, &w);
    }
  };
  deep(kDepth, body);
  perFrame(state, w.frames);
  state.counters["lines_copied_per_walk"] = static_cast<double>(w.cache->misses);
  cx::memory_cache_destroy(w.cache);
}
BENCHMARK(BM_Unwind_Ours);

void BM_Unwind_Libunwind(benchmark::State& state) {
  int64_t frames = 0;
  auto body = [&] {
    for (auto _ : state) {
      unw_context_t context;
      unw_cursor_t cursor;
      unw_getcontext(&context);
      unw_init_local(&cursor, &context);
      while (unw_step(&cursor) > 0) ++frames;
    }
  };
  deep(kDepth, body);
  perFrame(state, frames);
}
BENCHMARK(BM_Unwind_Libunwind);

// 20 threads waiting on a condition, as idle threads of an application do.
void BM_SuspendAndResume20Threads(benchmark::State& state) {
  cx::thread_suspension* s = cx::thread_suspension_shared();
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<int> waiting{0};
  std::vector<std::thread> threads;
  threads.reserve(20);
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(m);
      waiting.fetch_add(1);
      cv.wait(lock, [&] { return stop; });
    });
  }
  while (waiting.load() < 20) std::this_thread::yield();
  int64_t parked = 0;
  for (auto _ : state) {
    cx::thread_suspend_all(s, cx::kDefaultSuspendTimeoutNs);
    for (uint32_t i = 0; i < cx::thread_suspension_count(s); ++i) {
      parked += cx::thread_slot_is_parked(cx::thread_suspension_slot(s, i));
    }
    cx::thread_resume_all(s);
  }
  state.counters["parked_per_round"] = static_cast<double>(parked) / static_cast<double>(state.iterations());
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
}
BENCHMARK(BM_SuspendAndResume20Threads)->UseRealTime();

// ---- live reports ----

// Threads waiting at the bottom of a recursion of their own.
class ParkedThreads {
 public:
  ParkedThreads(int count, int depth) {
    threads_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, depth] {
        auto wait = [this] {
          std::unique_lock<std::mutex> lock(m_);
          arrived_.fetch_add(1);
          cv_.wait(lock, [this] { return stop_; });
        };
        deep(depth, wait);
      });
    }
    while (arrived_.load() < count) std::this_thread::yield();
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> arrived_{0};
  std::vector<std::thread> threads_;
};

struct LiveReport {
  cx::crash_log_writer* writer;
  int fd;
  uint64_t limit;
  cx::async_status status;
};

int writeLive(cx::thread_state* state, void* context) {
  auto* r = static_cast<LiveReport*>(context);
  cx::buffered_file file;
  cx::buffered_file_init(&file, r->fd, r->limit);
  cx::crash_signal_info trap = {SIGTRAP, TRAP_TRACE, 0, nullptr};
  r->status = cx::crash_writer_write_report(r->writer, cx::current_thread_port(), images(), &file, &trap, state);
  cx::crash_writer_close(r->writer);
  if (!cx::buffered_file_flush(&file)) r->status = cx::status_internal;
  return 0;
}

std::string readFile(int fd) {
  std::string out;
  char buffer[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

constexpr int kReportThreads = 20;

// A live report of 20 threads (19 parked ones and the writing one), each 64
// frames deep, into a file with the crash-time size limit (limited) or
// none; symbols from the symbol tables (symbols) or none (the strategy the
// application enables).
void liveReport(benchmark::State& state, bool symbols, bool limited) {
  images();
  cx::crash_log_writer writer;
  cx::crash_writer_prepare(&writer, "org.example.Fjelltur", "2.1", symbols ? cx::kSymbolStrategySymbolTable : 0, true);
  ParkedThreads parked(kReportThreads - 1, kDepth - 8);
  LiveReport r = {&writer, memfd_create("report", MFD_CLOEXEC), limited ? cx::kCrashReportSizeLimit : 0, 0};
  auto body = [&] {
    for (auto _ : state) {
      ftruncate(r.fd, 0);
      lseek(r.fd, 0, SEEK_SET);
      cx::capture_current_thread_state(writeLive, &r);
    }
  };
  deep(kDepth - 8, body);
  std::string bytes = readFile(r.fd);
  platform::ErrorPtr error;
  auto report = CXCrashReport::create(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &error);
  if (r.status != cx::status_ok || !report) {
    state.SkipWithError("the report was not written");
  } else {
    size_t frames = 0;
    for (const auto& t : report->threads()) frames += t->stackFrames().size();
    state.counters["threads"] = static_cast<double>(report->threads().size());
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["report_bytes"] = static_cast<double>(bytes.size());
    state.counters["bytes_per_frame"] = static_cast<double>(bytes.size()) / static_cast<double>(frames);
  }
  close(r.fd);
  cx::crash_writer_dispose(&writer);
}

void BM_LiveReport20x64_NoSymbols(benchmark::State& state) { liveReport(state, false, true); }
BENCHMARK(BM_LiveReport20x64_NoSymbols)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_LiveReport20x64_Symbols(benchmark::State& state) { liveReport(state, true, true); }
BENCHMARK(BM_LiveReport20x64_Symbols)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_LiveReport20x64_Symbols_NoLimit(benchmark::State& state) { liveReport(state, true, false); }
BENCHMARK(BM_LiveReport20x64_Symbols_NoLimit)->UseRealTime()->Unit(benchmark::kMillisecond);

struct StackProbe {
  LiveReport* report;
  uint64_t entry;
};

void* probeStack(void* context) {
  auto* p = static_cast<StackProbe*>(context);
  volatile char marker = 0;
  p->entry = reinterpret_cast<uint64_t>(&marker);
  cx::capture_current_thread_state(writeLive, p->report);
  return nullptr;
}

// The writer's stack use: it writes a report (with symbols, the deeper road)
// on a painted stack of its own; the figure is how far down the paint is gone.
void BM_LiveReportStackUse(benchmark::State& state) {
  images();
  cx::crash_log_writer writer;
  cx::crash_writer_prepare(&writer, "org.example.Fjelltur", "2.1", cx::kSymbolStrategySymbolTable, true);
  ParkedThreads parked(kReportThreads - 1, kDepth - 8);
  LiveReport r = {&writer, memfd_create("report", MFD_CLOEXEC), cx::kCrashReportSizeLimit, 0};
  const size_t size = 1 << 20;
  void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  uint64_t used = 0;
  for (auto _ : state) {
    std::memset(stack, 0xA5, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, size);
    StackProbe p = {&r, 0};
    pthread_t thread;
    pthread_create(&thread, &attr, probeStack, &p);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const auto* bytes = static_cast<const uint8_t*>(stack);
    size_t lowest = 0;
    while (lowest < size && bytes[lowest] == 0xA5) ++lowest;
    used = std::max<uint64_t>(used, p.entry - (reinterpret_cast<uint64_t>(stack) + lowest));
  }
  state.counters["stack_bytes"] = static_cast<double>(used);
  munmap(stack, size);
  close(r.fd);
  cx::crash_writer_dispose(&writer);
}
BENCHMARK(BM_LiveReportStackUse)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a whole crash ----

uint64_t monotonicNs() {
  timespec ts = {0, 0};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

/// A home for the helper, removed with what it holds.
struct ScratchHome {
  ScratchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "crash-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;
  std::string path;
};

// The helper parks 19 threads, climbs through its library and faults
// (SIGSEGV) on the 20th; it stamps the clock into a pipe just before.
void BM_Crash20Threads(benchmark::State& state) {
  ScratchHome home;
  if (home.path.empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string report =
      home.path + "/Library/Caches/org.quorvale.crashcapture.data/org.example.Fjelltur/live_report.cxcrash";
  std::string homeVariable = "YSPORTAL_HOME=" + home.path;
  std::vector<std::string> args = {
      CRASHCAPTURE_CRASH_HELPER, "crash", std::to_string(state.range(0)), "segv", "--threads", "19", "--time-fd", "3"};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp = {homeVariable.data(), nullptr};
  double reportBytes = 0;
  double writtenSeconds = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The stamps: the fault, then the report written (from the crash
    // callback); the pipe's end is the process's.
    uint64_t stamps[2] = {0, 0};
    size_t got = 0;
    while (rc == 0 && got < sizeof stamps) {
      ssize_t n = read(fds[0], reinterpret_cast<char*>(stamps) + got, sizeof stamps - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fds[0]);
    bool stamped = got == sizeof stamps;
    uint64_t faulted = stamps[0];
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    uint64_t dead = monotonicNs();
    struct stat info;
    if (!stamped || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || stat(report.c_str(), &info) != 0) {
      state.SkipWithError("the helper did not crash with a report");
      break;
    }
    reportBytes = static_cast<double>(info.st_size);
    writtenSeconds += static_cast<double>(stamps[1] - faulted) / 1e9;
    unlink(report.c_str());
    state.SetIterationTime(static_cast<double>(dead - faulted) / 1e9);
  }
  state.counters["report_bytes"] = reportBytes;
  state.counters["written_ms"] = benchmark::Counter(writtenSeconds * 1e3, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Crash20Threads)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
