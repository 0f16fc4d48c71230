// The tag manager's own hits: 2,000 pixel hits put in the hit store and sent
// by the hit dispatcher to a loopback server (stored, read back in rounds,
// sent, each deleted once answered), against the same steps on sqlite3 and
// one libcurl easy handle; and the hit store adding, fetching and deleting
// 2,000 hits, against sqlite3 running the same statements on a table of the
// same shape.
//
//   build/release/bench/bench_tagmanager --benchmark_filter='Hit'
//       --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Sandbox.h"
#include "platform/runtime/Clock.h"
#include "platform/system/NetworkReachability.h"
#include "tagmanager/TGDataProvider.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGDispatcher.h"
#include "tagmanager/TGNetworking.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"

namespace {

constexpr int kHits = 2000;

void drainTGThread() {
  TGDispatchUtil::background([] {}, /*wait=*/true);
}

// A pixel URL as tags build them: an id and a few escaped parameters.
std::string pixelURL(const std::string& base, int number) {
  return base + "/pixel?id=" + std::to_string(number) + "&page=%2Fkart%2Fturer&ref=forside&lang=nb";
}

struct PixelServer {
  PixelServer() {
    testsupport::HTTPTestServer::Options options;
    options.recordRequests = false;
    server = std::make_unique<testsupport::HTTPTestServer>(options);
    server->route("/pixel", [this](const testsupport::HTTPTestRequest&) {
      answered.fetch_add(1);
      return testsupport::HTTPTestResponse::text("", "image/gif");
    });
  }
  std::unique_ptr<testsupport::HTTPTestServer> server;
  std::atomic<int> answered{0};
};

PixelServer& pixelServer() {
  static auto* server = new PixelServer();  // lives for the process, as its threads do
  return *server;
}

void removeStore() {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    std::filesystem::remove(platform::Sandbox::libraryDirectory() + "/" + std::string(TGDataProvider::kFileName) +
                            suffix);
}

// --- Sending ----------------------------------------------------------------------

void BM_SendPixelHits_TGDispatcher(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  platform::NetworkReachability::setProvider(std::make_shared<platform::FixedReachabilityProvider>());
  PixelServer& pixels = pixelServer();
  const std::string base = pixels.server->baseURL();
  for (auto _ : state) {
    state.PauseTiming();
    removeStore();
    auto clock = platform::VirtualClock::create();  // no timer fires on its own
    auto store = TGDataProvider::create(clock);
    auto network = TGNetworking::create(clock);
    auto dispatcher = TGDispatcher::create(store, network, clock);
    drainTGThread();
    const int before = pixels.answered.load();
    state.ResumeTiming();

    for (int i = 0; i < kHits; ++i) store->addHitWithURLString(pixelURL(base, i));
    // Dispatch rounds of 40, each waiting for its requests and their results.
    while (pixels.answered.load() - before < kHits) {
      dispatcher->dispatch();
      drainTGThread();
      network->queue()->waitUntilAllOperationsAreFinished();
      drainTGThread();
    }

    state.PauseTiming();
    dispatcher.reset();
    network.reset();
    store.reset();
    drainTGThread();
    state.ResumeTiming();
  }
  platform::NetworkReachability::setProvider(nullptr);
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_SendPixelHits_TGDispatcher)->UseRealTime()->Unit(benchmark::kMillisecond);

// The table of the hit store's shape, with its indexes, in a fresh file.
sqlite3* openPeerStore(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The store's journal settings: a write-ahead log, flushed at checkpoints only.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE TGHit (_pk INTEGER PRIMARY KEY AUTOINCREMENT, dispatchURL TEXT NOT NULL, "
               "timestamp REAL NOT NULL, dispatchTime REAL, retryCount INTEGER, lastDispatchTime REAL);"
               "CREATE INDEX a ON TGHit (dispatchURL); CREATE INDEX b ON TGHit (timestamp);"
               "CREATE INDEX c ON TGHit (dispatchTime); CREATE INDEX d ON TGHit (lastDispatchTime);",
               nullptr, nullptr, nullptr);
  return db;
}

