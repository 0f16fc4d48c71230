/*
 * Wraps one SQLite connection: opens and closes the handle, prepares SQL or takes a statement from
 * the cache, binds Value arguments and runs the result. Queries and updates share prepareAndBind,
 * which raises isExecutingStatement_ and on success leaves it raised for the caller to lower. An
 * update steps before it returns, while a query hands its statement to an SQResultSet that is
 * stepped later. The connection lists its open result sets by raw pointer, and closing the
 * database closes them and the cached statements before the handle. handleToken_ is renewed with
 * each opening and is given to each statement adopted here. Transactions, savepoints and format
 * strings are built on top of those two paths.
 */
#include "sqlite/SQDatabase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/ScopeExit.h"

using platform::Value;

platform::ClassInfo& SQDatabase::staticClassInfo() {
  static platform::ClassInfo info("SQDatabase", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.addKey("logsErrors", &SQDatabase::logsErrors);
    c.addKey("crashOnErrors", &SQDatabase::crashOnErrors);
    c.addKey("traceExecution", &SQDatabase::traceExecution);
    c.addKey("checkedOut", &SQDatabase::checkedOut);
    c.addKey("shouldCacheStatements", &SQDatabase::shouldCacheStatements);
    c.addKey("maxBusyRetryTimeInterval", &SQDatabase::maxBusyRetryTimeInterval);
    c.addKey("inTransaction", &SQDatabase::inTransaction);
    // Goes through a getter rather than addKey because the stored path is optional and has to be
    // turned into a Value first.
    c.setGetter("databasePath", [](const platform::Object& o) {
      return Value::fromOptional(static_cast<const SQDatabase&>(o).databasePath());
    });
  });
  return info;
}

// MARK: - Creation

std::shared_ptr<SQDatabase> SQDatabase::databaseWithPath(std::optional<std::string> path) {
  // The check is made here and not in the constructor, so a database made directly skips it.
  if (!isSQLiteThreadSafe()) return nullptr;
  return std::make_shared<SQDatabase>(std::move(path));
}

SQDatabase::SQDatabase(std::optional<std::string> path) : databasePath_(std::move(path)) {}

SQDatabase::~SQDatabase() {
  close();
  if (db_) {
    // Still refused (an unfinished backup or blob handle): let SQLite close
    // the handle as soon as that is finished rather than leaking it.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    handleToken_.reset();
  }
}

std::string SQDatabase::SQDBUserVersion() { return "2.3"; }

// Reads the digits of the version as hexadecimal. "2.3" has one dot and becomes "2.3.0", then
// "230", then 0x230, which is 560.
uint32_t SQDatabase::SQDBVersion() {
  static const uint32_t version = [] {
    std::string text = SQDBUserVersion();
    if (std::count(text.begin(), text.end(), '.') < 2) text += ".0";
    std::string digits;
    for (char c : text)
      if (c != '.') digits += c;
    return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
  }();
  return version;
}

std::string SQDatabase::sqliteLibVersion() { return sqlite3_libversion(); }

// Reports how the SQLite library was built: zero means its mutexes were compiled out.
bool SQDatabase::isSQLiteThreadSafe() { return sqlite3_threadsafe() != 0; }

std::string SQDatabase::sqlitePath() const { return databasePath_ ? *databasePath_ : std::string(":memory:"); }

// sqlite3_prepare_v2 takes an int byte count. A larger size would turn negative, which SQLite
// reads as "up to the NUL", and a string_view need not have one.
int SQDatabase::sqlLength(std::string_view sql) {
  return sql.size() > INT_MAX ? INT_MAX : static_cast<int>(sql.size());
}

// Doubles each single quote, so it's becomes it''s. The surrounding quotes are not added: the
// caller's SQL must supply them.
std::string SQDatabase::quotedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// MARK: - Opening and closing

bool SQDatabase::open() { return openWithFlags(-1); }

bool SQDatabase::openWithFlags(int flags) {
  // Opening an open database succeeds without doing anything, so different flags have no effect
  // until it is closed.
  if (db_) return true;
  std::string path = sqlitePath();
  sqlite3* handle = nullptr;
  // -1 is the marker for plain sqlite3_open, which opens for reading and writing and creates a
  // missing file. Other values go to SQLite as its own open flags.
  int rc = flags == -1 ? sqlite3_open(path.c_str(), &handle) : sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    platform::log("error opening!: %d", rc);
    sqlite3_close(handle);  // SQLite hands out a handle even when opening fails
    return false;
  }
  db_ = handle;
  handleToken_ = std::make_shared<int>(0);
  // The busy handler belongs to the handle, not to this object, so an interval set before opening,
  // or kept from an earlier handle, has to be installed again.
  if (maxBusyRetryTimeInterval_ > 0.0) installBusyHandler();
  return true;
}

// Statements and result sets go first because sqlite3_close refuses a handle that still has
// unfinalized statements. False means the handle is still open and db_ still set.
bool SQDatabase::close() {
  clearCachedStatements();
  closeOpenResultSets();
  if (!db_) return true;
  closeHandle();
  return db_ == nullptr;
}

