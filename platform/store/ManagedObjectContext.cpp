/*
 * Keeps one object per stored row while that object is alive, collects unsaved changes, and merges
 * them into what the store returns. Objects are registered weakly by entity and key, while
 * changed_ holds the unsaved ones strongly until a save, a rollback or, for an insertion, its
 * deletion. Fetches and counts let the store select rows, then replace the rows of changed objects
 * by judging those objects in memory. Saving validates first, hands the store one sorted list of
 * changes, and resets the objects' flags only after the store has succeeded. An object that leaves
 * is unregistered and loses its context pointer.
 */
#include "platform/store/ManagedObjectContext.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/store/StoreError.h"
#include "platform/store/internal/SQLPredicate.h"
#include "platform/store/internal/SQLiteStore.h"

namespace platform {

namespace {

ErrorPtr contextError(long code, std::string description) {
  return Error::make(std::string(kCocoaErrorDomain), code, std::move(description));
}

}  // namespace

// The constructor is private, so std::make_shared cannot be used. Shared ownership is required
// because objects call shared_from_this on their context.
std::shared_ptr<ManagedObjectContext> ManagedObjectContext::create(PersistentStoreCoordinatorPtr coordinator) {
  return std::shared_ptr<ManagedObjectContext>(new ManagedObjectContext(std::move(coordinator)));
}

// Makes one map per entity of the model, at the entity's index. Without a model there are none, so
// callers resolve the entity through entityIndex before they touch the maps.
ManagedObjectContext::ManagedObjectContext(PersistentStoreCoordinatorPtr coordinator)
    : coordinator_(std::move(coordinator)) {
  if (coordinator_ && coordinator_->managedObjectModel())
    registered_.resize(coordinator_->managedObjectModel()->entities().size());
}

// Callers may hold objects longer than the context lives. Clearing their raw pointers makes them
// behave as objects without a context instead of reaching into freed memory.
ManagedObjectContext::~ManagedObjectContext() {
  for (auto& map : registered_)
    for (auto& [key, weak] : map)
      if (auto object = weak.lock()) object->context_ = nullptr;
  for (auto& [raw, object] : changed_) object->context_ = nullptr;
}

// Success also means that the coordinator and its store exist, which is why callers then use
// coordinator_->store() without a test. The code passed in is reported for an unknown name; a
// missing store gives kStoreOperationError.
std::optional<size_t> ManagedObjectContext::entityIndex(std::string_view name, ErrorPtr* error, long code) const {
  detail::SQLiteStore* store = coordinator_ ? coordinator_->store() : nullptr;
  if (!store) {
    if (error) *error = contextError(kStoreOperationError, "The context's coordinator has no store");
    return std::nullopt;
  }
  auto index = coordinator_->managedObjectModel()->entityIndex(name);
  if (!index && error) *error = contextError(code, format("The model has no entity named \"%@\"", std::string(name)));
  return index;
}

// Gives null both for a key never seen and for an object since released; callers treat the two
// alike and make a new object.
ManagedObjectPtr ManagedObjectContext::registered(size_t entity, int64_t primaryKey) const {
  const auto& map = registered_[entity];
  auto it = map.find(primaryKey);
  return it == map.end() ? nullptr : it->second.lock();
}

void ManagedObjectContext::registerObject(const ManagedObjectPtr& object) {
  auto& map = registered_[object->binding_->index];
  map[object->primaryKey_] = object;
  // Released objects leave expired entries behind, swept out once a map reaches the threshold.
  // Doubling the size keeps sweeps rare: if 700 of 1024 entries survive, the next sweep comes at
  // 1400; if 300 survive, at 1024 again. The threshold is shared by the maps of all entities.
  if (map.size() >= sweepAt_) {
    std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
    sweepAt_ = std::max<size_t>(1024, map.size() * 2);
  }
}

// Must accompany clearing the object's context pointer; otherwise a later fetch of that key could
// hand out an object that no longer belongs here.
void ManagedObjectContext::unregister(const ManagedObject& object) {
  registered_[object.binding_->index].erase(object.primaryKey_);
}

// Holds the object strongly, so a change is not lost when the caller drops its last reference. An
// object already noted, such as a deleted one, is left as it is.
void ManagedObjectContext::noteChanged(ManagedObject& object) {
  changed_.emplace(&object, std::static_pointer_cast<ManagedObject>(object.shared_from_this()));
}

// Reading by key has no way to report an error, so a missing row or a failed read gives nil in
// every column.
void ManagedObjectContext::loadValues(const ManagedObject& object) const {
  detail::SQLiteStore* store = coordinator_->store();
  if (!store || !store->loadRow(object.binding_->index, object.primaryKey_, object.values_, nullptr))
    object.values_.assign(object.binding_->columns.size(), Value());
}

ManagedObjectPtr ManagedObjectContext::insertNewObject(std::string_view entityName, ErrorPtr* error) {
  auto index = entityIndex(entityName, error, kStoreOperationError);
  if (!index) return nullptr;
  detail::SQLiteStore* store = coordinator_->store();
  // The key is taken from the store now, not at the save, so the object's id is permanent and
  // other objects can refer to it at once.
  auto object = std::make_shared<ManagedObject>(store->bindings()[*index], this, store->allocatePrimaryKey(*index));
  object->values_ = object->binding_->defaults;
  object->inserted_ = true;
  registerObject(object);
  changed_.emplace(object.get(), object);
  return object;
}

// Does nothing for null, for an object of another context, or for one that has already left.
void ManagedObjectContext::deleteObject(const ManagedObjectPtr& object) {
  if (!object || object->context_ != this) return;
  // The store has never seen this object, so there is nothing to delete there; it leaves the
  // context at once and a later save does not mention it.
  if (object->inserted_) {
    unregister(*object);
    object->inserted_ = false;
    object->context_ = nullptr;
    changed_.erase(object.get());
    return;
  }
  if (object->deleted_) return;
  object->deleted_ = true;
  // Has no effect if the object is already here because of an earlier change.
  changed_.emplace(object.get(), object);
}

bool ManagedObjectContext::deleteAllObjects(std::string_view entityName, ErrorPtr* error) {
  // Values are not needed to mark objects deleted, so they are not asked for. Pending changes
  // count by default, which brings in unsaved insertions and skips objects already marked deleted.
  FetchRequest request{.entityName = std::string(entityName), .includesPropertyValues = false};
  auto objects = executeFetchRequest(request, error);
  if (!objects) return false;
  for (const auto& object : *objects) deleteObject(object);
  return true;
}

bool ManagedObjectContext::save(ErrorPtr* error) {
  if (changed_.empty()) return true;
  detail::SQLiteStore* store = coordinator_ ? coordinator_->store() : nullptr;
  if (!store) {
    if (error) *error = contextError(kStoreOperationError, "The context's coordinator has no store to save to");
    return false;
  }
  std::vector<ManagedObject*> objects;
  objects.reserve(changed_.size());
  for (auto& [raw, object] : changed_) objects.push_back(object.get());
  // Deletions go first, then insertions, then updates, and within these by entity and key. The map
  // is keyed by address, so without sorting the order of writes would vary from run to run. An
  // object both changed and deleted ranks as deleted.
  auto rank = [](const ManagedObject* o) { return o->deleted_ ? 0 : o->inserted_ ? 1 : 2; };
  std::sort(objects.begin(), objects.end(), [&](const ManagedObject* a, const ManagedObject* b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a->binding_->index != b->binding_->index) return a->binding_->index < b->binding_->index;
    return a->primaryKey_ < b->primaryKey_;
  });

