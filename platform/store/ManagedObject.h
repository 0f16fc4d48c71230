#pragma once
// Objects of an object store, read and written by key, and their ids.
//
//   auto hit = context->insertNewObject("TGHit");
//   if (!hit->setValue(Value(url), "dispatchURL", &error)) ...
//   Value when = hit->valueForKey("timestamp");
//
// An object belongs to the context that inserted or fetched it and is used on
// that context's thread or queue only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/core/Value.h"
#include "platform/store/ManagedObjectModel.h"

namespace platform {

namespace detail {
struct EntityBinding;
}

class ManagedObjectContext;

/// Names one object of one store for as long as the store exists: an
/// entity and the object's integer key. Two ids are equal when they name
/// the same object.
class ManagedObjectID final : public Object {
  PLATFORM_OBJECT(ManagedObjectID)

 public:
  ManagedObjectID(std::string storeIdentifier, std::string entityName, int64_t primaryKey)
      : storeIdentifier_(std::move(storeIdentifier)), entityName_(std::move(entityName)), primaryKey_(primaryKey) {}

  const std::string& storeIdentifier() const { return storeIdentifier_; }
  const std::string& entityName() const { return entityName_; }
  int64_t primaryKey() const { return primaryKey_; }

  /// "<x-store://STORE-IDENTIFIER/Entity/p42>"
  std::string description() const override;
  bool isEqual(const Object& other) const override;

 private:
  std::string storeIdentifier_;
  std::string entityName_;
  int64_t primaryKey_;
};

/// Immutable; shared so that it can stand in a Value (a hit dictionary's "objectID").
using ManagedObjectIDPtr = std::shared_ptr<ManagedObjectID>;

class ManagedObject final : public Object {
  PLATFORM_OBJECT(ManagedObject)

 public:
  const EntityDescription& entity() const;
  /// Its permanent id, from its insertion on.
  ManagedObjectIDPtr objectID() const;
  /// The context it belongs to; nothing once it was deleted and saved, its
  /// insertion rolled back, or its context destroyed.
  std::shared_ptr<ManagedObjectContext> managedObjectContext() const;

  /// Inserted and not saved yet.
  bool isInserted() const { return inserted_; }
  /// Changed and not saved yet.
  bool isUpdated() const { return updated_; }
  /// Deleted and not saved yet.
  bool isDeleted() const { return deleted_; }
  bool hasChanges() const { return inserted_ || updated_ || deleted_; }
  /// Its values are read from the store on first use.
  bool isFault() const { return fault_; }

  /// An attribute's value, or the object a relationship refers to (nil for
  /// none, or one deleted since); else the class's own keys ("objectID",
  /// "description"); else nil.
  Value valueForKey(std::string_view key) const override;
  /// Sets an attribute, converted to its kind (see coerceAttributeValue), or
  /// a relationship to an object of its destination entity in the same
  /// context (or nil). An unknown key or a value of the wrong kind changes
  /// nothing and is an error (kCocoaErrorDomain, kValidationValueError and
  /// its relatives).
  [[nodiscard]] bool setValue(const Value& value, std::string_view key, ErrorPtr* error = nullptr);

  std::string description() const override;

  ManagedObject(std::shared_ptr<const detail::EntityBinding> binding, ManagedObjectContext* context,
                int64_t primaryKey);

 private:
  friend class ManagedObjectContext;
  void fireFault() const;
  /// Puts the value in the column, noting the change.
  void assign(size_t column, Value value);
  Value relatedObject(const RelationshipDescription& relationship, const Value& key) const;
  int64_t primaryKey() const { return primaryKey_; }

  std::shared_ptr<const detail::EntityBinding> binding_;
  ManagedObjectContext* context_;  // cleared when the object leaves its context
  int64_t primaryKey_;
  mutable std::vector<Value> values_;
  std::vector<Value> committed_;  // while updated: the values as saved
  std::vector<uint8_t> changed_;  // while updated: 1 for each attribute set since the save
  mutable ManagedObjectIDPtr objectID_;
  mutable bool fault_ = false;
  bool inserted_ = false;
  bool updated_ = false;
  bool deleted_ = false;
};

using ManagedObjectPtr = std::shared_ptr<ManagedObject>;

}  // namespace platform
