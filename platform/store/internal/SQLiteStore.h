#pragma once
// One store file on one SQLite connection: its schema, the ids it hands
// out, fetches, counts, row loads and atomic saves. Every call locks the
// connection, so contexts on different threads may share a coordinator.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/store/Predicate.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
class MappingModel;
}

namespace platform::detail {

/// What an object of an entity needs to know about it.
struct EntityBinding {
  ManagedObjectModelPtr model;
  const EntityDescription* entity = nullptr;
  size_t index = 0;
  std::string storeIdentifier;
  std::vector<AttributeDescription> columns;  // entity->storedColumns()
  std::vector<Value> defaults;                // coerced default value of each column
};

struct SelectQuery {
  size_t entity = 0;
  const Predicate* predicate = nullptr;
  const std::vector<SortDescriptor>* sortDescriptors = nullptr;
  size_t limit = 0;  // 0: all
  bool values = true;
};

struct StoreChange {
  enum class Kind { Delete, Insert, Update };
  Kind kind;
  size_t entity;
  int64_t primaryKey;
  const std::vector<Value>* values = nullptr;     // Insert, Update
  const std::vector<uint8_t>* changed = nullptr;  // Update: 1 for each attribute to write
};

class SQLiteStore {
 public:
  static std::unique_ptr<SQLiteStore> open(const std::string& path, const ManagedObjectModelPtr& model,
                                           const Dictionary& options, ErrorPtr* error);
  ~SQLiteStore();
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  const std::string& path() const { return path_; }
  const std::string& identifier() const { return identifier_; }
  const std::vector<std::shared_ptr<const EntityBinding>>& bindings() const { return bindings_; }

  /// The next primary key of the entity; never one the store has used.
  int64_t allocatePrimaryKey(size_t entity);

  /// Runs the query; `row` gets each row's key and, when values were asked
  /// for, its values (which it may move from).
  bool select(const SelectQuery& query, const std::function<void(int64_t, std::vector<Value>*)>& row, ErrorPtr* error);
  std::optional<uint64_t> count(size_t entity, const Predicate* predicate, ErrorPtr* error);
  /// The row's values; false with no error when there is no such row.
  bool loadRow(size_t entity, int64_t primaryKey, std::vector<Value>& values, ErrorPtr* error);
  /// Writes the changes in one transaction: all of them, or none.
  bool save(std::span<const StoreChange> changes, ErrorPtr* error);

  /// Migrates the store at `sourcePath` (written with a model compatible
  /// with `sourceModel`) into a new store at `destinationPath`.
  static bool migrate(const std::string& sourcePath, const ManagedObjectModel& sourceModel,
                      const std::string& destinationPath, const ManagedObjectModelPtr& destinationModel,
                      const MappingModel& mapping, ErrorPtr* error);

 private:
  SQLiteStore(std::string path, sqlite3* db, ManagedObjectModelPtr model);
  sqlite3_stmt* prepare(const std::string& sql, ErrorPtr* error, long code);
  /// Runs a statement without parameters or rows through the cache.
  int runCached(const char* sql);
  ErrorPtr error(int rc, long code, std::string_view what) const;

  std::string path_;
  sqlite3* db_;
  ManagedObjectModelPtr model_;
  std::string identifier_;
  std::vector<std::shared_ptr<const EntityBinding>> bindings_;
  std::vector<int64_t> nextKey_;
  struct EntityStatements {
    std::string insert, remove;  // their SQL, made once
  };
  std::vector<EntityStatements> entityStatements_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  std::mutex mutex_;
};

}  // namespace platform::detail