void SQDatabase::closeHandle() {
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    // Statements prepared on the handle outside this connection's care.
    handleToken_.reset();
    bool found = false;
    // Starting again from nullptr each time is needed: the statement found last has just been
    // finalized and cannot serve as the position to go on from.
    while (sqlite3_stmt* leaked = sqlite3_next_stmt(db_, nullptr)) {
      platform::log("Closing leaked statement");
      sqlite3_finalize(leaked);
      found = true;
    }
    // With nothing finalized, a second attempt would meet the same obstacle, so it is skipped and
    // the first result stands.
    if (found) rc = sqlite3_close(db_);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // Something other than a statement holds the handle: keep it open and
      // say so rather than losing it.
      handleToken_ = std::make_shared<int>(0);
      return;
    }
  }
  if (rc != SQLITE_OK) platform::log("error closing!: %d", rc);
  db_ = nullptr;
  handleToken_.reset();
}

// Preparing this query already makes SQLite read the schema, so a file that is not a database
// fails here without a row being stepped.
bool SQDatabase::goodConnection() {
  if (!db_) return false;
  auto rs = executeQuery("select name from sqlite_master where type='table'");
  if (!rs) return false;
  rs->close();
  return true;
}

bool SQDatabase::databaseExists() const {
  if (!db_) {
    platform::log("The SQDatabase %@ is not open.", description());
    return false;
  }
  return true;
}

void SQDatabase::warnInUse() const { platform::log("The SQDatabase %@ is currently in use.", description()); }

// MARK: - Busy handling

int SQDatabase::busyHandler(void* context, int count) {
  auto* self = static_cast<SQDatabase*>(context);
  const platform::Clock& clock = *self->clock_;
  if (count == 0) {
    self->startBusyRetryTime_ = clock.now();
    return 1;
  }
  double elapsed = platform::Clock::toSeconds(clock.now() - self->startBusyRetryTime_);
  if (elapsed < self->maxBusyRetryTimeInterval_) {
    self->clock_->sleepFor(std::chrono::milliseconds(50));
    return 1;
  }
  return 0;
}

void SQDatabase::setClock(platform::ClockPtr clock) {
  // busyHandler uses clock_ without testing it, so a null clock is replaced by the real one.
  if (!clock) clock = platform::Clock::real();
  clock_ = std::move(clock);
}

void SQDatabase::installBusyHandler() { sqlite3_busy_handler(db_, &SQDatabase::busyHandler, this); }

// On a closed database the value is only stored, and openWithFlags applies it. Zero or less
// removes the handler, so a locked database answers SQLITE_BUSY at once.
void SQDatabase::setMaxBusyRetryTimeInterval(double seconds) {
  maxBusyRetryTimeInterval_ = seconds;
  if (!db_) return;
  if (seconds > 0.0) {
    installBusyHandler();
  } else {
    sqlite3_busy_handler(db_, nullptr, nullptr);
  }
}

int SQDatabase::busyRetryTimeout() const {
  platform::log("%s:%d", "SQDatabase::busyRetryTimeout", __LINE__);
  platform::log("SQDB: busyRetryTimeout no longer works, please use maxBusyRetryTimeInterval");
  return -1;
}

void SQDatabase::setBusyRetryTimeout(int) {
  platform::log("%s:%d", "SQDatabase::setBusyRetryTimeout", __LINE__);
  platform::log("SQDB: setBusyRetryTimeout does nothing, please use setMaxBusyRetryTimeInterval:");
}

// MARK: - Statement cache

void SQDatabase::setShouldCacheStatements(bool value) {
  shouldCacheStatements_ = value;
  if (value && !cachedStatements_) cachedStatements_ = std::make_unique<CachedStatements>();
  if (!value) {
    // lastCacheEntry_ points into the map, so it must be cleared wherever entries are removed or
    // the map is replaced.
    lastCacheEntry_ = nullptr;
    cachedStatements_.reset();
  }
}

const SQDatabase::CachedStatements& SQDatabase::cachedStatements() const {
  // Stands in when there is no cache, so the returned reference has something to refer to.
  static const CachedStatements empty;
  return cachedStatements_ ? *cachedStatements_ : empty;
}

void SQDatabase::setCachedStatements(CachedStatements statements) {
  lastCacheEntry_ = nullptr;
  cachedStatements_ = std::make_unique<CachedStatements>(std::move(statements));
}

// Finds an idle statement for exactly this SQL text. The entry found last is remembered, so
// running one query repeatedly skips the lookup. One text can own several statements: when those
// present are in use or closed, the result is null and the caller prepares another.
std::shared_ptr<SQStatement> SQDatabase::cachedStatementForQuery(std::string_view query) const {
  if (!cachedStatements_) return nullptr;
  CachedStatements::value_type* entry = lastCacheEntry_;
  if (!entry || entry->first != query) {
    auto it = cachedStatements_->find(query);
    if (it == cachedStatements_->end()) return nullptr;
    entry = lastCacheEntry_ = &*it;
  }
  for (const auto& statement : entry->second)
    if (!statement->inUse() && statement->statement()) return statement;  // in use or closed: not this one
  return nullptr;
}