// The peer: the same steps straight on sqlite3 and libcurl. The hits
// inserted (in one transaction, as the store saves hits that come while it
// is busy, with the prune by age and the look for any hit of its save);
// then rounds of 40: the oldest hits not tried lately selected, each sent by
// one libcurl easy handle and, once answered, deleted in a transaction of its
// own with the same prune and look as the store's save after each.
void BM_SendPixelHits_sqlite3AndLibcurl(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
  const std::string path = platform::Sandbox::libraryDirectory() + "/peer-send.sql";
  PixelServer& pixels = pixelServer();
  const std::string base = pixels.server->baseURL();
  const std::string userAgent = "User-Agent: " + TGDispatchUtil::userAgentString();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = openPeerStore(path);
    state.ResumeTiming();

    sqlite3_stmt *insert = nullptr, *prune = nullptr, *any = nullptr, *select = nullptr, *remove = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO TGHit (dispatchURL, timestamp) VALUES (?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM TGHit WHERE timestamp <= ?", -1, &prune, nullptr);
    sqlite3_prepare_v2(db, "SELECT _pk FROM TGHit LIMIT 1", -1, &any, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT _pk, dispatchURL FROM TGHit WHERE lastDispatchTime IS NULL OR lastDispatchTime < ? "
                       "ORDER BY timestamp LIMIT 40",
                       -1, &select, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM TGHit WHERE _pk = ?", -1, &remove, nullptr);
    const double now = platform::Clock::real()->date().secondsSinceReferenceDate();
    const auto saved = [&] {
      sqlite3_bind_double(prune, 1, now - TGDataProvider::kDefaultMaxHitAge);
      sqlite3_step(prune);
      sqlite3_reset(prune);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_step(any);
      benchmark::DoNotOptimize(sqlite3_column_int64(any, 0));
      sqlite3_reset(any);
    };

    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kHits; ++i) {
      const std::string url = pixelURL(base, i);
      sqlite3_bind_text(insert, 1, url.c_str(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, now + i * 1e-3);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    saved();

    int sent = 0;
    for (;;) {
      std::vector<std::pair<int64_t, std::string>> round;
      sqlite3_bind_double(select, 1, now - TGDataProvider::kRetryInterval);
      while (sqlite3_step(select) == SQLITE_ROW)
        round.emplace_back(sqlite3_column_int64(select, 0),
                           reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      sqlite3_reset(select);
      if (round.empty()) break;
      for (const auto& [pk, url] : round) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        long status = 0;
        if (curl_easy_perform(curl) != CURLE_OK ||
            (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
          state.SkipWithError("request failed");
          break;
        }
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(remove, 1, pk);
        sqlite3_step(remove);
        sqlite3_reset(remove);
        saved();
        ++sent;
      }
      if (state.error_occurred()) break;
    }
    if (!state.error_occurred() && sent != kHits) state.SkipWithError("hits missing");

    state.PauseTiming();
    for (sqlite3_stmt* statement : {insert, prune, any, select, remove}) sqlite3_finalize(statement);
    sqlite3_close(db);
    state.ResumeTiming();
    if (state.error_occurred()) break;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_SendPixelHits_sqlite3AndLibcurl)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- The hit store ----------------------------------------------------------------

// Adds the hits (those that come while the store is busy saved together), fetches them
// all oldest first, deletes them in one save.
void BM_HitStore_TGDataProvider(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  for (auto _ : state) {
    state.PauseTiming();
    removeStore();
    auto store = TGDataProvider::create();
    drainTGThread();
    state.ResumeTiming();

    for (int i = 0; i < kHits; ++i) store->addHitWithURLString(pixelURL("http://127.0.0.1:8080", i));
    std::optional<TGDataProvider::Hits> hits;
    store->fetchHitsWithLimit(0, [&](const std::optional<TGDataProvider::Hits>& fetched) { hits = fetched; });
    drainTGThread();
    if (!hits || hits->size() != static_cast<size_t>(kHits)) {
      state.SkipWithError("hits missing");
      break;
    }
    store->deleteHits(std::move(*hits));
    drainTGThread();

    state.PauseTiming();
    store.reset();
    drainTGThread();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_HitStore_TGDataProvider)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same work on sqlite3 directly: a table of the hit's columns with the
// same indexes; each add is a transaction that inserts, prunes by age and
// counts; one select sorted by time; the deletes in one transaction.
void BM_HitStore_sqlite3(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  const std::string path = platform::Sandbox::libraryDirectory() + "/peer.sql";
  std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = openPeerStore(path);
    state.ResumeTiming();

    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* prune = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO TGHit (dispatchURL, timestamp) VALUES (?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM TGHit WHERE timestamp <= ?", -1, &prune, nullptr);
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM TGHit", -1, &count, nullptr);
    const double now = platform::Clock::real()->date().secondsSinceReferenceDate();
    for (int i = 0; i < kHits; ++i) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      const std::string url = pixelURL("http://127.0.0.1:8080", i);
      sqlite3_bind_text(insert, 1, url.c_str(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, now + i * 1e-3);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      sqlite3_bind_double(prune, 1, now - 2592000.0);
      sqlite3_step(prune);
      sqlite3_reset(prune);
      sqlite3_step(count);
      benchmark::DoNotOptimize(sqlite3_column_int64(count, 0));
      sqlite3_reset(count);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT _pk, dispatchURL, timestamp, dispatchTime, retryCount, lastDispatchTime "
                       "FROM TGHit ORDER BY timestamp",
                       -1, &select, nullptr);
    std::vector<std::pair<int64_t, std::string>> rows;
    while (sqlite3_step(select) == SQLITE_ROW)
      rows.emplace_back(sqlite3_column_int64(select, 0), reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
    sqlite3_finalize(select);
    if (rows.size() != static_cast<size_t>(kHits)) state.SkipWithError("rows missing");
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM TGHit WHERE _pk = ?", -1, &remove, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& row : rows) {
      sqlite3_bind_int64(remove, 1, row.first);
      sqlite3_step(remove);
      sqlite3_reset(remove);
    }
    sqlite3_step(count);
    sqlite3_reset(count);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    for (sqlite3_stmt* statement : {insert, prune, count, remove}) sqlite3_finalize(statement);

    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kHits);
}
BENCHMARK(BM_HitStore_sqlite3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
