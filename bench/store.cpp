// The object store against the same SQL written directly on the sqlite3 API,
// in one run:
//   - 10,000 objects inserted and saved one save each,
//   - 10,000 objects inserted and saved in one save,
//   - a fetch with a predicate and a sort from 100,000 rows (about a tenth match),
//     every row read into the program's own values.
// Both sides use the same file layout (the store's), the same statements and
// the same values. The files lie in /dev/shm when there is one (or in
// $YS_BENCH_DIR), so that both measure their own work rather than the
// disk's flushes.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/store/ManagedObjectContext.h"

using namespace platform;

namespace {

// Runs the same inserts and fetches through StoreStack, which goes through the object store's
// coordinator and context, and through Raw, which keeps its prepared statements on one sqlite3
// connection. freshStore() has the store create the file first, so Raw finds the tables in place
// and works on the store's own layout. insertAndSave() drives all four insert benchmarks, while
// the two fetch benchmarks open the one file built by fetchStore(). Both sides take their values
// from url(), timestamp() and retries(), so a change there alters both alike.
constexpr int kSaves = 10000;
constexpr int kRows = 100000;

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    const char* base = std::getenv("YS_BENCH_DIR");
    std::filesystem::path root = base                                        ? std::filesystem::path(base)
                                 : std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                             : std::filesystem::temp_directory_path();
    path = root / ("ysportal-bench-store-" + std::to_string(getpid()));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports file system errors instead of throwing, which would
    // end the process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string scratchPath(const std::string& name) {
  // Built on the first call, so the directory exists before a path is handed out, and removed at
  // normal exit; std::abort() skips that destructor.
  static const ScratchDir dir;
  return (dir.path / name).string();
}

void removeStore(const std::string& path) {
  // A missing file just makes std::remove fail, so the first round needs no check. A leftover
  // journal has to go too, or SQLite could roll it back into the new database.
  for (const char* suffix : {"", "-journal"}) std::remove((path + suffix).c_str());
}

ManagedObjectModelPtr hitModel() {
  // The SQL in Raw spells out this entity and its attributes, so a change here needs the same
  // change there.
  static const ManagedObjectModelPtr model = ManagedObjectModel::create(
      {{.name = "Hit",
        .attributes = {{.name = "url", .type = AttributeType::String, .optional = false, .indexed = true},
                       {.name = "timestamp", .type = AttributeType::Date, .optional = false, .indexed = true},
                       {.name = "lastDispatchTime", .type = AttributeType::Date},
                       {.name = "retryCount", .type = AttributeType::Integer16}}}});
  return model;
}

// The same values on both sides.
std::string url(int i) { return "https://collect.example.invalid/hit?v=1&tid=UA-5820417-3&cid=" + std::to_string(i); }
// For i = 13, 13 * 7919 = 102947 gives an offset of 2947. As 7919 shares no factor with 100000, no
// two rows below kRows get the same time, and the product stays within an int.
double timestamp(int i) { return 1.4e9 + (i * 7919 % kRows); }  // not in insertion order
// The fetches ask for the value 3, which i = 3, 13, 23 and so on carry: 10,000 of the 100,000
// rows.
int retries(int i) { return i % 10; }

/// A new store file with the model's schema, made by the store.
std::string freshStore(const std::string& name) {
  std::string path = scratchPath(name);
  removeStore(path);
  PersistentStoreCoordinator coordinator(hitModel());
  if (!coordinator.addPersistentStore(path)) std::abort();
  return path;
}

class Raw {
 public:
  explicit Raw(const std::string& path) {
    // Without SQLITE_OPEN_CREATE the file must already exist. NOMUTEX drops SQLite's own locking
    // of the connection, so one thread at a time may use it.
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() {
    // Statements go first, because sqlite3_close refuses a connection that still has some. Those
    // never prepared are null, which sqlite3_finalize ignores.
    for (auto* s : {insert_, begin_, commit_, select_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  sqlite3* db() const { return db_; }
  sqlite3_stmt* prepare(sqlite3_stmt*& s, const char* sql) {
    // Compiles on first use and stores the result in the caller's member, so later calls cost a
    // null check.
    if (!s) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    return s;
  }
  void step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(s);
  }
  void insert(int64_t pk, int i) {
    sqlite3_stmt* s =
        prepare(insert_,
                "INSERT INTO \"Hit\" (\"_pk\", \"url\", \"timestamp\", \"lastDispatchTime\", \"retryCount\") "
                "VALUES (?, ?, ?, ?, ?)");
    // Bound without a copy, so it must live until step() returns. The next insert binds a new text
    // before stepping again.
    std::string u = url(i);
    sqlite3_bind_int64(s, 1, pk);
    sqlite3_bind_text(s, 2, u.data(), static_cast<int>(u.size()), SQLITE_STATIC);
    sqlite3_bind_double(s, 3, timestamp(i));
    sqlite3_bind_null(s, 4);
    sqlite3_bind_int64(s, 5, retries(i));
    step(s);
  }
  // IMMEDIATE takes the write lock here rather than at the first insert.
  void begin() { step(prepare(begin_, "BEGIN IMMEDIATE")); }
  void commit() { step(prepare(commit_, "COMMIT")); }

  struct Row {
    int64_t pk;
    std::string url;
    double timestamp;
    std::optional<double> lastDispatchTime;
    std::optional<int16_t> retryCount;
  };
  std::vector<Row> select(int retry) {
    sqlite3_stmt* s =
        prepare(select_,
                "SELECT \"_pk\", \"url\", \"timestamp\", \"lastDispatchTime\", \"retryCount\" FROM \"Hit\" "
                "WHERE \"retryCount\" = ? ORDER BY \"timestamp\" ASC, \"_pk\"");
    sqlite3_bind_int64(s, 1, retry);
    std::vector<Row> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
      Row r;
      r.pk = sqlite3_column_int64(s, 0);
      r.url.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_bytes(s, 1));
      r.timestamp = sqlite3_column_double(s, 2);
      // SQLite reads NULL as 0.0, so the type has to be asked first to tell it from a stored zero.
      if (sqlite3_column_type(s, 3) != SQLITE_NULL) r.lastDispatchTime = sqlite3_column_double(s, 3);
      if (sqlite3_column_type(s, 4) != SQLITE_NULL) r.retryCount = static_cast<int16_t>(sqlite3_column_int64(s, 4));
      rows.push_back(std::move(r));
    }
    sqlite3_reset(s);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *begin_ = nullptr, *commit_ = nullptr, *select_ = nullptr;
};

struct StoreStack {
  PersistentStoreCoordinatorPtr coordinator;
  ManagedObjectContextPtr context;
  explicit StoreStack(const std::string& path) : coordinator(std::make_shared<PersistentStoreCoordinator>(hitModel())) {
    if (!coordinator->addPersistentStore(path)) std::abort();
    context = ManagedObjectContext::create(coordinator);
  }
  void insert(int i) {
    auto hit = context->insertNewObject("Hit");
    if (!hit->setValue(Value(url(i)), "url") || !hit->setValue(Value(Date(timestamp(i))), "timestamp") ||
        !hit->setValue(Value(retries(i)), "retryCount"))
      std::abort();
  }
};

// Creating the file is left out of the time; opening the connection and closing it at the end of
// the branch are counted on both sides.
void insertAndSave(benchmark::State& state, bool storeSide, bool saveEach) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = freshStore(storeSide ? "store-insert.sqlite" : "raw-insert.sqlite");
    state.ResumeTiming();
    if (storeSide) {
      StoreStack s(path);
      for (int i = 0; i < kSaves; ++i) {
        s.insert(i);
        if (saveEach && !s.context->save()) std::abort();
      }
      if (!saveEach && !s.context->save()) std::abort();
    } else {
      Raw raw(path);
      // One transaction around the loop stands for the single save; without it each insert would
      // commit by itself.
      if (!saveEach) raw.begin();
      for (int i = 0; i < kSaves; ++i) {
        if (saveEach) raw.begin();
        // Primary keys start at 1, so value set i = 0 goes into row 1.
        raw.insert(i + 1, i);
        if (saveEach) raw.commit();
      }
      if (!saveEach) raw.commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kSaves);
}

void BM_StoreInsertSaveEach(benchmark::State& state) { insertAndSave(state, true, true); }
void BM_RawInsertSaveEach(benchmark::State& state) { insertAndSave(state, false, true); }
void BM_StoreInsertOneSave(benchmark::State& state) { insertAndSave(state, true, false); }
void BM_RawInsertOneSave(benchmark::State& state) { insertAndSave(state, false, false); }

/// 100,000 hits, written once for both fetch benchmarks.
const std::string& fetchStore() {
  static const std::string path = [] {
    std::string p = freshStore("fetch.sqlite");
    Raw raw(p);
    raw.begin();
    for (int i = 0; i < kRows; ++i) raw.insert(i + 1, i);
    raw.commit();
    return p;
  }();
  return path;
}

void BM_StoreFetchPredicateSort(benchmark::State& state) {
  // fetchStore() fills its file on the first call, here before the timed loop.
  StoreStack s(fetchStore());
  FetchRequest request{.entityName = "Hit",
                       .predicate = Predicate::predicateWithFormat("retryCount == %@", {3}),
                       .sortDescriptors = {{"timestamp", true}}};
  // Rows found in the last round, 10,000 here, which turns rounds into items for the rate.
  size_t n = 0;
  for (auto _ : state) {
    auto hits = s.context->executeFetchRequest(request);
    if (!hits) std::abort();
    n = hits->size();
    benchmark::DoNotOptimize(hits->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RawFetchPredicateSort(benchmark::State& state) {
  Raw raw(fetchStore());
  size_t n = 0;
  for (auto _ : state) {
    // The first round also compiles the statement; later rounds reuse it.
    auto rows = raw.select(3);
    n = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_StoreInsertSaveEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertSaveEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreInsertOneSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInsertOneSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreFetchPredicateSort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFetchPredicateSort)->Unit(benchmark::kMillisecond);