// Adds to the statements kept for this text rather than replacing them. lastCacheEntry_ is not
// cleared here, so the map must keep the addresses of its elements when one is inserted.
void SQDatabase::setCachedStatement(const std::shared_ptr<SQStatement>& statement, std::string_view query) {
  if (!statement) return;
  if (!cachedStatements_) cachedStatements_ = std::make_unique<CachedStatements>();
  // executeQueryImpl later shares this string with the result set instead of copying the SQL.
  statement->setQuery(std::string(query));
  auto it = cachedStatements_->find(query);
  if (it == cachedStatements_->end()) it = cachedStatements_->emplace(std::string(query), 0).first;
  it->second.push_back(statement);
}

void SQDatabase::clearCachedStatements() {
  if (!cachedStatements_) return;
  // Closing each statement matters because a result set may share it: clearing the map alone would
  // leave such a statement alive on the handle.
  for (auto& [query, statements] : *cachedStatements_)
    for (auto& statement : statements) statement->close();
  lastCacheEntry_ = nullptr;
  cachedStatements_->clear();
}

// MARK: - Open result sets

void SQDatabase::closeOpenResultSets() {
  auto keepAlive = weak_from_this().lock();  // a result set may hold the last reference
  // Works on a copy because resultSetDidClose changes openResultSets_ during the loop.
  std::vector<SQResultSet*> copy = openResultSets_;
  for (SQResultSet* rs : copy) {
    rs->setParentDB(nullptr);
    rs->close();
    // Removes the entry here, as the result set no longer has a parent to tell. Only the pointer's
    // value is compared, and an entry already gone is ignored.
    resultSetDidClose(rs);
  }
}

// Fills the gap with the last entry instead of shifting the rest, so order is not kept: closing A
// in [A, B, C] leaves [C, B].
void SQDatabase::resultSetDidClose(SQResultSet* resultSet) {
  auto it = std::find(openResultSets_.begin(), openResultSets_.end(), resultSet);
  if (it == openResultSets_.end()) return;
  *it = openResultSets_.back();
  openResultSets_.pop_back();
}

// MARK: - Binding

int SQDatabase::bindObject(const Value& obj, int idx, sqlite3_stmt* stmt) {
  // Texts made here are always copied.
  auto bindText = [&](const std::string& text) {
    return sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  };
  // SQLITE_STATIC lets SQLite read the argument's own bytes without copying. That holds only while
  // the argument outlives the step, which prepareAndBind signals through bindsInPlace_.
  const auto held = bindsInPlace_ ? SQLITE_STATIC : SQLITE_TRANSIENT;
  // The common kinds first, without asking for the kind.
  if (const std::string* text = obj.asString())
    return sqlite3_bind_text64(stmt, idx, text->data(), text->size(), held, SQLITE_UTF8);
  // A shortcut for the three types that need no narrowing decision. Other number types leave this
  // switch and are sorted by typeCode below.
  if (const platform::Number* n = obj.asNumber()) {
    switch (n->type()) {
      case platform::Number::Type::Int: return sqlite3_bind_int(stmt, idx, static_cast<int>(n->int64Value()));
      case platform::Number::Type::LongLong: return sqlite3_bind_int64(stmt, idx, n->int64Value());
      case platform::Number::Type::Double: return sqlite3_bind_double(stmt, idx, n->doubleValue());
      default: break;
    }
  }
  switch (obj.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Null: return sqlite3_bind_null(stmt, idx);
    case Value::Kind::Data: {
      const platform::Data& data = *obj.asData();
      // SQLite binds NULL when given a null pointer, whatever the length, so a real address is
      // passed for empty data.
      if (data.empty()) return sqlite3_bind_blob(stmt, idx, "", 0, SQLITE_STATIC);  // zero-length, not NULL
      return sqlite3_bind_blob64(stmt, idx, data.bytes(), data.size(), held);
    }
    case Value::Kind::Date:
      // The same date is stored as text when a format is set and as seconds since 1970 when not,
      // so changing the format changes how later rows compare with earlier ones.
      if (dateFormat_) return bindText(dateFormat_->stringFromDate(*obj.asDate()));
      return sqlite3_bind_double(stmt, idx, obj.asDate()->secondsSince1970());
    case Value::Kind::Boolean:
    case Value::Kind::Number: {
      const platform::Number& n = *obj.asNumber();
      switch (n.typeCode()) {
        case 'B': return sqlite3_bind_int(stmt, idx, n.boolValue() ? 1 : 0);
        case 'c': return sqlite3_bind_int(stmt, idx, static_cast<signed char>(n.int64Value()));
        case 'C': return sqlite3_bind_int(stmt, idx, static_cast<unsigned char>(n.uint64Value()));
        case 's': return sqlite3_bind_int(stmt, idx, static_cast<short>(n.int64Value()));
        case 'S': return sqlite3_bind_int(stmt, idx, static_cast<unsigned short>(n.uint64Value()));
        case 'i': return sqlite3_bind_int(stmt, idx, static_cast<int>(n.int64Value()));
        // Needs the 64-bit call: 4294967295 fits an unsigned 32-bit number but not an int.
        case 'I': return sqlite3_bind_int64(stmt, idx, static_cast<uint32_t>(n.uint64Value()));
        case 'q': return sqlite3_bind_int64(stmt, idx, n.int64Value());
        // SQLite integers are signed 64-bit, so the bits are kept and values above the signed
        // maximum are stored as negative: 18446744073709551615 becomes -1.
        case 'Q': return sqlite3_bind_int64(stmt, idx, static_cast<sqlite3_int64>(n.uint64Value()));
        case 'f': return sqlite3_bind_double(stmt, idx, static_cast<float>(n.doubleValue()));
        case 'd': return sqlite3_bind_double(stmt, idx, n.doubleValue());
        default: return bindText(n.description());
      }
    }
    default: return bindText(obj.description());
  }
}

// MARK: - Execution

struct SQDatabase::Prepared {
  // After success the caller must finalize this or give it to an SQStatement, unless `cached` is
  // set. It is null when the SQL holds no statement.
  sqlite3_stmt* handle = nullptr;
  std::shared_ptr<SQStatement> cached;  // when the handle came from the cache
};

// Returns true only when every parameter has been bound; the caller then steps or hands on the
// statement and lowers isExecutingStatement_. On false, out.handle is null. When `parameters` is
// given, `arguments` is ignored. `error` is filled for failures SQLite reports, not for a closed
// or busy connection or a wrong number of values.
bool SQDatabase::prepareAndBind(std::string_view sql, std::span<const Value> arguments,
                                const platform::Dictionary* parameters, platform::ErrorPtr* error, bool forQuery,
                                Prepared& out) {
  if (!databaseExists()) return false;
  // Stands before the flag is raised and the cleanup is set up, so a refused nested call cannot
  // lower the flag of the call it interrupted.
  if (isExecutingStatement_) {
    warnInUse();
    return false;
  }
  isExecutingStatement_ = true;
  // Every way out but success (an error, or an argument whose text cannot be
  // made and throws) lets the statement go and frees the connection. A cached
  // statement stays in the cache, ready for the next use.
  platform::ScopeExit release([&] {
    if (out.cached) {
      out.cached->reset();
      if (!forQuery && out.handle) sqlite3_clear_bindings(out.handle);  // no pointer to the arguments stays
    } else {
      // After a failed prepare the handle is null, which sqlite3_finalize accepts and ignores.
      sqlite3_finalize(out.handle);
    }
    out.handle = nullptr;
    isExecutingStatement_ = false;
  });

  if (traceExecution_) platform::log(forQuery ? "%@ executeQuery: %@" : "%@ executeUpdate: %@", description(), sql);

  if (shouldCacheStatements_) {
    out.cached = cachedStatementForQuery(sql);
    if (out.cached) {
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      out.cached->reset();
      out.handle = out.cached->statement();
    }
  }
  if (!out.handle) {
    out.cached.reset();
    // The null last argument drops whatever follows the first statement: "a; b" prepares only a.
    // executeStatements runs a whole script.
    int rc = sqlite3_prepare_v2(db_, sql.data(), sqlLength(sql), &out.handle, nullptr);
    if (rc != SQLITE_OK) {
      reportError(sql, error);
      if (crashOnErrors_) std::abort();
      return false;
    }
  }

  // The bound count must reach this number because resetting a statement keeps its old values: a
  // cached query could otherwise run with one from an earlier call.
  int queryCount = sqlite3_bind_parameter_count(out.handle);
  int idx = 0;
  int bound = SQLITE_OK;
  // An update steps before it returns; a query's result set steps later, when
  // the arguments may be gone.
  bindsInPlace_ = !forQuery;
  platform::ScopeExit copyAgain([this] { bindsInPlace_ = false; });
  if (parameters) {
    for (const auto& [key, value] : *parameters) {
      // Keys are written without the colon, and only the ":name" form is matched; "@name" and
      // "$name" are not found.
      std::string name = ":" + key;
      int namedIdx = sqlite3_bind_parameter_index(out.handle, name.c_str());
      if (namedIdx > 0) {
        bound = bindObject(value, namedIdx, out.handle);
        if (bound != SQLITE_OK) break;
        // Counts matched keys, not dictionary entries. A name used twice has one index, so ":a,
        // :b, :a" needs 2, and a key the SQL does not mention is logged and left out of the count.
        ++idx;
      } else {
        platform::log("Could not find index for %@", key);
      }
    }
  } else if (queryCount > 0) {
    for (const Value& value : arguments) {
      if (traceExecution_) {
        if (const platform::Data* data = value.asData()) {
          platform::log("data: %ld bytes", static_cast<long>(data->size()));
        } else {
          platform::log("obj: %@", value);
        }
      }
      ++idx;
      bound = bindObject(value, idx, out.handle);
      // Surplus arguments are ignored: three values for two placeholders bind the first two and
      // pass. Two values for three placeholders stop at idx 2 and fail the count check below.
      if (bound != SQLITE_OK || idx == queryCount) break;
    }
  }

  if (bound != SQLITE_OK) {
    // A value SQLite refuses (one above its length limit, say) would leave
    // NULL in its place: the statement must not run.
    reportError(sql, error);
  } else if (idx != queryCount) {
    if (forQuery) {
      platform::log("Error: the bind count is not correct for the # of variables (executeQuery)");
    } else {
      platform::log(
          "Error: the bind count (%d) is not correct for the # of variables in the query (%d) (%@) (executeUpdate)",
          idx, queryCount, sql);
    }
  } else {
    // From here the handle and the raised flag belong to the caller.
    release.dismiss();
    return true;
  }
  return false;
}

