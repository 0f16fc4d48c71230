// Local services against nginx serving the same bytes from files, in the same
// run, each through one kept-alive libcurl connection:
// - bounding-box answers for the generated 500-object fixture, over HTTPS
//   (nginx with a certificate made for the run);
// - warm base tiles (drawn and cached before timing), over HTTP, cycling over
//   16 tiles.
// - a warm base tile on a fresh connection, beside 40 clients that each hold
//   half a request (and beside none).
// And, with no peer, what a tile costs the services per zoom: a base tile
// drawn from the shorelines (cold), read from the cache folder (warm), and a
// trail overlay drawn (overlays are never kept).
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5.
//
// The nginx servers and the temporary folders go when the program ends: at
// exit with the set-up, also after a benchmark failed (its error is reported
// and the others run), and when a fatal signal cuts the run short
// (bench/Leftovers.h).
#include "localservices/LocalServices.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/Leftovers.h"
#include "localservices/Tiles.h"
#include "platform/core/UniqueFd.h"
#include "testsupport/Command.h"
#include "testsupport/RealServer.h"
#include "testsupport/TempDir.h"

namespace {

constexpr const char* kApiKeyHeader = "ApiKey: A47D09E3B5F2";
constexpr const char* kBox = "/api/kartapi/hentobjekteriboundingbox?n=62.000000&s=61.000000&e=10.000000&w=7.500000";

struct Tile {
  int z, x, y;
};

std::vector<Tile> tiles() {
  std::vector<Tile> out;
  for (int x = 266; x < 270; ++x)
    for (int y = 138; y < 142; ++y) out.push_back({9, x, y});
  return out;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One easy handle, so the connection (and its TLS session) is kept.
class Client {
 public:
  explicit Client(const std::string& caFile) : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(nullptr, kApiKeyHeader);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    if (!caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);  // nginx's certificate names no host
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, caFile.empty() ? 0L : 1L);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK ||
        (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status), status != 200))
      throw std::runtime_error("bench: GET failed: " + url);
    return body_;
  }

 private:
  CURL* curl_;
  curl_slist* headers_;
  std::string body_;
};

struct Setup {
  bench::Leftovers leftovers;  // first: let go of last
  testsupport::TempDir cache{"bench-localservices"};
  std::unique_ptr<localservices::LocalServices> services;
  localservices::LocalServices::Hosts hosts;
  std::unique_ptr<testsupport::RealServer> nginx;
  std::unique_ptr<testsupport::RealServer> nginxTLS;
  std::string box;

  Setup() {
    localservices::LocalServices::Options options;
    options.fixtures = std::make_shared<const localservices::Fixtures>(localservices::Fixtures::generated(500, 7));
    options.tileCacheDirectory = cache.path().string();
    services = std::make_unique<localservices::LocalServices>(options);
    hosts = services->start();
    leftovers.addFolder(cache.path());
    leftovers.addFolder(std::filesystem::path(hosts.caFile).parent_path());

    // The same bytes as files: the box's answer and the warm tiles.
    Client ours(hosts.caFile);
    box = ours.get("https://" + hosts.guide.guide + kBox);
    std::vector<std::pair<std::string, std::string>> files = {{"html/box.json", box}};
    for (const Tile& t : tiles()) {
      const std::string png = ours.get(baseTileURL(t));
      files.emplace_back(
          "html/tiles/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".png", png);
    }
    nginx = std::make_unique<testsupport::RealServer>(
        testsupport::RealServer::Kind::Nginx,
        testsupport::RealServer::Options{.config = nginxConfig(""), .wholeConfig = true, .files = files});
    leftovers.addServer(*nginx);

    // nginx over TLS, with a key and certificate made for the run.
    const std::string key = (cache.path() / "key.pem").string(), cert = (cache.path() / "cert.pem").string();
    if (testsupport::runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -keyout '" +
                                key + "' -out '" + cert + "' 2>/dev/null")
            .second != 0)
      throw std::runtime_error("bench: openssl cannot make a certificate");
    nginxTLS = std::make_unique<testsupport::RealServer>(
        testsupport::RealServer::Kind::Nginx,
        testsupport::RealServer::Options{
            .config = nginxConfig(" ssl; ssl_certificate " + cert + "; ssl_certificate_key " + key),
            .wholeConfig = true,
            .files = files});
    leftovers.addServer(*nginxTLS);
  }

