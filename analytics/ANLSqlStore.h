#pragma once
// The analytics library's small SQLite database beside the hit store,
// "usageanalytics-aux-v4.sql" in the application's Library folder: opened
// on first use, checked ("PRAGMA quick_check") on every open, with prepared
// statements cached by their SQL text and a few table helpers.
//
//   auto store = ANLSqlStore::sharedInstance();
//   if (sqlite3_stmt* s = store->statementForQuery("SELECT count(*) from properties;")) {
//     ... step ...
//     sqlite3_reset(s);   // cached statements are reset by their user, never finalized
//   }
//
// Each successful open posts "ANLSqlStoreDidOpenDatabaseNotification" (no
// object) synchronously on the opening thread, with the connection already
// in place. A file that is not a database or fails the quick check is
// deleted and created anew; one that cannot be opened for another reason
// (no permission, a full disk, a lock) is kept and the open fails.
//
// Not locked: one thread at a time (the analytics thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

class ANLSqlStore {
 public:
  static constexpr std::string_view kDidOpenDatabaseNotification = "ANLSqlStoreDidOpenDatabaseNotification";
  static constexpr std::string_view kDatabaseName = "usageanalytics-aux-v4.sql";

  /// The one store of the process, over kDatabaseName; created on first use.
  static const std::shared_ptr<ANLSqlStore>& sharedInstance();
  /// The Library folder.
  static std::string databaseDirectoryPath();

  /// A store over the file of that name in the Library folder; nothing (and
  /// a log line) for an empty name. The file is not touched.
  static std::shared_ptr<ANLSqlStore> create(std::string_view databaseName);
  ~ANLSqlStore();
  ANLSqlStore(const ANLSqlStore&) = delete;
  ANLSqlStore& operator=(const ANLSqlStore&) = delete;

  const std::string& databaseName() const { return databaseName_; }
  const std::string& databasePath() const { return databasePath_; }
  /// The connection; null while closed.
  sqlite3* database() const { return database_; }
  /// The connection's last error message; nothing while closed.
  std::optional<std::string> errorMessage() const;

  /// Opens the database when it is closed or its file has gone; repairs a
  /// damaged file once.
  bool ensureOpenDatabase();
  /// One open with the quick check.
  bool openAndValidateDatabase();
  /// Finalizes the cached statements and closes; the close's error message, if any.
  std::optional<std::string> closeDatabase();
  /// Closes and deletes the file (clearing its immutable flag first).
  bool closeAndDeleteDatabase();

  /// The cached statement for the SQL, prepared (opening the database) and
  /// cached on first use; null on failure. The caller resets it after use.
  sqlite3_stmt* statementForQuery(std::string_view sql);
  /// Caches the statement under the SQL (a null statement removes the entry).
  void setStatement(sqlite3_stmt* statement, std::string_view sql);
  /// Finalizes and forgets the cached statement.
  void removeStatementForQuery(std::string_view sql);
  void finalizeAndClearStatements();
  /// A statement that is not cached (the caller finalizes it); null while closed.
  sqlite3_stmt* prepareSql(std::string_view sql);
  /// Opens, runs one step of the SQL and answers the step's result code.
  int executeSql(std::string_view sql);

  bool tableExists(std::string_view tableName);
  bool dropTableWithName(std::string_view tableName);
  /// 0 on every failure.
  uint64_t rowCountForTableWithName(std::string_view tableName);

 private:
  ANLSqlStore(std::string databaseName, std::string databasePath);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::string databaseName_;
  std::string databasePath_;
  sqlite3* database_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statementCache_;
  // Set by a failed open when the file itself is unusable (not a database,
  // damaged): only then is it deleted.
  bool fileUnusable_ = false;
};