// Reads the code and message from the connection, which later SQLite calls overwrite, so it must
// run straight after the failure and before the statement is reset or finalized.
void SQDatabase::reportError(std::string_view sql, platform::ErrorPtr* error) const {
  if (logsErrors_) {
    platform::log("DB Error: %d \"%@\"", lastErrorCode(), lastErrorMessage());
    platform::log("DB Query: %@", sql);
    platform::log("DB Path: %@", Value::fromOptional(databasePath_));
  }
  if (error) *error = errorWithMessage(lastErrorMessage());
}

// Prepares and binds but does not step, so an error met while reading rows shows up in the result
// set and not here.
std::shared_ptr<SQResultSet> SQDatabase::executeQueryImpl(std::string_view sql, std::span<const Value> arguments,
                                                          const platform::Dictionary* parameters) {
  Prepared prepared;
  if (!prepareAndBind(sql, arguments, parameters, nullptr, true, prepared)) return nullptr;

  std::shared_ptr<SQStatement> statement = std::move(prepared.cached);
  if (!statement) {
    statement = std::make_shared<SQStatement>();
    statement->adopt(prepared.handle, handleToken_);
    if (shouldCacheStatements_ && prepared.handle) setCachedStatement(statement, sql);
  }
  statement->setUseCount(statement->useCount() + 1);
  // Taken before `statement` is moved away. Statements that went through the cache carry their
  // SQL, which the result set can share; for others the text is copied.
  std::shared_ptr<const std::string> query = statement->sharedQuery();
  auto rs = SQResultSet::resultSetWithStatement(std::move(statement), this);
  if (query && *query == sql) {
    rs->setQuery(std::move(query));
  } else {
    rs->setQuery(std::string(sql));
  }
  // The list does not keep the result set alive, so the entry has to leave through
  // resultSetDidClose before the object is destroyed.
  openResultSets_.push_back(rs.get());
  // Lowered while the result set is still open, so other statements can run on this connection
  // between reading its rows.
  isExecutingStatement_ = false;
  return rs;
}

bool SQDatabase::executeUpdateImpl(std::string_view sql, platform::ErrorPtr* error, std::span<const Value> arguments,
                                   const platform::Dictionary* parameters) {
  Prepared prepared;
  if (!prepareAndBind(sql, arguments, parameters, error, false, prepared)) return false;

  if (prepared.cached) prepared.cached->setStepped();
  // Steps once, so a statement that yields a row returns SQLITE_ROW and counts as failed. SQL with
  // no statement in it arrives as a null handle, gives SQLITE_MISUSE and also returns false.
  int rc = sqlite3_step(prepared.handle);
  if (rc != SQLITE_DONE && logsErrors_) {
    if (rc == SQLITE_ERROR) {
      platform::log("Error calling sqlite3_step (%d: %s) SQLITE_ERROR", rc, sqlite3_errmsg(db_));
    } else if (rc == SQLITE_MISUSE) {
      platform::log("Error calling sqlite3_step (%d: %s) SQLITE_MISUSE", rc, sqlite3_errmsg(db_));
    } else {
      platform::log("Unknown error calling sqlite3_step (%d: %s) eu", rc, sqlite3_errmsg(db_));
    }
    platform::log("DB Query: %@", sql);
  }

  std::shared_ptr<SQStatement> statement = std::move(prepared.cached);
  // Text without a statement in it (empty, or only a comment) prepares to no
  // handle: there is nothing to keep, however often it comes.
  if (!statement && shouldCacheStatements_ && prepared.handle) {
    statement = std::make_shared<SQStatement>();
    statement->adopt(prepared.handle, handleToken_);
    setCachedStatement(statement, sql);
  }
  // sqlite3_reset and sqlite3_finalize repeat the error of the last step, so a failed step is
  // usually logged a second time below. The returned result depends on `rc` alone.
  int closeRc;
  if (statement) {
    statement->setUseCount(statement->useCount() + 1);
    closeRc = sqlite3_reset(prepared.handle);
    // The cached statement keeps no pointer to the arguments' bytes.
    sqlite3_clear_bindings(prepared.handle);
    // The handle was reset directly to get its return code, so the mark made by setStepped is
    // taken back by hand.
    statement->stepped_ = false;
    statement->setInUse(false);
  } else {
    closeRc = sqlite3_finalize(prepared.handle);
  }
  if (closeRc != SQLITE_OK && logsErrors_) {
    platform::log("Unknown error finalizing or resetting statement (%d: %s)", closeRc, sqlite3_errmsg(db_));
    platform::log("DB Query: %@", sql);
  }
  isExecutingStatement_ = false;
  return rc == SQLITE_DONE || rc == SQLITE_OK;
}

