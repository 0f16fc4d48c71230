/*
 * Builds its SQL from one column list, checks the table when the database opens, and keeps a hit
 * count per tracking id in it. nextHitNumberForTrackingId() reads the row, raises the number,
 * writes the row back and only then returns the number, so a failed write yields none. The order
 * of columns_ is shared: bindRecord() numbers its parameters by it from 1, and
 * propertyRecordForTrackingId() reads its columns from 0. Row methods make sure the database is
 * open themselves, while the table check runs from the open notification.
 */
#include "analytics/ANLAnalyticsPropertiesStore.h"

#include <sqlite3.h>

#include <algorithm>

#include "analytics/ANLLogger.h"
#include "analytics/ANLStringUtil.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/Value.h"
#include "platform/runtime/NotificationCenter.h"

namespace {

// The largest stored number that still has a successor: 2147483646 becomes 2147483647, which is
// stored and returned, and the call after that gets nothing.
constexpr int64_t kLargestStoredHitNumber = 0x7FFFFFFE;

double now() { return platform::Date::now().secondsSince1970(); }

// Replaces the last ", " of the text.
void replaceLastSeparator(std::string& text, std::string_view with) {
  // With ");" the text "a, b, " becomes "a, b);", and text without a trailing separator stays as
  // it is.
  if (text.ends_with(", ")) text.replace(text.size() - 2, 2, with);
}

}  // namespace

const std::shared_ptr<ANLAnalyticsPropertiesStore>& ANLAnalyticsPropertiesStore::sharedInstance() {
  static platform::NeverDestroyed<std::shared_ptr<ANLAnalyticsPropertiesStore>> store(
      std::make_shared<ANLAnalyticsPropertiesStore>(ANLSqlStore::sharedInstance()));
  return *store;
}

ANLAnalyticsPropertiesStore::ANLAnalyticsPropertiesStore(std::shared_ptr<ANLSqlStore> sqlStore)
    : sqlStore_(std::move(sqlStore)),
      columns_{{"tid", "TEXT PRIMARY KEY NOT NULL"},
               {"cid", "TEXT NOT NULL"},
               {"hit_number", "INTEGER NOT NULL"},
               {"last_modified_time_since_1970", "REAL NOT NULL"},
               {"checked_iad_campaign", "INTEGER NOT NULL"}} {
  const std::string table(kTableName);
  schemaSql_ = "CREATE TABLE IF NOT EXISTS " + table + " (";
  for (const auto& [name, type] : columns_) schemaSql_.append("'").append(name).append("' ").append(type).append(", ");
  replaceLastSeparator(schemaSql_, ");");
  // Ends up as "INSERT OR REPLACE INTO properties (tid, cid, ...) VALUES (?, ?, ?, ?, ?);".
  // Because tid is the primary key, REPLACE swaps an existing row for the new one, so an id never
  // has two rows.
  upsertSql_ = "INSERT OR REPLACE INTO " + table + " (";
  for (const auto& column : columns_) upsertSql_ += column.first + ", ";
  replaceLastSeparator(upsertSql_, ") VALUES (");
  for (size_t i = 0; i < columns_.size(); ++i) upsertSql_ += "?, ";
  replaceLastSeparator(upsertSql_, ");");
  selectSql_ = "SELECT * FROM " + table + " WHERE tid=?";
  deleteSql_ = "DELETE FROM " + table;
  // Registered last, because the callback needs the finished schemaSql_.
  openToken_ = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(ANLSqlStore::kDidOpenDatabaseNotification), {},
      [this](const platform::Notification&) { onOpenDatabase(); });
}

uint64_t ANLAnalyticsPropertiesStore::trackerIdCount() {
  return sqlStore_ ? sqlStore_->rowCountForTableWithName(kTableName) : 0;
}

// --- The table -------------------------------------------------------------------

void ANLAnalyticsPropertiesStore::onOpenDatabase() {
  if (!createOrValidatePropertiesTable()) ANLLogError("Failed to create table");
}

bool ANLAnalyticsPropertiesStore::createOrValidatePropertiesTable() {
  if (sqlStore_->tableExists(kTableName)) {
    if (hasValidPropertyColumns()) return true;
    ANLLogError("Columns of %@ table are not valid. Table will be dropped and created new.", kTableName);
    // Dropping the table loses its rows, so hit numbers start again at 0 and campaign flags are
    // forgotten.
    sqlStore_->dropTableWithName(kTableName);
  }
  return createPropertiesTable();
}

