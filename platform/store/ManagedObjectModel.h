#pragma once
// The schema of an object store: entities with typed attributes, described
// in code or from the map-and-list description form.
//
//   auto model = ManagedObjectModel::create({
//       {.name = "TGHit",
//        .attributes = {{.name = "dispatchURL", .type = AttributeType::String, .optional = false, .indexed = true},
//                       {.name = "timestamp", .type = AttributeType::Date, .optional = false, .indexed = true},
//                       {.name = "retryCount", .type = AttributeType::Integer16}},
//        .managedObjectClassName = "TGHit"}},
//       &error);
//
// The description form: {"entities": [{"name": "ANLHit", "managedObjectClassName": "ANLHit",
// "properties": [{"name": "timestamp", "attributeType": 900, "indexed": YES, "optional": YES}, ...]}]},
// with "defaultValue" and, for transformable attributes, "attributeValueClassName" as further
// attribute keys. A to-one relationship is a property {"name": "start", "destinationEntity": "Cabin"}.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

/// Attribute types, numbered with the platform's attribute type codes.
enum class AttributeType : uint32_t {
  Integer16 = 100,
  Integer32 = 200,
  Integer64 = 300,
  Double = 500,
  String = 700,
  Boolean = 800,
  Date = 900,
  Binary = 1000,
  /// Any value the ValueCodec keeps (null, numbers, texts, data, dates, arrays, dictionaries).
  Transformable = 1800,
};

struct AttributeDescription {
  /// A letter, then letters, digits and underscores.
  std::string name = {};
  AttributeType type = AttributeType::String;
  /// A mandatory attribute must have a value when its object is saved.
  bool optional = true;
  bool indexed = false;
  /// Given to each new object; nil for none.
  Value defaultValue = {};
  /// For transformable attributes, the class the model names for the value (kept, not checked).
  std::string valueClassName = {};

  /// From an attribute map; an unknown key or a value of the wrong kind is an error.
  static std::optional<AttributeDescription> withDescription(const Dictionary& description, ErrorPtr* error = nullptr);
  Dictionary toDescription() const;
};

/// A to-one relationship: an object refers to at most one object of the
/// destination entity in the same store, or to none. A reference to an object
/// that has since been deleted reads as none.
struct RelationshipDescription {
  /// A letter, then letters, digits and underscores; unique among the entity's properties.
  std::string name = {};
  std::string destinationEntity = {};

  static std::optional<RelationshipDescription> withDescription(const Dictionary& description,
                                                                ErrorPtr* error = nullptr);
  Dictionary toDescription() const;
};

struct EntityDescription {
  /// A letter, then letters, digits and underscores.
  std::string name = {};
  std::vector<AttributeDescription> attributes = {};
  /// The class the model names for the entity's objects (kept; every object is a ManagedObject).
  std::string managedObjectClassName = {};

  std::vector<RelationshipDescription> relationships = {};

  const AttributeDescription* attribute(std::string_view name) const;
  /// The attribute's position in `attributes`.
  std::optional<size_t> attributeIndex(std::string_view name) const;
  const RelationshipDescription* relationship(std::string_view name) const;
  std::optional<size_t> relationshipIndex(std::string_view name) const;
  /// An attribute or a relationship of that name.
  bool hasProperty(std::string_view name) const { return attribute(name) || relationship(name); }
  /// What each object keeps and the store writes, in order: the attributes,
  /// then for each relationship the key of the object it refers to (a 64-bit
  /// integer, nil for none).
  std::vector<AttributeDescription> storedColumns() const;

  static std::optional<EntityDescription> withDescription(const Dictionary& description, ErrorPtr* error = nullptr);
  Dictionary toDescription() const;
};

class ManagedObjectModel;
using ManagedObjectModelPtr = std::shared_ptr<const ManagedObjectModel>;

/// An immutable model; share it freely.
class ManagedObjectModel {
 public:
  /// Checks the names (valid and unique), the types and the default values;
  /// nothing and an error (kCocoaErrorDomain, kValidationValueError) when one is wrong.
  static ManagedObjectModelPtr create(std::vector<EntityDescription> entities, ErrorPtr* error = nullptr);
  /// From the description form; the same checks.
  static ManagedObjectModelPtr withDescription(const Dictionary& description, ErrorPtr* error = nullptr);

  const std::vector<EntityDescription>& entities() const { return entities_; }
  const EntityDescription* entity(std::string_view name) const;
  std::optional<size_t> entityIndex(std::string_view name) const;
  /// The description form of the model.
  Dictionary toDescription() const;

  /// Whether a store written with `other` can be read with this model as it
  /// is: the same entities with the same attributes of the same types and
  /// optionality, and the same relationships. Indexes and default values may differ.
  bool isCompatible(const ManagedObjectModel& other) const;

  explicit ManagedObjectModel(std::vector<EntityDescription> entities) : entities_(std::move(entities)) {}

 private:
  std::vector<EntityDescription> entities_;
};

/// How the values of an attribute are read, as the store keeps them: the
/// value converted to the attribute's kind (integers of its width, doubles,
/// booleans, texts, dates, data; any encodable value for transformable), or
/// an error (kValidationValueError, kValidationNumberTooLargeError, ...)
/// naming the attribute. The null object counts as nil, except for
/// transformable attributes, which keep it.
std::optional<Value> coerceAttributeValue(const AttributeDescription& attribute, const Value& value,
                                          ErrorPtr* error = nullptr);

}  // namespace platform