  // One worker, no access log (the services keep none either), connections kept.
  static std::string nginxConfig(const std::string& listen) {
    return "daemon off;\nmaster_process off;\npid ${PREFIX}/server.pid;\nerror_log ${PREFIX}/error.log;\n"
           "events { worker_connections 256; }\n"
           "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 100000000;\n"
           "  client_body_temp_path ${PREFIX}/tmp/body;\n  proxy_temp_path ${PREFIX}/tmp/proxy;\n"
           "  fastcgi_temp_path ${PREFIX}/tmp/fastcgi;\n  uwsgi_temp_path ${PREFIX}/tmp/uwsgi;\n"
           "  scgi_temp_path ${PREFIX}/tmp/scgi;\n"
           "  types { application/json json; image/png png; }\n"
           "  server {\n    listen 127.0.0.1:${PORT}" +
           listen + ";\n    root ${PREFIX}/html;\n  }\n}\n";
  }

  std::string baseTileURL(const Tile& t) const {
    std::string host = hosts.guide.tileCache.substr(0, hosts.guide.tileCache.size() - 4);  // less "/c%@"
    return "http://" + host + "/c/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=" + std::to_string(t.z) +
           "&x=" + std::to_string(t.x) + "&y=" + std::to_string(t.y) + "&format=image/png";
  }
};

// Made by the first benchmark that needs it, destroyed at exit; a set-up
// that failed is not tried again.
Setup& setup() {
  static std::optional<Setup> made;
  static std::string failure;
  if (!made && failure.empty()) {
    try {
      made.emplace();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!made) throw std::runtime_error("bench: no set-up: " + failure);
  return *made;
}

// A failure (a set-up or a request that failed) is the benchmark's error;
// the program goes on with the others and ends normally.
template <class Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void run(benchmark::State& state, Client& client, const std::vector<std::string>& urls) {
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    bytes += client.get(urls[i++ % urls.size()]).size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BoundingBox_Local(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup();
    Client client(s.hosts.caFile);
    run(state, client, {"https://" + s.hosts.guide.guide + kBox});
  });
}

void BM_BoundingBox_Nginx(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup();
    Client client("");
    std::string url = s.nginxTLS->baseURL() + "/box.json";
    url.replace(0, 4, "https");
    run(state, client, {url});
  });
}

void BM_WarmBaseTile_Local(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup();
    Client client("");
    std::vector<std::string> urls;
    for (const Tile& t : tiles()) urls.push_back(s.baseTileURL(t));
    run(state, client, urls);
  });
}

void BM_WarmBaseTile_Nginx(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup();
    Client client("");
    std::vector<std::string> urls;
    for (const Tile& t : tiles())
      urls.push_back(s.nginx->baseURL() + "/tiles/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" +
                     std::to_string(t.y) + ".png");
    run(state, client, urls);
  });
}

// --- A request beside clients that keep the server waiting
//
// One warm base tile on a fresh connection, while `slow` other clients each
// hold half a request (a request line and one field, then nothing) on
// connections of their own, opened before timing and closed after it.

// A client that sends half a request to host:port and stops.
platform::UniqueFd halfRequest(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr);
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::string half = "GET /slow HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd.get(), half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size()))
    throw std::runtime_error("bench: a slow client cannot connect to " + hostPort);
  return fd;
}

void besideSlowClients(benchmark::State& state, const std::string& hostPort, const std::string& url) {
  const auto slow = static_cast<size_t>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<platform::UniqueFd> clients;
    for (size_t i = 0; i < slow; ++i) clients.push_back(halfRequest(hostPort));
    Client fresh("");
    state.ResumeTiming();
    bytes += fresh.get(url).size();
    state.PauseTiming();
    clients.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TileBesideSlowClients_Local(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup();
    const std::string url = s.baseTileURL(tiles().front());
    const std::string hostPort = url.substr(7, url.find('/', 7) - 7);
    besideSlowClients(state, hostPort, url);
  });
}