bool ANLAnalyticsPropertiesStore::hasValidPropertyColumns() {
  // A one-off statement, finalized below, unlike those from statementForQuery(), which are cached
  // and only reset.
  sqlite3_stmt* statement = sqlStore_->prepareSql("PRAGMA table_info('" + std::string(kTableName) + "');");
  if (!statement) {
    ANLLogError("Failed to construct 'table info' sql statement");
    return false;
  }
  std::vector<std::string> names;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // table_info gives one row per column, with the name at index 1. The text is copied because
    // the pointer does not outlive the next step.
    const unsigned char* name = sqlite3_column_text(statement, 1);
    if (name) names.emplace_back(reinterpret_cast<const char*>(name));
  }
  sqlite3_finalize(statement);
  if (names.empty()) {
    ANLLogError("No columns found in properties table");
    return false;
  }
  for (const auto& column : columns_) {
    if (std::find(names.begin(), names.end(), column.first) == names.end()) {
      ANLLogError("Column not found in properties table");
      return false;
    }
  }
  return true;
}

bool ANLAnalyticsPropertiesStore::createPropertiesTable() {
  // Success is SQLITE_DONE here, not SQLITE_OK. After a failure the database is closed, so the
  // next open runs the table check again.
  if (sqlStore_->executeSql(schemaSql_) != SQLITE_DONE) {
    ANLLogError("Failed to create properties database");
    sqlStore_->closeDatabase();
    return false;
  }
  return true;
}

bool ANLAnalyticsPropertiesStore::clearPropertiesTable() {
  if (!sqlStore_->ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return false;
  }
  sqlite3_stmt* statement = sqlStore_->statementForQuery(deleteSql_);
  if (!statement) {
    ANLLogError("Failed to construct 'select' sql statement");
    return false;
  }
  // Deleting from an empty table also ends in SQLITE_DONE. The reset readies the cached statement
  // for its next use.
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  return done;
}

// --- Rows ------------------------------------------------------------------------

