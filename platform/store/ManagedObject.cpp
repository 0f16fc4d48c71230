/*
 * Reads and writes the values of store objects by key, loading them from the store late and
 * recording what was there before the first unsaved change. Values lie in one vector, attributes
 * first and relationships after them, and a relationship's column holds the integer key of the
 * object it refers to. Reads and writes go through fireFault, which has the context fill that
 * vector; writes end in assign, which tells the context about the change. The context pointer is
 * raw and becomes null once the object leaves its context, so the code tests it before use.
 */
#include "platform/store/ManagedObject.h"

#include "platform/core/Format.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/internal/SQLiteStore.h"

namespace platform {

ClassInfo& ManagedObjectID::staticClassInfo() {
  static ClassInfo info("ManagedObjectID", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("entityName", &ManagedObjectID::entityName);
    c.addKey("storeIdentifier", &ManagedObjectID::storeIdentifier);
  });
  return info;
}

std::string ManagedObjectID::description() const {
  return format("<x-store://%@/%@/p%lld>", storeIdentifier_, entityName_, static_cast<long long>(primaryKey_));
}

// An object of another class fails the cast and is unequal. The same key in another entity or
// store names another object, so all three parts must match.
bool ManagedObjectID::isEqual(const Object& other) const {
  auto o = dynamic_cast<const ManagedObjectID*>(&other);
  return o && o->primaryKey_ == primaryKey_ && o->entityName_ == entityName_ && o->storeIdentifier_ == storeIdentifier_;
}

ClassInfo& ManagedObject::staticClassInfo() {
  static ClassInfo info("ManagedObject", &Object::staticClassInfo(), [](ClassInfo& c) {
    // Reached through the fallback at the end of valueForKey, so an attribute or relationship
    // named "objectID" would hide it.
    c.setGetter("objectID", [](const Object& o) { return Value(static_cast<const ManagedObject&>(o).objectID()); });
  });
  return info;
}

ManagedObject::ManagedObject(std::shared_ptr<const detail::EntityBinding> binding, ManagedObjectContext* context,
                             int64_t primaryKey)
    : binding_(std::move(binding)), context_(context), primaryKey_(primaryKey) {}

const EntityDescription& ManagedObject::entity() const { return *binding_->entity; }

// Built on the first call and kept, so later calls return the same shared id.
ManagedObjectIDPtr ManagedObject::objectID() const {
  if (!objectID_)
    objectID_ = std::make_shared<ManagedObjectID>(binding_->storeIdentifier, binding_->entity->name, primaryKey_);
  return objectID_;
}

std::shared_ptr<ManagedObjectContext> ManagedObject::managedObjectContext() const {
  return context_ ? context_->shared_from_this() : nullptr;
}

// The flag is cleared before loading, so a row that cannot be read leaves nil values and is not
// tried again at the next access. Without a context nothing can be loaded, and the columns become
// nil to keep indexing valid.
void ManagedObject::fireFault() const {
  if (!fault_) return;
  fault_ = false;
  if (context_)
    context_->loadValues(*this);
  else
    values_.assign(binding_->columns.size(), Value());
}

Value ManagedObject::valueForKey(std::string_view key) const {
  const auto& attributes = binding_->entity->attributes;
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name == key) {
      fireFault();
      return values_[i];
    }
  }
  const auto& relationships = binding_->entity->relationships;
  for (size_t i = 0; i < relationships.size(); ++i) {
    if (relationships[i].name == key) {
      fireFault();
      // Relationship columns follow the attributes: with 3 attributes, relationship 1 is in column
      // 4.
      return relatedObject(relationships[i], values_[attributes.size() + i]);
    }
  }
  return Object::valueForKey(key);
}

// Looks the object up at each read, so a target deleted since, saved or not, reads as nil although
// the column still holds its key.
Value ManagedObject::relatedObject(const RelationshipDescription& relationship, const Value& key) const {
  const Number* number = key.asNumber();
  if (!number || !context_) return Value();
  auto object = context_->existingObjectWithID(
      ManagedObjectID(binding_->storeIdentifier, relationship.destinationEntity, number->int64Value()));
  if (!object || object->isDeleted()) return Value();
  return Value(std::shared_ptr<Object>(std::move(object)));
}

bool ManagedObject::setValue(const Value& value, std::string_view key, ErrorPtr* error) {
  const EntityDescription& e = *binding_->entity;
  if (auto r = e.relationshipIndex(key)) {
    const RelationshipDescription& relationship = e.relationships[*r];
    Value reference;
    if (!value.isNilOrNull()) {
      auto object = value.isObject() ? std::dynamic_pointer_cast<ManagedObject>(value.asObject()) : nullptr;
      // The column stores just an integer key, which means something only within one entity of one
      // store; hence the checks on entity, context and store.
      if (!object || object->entity().name != relationship.destinationEntity || object->context_ != context_ ||
          object->binding_->storeIdentifier != binding_->storeIdentifier) {
        if (error)
          *error = Error::make(std::string(kCocoaErrorDomain), kValidationValueError,
                               format("The relationship %@.%@ takes an object of %@ in the same context, not %@.",
                                      e.name, relationship.name, relationship.destinationEntity, value.description()));
        return false;
      }
      // An unsaved target works too, because a key is allocated at insertion.
      reference = Value(static_cast<long long>(object->primaryKey_));
    }
    assign(e.attributes.size() + *r, std::move(reference));
    return true;
  }
  auto index = e.attributeIndex(key);
  if (!index) {
    if (error)
      *error = Error::make(std::string(kCocoaErrorDomain), kValidationValueError,
                           format("The entity %@ has no attribute \"%@\".", e.name, std::string(key)));
    return false;
  }
  auto coerced = coerceAttributeValue(e.attributes[*index], value, error);
  if (!coerced) return false;
  assign(*index, std::move(*coerced));
  return true;
}

// Expects a value already checked and converted by setValue. The fault fires first because a
// fault's vector may still be empty, and because the copy taken below must hold the saved values.
void ManagedObject::assign(size_t column, Value value) {
  fireFault();
  Value& slot = values_[column];
  // Setting the same value again leaves the object unchanged; a different kind counts as a change
  // even if the two compare equal.
  if (slot.kind() == value.kind() && slot == value) return;
  // An inserted object has no saved state to return to and is already among the context's changes,
  // so it needs no copy.
  if (context_ && !inserted_) {
    if (!updated_) {
      committed_ = values_;
      changed_.assign(values_.size(), 0);
      updated_ = true;
      context_->noteChanged(*this);
    }
    changed_[column] = 1;
  }
  slot = std::move(value);
}

// Does not fire a fault, so printing an object never reads the store.
std::string ManagedObject::description() const {
  std::string text = format("<%@: %@", binding_->entity->name, objectID()->description());
  if (fault_) return text + " (fault)>";
  text += " {";
  const auto& attributes = binding_->entity->attributes;
  for (size_t i = 0; i < attributes.size(); ++i)
    text += format("%@%@ = %@", i ? "; " : "", attributes[i].name, values_[i].description());
  return text + "}>";
}

}  // namespace platform
