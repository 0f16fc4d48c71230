#pragma once
// A connection to one SQLite database: opening and closing, a busy handler
// with a time limit, cached prepared statements, binding of values by kind,
// queries that hand back an SQResultSet and updates that answer a success
// flag, errors in the domain "SQDatabase", transactions and savepoints, and
// SQL functions written as blocks.
//
// A connection is used by one thread at a time; share it between threads
// through SQDatabaseQueue or SQDatabasePool. Hold it by std::shared_ptr
// (databaseWithPath): its result sets keep it alive while they are open.
//
// Values bind by kind: nil and the null object as NULL; data as a blob (empty
// data as a zero-length blob); dates as text through the date formatter when
// one is set, else as seconds since 1970; numbers by their type code ('B',
// 'c', 'C', 's', 'S', 'i' as 32-bit integers, 'I' zero-extended and 'q', 'Q'
// as 64-bit integers, 'Q' keeping its bit pattern, 'f' and 'd' as doubles,
// anything else as the number's text); everything else as the UTF-8 text of
// its description. SQLite copies every text and blob it is given.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "sqlite/SQDateFormatter.h"
#include "sqlite/SQResultSet.h"
#include "sqlite/SQStatement.h"

/// The error domain of the connection's errors.
inline constexpr std::string_view kSQDatabaseErrorDomain = "SQDatabase";
/// The platform's general error domain, used by validateSQL.
inline constexpr std::string_view kSQGeneralErrorDomain = "NSCocoaErrorDomain";

class SQDatabase : public platform::Object {
  PLATFORM_OBJECT(SQDatabase)

 public:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  /// SQL text to the statements prepared for it.
  using CachedStatements =
      std::unordered_map<std::string, std::vector<std::shared_ptr<SQStatement>>, TextHash, std::equal_to<>>;
  /// A scalar SQL function: the context, the argument count and the arguments.
  using FunctionBlock = std::function<void(sqlite3_context* context, int argc, sqlite3_value** argv)>;
  /// Called once per row of executeStatements with column name → text (or
  /// the null object); a non-zero answer stops the execution.
  using ResultBlock = std::function<int(const platform::Dictionary& row)>;

  /// A closed connection to the file at `path`; no path means an in-memory
  /// database, an empty path SQLite's private temporary database. Nothing
  /// when SQLite was not built thread-safe.
  static std::shared_ptr<SQDatabase> databaseWithPath(std::optional<std::string> path = std::nullopt);
  explicit SQDatabase(std::optional<std::string> path = std::nullopt);
  ~SQDatabase() override;
  SQDatabase(const SQDatabase&) = delete;
  SQDatabase& operator=(const SQDatabase&) = delete;

  // Library and version.
  /// "2.3"
  static std::string SQDBUserVersion();
  /// SQDBUserVersion read as a hexadecimal number: 0x230.
  static uint32_t SQDBVersion();
  static std::string sqliteLibVersion();
  static bool isSQLiteThreadSafe();

  // Properties.
  const std::optional<std::string>& databasePath() const { return databasePath_; }
  /// The path handed to SQLite: ":memory:", "" or the file's path.
  std::string sqlitePath() const;
  sqlite3* sqliteHandle() const { return db_; }
  bool logsErrors() const { return logsErrors_; }
  void setLogsErrors(bool v) { logsErrors_ = v; }
  /// A development switch: stop the program after a failed prepare is logged.
  bool crashOnErrors() const { return crashOnErrors_; }
  void setCrashOnErrors(bool v) { crashOnErrors_ = v; }
  /// Log every statement and bound argument.
  bool traceExecution() const { return traceExecution_; }
  void setTraceExecution(bool v) { traceExecution_ = v; }
  /// Bookkeeping for pools; nothing else reads it.
  bool checkedOut() const { return checkedOut_; }
  void setCheckedOut(bool v) { checkedOut_ = v; }
  bool inTransaction() const { return inTransaction_; }

  // Opening and closing.
  bool open();
  bool openWithFlags(int flags);
  /// Clears the statement cache, closes every open result set and closes the
  /// handle. NO only when SQLite still refuses to close (an unfinished backup
  /// or blob handle); the connection then stays open.
  bool close();
  bool goodConnection();
  /// YES when open; otherwise logs "The SQDatabase %@ is not open.".
  bool databaseExists() const;
  void warnInUse() const;