sqlite3_stmt* ANLAnalyticsPropertiesStore::selectStmtWithTrackingId(std::string_view trackingId) {
  sqlite3_stmt* statement = sqlStore_->statementForQuery(selectSql_);
  if (!statement) return nullptr;
  // SQLite refuses to bind to a statement that has been stepped and not reset.
  sqlite3_reset(statement);
  // The length is passed because a string_view need not end in a zero byte. SQLITE_TRANSIENT makes
  // SQLite copy the text, so the caller's buffer need not last until the step.
  if (sqlite3_bind_text(statement, 1, trackingId.data(), static_cast<int>(trackingId.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    ANLLogError("Failed to bind text '%@' to select statement", trackingId);
    // A statement that would not bind leaves the cache, so the next call starts with a new one.
    sqlStore_->removeStatementForQuery(selectSql_);
    return nullptr;
  }
  return statement;
}

std::optional<ANLPropertyRecord> ANLAnalyticsPropertiesStore::propertyRecordForTrackingId(std::string_view trackingId) {
  if (trackingId.empty()) {
    ANLLogError("Received empty tracking id");
    return std::nullopt;
  }
  if (!sqlStore_->ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return std::nullopt;
  }
  sqlite3_stmt* statement = selectStmtWithTrackingId(trackingId);
  if (!statement) {
    ANLLogError("Failed to construct 'select' sql statement");
    return std::nullopt;
  }
  std::optional<ANLPropertyRecord> record;
  if (sqlite3_step(statement) == SQLITE_ROW) {
    record.emplace();
    record->tid = std::string(trackingId);
    // Result columns count from 0, so tid is 0 and cid is 1. The text is copied before the reset
    // below makes the pointer invalid.
    if (const unsigned char* cid = sqlite3_column_text(statement, 1))
      record->cid = std::string(reinterpret_cast<const char*>(cid));
    // NULL is tested first, because SQLite would read it as 0, which is a valid hit number.
    if (sqlite3_column_type(statement, 2) != SQLITE_NULL) record->hitNumber = sqlite3_column_int64(statement, 2);
    record->lastModifiedTimeSince1970 = sqlite3_column_double(statement, 3);
    if (sqlite3_column_type(statement, 4) != SQLITE_NULL)
      record->checkedIAdCampaign = sqlite3_column_int64(statement, 4) != 0;
  } else {
    ANLLogInfo("Record for tracking id %@ not found", trackingId);
  }
  sqlite3_reset(statement);
  return record;
}

std::optional<ANLPropertyRecord> ANLAnalyticsPropertiesStore::createPropertyRecordWithTrackingId(
    std::string_view trackingId, std::string_view clientId, int64_t hitNumber, bool checkedIAdCampaign) {
  if (trackingId.empty() || clientId.empty()) return std::nullopt;
  return ANLPropertyRecord{.tid = std::string(trackingId),
                           .cid = std::string(clientId),
                           .hitNumber = hitNumber,
                           .lastModifiedTimeSince1970 = now(),
                           .checkedIAdCampaign = checkedIAdCampaign};
}

// Stops at the first missing or failing field with the earlier parameters still bound;
// upsertPropertyRecord() then drops the statement.
bool ANLAnalyticsPropertiesStore::bindRecord(const ANLPropertyRecord& record, sqlite3_stmt* statement) {
  auto missing = [](std::string_view column) {
    ANLLogError("Missing parameter %@ for binding", column);
    return false;
  };
  auto check = [](int rc, std::string_view column) {
    if (rc == SQLITE_OK) return true;
    ANLLogError("Failed to bind parameter %@ to sql statement", column);
    return false;
  };
  if (record.tid.empty()) return missing("tid");
  if (!check(sqlite3_bind_text(statement, 1, record.tid.data(), static_cast<int>(record.tid.size()), SQLITE_TRANSIENT),
             "tid"))
    return false;
  if (!record.cid) return missing("cid");
  if (!check(
          sqlite3_bind_text(statement, 2, record.cid->data(), static_cast<int>(record.cid->size()), SQLITE_TRANSIENT),
          "cid"))
    return false;
  if (!record.hitNumber) return missing("hit_number");
  if (!check(sqlite3_bind_int64(statement, 3, *record.hitNumber), "hit_number")) return false;
  if (!check(sqlite3_bind_double(statement, 4, record.lastModifiedTimeSince1970), "last_modified_time_since_1970"))
    return false;
  if (!record.checkedIAdCampaign) return missing("checked_iad_campaign");
  return check(sqlite3_bind_int64(statement, 5, *record.checkedIAdCampaign ? 1 : 0), "checked_iad_campaign");
}

bool ANLAnalyticsPropertiesStore::upsertPropertyRecord(ANLPropertyRecord* record) {
  if (!record) return false;
  if (!sqlStore_->ensureOpenDatabase()) {
    ANLLogError("Failed to open database");
    return false;
  }
  // Tested before the write: 999 rows still admit one more, while 1000 refuse the write.
  if (isPropertiesTableFull()) {
    ANLLogWarning("Reached properties storage limit");
    return false;
  }
  // A copy, so that the caller's time stays unchanged when the write fails.
  ANLPropertyRecord written = *record;
  written.lastModifiedTimeSince1970 = now();
  sqlite3_stmt* statement = sqlStore_->statementForQuery(upsertSql_);
  if (!statement) {
    ANLLogError("Failed to construct 'insert/update' sql statement");
    return false;
  }
  if (!bindRecord(written, statement)) {
    sqlStore_->removeStatementForQuery(upsertSql_);
    return false;
  }
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (done)
    record->lastModifiedTimeSince1970 = written.lastModifiedTimeSince1970;
  else
    ANLLogError("Failed to insert/update hit number: %@", sqlStore_->errorMessage().value_or(""));
  // A reset alone keeps the bound values; clearing them keeps old values out of a later write.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return done;
}

// --- Hit numbers and the campaign flag ----------------------------------------------

std::optional<std::string> ANLAnalyticsPropertiesStore::nextHitNumberForTrackingId(std::string_view trackingId,
                                                                                   std::string_view clientId) {
  if (trackingId.empty() || clientId.empty()) {
    ANLLogError("Received empty tracking id or client id");
    return std::nullopt;
  }
  // With a row for client A at 7, a call for A stores 8 and returns "8". A call for client B
  // empties the table, stores a new row at 0 and returns "0".
  if (auto record = propertyRecordForTrackingId(trackingId)) {
    bool restart = false;
    if (!record->cid || record->cid->empty()) {
      // An empty client id goes on counting, but a missing one fails later in bindRecord(), so the
      // caller gets nothing.
      ANLLogError("Record is missing client ID");
    } else if (*record->cid != clientId) {
      clearPropertiesTable();
      restart = true;
    }
    if (!restart) {
      if (!record->hitNumber) {
        ANLLogError("Record is missing hit number");
        return std::nullopt;
      }
      if (*record->hitNumber < 0) {
        ANLLogError("Record has negative hit number");
        return std::nullopt;
      }
      if (*record->hitNumber > kLargestStoredHitNumber) return std::nullopt;
      record->hitNumber = *record->hitNumber + 1;
      if (!upsertPropertyRecord(&*record)) return std::nullopt;
      return ANLStringUtil::intString(*record->hitNumber);
    }
  }
  // Reached for a new tracking id or after a client change. The campaign flag starts as false, so
  // the campaign can be checked again.
  auto record = createPropertyRecordWithTrackingId(trackingId, clientId, 0, false);
  if (!record || !upsertPropertyRecord(&*record)) return std::nullopt;
  return ANLStringUtil::intString(0);
}

bool ANLAnalyticsPropertiesStore::setCheckedIAdCampaignForTrackingId(std::string_view trackingId) {
  auto record = propertyRecordForTrackingId(trackingId);
  // The row must exist already; nextHitNumberForTrackingId() is what creates it.
  if (!record || !record->checkedIAdCampaign) {
    ANLLogError("Attempted to set iAd flag for tracking ID with no record");
    return false;
  }
  if (*record->checkedIAdCampaign) return false;
  record->checkedIAdCampaign = true;
  // The whole row is written back, which carries the hit number and client id over unchanged.
  return upsertPropertyRecord(&*record);
}
