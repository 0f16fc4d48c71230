// The value model itself: building a 100,000-entry dictionary of mixed values
// (integers, doubles, booleans, short and long texts) and reading every entry
// back by its key, against a standard hash map of standard variants. Each
// side also reports the heap it keeps per entry. Run the pairs interleaved:
//   bench_platform --benchmark_filter=ValueModel --benchmark_enable_random_interleaving=true
//                  --benchmark_repetitions=10
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/core/Value.h"

using namespace platform;

namespace {

constexpr size_t kEntries = 100000;

struct Entry {
  std::string key;
  int kind;  // 0 integer, 1 double, 2 boolean, 3 short text, 4 long text
  int64_t integer;
  double real;
  std::string text;
};

// The same entries for both sides: keys like a JSON document's, values of every kind.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> out;
    out.reserve(kEntries);
    uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (size_t i = 0; i < kEntries; ++i) {
      Entry e;
      e.key = "feature_" + std::to_string(i);
      e.kind = static_cast<int>(i % 5);
      e.integer = static_cast<int64_t>(next() % 1000000);
      e.real = static_cast<double>(next() % 1000000) / 1000.0;
      if (e.kind == 3) e.text = "hytte " + std::to_string(i % 100);
      if (e.kind == 4) e.text = "Turisthytte ved Gjende, " + std::to_string(next() % 100000) + " moh., åpen hele året";
      out.push_back(std::move(e));
    }
    return out;
  }();
  return all;
}

size_t heapInUse() { return mallinfo2().uordblks; }

// Both sides run with the same heap settings: blocks up to 32 MB come from
// the heap and freed memory stays there, so neither side's times swing with
// whether the allocator happens to map a large block afresh (or hand memory
// back) on an iteration. The settings hold for the rest of the run.
void sameHeapForBoth() {
  static const bool set = [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    return true;
  }();
  (void)set;
}

Dictionary buildOurs(const std::vector<Entry>& all) {
  DictionaryBuilder builder;
  builder.reserve(all.size());
  for (const Entry& e : all) {
    switch (e.kind) {
      case 0: builder.set(e.key, Value(static_cast<long long>(e.integer))); break;
      case 1: builder.set(e.key, Value(e.real)); break;
      case 2: builder.set(e.key, Value(e.integer % 2 == 0)); break;
      default: builder.set(e.key, Value(e.text)); break;
    }
  }
  return builder.build();
}

double readOurs(const Dictionary& d, const std::vector<Entry>& all) {
  double sum = 0;
  for (const Entry& e : all) {
    const Value* v = d.find(e.key);
    if (const Number* n = v->asNumber())
      sum += n->doubleValue();
    else
      sum += static_cast<double>(v->stringView().size());
  }
  return sum;
}

using PeerValue = std::variant<std::monostate, bool, int64_t, double, std::string>;
using PeerMap = std::unordered_map<std::string, PeerValue>;

PeerMap buildPeer(const std::vector<Entry>& all) {
  PeerMap map;
  map.reserve(all.size());
  for (const Entry& e : all) {
    switch (e.kind) {
      case 0: map.insert_or_assign(e.key, PeerValue(e.integer)); break;
      case 1: map.insert_or_assign(e.key, PeerValue(e.real)); break;
      case 2: map.insert_or_assign(e.key, PeerValue(e.integer % 2 == 0)); break;
      default: map.insert_or_assign(e.key, PeerValue(e.text)); break;
    }
  }
  return map;
}

double readPeer(const PeerMap& map, const std::vector<Entry>& all) {
  double sum = 0;
  for (const Entry& e : all) {
    const PeerValue& v = map.find(e.key)->second;
    sum += std::visit(
        [](const auto& x) -> double {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>)
            return static_cast<double>(x.size());
          else if constexpr (std::is_same_v<T, std::monostate>)
            return 0;
          else
            return static_cast<double>(x);
        },
        v);
  }
  return sum;
}

void BM_ValueModelBuildAndReadOurs(benchmark::State& state) {
  sameHeapForBoth();
  const auto& all = entries();
  double kept = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    Dictionary d = buildOurs(all);
    kept = static_cast<double>(heapInUse() - before) / static_cast<double>(all.size());
    benchmark::DoNotOptimize(readOurs(d, all));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.counters["heap_bytes_per_entry"] = kept;
  state.counters["value_bytes"] = sizeof(Value);
  state.counters["entry_bytes"] = sizeof(Dictionary::StoredEntry);
}
BENCHMARK(BM_ValueModelBuildAndReadOurs)->Unit(benchmark::kMillisecond);

void BM_ValueModelBuildAndReadPeer(benchmark::State& state) {
  sameHeapForBoth();
  const auto& all = entries();
  double kept = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    PeerMap map = buildPeer(all);
    kept = static_cast<double>(heapInUse() - before) / static_cast<double>(all.size());
    benchmark::DoNotOptimize(readPeer(map, all));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  state.counters["heap_bytes_per_entry"] = kept;
  state.counters["value_bytes"] = sizeof(PeerValue);
  state.counters["entry_bytes"] = sizeof(PeerMap::value_type);
}
BENCHMARK(BM_ValueModelBuildAndReadPeer)->Unit(benchmark::kMillisecond);

}  // namespace
