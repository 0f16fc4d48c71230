/*
 * Keeps key-value leaves in an SQLite table, each with an expiry time, and hands back the ones
 * still alive. Values are turned into bytes by Writer before a save is queued, and Reader turns
 * them back during a load. The public operations only queue work; the matching SingleThreaded
 * method then opens the database, uses the prepared statements held in members, and closes it.
 * Those members carry no lock, so they rely on the queue running one operation at a time. The
 * helpers that use them need openDatabaseAndInitStatements to have succeeded first.
 */
#include "tagmanager/TGDataLayerPersistentStoreImpl.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/core/Format.h"
#include "platform/files/Sandbox.h"
#include "platform/store/ValueCodec.h"
#include "platform/text/StringEncoding.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"

namespace {

// The statements, with the descriptions their error messages name.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS datalayer ( 'ID' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'key' STRING NOT NULL, "
    "'value' BLOB NOT NULL, 'expires' INTEGER NOT NULL);";
constexpr const char* kCountEntries = "SELECT COUNT(*) FROM datalayer";
// The comparison includes equality, so a row saved with a lifetime of 0 is already dead at the
// very millisecond it was written.
constexpr const char* kDeleteOlderThan = "DELETE from datalayer WHERE expires <= ?;";
constexpr const char* kInsertEntry = "INSERT INTO datalayer (key, value, expires) VALUES (?, ?, ?)";
// IDs grow with each insert, so ascending ID order means oldest first; makeRoomForEntries depends
// on this to drop the oldest rows.
constexpr const char* kQueryEntryIds = "SELECT ID FROM datalayer ORDER BY ID ASC Limit ?";
constexpr const char* kQueryAllEntries = "SELECT key, value FROM datalayer ORDER BY ID";
// A prefix names itself and the keys below it, byte for byte: no letter case
// folded, no character of it read as a wildcard.
constexpr const char* kDeleteWithKeyPrefix =
    "DELETE from datalayer WHERE CAST(key AS BLOB) = ?1 OR substr(CAST(key AS BLOB), 1, length(?1) + 1) = ?2;";

// Builds the placeholder list for an IN clause: 3 gives "?, ?, ?", and 0 gives an empty string.
std::string questionMarks(size_t n) {
  std::string marks;
  for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

// SQLite leaves the handle null when it cannot even allocate a connection, hence the fallback
// text. The message is copied because SQLite owns its buffer and may overwrite it on the next
// call.
std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// --- The stored form of a value ---------------------------------------------
//
// Two bytes "T" 1, then one value: a tag byte and its payload. Counts and
// lengths are unsigned LEB128. Numbers, data and dates are kept in the
// platform's value codec form, which keeps each number's kind.

constexpr uint8_t kMagic[2] = {'T', 1};
// These numbers are written into saved rows, so changing or reusing one would make existing rows
// read back wrongly or not at all.
enum Tag : uint8_t { kNil = 0, kNull = 1, kFalse = 2, kTrue = 3, kString = 4, kList = 5, kMap = 6, kScalar = 7 };

// Appends one value to a growing buffer, recursing into lists and maps. The string "hi" becomes
// six bytes: 'T', 1, 4 (the tag), 2 (the length), 'h', 'i'.
class Writer {
 public:
  Writer() { out_.assign(std::begin(kMagic), std::end(kMagic)); }

  // Returns false for a value with no stored form or one nested too deeply. The buffer then holds
  // a partial value, so the caller must discard it, as serialize does.
  bool write(const platform::Value& v, int depth) {
    if (depth > TGDataLayer::kMaxUpdateDepth) return false;
    if (v.isNil()) {
      out_.push_back(kNil);
    } else if (v.isNull()) {
      out_.push_back(kNull);
    } else if (const std::string* s = v.asString()) {
      out_.push_back(kString);
      writeBytes(s->data(), s->size());
    } else if (const platform::Array* list = v.asArray()) {
      out_.push_back(kList);
      writeCount(list->size());
      for (const platform::Value& item : *list)
        if (!write(item, depth + 1)) return false;
    } else if (const platform::Dictionary* map = v.asDictionary()) {
      out_.push_back(kMap);
      writeCount(map->size());
      for (const auto& [key, item] : *map) {
        writeBytes(key.data(), key.size());
        if (!write(item, depth + 1)) return false;
      }
    } else if (auto boolean = v.as<TGBoolean>()) {
      out_.push_back(boolean->boolValue() ? kTrue : kFalse);
    } else {
      // Numbers, data and dates; a distinct zero is the number 0.
      const platform::Number* number = TGTypes::asNumber(v);
      // Numbers are encoded from what asNumber returns. Any other object is refused here, which
      // makes the whole enclosing list or map fail, not just the one item.
      std::optional<platform::Data> scalar = number ? platform::ValueCodec::encode(platform::Value(*number))
                                                    : (v.isObject() ? std::nullopt : platform::ValueCodec::encode(v));
      if (!scalar) return false;
      out_.push_back(kScalar);
      writeBytes(scalar->bytes(), scalar->size());
    }
    return true;
  }

  std::vector<uint8_t>& bytes() { return out_; }

 private:
  // Writes seven bits per byte, lowest first, with the high bit set on every byte but the last:
  // 300 becomes 0xAC 0x02.
  void writeCount(uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(n));
  }
  void writeBytes(const void* p, size_t n) {
    writeCount(n);
    auto b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  std::vector<uint8_t> out_;
};

// Mirror of Writer over bytes it does not own, which must outlive it. Each read checks the bounds
// before it advances, so a truncated row yields false instead of running past the end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  bool start() {
    if (in_.size() < 2 || in_[0] != kMagic[0] || in_[1] != kMagic[1]) return false;
    pos_ = 2;
    return true;
  }
  // Lets unserialize refuse a row that has extra bytes after a complete value.
  bool atEnd() const { return pos_ == in_.size(); }

