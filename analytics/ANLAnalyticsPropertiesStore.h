#pragma once
// The running hit number of each tracking id and whether the
// advertising-campaign attribution was checked for it: the table
// "properties" of the SQLite side store (ANLSqlStore), one row per tracking
// id, at most 1000 rows.
//
//   auto properties = ANLAnalyticsPropertiesStore::sharedInstance();
//   if (auto number = properties->nextHitNumberForTrackingId(tid, cid)) hit["&_s"] = *number;
//
// Hit numbers of a tracking id run 0, 1, 2, ... up to 2147483647 and start
// again at 0 whenever the client id changes (which empties the whole table).
// The table is checked, and made anew when a column is missing, on every open
// of the database. Not locked: one thread at a time (the analytics thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/ANLSqlStore.h"
#include "platform/runtime/ObserverToken.h"

/// One row of "properties". A field is missing where the row holds NULL.
struct ANLPropertyRecord {
  std::string tid;
  std::optional<std::string> cid;
  std::optional<int64_t> hitNumber;
  double lastModifiedTimeSince1970 = 0;
  std::optional<bool> checkedIAdCampaign;
};

class ANLAnalyticsPropertiesStore {
 public:
  static constexpr std::string_view kTableName = "properties";
  static constexpr uint64_t kStorageLimit = 1000;

  /// The one properties store, over ANLSqlStore::sharedInstance().
  static const std::shared_ptr<ANLAnalyticsPropertiesStore>& sharedInstance();

  /// Builds the statements and observes the database's opens.
  explicit ANLAnalyticsPropertiesStore(std::shared_ptr<ANLSqlStore> sqlStore);
  ANLAnalyticsPropertiesStore(const ANLAnalyticsPropertiesStore&) = delete;
  ANLAnalyticsPropertiesStore& operator=(const ANLAnalyticsPropertiesStore&) = delete;

  const std::shared_ptr<ANLSqlStore>& sqlStore() const { return sqlStore_; }
  /// (name, declared type) of the five columns, in order.
  const std::vector<std::pair<std::string, std::string>>& propertiesTableColumns() const { return columns_; }
  const std::string& propertiesTableSchemaSql() const { return schemaSql_; }
  const std::string& propertiesTableUpsertSql() const { return upsertSql_; }
  uint64_t trackerIdCount();
  uint64_t storageLimit() const { return kStorageLimit; }
  bool isPropertiesTableFull() { return trackerIdCount() >= storageLimit(); }

  /// The next hit number of the tracking id as decimal text; nothing when
  /// either id is empty, the number cannot be read or written, or the
  /// numbers are used up.
  std::optional<std::string> nextHitNumberForTrackingId(std::string_view trackingId, std::string_view clientId);
  /// Marks the campaign checked; true only the first time for a tracking id with a row.
  bool setCheckedIAdCampaignForTrackingId(std::string_view trackingId);

  std::optional<ANLPropertyRecord> propertyRecordForTrackingId(std::string_view trackingId);
  /// The cached select statement, reset, with the tracking id bound.
  sqlite3_stmt* selectStmtWithTrackingId(std::string_view trackingId);
  /// A record stamped now; nothing when either id is empty.
  std::optional<ANLPropertyRecord> createPropertyRecordWithTrackingId(std::string_view trackingId,
                                                                      std::string_view clientId, int64_t hitNumber,
                                                                      bool checkedIAdCampaign);
  /// Writes the row, refused while the table is full (updates too); on
  /// success the record takes the time written.
  bool upsertPropertyRecord(ANLPropertyRecord* record);
  bool bindRecord(const ANLPropertyRecord& record, sqlite3_stmt* statement);

  void onOpenDatabase();
  bool createOrValidatePropertiesTable();
  bool hasValidPropertyColumns();
  bool createPropertiesTable();
  bool clearPropertiesTable();

 private:
  std::shared_ptr<ANLSqlStore> sqlStore_;
  std::vector<std::pair<std::string, std::string>> columns_;
  std::string schemaSql_;
  std::string upsertSql_;
  std::string selectSql_;
  std::string deleteSql_;
  // Last, so that it goes first: no delivery runs once the store is being destroyed.
  platform::ObserverToken openToken_;
};
