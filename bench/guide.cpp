// The map-objects client on a 5,000-feature answer, from the request to the
// delegate's list of objects: the loopback HTTPS server, the URL connection on
// the main run loop, the JSON reader and the mapping onto guide objects. Its
// peer is the JSON stream parser and adapter alone on the same bytes, in the
// same run: the client's time over the parser's shows what the network and
// the mapping add to the parse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "guide/Constants.h"
#include "guide/ORXMapDatahandler.h"
#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserAdapter.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"

namespace {

constexpr int kFeatures = 5000;

// A deterministic answer of the box endpoint: cabins, trip starts and places
// as points, with the properties the service sends (some titles with
// entities, some objects without a page path).
std::string featureCollection() {
  static const char* kNames[] = {"Gjendebu",        "Sk&aring;la",  "Trolltunga",      "Preikestolen",
                                 "Besseggen",       "Rondvassbu",   "Glitterheim",     "Bj&oslash;rnhollia",
                                 "Kjerag",          "Gaustatoppen", "Sn&oslash;hetta", "Romsdalseggen",
                                 "H&aring;rteigen", "Fannaråki",    "Juvasshytta"};
  static const char* kTypes[] = {"Hytte", "Tur", "Sted", "Severdighet"};
  uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  std::string out = R"({"type":"FeatureCollection","features":[)";
  char buf[512];
  for (int i = 0; i < kFeatures; ++i) {
    const double lon = 5.0 + 25.0 * (next() % 1000000) / 1e6, lat = 58.0 + 13.0 * (next() % 1000000) / 1e6;
    const char* type = kTypes[next() % std::size(kTypes)];
    const unsigned category = 1 + next() % 30;
    std::snprintf(buf, sizeof buf,
                  R"(%s{"type":"Feature","geometry":{"type":"Point","coordinates":[%.6f,%.6f]},)"
                  R"("properties":{"title":"%s %d","primid":%u,"uuid":"%08x-4c1d-4e2a-9f3b-%012x","type":"%s",)"
                  R"("difficulty":%u,"length":%u)",
                  i ? "," : "", lon, lat, kNames[next() % std::size(kNames)], i, category, next(), i, type, next() % 5,
                  next() % 30000);
    out += buf;
    if (i % 4 != 0) {
      std::snprintf(buf, sizeof buf, R"(,"url":"%s/%d")", type, i);
      out += buf;
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

const std::string& answer() {
  static const std::string text = featureCollection();
  return text;
}

// The loopback server and the hosts that point at it, for the whole run.
struct Service {
  testsupport::ScopedSandbox sandbox;  // the user defaults the client reads
  testsupport::HTTPTestServer server{[] {
    auto options = testsupport::HTTPTestServer::Options::withTLS();
    options.recordRequests = false;
    return options;
  }()};

  Service() {
    server.route("/api/kartapi/hentobjekteriboundingbox",
                 testsupport::HTTPTestResponse::text(answer(), "application/json; charset=utf-8"));
    platform::HTTPReadStream::setDefaultCAFile(testsupport::HTTPTestServer::caFile());
    Constants::Hosts hosts = Constants::hosts();
    hosts.guide = "127.0.0.1:" + std::to_string(server.port());
    Constants::setHosts(hosts);
  }
};

class Listener final : public ORXMapDatahandlerDelegate {
 public:
  void mapHandlerReceivedData(ORXMapDatahandler&, const std::vector<std::shared_ptr<ORXCoreObject>>& o) override {
    count = o.size();
    done = true;
  }
  void mapHandlerConnectionError(ORXMapDatahandler&, const platform::ErrorPtr&) override { done = failed = true; }
  void mapHandlerParserError(ORXMapDatahandler&, const std::string&) override { done = failed = true; }
  void mapHandlerCanceled(ORXMapDatahandler&) override { done = failed = true; }
  size_t count = 0;
  bool done = false;
  bool failed = false;
};

void BM_MapClient(benchmark::State& state) {
  static Service service;
  auto listener = std::make_shared<Listener>();
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(listener);
  platform::RunLoop& loop = platform::RunLoop::main();
  for (auto _ : state) {
    listener->done = false;
    handler->fetchObjectsForBoundingBoxNorth(71.0, 31.0, 58.0, 4.0);
    while (!listener->done) loop.runMode(platform::kDefaultRunLoopMode, platform::Clock::kForever);
    if (listener->failed || listener->count != kFeatures) {
      state.SkipWithError("the request failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer().size()));
  state.SetItemsProcessed(state.iterations() * kFeatures);
}
BENCHMARK(BM_MapClient)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

class Documents final : public JsonStreamParserAdapterDelegate {
 public:
  void parserFoundArray(JsonStreamParser&, platform::Array) override {}
  void parserFoundObject(JsonStreamParser&, platform::Value object) override { last = std::move(object); }
  platform::Value last;
};

void BM_JsonParserAlone(benchmark::State& state) {
  const std::string& text = answer();
  auto documents = std::make_shared<Documents>();
  for (auto _ : state) {
    auto adapter = std::make_shared<JsonStreamParserAdapter>();
    adapter->setDelegate(documents);
    JsonStreamParser parser;
    parser.setDelegate(adapter);
    parser.setSupportMultipleDocuments(true);
    if (parser.parse(text) == JsonStreamParserError) {
      state.SkipWithError(parser.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(documents->last);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kFeatures);
}
BENCHMARK(BM_JsonParserAlone)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace
