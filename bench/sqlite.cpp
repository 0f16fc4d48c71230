// The SQLite access layer against the same loops written directly on the
// sqlite3 API, in one run:
//   - 100,000 inserts in one transaction (cached statement),
//   - 100,000 indexed point selects reading two columns (cached statement).
// Both sides use the same file database, schema and values.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "sqlite/SQDatabase.h"

namespace {

constexpr int kRows = 100000;
constexpr const char* kSchema =
    "create table place (id integer primary key, k integer not null, name text, score real);"
    "create index place_k on place (k);";
// A page cache that holds the whole database, so that both sides measure
// SQLite's work and the layer's rather than reads from the file system.
constexpr const char* kCacheSize = "pragma cache_size = -65536";
constexpr const char* kInsert = "insert into place (k, name, score) values (?, ?, ?)";
constexpr const char* kSelect = "select name, score from place where k = ?";

/// A scratch directory for the run's databases, removed at exit.
struct ScratchDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ysportal-bench-sqlite-" + std::to_string(getpid()));
  ScratchDir() { std::filesystem::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string scratchPath(const char* name) {
  static const ScratchDir dir;
  return (dir.path / name).string();
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

/// The names inserted: built once so that both sides bind the same texts.
const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> v;
    v.reserve(kRows);
    for (int i = 0; i < kRows; ++i) v.push_back("Turisthytte nummer " + std::to_string(i));
    return v;
  }();
  return list;
}

/// A fixed pseudo-random order of keys for the point selects.
const std::vector<int>& lookupKeys() {
  static const std::vector<int> keys = [] {
    std::vector<int> v(kRows);
    uint32_t state = 12345;
    for (int& k : v) {
      state = state * 1664525u + 1013904223u;
      k = static_cast<int>(state % kRows);
    }
    return v;
  }();
  return keys;
}

// Argument 0: the text is bound without a copy (SQLITE_STATIC), as a loop
// that knows its buffers outlive the step would; 1: SQLite copies it
// (SQLITE_TRANSIENT), as the layer always has it do.
void BM_Insert_Raw(benchmark::State& state) {
  const std::string path = scratchPath("insert-raw.db");
  const auto binding = state.range(0) == 0 ? SQLITE_STATIC : SQLITE_TRANSIENT;
  const auto& texts = names();
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, kCacheSize, nullptr, nullptr, nullptr);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    state.ResumeTiming();

    sqlite3_exec(db, "begin exclusive transaction", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int(stmt, 1, i);
      sqlite3_bind_text(stmt, 2, texts[i].data(), static_cast<int>(texts[i].size()), binding);
      sqlite3_bind_double(stmt, 3, i * 0.5);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);

    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Insert_Layer(benchmark::State& state) {
  const std::string path = scratchPath("insert-layer.db");
  const auto& texts = names();
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase(path);
    auto db = SQDatabase::databaseWithPath(path);
    db->open();
    db->setShouldCacheStatements(true);
    db->executeStatements(kCacheSize);
    db->executeStatements(kSchema);
    state.ResumeTiming();

    db->beginTransaction();
    for (int i = 0; i < kRows; ++i) {
      if (!db->executeUpdate(kInsert, i, texts[i], i * 0.5)) state.SkipWithError("insert failed");
    }
    db->commit();

    state.PauseTiming();
    db->close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

/// One database with kRows rows, shared by the select benchmarks.
const std::string& selectDatabase() {
  static const std::string path = [] {
    std::string p = scratchPath("select.db");
    removeDatabase(p);
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int(stmt, 1, i);
      sqlite3_bind_text(stmt, 2, names()[i].data(), static_cast<int>(names()[i].size()), SQLITE_STATIC);
      sqlite3_bind_double(stmt, 3, i * 0.5);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

// Built before the benchmarks start, so that neither side's first round pays for it.
const bool selectDatabaseReady = !selectDatabase().empty();

// Argument 0: every select is its own read transaction (autocommit, as the
// tile cache reads); 1: all selects of a round run in one read transaction,
// which leaves out SQLite's per-transaction file locking and shows the
// layer's own cost per call.

void BM_Select_Raw(benchmark::State& state) {
  const bool oneTransaction = state.range(0) == 1;
  sqlite3* db = nullptr;
  sqlite3_open(selectDatabase().c_str(), &db);
  sqlite3_exec(db, kCacheSize, nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr);
  const auto& keys = lookupKeys();
  for (auto _ : state) {
    size_t bytes = 0;
    double sum = 0;
    if (oneTransaction) sqlite3_exec(db, "begin deferred transaction", nullptr, nullptr, nullptr);
    for (int k : keys) {
      sqlite3_bind_int(stmt, 1, k);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        bytes +=
            std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, 0))).size();
        sum += sqlite3_column_double(stmt, 1);
      }
      sqlite3_reset(stmt);
    }
    if (oneTransaction) sqlite3_exec(db, "commit transaction", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Select_Layer(benchmark::State& state) {
  const bool oneTransaction = state.range(0) == 1;
  auto db = SQDatabase::databaseWithPath(selectDatabase());
  db->open();
  db->executeStatements(kCacheSize);
  db->setShouldCacheStatements(true);
  const auto& keys = lookupKeys();
  for (auto _ : state) {
    size_t bytes = 0;
    double sum = 0;
    if (oneTransaction) db->beginDeferredTransaction();
    for (int k : keys) {
      auto rs = db->executeQuery(kSelect, k);
      if (rs && rs->next()) {
        bytes += rs->stringForColumnIndex(0)->size();
        sum += rs->doubleForColumnIndex(1);
      }
      rs->close();
    }
    if (oneTransaction) db->commit();
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_Insert_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert_Layer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select_Layer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
