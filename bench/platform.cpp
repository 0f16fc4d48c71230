// The value model on the paths the JSON reader and the templates take:
// building dictionaries and looking keys up in them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Value.h"

using namespace platform;

// Times filling a dictionary from generated keys, finding those keys again, and formatting a
// request path. keys() makes distinct names such as key_0 and key_1, and the two dictionary
// benchmarks prepare them before timing starts. Their argument is the number of keys, and items
// processed count single keys, so the rates at 4, 16 and 256 can be compared.
static std::vector<std::string> keys(size_t n) {
  std::vector<std::string> k;
  for (size_t i = 0; i < n; ++i) k.push_back("key_" + std::to_string(i));
  return k;
}

static void BM_DictionaryBuild(benchmark::State& state) {
  auto k = keys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    DictionaryBuilder b;
    for (const auto& key : k) b.set(key, 1);
    benchmark::DoNotOptimize(b.build());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryBuild)->Arg(4)->Arg(16)->Arg(256);

static void BM_DictionaryLookup(benchmark::State& state) {
  auto k = keys(static_cast<size_t>(state.range(0)));
  DictionaryBuilder b;
  for (const auto& key : k) b.set(key, 1);
  Dictionary d = b.build();
  // Keys are looked up in the order they were inserted and each one is present, so misses are not
  // measured.
  for (auto _ : state)
    for (const auto& key : k) benchmark::DoNotOptimize(d.find(key));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictionaryLookup)->Arg(4)->Arg(16)->Arg(256);

static void BM_FormatCoordinates(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(format("/api/objects?bbox=%f,%f,%f,%f&type=%@", 59.91, 59.90, 10.76, 10.74, "hytte"));
}
BENCHMARK(BM_FormatCoordinates);
