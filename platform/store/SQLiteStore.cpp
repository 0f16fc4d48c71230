/*
 * Keeps the objects of a managed object model in an SQLite file, with one table per entity keyed
 * by the integer column `_pk`, and a metadata table for the store's identifier and encoded model.
 * Opening a store creates, checks or migrates the file inside one write transaction, then fills
 * the per-entity bindings and key counters. After that, reads and saves become SQL text, take
 * their statements from a shared cache and run them with `mutex_` held. An entity is addressed by
 * its position in the model, which also indexes `bindings_`, `nextKey_` and `entityStatements_`.
 * Migration into a second file uses the same helpers on a connection of its own.
 */
#include "platform/store/internal/SQLiteStore.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/store/Migration.h"
#include "platform/store/PersistentStoreCoordinator.h"
#include "platform/store/StoreError.h"
#include "platform/store/ValueCodec.h"
#include "platform/store/internal/SQLPredicate.h"
#include "platform/text/UUID.h"

namespace platform::detail {

namespace {

constexpr std::string_view kMetadataTable = "_store_metadata";
constexpr double kDefaultTimeout = 5.0;
constexpr size_t kMaxCachedStatements = 256;

// Extended result codes keep the primary code in their low byte, so the mask lets detailed forms
// reach the same case. SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY, which gives
// kStoreTimeoutError. A code without a case of its own becomes the caller's fallback.
long codeFor(int rc, long fallback) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kStoreTimeoutError;
    case SQLITE_READONLY:
    case SQLITE_PERM: return kFileWriteNoPermissionError;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return kStoreFileCorruptError;
    case SQLITE_FULL: return kFileWriteOutOfSpaceError;
    default: return fallback;
  }
}

// The path and the underlying error are left out of the info when empty or null, so a reader of
// the error must expect either key to be absent.
ErrorPtr makeError(long code, std::string description, const std::string& path, const ErrorPtr& underlying = nullptr) {
  DictionaryBuilder info;
  info.set(std::string(Error::kLocalizedDescriptionKey), Value(std::move(description)));
  if (!path.empty()) info.set(std::string(kStoreFilePathKey), Value(path));
  if (underlying) info.set(std::string(Error::kUnderlyingErrorKey), Value(underlying));
  return Error::make(std::string(kCocoaErrorDomain), code, info.build());
}

// Builds an error in two layers: the outer one carries the store's code and a readable
// description, the underlying one SQLite's own code and message. The message is read from the
// connection, so call this before a rollback or other statement replaces it.
ErrorPtr sqliteError(sqlite3* db, int rc, long fallback, const std::string& path, std::string_view what) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's extended code describes its latest call, which need not be the one that gave
  // `rc`. When open() sets SQLITE_READONLY itself after a successful BEGIN, the low bytes differ
  // and `rc` is reported instead.
  if ((extended & 0xFF) != (rc & 0xFF)) extended = rc;
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  auto underlying = Error::make(std::string(kSQLiteErrorDomain), extended, message);
  long code = codeFor(rc, fallback);
  std::string description;
  switch (code) {
    case kStoreTimeoutError: description = format("%@: the store file is locked by another connection", what); break;
    case kFileWriteNoPermissionError: description = format("%@: the store file is read-only", what); break;
    case kStoreFileCorruptError: description = format("%@: the file is not a database or is damaged", what); break;
    case kFileWriteOutOfSpaceError: description = format("%@: the disk is full", what); break;
    default: description = format("%@: %@", what, message);
  }
  return makeError(code, std::move(description), path, underlying);
}

// Date shares REAL with Double because it is bound as seconds since 1970. A Transformable is a
// BLOB because it is stored in encoded form.
const char* columnType(AttributeType t) {
  switch (t) {
    case AttributeType::Double:
    case AttributeType::Date: return "REAL";
    case AttributeType::String: return "TEXT";
    case AttributeType::Binary:
    case AttributeType::Transformable: return "BLOB";
    default: return "INTEGER";
  }
}

std::string qualified(std::string_view schema, std::string_view name) {
  return quoteIdentifier(schema) + "." + quoteIdentifier(name);
}

// An attribute `name` of an entity `Person` gives the index `Person:name`. syncIndexes()
// recognises the store's own indexes by the colon, so the two must change together.
std::string indexName(const EntityDescription& e, const AttributeDescription& a) { return e.name + ":" + a.name; }

// A statement prepared for one use.
class OneShot {
 public:
  // A failed prepare leaves `stmt_` null, which sqlite3_finalize accepts, so the destructor needs
  // no check. Callers look at rc() before they use get().
  OneShot(sqlite3* db, const std::string& sql) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr); }
  ~OneShot() { sqlite3_finalize(stmt_); }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// Resets a cached statement when its use ends, however it ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : stmt_(s) {}
  // A cached statement outlives the values bound to it, most of which are bound by pointer, so the
  // bindings are cleared along with the reset. The reset also ends the statement's read, which
  // would otherwise hold its lock on the file.
  ~Use() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// Texts and data are bound without a copy unless `destructor` asks for one:
// the caller keeps the value until the statement has run.
int bindValue(sqlite3_stmt* s, int index, const Value& v, sqlite3_destructor_type destructor = SQLITE_STATIC) {
  switch (v.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Null: return sqlite3_bind_null(s, index);
    case Value::Kind::Boolean:
    case Value::Kind::Number: {
      const Number& n = *v.asNumber();
      // SQLite integers are signed 64-bit. An unsigned 9223372036854775807 still fits and is bound
      // exactly, while 9223372036854775808 goes on to the double below and may lose its low digits
      // when larger still.
      if (n.isInteger() && !(n.isUnsignedInteger() && n.uint64Value() > static_cast<uint64_t>(INT64_MAX)))
        return sqlite3_bind_int64(s, index, n.int64Value());
      return sqlite3_bind_double(s, index, n.doubleValue());
    }
    case Value::Kind::String:
      return sqlite3_bind_text64(s, index, v.asString()->data(), v.asString()->size(), destructor, SQLITE_UTF8);
    case Value::Kind::Date: return sqlite3_bind_double(s, index, v.asDate()->secondsSince1970());
    case Value::Kind::Data:
      // A blob bound from no bytes would be NULL: an empty one is a zero-length blob.
      if (v.asData()->empty()) return sqlite3_bind_zeroblob(s, index, 0);
      return sqlite3_bind_blob64(s, index, v.asData()->bytes(), v.asData()->size(), destructor);
    default: return SQLITE_MISUSE;
  }
}