  std::vector<detail::StoreChange> changes;
  changes.reserve(objects.size());
  for (ManagedObject* o : objects) {
    // Deleted objects skip the check: their values are not to be kept, and one that is still a
    // fault may have none loaded. The others were inserted or assigned to, so their values are
    // present and can be indexed.
    if (!o->deleted_) {
      const auto& attributes = o->binding_->entity->attributes;
      for (size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].optional || !o->values_[i].isNil()) continue;
        if (error) {
          DictionaryBuilder info;
          info.set(std::string(Error::kLocalizedDescriptionKey),
                   Value(format("%@ is a required value of %@.", attributes[i].name, o->binding_->entity->name)));
          info.set(std::string(kValidationKeyErrorKey), Value(attributes[i].name));
          info.set(std::string(kValidationObjectErrorKey), Value(changed_.at(o)));
          *error = Error::make(std::string(kCocoaErrorDomain), kValidationMissingMandatoryPropertyError, info.build());
        }
        return false;
      }
    }
    using Kind = detail::StoreChange::Kind;
    Kind kind = o->deleted_ ? Kind::Delete : o->inserted_ ? Kind::Insert : Kind::Update;
    // The change points into the object's own vectors, so these must not be altered until the
    // store's save returns.
    changes.push_back({kind, o->binding_->index, o->primaryKey_, &o->values_, &o->changed_});
  }
  // Returning here, before any flag is reset, keeps the changes pending so that the save can be
  // tried again.
  if (!store->save(changes, error)) return false;

  // The raw pointers stay valid through this loop because changed_ still owns the objects; it must
  // be cleared last.
  for (ManagedObject* o : objects) {
    if (o->deleted_) {
      unregister(*o);
      o->context_ = nullptr;
      o->deleted_ = false;
    }
    o->inserted_ = o->updated_ = false;
    o->committed_.clear();
    o->changed_.clear();
  }
  changed_.clear();
  return true;
}

