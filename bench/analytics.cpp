// Usage analytics: building and encoding hits (builder → tracker model →
// hit dictionary → request line), gzip of a 20-hit batch against zlib
// called directly on the same bytes, storing hits through the hit store
// against sqlite3 inserting the same rows, and sending 2,000 stored hits
// through the batching dispatcher to a loopback collection server (read from
// the store, made into batches, gzipped, posted, deleted) against the same
// steps on sqlite3, zlib and libcurl directly.
//
//   build/analytics-release/bench/bench_analytics --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//
// The sending pair runs on the main thread, whose run loop reads the
// dispatcher's answers.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "analytics/ANLBatchingDispatcher.h"
#include "analytics/ANLCompressionUtil.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLRequestBuilder.h"
#include "analytics/ANLTrackerModel.h"
#include "analytics/ANLUsageTracker.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/RunLoop.h"
#include "platform/store/ValueCodec.h"
#include "testsupport/CollectionServer.h"
#include "testsupport/TempDir.h"

namespace {

constexpr size_t kHits = 100000;

class Store final : public ANLTrackerModelStore {
 public:
  std::optional<std::string> clientId() override { return clientId_; }
  void setClientId(std::string clientId) override { clientId_ = std::move(clientId); }
  std::optional<std::string> hashedIdfa() override { return std::nullopt; }
  void setHashedIdfa(std::optional<std::string>) override {}
  int64_t idfaChangeCount() override { return 0; }
  void setIdfaChangeCount(int64_t) override {}
  int64_t lastChangeTimeStamp() override { return changeTime_; }
  void setLastChangeTimeStamp(int64_t seconds) override { changeTime_ = seconds; }

