// The connection's convenience operations: one-value queries, schema
// questions, the two header pragmas and a syntax check.

#include "platform/core/Format.h"
#include "platform/text/Unicode.h"
#include "sqlite/SQDatabase.h"

using platform::Value;

namespace {

/// Reads column 0 of the first row, then closes and detaches the result set.
template <class T, class Read>
T readFirst(const std::shared_ptr<SQResultSet>& rs, T noRow, Read read) {
  // A failed statement and an empty result both give `noRow`, so a 0 from intForQuery can mean
  // failure, no row or a stored 0.
  if (!rs || !rs->next()) return noRow;
  T value = read(*rs);
  rs->close();
  rs->setParentDB(nullptr);
  return value;
}

}  // namespace

// Calls executeQueryImpl directly so that each element binds to its own placeholder; the variadic
// executeQuery would take the whole vector as a single argument.
std::shared_ptr<SQResultSet> SQDatabase::firstRow(std::string_view sql, const std::vector<Value>& args) {
  return executeQueryImpl(sql, args, nullptr);
}

// The header's variadic form calls this with the vector from toValues. Both overloads fit that
// call equally well and C++ then prefers the non-template, which keeps the template from calling
// itself. The siblings below rely on the same rule.
std::optional<std::string> SQDatabase::stringForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<std::optional<std::string>>(firstRow(sql, args), std::nullopt,
                                               [](SQResultSet& rs) { return rs.stringForColumnIndex(0); });
}

int SQDatabase::intForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<int>(firstRow(sql, args), 0, [](SQResultSet& rs) { return rs.intForColumnIndex(0); });
}

int64_t SQDatabase::longForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<int64_t>(firstRow(sql, args), 0, [](SQResultSet& rs) { return rs.longForColumnIndex(0); });
}

bool SQDatabase::boolForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<bool>(firstRow(sql, args), false, [](SQResultSet& rs) { return rs.boolForColumnIndex(0); });
}

double SQDatabase::doubleForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<double>(firstRow(sql, args), 0.0, [](SQResultSet& rs) { return rs.doubleForColumnIndex(0); });
}

std::optional<platform::Data> SQDatabase::dataForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<std::optional<platform::Data>>(firstRow(sql, args), std::nullopt,
                                                  [](SQResultSet& rs) { return rs.dataForColumnIndex(0); });
}

std::optional<platform::Date> SQDatabase::dateForQuery(std::string_view sql, const std::vector<Value>& args) {
  return readFirst<std::optional<platform::Date>>(firstRow(sql, args), std::nullopt,
                                                  [](SQResultSet& rs) { return rs.dateForColumnIndex(0); });
}

// Names are lower-cased the way SQLite compares them and its lower() maps
// them: ASCII letters only.

bool SQDatabase::tableExists(std::string_view tableName) {
  // Both sides are folded, so a table created as "Users" is found when asked for as "USERS". The
  // query reads sqlite_master alone, so temporary tables give false, and so do views.
  auto rs = executeQuery("select [sql] from sqlite_master where [type] = 'table' and lower(name) = ?",
                         platform::asciiLowercase(tableName));
  if (!rs) return false;
  bool found = rs->next();
  rs->close();
  return found;
}

std::shared_ptr<SQResultSet> SQDatabase::getSchema() {
  // Joins the main and temporary schemas. Sorting by tbl_name keeps a table's indexes and triggers
  // beside it, and the descending type puts triggers first, then the table, then its indexes.
  return executeQuery(
      "SELECT type, name, tbl_name, rootpage, sql FROM (SELECT * FROM sqlite_master UNION ALL SELECT * FROM "
      "sqlite_temp_master) WHERE type != 'meta' AND name NOT LIKE 'sqlite_%' ORDER BY tbl_name, type DESC, name");
}

std::shared_ptr<SQResultSet> SQDatabase::getTableSchema(std::string_view tableName) {
  return executeQuery(platform::format("pragma table_info('%@')", quotedName(tableName)));
}

bool SQDatabase::columnExists(std::string_view columnName, std::string_view tableName) {
  std::string column = platform::asciiLowercase(columnName);
  auto rs = getTableSchema(platform::asciiLowercase(tableName));
  if (!rs) return false;
  bool found = false;
  while (rs->next()) {
    auto name = rs->stringForColumn("name");
    if (name && platform::asciiLowercase(*name) == column) {
      found = true;
      break;
    }
  }
  rs->close();
  return found;
}

uint32_t SQDatabase::pragmaValue(std::string_view pragma) {
  auto rs = executeQuery(pragma);
  if (!rs) return 0;
  // SQLite treats these header fields as signed 32-bit numbers: 0xFFFFFFFF reads back as -1, and
  // the cast restores it.
  uint32_t value = rs->next() ? static_cast<uint32_t>(rs->longLongIntForColumnIndex(0)) : 0;
  rs->close();
  return value;
}

void SQDatabase::setPragmaValue(std::string_view format, uint32_t value) {
  auto rs = executeQuery(platform::format(format, static_cast<int>(value)));
  if (!rs) return;
  rs->next();
  rs->close();
}

uint32_t SQDatabase::applicationID() { return pragmaValue("pragma application_id"); }
void SQDatabase::setApplicationID(uint32_t appID) { setPragmaValue("pragma application_id=%d", appID); }
uint32_t SQDatabase::userVersion() { return pragmaValue("pragma user_version"); }
void SQDatabase::setUserVersion(uint32_t version) { setPragmaValue("pragma user_version = %d", version); }

bool SQDatabase::validateSQL(std::string_view sql, platform::ErrorPtr* error) {
  if (!databaseExists()) {
    if (error) *error = platform::Error::make(std::string(kSQGeneralErrorDomain), lastErrorCode(), lastErrorMessage());
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), sqlLength(sql), &stmt, nullptr);
  bool ok = rc == SQLITE_OK;
  if (!ok && error) {
    *error = platform::Error::make(std::string(kSQGeneralErrorDomain), lastErrorCode(), lastErrorMessage());
  }
  // A failed prepare leaves `stmt` null, which sqlite3_finalize accepts as a no-op, so one call
  // serves both outcomes.
  sqlite3_finalize(stmt);
  return ok;
}
