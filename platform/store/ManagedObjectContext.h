#pragma once
// A scratch pad of objects over a store: insert, change and delete objects,
// fetch and count them, and save every change at once or roll them back.
//
//   auto context = ManagedObjectContext::create(coordinator);
//   auto hit = context->insertNewObject("TGHit", &error);
//   ...
//   auto hits = context->executeFetchRequest({.entityName = "TGHit", .sortDescriptors = {{"timestamp", true}}},
//   &error); if (context->hasChanges() && !context->save(&error)) ...
//
// A context and its objects are confined to one thread or serial queue: use
// them from there only. Saves write every change as it is in the context
// (in-memory changes win over what the file holds).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/PersistentStoreCoordinator.h"

namespace platform {

class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
 public:
  static std::shared_ptr<ManagedObjectContext> create(PersistentStoreCoordinatorPtr coordinator);
  ~ManagedObjectContext();
  ManagedObjectContext(const ManagedObjectContext&) = delete;
  ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

  const PersistentStoreCoordinatorPtr& persistentStoreCoordinator() const { return coordinator_; }

  /// A new object of the entity, with the attributes' default values and its
  /// permanent id; nothing (kStoreOperationError) for an unknown entity or
  /// without a store.
  ManagedObjectPtr insertNewObject(std::string_view entityName, ErrorPtr* error = nullptr);
  /// Marks the object deleted (an inserted one simply leaves the context).
  void deleteObject(const ManagedObjectPtr& object);
  /// Deletes every object of the entity, unsaved ones included.
  [[nodiscard]] bool deleteAllObjects(std::string_view entityName, ErrorPtr* error = nullptr);

  bool hasChanges() const { return !changed_.empty(); }
  /// Checks the changed objects (kValidationMissingMandatoryPropertyError for
  /// a mandatory attribute without a value) and writes all changes in one
  /// transaction. On failure nothing is written and the context keeps its
  /// changes. Without changes it succeeds at once.
  [[nodiscard]] bool save(ErrorPtr* error = nullptr);
  /// Forgets every unsaved change: inserted objects leave, changed ones get
  /// their saved values back, deleted ones stay.
  void rollback();

  /// The objects the request selects, in its order; nothing and an error
  /// (kStoreFetchError, or the file's own trouble) when it cannot be run.
  std::optional<std::vector<ManagedObjectPtr>> executeFetchRequest(const FetchRequest& request,
                                                                   ErrorPtr* error = nullptr);
  /// The same objects as dictionaries of their attributes' values (nil ones left out).
  std::optional<std::vector<Dictionary>> executeDictionaryFetchRequest(const FetchRequest& request,
                                                                       ErrorPtr* error = nullptr);
  /// The same objects' ids.
  std::optional<std::vector<ManagedObjectIDPtr>> executeObjectIDFetchRequest(const FetchRequest& request,
                                                                             ErrorPtr* error = nullptr);
  /// How many objects the request would give (its limit included).
  std::optional<uint64_t> countForFetchRequest(const FetchRequest& request, ErrorPtr* error = nullptr);

  /// The object the id names (its unsaved state if it is in the context);
  /// nothing and kObjectReferentialIntegrityError when the store has no such
  /// object (deleted and saved, or another store's id).
  ManagedObjectPtr existingObjectWithID(const ManagedObjectID& objectID, ErrorPtr* error = nullptr);

 private:
  friend class ManagedObject;
  explicit ManagedObjectContext(PersistentStoreCoordinatorPtr coordinator);

  ManagedObjectPtr registered(size_t entity, int64_t primaryKey) const;
  void registerObject(const ManagedObjectPtr& object);
  void unregister(const ManagedObject& object);
  void noteChanged(ManagedObject& object);
  bool hasPendingChanges(size_t entity, size_t* changedStored) const;
  std::optional<size_t> entityIndex(std::string_view name, ErrorPtr* error, long code) const;
  std::optional<std::vector<ManagedObjectPtr>> fetch(const FetchRequest& request, bool values, ErrorPtr* error);
  void loadValues(const ManagedObject& object) const;

  PersistentStoreCoordinatorPtr coordinator_;
  // Every object of the context by entity and key; unchanged ones are held
  // weakly, so fetched objects nobody keeps are released.
  std::vector<std::unordered_map<int64_t, std::weak_ptr<ManagedObject>>> registered_;
  size_t sweepAt_ = 1024;
  // The objects with unsaved changes, held until they are saved or rolled back.
  std::unordered_map<const ManagedObject*, ManagedObjectPtr> changed_;
};

using ManagedObjectContextPtr = std::shared_ptr<ManagedObjectContext>;

}  // namespace platform
