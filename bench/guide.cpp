// The map-objects client on a 5,000-feature answer, from the request to the
// delegate's list of objects: nginx on the loopback with TLS (as the guide
// service answers), the URL connection on the main run loop, the JSON reader
// and the mapping onto guide objects. Its peer is the JSON stream parser and
// adapter alone on the same bytes, in the same run. The URL connection alone
// on the same answer shows the network's share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Leftovers.h"
#include "guide/Constants.h"
#include "guide/ORXMapDatahandler.h"
#include "json/JsonStreamParser.h"
#include "json/JsonStreamParserAdapter.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnection.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/RealServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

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

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// nginx serving the answer over TLS with a certificate made for this run, for
// the whole run; stopped and its folders removed at exit, also when a fatal
// signal cuts the run short.
class Service {
 public:
  static Service& shared() {
    static Service service;
    return service;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  /// Why the service cannot run, or nothing.
  const std::string& failure() const { return failure_; }

 private:
  Service() {
    leftovers_.addFolder(dir_.path());
    leftovers_.addFolder(sandbox_.home());
    if (auto why = testsupport::RealServer::unavailable(testsupport::RealServer::Kind::Nginx)) {
      failure_ = *why;
      return;
    }
    const std::string cert = dir_.file("cert.pem").string(), key = dir_.file("key.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      failure_ = "the openssl command could not make a certificate";
      return;
    }
    testsupport::RealServer::Options options;
    options.wholeConfig = true;
    options.config = R"(daemon off;
master_process off;
pid ${PREFIX}/server.pid;
error_log ${PREFIX}/error.log error;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${PREFIX}/tmp/body;
  proxy_temp_path ${PREFIX}/tmp/proxy;
  fastcgi_temp_path ${PREFIX}/tmp/fastcgi;
  uwsgi_temp_path ${PREFIX}/tmp/uwsgi;
  scgi_temp_path ${PREFIX}/tmp/scgi;
  server {
    listen 127.0.0.1:${PORT} ssl;
    ssl_certificate ${PREFIX}/cert.pem;
    ssl_certificate_key ${PREFIX}/key.pem;
    location = /api/kartapi/hentobjekteriboundingbox {
      default_type application/json;
      alias ${PREFIX}/answer.json;
    }
  }
}
)";
    options.files = {{"cert.pem", contents(cert)}, {"key.pem", contents(key)}, {"answer.json", answer()}};
    nginx_ = std::make_unique<testsupport::RealServer>(testsupport::RealServer::Kind::Nginx, options);
    leftovers_.addServer(*nginx_);
    cert_ = cert;
  }

  friend class ServiceInUse;
  bench::Leftovers leftovers_;          // first: let go of last
  testsupport::ScopedSandbox sandbox_;  // the user defaults the client reads
  testsupport::TempDir dir_{"ysportal-bench-guide"};
  std::unique_ptr<testsupport::RealServer> nginx_;
  std::string cert_;
  std::string failure_;
};

// Points the guide host and the trusted roots at the service while a
// benchmark runs, and puts back what was there: the other benchmarks of the
// program (the offline saves) point them elsewhere, and any of them may run
// before or between these.
class ServiceInUse {
 public:
  ServiceInUse() : hosts_(Constants::hosts()), caFile_(platform::HTTPReadStream::defaultCAFile()) {
    const Service& service = Service::shared();
    if (!service.failure().empty()) return;
    platform::HTTPReadStream::setDefaultCAFile(service.cert_);
    Constants::Hosts hosts = hosts_;
    hosts.guide = "127.0.0.1:" + std::to_string(service.nginx_->port());
    Constants::setHosts(hosts);
  }
  ~ServiceInUse() {
    Constants::setHosts(hosts_);
    platform::HTTPReadStream::setDefaultCAFile(caFile_);
  }
  ServiceInUse(const ServiceInUse&) = delete;
  ServiceInUse& operator=(const ServiceInUse&) = delete;

 private:
  Constants::Hosts hosts_;
  std::string caFile_;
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
  if (!Service::shared().failure().empty()) return state.SkipWithError(Service::shared().failure().c_str());
  const ServiceInUse use;
  auto listener = std::make_shared<Listener>();
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(listener);
  platform::RunLoop& loop = platform::RunLoop::main();
  for (auto _ : state) {
    listener->done = false;
    handler->fetchObjectsForBoundingBoxNorth(71.0, 31.0, 58.0, 4.0);
    while (!listener->done) loop.runMode(platform::kDefaultRunLoopMode, platform::Clock::kForever);
    if (listener->failed || listener->count != kFeatures) return state.SkipWithError("the request failed");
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
    if (parser.parse(text) == JsonStreamParserError) return state.SkipWithError(parser.error().c_str());
    benchmark::DoNotOptimize(documents->last);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(state.iterations() * kFeatures);
}
BENCHMARK(BM_JsonParserAlone)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The same request through a URL connection that only counts the bytes.
class Counter final : public platform::URLConnectionDelegate {
 public:
  void connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) override { bytes += data.size(); }
  void connectionDidFinishLoading(platform::URLConnection&) override { done = true; }
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr&) override { done = true; }
  size_t bytes = 0;
  bool done = false;
};

void BM_URLConnectionAlone(benchmark::State& state) {
  if (!Service::shared().failure().empty()) return state.SkipWithError(Service::shared().failure().c_str());
  const ServiceInUse use;
  const platform::URLRequest request(*Constants::kartBoundingBoxUrlWithNorth({71.0, 58.0, 31.0, 4.0}));
  platform::RunLoop& loop = platform::RunLoop::main();
  for (auto _ : state) {
    auto counter = std::make_shared<Counter>();
    platform::URLConnection::create(request, counter);
    while (!counter->done) loop.runMode(platform::kDefaultRunLoopMode, platform::Clock::kForever);
    if (counter->bytes != answer().size()) return state.SkipWithError("the request failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_URLConnectionAlone)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace
