/*
 * Walks the rows of a prepared statement and converts the current row's columns to C++ and
 * platform values. next() steps the statement and closes the set on anything but a row; the column
 * readers fetch the sqlite3 handle through handle(), so after closing they answer zero, nothing or
 * a null value. The set points at its connection twice: parentDB_ for calls, and parentOwner_ to
 * keep it alive while the set is open. Closing or detaching the set reports back to the connection
 * through resultSetDidClose.
 */
#include "sqlite/SQResultSet.h"

#include "platform/core/Log.h"
#include "platform/text/Unicode.h"
#include "sqlite/SQDatabase.h"
#include "sqlite/SQStatement.h"

// Column names are matched the way SQLite matches names: ASCII letters
// without case, every other character exactly.
using platform::asciiLowercase;

platform::ClassInfo& SQResultSet::staticClassInfo() {
  static platform::ClassInfo info("SQResultSet", &platform::Object::staticClassInfo(),
                                  [](platform::ClassInfo& c) { c.addKey("query", &SQResultSet::query); });
  return info;
}

std::shared_ptr<SQResultSet> SQResultSet::resultSetWithStatement(std::shared_ptr<SQStatement> statement,
                                                                 SQDatabase* parentDB) {
  return std::make_shared<SQResultSet>(std::move(statement), parentDB);
}

SQResultSet::SQResultSet(std::shared_ptr<SQStatement> statement, SQDatabase* parentDB)
    : statement_(std::move(statement)) {
  if (statement_) statement_->setInUse(true);
  setParentDB(parentDB);
}

SQResultSet::~SQResultSet() { close(); }

void SQResultSet::setParentDB(SQDatabase* db) {
  // An open set taken from its connection is no longer that connection's to
  // close: it must not stay listed there once it has gone.
  if (parentDB_ && parentDB_ != db && statement_) parentDB_->resultSetDidClose(this);
  parentDB_ = db;
  if (db) {
    // The lock yields nothing when no shared pointer owns the connection or when it is already
    // being destroyed; the set then has only the raw pointer and does not keep the connection
    // alive.
    parentOwner_ = std::static_pointer_cast<SQDatabase>(db->weak_from_this().lock());
  } else {
    parentOwner_.reset();
  }
}

void SQResultSet::close() {
  // The connection may be kept alive by this set alone: release it last.
  std::shared_ptr<SQDatabase> owner = std::move(parentOwner_);
  if (statement_) {
    statement_->reset();
    statement_.reset();
  }
  if (SQDatabase* db = parentDB_) {
    // Cleared before the call, so a close() reached from inside it finds nothing left to do. The
    // destructor's close() after an earlier one ends the same way.
    parentDB_ = nullptr;
    db->resultSetDidClose(this);
  }
}

const std::string& SQResultSet::query() const {
  // A static, because the function returns a reference and needs a string that outlives the call
  // when no query was set.
  static const std::string empty;
  return query_ ? *query_ : empty;
}

// Asked anew for each read instead of being cached, since the statement object can outlast its
// sqlite3 handle.
sqlite3_stmt* SQResultSet::handle() const {
  return statement_ && statement_->handleAlive() ? statement_->statement() : nullptr;
}

bool SQResultSet::next() {
  if (!statement_) return false;  // closed: no more rows
  statement_->setStepped();
  // With a dead handle SQLite is given null and answers SQLITE_MISUSE, so the call takes the error
  // branch below and closes the set.
  int rc = sqlite3_step(statement_->handleAlive() ? statement_->statement() : nullptr);
  if (rc == SQLITE_ROW) return true;
  // Fetched right after the step, because later SQLite calls on the connection may replace the
  // error text.
  const char* message = parentDB_ && parentDB_->db_ ? sqlite3_errmsg(parentDB_->db_) : nullptr;
  if (rc == SQLITE_DONE) {
    // the end of the rows
  } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    platform::Value path = parentDB_ ? platform::Value::fromOptional(parentDB_->databasePath()) : platform::Value();
    platform::log("%s:%d Database busy (%@)", "SQResultSet::next", __LINE__, path);
    platform::log("Database busy");
  } else if (rc == SQLITE_ERROR || rc == SQLITE_MISUSE) {
    platform::log("Error calling sqlite3_step (%d: %s) rs", rc, message);
  } else {
    platform::log("Unknown error calling sqlite3_step (%d: %s) rs", rc, message);
  }
  // A busy or locked database ends the set too, so the caller cannot retry the step here and has
  // to run the query again.
  close();
  return false;
}

