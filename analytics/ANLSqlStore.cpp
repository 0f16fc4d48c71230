/*
 * Keeps one SQLite connection and a cache of prepared statements that lives and dies with it. The
 * table helpers call ensureOpenDatabase and then statementForQuery, which prepares a text once and
 * hands out the same statement afterwards. Closing finalizes the cached statements, so a pointer
 * obtained earlier must not be used after a close or reopen. openAndValidateDatabase reports in
 * fileUnusable_ whether the file itself is at fault, and ensureOpenDatabase deletes the file only
 * on that report.
 */
#include "analytics/ANLSqlStore.h"

#include <sqlite3.h>

#include <utility>

#include "analytics/ANLLogger.h"
#include "analytics/internal/ANLFileFlags.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/NotificationCenter.h"

namespace {

// A file that SQLite calls no database, or damaged.
bool isCorruption(int rc) { return (rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT; }

std::string localizedDescription(const platform::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string();
}

}  // namespace

// create runs once here. If it returns null, for want of a Library folder, that null stays for the
// life of the process.
const std::shared_ptr<ANLSqlStore>& ANLSqlStore::sharedInstance() {
  static platform::NeverDestroyed<std::shared_ptr<ANLSqlStore>> store(create(kDatabaseName));
  return *store;
}

std::string ANLSqlStore::databaseDirectoryPath() { return platform::Sandbox::libraryDirectory(); }

ANLSqlStore::ANLSqlStore(std::string databaseName, std::string databasePath)
    : databaseName_(std::move(databaseName)), databasePath_(std::move(databasePath)) {}

std::shared_ptr<ANLSqlStore> ANLSqlStore::create(std::string_view databaseName) {
  if (databaseName.empty()) {
    ANLLogError("Received empty database name");
    return nullptr;
  }
  std::string directory = databaseDirectoryPath();
  if (directory.empty()) {
    ANLLogError("Received empty database path");
    return nullptr;
  }
  if (!directory.ends_with('/')) directory += '/';
  return std::shared_ptr<ANLSqlStore>(
      new ANLSqlStore(std::string(databaseName), directory + std::string(databaseName)));
}

ANLSqlStore::~ANLSqlStore() { closeDatabase(); }

std::optional<std::string> ANLSqlStore::errorMessage() const {
  if (!database_) return std::nullopt;
  return std::string(sqlite3_errmsg(database_));
}

// --- Opening -------------------------------------------------------------------

bool ANLSqlStore::ensureOpenDatabase() {
  if (database_) {
    // On Unix systems an open connection outlives its deleted file, and what it writes then is
    // lost. The path is therefore checked on each call, and a missing file means a fresh, empty
    // database.
    if (platform::FileManager::fileExists(databasePath_)) return true;
    closeDatabase();
    return openAndValidateDatabase();
  }
  if (openAndValidateDatabase()) return true;
  // Only a file that can never be opened goes; the rest (permission, full
  // disk, lock) may pass, and the file keeps what it holds.
  if (!fileUnusable_) return false;
  if (!closeAndDeleteDatabase()) return false;
  return openAndValidateDatabase();
}

bool ANLSqlStore::openAndValidateDatabase() {
  // Cleared first, so that the flag speaks of this attempt alone. The returns ahead of the quick
  // check leave it false, and the file is kept.
  fileUnusable_ = false;
  if (platform::FileManager::fileExists(databasePath_)) {
    platform::ErrorPtr error;
    auto immutable = anl_internal::isFileImmutable(databasePath_, &error);
    if (!immutable) {
      ANLLogError("Failed to read database file attributes: %@", localizedDescription(error));
      return false;
    }
    // SQLite could not write to an immutable file, so the flag comes off before the open.
    if (*immutable && !anl_internal::setFileImmutable(databasePath_, false, &error)) {
      ANLLogError("Failed to unlock database file: %@", localizedDescription(error));
      return false;
    }
  }
  int rc = sqlite3_open_v2(databasePath_.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    ANLLogError("Failed to open database");
    // SQLite usually hands back a handle even when the open fails, and it has to be closed.
    closeDatabase();
    return false;
  }
  // With extended codes on, a result carries detail above its low byte: SQLITE_CORRUPT_VTAB is
  // 267, and 267 & 0xFF is 11, SQLITE_CORRUPT. isCorruption masks for that reason.
  sqlite3_extended_result_codes(database_, 1);
  sqlite3_stmt* check = nullptr;
  rc = sqlite3_prepare_v2(database_, "PRAGMA quick_check", -1, &check, nullptr);
  if (rc != SQLITE_OK) {
    ANLLogError("Failed to construct 'quick check' sql statement");
    sqlite3_finalize(check);
    fileUnusable_ = isCorruption(rc);
    closeDatabase();
    return false;
  }
  // A sound file gives a single row "ok", a damaged one gives rows that describe the damage. The
  // text belongs to the statement, so it is compared before the finalize.
  rc = sqlite3_step(check);
  bool ok = false;
  if (rc == SQLITE_ROW && sqlite3_column_count(check) == 1) {
    const unsigned char* text = sqlite3_column_text(check, 0);
    ok = text && std::string_view(reinterpret_cast<const char*>(text)) == "ok";
  }
  sqlite3_finalize(check);
  if (!ok) {
    // A check that ran and found damage, or a read that met it.
    fileUnusable_ = rc == SQLITE_ROW || isCorruption(rc);
    closeDatabase();
    return false;
  }
  // The check is finalized and database_ is set by now, so an observer may use the store: its
  // ensureOpenDatabase finds the connection and does not open a second one.
  platform::NotificationCenter::defaultCenter().post(std::string(kDidOpenDatabaseNotification));
  return true;
}

std::optional<std::string> ANLSqlStore::closeDatabase() {
  if (!database_) return std::nullopt;
  // sqlite3_close refuses while a statement is left, so the cache goes first. Statements from
  // prepareSql belong to their callers and can still make it fail.
  finalizeAndClearStatements();
  std::optional<std::string> failure;
  if (sqlite3_close(database_) != SQLITE_OK) {
    // Copied before sqlite3_close_v2, after which the handle may be gone.
    failure = std::string(sqlite3_errmsg(database_));
    ANLLogError("Failed to close database: %@", *failure);
    // The handle is forgotten all the same; SQLite frees it once its last statement goes.
    sqlite3_close_v2(database_);
  }
  database_ = nullptr;
  return failure;
}

bool ANLSqlStore::closeAndDeleteDatabase() {
  closeDatabase();
  if (!platform::FileManager::fileExists(databasePath_)) return true;
  anl_internal::setFileImmutable(databasePath_, false);
  platform::ErrorPtr error;
  if (!platform::FileManager::removeItem(databasePath_, &error)) {
    ANLLogError("Failed to delete database: %@", localizedDescription(error));
    return false;
  }
  // A journal of the old file must not be played into the new one.
  platform::FileManager::removeItem(databasePath_ + "-journal");
  return true;
}

// --- Statements ------------------------------------------------------------------

sqlite3_stmt* ANLSqlStore::statementForQuery(std::string_view sql) {
  // The exact text is the key, so "SELECT 1" and "SELECT 1;" are two entries. A failed prepare is
  // not cached and is tried again next time.
  if (auto it = statementCache_.find(sql); it != statementCache_.end()) return it->second;
  if (!ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return nullptr;
  }
  sqlite3_stmt* statement = prepareSql(sql);
  if (statement) setStatement(statement, sql);
  return statement;
}

// The cache takes over the statement and finalizes the one it replaces. The same pointer given
// twice is left alone, as finalizing it would leave a dead entry. With an empty text the statement
// stays the caller's.
void ANLSqlStore::setStatement(sqlite3_stmt* statement, std::string_view sql) {
  if (sql.empty()) return;
  if (!statement) {
    removeStatementForQuery(sql);
    return;
  }
  auto [it, inserted] = statementCache_.try_emplace(std::string(sql), statement);
  if (!inserted && it->second != statement) {
    sqlite3_finalize(it->second);
    it->second = statement;
  }
}

void ANLSqlStore::removeStatementForQuery(std::string_view sql) {
  if (sql.empty()) return;
  auto it = statementCache_.find(sql);
  if (it == statementCache_.end()) return;
  sqlite3_finalize(it->second);
  statementCache_.erase(it);
}

void ANLSqlStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
}

