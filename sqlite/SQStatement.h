#pragma once
// One prepared SQLite statement, kept by its connection for reuse.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Object.h"

class SQDatabase;

class SQStatement final : public platform::Object {
  PLATFORM_OBJECT(SQStatement)

 public:
  SQStatement() = default;
  ~SQStatement() override;
  SQStatement(const SQStatement&) = delete;
  SQStatement& operator=(const SQStatement&) = delete;

  /// The prepared handle (plain assignment; the statement finalizes it on close).
  sqlite3_stmt* statement() const { return statement_; }
  void setStatement(sqlite3_stmt* statement);

  /// The SQL text the statement is cached under.
  const std::string& query() const { return query_ ? *query_ : emptyQuery(); }
  void setQuery(std::string query) { query_ = std::make_shared<const std::string>(std::move(query)); }
  /// The same text, shared (result sets over a cached statement keep it without a copy).
  const std::shared_ptr<const std::string>& sharedQuery() const { return query_; }

  /// How many executions used the statement.
  int64_t useCount() const { return useCount_; }
  void setUseCount(int64_t useCount) { useCount_ = useCount; }

  /// Set while a result set reads the statement.
  bool inUse() const { return inUse_; }
  void setInUse(bool inUse) { inUse_ = inUse; }

  /// Finalizes the handle and clears inUse.
  void close();
  /// Resets the handle for another execution and clears inUse.
  void reset();
  /// Notes that the handle was stepped, so that the next reset has work to do.
  void setStepped() { stepped_ = true; }

  /// "<SQStatement: 0x...> 3 hit(s) for query select ..."
  std::string description() const override;

 private:
  friend class SQDatabase;
  friend class SQResultSet;
  /// A handle prepared by a connection: once that connection has closed its
  /// SQLite handle (and with it every statement), this one is gone too and
  /// must not be touched again.
  void adopt(sqlite3_stmt* statement, std::weak_ptr<const void> connection);
  bool handleAlive() const { return statement_ && !(guarded_ && connection_.expired()); }
  static const std::string& emptyQuery();

  sqlite3_stmt* statement_ = nullptr;
  std::shared_ptr<const std::string> query_;
  int64_t useCount_ = 0;
  bool inUse_ = false;
  bool stepped_ = false;  // stepped since the last reset
  bool guarded_ = false;
  std::weak_ptr<const void> connection_;
};
