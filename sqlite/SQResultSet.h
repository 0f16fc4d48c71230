#pragma once
// The cursor a query hands back: steps its statement row by row and reads
// the current row's columns by index or by (case-insensitive) name.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/Object.h"
#include "platform/core/Value.h"

class SQDatabase;
class SQStatement;

class SQResultSet final : public platform::Object {
  PLATFORM_OBJECT(SQResultSet)

 public:
  /// Lower-cased column name to 0-based column index.
  using ColumnMap = std::unordered_map<std::string, int>;

  /// A result set over the statement, which it marks in use.
  static std::shared_ptr<SQResultSet> resultSetWithStatement(std::shared_ptr<SQStatement> statement,
                                                             SQDatabase* parentDB);
  SQResultSet(std::shared_ptr<SQStatement> statement, SQDatabase* parentDB);
  ~SQResultSet() override;
  SQResultSet(const SQResultSet&) = delete;
  SQResultSet& operator=(const SQResultSet&) = delete;

  /// Frees the statement for reuse and tells the connection; idempotent.
  void close();
  /// Replaces the connection reference. The connection it leaves no longer
  /// lists it (and will not close it); nil detaches it.
  void setParentDB(SQDatabase* db);
  SQDatabase* parentDB() const { return parentDB_; }

  const std::shared_ptr<SQStatement>& statement() const { return statement_; }
  void setStatement(std::shared_ptr<SQStatement> statement) { statement_ = std::move(statement); }
  const std::string& query() const;
  void setQuery(std::string query) { query_ = std::make_shared<const std::string>(std::move(query)); }
  void setQuery(std::shared_ptr<const std::string> query) { query_ = std::move(query); }

  /// Steps to the next row; NO at the end or on an error, after which the
  /// result set is closed.
  bool next();
  /// Whether the last step produced a row.
  bool hasAnotherRow() const;

  int columnCount() const;
  const ColumnMap& columnNameToIndexMap() const;
  /// The index of the column, or -1 (with a warning) when there is none.
  int columnIndexForName(std::string_view columnName) const;
  std::optional<std::string> columnNameForIndex(int columnIdx) const;

  int intForColumnIndex(int columnIdx) const;
  int intForColumn(std::string_view columnName) const { return intForColumnIndex(columnIndexForName(columnName)); }
  int64_t longForColumnIndex(int columnIdx) const;
  int64_t longForColumn(std::string_view columnName) const {
    return longForColumnIndex(columnIndexForName(columnName));
  }
  int64_t longLongIntForColumnIndex(int columnIdx) const { return longForColumnIndex(columnIdx); }
  int64_t longLongIntForColumn(std::string_view columnName) const { return longForColumn(columnName); }
  uint64_t unsignedLongLongIntForColumnIndex(int columnIdx) const {
    return static_cast<uint64_t>(longForColumnIndex(columnIdx));
  }
  uint64_t unsignedLongLongIntForColumn(std::string_view columnName) const {
    return unsignedLongLongIntForColumnIndex(columnIndexForName(columnName));
  }
  bool boolForColumnIndex(int columnIdx) const { return intForColumnIndex(columnIdx) != 0; }
  bool boolForColumn(std::string_view columnName) const { return boolForColumnIndex(columnIndexForName(columnName)); }
  double doubleForColumnIndex(int columnIdx) const;
  double doubleForColumn(std::string_view columnName) const {
    return doubleForColumnIndex(columnIndexForName(columnName));
  }

  /// Nothing for a negative index or a null column.
  std::optional<std::string> stringForColumnIndex(int columnIdx) const;
  std::optional<std::string> stringForColumn(std::string_view columnName) const {
    return stringForColumnIndex(columnIndexForName(columnName));
  }
  /// Through the connection's date formatter when it has one, else seconds since 1970.
  std::optional<platform::Date> dateForColumnIndex(int columnIdx) const;
  std::optional<platform::Date> dateForColumn(std::string_view columnName) const {
    return dateForColumnIndex(columnIndexForName(columnName));
  }
  /// A copy of the blob; an empty blob gives empty data, not nothing.
  std::optional<platform::Data> dataForColumnIndex(int columnIdx) const;
  std::optional<platform::Data> dataForColumn(std::string_view columnName) const {
    return dataForColumnIndex(columnIndexForName(columnName));
  }
  /// SQLite's own bytes, valid only until the next step, reset or close.
  std::optional<std::span<const uint8_t>> dataNoCopyForColumnIndex(int columnIdx) const;
  std::optional<std::span<const uint8_t>> dataNoCopyForColumn(std::string_view columnName) const {
    return dataNoCopyForColumnIndex(columnIndexForName(columnName));
  }
  bool columnIndexIsNull(int columnIdx) const;
  bool columnIsNull(std::string_view columnName) const { return columnIndexIsNull(columnIndexForName(columnName)); }
  /// SQLite's own text, valid only until the next step; null for a null column.
  const char* UTF8StringForColumnIndex(int columnIdx) const;
  const char* UTF8StringForColumnName(std::string_view columnName) const {
    return UTF8StringForColumnIndex(columnIndexForName(columnName));
  }
  /// A number, text or data by the column's type; the null object for NULL.
  platform::Value objectForColumnIndex(int columnIdx) const;
  platform::Value objectForColumnName(std::string_view columnName) const {
    return objectForColumnIndex(columnIndexForName(columnName));
  }
  platform::Value operator[](int columnIdx) const { return objectForColumnIndex(columnIdx); }
  platform::Value operator[](std::string_view columnName) const { return objectForColumnName(columnName); }

  /// The current row keyed by the columns' names; nothing when the row has no columns.
  std::optional<platform::Dictionary> resultDictionary() const;
  /// The current row keyed by the lower-cased names.
  std::optional<platform::Dictionary> resultDict() const;
  /// Hands each non-null column's text to the setter under the column's name.
  void kvcMagic(const std::function<void(std::string_view key, const platform::Value& value)>& setValueForKey) const;

 private:
  sqlite3_stmt* handle() const;

  SQDatabase* parentDB_ = nullptr;
  std::shared_ptr<SQDatabase> parentOwner_;  // keeps the connection alive while the set is open
  std::shared_ptr<SQStatement> statement_;
  std::shared_ptr<const std::string> query_;
  mutable std::optional<ColumnMap> columnNameToIndexMap_;  // built on first use
};
