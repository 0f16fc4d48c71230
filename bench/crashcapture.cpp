// Crash capture: the cost of unwinding one frame of a 64-deep stack, ours
// (crash-safe: every read of memory checked, through a line cache cleared
// before each walk) against libunwind's local unw_step; and the time to stop
// and release 20 idle threads.
//
//   build/<release>/bench/bench_crashcapture --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//
// The per-frame figure is the "per_frame" counter (time per frame walked).

#define UNW_LOCAL_ONLY
#include <benchmark/benchmark.h>
#include <libunwind.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "crashcapture/FrameCursor.h"
#include "crashcapture/ImageList.h"
#include "crashcapture/MemoryCache.h"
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

}  // namespace
