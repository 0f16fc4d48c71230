// JSON reading and writing against widely used libraries, each building its
// document tree from the same bytes in the same run: the three standard
// inputs (read from YS_BENCH_DATA at run time) and a generated guide answer,
// a 2 MB GeoJSON feature collection with Norwegian text. Besides the bare
// parse, each side parses and then reads every number once as a double (as
// the map reads every coordinate), and the memory a parsed tree keeps is
// counted in bytes per input byte. Compare pairs in one run:
//   bench_json --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
// The peer's inlined string views trip GCC's dangling-pointer analysis.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <simdjson.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "json/JsonParser.h"
#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserAccumulator.h"
#include "json/JsonStreamParserAdapter.h"
#include "json/JsonWriter.h"

namespace {

// A deterministic guide answer of about `size` bytes: points (cabins, places,
// trip starts) and trail lines, with Norwegian names and descriptions.
std::string guideFeatureCollection(size_t size) {
  static const char* kNames[] = {"Fjellstue ved Gjende", "Skåla",       "Trolltunga",    "Preikestolen", "Besseggen",
                                 "Rondvassbu",           "Glitterheim", "Tindevegen",    "Kjerag",       "Gaustatoppen",
                                 "Dronningstien",        "Snøhetta",    "Romsdalseggen", "Hårteigen",    "Bøyabreen"};
  static const char* kWords[] = {
      "tur",        "langs",   "vannet", "mot",   "toppen", "med",     "utsikt",
      "over",       "fjorden", "og",     "breen", "merket", "sti",     "gjennom",
      "bjørkeskog", "forbi",   "sæter",  "hytte", "på",     "fjellet", "krevende",
      "stigning",   "første",  "del",    "går",   "lett",   "terreng", "\"Fjellvandrarlaget\""};
  static const char* kCategories[] = {"hytte", "tur", "sted", "severdighet"};
  static const char* kDifficulty[] = {"enkel", "middels", "krevende", "ekspert"};
  uint64_t seed = 42;
  // A linear congruential step that wraps modulo 2^64. The shift keeps the upper 31 bits, because
  // the low bits of such a generator repeat after short periods. The values depend on the order of
  // the calls, so adding or moving a call changes everything generated after it.
  auto next = [&seed]() {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  // A longitude and latitude pair in Norway, as "[lon,lat]".
  auto position = [&](std::string& out) {
    char buf[64];
    // Longitude runs from 5 to just under 30, latitude from 58 to just under 71: a draw of 500000
    // gives 17.5 or 64.5. The longitude is drawn first, as GeoJSON puts it first.
    double lon = 5.0 + 25.0 * (next() % 1000000) / 1e6, lat = 58.0 + 13.0 * (next() % 1000000) / 1e6;
    snprintf(buf, sizeof buf, "[%.6f,%.6f]", lon, lat);
    out += buf;
  };
  std::string out = "{\"type\":\"FeatureCollection\",\"features\":[";
  // The size is tested only between features, so the text ends on a whole one and goes past size
  // by at most that feature and the closing brackets.
  for (int id = 1; out.size() < size; ++id) {
    if (id > 1) out += ',';
    // About one feature in five is a trail line; the others are single points.
    bool line = next() % 5 == 0;
    out += "{\"type\":\"Feature\",\"id\":" + std::to_string(id) + ",\"geometry\":{\"type\":\"";
    if (line) {
      out += "LineString\",\"coordinates\":[";
      // 10 to 49 positions, which makes the lines the main source of numbers in this input.
      int points = 10 + static_cast<int>(next() % 40);
      for (int i = 0; i < points; ++i) {
        if (i) out += ',';
        position(out);
      }
      out += "]}";
    } else {
      out += "Point\",\"coordinates\":";
      position(out);
      out += '}';
    }
    out += ",\"properties\":{\"tittel\":\"";
    out += kNames[next() % std::size(kNames)];
    out += "\",\"undertittel\":\"";
    out += kCategories[next() % std::size(kCategories)];
    out += " i Jotunheimen\",\"beskrivelse\":\"";
    // 12 to 41 words, joined by single spaces.
    int words = 12 + static_cast<int>(next() % 30);
    for (int i = 0; i < words; ++i) {
      if (i) out += ' ';
      std::string_view w = kWords[next() % std::size(kWords)];
      // One entry of the word list carries its own quotes. They are stripped and written again
      // with backslashes, since a bare quote would end the JSON string; this also gives the
      // parsers escapes to decode.
      if (w[0] == '"') {
        out += "\\\"";  // a quoted word, escaped
        out += w.substr(1, w.size() - 2);
        out += "\\\"";
      } else {
        out += w;
      }
    }
    // Writes a backslash and an n, not a line break, which JSON does not allow inside a string.
    out += ".\\nGod tur!\",\"kategori\":\"";
    out += kCategories[next() % std::size(kCategories)];
    out += "\",\"vanskelighetsgrad\":\"";
    out += kDifficulty[next() % std::size(kDifficulty)];
    out += "\",\"lengde\":" + std::to_string(next() % 40) + "." + std::to_string(next() % 10);
    out += ",\"hoyde\":" + std::to_string(next() % 2400);
    out += ",\"betjent\":" + std::string(next() % 2 ? "true" : "false");
    out += ",\"bilde\":null";
    out += ",\"url\":\"https://ut.example.no/" + std::to_string(id) + "\"}}";
  }
  out += "]}";
  return out;
}

// Returns a named input, generated or read on first use and kept from then on. References stay
// valid as more inputs come in, because std::map does not move its elements.
const std::string& input(const std::string& name) {
  static std::map<std::string, std::string> inputs;
  auto it = inputs.find(name);
  if (it != inputs.end()) return it->second;
  std::string text;
  if (name == "guide") {
    text = guideFeatureCollection(size_t{2} * 1024 * 1024);
  } else {
    const char* dir = std::getenv("YS_BENCH_DATA");
    // The environment variable wins over the path compiled in under the same name. A file that
    // cannot be opened leaves the text empty, which load reports.
    std::ifstream in(std::string(dir ? dir : YS_BENCH_DATA) + "/json/" + name + ".json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return inputs.emplace(name, std::move(text)).first->second;
}

// The benchmark argument is an index into this list, so the DenseRange(0, 3) at each registration
// has to follow its length.
const char* kInputs[] = {"canada", "citm_catalog", "twitter", "guide"};

// Fetches the input a benchmark was registered for and labels the run with its name. On a missing
// input it marks the run as skipped and returns null, and the caller has to return without
// entering its loop.
const std::string* load(benchmark::State& state) {
  const std::string& text = input(kInputs[state.range(0)]);
  state.SetLabel(kInputs[state.range(0)]);
  if (text.empty()) {
    state.SkipWithError("input missing: set YS_BENCH_DATA");
    return nullptr;
  }
  return &text;
}

// ---- parsing ----

void BM_ParseOurs(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  for (auto _ : state) {
    // The parts form a chain: the parser reports to the adapter, and the adapter to the
    // accumulator, which holds the finished tree. They are linked before parse is called and made
    // anew in each pass, so their set-up is timed too.
    auto accumulator = std::make_shared<JsonStreamParserAccumulator>();
    auto adapter = std::make_shared<JsonStreamParserAdapter>();
    adapter->setDelegate(accumulator);
    JsonStreamParser parser;
    parser.setDelegate(adapter);
    if (parser.parse(*text) != JsonStreamParserComplete) state.SkipWithError(parser.error().c_str());
    benchmark::DoNotOptimize(accumulator->value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_ParseRapidJson(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  for (auto _ : state) {
    // A new document for each pass, so allocating and freeing the tree counts, as it does for the
    // other tree builders.
    rapidjson::Document doc;
    doc.Parse(text->data(), text->size());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_ParseNlohmann(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  for (auto _ : state) {
    // Malformed text makes parse throw, so there is no result to test here.
    auto doc = nlohmann::json::parse(*text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_ParseSimdjson(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  // Kept across the passes, so its buffers are reused. The elements it returns point into it and
  // hold only until the next parse.
  simdjson::dom::parser parser;
  // simdjson may read a little past the end of its input, so it gets a padded copy, made once
  // outside the timing.
  const simdjson::padded_string padded(*text);
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// ---- parsing and reading every number as a double ----

double sumNumbers(const platform::Value& value) {
  // Without the isBool test, each true would add 1, and the sum would differ from those of the
  // peers, which keep booleans apart from numbers.
  if (auto n = value.asNumber()) return n->isBool() ? 0 : n->doubleValue();  // booleans are numbers here
  double sum = 0;
  if (auto a = value.asArray()) {
    for (const auto& item : *a) sum += sumNumbers(item);
  } else if (auto d = value.asDictionary()) {
    for (const auto& entry : *d) sum += sumNumbers(entry.second);
  }
  return sum;
}

// Walks arrays and objects recursively and reads each number as a double, whole numbers included.
// Strings, booleans and null add 0.
double sumNumbers(const rapidjson::Value& value) {
  if (value.IsNumber()) return value.GetDouble();
  double sum = 0;
  if (value.IsArray()) {
    for (const auto& item : value.GetArray()) sum += sumNumbers(item);
  } else if (value.IsObject()) {
    for (const auto& member : value.GetObject()) sum += sumNumbers(member.value);
  }
  return sum;
}

// simdjson keeps three kinds of numbers, and get converts each of them to double, so they share a
// branch. The element is a small view into the parser's memory, cheap to pass by value.
double sumNumbers(simdjson::dom::element value) {
  double sum = 0;
  switch (value.type()) {
    case simdjson::dom::element_type::DOUBLE:
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64: {
      double d = 0;
      if (value.get(d) == simdjson::SUCCESS) sum = d;
      break;
    }
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array items;
      if (value.get(items) == simdjson::SUCCESS)
        for (simdjson::dom::element item : items) sum += sumNumbers(item);
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object members;
      if (value.get(members) == simdjson::SUCCESS)
        for (simdjson::dom::key_value_pair member : members) sum += sumNumbers(member.value);
      break;
    }
    default: break;
  }
  return sum;
}

void BM_ParseReadNumbersOurs(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  for (auto _ : state) {
    // Goes through JsonParser, which returns the finished tree in one call, instead of the
    // delegate chain used in the bare parse. A nil value means that the parse failed.
    JsonParser parser;
    platform::Value value = parser.objectWithString(*text);
    if (value.isNil()) state.SkipWithError(parser.error().c_str());
    benchmark::DoNotOptimize(sumNumbers(value));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_ParseReadNumbersRapidJson(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text->data(), text->size());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(sumNumbers(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_ParseReadNumbersSimdjson(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  // Outside the loop as in the bare parse; each document is summed before the next parse
  // overwrites it.
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(*text);
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(sumNumbers(doc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// Every side reads the same sum, so none skips a number.
[[maybe_unused]] const bool sumsAgree = [] {
  // Runs while the program's globals are set up, before main, so it costs no benchmark any time.
  // It also loads the inputs in advance.
  for (const char* name : kInputs) {
    const std::string& text = input(name);
    // A missing input is passed over here and reported by load when its benchmark runs.
    if (text.empty()) continue;
    rapidjson::Document doc;
    // RapidJSON's default parse may be off in the last bits of a double. The sums are compared
    // exactly, so full precision is asked for here, though not in the timed runs.
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    JsonParser parser;
    double ours = sumNumbers(parser.objectWithString(text)), theirs = sumNumbers(doc);
    // An exact comparison, so both sides also have to add in the same order, as rounding depends
    // on it. A difference is only printed, with 17 digits so that distinct doubles look distinct,
    // and the run goes on.
    if (ours != theirs) std::fprintf(stderr, "bench_json: %s: numbers sum to %.17g, not %.17g\n", name, ours, theirs);
  }
  return true;
}();

// ---- memory a parsed tree keeps (bytes from the allocator per input byte) ----

size_t heapInUse() { return mallinfo2().uordblks; }

void BM_TreeMemoryOurs(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  double perByte = 0;
  for (auto _ : state) {
    // Taken anew in each pass, after the previous tree has been freed, so one pass does not count
    // into the next.
    size_t before = heapInUse();
    JsonParser parser;
    platform::Value value = parser.objectWithString(*text);
    // Measured while the tree is alive. The parser is still in scope, so heap memory it holds
    // counts too. Only the last pass's figure is reported: a tree of 6 MiB from a 2 MiB input
    // would give 3.0.
    perByte = static_cast<double>(heapInUse() - before) / static_cast<double>(text->size());
    benchmark::DoNotOptimize(value);
  }
  state.counters["bytes_per_input_byte"] = perByte;
}

void BM_TreeMemoryRapidJson(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  double perByte = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    // The document takes its memory in chunks from a pool, so the unused rest of a chunk counts as
    // kept.
    rapidjson::Document doc;
    doc.Parse(text->data(), text->size());
    // The parse stack is given back at the end of the parse; the tree stays.
    perByte = static_cast<double>(heapInUse() - before) / static_cast<double>(text->size());
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes_per_input_byte"] = perByte;
}

// ---- writing (throughput counted in bytes written) ----

void BM_WriteOurs(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  JsonParser parser;
  // Parsed once before the loop, so only the writing is timed.
  platform::Value value = parser.objectWithString(*text);
  // The rate counts bytes written, not read, since the output's length differs from the input's
  // and may differ between writers. The last pass stands for all, as each one writes the same
  // tree.
  size_t written = 0;
  for (auto _ : state) {
    JsonWriter writer;
    auto data = writer.dataWithObject(value);
    if (!data) state.SkipWithError(writer.error().c_str());
    written = data ? data->size() : 0;
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

void BM_WriteRapidJson(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  rapidjson::Document doc;
  doc.Parse(text->data(), text->size());
  size_t written = 0;
  for (auto _ : state) {
    // A new buffer for each pass, so its growth is timed, just as the other two writers return a
    // new result each time.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    written = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

void BM_WriteNlohmann(benchmark::State& state) {
  auto text = load(state);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text);
  size_t written = 0;
  for (auto _ : state) {
    // Called without an indent, dump writes compact text, as RapidJSON's plain Writer does.
    std::string out = doc.dump();
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

}  // namespace

// DenseRange(0, 3) runs the benchmark with 0, 1, 2 and 3, one for each entry of kInputs.
BENCHMARK(BM_ParseOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRapidJson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSimdjson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseReadNumbersOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseReadNumbersRapidJson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseReadNumbersSimdjson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// What counts here is the counter, not the time, so a few fixed passes are enough.
BENCHMARK(BM_TreeMemoryOurs)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeMemoryRapidJson)->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOurs)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRapidJson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