// Reads the connection's latest result code, not state kept by this set, so ask directly after
// next() and before other work on the same connection. It is false once the set is closed, as
// parentDB_ is then null.
bool SQResultSet::hasAnotherRow() const {
  return parentDB_ && parentDB_->db_ && sqlite3_errcode(parentDB_->db_) == SQLITE_ROW;
}

int SQResultSet::columnCount() const {
  sqlite3_stmt* h = handle();
  return h ? sqlite3_column_count(h) : 0;
}

const SQResultSet::ColumnMap& SQResultSet::columnNameToIndexMap() const {
  if (!columnNameToIndexMap_) {
    ColumnMap map;
    sqlite3_stmt* h = handle();
    int count = h ? sqlite3_column_count(h) : 0;
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(h, i);
      // A later column replaces an earlier one whose name differs only in case: for columns id,
      // Name, ID the map holds id as 2 and name as 1.
      if (name) map[asciiLowercase(name)] = i;
    }
    columnNameToIndexMap_ = std::move(map);
  }
  return *columnNameToIndexMap_;
}

// The by-name readers pass the -1 straight on to their by-index versions; those for text, dates
// and data answer nothing for a negative index.
int SQResultSet::columnIndexForName(std::string_view columnName) const {
  std::string key = asciiLowercase(columnName);
  const ColumnMap& map = columnNameToIndexMap();
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  platform::log("Warning: I could not find the column named '%@'.", key);
  return -1;
}

std::optional<std::string> SQResultSet::columnNameForIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  // SQLite itself returns a null name for an index past the last column, so only negative ones are
  // tested here.
  const char* name = h && columnIdx >= 0 ? sqlite3_column_name(h, columnIdx) : nullptr;
  if (!name) return std::nullopt;
  return std::string(name);
}

int SQResultSet::intForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  return h ? sqlite3_column_int(h, columnIdx) : 0;
}

int64_t SQResultSet::longForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  return h ? sqlite3_column_int64(h, columnIdx) : 0;
}

double SQResultSet::doubleForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  return h ? sqlite3_column_double(h, columnIdx) : 0.0;
}

bool SQResultSet::columnIndexIsNull(int columnIdx) const {
  sqlite3_stmt* h = handle();
  return !h || sqlite3_column_type(h, columnIdx) == SQLITE_NULL;
}

std::optional<std::string> SQResultSet::stringForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  if (!h || columnIdx < 0) return std::nullopt;
  // SQLite gives no text for a null column (and text, maybe empty, for every other).
  auto text = reinterpret_cast<const char*>(sqlite3_column_text(h, columnIdx));
  if (!text) return std::nullopt;
  // The length must be asked after the text, since fetching the text may convert the value and
  // change its size. Passing it explicitly also keeps zero bytes inside the text.
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(h, columnIdx)));
}

std::optional<platform::Date> SQResultSet::dateForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  // NULL is ruled out first because SQLite would read it as 0.0, which would pass for the first
  // second of 1970.
  if (!h || columnIdx < 0 || sqlite3_column_type(h, columnIdx) == SQLITE_NULL) return std::nullopt;
  // The formatter belongs to the connection, so a detached set reads the column as a number: 86400
  // becomes 2 January 1970, GMT. With a formatter, text that does not match gives nothing.
  if (parentDB_ && parentDB_->hasDateFormatter()) {
    auto text = stringForColumnIndex(columnIdx);
    if (!text) return std::nullopt;
    return parentDB_->dateFromString(*text);
  }
  return platform::Date(sqlite3_column_double(h, columnIdx));
}

