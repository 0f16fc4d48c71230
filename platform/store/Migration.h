#pragma once
// Moving a store written with one model to another model. A mapping is
// inferred from the two models: entities and attributes are matched by name
// and keep their values; an added attribute starts as nil or its default; a
// removed entity or attribute is dropped. Relationships are matched by name
// and destination entity and keep their references; others start as none. Nothing can be inferred when an
// attribute changes its type, or becomes mandatory without a default value.
//
//   auto mapping = MappingModel::inferredMappingModel(*previousModel, *model, &error);
//   MigrationManager manager(previousModel, model);
//   if (mapping && manager.migrateStore(storePath, *mapping, temporaryPath, &error)) ...
//
// Opening a store with kMigratePersistentStoresAutomaticallyOption and
// kInferMappingModelAutomaticallyOption does the same in place.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/store/ManagedObjectModel.h"

namespace platform {

class MappingModel {
 public:
  /// An attribute's or a relationship's values.
  struct AttributeMapping {
    std::string destination;
    /// The attribute whose values it takes; nothing for a new attribute.
    std::optional<std::string> source;
    /// For a new attribute, and for a source value that is nil where the destination is mandatory.
    Value defaultValue;
  };
  struct EntityMapping {
    std::string destination;
    /// The entity whose objects it takes; nothing for a new entity.
    std::optional<std::string> source;
    std::vector<AttributeMapping> attributes;
  };

  /// Nothing, and an error (kInferredMappingModelError), when the models do not allow it.
  static std::shared_ptr<const MappingModel> inferredMappingModel(const ManagedObjectModel& source,
                                                                  const ManagedObjectModel& destination,
                                                                  ErrorPtr* error = nullptr);

  const std::vector<EntityMapping>& entityMappings() const { return entities_; }

  explicit MappingModel(std::vector<EntityMapping> entities) : entities_(std::move(entities)) {}

 private:
  std::vector<EntityMapping> entities_;
};

class MigrationManager {
 public:
  MigrationManager(ManagedObjectModelPtr sourceModel, ManagedObjectModelPtr destinationModel);

  const ManagedObjectModelPtr& sourceModel() const { return source_; }
  const ManagedObjectModelPtr& destinationModel() const { return destination_; }

  /// Writes a new store at `destinationPath` (which must not exist, or be
  /// empty) holding the objects of the store at `sourcePath` with the same
  /// ids, as the mapping says. The source store is only read. Errors:
  /// kMigrationMissingSourceModelError when the source store was not written
  /// with the source model, kMigrationError for anything else (with the
  /// cause underneath); a failed migration leaves no destination file.
  [[nodiscard]] bool migrateStore(const std::string& sourcePath, const MappingModel& mapping,
                                  const std::string& destinationPath, ErrorPtr* error = nullptr) const;

 private:
  ManagedObjectModelPtr source_;
  ManagedObjectModelPtr destination_;
};

}  // namespace platform