// Inserted objects leave the context; the rest return to their stored state and stay registered.
void ManagedObjectContext::rollback() {
  for (auto& [raw, o] : changed_) {
    if (o->inserted_) {
      unregister(*o);
      o->context_ = nullptr;
      o->inserted_ = false;
      continue;
    }
    // Only an updated object has a committed copy. One that was merely deleted keeps its values,
    // since moving an empty vector in would leave nothing to index.
    if (o->updated_) o->values_ = std::move(o->committed_);
    o->updated_ = o->deleted_ = false;
    o->committed_.clear();
    o->changed_.clear();
  }
  changed_.clear();
}

// Also counts the pending objects that have a stored row, meaning updated or deleted ones but not
// insertions. That is how many rows fetch may have to set aside.
bool ManagedObjectContext::hasPendingChanges(size_t entity, size_t* changedStored) const {
  bool any = false;
  size_t stored = 0;
  for (const auto& [raw, o] : changed_) {
    if (o->binding_->index != entity) continue;
    any = true;
    if (!o->inserted_) ++stored;
  }
  if (changedStored) *changedStored = stored;
  return any;
}

// Runs the request in the store, maps rows to objects, and, if the entity has pending changes,
// adds the matching changed objects, sorts again and applies the limit again.
std::optional<std::vector<ManagedObjectPtr>> ManagedObjectContext::fetch(const FetchRequest& request, bool values,
                                                                         ErrorPtr* error) {
  auto index = entityIndex(request.entityName, error, kStoreFetchError);
  if (!index) return std::nullopt;
  detail::SQLiteStore* store = coordinator_->store();
  const auto& binding = store->bindings()[*index];
  size_t changedStored = 0;
  bool pending = request.includesPendingChanges && hasPendingChanges(*index, &changedStored);

  // Stored rows whose objects were changed or deleted here are set aside and
  // the context's own objects judged in memory instead: ask for enough more
  // rows that the limit still fills.
  detail::SelectQuery query{*index, request.predicate.get(), &request.sortDescriptors, request.fetchLimit,
                            values || pending};
  // With a limit of 40 and 3 changed or deleted objects, 43 rows are requested. At most 3 are set
  // aside, so 40 can still come from the store before the changed objects are added.
  if (pending && query.limit) query.limit += changedStored;

  std::vector<ManagedObjectPtr> results;
  bool ok = store->select(
      query,
      [&](int64_t pk, std::vector<Value>* row) {
        // Reusing the registered object keeps one object per row, so two fetches never give rival
        // copies with different changes.
        if (auto object = registered(*index, pk)) {
          if (pending && (object->deleted_ || object->updated_)) return;
          // An unchanged object takes the row's values, which refreshes it and ends its fault. An
          // updated one, reached here when pending changes are excluded, keeps its unsaved values.
          if (row && !object->updated_) {
            object->values_ = std::move(*row);
            object->fault_ = false;
          }
          results.push_back(std::move(object));
          return;
        }
        auto object = std::make_shared<ManagedObject>(binding, this, pk);
        if (row)
          object->values_ = std::move(*row);
        else
          object->fault_ = true;
        registerObject(object);
        results.push_back(std::move(object));
      },
      error);
  if (!ok) return std::nullopt;
  if (!pending) return results;

  // The store judged these objects by their saved values, so the predicate is applied again to the
  // values they have now. A changed object may thus enter or drop out of the result.
  for (const auto& [raw, object] : changed_) {
    if (object->binding_->index != *index || object->deleted_) continue;
    if (!request.predicate || request.predicate->evaluateWithObject(Value(object))) results.push_back(object);
  }
  std::vector<size_t> keys;
  for (const auto& d : request.sortDescriptors) keys.push_back(*binding->entity->attributeIndex(d.key));
  std::stable_sort(results.begin(), results.end(), [&](const ManagedObjectPtr& a, const ManagedObjectPtr& b) {
    // A fault may have no values to index, so both are loaded before comparing.
    a->fireFault();
    b->fireFault();
    for (size_t k = 0; k < keys.size(); ++k) {
      int c = detail::compareStoredValues(a->values_[keys[k]], b->values_[keys[k]]);
      if (c) return request.sortDescriptors[k].ascending ? c < 0 : c > 0;
    }
    // Equal objects follow their keys, in ascending order even when the descriptors are
    // descending.
    return a->primaryKey_ < b->primaryKey_;
  });
  // Stored and pending objects together may exceed the limit, and cutting is right only after
  // sorting them together.
  if (request.fetchLimit && results.size() > request.fetchLimit) results.resize(request.fetchLimit);
  return results;
}