std::optional<platform::Data> SQResultSet::dataForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  if (!h || columnIdx < 0 || sqlite3_column_type(h, columnIdx) == SQLITE_NULL) return std::nullopt;
  const void* bytes = sqlite3_column_blob(h, columnIdx);
  int size = sqlite3_column_bytes(h, columnIdx);
  // SQLite returns a null pointer for a blob of length zero, so the size is forced to 0 and the
  // result is empty data, distinct from the nothing given for NULL.
  return platform::Data(bytes, bytes ? static_cast<size_t>(size) : 0);
}

std::optional<std::span<const uint8_t>> SQResultSet::dataNoCopyForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  if (!h || columnIdx < 0 || sqlite3_column_type(h, columnIdx) == SQLITE_NULL) return std::nullopt;
  auto bytes = static_cast<const uint8_t*>(sqlite3_column_blob(h, columnIdx));
  int size = sqlite3_column_bytes(h, columnIdx);
  return std::span<const uint8_t>(bytes, bytes ? static_cast<size_t>(size) : 0);
}

// No length comes with the pointer, so text holding a zero byte appears to end there. Reading the
// same column as another type may convert the value and invalidate the pointer before the next
// step.
const char* SQResultSet::UTF8StringForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  if (!h || columnIdx < 0) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(h, columnIdx));
}

platform::Value SQResultSet::objectForColumnIndex(int columnIdx) const {
  sqlite3_stmt* h = handle();
  // The type is taken before any value is read, because SQLite leaves it undefined after a
  // conversion.
  int type = h ? sqlite3_column_type(h, columnIdx) : SQLITE_NULL;
  platform::Value value;
  if (type == SQLITE_INTEGER) {
    value = platform::Value(static_cast<long long>(sqlite3_column_int64(h, columnIdx)));
  } else if (type == SQLITE_FLOAT) {
    value = platform::Value(sqlite3_column_double(h, columnIdx));
  } else if (type == SQLITE_BLOB) {
    if (auto data = dataForColumnIndex(columnIdx)) value = platform::Value(std::move(*data));
  } else if (auto text = stringForColumnIndex(columnIdx)) {
    value = platform::Value(std::move(*text));
  }
  return value.isNil() ? platform::Value::null() : value;
}

std::optional<platform::Dictionary> SQResultSet::resultDictionary() const {
  sqlite3_stmt* h = handle();
  // Unlike the column count, the data count is 0 when no row is current, so a call before the
  // first next() or after the end gives nothing.
  int count = h ? sqlite3_data_count(h) : 0;
  if (count == 0) {
    platform::log("Warning: There seem to be no columns in this set.");
    return std::nullopt;
  }
  platform::DictionaryBuilder row;
  int columns = sqlite3_column_count(h);
  row.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(h, i);
    if (name) row.set(name, objectForColumnIndex(i));
  }
  return row.build();
}

std::optional<platform::Dictionary> SQResultSet::resultDict() const {
  sqlite3_stmt* h = handle();
  int count = h ? sqlite3_data_count(h) : 0;
  if (count == 0) {
    platform::log("Warning: There seem to be no columns in this set.");
    return std::nullopt;
  }
  const ColumnMap& map = columnNameToIndexMap();
  platform::DictionaryBuilder row;
  row.reserve(map.size());
  // Column order; of two names equal but for case, the later column's value.
  int columns = sqlite3_column_count(h);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(h, i);
    if (!name) continue;
    std::string key = asciiLowercase(name);
    auto it = map.find(key);
    // For columns id, Name, ID the first pass stores id with the value of column 2, as the map
    // says; the third finds id already present and skips it. The key thus keeps its first position
    // but has the last value.
    if (it != map.end() && !row.find(key)) row.set(key, objectForColumnIndex(it->second));
  }
  return row.build();
}

// Every value goes out as text, so an integer 42 arrives as the string 42, and NULL columns do not
// reach the setter at all. The string is built from a bare pointer and stops at the first zero
// byte.
void SQResultSet::kvcMagic(
    const std::function<void(std::string_view key, const platform::Value& value)>& setValueForKey) const {
  sqlite3_stmt* h = handle();
  int columns = h ? sqlite3_column_count(h) : 0;
  for (int i = 0; i < columns; ++i) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(h, i));
    const char* name = sqlite3_column_name(h, i);
    if (text && name) setValueForKey(name, platform::Value(std::string(text)));
  }
}
