/*
 * Works out how each entity of a new model is filled from an old one, and starts the move of a
 * store along such a mapping. Inference walks the destination model and looks up each name in the
 * source, so whatever exists only in the source gets no mapping. MigrationManager accepts mappings
 * made by hand too, and therefore checks every name against its two models before SQLiteStore does
 * the copying.
 */
#include "platform/store/Migration.h"

#include "platform/core/Format.h"
#include "platform/store/StoreError.h"
#include "platform/store/internal/SQLiteStore.h"

namespace platform {

std::shared_ptr<const MappingModel> MappingModel::inferredMappingModel(const ManagedObjectModel& source,
                                                                       const ManagedObjectModel& destination,
                                                                       ErrorPtr* error) {
  auto fail = [&](std::string description) -> std::shared_ptr<const MappingModel> {
    if (error) *error = Error::make(std::string(kCocoaErrorDomain), kInferredMappingModelError, std::move(description));
    return nullptr;
  };
  std::vector<EntityMapping> entities;
  for (const auto& to : destination.entities()) {
    EntityMapping em{to.name, std::nullopt, {}};
    const EntityDescription* from = source.entity(to.name);
    // Left empty for an entity that is new, in which case none of its properties gets a source
    // either.
    if (from) em.source = from->name;
    for (const auto& a : to.attributes) {
      AttributeMapping am{a.name, std::nullopt, a.defaultValue};
      const AttributeDescription* old = from ? from->attribute(a.name) : nullptr;
      if (old) {
        if (old->type != a.type)
          return fail(format("%@.%@ changes its type from %u to %u", to.name, a.name, static_cast<unsigned>(old->type),
                             static_cast<unsigned>(a.type)));
        // Old objects may hold nil here, and without a default nothing could replace it.
        if (old->optional && !a.optional && a.defaultValue.isNilOrNull())
          return fail(format("%@.%@ becomes mandatory without a default value", to.name, a.name));
        // Applies only when the entity already exists in the source, as its old objects would lack
        // the value. A wholly new entity has no objects to carry over, so its mandatory attributes
        // need no default.
        am.source = old->name;
      } else if (from && !a.optional && a.defaultValue.isNilOrNull()) {
        return fail(format("%@.%@ is new and mandatory without a default value", to.name, a.name));
      }
      em.attributes.push_back(std::move(am));
    }
    for (const auto& r : to.relationships) {
      const RelationshipDescription* old = from ? from->relationship(r.name) : nullptr;
      AttributeMapping am{r.name, std::nullopt, Value()};
      // A relationship never stops the inference: if its destination entity changed, the old
      // references would point to objects of another entity, so it starts as none.
      if (old && old->destinationEntity == r.destinationEntity) am.source = old->name;
      em.attributes.push_back(std::move(am));
    }
    entities.push_back(std::move(em));
  }
  return std::make_shared<const MappingModel>(std::move(entities));
}

MigrationManager::MigrationManager(ManagedObjectModelPtr sourceModel, ManagedObjectModelPtr destinationModel)
    : source_(std::move(sourceModel)), destination_(std::move(destinationModel)) {}

bool MigrationManager::migrateStore(const std::string& sourcePath, const MappingModel& mapping,
                                    const std::string& destinationPath, ErrorPtr* error) const {
  if (!source_ || !destination_) {
    if (error) *error = Error::make(std::string(kCocoaErrorDomain), kMigrationError, "The migration has no models");
    return false;
  }
  for (const auto& m : mapping.entityMappings()) {
    const EntityDescription* to = destination_->entity(m.destination);
    bool fits = to && (!m.source || source_->entity(*m.source));
    for (const auto& a : m.attributes) {
      // The order of the && terms guards the pointers: `to` is used only while `fits` holds, and
      // the source entity only when the mapping names one that was found. A property with a source
      // inside an entity without one does not fit.
      fits = fits && to->hasProperty(a.destination) &&
             (!a.source || (m.source && source_->entity(*m.source)->hasProperty(*a.source)));
    }
    if (!fits) {
      if (error)
        *error = Error::make(std::string(kCocoaErrorDomain), kMigrationError,
                             format("The mapping of %@ does not fit the migration's models", m.destination));
      return false;
    }
  }
  return detail::SQLiteStore::migrate(sourcePath, *source_, destinationPath, destination_, mapping, error);
}

}  // namespace platform
