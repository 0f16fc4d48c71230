#pragma once
// Opening a tile database that the engine only reads (not part of the map
// engine's interface).

#include <memory>
#include <string>

#include "sqlite/SQDatabaseQueue.h"

namespace map_detail {

/// A queue on the database at the path, opened read-only (a missing file is
/// not created) with statement caching on; null when the file is missing or
/// SQLite cannot read it as a database (opening reads nothing, so the schema
/// is read once to tell). The file is never written.
inline std::shared_ptr<SQDatabaseQueue> openTileDatabase(const std::string& path) {
  auto queue = SQDatabaseQueue::databaseQueueWithPath(path, SQLITE_OPEN_READONLY);
  if (!queue) return nullptr;
  bool readable = false;
  queue->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    db->setShouldCacheStatements(true);
    if (auto rs = db->executeQuery("SELECT count(*) FROM sqlite_master")) {
      readable = rs->next();
      rs->close();
    }
  });
  return readable ? queue : nullptr;
}

}  // namespace map_detail
