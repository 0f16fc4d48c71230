/*
 * Builds the object models of the two hit stores from nested dictionaries. attribute and entity
 * make the pieces, modelDescription and oldModelDescription combine them, and modelWithDescription
 * turns a description into entities and then into a model. ANLDataStore opens its files with these
 * models and reads and writes by the entity and attribute names used here, so a name has to change
 * in both places together.
 */
#include "analytics/ANLCoreDataUtil.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/ErrorCodes.h"
#include "platform/store/StoreError.h"

namespace {

using platform::AttributeType;
using platform::Dictionary;
using platform::Value;

// Without a value class the key is left out, not set to null; of the attributes described here,
// only the transformable one names a class.
Value attribute(const char* name, AttributeType type, bool indexed, bool optional, const char* valueClass = nullptr) {
  platform::DictionaryBuilder b;
  b.set("name", Value(name));
  b.set("attributeType", Value(static_cast<uint64_t>(type)));
  b.set("indexed", Value(indexed));
  b.set("optional", Value(optional));
  if (valueClass) b.set("attributeValueClassName", Value(valueClass));
  return Value(b.build());
}

Value entity(const char* name, platform::Array properties) {
  return Value(Dictionary{{"name", Value(name)}, {"properties", Value(std::move(properties))}});
}

}  // namespace

// ANLDataStore::fetchHits copies each attribute this model lists, so one added here appears in
// fetched hits without further code.
Dictionary ANLCoreDataUtil::modelDescription() {
  return Dictionary{
      {"entities", platform::Array{entity("ANLHit", {attribute("timestamp", AttributeType::Date, true, true),
                                                     attribute("parameters", AttributeType::Transformable, false, true,
                                                               "NSDictionary")})}}};
}

// A property row carries its value in "string" or "number", depending on the column written, so
// these two are optional while "name" and "anlVersion" are required. "parametersData" holds a
// keyed archive, which ANLDataStore::oldHitDescription decodes.
Dictionary ANLCoreDataUtil::oldModelDescription() {
  return Dictionary{
      {"entities", platform::Array{entity("ANLProperty", {attribute("name", AttributeType::String, true, false),
                                                          attribute("string", AttributeType::String, false, true),
                                                          attribute("number", AttributeType::Integer64, false, true),
                                                          attribute("anlVersion", AttributeType::String, true, false)}),
                                   entity("ANLHit", {attribute("timestamp", AttributeType::Date, true, false),
                                                     attribute("parametersData", AttributeType::Binary, false, false),
                                                     attribute("dispatchUrl", AttributeType::String, true, false),
                                                     attribute("anlVersion", AttributeType::String, true, false)})}}};
}

platform::ManagedObjectModelPtr ANLCoreDataUtil::model() { return modelWithDescription(modelDescription()); }

platform::ManagedObjectModelPtr ANLCoreDataUtil::oldModel() { return modelWithDescription(oldModelDescription()); }

std::optional<platform::EntityDescription> ANLCoreDataUtil::entityWithDescription(const Dictionary& description,
                                                                                  platform::ErrorPtr* error) {
  return platform::EntityDescription::withDescription(description, error);
}

// All or nothing: one malformed entity discards those already made. Errors about the list or a
// non-dictionary entry are made here; the others come from entityWithDescription or
// ManagedObjectModel::create.
platform::ManagedObjectModelPtr ANLCoreDataUtil::modelWithDescription(const Dictionary& description,
                                                                      platform::ErrorPtr* error) {
  const platform::Array* entities = description["entities"].asArray();
  if (!entities) {
    if (error)
      *error = platform::Error::make(std::string(platform::kCocoaErrorDomain), platform::kValidationValueError,
                                     "A model description needs a list of entities");
    return nullptr;
  }
  std::vector<platform::EntityDescription> list;
  list.reserve(entities->size());
  for (const Value& e : *entities) {
    const Dictionary* d = e.asDictionary();
    if (!d) {
      if (error)
        *error = platform::Error::make(std::string(platform::kCocoaErrorDomain), platform::kValidationValueError,
                                       "An entity description is not a dictionary");
      return nullptr;
    }
    auto made = entityWithDescription(*d, error);
    if (!made) return nullptr;
    list.push_back(std::move(*made));
  }
  return platform::ManagedObjectModel::create(std::move(list), error);
}
