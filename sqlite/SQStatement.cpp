/*
 * Keeps a prepared SQLite handle from being finalized or reset after its connection is gone. A
 * handle given through adopt carries a weak reference to its connection, and close and reset skip
 * the SQLite call once that has expired; one given through setStatement is only checked for null.
 */
#include "sqlite/SQStatement.h"

#include "platform/core/Format.h"

platform::ClassInfo& SQStatement::staticClassInfo() {
  static platform::ClassInfo info("SQStatement", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.addKey("query", &SQStatement::query);
    c.addKey("useCount", &SQStatement::useCount);
    c.addKey("inUse", &SQStatement::inUse);
  });
  return info;
}

SQStatement::~SQStatement() { close(); }

void SQStatement::setStatement(sqlite3_stmt* statement) {
  statement_ = statement;
  stepped_ = statement != nullptr;  // unknown: reset it before its next use
  guarded_ = false;
  connection_.reset();
}

void SQStatement::adopt(sqlite3_stmt* statement, std::weak_ptr<const void> connection) {
  statement_ = statement;
  guarded_ = true;
  connection_ = std::move(connection);
}

void SQStatement::close() {
  if (handleAlive()) sqlite3_finalize(statement_);
  // Nulling the handle makes the destructor's close harmless after an explicit one.
  statement_ = nullptr;
  inUse_ = false;
}

void SQStatement::reset() {
  // A handle that was not stepped since its last reset is ready as it is.
  if (stepped_ && handleAlive()) sqlite3_reset(statement_);
  stepped_ = false;
  inUse_ = false;
}

const std::string& SQStatement::emptyQuery() {
  // The static outlives its callers, so query() can return a reference before a text is set.
  static const std::string empty;
  return empty;
}

std::string SQStatement::description() const {
  return platform::format("%@ %ld hit(s) for query %@", platform::Object::description(), static_cast<long>(useCount_),
                          query());
}