 private:
  std::string clientId_ = "5b1a7f4e-0c1d-4e5f-8a9b-0c1d2e3f4a5b";
  int64_t changeTime_ = 0;
};

// What the screens send: screen views and events with Norwegian texts.
struct HitInput {
  std::string category, action, label, screen;
  int64_t value;
};

const std::vector<HitInput>& inputs() {
  static const std::vector<HitInput> all = [] {
    static const char* screens[] = {"Kart", "Nær deg", "Søk", "Objekt/Hytte", "Lagrede turer", "Om"};
    static const char* actions[] = {"zoom inn", "åpne", "del lenke", "lagre tur", "filter: vinter & sommer"};
    std::mt19937 random(5);
    std::vector<HitInput> v(kHits);
    for (auto& h : v) {
      h.screen = screens[random() % std::size(screens)];
      h.category = "kart";
      h.action = actions[random() % std::size(actions)];
      h.label = "Trolltunga (Odda) " + std::to_string(random() % 100000);
      h.value = random() % 1000;
    }
    return v;
  }();
  return all;
}

// One hit as the library makes and encodes it.
std::string buildAndEncode(const HitInput& in, size_t i, const ANLTrackerModel& model,
                           const ANLRequestBuilder& requests, const platform::Date& now) {
  platform::Dictionary fields =
      (i % 3 == 0) ? ANLDictionaryBuilder::createScreenView().set(in.screen, kANLScreenName).build()
                   : ANLDictionaryBuilder::createEventWithCategory(in.category, in.action, in.label, in.value).build();
  platform::Dictionary hit = model.copyWithOverride(fields).buildDictionary();
  return requests.parametersForHit({{"timestamp", now}, {"parameters", std::move(hit)}});
}

void BM_BuildAndEncodeHits(benchmark::State& state) {
  ANLTrackerModel model(std::make_shared<Store>());
  model.setValue("UA-5820417-3", kANLTrackingId);
  const ANLRequestBuilder requests;
  const platform::Date now = platform::Date::now();
  const auto& hits = inputs();
  size_t bytes = 0;
  while (state.KeepRunning()) {
    for (size_t i = 0; i < hits.size(); ++i) {
      std::string line = buildAndEncode(hits[i], i, model, requests, now);
      bytes += line.size();
      benchmark::DoNotOptimize(line);
      if (i % 20 == 0) ANLUsageTracker::getUsageSequence();  // a tracker takes the codes with each hit
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hits.size()));
  state.counters["bytes/hit"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * hits.size());
}
BENCHMARK(BM_BuildAndEncodeHits)->Unit(benchmark::kMillisecond);

// A batch as the dispatcher sends it: 20 encoded lines joined by "\n".
const std::string& batch() {
  static const std::string payload = [] {
    ANLTrackerModel model(std::make_shared<Store>());
    model.setValue("UA-5820417-3", kANLTrackingId);
    const ANLRequestBuilder requests;
    const platform::Date now = platform::Date::now();
    std::string text;
    for (size_t i = 0; i < 20; ++i) {
      if (i) text += "\n";
      text += buildAndEncode(inputs()[i], i, model, requests, now);
    }
    return text;
  }();
  return payload;
}

void BM_GzipBatch_ANLCompressionUtil(benchmark::State& state) {
  const std::string& payload = batch();
  size_t out = 0;
  while (state.KeepRunning()) {
    auto gzip = ANLCompressionUtil::gai_dataByGzippingBytes(payload.data(), payload.size());
    out = gzip->size();
    benchmark::DoNotOptimize(gzip);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.counters["in"] = static_cast<double>(payload.size());
  state.counters["out"] = static_cast<double>(out);
}
BENCHMARK(BM_GzipBatch_ANLCompressionUtil)->Unit(benchmark::kMicrosecond);

// The peer: zlib's gzip format at its default level into a buffer sized by deflateBound.
void BM_GzipBatch_zlib(benchmark::State& state) {
  const std::string& payload = batch();
  size_t out = 0;
  while (state.KeepRunning()) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> buffer(deflateBound(&z, payload.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    deflate(&z, Z_FINISH);
    buffer.resize(z.total_out);
    deflateEnd(&z);
    out = buffer.size();
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
  state.counters["in"] = static_cast<double>(payload.size());
  state.counters["out"] = static_cast<double>(out);
}
BENCHMARK(BM_GzipBatch_zlib)->Unit(benchmark::kMicrosecond);

// --- Storing hits: the hit store against sqlite3 inserting the same rows -------

// A fresh application home for the stores in the temporary folder ($TMPDIR:
// a disk, or memory with TMPDIR=/dev/shm), removed at exit.
const std::string& storeHome() {
  static const testsupport::TempDir home("bench-analytics");
  static const std::string path = [] {
    platform::Sandbox::setHome(home.path().string());
    return home.path().string();
  }();
  return path;
}

// The hits the dispatcher stores: built and encoded fields of the screens' hits.
const std::vector<platform::Dictionary>& storedHits() {
  static const std::vector<platform::Dictionary> hits = [] {
    ANLTrackerModel model(std::make_shared<Store>());
    model.setValue("UA-5820417-3", kANLTrackingId);
    std::vector<platform::Dictionary> v;
    v.reserve(1000);
    for (size_t i = 0; i < 1000; ++i) {
      const HitInput& in = inputs()[i];
      platform::Dictionary fields =
          ANLDictionaryBuilder::createEventWithCategory(in.category, in.action, in.label, in.value).build();
      v.push_back(model.copyWithOverride(fields).buildDictionary());
    }
    return v;
  }();
  return hits;
}

// 100 hits per iteration, with one save every `batch` hits: 1 as the
// dispatcher saves each hit it queues, 100 as when hits are saved together.
// The work goes to the analytics thread without waiting, as the dispatcher
// hands each hit over, and the iteration ends when the thread has stored them
// all. The stores are emptied (untimed) every 1000 hits, so both stay small
// as they do in use.
void BM_StoreHits_ANLDataStore(benchmark::State& state) {
  storeHome();
  const auto batch = static_cast<size_t>(state.range(0));
  auto store = ANLDataStore::dataStore();
  store->clientId();
  const auto& thread = ANLDataStore::thread();
  const auto& hits = storedHits();
  size_t n = 0;
  bool failed = false;
  for (auto _ : state) {
    for (size_t first = 0; first < 100; first += batch) {
      thread->perform([&, first] {
        for (size_t i = first; i < first + batch; ++i) store->addHit({{"parameters", hits[(n + i) % hits.size()]}});
        failed |= !store->save();
      });
    }
    thread->perform([] {}, /*wait=*/true);
    n += 100;
    if (n % 1000 == 0) {
      state.PauseTiming();
      (void)store->deleteAllHits();
      (void)store->save();
      state.ResumeTiming();
    }
  }
  if (failed) state.SkipWithError("save failed");
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
// The store works on its own thread: timed by the clock, not by this thread's CPU.
BENCHMARK(BM_StoreHits_ANLDataStore)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peers' database, made afresh at `path`: a table of the store's shape
// (time, encoded parameters) with the store's journal settings (a write-ahead
// log, flushed at checkpoints only).
sqlite3* openPeerHitTable(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE hit (pk INTEGER PRIMARY KEY AUTOINCREMENT, timestamp REAL, parameters BLOB);"
               "CREATE INDEX hit_timestamp ON hit (timestamp)",
               nullptr, nullptr, nullptr);
  return db;
}

// The peer: the same rows (time, encoded parameters) into a table of the same
// shape, one transaction per batch, with the store's journal settings (a
// write-ahead log, flushed at checkpoints only).
void BM_StoreHits_sqlite3(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  sqlite3* db = openPeerHitTable(storeHome() + "/peer.sqlite");
  std::vector<platform::Data> rows;
  for (const auto& hit : storedHits()) rows.push_back(*platform::ValueCodec::encode(platform::Value(hit)));
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO hit (timestamp, parameters) VALUES (?, ?)", -1, &insert, nullptr);
  size_t n = 0;
  for (auto _ : state) {
    for (size_t first = 0; first < 100; first += batch) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (size_t i = first; i < first + batch; ++i) {
        const platform::Data& row = rows[(n + i) % rows.size()];
        sqlite3_bind_double(insert, 1, platform::Date::now().secondsSince1970());
        sqlite3_bind_blob(insert, 2, row.bytes(), static_cast<int>(row.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
        sqlite3_reset(insert);
      }
      if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
    }
    n += 100;
    if (n % 1000 == 0) {
      state.PauseTiming();
      sqlite3_exec(db, "DELETE FROM hit", nullptr, nullptr, nullptr);
      state.ResumeTiming();
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_StoreHits_sqlite3)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- Sending stored hits: the dispatcher against sqlite3, zlib and libcurl --------

constexpr size_t kSentHits = 2000;

// The loopback collection service both sides post to.
testsupport::CollectionServer& collectionServer() {
  static testsupport::CollectionServer* server = [] {
    testsupport::HTTPTestServer::Options options;
    options.recordRequests = false;
    return new testsupport::CollectionServer(options);
  }();
  return *server;
}

// The stored form of the hits: the screens' events, dated one second apart.
std::vector<platform::Dictionary> hitsToSend(platform::Date start) {
  std::vector<platform::Dictionary> stored;
  stored.reserve(kSentHits);
  for (size_t i = 0; i < kSentHits; ++i)
    stored.push_back({{"timestamp", platform::Value(start.addingSeconds(static_cast<double>(i)))},
                      {"parameters", platform::Value(storedHits()[i % storedHits().size()])}});
  return stored;
}

// 2,000 hits put in the store (untimed), then drained as the default
// completion handler does: one dispatch after another until nothing is left;
// timed until the last answer has been handled.
void BM_SendStoredHits_ANLBatchingDispatcher(benchmark::State& state) {
  storeHome();
  auto dispatcher = ANLBatchingDispatcher::create(ANLDataStore::dataStore());
  dispatcher->setDispatchInterval(-1);
  dispatcher->setCollectionBaseURLs(collectionServer().baseURL(), collectionServer().baseURL());
  const auto& store = dispatcher->dataStore();
  const auto& thread = ANLDataStore::thread();
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto stored = hitsToSend(platform::Date::now().addingSeconds(-3600));
    thread->perform(
        [&] {
          for (const auto& hit : stored) store->addHit(hit);
          (void)store->save();
        },
        /*wait=*/true);
    dispatcher->setHasHits(true);
    const size_t before = collectionServer().requestCount();
    state.ResumeTiming();

    std::atomic<bool> done{false};
    std::function<void(ANLDispatchResult)> next = [&](ANLDispatchResult result) {
      if (result == kANLDispatchGood) {
        dispatcher->dispatchWithCompletionHandler(next);
        return;
      }
      // The last dispatch finds the store empty and may answer on the
      // analytics thread: the flag is set by a perform on the main loop, which
      // wakes it, rather than left for its next 5 ms look at the predicate.
      platform::RunLoop::main().perform([&done] { done = true; });
    };
    dispatcher->dispatchWithCompletionHandler(next);
    platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::minutes(2));

    state.PauseTiming();
    requests = collectionServer().requestCount() - before;
    if (!done.load() || store->hitCount() != 0) state.SkipWithError("the hits were not all sent");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSentHits));
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["connections"] = static_cast<double>(collectionServer().http().connectionCount());
}
BENCHMARK(BM_SendStoredHits_ANLBatchingDispatcher)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: the same steps straight on the libraries. The same hits stored
// (untimed) as rows of a table of the store's shape (time, encoded
// parameters); then, until the table is empty, the 20 oldest rows read, their
// parameters decoded and made into the same request lines, the 20 lines
// joined and gzipped by zlib, posted by one libcurl handle with the same
// header fields (the answer read in full) and the rows deleted in one
// transaction.
void BM_SendStoredHits_sqlite3AndLibcurl(benchmark::State& state) {
  const ANLRequestBuilder builder;
  sqlite3* db = openPeerHitTable(storeHome() + "/peer-send.sqlite");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO hit (timestamp, parameters) VALUES (?, ?)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "SELECT pk, timestamp, parameters FROM hit ORDER BY timestamp LIMIT 20", -1, &select, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM hit WHERE pk = ?", -1, &remove, nullptr);

  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded; charset=UTF-8");
  headers = curl_slist_append(headers, "Content-Encoding: gzip");
  headers = curl_slist_append(headers, ("User-Agent: " + builder.userAgent()).c_str());
  headers = curl_slist_append(headers, "Expect:");
  const std::string url = collectionServer().batchURL();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string answer;
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);

  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& hit : hitsToSend(platform::Date::now().addingSeconds(-3600))) {
      const platform::Data row = *platform::ValueCodec::encode(hit["parameters"]);
      sqlite3_bind_double(insert, 1, hit["timestamp"].asDate()->secondsSince1970());
      sqlite3_bind_blob(insert, 2, row.bytes(), static_cast<int>(row.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    requests = 0;
    state.ResumeTiming();

    for (;;) {
      std::vector<int64_t> sent;
      std::string payload;
      while (sqlite3_step(select) == SQLITE_ROW) {
        sent.push_back(sqlite3_column_int64(select, 0));
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(select, 2));
        const auto parameters = platform::ValueCodec::decode(
            std::span<const uint8_t>(bytes, static_cast<size_t>(sqlite3_column_bytes(select, 2))));
        const platform::Dictionary* fields = parameters ? parameters->asDictionary() : nullptr;
        if (!fields) break;
        if (!payload.empty()) payload += '\n';
        payload +=
            builder.parametersForHit({{"timestamp", platform::Value(platform::Date(sqlite3_column_double(select, 1)))},
                                      {"parameters", platform::Value(*fields)}});
      }
      sqlite3_reset(select);
      if (sent.empty()) break;

      z_stream z{};
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
      std::vector<uint8_t> body(deflateBound(&z, payload.size()));
      z.next_in = reinterpret_cast<Bytef*>(payload.data());
      z.avail_in = static_cast<uInt>(payload.size());
      z.next_out = body.data();
      z.avail_out = static_cast<uInt>(body.size());
      deflate(&z, Z_FINISH);
      body.resize(z.total_out);
      deflateEnd(&z);

      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      answer.clear();
      long status = 0;
      if (curl_easy_perform(curl) != CURLE_OK ||
          (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
        state.SkipWithError("post failed");
        break;
      }
      ++requests;

      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const int64_t pk : sent) {
        sqlite3_bind_int64(remove, 1, pk);
        sqlite3_step(remove);
        sqlite3_reset(remove);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (state.error_occurred()) break;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  for (sqlite3_stmt* statement : {insert, select, remove}) sqlite3_finalize(statement);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSentHits));
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_SendStoredHits_sqlite3AndLibcurl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