  // Consumes one tag and its payload. After a false result the position and the output may be half
  // advanced, so the reader cannot be used to continue.
  bool read(platform::Value& out, int depth) {
    if (depth > TGDataLayer::kMaxUpdateDepth || pos_ >= in_.size()) return false;
    switch (in_[pos_++]) {
      case kNil: out = platform::Value(); return true;
      case kNull: out = platform::Value::null(); return true;
      case kFalse: out = platform::Value(TGBoolean::booleanWithBool(false)); return true;
      case kTrue: out = platform::Value(TGBoolean::booleanWithBool(true)); return true;
      case kString: {
        std::string_view s;
        if (!readBytes(s)) return false;
        out = platform::Value(std::string(s));
        return true;
      }
      case kList: {
        uint64_t n;
        // Checking the count before reserve also keeps a damaged count from asking for a huge
        // allocation.
        if (!readCount(n) || n > remaining()) return false;  // every item takes a byte at least
        platform::ArrayBuilder b;
        b.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          platform::Value item;
          if (!read(item, depth + 1)) return false;
          b.add(std::move(item));
        }
        out = platform::Value(b.build());
        return true;
      }
      case kMap: {
        uint64_t n;
        // With 5 bytes left at most 2 entries can fit, so a count of 3 is refused before anything
        // is reserved.
        if (!readCount(n) || n > remaining() / 2) return false;  // a key's length and a tag at least
        std::vector<platform::Dictionary::Entry> entries;
        entries.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          std::string_view key;
          platform::Value item;
          if (!readBytes(key) || !read(item, depth + 1)) return false;
          entries.emplace_back(std::string(key), std::move(item));
        }
        out = platform::Value(platform::DictionaryBuilder(std::move(entries)).build());
        return true;
      }
      case kScalar: {
        std::string_view s;
        if (!readBytes(s)) return false;
        auto value = platform::ValueCodec::decode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        // Writer gives lists and maps their own tags, so one found inside a scalar is not its
        // output; accepting it would also let nesting escape the depth count.
        if (!value || value->isArray() || value->isDictionary()) return false;
        out = std::move(*value);
        return true;
      }
      default: return false;
    }
  }

 private:
  size_t remaining() const { return in_.size() - pos_; }
  // Reverses writeCount: 0xAC 0x02 gives 44 + (2 << 7) = 300. The shift stops at 63, so a count
  // that still continues after ten bytes is refused.
  bool readCount(uint64_t& n) {
    n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= in_.size()) return false;
      uint8_t b = in_[pos_++];
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // The view points into the input and copies nothing, so callers build their own string before
  // keeping it.
  bool readBytes(std::string_view& s) {
    uint64_t n;
    if (!readCount(n) || n > remaining()) return false;
    s = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// --- Keys --------------------------------------------------------------------

/// Text that the column's numeric affinity would turn into a number ("007"
/// into 7, "1.50" into 1.5): such a key is stored as bytes to keep it as it is.
bool looksNumeric(std::string_view key) {
  // Deliberately broad: "1e5" and "2024-01-01" both count, though only the first is a number. A
  // needless match merely stores the key as bytes. At least one digit is required, so "-" or "e"
  // stays text.
  bool digit = false;
  for (char c : key) {
    if (c >= '0' && c <= '9')
      digit = true;
    else if (!std::strchr("+-.eE \t\n\v\f\r", c))
      return false;
  }
  return digit;
}

/// Binds a key as text, or as its bytes where text would not come back the
/// same (a NUL, malformed UTF-8, or a number's spelling).
int bindKey(sqlite3_stmt* stmt, int index, const std::string& key) {
  // The NUL test is needed in its own right, because strchr in looksNumeric also matches its
  // terminator and so lets a NUL through. SQLite applies no numeric conversion to blobs.
  // SQLITE_STATIC means the key is not copied and must live until the statement has run.
  if (key.find('\0') != std::string::npos || looksNumeric(key) || !platform::isValidUTF8(key))
    return sqlite3_bind_blob64(stmt, index, key.data(), key.size(), SQLITE_STATIC);
  return sqlite3_bind_text64(stmt, index, key.data(), key.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

// --- TGKeyAndSerialized ------------------------------------------------------

std::string TGKeyAndSerialized::description() const {
  // std::hash is only consistent within one run of the program, so this figure cannot be compared
  // between runs.
  return platform::format("KeyAndSerialized: key = %@ serialized hash = %lu", key_,
                          static_cast<unsigned long>(std::hash<std::string_view>{}(serialized_.view())));
}

// --- TGDataLayerPersistentStoreImpl -----------------------------------------

struct TGDataLayerPersistentStoreImpl::Passkey {};

std::shared_ptr<TGDataLayerPersistentStoreImpl> TGDataLayerPersistentStoreImpl::create() {
  return create(kDefaultDatabaseName, kDefaultMaxNumStoredItems,
                platform::OperationQueue::create("TGDataLayerPersistentStore"));
}

std::shared_ptr<TGDataLayerPersistentStoreImpl> TGDataLayerPersistentStoreImpl::create(
    std::string databaseName, uint32_t maxNumStoredItems, platform::OperationQueuePtr operationQueue,
    platform::ClockPtr clock) {
  // A null queue or a null clock is replaced by the default one, so the constructor can use both
  // without checking.
  if (!operationQueue) operationQueue = platform::OperationQueue::create("TGDataLayerPersistentStore");
  // Passkey is defined only in this source file, so other code has to go through create. That
  // guarantees a shared_ptr owner, which shared_from_this needs in each queued operation.
  return std::make_shared<TGDataLayerPersistentStoreImpl>(Passkey{}, std::move(databaseName), maxNumStoredItems,
                                                          std::move(operationQueue),
                                                          clock ? std::move(clock) : platform::Clock::real());
}

TGDataLayerPersistentStoreImpl::TGDataLayerPersistentStoreImpl(const Passkey&, std::string databaseName,
                                                               uint32_t maxNumStoredItems,
                                                               platform::OperationQueuePtr operationQueue,
                                                               platform::ClockPtr clock)
    : databaseName_(std::move(databaseName)),
      maxNumStoredItems_(maxNumStoredItems),
      operationQueue_(std::move(operationQueue)),
      clock_(std::move(clock)) {
  // The setting applies to the queue itself, so a queue passed in by the caller becomes serial for
  // its other users too.
  operationQueue_->setMaxConcurrentOperationCount(1);
}

// Queued operations hold a shared_ptr to the store, so this cannot run while one is pending. Each
// operation closes the database itself, which normally leaves nothing to do here.
TGDataLayerPersistentStoreImpl::~TGDataLayerPersistentStoreImpl() { closeDatabase(); }

std::optional<platform::Data> TGDataLayerPersistentStoreImpl::serialize(const platform::Value& value) {
  Writer writer;
  if (!writer.write(value, 0)) return std::nullopt;
  return platform::Data(std::move(writer.bytes()));
}

std::optional<platform::Value> TGDataLayerPersistentStoreImpl::unserialize(std::span<const uint8_t> bytes) {
  Reader reader(bytes);
  platform::Value value;
  // The order matters: start moves past the two leading bytes, read takes one value, and atEnd
  // then confirms that nothing follows it.
  if (!reader.start() || !reader.read(value, 0) || !reader.atEnd()) return std::nullopt;
  return value;
}

void TGDataLayerPersistentStoreImpl::saveKeyValues(const std::vector<TGKeyValue>& keyValues,
                                                   uint64_t lifetimeInMillis) {
  std::vector<TGKeyAndSerialized> rows;
  rows.reserve(keyValues.size());
  for (const TGKeyValue& kv : keyValues) {
    // One value that cannot be encoded costs only its own row; the others are still saved.
    if (auto bytes = serialize(kv.value()))
      rows.emplace_back(kv.key(), std::move(*bytes));
    else
      TGLog::error("Unable to serialize the value of " + kv.key() + ": " + kv.value().description());
  }
  // The closure owns the rows and a reference to the store, so neither the caller's vector nor the
  // caller's hold on the store has to last until the save runs.
  operationQueue_->addOperation([self = shared_from_this(), rows = std::move(rows), lifetimeInMillis] {
    self->saveSingleThreaded(rows, lifetimeInMillis);
  });
}

void TGDataLayerPersistentStoreImpl::loadSaved(std::shared_ptr<TGDataLayerPersistentStoreCallback> callback) {
  // With a null callback the load still runs and still deletes expired rows; only the delivery is
  // skipped. The callback is called after the database has been closed again.
  operationQueue_->addOperation([self = shared_from_this(), callback = std::move(callback)] {
    std::vector<TGKeyValue> keyValues = self->loadSingleThreaded();
    if (callback) callback->onKeyValuesLoaded(keyValues);
  });
}

void TGDataLayerPersistentStoreImpl::clearKeysWithPrefix(std::string_view prefix) {
  // The prefix is copied into a string because the view's characters may be gone by the time the
  // operation runs.
  operationQueue_->addOperation(
      [self = shared_from_this(), prefix = std::string(prefix)] { self->clearKeysWithPrefixSingleThreaded(prefix); });
}

std::vector<TGKeyValue> TGDataLayerPersistentStoreImpl::loadSingleThreaded() {
  if (!openDatabaseAndInitStatements()) return {};
  // Expired rows go first, since the query that follows reads the whole table without looking at
  // the expiry.
  deleteEntriesOlderThan(currentTimeInMilliseconds());
  std::vector<TGKeyAndSerialized> rows = loadSerialized();
  std::vector<TGKeyValue> keyValues;
  keyValues.reserve(rows.size());
  for (const TGKeyAndSerialized& row : rows) {
    if (auto value = unserialize(row.serialized().span()))
      keyValues.emplace_back(row.key(), std::move(*value));
    else
      TGLog::error("Unable to read the saved value of " + row.key() + ": dropped");
  }
  closeDatabase();
  return keyValues;
}

void TGDataLayerPersistentStoreImpl::saveSingleThreaded(const std::vector<TGKeyAndSerialized>& rows,
                                                        uint64_t lifetimeInMillis) {
  if (!openDatabaseAndInitStatements()) return;
  // One reading of the clock serves both the purge and the new expiry, so all rows of a save die
  // at the same millisecond.
  const int64_t now = currentTimeInMilliseconds();
  deleteEntriesOlderThan(now);
  // Runs after the purge, so dead rows do not count against the cap, and before the insert. The
  // insert never replaces: saving a key again adds a second row, and each counts.
  makeRoomForEntries(rows.size());
  // An expiry past the 64-bit range is the last millisecond it can hold.
  int64_t expires = std::numeric_limits<int64_t>::max();
  // Compares against the room left above now, because adding first could overflow. With now at
  // 1,000 and a lifetime of 5,000 the rows expire at 6,000.
  if (lifetimeInMillis <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now))
    expires = now + static_cast<int64_t>(lifetimeInMillis);
  writeEntriesToDatabase(rows, expires);
  closeDatabase();
}

void TGDataLayerPersistentStoreImpl::clearKeysWithPrefixSingleThreaded(const std::string& prefix) {
  if (!openDatabaseAndInitStatements()) return;
  // Only this operation uses the statement, so it is not among the members that closeDatabase
  // finalizes and has to be finalized here, before the close.
  if (sqlite3_stmt* stmt = prepareSql(kDeleteWithKeyPrefix, "delete entries with key prefix")) {
    // For the prefix "user" this is "user.", so "user" and "user.name" are deleted while
    // "username" stays. Both strings must outlive the step, since they are bound without a copy.
    const std::string below = prefix + ".";
    // Bound as blobs to match the CAST in the statement; SQLite never treats a blob and a text as
    // equal.
    sqlite3_bind_blob64(stmt, 1, prefix.data(), prefix.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(stmt, 2, below.data(), below.size(), SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ERROR)
      TGLog::error(platform::format("Error: Failed to delete entries from database: %s", errorText(database_)));
    sqlite3_finalize(stmt);
  }
  closeDatabase();
}

bool TGDataLayerPersistentStoreImpl::openDatabaseAndInitStatements() {
  if (database_) return true;
  const std::string library = platform::Sandbox::libraryDirectory();
  // Without a Library folder the operation gives up without logging.
  if (library.empty()) return false;
  const std::string path = library + "/" + databaseName_;
  // A failed open can still return a handle, which has to be closed to release it.
  if (sqlite3_open(path.c_str(), &database_) != SQLITE_OK) {
    TGLog::error("Unable to open RTM database");
    sqlite3_close(database_);
    database_ = nullptr;
    return false;
  }
  // The table must exist before the statements below are prepared, because SQLite resolves table
  // names at prepare time.
  if (!tablePresent("datalayer")) {
    sqlite3_stmt* create = prepareSql(kCreateTable, "create maps table");
    int rc = create ? sqlite3_step(create) : SQLITE_ERROR;
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(create);
    if (rc != SQLITE_DONE) {
      TGLog::error(platform::format("Error initializing RTM database: %s", errorText(database_)));
      closeDatabase();
      return false;
    }
  }
  queryNumberEntriesStmt_ = prepareSql(kCountEntries, "query number of stored entries");
  deleteOlderThanStmt_ = prepareSql(kDeleteOlderThan, "delete old Entries");
  insertAnEntryStmt_ = prepareSql(kInsertEntry, "insert an entry");
  queryEntryIdsStmt_ = prepareSql(kQueryEntryIds, "fetch entryIds");
  queryAllEntriesStmt_ = prepareSql(kQueryAllEntries, "query data");
  // All or nothing: the helpers use these members without a null check, so one failed prepare
  // closes the database and fails the open.
  if (!queryNumberEntriesStmt_ || !deleteOlderThanStmt_ || !insertAnEntryStmt_ || !queryEntryIdsStmt_ ||
      !queryAllEntriesStmt_) {
    TGLog::error(platform::format("Error initializing RTM database: %s", errorText(database_)));
    closeDatabase();
    return false;
  }
  return true;
}

// Does nothing when no database is open. The statements go first because sqlite3_close refuses a
// connection that still has any; null ones are harmless, so it also cleans up after a partly
// failed open.
void TGDataLayerPersistentStoreImpl::closeDatabase() {
  if (!database_) return;
  for (sqlite3_stmt** stmt : {&deleteOlderThanStmt_, &insertAnEntryStmt_, &queryNumberEntriesStmt_, &queryEntryIdsStmt_,
                              &queryAllEntriesStmt_}) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
  if (sqlite3_close(database_) != SQLITE_OK)
    TGLog::error(platform::format("Failed to close database: %s", errorText(database_)));
  database_ = nullptr;
}

// The name is placed between single quotes in the SQL, so it must not contain one. A failed query
// also answers false; the create that follows uses IF NOT EXISTS and leaves an existing table
// alone.
bool TGDataLayerPersistentStoreImpl::tablePresent(const char* tableName) {
  if (!database_) return false;
  const std::string sql =
      platform::format("SELECT name FROM sqlite_master WHERE type='table' AND name='%s'", tableName);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    TGLog::error(platform::format("Error: Failed to prepare table exists stmt: %s", errorText(database_)));
    sqlite3_finalize(stmt);
    return false;
  }
  bool present = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return present;
}

// Returns null after logging a failure. The caller owns the statement: it goes either into a
// member that closeDatabase finalizes or into a local that must be finalized by hand.
sqlite3_stmt* TGDataLayerPersistentStoreImpl::prepareSql(const std::string& sql, const char* description) {
  if (!database_) return nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    TGLog::error(platform::format("Error: Failed to prepare %@ statement: %d", std::string(description),
                                  sqlite3_errcode(database_)));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

void TGDataLayerPersistentStoreImpl::deleteEntriesOlderThan(int64_t millis) {
  sqlite3_bind_int64(deleteOlderThanStmt_, 1, millis);
  if (sqlite3_step(deleteOlderThanStmt_) != SQLITE_DONE)
    TGLog::error(platform::format("Error: Failed to delete older entries: %s", errorText(database_)));
  // A statement that has been stepped must be reset before it can be bound and run again.
  sqlite3_reset(deleteOlderThanStmt_);
}

void TGDataLayerPersistentStoreImpl::makeRoomForEntries(uint64_t count) {
  const uint64_t stored = numStoredEntries();
  if (count + stored <= maxNumStoredItems_) return;
  // With a cap of 2000, 1990 rows stored and 25 to come, the excess is 15, so the 15 oldest rows
  // are deleted.
  uint64_t excess = count + stored - maxNumStoredItems_;
  std::vector<int64_t> ids =
      peekEntryIds(static_cast<int64_t>(std::min<uint64_t>(excess, std::numeric_limits<int64_t>::max())));
  TGLog::info(platform::format("DataLayer store full, deleting %lu entries to make room.",
                               static_cast<unsigned long>(ids.size())));
  deleteEntries(ids);
}

// Gathers the IDs completely and resets the query before anything is deleted, so no row is removed
// under a running read.
std::vector<int64_t> TGDataLayerPersistentStoreImpl::peekEntryIds(int64_t count) {
  std::vector<int64_t> ids;
  sqlite3_bind_int64(queryEntryIdsStmt_, 1, count);
  while (sqlite3_step(queryEntryIdsStmt_) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(queryEntryIdsStmt_, 0));
  sqlite3_reset(queryEntryIdsStmt_);
  return ids;
}

void TGDataLayerPersistentStoreImpl::deleteEntries(const std::vector<int64_t>& ids) {
  // In pieces the library takes: one placeholder per ID, at most its limit of them per statement.
  const size_t perStatement =
      static_cast<size_t>(std::max(1, sqlite3_limit(database_, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  // With a limit of 999, 2,500 IDs are deleted in runs of 999, 999 and 502. The last run is
  // shorter, so the statement is prepared anew for each.
  for (size_t start = 0; start < ids.size(); start += perStatement) {
    const size_t n = std::min(perStatement, ids.size() - start);
    sqlite3_stmt* stmt =
        prepareSql("DELETE from datalayer WHERE ID IN (" + questionMarks(n) + ");", "delete old Entries");
    if (!stmt) return;
    // SQLite numbers parameters from 1 but result columns from 0.
    for (size_t i = 0; i < n; ++i) sqlite3_bind_int64(stmt, static_cast<int>(i + 1), ids[start + i]);
    if (sqlite3_step(stmt) == SQLITE_ERROR)
      TGLog::error(platform::format("Error: Failed to delete entries from database: %s", errorText(database_)));
    sqlite3_finalize(stmt);
  }
}

// A failed count is logged and reported as 0, in which case makeRoomForEntries sees an empty
// table.
uint64_t TGDataLayerPersistentStoreImpl::numStoredEntries() {
  uint64_t count = 0;
  if (sqlite3_step(queryNumberEntriesStmt_) == SQLITE_ERROR)
    TGLog::error(
        platform::format("Error: Failed to retrieve number of entries from database: %s", errorText(database_)));
  else
    count = static_cast<uint64_t>(sqlite3_column_int64(queryNumberEntriesStmt_, 0));
  sqlite3_reset(queryNumberEntriesStmt_);
  return count;
}

void TGDataLayerPersistentStoreImpl::writeEntriesToDatabase(const std::vector<TGKeyAndSerialized>& rows,
                                                            int64_t expireTime) {
  // One statement serves all rows. Resetting keeps the old bindings, but each pass overwrites all
  // three. They point into rows, which the caller keeps alive until the database is closed. A
  // failed insert is logged and the next row is still tried.
  for (const TGKeyAndSerialized& row : rows) {
    bindKey(insertAnEntryStmt_, 1, row.key());
    sqlite3_bind_blob64(insertAnEntryStmt_, 2, row.serialized().bytes(), row.serialized().size(), SQLITE_STATIC);
    sqlite3_bind_int64(insertAnEntryStmt_, 3, expireTime);
    if (sqlite3_step(insertAnEntryStmt_) != SQLITE_DONE)
      TGLog::error(platform::format("Failed to insert data: %s", errorText(database_)));
    sqlite3_reset(insertAnEntryStmt_);
  }
}

std::vector<TGKeyAndSerialized> TGDataLayerPersistentStoreImpl::loadSerialized() {
  std::vector<TGKeyAndSerialized> rows;
  while (sqlite3_step(queryAllEntriesStmt_) == SQLITE_ROW) {
    // The text is fetched before its length, because the conversion to text can change the byte
    // count. Keys stored as blobs come back through the same call with their bytes unchanged.
    auto key = reinterpret_cast<const char*>(sqlite3_column_text(queryAllEntriesStmt_, 0));
    const int keyLength = sqlite3_column_bytes(queryAllEntriesStmt_, 0);
    const void* value = sqlite3_column_blob(queryAllEntriesStmt_, 1);
    const int valueLength = sqlite3_column_bytes(queryAllEntriesStmt_, 1);
    if (!key) continue;
    // Both are copied here, since SQLite's pointers are only good until the next step or reset.
    // The explicit length keeps a NUL inside a key.
    rows.emplace_back(std::string(key, static_cast<size_t>(keyLength)),
                      platform::Data(value, static_cast<size_t>(valueLength)));
  }
  sqlite3_reset(queryAllEntriesStmt_);
  return rows;
}

// A product that lands at 1000.9999 becomes 1001, where cutting off the fraction would give 1000.
int64_t TGDataLayerPersistentStoreImpl::currentTimeInMilliseconds() const {
  // To the nearest millisecond, so that a date a whole number of milliseconds
  // after another reads as exactly that many more.
  return std::llround(clock_->date().secondsSince1970() * 1000.0);
}