namespace {

// What a conversion of executeQueryWithFormat / executeUpdateWithFormat binds.
enum class FormatConversion {
  Object,     // %@ (nil is written as NULL)
  Int,        // %d %D %i
  UInt,       // %u %U
  Char,       // %c
  String,     // %s
  Double,     // %f
  Float,      // %g
  Short,      // %hi
  UShort,     // %hu
  Long,       // %ld
  ULong,      // %lu
  LongLong,   // %lld %qi
  ULongLong,  // %llu %qu
  Literal,    // anything else: the character itself, without the '%'
};

// The conversion that starts at format[i] (just after the '%') and how many
// characters it takes.
std::pair<FormatConversion, size_t> readConversion(std::string_view format, size_t i) {
  using C = FormatConversion;
  // Reads past the end give '\0', so a format cut short, such as one ending in "%l", matches no
  // longer conversion. The caller must make sure that i itself is inside the format.
  auto at = [&](size_t k) { return i + k < format.size() ? format[i + k] : '\0'; };
  switch (format[i]) {
    case '@': return {C::Object, 1};
    case 'd':
    case 'D':
    case 'i': return {C::Int, 1};
    case 'u':
    case 'U': return {C::UInt, 1};
    case 'c': return {C::Char, 1};
    case 's': return {C::String, 1};
    case 'f': return {C::Double, 1};
    case 'g': return {C::Float, 1};
    case 'h':
      if (at(1) == 'i') return {C::Short, 2};
      if (at(1) == 'u') return {C::UShort, 2};
      break;
    case 'l':
      if (at(1) == 'd') return {C::Long, 2};
      if (at(1) == 'u') return {C::ULong, 2};
      // For "%lld", i is at the first 'l', at(1) is 'l' and at(2) is 'd', which gives LongLong and
      // a length of 3.
      if (at(1) == 'l' && (at(2) == 'd' || at(2) == 'u')) return {at(2) == 'd' ? C::LongLong : C::ULongLong, 3};
      break;
    case 'q':
      if (at(1) == 'i') return {C::LongLong, 2};
      if (at(1) == 'u') return {C::ULongLong, 2};
      break;
    default: break;
  }
  // Only one character is taken: "%%" yields '%', and "%lx" yields 'l' with the 'x' following as
  // ordinary text.
  return {C::Literal, 1};
}

// A value that is not a number becomes a default Number instead of a null dereference.
platform::Number numberOf(const Value& v) { return v.asNumber() ? *v.asNumber() : platform::Number(); }

// The argument as the conversion binds it.
Value boundValue(FormatConversion conversion, const Value& v) {
  using C = FormatConversion;
  // The casts give each argument the width its conversion names: 4294967297 passed for %d is bound
  // as 1.
  switch (conversion) {
    case C::Int: return Value(static_cast<int>(numberOf(v).int64Value()));
    case C::UInt: return Value(static_cast<unsigned>(numberOf(v).uint64Value()));
    case C::Char: {
      // %c takes the first byte of a non-empty string, otherwise the number as a character code:
      // 65 gives "A".
      char ch =
          v.isString() && !v.stringView().empty() ? v.stringView()[0] : static_cast<char>(numberOf(v).int64Value());
      return Value(std::string(1, ch));
    }
    case C::String: return v.isString() || v.isNilOrNull() ? v : Value(v.description());
    case C::Double: return Value(numberOf(v).doubleValue());
    case C::Float: return Value(static_cast<float>(numberOf(v).doubleValue()));
    case C::Short: return Value(static_cast<short>(numberOf(v).int64Value()));
    case C::UShort: return Value(static_cast<unsigned short>(numberOf(v).uint64Value()));
    case C::Long: return Value(static_cast<long>(numberOf(v).int64Value()));
    case C::ULong: return Value(static_cast<unsigned long>(numberOf(v).uint64Value()));
    case C::LongLong: return Value(static_cast<long long>(numberOf(v).int64Value()));
    case C::ULongLong: return Value(static_cast<unsigned long long>(numberOf(v).uint64Value()));
    case C::Object:
    case C::Literal: break;
  }
  return v;
}

}  // namespace

