// Rendering a 200-row list (two partials, one filter) from JSON data, compiled
// once and rendered many times, against two Mustache engines packaged for
// Debian rendering the same rows; and the same page as one plain template
// (the row inlined, no filter), which spares the peers their partials. Run
// on a Release build, the pairs interleaved:
//   build/release/bench/bench_mustache --benchmark_enable_random_interleaving=true --benchmark_repetitions=10

#include <benchmark/benchmark.h>

#include <cctype>
#include <kainjow/mustache.hpp>
#include <map>
#include <mstch/mstch.hpp>
#include <string>

#include "json/JsonParsing.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateRepository.h"
#include "platform/core/Format.h"
#include "platform/core/Value.h"

namespace {

constexpr int kRows = 200;
constexpr int kRenders = 10000;

const char* const kKinds[] = {"tur", "hytte", "sted"};

// The rows as the guide service would send them.
std::string rowsJSON() {
  std::string json = "{\"title\":\"Turer i n\\u00e6rheten\",\"count\":200,\"updated\":\"2024-06-01\",\"rows\":[";
  for (int i = 0; i < kRows; ++i) {
    if (i) json += ',';
    json += platform::format(
        "{\"id\":%d,\"name\":\"Tur %d til Besseggen & Memurubu\",\"kind\":\"%s\","
        "\"url\":\"https://ut.example/tur/%d\",\"length\":%.1f,\"difficult\":%s}",
        i, i, kKinds[i % 3], i, 3.5 + i % 17, i % 4 == 0 ? "true" : "false");
  }
  return json + "]}";
}

platform::Value rowsValue() { return JSONValue(rowsJSON()); }

const char* const kPage = "<h1>{{title}}</h1>\n<ul>\n{{#rows}}\n{{>row}}\n{{/rows}}\n</ul>\n{{>footer}}\n";
const char* const kRow =
    "<li class=\"{{kind}}\"><a href=\"{{url}}\">{{uppercase(name)}}</a> {{length}} km"
    "{{#difficult}} (krevende){{/difficult}}</li>";
const char* const kFooter = "<p>{{count}} turer, oppdatert {{updated}}</p>";

// The page with the row and the footer inlined and no filter; its section
// tags share lines with text, so that every engine prints the same lines.
const char* const kPlainPage =
    "<h1>{{title}}</h1>\n<ul>\n{{#rows}}"
    "<li class=\"{{kind}}\"><a href=\"{{url}}\">{{name}}</a> {{length}} km{{#difficult}} "
    "(krevende){{/difficult}}</li>\n"
    "{{/rows}}</ul>\n<p>{{count}} turer, oppdatert {{updated}}</p>\n";

// The peers have no filters: a section lambda upper-cases the rendered name.
const char* const kPeerRow =
    "<li class=\"{{kind}}\"><a href=\"{{url}}\">{{#upper}}{{name}}{{/upper}}</a> {{length}} km"
    "{{#difficult}} (krevende){{/difficult}}</li>";

std::string asciiUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void BM_Ysportal(benchmark::State& state) {
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary({{"row", kRow}, {"footer", kFooter}});
  platform::ErrorPtr error;
  auto page = repository->templateFromString(kPage, &error);
  const platform::Value data = rowsValue();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = page->renderObject(data, &error);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Compiling the page with its two partials in a fresh repository, as a
// one-off template (the map's interactivity texts) is compiled.
void BM_YsportalCompile(benchmark::State& state) {
  platform::ErrorPtr error;
  for (auto _ : state) {
    auto repository =
        MustacheTemplateRepository::templateRepositoryWithDictionary({{"row", kRow}, {"footer", kFooter}});
    auto page = repository->templateFromString(kPage, &error);
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}

// Converts a platform value into each peer's data model (once, outside the timing).
kainjow::mustache::data toKainjow(const platform::Value& v) {
  using kainjow::mustache::data;
  if (auto d = v.asDictionary()) {
    data out{data::type::object};
    for (const auto& [k, item] : *d) out.set(k, toKainjow(item));
    return out;
  }
  if (auto a = v.asArray()) {
    data out{data::type::list};
    for (const auto& item : *a) out.push_back(toKainjow(item));
    return out;
  }
  if (v.isBoolean()) return v.boolValue() ? data{data::type::bool_true} : data{data::type::bool_false};
  return data{v.description()};
}

mstch::node toMstch(const platform::Value& v) {
  if (auto d = v.asDictionary()) {
    mstch::map out;
    for (const auto& [k, item] : *d) out.emplace(k, toMstch(item));
    return out;
  }
  if (auto a = v.asArray()) {
    mstch::array out;
    for (const auto& item : *a) out.push_back(toMstch(item));
    return out;
  }
  if (v.isBoolean()) return v.boolValue();
  return v.description();
}

void BM_Kainjow(benchmark::State& state) {
  using namespace kainjow::mustache;
  mustache page{std::string(kPage)};
  data context = toKainjow(rowsValue());
  context.set("row", partial{[] { return std::string(kPeerRow); }});
  context.set("footer", partial{[] { return std::string(kFooter); }});
  context.set("upper",
              lambda2{[](const std::string& text, const renderer& render) { return asciiUpper(render(text)); }});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = page.render(context);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Mstch(benchmark::State& state) {
  mstch::node node = toMstch(rowsValue());
  auto& context = boost::get<mstch::map>(node);
  // Its lambdas see the section's source, not its rendering, so nothing is upper-cased here.
  context.emplace("upper", mstch::lambda{[](const std::string& text) -> mstch::node { return text; }});
  const std::map<std::string, std::string> partials = {{"row", kPeerRow}, {"footer", kFooter}};
  const std::string page = kPage;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = mstch::render(page, node, partials);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_YsportalPlain(benchmark::State& state) {
  platform::ErrorPtr error;
  auto page = MustacheTemplate::templateFromString(kPlainPage, &error);
  const platform::Value data = rowsValue();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = page->renderObject(data, &error);
    bytes += out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_KainjowPlain(benchmark::State& state) {
  kainjow::mustache::mustache page{std::string(kPlainPage)};
  const kainjow::mustache::data context = toKainjow(rowsValue());
  // Both engines print the plain page alike, so neither is spared work.
  platform::ErrorPtr error;
  auto ours = MustacheTemplate::templateFromString(kPlainPage, &error)->renderObject(rowsValue(), &error);
  if (!ours || *ours != page.render(context)) state.SkipWithError("the pages differ");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = page.render(context);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_MstchPlain(benchmark::State& state) {
  const mstch::node node = toMstch(rowsValue());
  const std::string page = kPlainPage;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = mstch::render(page, node);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_Ysportal)->Iterations(kRenders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YsportalCompile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Kainjow)->Iterations(kRenders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mstch)->Iterations(kRenders / 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YsportalPlain)->Iterations(kRenders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KainjowPlain)->Iterations(kRenders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MstchPlain)->Iterations(kRenders / 10)->Unit(benchmark::kMicrosecond);
