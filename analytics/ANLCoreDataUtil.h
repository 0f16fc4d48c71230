#pragma once
// The object-store models of the hit store, described in code: the current
// store keeps hits ("ANLHit": "timestamp", "parameters"), the legacy store
// the hits of the earlier release and the persistent properties
// ("ANLProperty": "name", "string", "number", "anlVersion").
//
// A model is described as {"entities": [entity...]}, an entity as
// {"name": ..., "properties": [attribute...]}, an attribute as {"name": ...,
// "attributeType": code, "indexed": bool, "optional": bool} with
// "attributeValueClassName" for transformable attributes.

#include <optional>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/store/ManagedObjectModel.h"

class ANLCoreDataUtil {
 public:
  ANLCoreDataUtil() = delete;

  /// The current store's model, built anew on every call.
  static platform::ManagedObjectModelPtr model();
  /// The legacy store's model, built anew on every call.
  static platform::ManagedObjectModelPtr oldModel();

  static platform::Dictionary modelDescription();
  static platform::Dictionary oldModelDescription();

  /// A model from its description; nothing and an error when an entity or
  /// attribute is malformed.
  static platform::ManagedObjectModelPtr modelWithDescription(const platform::Dictionary& description,
                                                              platform::ErrorPtr* error = nullptr);
  /// One entity from its description.
  static std::optional<platform::EntityDescription> entityWithDescription(const platform::Dictionary& description,
                                                                          platform::ErrorPtr* error = nullptr);
};