// Turns conversions into placeholders and collects the values in the same order. "a = %d and b =
// %@" with 5 and "x" becomes "a = ? and b = ?" with [5, "x"], so the values need no quoting in the
// SQL.
std::pair<std::string, platform::Array> SQDatabase::sqlFromFormat(std::string_view format,
                                                                  const std::vector<Value>& args) {
  std::string sql;
  sql.reserve(format.size());
  platform::ArrayBuilder values;
  size_t next = 0;
  const size_t n = format.size();
  for (size_t i = 0; i < n; ++i) {
    if (format[i] != '%') {
      sql += format[i];
      continue;
    }
    // A lone '%' at the end of the format is dropped.
    if (++i >= n) break;
    auto [conversion, length] = readConversion(format, i);
    // One less than the length, because the loop's own ++i moves past the last character.
    i += length - 1;
    if (conversion == FormatConversion::Literal) {
      sql += format[i];
      continue;
    }
    // Missing arguments read as nil and surplus ones are ignored.
    const Value& v = next < args.size() ? args[next++] : Value::nil();
    // Only nil is written into the text, and it adds no value to the list. A null value still gets
    // its '?' and is bound as NULL.
    if (conversion == FormatConversion::Object && v.isNil()) {
      sql += "NULL";
      continue;
    }
    sql += '?';
    values.add(boundValue(conversion, v));
  }
  return {std::move(sql), values.build()};
}

namespace {

struct ExecContext {
  const SQDatabase::ResultBlock* block;
};

// Called by sqlite3_exec once per row; a nonzero result, from the block or from the catch, ends
// the run, and executeStatements then returns false. Values arrive as text, so an integer 7 is "7"
// in the row, while NULL becomes a null value.
int execCallback(void* context, int columns, char** texts, char** names) {
  auto* ctx = static_cast<ExecContext*>(context);
  platform::DictionaryBuilder row;
  row.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    if (names[i]) row.set(names[i], texts[i] ? Value(texts[i]) : Value::null());
  }
  try {
    return (*ctx->block)(row.build());
  } catch (...) {
    return 1;  // nothing thrown crosses SQLite: stop the execution
  }
}

}  // namespace

bool SQDatabase::executeStatements(std::string_view sql) { return executeStatements(sql, nullptr); }

bool SQDatabase::executeStatements(std::string_view sql, const ResultBlock& block) {
  if (!databaseExists()) return false;
  // sqlite3_exec needs text ending in NUL, which a string_view does not promise.
  std::string text(sql);
  ExecContext context{&block};
  char* errmsg = nullptr;
  // Runs the statements in order and stops at the first error. Those already finished keep their
  // effect unless a transaction surrounds them. Without a block, rows are discarded.
  int rc = sqlite3_exec(db_, text.c_str(), block ? &execCallback : nullptr, block ? &context : nullptr, &errmsg);
  if (errmsg && logsErrors_) platform::log("Error inserting batch: %s", errmsg);
  sqlite3_free(errmsg);
  return rc == SQLITE_OK;
}

// Zero can mean a busy connection, a closed database or no insert so far, so it is not a row id to
// rely on.
int64_t SQDatabase::lastInsertRowId() {
  if (isExecutingStatement_) {
    warnInUse();
    return 0;
  }
  isExecutingStatement_ = true;
  int64_t value = db_ ? sqlite3_last_insert_rowid(db_) : 0;
  isExecutingStatement_ = false;
  return value;
}

// Zero is returned for a busy or closed connection as well as for a statement that changed
// nothing.
int SQDatabase::changes() {
  if (isExecutingStatement_) {
    warnInUse();
    return 0;
  }
  isExecutingStatement_ = true;
  int value = db_ ? sqlite3_changes(db_) : 0;
  isExecutingStatement_ = false;
  return value;
}

// MARK: - Errors

std::string SQDatabase::lastErrorMessage() const { return sqlite3_errmsg(db_); }

int SQDatabase::lastErrorCode() const { return sqlite3_errcode(db_); }

bool SQDatabase::hadError() const {
  int code = lastErrorCode();
  // Codes 1 to 99 are errors; SQLITE_ROW (100) and SQLITE_DONE (101) only report progress.
  return code > SQLITE_OK && code < SQLITE_ROW;
}

platform::ErrorPtr SQDatabase::errorWithMessage(std::string_view message) const {
  return platform::Error::make(std::string(kSQDatabaseErrorDomain), lastErrorCode(), std::string(message));
}

// MARK: - Transactions and savepoints

bool SQDatabase::transactionUpdate(std::string_view sql, bool inTransactionAfter) {
  bool ok = executeUpdate(sql);
  // Changes only on success: a commit refused with SQLITE_BUSY leaves the transaction open and the
  // flag true. A "begin" sent through executeUpdate directly is not noticed.
  if (ok) inTransaction_ = inTransactionAfter;
  return ok;
}

bool SQDatabase::beginTransaction() { return transactionUpdate("begin exclusive transaction", true); }
// Takes no lock until the first read or write, whereas the exclusive form above locks the database
// at once or fails.
bool SQDatabase::beginDeferredTransaction() { return transactionUpdate("begin deferred transaction", true); }
bool SQDatabase::commit() { return transactionUpdate("commit transaction", false); }
bool SQDatabase::rollback() { return transactionUpdate("rollback transaction", false); }