sqlite3_stmt* ANLSqlStore::prepareSql(std::string_view sql) {
  if (!database_) return nullptr;
  if (sql.empty()) {
    ANLLogError("Received empty sql string");
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement of the text is compiled.
  if (sqlite3_prepare_v2(database_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    ANLLogError("Failed to prepare sql statement: %@", errorMessage().value_or(""));
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

// A statement that ran to its end answers SQLITE_DONE, and a query with a row SQLITE_ROW, so
// callers must not compare with SQLITE_OK.
int ANLSqlStore::executeSql(std::string_view sql) {
  if (!ensureOpenDatabase()) return SQLITE_ERROR;
  if (sql.empty()) {
    ANLLogError("Received empty sql string");
    return SQLITE_ERROR;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    ANLLogError("Failed to construct sql statement: %@", errorMessage().value_or(""));
    sqlite3_finalize(statement);
    return SQLITE_ERROR;
  }
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  return rc;
}

// --- Tables ------------------------------------------------------------------------

bool ANLSqlStore::tableExists(std::string_view tableName) {
  if (tableName.empty()) return false;
  if (!ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return false;
  }
  sqlite3_stmt* statement = statementForQuery("SELECT name FROM sqlite_master WHERE type='table' AND name=?");
  if (!statement) {
    ANLLogError("Failed to construct 'table exists' sql statement");
    return false;
  }
  // SQLITE_TRANSIENT makes SQLite copy the name, since the binding stays in the cached statement
  // after the caller's text may be gone.
  if (sqlite3_bind_text(statement, 1, tableName.data(), static_cast<int>(tableName.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    ANLLogError("Failed to bind 'tableName' parameter");
    sqlite3_reset(statement);
    return false;
  }
  const bool exists = sqlite3_step(statement) == SQLITE_ROW;
  // Without the reset the query stays active, and a later DROP TABLE would fail with
  // SQLITE_LOCKED.
  sqlite3_reset(statement);
  return exists;
}

bool ANLSqlStore::dropTableWithName(std::string_view tableName) {
  if (tableName.empty()) {
    ANLLogError("Received empty table name");
    return false;
  }
  if (!ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return false;
  }
  if (!tableExists(tableName)) return true;
  // A table name cannot be a bound parameter, so it goes into the text and must be a plain SQL
  // identifier. Each name gets its own cached statement.
  const std::string sql = "DROP TABLE " + std::string(tableName);
  sqlite3_stmt* statement = statementForQuery(sql);
  if (!statement) {
    ANLLogError("Failed to construct 'drop table' sql statement");
    return false;
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  return done;
}

uint64_t ANLSqlStore::rowCountForTableWithName(std::string_view tableName) {
  if (tableName.empty()) {
    ANLLogError("Received empty table name");
    return 0;
  }
  if (!ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return 0;
  }
  if (!tableExists(tableName)) {
    ANLLogError("Table does not exist: %@", tableName);
    return 0;
  }
  sqlite3_stmt* statement = statementForQuery("SELECT count(*) from " + std::string(tableName) + ";");
  if (!statement) {
    ANLLogError("Failed to construct 'count' sql statement");
    return 0;
  }
  // count(*) gives one row even for an empty table, so a step without a row is an error.
  uint64_t count = 0;
  if (sqlite3_step(statement) == SQLITE_ROW)
    count = static_cast<uint64_t>(sqlite3_column_int(statement, 0));
  else
    ANLLogError("Failed to count rows from database: %@", errorMessage().value_or(""));
  sqlite3_reset(statement);
  return count;
}
