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

bool ManagedObjectID::isEqual(const Object& other) const {
  auto o = dynamic_cast<const ManagedObjectID*>(&other);
  return o && o->primaryKey_ == primaryKey_ && o->entityName_ == entityName_ && o->storeIdentifier_ == storeIdentifier_;
}

ClassInfo& ManagedObject::staticClassInfo() {
  static ClassInfo info("ManagedObject", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.setGetter("objectID", [](const Object& o) { return Value(static_cast<const ManagedObject&>(o).objectID()); });
  });
  return info;
}

ManagedObject::ManagedObject(std::shared_ptr<const detail::EntityBinding> binding, ManagedObjectContext* context,
                             int64_t primaryKey)
    : binding_(std::move(binding)), context_(context), primaryKey_(primaryKey) {}

const EntityDescription& ManagedObject::entity() const { return *binding_->entity; }

ManagedObjectIDPtr ManagedObject::objectID() const {
  if (!objectID_)
    objectID_ = std::make_shared<ManagedObjectID>(binding_->storeIdentifier, binding_->entity->name, primaryKey_);
  return objectID_;
}

std::shared_ptr<ManagedObjectContext> ManagedObject::managedObjectContext() const {
  return context_ ? context_->shared_from_this() : nullptr;
}

void ManagedObject::fireFault() const {
  if (!fault_) return;
  fault_ = false;
  if (context_)
    context_->loadValues(*this);
  else
    values_.assign(binding_->entity->attributes.size(), Value());
}

Value ManagedObject::valueForKey(std::string_view key) const {
  const auto& attributes = binding_->entity->attributes;
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].name == key) {
      fireFault();
      return values_[i];
    }
  }
  return Object::valueForKey(key);
}

bool ManagedObject::setValue(const Value& value, std::string_view key, ErrorPtr* error) {
  const EntityDescription& e = *binding_->entity;
  auto index = e.attributeIndex(key);
  if (!index) {
    if (error)
      *error = Error::make(std::string(kCocoaErrorDomain), kValidationValueError,
                           format("The entity %@ has no attribute \"%@\".", e.name, std::string(key)));
    return false;
  }
  auto coerced = coerceAttributeValue(e.attributes[*index], value, error);
  if (!coerced) return false;
  fireFault();
  Value& slot = values_[*index];
  if (slot.kind() == coerced->kind() && slot == *coerced) return true;
  if (context_ && !inserted_) {
    if (!updated_) {
      committed_ = values_;
      changed_.assign(values_.size(), 0);
      updated_ = true;
      context_->noteChanged(*this);
    }
    changed_[*index] = 1;
  }
  slot = std::move(*coerced);
  return true;
}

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
