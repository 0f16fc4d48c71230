#pragma once
// The link between a model and its store file: one SQLite file, one table
// per entity, an integer key per object that is its permanent id from its
// insertion on.
//
//   auto coordinator = std::make_shared<PersistentStoreCoordinator>(model);
//   ErrorPtr error;
//   if (!coordinator->addPersistentStore(path, {}, &error) && error->code() == kStoreIncompatibleVersionHashError) ...
//
//   // a store that follows the model's additions by itself:
//   coordinator->addPersistentStore(path,
//   {{std::string(PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption), true},
//                                          {std::string(PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption),
//                                          true}}, &error);
//
// Opening creates a missing file (its folder must exist). A file of another
// model fails with kStoreIncompatibleVersionHashError unless both migration
// options are on, in which case the store is migrated in place as an
// inferred mapping says (Migration.h), or fails with
// kMigrationMissingMappingModelError. A file that is not a store fails with
// kStoreFileCorruptError; one that stays locked longer than the time-out
// with kStoreTimeoutError; a read-only one with kFileWriteNoPermissionError.
// A failed open leaves the file closed and untouched.
//
// One coordinator per store file: two coordinators writing one file would
// hand out the same ids (the second save then fails, changing nothing).

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/store/ManagedObjectModel.h"

namespace platform {

namespace detail {
class SQLiteStore;
}

class PersistentStoreCoordinator {
 public:
  /// Options of addPersistentStore (booleans, and the time-out in seconds, 5 when absent).
  static constexpr std::string_view kMigratePersistentStoresAutomaticallyOption =
      "NSMigratePersistentStoresAutomaticallyOption";
  static constexpr std::string_view kInferMappingModelAutomaticallyOption = "NSInferMappingModelAutomaticallyOption";
  static constexpr std::string_view kPersistentStoreTimeoutOption = "NSPersistentStoreTimeoutOption";
  /// Boolean: saves go to a write-ahead log beside the file ("-wal", with
  /// its index "-shm") and are not flushed to the disk one by one. A save
  /// that returned survives the end of the process, killed or not; a crash
  /// of the machine itself may lose the last saves (never a part of one, and
  /// the file stays sound). For data that is cheap to lose and written
  /// often. Whoever removes the file removes the two beside it too. Without
  /// the option every save is flushed before it returns.
  static constexpr std::string_view kWriteAheadLogOption = "WriteAheadLogOption";
  /// Boolean: an existing file is read whole when it is opened (SQLite's
  /// quick check of every page), so a truncated or partly overwritten file
  /// fails to open with kStoreFileCorruptError instead of failing later, at
  /// the first fetch or save that reaches the damage. Reads the whole file:
  /// for small stores.
  static constexpr std::string_view kCheckIntegrityOption = "CheckIntegrityOption";

  explicit PersistentStoreCoordinator(ManagedObjectModelPtr model);
  ~PersistentStoreCoordinator();
  PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
  PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

  const ManagedObjectModelPtr& managedObjectModel() const { return model_; }

  /// Opens (or creates) the store file; see above. A coordinator holds one store.
  [[nodiscard]] bool addPersistentStore(const std::string& path, const Dictionary& options = {},
                                        ErrorPtr* error = nullptr);
  bool hasPersistentStore() const { return store_ != nullptr; }
  /// The store's file, or empty.
  std::string storePath() const;
  /// The identifier written into the store when it was created, or empty.
  std::string storeIdentifier() const;

  /// The open store, for contexts.
  detail::SQLiteStore* store() const { return store_.get(); }

 private:
  ManagedObjectModelPtr model_;
  std::unique_ptr<detail::SQLiteStore> store_;
};

using PersistentStoreCoordinatorPtr = std::shared_ptr<PersistentStoreCoordinator>;

}  // namespace platform