std::optional<std::vector<ManagedObjectPtr>> ManagedObjectContext::executeFetchRequest(const FetchRequest& request,
                                                                                       ErrorPtr* error) {
  return fetch(request, request.includesPropertyValues, error);
}

std::optional<std::vector<Dictionary>> ManagedObjectContext::executeDictionaryFetchRequest(const FetchRequest& request,
                                                                                           ErrorPtr* error) {
  // Asks for values whatever includesPropertyValues says, since the dictionaries are made of them.
  auto objects = fetch(request, true, error);
  if (!objects) return std::nullopt;
  std::vector<Dictionary> results;
  results.reserve(objects->size());
  for (const auto& o : *objects) {
    o->fireFault();
    DictionaryBuilder b;
    const auto& attributes = o->binding_->entity->attributes;
    // Covers attributes only; relationships are left out, and a missing key means nil.
    for (size_t i = 0; i < attributes.size(); ++i)
      if (!o->values_[i].isNil()) b.set(attributes[i].name, o->values_[i]);
    results.push_back(b.build());
  }
  return results;
}

std::optional<std::vector<ManagedObjectIDPtr>> ManagedObjectContext::executeObjectIDFetchRequest(
    const FetchRequest& request, ErrorPtr* error) {
  // Ids need no values, so rows are read in full only when pending changes call for it.
  auto objects = fetch(request, false, error);
  if (!objects) return std::nullopt;
  std::vector<ManagedObjectIDPtr> results;
  results.reserve(objects->size());
  for (const auto& o : *objects) results.push_back(o->objectID());
  return results;
}

std::optional<uint64_t> ManagedObjectContext::countForFetchRequest(const FetchRequest& request, ErrorPtr* error) {
  auto index = entityIndex(request.entityName, error, kStoreFetchError);
  if (!index) return std::nullopt;
  detail::SQLiteStore* store = coordinator_->store();
  uint64_t count = 0;
  if (request.includesPendingChanges && hasPendingChanges(*index, nullptr)) {
    // Stored rows count unless their objects changed or went here; those,
    // and the inserted ones, count as the context has them.
    detail::SelectQuery query{*index, request.predicate.get(), nullptr, 0, false};
    bool ok = store->select(
        query,
        [&](int64_t pk, std::vector<Value>*) {
          auto object = registered(*index, pk);
          // Changed objects are held strongly, so a row without a live registered object is
          // certainly unchanged here. If 50 rows match and 3 of them are changed, 47 count here;
          // one changed object that still matches and 2 matching insertions make it 50.
          if (!object || !(object->deleted_ || object->updated_)) ++count;
        },
        error);
    if (!ok) return std::nullopt;
    for (const auto& [raw, object] : changed_) {
      if (object->binding_->index != *index || object->deleted_) continue;
      if (!request.predicate || request.predicate->evaluateWithObject(Value(object))) ++count;
    }
  } else {
    auto stored = store->count(*index, request.predicate.get(), error);
    if (!stored) return std::nullopt;
    count = *stored;
  }
  // Applied last, to the combined number: 50 matches with a limit of 40 give 40.
  if (request.fetchLimit) count = std::min<uint64_t>(count, request.fetchLimit);
  return count;
}

// Prefers the registered object to the store's row, so unsaved changes show. An object marked
// deleted but not yet saved is still returned, and callers who mind must test isDeleted, as
// relatedObject does.
ManagedObjectPtr ManagedObjectContext::existingObjectWithID(const ManagedObjectID& objectID, ErrorPtr* error) {
  auto index = entityIndex(objectID.entityName(), error, kObjectReferentialIntegrityError);
  if (!index) return nullptr;
  detail::SQLiteStore* store = coordinator_->store();
  auto gone = [&]() -> ManagedObjectPtr {
    if (error)
      *error = contextError(kObjectReferentialIntegrityError,
                            format("The object %@ does not exist in this store", objectID.description()));
    return nullptr;
  };
  // Keys are meaningful within one store only; without this test another store's id could match an
  // unrelated row.
  if (objectID.storeIdentifier() != store->identifier()) return gone();
  if (auto object = registered(*index, objectID.primaryKey())) {
    object->fireFault();
    return object;
  }
  std::vector<Value> values;
  ErrorPtr loadError;
  if (!store->loadRow(*index, objectID.primaryKey(), values, &loadError)) {
    // A failed load with an error means the store could not be read, and that error is passed on.
    // Without one the row simply does not exist.
    if (loadError) {
      if (error) *error = loadError;
      return nullptr;
    }
    return gone();
  }
  auto object = std::make_shared<ManagedObject>(store->bindings()[*index], this, objectID.primaryKey());
  object->values_ = std::move(values);
  registerObject(object);
  return object;
}

}  // namespace platform
