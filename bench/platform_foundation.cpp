// The platform's text and format paths that requests and caches take for
// every resource: URL parsing and resolution, cache keys (MD5 in hex), HTTP
// dates, Base64, and property lists in both formats.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/core/Value.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/DateFormatter.h"
#include "platform/text/URL.h"

using namespace platform;

// Times small text and format operations one at a time, on fixed input. Results go to
// DoNotOptimize so that the compiler cannot drop the work. The two date benchmarks read the same
// text, one with a dedicated parser and one with a pattern, and the property list benchmark writes
// and rereads one dictionary in either format.
static void BM_URLParse(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(URL::parse(
        "https://cache.example.org/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=12&x=2170&y=1190&format=image/png"));
}
BENCHMARK(BM_URLParse);

// The relative path climbs two levels from /tur/abc/app/, so it resolves to
// /tur/static/css/site.css?v=3, and the base's own query is dropped.
static void BM_URLResolve(benchmark::State& state) {
  URL base = *URL::parse("https://www.example.org/tur/abc/app/index.html?x=1");
  for (auto _ : state) benchmark::DoNotOptimize(URL::parse("../../static/css/site.css?v=3", base));
}
BENCHMARK(BM_URLResolve);

static void BM_CacheKey(benchmark::State& state) {
  std::string url = "https://www.example.org/tur/abc/app/images/photo-1234.jpg";
  for (auto _ : state) benchmark::DoNotOptimize(hexString(md5(url), true));
}
BENCHMARK(BM_CacheKey);

static void BM_HTTPDateParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
}
BENCHMARK(BM_HTTPDateParse);

static void BM_PatternDateParse(benchmark::State& state) {
  // Made outside the loop, so building the formatter is not part of the time.
  DateFormatter f("EEE, dd MMM yyyy HH:mm:ss z");
  for (auto _ : state) benchmark::DoNotOptimize(f.date("Sun, 06 Nov 1994 08:49:37 GMT"));
}
BENCHMARK(BM_PatternDateParse);

static void BM_Base64Encode(benchmark::State& state) {
  Data data(std::vector<uint8_t>(static_cast<size_t>(state.range(0)), 0x5A));
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(data));
  // Counts input bytes; the 65,536 bytes given become 4 * 21,846 = 87,384 characters of padded
  // Base64.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64 << 10);

// Fourteen entries: twelve texts, one double and one integer, so a round trip covers three kinds
// of value.
static Value headers() {
  DictionaryBuilder b;
  for (int i = 0; i < 12; ++i) b.set("X-Header-" + std::to_string(i), "value number " + std::to_string(i));
  b.set("X-NRHTTPRequest-Expires", 1.7e9);
  b.set("X-NRHTTPRequest-Response-Status-Code", 200);
  return Value(b.build());
}

static void BM_PropertyListRoundTrip(benchmark::State& state) {
  auto format = state.range(0) ? PropertyListFormat::Binary : PropertyListFormat::XML;
  Value v = headers();
  for (auto _ : state) benchmark::DoNotOptimize(PropertyList::read(*PropertyList::write(v, format)));
  state.SetLabel(state.range(0) ? "binary" : "xml");
}
BENCHMARK(BM_PropertyListRoundTrip)->Arg(0)->Arg(1);