bool SQDatabase::savePointUpdate(std::string_view format, std::string_view name, platform::ErrorPtr* error) {
  bool ok = executeUpdate(platform::format(format, quotedName(name)));
  // Written only on failure, so an error already stored there survives a later call that succeeds.
  if (!ok && error) *error = lastError();
  return ok;
}

bool SQDatabase::startSavePointWithName(std::string_view name, platform::ErrorPtr* error) {
  return savePointUpdate("savepoint '%@';", name, error);
}

bool SQDatabase::releaseSavePointWithName(std::string_view name, platform::ErrorPtr* error) {
  return savePointUpdate("release savepoint '%@';", name, error);
}

// SQLite keeps the savepoint after rolling back to it, so it still has to be released.
bool SQDatabase::rollbackToSavePointWithName(std::string_view name, platform::ErrorPtr* error) {
  return savePointUpdate("rollback transaction to savepoint '%@';", name, error);
}

std::string SQDatabase::nextSavePointName(std::string_view prefix) {
  // Shared by all connections in the process and atomic, so threads get different numbers:
  // dbSavePoint0, then dbSavePoint1.
  static std::atomic<long> counter{0};
  return std::string(prefix) + std::to_string(counter.fetch_add(1));
}

platform::ErrorPtr SQDatabase::inSavePoint(const std::function<void(bool& rollback)>& block) {
  return runInSavePoint(nextSavePointName("dbSavePoint"), block);
}

// Null means success, including a rollback the block asked for. If the savepoint cannot be
// started, the block is not run.
platform::ErrorPtr SQDatabase::runInSavePoint(const std::string& name,
                                              const std::function<void(bool& rollback)>& block) {
  platform::ErrorPtr error;
  if (!startSavePointWithName(name, &error)) return error;
  bool shouldRollback = false;
  try {
    if (block) block(shouldRollback);
  } catch (...) {
    // A failed block leaves nothing of its work and no savepoint behind it;
    // the exception is what the caller hears.
    (void)rollbackToSavePointWithName(name);
    (void)releaseSavePointWithName(name);
    throw;
  }
  // Either failure is reported through `error`.
  if (shouldRollback) (void)rollbackToSavePointWithName(name, &error);
  (void)releaseSavePointWithName(name, &error);
  return error;
}

platform::ErrorPtr SQDatabase::runInTransaction(bool deferred, const std::function<void(bool& rollback)>& block) {
  // A transaction that did not begin has nothing to commit or roll back: the
  // block's work would land outside it.
  if (!(deferred ? beginDeferredTransaction() : beginTransaction())) return lastError();
  bool shouldRollback = false;
  try {
    if (block) block(shouldRollback);
  } catch (...) {
    rollback();  // a failed block leaves no transaction open behind it
    throw;
  }
  // A rollback requested by the block is a normal ending; an error is returned only when the
  // commit or rollback itself fails.
  bool ended = shouldRollback ? rollback() : commit();
  return ended ? nullptr : lastError();
}

// MARK: - Dates

std::optional<platform::Date> SQDatabase::dateFromString(std::string_view text) const {
  // Without a format, dates are bound as seconds, so there is no text form to convert in either
  // direction.
  if (!dateFormat_) return std::nullopt;
  return dateFormat_->dateFromString(text);
}

std::optional<std::string> SQDatabase::stringFromDate(platform::Date date) const {
  if (!dateFormat_) return std::nullopt;
  return dateFormat_->stringFromDate(date);
}

// MARK: - SQL functions

namespace {

// Bridges SQLite's C callback to the stored block. An exception must not pass through SQLite's C
// frames, so it becomes an SQL error that fails the calling statement.
void functionEntry(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* block = static_cast<SQDatabase::FunctionBlock*>(sqlite3_user_data(context));
  try {
    (*block)(context, argc, argv);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "SQL function failed", -1);
  }
}

}  // namespace

// SQLite takes maximumArguments as the exact count: with 2, a call with one argument is not
// matched, and -1 accepts any number. The function is tied to the current handle, so it must be
// registered again after reopening.
void SQDatabase::makeFunctionNamed(std::string_view name, int maximumArguments, FunctionBlock block) {
  if (!databaseExists() || !block) return;
  // SQLite keeps a raw pointer to the block. Holding each one in its own unique_ptr keeps that
  // address valid when the vector grows.
  openFunctions_.push_back(std::make_unique<FunctionBlock>(std::move(block)));
  std::string fname(name);
  sqlite3_create_function(db_, fname.c_str(), maximumArguments, SQLITE_UTF8, openFunctions_.back().get(),
                          &functionEntry, nullptr, nullptr);
}

// MARK: - Encryption keys

bool SQDatabase::setKey(std::string_view key) { return setKeyWithData(platform::Data::fromString(key)); }
bool SQDatabase::rekey(std::string_view key) { return rekeyWithData(platform::Data::fromString(key)); }
// The key data is ignored and false is returned, so no key is applied to the database by this call
// or by setKey.
bool SQDatabase::setKeyWithData(const platform::Data&) { return false; }
bool SQDatabase::rekeyWithData(const platform::Data&) { return false; }