int bindAttribute(sqlite3_stmt* s, int index, const AttributeDescription& a, const Value& v) {
  // A Transformable is stored as its encoded bytes. These live in a local that is gone when this
  // function returns, so SQLite is told to take its own copy; the other types are bound by pointer
  // to the caller's value.
  if (a.type == AttributeType::Transformable && !v.isNil()) {
    auto data = ValueCodec::encode(v);
    if (!data) return SQLITE_MISUSE;  // values are checked when they are set
    return bindValue(s, index, Value(*data), SQLITE_TRANSIENT);
  }
  return bindValue(s, index, v);
}

// Turns a column back into the attribute's type, which decides the conversion whatever storage
// class the cell has. NULL becomes a nil value for each type. The integer types narrow by a cast,
// so the range is expected to have been kept when the value was written.
Value readColumn(sqlite3_stmt* s, int col, const EntityDescription& e, const AttributeDescription& a) {
  int type = sqlite3_column_type(s, col);
  if (type == SQLITE_NULL) return {};
  switch (a.type) {
    case AttributeType::Integer16: return Value(static_cast<short>(sqlite3_column_int64(s, col)));
    case AttributeType::Integer32: return Value(static_cast<int>(sqlite3_column_int64(s, col)));
    case AttributeType::Integer64: return Value(static_cast<long long>(sqlite3_column_int64(s, col)));
    case AttributeType::Boolean: return Value(sqlite3_column_int64(s, col) != 0);
    case AttributeType::Double: return Value(sqlite3_column_double(s, col));
    case AttributeType::Date: return Value(Date(sqlite3_column_double(s, col)));
    case AttributeType::String: {
      // The text is fetched before its byte count, because sqlite3_column_text may convert the
      // cell and the count must describe the converted form. Passing the length keeps embedded
      // zero bytes.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      return Value(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col))));
    }
    case AttributeType::Binary: {
      // SQLite returns a null pointer for a zero-length blob, so an empty value is built with size
      // 0 here. A real NULL has already left the function as nil.
      const void* p = sqlite3_column_blob(s, col);
      return Value(Data(p, p ? static_cast<size_t>(sqlite3_column_bytes(s, col)) : 0));
    }
    case AttributeType::Transformable: {
      const void* p = sqlite3_column_blob(s, col);
      size_t n = p ? static_cast<size_t>(sqlite3_column_bytes(s, col)) : 0;
      ErrorPtr error;
      auto v = ValueCodec::decode(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n), &error);
      // An undecodable value is logged and read as nil rather than failing the row, so the
      // object's other attributes stay readable.
      if (v) return *v;
      log("Object store: a value of %@.%@ could not be read and counts as nil: %@", e.name, a.name,
          error->localizedDescription());
      return {};
    }
  }
  return {};
}

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Runs a statement with parameters to its end.
int run(sqlite3* db, const std::string& sql, std::initializer_list<Value> parameters = {}) {
  OneShot s(db, sql);
  if (s.rc() != SQLITE_OK) return s.rc();
  // SQLite counts parameters from 1. The values sit in the caller's argument list until this call
  // returns, which is long enough for them to be bound without a copy.
  int i = 1;
  for (const Value& p : parameters) {
    int rc = bindValue(s.get(), i++, p);
    if (rc != SQLITE_OK) return rc;
  }
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// INTEGER PRIMARY KEY makes `_pk` the table's rowid, and AUTOINCREMENT makes SQLite remember the
// highest key used in sqlite_sequence. sequence() relies on that to avoid giving out the key of a
// deleted object again.
std::string createTableSQL(std::string_view schema, std::string_view table, const EntityDescription& e) {
  std::string sql = "CREATE TABLE " + qualified(schema, table) + " (\"_pk\" INTEGER PRIMARY KEY AUTOINCREMENT";
  for (const auto& a : e.storedColumns()) sql += ", " + quoteIdentifier(a.name) + " " + columnType(a.type);
  return sql + ")";
}

// When `fresh` is true, `model` stays null and `identifier` empty, so test `fresh` before using
// them. After a successful read that is not fresh, both are set.
struct StoredState {
  bool fresh = false;
  ManagedObjectModelPtr model;
  std::string identifier;
};

// What the schema holds: nothing yet, or a store with its model and identifier.
int readStoredState(sqlite3* db, std::string_view schema, StoredState& state, std::string& problem) {
  // The names serve three checks: no tables means a new store, tables without the metadata table
  // mean some other database, and later each entity of the stored model must have its table.
  // `problem` is filled when the content is at fault and stays empty when SQLite itself failed.
  std::set<std::string> tables;
  {
    OneShot s(db, "SELECT name FROM " + qualified(schema, "sqlite_master") + " WHERE type = 'table'");
    if (s.rc() != SQLITE_OK) return s.rc();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
      tables.insert(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    if (rc != SQLITE_DONE) return rc;
  }
  if (tables.empty()) {
    state.fresh = true;
    return SQLITE_OK;
  }
  if (!tables.contains(std::string(kMetadataTable))) {
    problem = "the file is a database, but not an object store";
    return SQLITE_NOTADB;
  }
  OneShot s(db, "SELECT key, value FROM " + qualified(schema, kMetadataTable));
  if (s.rc() != SQLITE_OK) return s.rc();
  int rc;
  Value model;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    std::string key = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    // Rows of an unexpected storage class are passed over, so a damaged entry ends up in the same
    // check below as a missing one.
    if (key == "identifier" && sqlite3_column_type(s.get(), 1) == SQLITE_TEXT) {
      state.identifier = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
    } else if (key == "model" && sqlite3_column_type(s.get(), 1) == SQLITE_BLOB) {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 1));
      if (auto v = ValueCodec::decode(std::span<const uint8_t>(p, sqlite3_column_bytes(s.get(), 1)))) model = *v;
    }
  }
  if (rc != SQLITE_DONE) return rc;
  if (model.isDictionary()) state.model = ManagedObjectModel::withDescription(*model.asDictionary());
  if (!state.model || state.identifier.empty()) {
    problem = "the store's description of its model is missing or damaged";
    return SQLITE_CORRUPT;
  }
  for (const auto& e : state.model->entities()) {
    if (!tables.contains(e.name)) {
      problem = format("the table of the entity %@ is missing", e.name);
      return SQLITE_CORRUPT;
    }
  }
  return SQLITE_OK;
}