void BM_TileBesideSlowClients_Nginx(benchmark::State& state) {
  guarded(state, [&] {
    Setup& s = setup();
    const Tile t = tiles().front();
    const std::string base = s.nginx->baseURL();
    besideSlowClients(
        state, base.substr(7),
        base + "/tiles/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".png");
  });
}

// --- What a tile costs the services, per zoom (no peer)

// The tile of a zoom over the fixtures' trips (61.49° N, 8.81° E), and its
// neighbours: `count` tiles in a row eastwards.
std::vector<Tile> tilesAt(int zoom, int count) {
  constexpr double kLatitude = 61.4941, kLongitude = 8.8129, kPi = 3.14159265358979323846;
  const double n = std::exp2(zoom), phi = kLatitude * kPi / 180;
  const int x = static_cast<int>((kLongitude + 180) / 360 * n);
  const int y = static_cast<int>((1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / kPi) / 2 * n);
  std::vector<Tile> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back({zoom, x + i, y});
  return out;
}

// A base map over a folder of its own; the shorelines read before timing.
struct TileCosts {
  bench::Leftovers leftovers;
  testsupport::TempDir cache{"bench-localservices-tiles"};
  localservices::BaseMap map{cache.path().string()};
  localservices::Fixtures fixtures = localservices::Fixtures::load();
  TileCosts() {
    leftovers.addFolder(cache.path());
    (void)map.drawTile(9, 268, 140);
  }
};

TileCosts& tileCosts() {
  static TileCosts costs;
  return costs;
}

// The work on 16 tiles of the benchmark's zoom in turn, its PNG bytes counted.
template <class Work>
void eachTile(benchmark::State& state, Work work) {
  guarded(state, [&] {
    const auto tiles = tilesAt(static_cast<int>(state.range(0)), 16);
    size_t i = 0, bytes = 0;
    for (auto _ : state) bytes += work(tiles[i++ % tiles.size()]).size();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
  });
}

// Drawn from the shorelines (cold: neither read from nor kept in the cache).
void BM_BaseTileDrawn(benchmark::State& state) {
  eachTile(state, [](const Tile& t) { return tileCosts().map.drawTile(t.z, t.x, t.y); });
}

// From the cache folder (warm): the tiles drawn and kept before timing.
void BM_BaseTileFromCache(benchmark::State& state) {
  for (const Tile& t : tilesAt(static_cast<int>(state.range(0)), 16)) (void)tileCosts().map.tile(t.z, t.x, t.y);
  eachTile(state, [](const Tile& t) { return tileCosts().map.tile(t.z, t.x, t.y); });
}

// A summer trail overlay over the fixtures' trips (drawn every time: overlays are not kept).
void BM_TrailOverlayDrawn(benchmark::State& state) {
  eachTile(state,
           [](const Tile& t) { return localservices::drawTrailOverlay(tileCosts().fixtures, false, t.z, t.x, t.y); });
}

}  // namespace

BENCHMARK(BM_BaseTileDrawn)->ArgName("zoom")->DenseRange(5, 17, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaseTileFromCache)->ArgName("zoom")->DenseRange(5, 17, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrailOverlayDrawn)->ArgName("zoom")->DenseRange(5, 17, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundingBox_Local)->UseRealTime();
BENCHMARK(BM_BoundingBox_Nginx)->UseRealTime();
BENCHMARK(BM_WarmBaseTile_Local)->UseRealTime();
BENCHMARK(BM_WarmBaseTile_Nginx)->UseRealTime();
BENCHMARK(BM_TileBesideSlowClients_Local)
    ->ArgName("slow")
    ->Arg(0)
    ->Arg(40)
    ->UseRealTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TileBesideSlowClients_Nginx)
    ->ArgName("slow")
    ->Arg(0)
    ->Arg(40)
    ->UseRealTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