  // Busy handling.
  double maxBusyRetryTimeInterval() const { return maxBusyRetryTimeInterval_; }
  /// Seconds to keep retrying a locked database; 0 or less fails at once.
  void setMaxBusyRetryTimeInterval(double seconds);
  /// The clock the busy handler measures its limit on and pauses on between
  /// retries (default: the real clock; nil sets it back).
  const platform::ClockPtr& clock() const { return clock_; }
  void setClock(platform::ClockPtr clock);
  /// Superseded by maxBusyRetryTimeInterval: logs and answers -1.
  int busyRetryTimeout() const;
  /// Superseded by setMaxBusyRetryTimeInterval: logs and changes nothing.
  void setBusyRetryTimeout(int timeout);

  // Statement cache.
  bool shouldCacheStatements() const { return shouldCacheStatements_; }
  void setShouldCacheStatements(bool value);
  /// The cache (empty while caching is off).
  const CachedStatements& cachedStatements() const;
  void setCachedStatements(CachedStatements statements);
  /// A cached statement for exactly this SQL that no result set is reading
  /// (and that nobody has closed).
  std::shared_ptr<SQStatement> cachedStatementForQuery(std::string_view query) const;
  void setCachedStatement(const std::shared_ptr<SQStatement>& statement, std::string_view query);
  void clearCachedStatements();

  // Open result sets.
  bool hasOpenResultSets() const { return !openResultSets_.empty(); }
  void closeOpenResultSets();
  void resultSetDidClose(SQResultSet* resultSet);