// SQLite's quick check of the whole file: SQLITE_OK with `problem` empty when
// it finds nothing wrong, or with what it found first; another code when the
// check itself could not run (a damaged file gives SQLITE_CORRUPT or
// SQLITE_NOTADB).
int quickCheck(sqlite3* db, std::string& problem) {
  OneShot s(db, "PRAGMA main.quick_check(1)");
  if (s.rc() != SQLITE_OK) return s.rc();
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return rc;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
  const std::string found = text ? text : "";
  if (found != "ok") problem = "the file is damaged: " + found;
  return SQLITE_OK;
}

// The metadata key is the table's primary key, so INSERT OR REPLACE swaps the old model for the
// new one and leaves the identifier's row alone.
int writeModel(sqlite3* db, std::string_view schema, const ManagedObjectModel& model) {
  auto data = ValueCodec::encode(Value(model.toDescription()));
  if (!data) return SQLITE_MISUSE;
  return run(db, "INSERT OR REPLACE INTO " + qualified(schema, kMetadataTable) + " (key, value) VALUES ('model', ?)",
             {Value(*data)});
}

int createIndexes(sqlite3* db, std::string_view schema, const EntityDescription& e) {
  for (const auto& a : e.attributes) {
    if (!a.indexed) continue;
    // SQL puts the schema on the index name; the table after ON must stand without one and is
    // looked up in the index's schema.
    int rc = exec(db, "CREATE INDEX IF NOT EXISTS " + qualified(schema, indexName(e, a)) + " ON " +
                          quoteIdentifier(e.name) + " (" + quoteIdentifier(a.name) + ")");
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// After the first failure the remaining steps are skipped and its code is returned. Tables made
// before it are left for the caller's rollback, so this has to run inside a transaction.
int createSchema(sqlite3* db, std::string_view schema, const ManagedObjectModel& model, const std::string& identifier) {
  int rc = exec(db, "CREATE TABLE " + qualified(schema, kMetadataTable) + " (key TEXT PRIMARY KEY, value)");
  if (rc == SQLITE_OK)
    rc = run(db, "INSERT INTO " + qualified(schema, kMetadataTable) + " (key, value) VALUES ('identifier', ?)",
             {Value(identifier)});
  if (rc == SQLITE_OK) rc = writeModel(db, schema, model);
  for (const auto& e : model.entities()) {
    if (rc == SQLITE_OK) rc = exec(db, createTableSQL(schema, e.name, e));
    if (rc == SQLITE_OK) rc = createIndexes(db, schema, e);
  }
  return rc;
}

// Creates the model's indexes and drops the store's indexes the model no longer has.
int syncIndexes(sqlite3* db, const ManagedObjectModel& model) {
  std::set<std::string> wanted, present;
  for (const auto& e : model.entities())
    for (const auto& a : e.attributes)
      if (a.indexed) wanted.insert(indexName(e, a));
  {
    // Indexes that SQLite makes for itself, such as the one behind the metadata table's TEXT key,
    // have no SQL text and cannot be dropped, so they are filtered out. The block finalizes this
    // statement before the schema is changed below.
    OneShot s(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    if (s.rc() != SQLITE_OK) return s.rc();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
      present.insert(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    if (rc != SQLITE_DONE) return rc;
  }
  for (const auto& name : present) {
    if (name.find(':') != std::string::npos && !wanted.contains(name)) {
      int rc = exec(db, "DROP INDEX " + quoteIdentifier(name));
      if (rc != SQLITE_OK) return rc;
    }
  }
  // std::includes needs sorted ranges, which std::set gives. If the wanted indexes are all
  // present, no CREATE INDEX is run at open; names dropped above are still in `present` but are
  // not wanted ones, so they do not affect the result.
  if (std::includes(present.begin(), present.end(), wanted.begin(), wanted.end())) return SQLITE_OK;
  for (const auto& e : model.entities()) {
    int rc = createIndexes(db, "main", e);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Gives the highest key known to be used in a table: the larger of SQLite's counter and the
// largest key present. With a counter of 57 and a last row of 40 the result is 57. An empty table
// gives 0, since max() yields NULL and NULL reads as 0. No value means the table itself could not
// be read.
std::optional<int64_t> sequence(sqlite3* db, std::string_view schema, const std::string& table) {
  int64_t seq = 0;
  {
    OneShot s(db, "SELECT seq FROM " + qualified(schema, "sqlite_sequence") + " WHERE name = ?");
    if (s.rc() == SQLITE_OK) {  // no such table before the first key was used
      sqlite3_bind_text(s.get(), 1, table.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(s.get()) == SQLITE_ROW) seq = sqlite3_column_int64(s.get(), 0);
    }
  }
  OneShot s(db, "SELECT max(\"_pk\") FROM " + qualified(schema, table));
  if (s.rc() != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  return std::max<int64_t>(seq, sqlite3_column_int64(s.get(), 0));
}

// Raises a table's key counter without ever lowering it. With a stored 12 and a `seq` of 9,
// max(seq, ?) keeps 12. Zero means that no key was used yet, so there is nothing to record.
int setSequence(sqlite3* db, std::string_view schema, const std::string& table, int64_t seq) {
  if (seq <= 0) return SQLITE_OK;
  std::string t = qualified(schema, "sqlite_sequence");
  int rc = run(db, "UPDATE " + t + " SET seq = max(seq, ?) WHERE name = ?",
               {Value(static_cast<long long>(seq)), Value(table)});
  // sqlite_sequence has no row for a table until its first insert, so an update that changed
  // nothing is followed by an insert. sqlite3_changes has to be read before another statement
  // runs.
  if (rc != SQLITE_OK || sqlite3_changes(db) > 0) return rc;
  return run(db, "INSERT INTO " + t + " (name, seq) VALUES (?, ?)", {Value(table), Value(static_cast<long long>(seq))});
}

// Copies the objects of one entity from `fromSchema`.`fromTable` into
// `toSchema`.`toTable` as the mapping says, keeping their keys.
int copyRows(sqlite3* db, std::string_view fromSchema, const std::string& fromTable, std::string_view toSchema,
             const std::string& toTable, const MappingModel::EntityMapping& mapping, const EntityDescription& to) {
  // `columns` and `select` grow in step, one term for each mapped attribute, so that the nth
  // selected term fills the nth column. `parameters` receives a value exactly when a `?` is
  // written, which keeps its order that of the placeholders.
  std::string columns = "\"_pk\"", select = "\"_pk\"";
  std::vector<Value> parameters;
  const std::vector<AttributeDescription> stored = to.storedColumns();
  for (const auto& m : mapping.attributes) {
    columns += ", " + quoteIdentifier(m.destination);
    auto column = std::find_if(stored.begin(), stored.end(), [&](const auto& c) { return c.name == m.destination; });
    const AttributeDescription* a = column == stored.end() ? nullptr : &*column;
    // A default that cannot be coerced to the destination's type counts as no default.
    Value fallback =
        a && !m.defaultValue.isNil() ? coerceAttributeValue(*a, m.defaultValue).value_or(Value()) : Value();
    // The statement writes straight into the column and does not pass through bindAttribute(), so
    // the default of a Transformable has to be encoded here.
    if (a && a->type == AttributeType::Transformable && !fallback.isNil())
      fallback = Value(ValueCodec::encode(fallback).value_or(Data()));
    // Three cases: a source without a default is copied as it is; a source with a default fills
    // its NULLs, as in COALESCE("age", ?) with 0 bound; an attribute without a source gets the
    // default in each row, or NULL if there is none.
    if (m.source && fallback.isNil()) {
      select += ", " + quoteIdentifier(*m.source);
    } else if (m.source) {
      select += ", COALESCE(" + quoteIdentifier(*m.source) + ", ?)";
      parameters.push_back(fallback);
    } else {
      select += ", ?";
      parameters.push_back(fallback);
    }
  }
  OneShot s(db, "INSERT INTO " + qualified(toSchema, toTable) + " (" + columns + ") SELECT " + select + " FROM " +
                    qualified(fromSchema, fromTable));
  if (s.rc() != SQLITE_OK) return s.rc();
  // Binding starts after the last value was added, because texts and data are bound by pointer and
  // `parameters` must stay unchanged until the statement has run.
  for (size_t i = 0; i < parameters.size(); ++i) {
    int rc = bindValue(s.get(), static_cast<int>(i + 1), parameters[i]);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) return rc;
  // The copied rows alone would lose the keys of deleted objects. If the source had used keys up
  // to 12 but its last row is 9, the new table's counter is raised from 9 to 12, so the next key
  // is 13.
  auto seq = sequence(db, fromSchema, fromTable);
  return seq ? setSequence(db, toSchema, toTable, *seq) : SQLITE_CORRUPT;
}

// Decides whether a table can stay as it is. Equal counts plus a match by name make the order of
// attributes irrelevant. Defaults and the indexed flag are not compared: a change of index is
// handled by syncIndexes() without a rebuild.
bool sameAttributes(const EntityDescription& a, const EntityDescription& b) {
  if (a.attributes.size() != b.attributes.size() || a.relationships.size() != b.relationships.size()) return false;
  for (const auto& x : a.relationships) {
    const RelationshipDescription* y = b.relationship(x.name);
    if (!y || y->destinationEntity != x.destinationEntity) return false;
  }
  for (const auto& x : a.attributes) {
    const AttributeDescription* y = b.attribute(x.name);
    if (!y || y->type != x.type || y->optional != x.optional) return false;
  }
  return true;
}

// Rebuilds the tables whose entities changed, inside the caller's transaction.
int migrateInPlace(sqlite3* db, const ManagedObjectModel& stored, const ManagedObjectModel& model,
                   const MappingModel& mapping) {
  // Names of the entities whose tables stay untouched, rows and counters included. The later
  // passes skip them, so neither the drop nor the rename reaches them.
  std::set<std::string> kept;
  for (const auto& m : mapping.entityMappings()) {
    const EntityDescription& to = *model.entity(m.destination);
    const EntityDescription* from = m.source ? stored.entity(*m.source) : nullptr;
    if (from && from->name == to.name && sameAttributes(*from, to)) {
      kept.insert(from->name);
      continue;
    }
    // New tables are filled under temporary names while the old ones still exist, because a
    // destination may bear the name of a table that is still to be read. Dropping and renaming
    // wait until the copies are complete, which also allows two entities to exchange names.
    std::string temporary = "_migrating_" + to.name;
    int rc = exec(db, createTableSQL("main", temporary, to));
    if (rc == SQLITE_OK && from) rc = copyRows(db, "main", from->name, "main", temporary, m, to);
    if (rc != SQLITE_OK) return rc;
  }
  // This also removes the tables of stored entities that no mapping uses, together with their
  // rows. Dropping a table takes its indexes with it; syncIndexes() creates them again afterwards.
  for (const auto& e : stored.entities()) {
    if (kept.contains(e.name)) continue;
    int rc = exec(db, "DROP TABLE " + quoteIdentifier(e.name));
    if (rc != SQLITE_OK) return rc;
  }
  for (const auto& m : mapping.entityMappings()) {
    if (kept.contains(m.destination)) continue;
    std::string temporary = "_migrating_" + m.destination;
    // The counter is read under the temporary name, before the rename makes that name invalid, and
    // is then applied to the final one. setSequence() keeps the larger value if the renamed table
    // already has a counter.
    auto seq = sequence(db, "main", temporary);
    int rc = exec(db, "ALTER TABLE " + quoteIdentifier(temporary) + " RENAME TO " + quoteIdentifier(m.destination));
    if (rc == SQLITE_OK && seq) rc = setSequence(db, "main", m.destination, *seq);
    if (rc != SQLITE_OK) return rc;
  }
  // The stored model is replaced last, in the same transaction, so the file's description and its
  // tables change together or not at all.
  return writeModel(db, "main", model);
}

}  // namespace

// Takes ownership of `db`, which the destructor closes.
SQLiteStore::SQLiteStore(std::string path, sqlite3* db, ManagedObjectModelPtr model)
    : path_(std::move(path)), db_(db), model_(std::move(model)) {}

SQLiteStore::~SQLiteStore() {
  // Cached statements are finalized first: sqlite3_close_v2 would otherwise keep the connection
  // open until its last statement is gone.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

ErrorPtr SQLiteStore::error(int rc, long code, std::string_view what) const {
  return sqliteError(db_, rc, code, path_, what);
}

std::unique_ptr<SQLiteStore> SQLiteStore::open(const std::string& path, const ManagedObjectModelPtr& model,
                                               const Dictionary& options, ErrorPtr* error) {
  auto fail = [&](ErrorPtr e) -> std::unique_ptr<SQLiteStore> {
    if (error) *error = std::move(e);
    return nullptr;
  };
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 can hand out a connection even when it fails, and that one needs closing too.
  // Building the store before `rc` is checked gives the handle an owner, so each failing return
  // below closes it.
  std::unique_ptr<SQLiteStore> store(new SQLiteStore(path, db, model));
  if (rc != SQLITE_OK) return fail(sqliteError(db, rc, kStoreOpenError, path, "The store could not be opened"));
  sqlite3_extended_result_codes(db, 1);
  double timeout = kDefaultTimeout;
  if (auto t = options[PersistentStoreCoordinator::kPersistentStoreTimeoutOption].asNumber())
    timeout = std::max(0.0, t->doubleValue());
  // The timeout option is in seconds and SQLite expects an int of milliseconds. Negative values
  // become 0, and the cap of 86400 gives 86,400,000 ms, well within the int's range; 2.5 becomes
  // 2500.
  sqlite3_busy_timeout(db, static_cast<int>(std::min(timeout, 86400.0) * 1000));
  if (!registerPredicateFunctions(db))
    return fail(sqliteError(db, SQLITE_ERROR, kStoreOpenError, path, "The store could not be opened"));

  // Everything from here up to the commit sees the file as one writer.
  rc = exec(db, "BEGIN IMMEDIATE");
  // For a file that cannot be written, SQLITE_OPEN_READWRITE falls back to read-only access and
  // still reports success, so the mode is asked for and turned into an error here.
  if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) rc = SQLITE_READONLY;
  if (rc != SQLITE_OK) return fail(store->error(rc, kStoreOpenError, "The store could not be opened"));
  // The error is built as the argument of this call, before ROLLBACK runs and replaces the
  // connection's message. Failures between the BEGIN and the end of the COMMIT go through here, so
  // a half-made schema or migration does not stay in the file.
  auto abandon = [&](ErrorPtr e) {
    exec(db, "ROLLBACK");
    return fail(std::move(e));
  };

  StoredState state;
  std::string problem;
  rc = readStoredState(db, "main", state, problem);
  if (rc != SQLITE_OK) {
    if (!problem.empty())
      return abandon(makeError(kStoreFileCorruptError, "The store could not be opened: " + problem, path));
    return abandon(store->error(rc, kStoreOpenError, "The store could not be opened"));
  }
  if (state.fresh) {
    store->identifier_ = UUID::random().string();
    rc = createSchema(db, "main", *model, store->identifier_);
    if (rc != SQLITE_OK) return abandon(store->error(rc, kStoreOpenError, "The store could not be created"));
  } else {
    store->identifier_ = state.identifier;
    // The check reads the whole file and is therefore optional. It comes before a migration so
    // that damaged tables are reported rather than copied.
    if (options[PersistentStoreCoordinator::kCheckIntegrityOption].boolValue()) {
      rc = quickCheck(db, problem);
      if (rc != SQLITE_OK) return abandon(store->error(rc, kStoreOpenError, "The store could not be opened"));
      if (!problem.empty())
        return abandon(makeError(kStoreFileCorruptError, "The store could not be opened: " + problem, path));
    }
    // Both options must be set for a migration at open; with one alone an incompatible store is
    // refused and left unchanged. The mapping is inferred from the model saved in the file to the
    // one given by the caller.
    if (!model->isCompatible(*state.model)) {
      bool automatic = options[PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption].boolValue() &&
                       options[PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption].boolValue();
      if (!automatic)
        return abandon(
            makeError(kStoreIncompatibleVersionHashError,
                      "The model used to open the store is incompatible with the one used to create the store", path));
      ErrorPtr inferError;
      auto mapping = MappingModel::inferredMappingModel(*state.model, *model, &inferError);
      if (!mapping)
        return abandon(makeError(kMigrationMissingMappingModelError,
                                 "The store cannot be migrated automatically to the current model", path, inferError));
      rc = migrateInPlace(db, *state.model, *model, *mapping);
      if (rc != SQLITE_OK)
        return abandon(makeError(kMigrationError, "The store could not be migrated", path,
                                 store->error(rc, kMigrationError, "Migrating")));
    }
  }
  // Runs for new, unchanged and migrated stores alike. It restores the indexes lost with rebuilt
  // tables and follows changes of the indexed flag that leave the models compatible.
  rc = syncIndexes(db, *model);
  if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
  if (rc != SQLITE_OK) return abandon(store->error(rc, kStoreOpenError, "The store could not be opened"));
  if (options[PersistentStoreCoordinator::kWriteAheadLogOption].boolValue()) {
    // The mode stays in the file; a file system that cannot share the log's
    // index keeps the rollback journal, flushed at each save as without the option.
    std::string mode;
    {
      OneShot s(db, "PRAGMA journal_mode = WAL");
      if (s.rc() == SQLITE_OK && sqlite3_step(s.get()) == SQLITE_ROW)
        if (auto text = sqlite3_column_text(s.get(), 0)) mode = reinterpret_cast<const char*>(text);
    }
    // The log itself is flushed at each checkpoint; a save only writes to it.
    if (mode != "wal" || exec(db, "PRAGMA synchronous = NORMAL") != SQLITE_OK)
      log("Object store: %@ flushes each save (journal mode %@)", path, mode);
  }

  for (size_t i = 0; i < model->entities().size(); ++i) {
    const EntityDescription& e = model->entities()[i];
    // The binding holds the model as well as a pointer into its list of entities, so the pointer
    // stays valid for as long as the binding is held, even after the store is gone.
    auto binding = std::make_shared<EntityBinding>();
    binding->model = model;
    binding->entity = &e;
    binding->index = i;
    binding->storeIdentifier = store->identifier_;
    binding->columns = e.storedColumns();
    for (const auto& a : binding->columns)
      binding->defaults.push_back(coerceAttributeValue(a, a.defaultValue).value_or(Value()));
    store->bindings_.push_back(std::move(binding));
    // A table whose highest used key is 57 hands out 58 next, and an empty new one starts at 1.
    // The transaction has ended by now, so a failure here just closes the store without a
    // rollback.
    auto seq = sequence(db, "main", e.name);
    if (!seq) return fail(store->error(SQLITE_CORRUPT, kStoreOpenError, "The store could not be opened"));
    store->nextKey_.push_back(*seq + 1);
  }
  store->entityStatements_.resize(model->entities().size());
  return store;
}

// The counter moves on when a key is handed out, not when the object is saved, so an object that
// is dropped before its save leaves a gap in the keys.
int64_t SQLiteStore::allocatePrimaryKey(size_t entity) {
  std::lock_guard lock(mutex_);
  return nextKey_[entity]++;
}

// Returns the cached statement for this exact SQL text or prepares and stores it. The caller must
// hold `mutex_`, does not own the result, and should wrap it in Use so that it goes back reset. A
// failed prepare is not cached, and `error` may be null.
sqlite3_stmt* SQLiteStore::prepare(const std::string& sql, ErrorPtr* error, long code) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  // Texts differ with the predicate, the sort order and the set of changed columns, so the cache
  // could grow without end. At 256 entries it is emptied as a whole, which finalizes pointers
  // returned earlier; do not keep one across calls.
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc =
      sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = this->error(rc, code, "The statement could not be prepared");
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

namespace {

// Adds nothing and succeeds without a predicate. Values are appended to `parameters` in the order
// of their placeholders, so a later clause with a `?` must add its value after this call, as
// select() does for LIMIT.
bool buildWhere(const Predicate* predicate, const EntityDescription& e, std::string& sql,
                std::vector<Value>& parameters, std::string& problem) {
  if (!predicate) return true;
  sql += " WHERE ";
  return compilePredicate(predicate->root(), e, sql, parameters, problem);
}

}  // namespace

// Runs a fetch and calls `row` for each match, with null in place of the values when just the keys
// are wanted. The callback runs with `mutex_` held. A failure in the middle returns false after
// earlier rows were already delivered.
bool SQLiteStore::select(const SelectQuery& q, const std::function<void(int64_t, std::vector<Value>*)>& row,
                         ErrorPtr* error) {
  const EntityDescription& e = model_->entities()[q.entity];
  const std::vector<AttributeDescription>& columns = bindings_[q.entity]->columns;
  std::string sql = "SELECT \"_pk\"";
  if (q.values)
    for (const auto& a : columns) sql += ", " + quoteIdentifier(a.name);
  sql += " FROM " + quoteIdentifier(e.name);
  std::vector<Value> parameters;
  std::string problem;
  bool ok = buildWhere(q.predicate, e, sql, parameters, problem);
  if (ok) {
    // The sort terms are compiled even for an empty list, since the ORDER BY already written needs
    // at least one term after it.
    sql += " ORDER BY ";
    ok =
        compileSortDescriptors(q.sortDescriptors ? *q.sortDescriptors : std::vector<SortDescriptor>{}, e, sql, problem);
  }
  if (!ok) {
    if (error)
      *error = makeError(kStoreFetchError, format("The fetch of %@ cannot be run: %@", e.name, problem), path_);
    return false;
  }
  // A limit of 0 means no limit. The number is bound instead of written into the text, so fetches
  // that differ just in their limit share one cached statement.
  if (q.limit) {
    sql += " LIMIT ?";
    parameters.push_back(Value(static_cast<unsigned long long>(q.limit)));
  }
  std::lock_guard lock(mutex_);
  sqlite3_stmt* s = prepare(sql, error, kStoreFetchError);
  if (!s) return false;
  Use use(s);
  for (size_t i = 0; i < parameters.size(); ++i) bindValue(s, static_cast<int>(i + 1), parameters[i]);
  std::vector<Value> values;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    int64_t pk = sqlite3_column_int64(s, 0);
    if (!q.values) {
      row(pk, nullptr);
      continue;
    }
    // One vector serves all rows, so a callback that keeps the values must copy them or move them
    // out. The resize restores the full length after a move. Column 0 is the key, hence attribute
    // i is read from column i + 1.
    values.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) values[i] = readColumn(s, static_cast<int>(i + 1), e, columns[i]);
    row(pk, &values);
  }
  if (rc != SQLITE_DONE) {
    if (error) *error = this->error(rc, kStoreFetchError, format("The fetch of %@ failed", e.name));
    return false;
  }
  return true;
}

// Returns no value on failure, which keeps a failed count apart from a count of 0.
std::optional<uint64_t> SQLiteStore::count(size_t entity, const Predicate* predicate, ErrorPtr* error) {
  const EntityDescription& e = model_->entities()[entity];
  std::string sql = "SELECT count(*) FROM " + quoteIdentifier(e.name);
  std::vector<Value> parameters;
  std::string problem;
  if (!buildWhere(predicate, e, sql, parameters, problem)) {
    if (error)
      *error = makeError(kStoreFetchError, format("The count of %@ cannot be run: %@", e.name, problem), path_);
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  sqlite3_stmt* s = prepare(sql, error, kStoreFetchError);
  if (!s) return std::nullopt;
  Use use(s);
  for (size_t i = 0; i < parameters.size(); ++i) bindValue(s, static_cast<int>(i + 1), parameters[i]);
  int rc = sqlite3_step(s);
  // count(*) gives one row even for an empty table, so anything but SQLITE_ROW is a failure.
  if (rc != SQLITE_ROW) {
    if (error) *error = this->error(rc, kStoreFetchError, format("The count of %@ failed", e.name));
    return std::nullopt;
  }
  return static_cast<uint64_t>(sqlite3_column_int64(s, 0));
}

// Reads one object by key into `values`, in the order of the binding's columns. False has two
// meanings: when no row has the key, `error` is left untouched, while a failed read sets it. A
// caller that needs the difference must clear `error` first.
bool SQLiteStore::loadRow(size_t entity, int64_t primaryKey, std::vector<Value>& values, ErrorPtr* error) {
  const EntityDescription& e = model_->entities()[entity];
  const std::vector<AttributeDescription>& columns = bindings_[entity]->columns;
  std::string sql = "SELECT \"_pk\"";
  for (const auto& a : columns) sql += ", " + quoteIdentifier(a.name);
  sql += " FROM " + quoteIdentifier(e.name) + " WHERE \"_pk\" = ?";
  std::lock_guard lock(mutex_);
  sqlite3_stmt* s = prepare(sql, error, kStoreFetchError);
  if (!s) return false;
  Use use(s);
  sqlite3_bind_int64(s, 1, primaryKey);
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) {
    if (error) *error = this->error(rc, kStoreFetchError, format("Reading an object of %@ failed", e.name));
    return false;
  }
  values.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) values[i] = readColumn(s, static_cast<int>(i + 1), e, columns[i]);
  return true;
}

// For transaction statements inside save(), which already holds `mutex_`; this method does not
// lock. When the prepare fails, the connection still has the code of that failure, so it is read
// from there.
int SQLiteStore::runCached(const char* sql) {
  sqlite3_stmt* s = prepare(sql, nullptr, kStoreSaveError);
  if (!s) return sqlite3_errcode(db_);
  Use use(s);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Writes the changes in their given order within one transaction, so either the whole list is
// stored or none of it. An insert needs `values`, and an update `values` and `changed`, with one
// entry per stored column in the binding's order. An empty list still begins and commits.
bool SQLiteStore::save(std::span<const StoreChange> changes, ErrorPtr* error) {
  std::lock_guard lock(mutex_);
  int rc = runCached("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    if (error) *error = this->error(rc, kStoreSaveError, "The changes could not be saved");
    return false;
  }
  auto abandon = [&](int code) {
    // The error is built before the rollback, which would replace the connection's message.
    ErrorPtr e = this->error(code, kStoreSaveError, "The changes could not be saved");
    // SQLite ends the transaction by itself after some failures, such as a full disk, and a
    // ROLLBACK would then fail. Autocommit is 0 while the transaction is still open, as after a
    // COMMIT that found the file busy.
    if (sqlite3_get_autocommit(db_) == 0) runCached("ROLLBACK");
    if (error) *error = std::move(e);
    return false;
  };
  std::string sql;
  for (const StoreChange& c : changes) {
    const EntityDescription& e = model_->entities()[c.entity];
    const std::vector<AttributeDescription>& columns = bindings_[c.entity]->columns;
    EntityStatements& statements = entityStatements_[c.entity];
    int parameter = 1;
    sqlite3_stmt* s = nullptr;
    if (c.kind == StoreChange::Kind::Delete) {
      // The texts for delete and insert depend on the entity alone, so they are built at first use
      // and kept in entityStatements_. A key without a row deletes nothing and still ends in
      // SQLITE_DONE.
      if (statements.remove.empty())
        statements.remove = "DELETE FROM " + quoteIdentifier(e.name) + " WHERE \"_pk\" = ?";
      s = prepare(statements.remove, nullptr, kStoreSaveError);
      if (!s) return abandon(sqlite3_errcode(db_));
      sqlite3_bind_int64(s, parameter, c.primaryKey);
    } else if (c.kind == StoreChange::Kind::Insert) {
      if (statements.insert.empty()) {
        std::string& text = statements.insert;
        text = "INSERT INTO " + quoteIdentifier(e.name) + " (\"_pk\"";
        for (const auto& a : columns) text += ", " + quoteIdentifier(a.name);
        text += ") VALUES (?";
        for (size_t i = 0; i < columns.size(); ++i) text += ", ?";
        text += ")";
      }
      s = prepare(statements.insert, nullptr, kStoreSaveError);
      if (!s) return abandon(sqlite3_errcode(db_));
      // Placeholder 1 is the key, so the columns start at 2, in the order in which they were named
      // in the text.
      sqlite3_bind_int64(s, parameter++, c.primaryKey);
      for (size_t i = 0; i < columns.size(); ++i) bindAttribute(s, parameter++, columns[i], (*c.values)[i]);
    } else {
      // An update names just the changed columns. If the second and third of three changed, the
      // text is SET second = ?, third = ? WHERE "_pk" = ?, with the two values bound at 1 and 2
      // and the key at 3. The binding loop must skip the same columns as this one.
      sql = "UPDATE " + quoteIdentifier(e.name) + " SET ";
      bool any = false;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (!(*c.changed)[i]) continue;
        sql += std::string(any ? ", " : "") + quoteIdentifier(columns[i].name) + " = ?";
        any = true;
      }
      // Without a changed column the SET list would be empty, which is not valid SQL, so the
      // change is passed over.
      if (!any) continue;
      sql += " WHERE \"_pk\" = ?";
      s = prepare(sql, nullptr, kStoreSaveError);
      if (!s) return abandon(sqlite3_errcode(db_));
      for (size_t i = 0; i < columns.size(); ++i)
        if ((*c.changed)[i]) bindAttribute(s, parameter++, columns[i], (*c.values)[i]);
      sqlite3_bind_int64(s, parameter, c.primaryKey);
    }
    // Declared inside the loop, so the statement is reset and its bindings cleared before the next
    // change, which may well use the same cached statement.
    Use use(s);
    rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return abandon(rc);
  }
  rc = runCached("COMMIT");
  if (rc != SQLITE_OK) return abandon(rc);
  return true;
}

bool SQLiteStore::migrate(const std::string& sourcePath, const ManagedObjectModel& sourceModel,
                          const std::string& destinationPath, const ManagedObjectModelPtr& destinationModel,
                          const MappingModel& mapping, ErrorPtr* error) {
  auto fail = [&](long code, std::string description, const ErrorPtr& underlying = nullptr) {
    if (error) *error = makeError(code, std::move(description), sourcePath, underlying);
    return false;
  };
  // The connection below may create files, and ATTACH follows its flags: a missing source would
  // come into being as an empty database instead of failing.
  if (access(sourcePath.c_str(), F_OK) != 0)
    return fail(kMigrationError, "There is no store to migrate at " + sourcePath);
  // An existing destination is accepted when it opens as a database without tables or other schema
  // entries. One that cannot be opened or read leaves `empty` false and is refused as well.
  if (access(destinationPath.c_str(), F_OK) == 0) {
    sqlite3* probe = nullptr;
    bool empty = false;
    if (sqlite3_open_v2(destinationPath.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // The statement lives inside this block, so it is finalized before the probe is closed.
      OneShot s(probe, "SELECT count(*) FROM sqlite_master");
      empty = s.rc() == SQLITE_OK && sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int64(s.get(), 0) == 0;
    }
    sqlite3_close_v2(probe);
    if (!empty) return fail(kMigrationError, "The destination of the migration already holds data: " + destinationPath);
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(destinationPath.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite's message is taken first, since the rollback and the close would lose it. The
  // destination file is then removed, which is why a destination with content has to be refused
  // before this point. Passing SQLITE_OK reports a failure without an underlying error.
  auto abandon = [&](long code, std::string description, int sqliteRc) {
    ErrorPtr underlying =
        sqliteRc != SQLITE_OK ? sqliteError(db, sqliteRc, kMigrationError, destinationPath, "Migrating") : nullptr;
    exec(db, "ROLLBACK");
    sqlite3_close_v2(db);
    unlink(destinationPath.c_str());
    return fail(code, std::move(description), underlying);
  };
  if (rc != SQLITE_OK) return abandon(kMigrationError, "The destination of the migration could not be created", rc);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(kDefaultTimeout * 1000));
  rc = run(db, "ATTACH DATABASE ? AS source", {Value(sourcePath)});
  if (rc != SQLITE_OK) return abandon(kMigrationError, "The store to migrate could not be opened", rc);
  // The transaction also covers the attached source, so another connection cannot change it
  // between the check of its model and the copying of its rows.
  rc = exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return abandon(kMigrationError, "The migration could not begin", rc);

  StoredState state;
  std::string problem;
  rc = readStoredState(db, "source", state, problem);
  if (rc != SQLITE_OK)
    return abandon(kMigrationError, "The store to migrate cannot be read" + (problem.empty() ? "" : ": " + problem),
                   rc);
  // A fresh source has no model, so `fresh` is tested before the pointer is followed.
  if (state.fresh || !sourceModel.isCompatible(*state.model))
    return abandon(kMigrationMissingSourceModelError, "The store to migrate was not written with the source model",
                   SQLITE_OK);

  // The destination gets an identifier of its own rather than the source's. Its tables and indexes
  // exist before the first row is copied.
  rc = createSchema(db, "main", *destinationModel, UUID::random().string());
  for (const auto& m : mapping.entityMappings()) {
    const EntityDescription* to = destinationModel->entity(m.destination);
    // An entity without a source keeps its new table empty, and a mapping to an entity that the
    // destination model lacks is passed over. After a failure the remaining mappings are skipped
    // and `rc` reaches the check below.
    if (rc != SQLITE_OK || !m.source || !to) continue;
    rc = copyRows(db, "source", *m.source, "main", m.destination, m, *to);
  }
  if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
  if (rc != SQLITE_OK) return abandon(kMigrationError, "The objects could not be migrated", rc);
  exec(db, "DETACH DATABASE source");
  rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return fail(kMigrationError, "The migrated store could not be closed");
  return true;
}

}  // namespace platform::detail