  // Queries: a result set before its first row, or nothing on failure.
  template <class... Args>
  std::shared_ptr<SQResultSet> executeQuery(std::string_view sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return executeQueryImpl(sql, {}, nullptr);
    } else {
      const platform::Value values[] = {platform::Value(args)...};
      return executeQueryImpl(sql, values, nullptr);
    }
  }
  std::shared_ptr<SQResultSet> executeQuery(std::string_view sql, const platform::Array& arguments) {
    return executeQueryImpl(sql, arguments.items(), nullptr);
  }
  std::shared_ptr<SQResultSet> executeQuery(std::string_view sql, const platform::Dictionary& parameters) {
    return executeQueryImpl(sql, {}, &parameters);
  }
  /// Values taken in order while there are parameters to bind, or named
  /// ":key" parameters from the dictionary.
  std::shared_ptr<SQResultSet> executeQueryImpl(std::string_view sql, std::span<const platform::Value> arguments,
                                                const platform::Dictionary* parameters);
  /// The format's conversions ("%@", "%d", "%s", ...) become "?" placeholders
  /// bound to the arguments; "%@" of nil writes NULL into the SQL.
  template <class... Args>
  std::shared_ptr<SQResultSet> executeQueryWithFormat(std::string_view format, const Args&... args) {
    auto [sql, values] = sqlFromFormat(format, toValues(args...));
    return executeQuery(sql, values);
  }

  // Updates: YES when the statement ran to its end.
  template <class... Args>
  bool executeUpdate(std::string_view sql, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return executeUpdateImpl(sql, nullptr, {}, nullptr);
    } else {
      const platform::Value values[] = {platform::Value(args)...};
      return executeUpdateImpl(sql, nullptr, values, nullptr);
    }
  }
  /// With an error out-parameter, filled when preparing fails.
  template <class... Args>
  [[nodiscard]] bool executeUpdate(std::string_view sql, platform::ErrorPtr* error, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return executeUpdateImpl(sql, error, {}, nullptr);
    } else {
      const platform::Value values[] = {platform::Value(args)...};
      return executeUpdateImpl(sql, error, values, nullptr);
    }
  }
  /// The older name of executeUpdate with an error out-parameter.
  template <class... Args>
  [[nodiscard]] bool update(std::string_view sql, platform::ErrorPtr* error, const Args&... args) {
    return executeUpdate(sql, error, args...);
  }
  bool executeUpdate(std::string_view sql, const platform::Array& arguments) {
    return executeUpdateImpl(sql, nullptr, arguments.items(), nullptr);
  }
  bool executeUpdate(std::string_view sql, const platform::Dictionary& parameters) {
    return executeUpdateImpl(sql, nullptr, {}, &parameters);
  }
  [[nodiscard]] bool executeUpdateImpl(std::string_view sql, platform::ErrorPtr* error,
                                       std::span<const platform::Value> arguments,
                                       const platform::Dictionary* parameters);
  template <class... Args>
  bool executeUpdateWithFormat(std::string_view format, const Args&... args) {
    auto [sql, values] = sqlFromFormat(format, toValues(args...));
    return executeUpdate(sql, values);
  }

  /// Runs several statements; YES when all of them succeeded.
  bool executeStatements(std::string_view sql);
  bool executeStatements(std::string_view sql, const ResultBlock& block);

  int64_t lastInsertRowId();
  int changes();

  // Errors.
  std::string lastErrorMessage() const;
  int lastErrorCode() const;
  /// The last code is an error (1 to 99).
  bool hadError() const;
  /// Domain "SQDatabase", code lastErrorCode, the message as description.
  platform::ErrorPtr errorWithMessage(std::string_view message) const;
  platform::ErrorPtr lastError() const { return errorWithMessage(lastErrorMessage()); }

  // Transactions and savepoints.
  bool beginTransaction();
  bool beginDeferredTransaction();
  bool commit();
  bool rollback();
  [[nodiscard]] bool startSavePointWithName(std::string_view name, platform::ErrorPtr* error = nullptr);
  [[nodiscard]] bool releaseSavePointWithName(std::string_view name, platform::ErrorPtr* error = nullptr);
  [[nodiscard]] bool rollbackToSavePointWithName(std::string_view name, platform::ErrorPtr* error = nullptr);
  /// Runs the block inside a fresh savepoint, rolled back to when the block
  /// sets its flag; answers the last error met.
  platform::ErrorPtr inSavePoint(const std::function<void(bool& rollback)>& block);

  // Dates.
  /// A formatter with the format, in GMT, for the "en_US" locale.
  static std::shared_ptr<SQDateFormatter> storeableDateFormat(std::string_view format);
  void setDateFormat(std::shared_ptr<SQDateFormatter> formatter) { dateFormat_ = std::move(formatter); }
  const std::shared_ptr<SQDateFormatter>& dateFormat() const { return dateFormat_; }
  bool hasDateFormatter() const { return dateFormat_ != nullptr; }
  std::optional<platform::Date> dateFromString(std::string_view text) const;
  std::optional<std::string> stringFromDate(platform::Date date) const;

  // SQL functions.
  /// Registers a scalar function; a block that throws makes the SQL fail.
  void makeFunctionNamed(std::string_view name, int maximumArguments, FunctionBlock block);

  // Encryption keys: the connection has no encryption, so these answer NO.
  bool setKey(std::string_view key);
  bool rekey(std::string_view key);
  bool setKeyWithData(const platform::Data& keyData);
  bool rekeyWithData(const platform::Data& keyData);

  // Additions: one-value queries, schema questions, header pragmas and a
  // syntax check, built on the operations above.
  template <class... Args>
  std::optional<std::string> stringForQuery(std::string_view sql, const Args&... args) {
    return stringForQuery(sql, toValues(args...));
  }
  template <class... Args>
  int intForQuery(std::string_view sql, const Args&... args) {
    return intForQuery(sql, toValues(args...));
  }
  template <class... Args>
  int64_t longForQuery(std::string_view sql, const Args&... args) {
    return longForQuery(sql, toValues(args...));
  }
  template <class... Args>
  bool boolForQuery(std::string_view sql, const Args&... args) {
    return boolForQuery(sql, toValues(args...));
  }
  template <class... Args>
  double doubleForQuery(std::string_view sql, const Args&... args) {
    return doubleForQuery(sql, toValues(args...));
  }
  template <class... Args>
  std::optional<platform::Data> dataForQuery(std::string_view sql, const Args&... args) {
    return dataForQuery(sql, toValues(args...));
  }
  template <class... Args>
  std::optional<platform::Date> dateForQuery(std::string_view sql, const Args&... args) {
    return dateForQuery(sql, toValues(args...));
  }
  std::optional<std::string> stringForQuery(std::string_view sql, const std::vector<platform::Value>& args);
  int intForQuery(std::string_view sql, const std::vector<platform::Value>& args);
  int64_t longForQuery(std::string_view sql, const std::vector<platform::Value>& args);
  bool boolForQuery(std::string_view sql, const std::vector<platform::Value>& args);
  double doubleForQuery(std::string_view sql, const std::vector<platform::Value>& args);
  std::optional<platform::Data> dataForQuery(std::string_view sql, const std::vector<platform::Value>& args);
  std::optional<platform::Date> dateForQuery(std::string_view sql, const std::vector<platform::Value>& args);

  /// Whether a table of that name (any case) exists.
  bool tableExists(std::string_view tableName);
  /// Every table, index, view and trigger: type, name, tbl_name, rootpage, sql.
  std::shared_ptr<SQResultSet> getSchema();
  /// One row per column of the table, the column's name under "name".
  std::shared_ptr<SQResultSet> getTableSchema(std::string_view tableName);
  bool columnExists(std::string_view columnName, std::string_view tableName);
  /// The older form, table name first.
  bool columnExistsInTable(std::string_view tableName, std::string_view columnName) {
    return columnExists(columnName, tableName);
  }
  uint32_t applicationID();
  void setApplicationID(uint32_t appID);
  uint32_t userVersion();
  void setUserVersion(uint32_t version);
  /// Prepares (never runs) the SQL; on failure fills `error` in the general domain.
  [[nodiscard]] bool validateSQL(std::string_view sql, platform::ErrorPtr* error = nullptr);

 protected:
  /// Binds the value at the 1-based index; answers SQLite's code.
  int bindObject(const platform::Value& obj, int idx, sqlite3_stmt* stmt);

 private:
  friend class SQResultSet;
  friend class SQDatabaseQueue;
  friend class SQDatabasePool;

  /// Runs the block inside a transaction begun here, committed, or rolled
  /// back when the block sets its flag or throws. A transaction that cannot
  /// begin runs nothing. Answers the error that ended it, or nothing.
  platform::ErrorPtr runInTransaction(bool deferred, const std::function<void(bool& rollback)>& block);
  /// Runs the block inside the savepoint `name`, rolled back to when the
  /// block sets its flag or throws, then released; answers the last error met.
  platform::ErrorPtr runInSavePoint(const std::string& name, const std::function<void(bool& rollback)>& block);
  /// The prefix and a number no savepoint name made here has had before, in
  /// any connection, queue or pool of this process.
  static std::string nextSavePointName(std::string_view prefix);
  /// Runs a transaction statement; on success the connection is (or is no
  /// longer) in a transaction.
  bool transactionUpdate(std::string_view sql, bool inTransactionAfter);
  /// Runs the savepoint statement `format` made with the quoted name.
  [[nodiscard]] bool savePointUpdate(std::string_view format, std::string_view name, platform::ErrorPtr* error);
  /// The text as the body of a single-quoted SQL literal: every "'" doubled.
  static std::string quotedName(std::string_view name);
  /// The SQL's length as SQLite takes it.
  static int sqlLength(std::string_view sql);

  template <class... Args>
  static std::vector<platform::Value> toValues(const Args&... args) {
    std::vector<platform::Value> values;
    values.reserve(sizeof...(Args));
    (values.emplace_back(args), ...);
    return values;
  }
  static std::pair<std::string, platform::Array> sqlFromFormat(std::string_view format,
                                                               const std::vector<platform::Value>& args);

  /// Prepares or fetches from the cache and binds; shared by queries and updates.
  // While an update binds its arguments: texts and blobs are bound where the
  // arguments hold them, which outlive the step, instead of being copied.
  bool bindsInPlace_ = false;
  struct Prepared;
  [[nodiscard]] bool prepareAndBind(std::string_view sql, std::span<const platform::Value> arguments,
                                    const platform::Dictionary* parameters, platform::ErrorPtr* error, bool forQuery,
                                    Prepared& out);
  /// Logs a failed prepare or bind (when logsErrors) and fills `error`.
  void reportError(std::string_view sql, platform::ErrorPtr* error) const;
  void installBusyHandler();
  static int busyHandler(void* context, int count);
  void closeHandle();
  std::shared_ptr<SQResultSet> firstRow(std::string_view sql, const std::vector<platform::Value>& args);
  uint32_t pragmaValue(std::string_view pragma);
  void setPragmaValue(std::string_view format, uint32_t value);

  sqlite3* db_ = nullptr;
  std::optional<std::string> databasePath_;
  bool logsErrors_ = true;
  bool crashOnErrors_ = false;
  bool traceExecution_ = false;
  bool checkedOut_ = false;
  bool shouldCacheStatements_ = false;
  bool isExecutingStatement_ = false;
  bool inTransaction_ = false;
  double maxBusyRetryTimeInterval_ = 2.0;
  platform::Clock::TimePoint startBusyRetryTime_;
  platform::ClockPtr clock_ = platform::Clock::real();
  std::unique_ptr<CachedStatements> cachedStatements_;
  /// The entry of the last cache look-up: a loop running one statement finds
  /// it again without hashing the text.
  mutable CachedStatements::value_type* lastCacheEntry_ = nullptr;
  std::vector<SQResultSet*> openResultSets_;  // not owned: a result set removes itself when it closes
  std::vector<std::unique_ptr<FunctionBlock>> openFunctions_;
  std::shared_ptr<SQDateFormatter> dateFormat_;
  /// Lives exactly as long as the SQLite handle; statements watch it.
  std::shared_ptr<const void> handleToken_;
};
