#pragma once
// Default containers shipped as a JSON object or a property-list dictionary:
// each top-level entry names a macro and gives its constant value (a text, a
// number, a boolean or a map of the same kinds). They become an expanded
// resource of constant macro calls ("_c"), one per entry, and no rules.

#include <string_view>

#include "platform/core/Value.h"
#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGPMessages.h"

class TGSerialization {
 public:
  /// Raises NamedException "NotSupportedException" ("Type %@ is not
  /// supported") for a list, a null, data, a date or any other object anywhere
  /// in it. Anything that is not a map gives an empty resource.
  static TGExpandedResourcePtr expandedResourceFromDeserializedObject(const platform::Value& object);
  /// The JSON text read (a top-level value that is no container accepted; a
  /// parse failure reads as nothing), then expandedResourceFromDeserializedObject.
  static TGExpandedResourcePtr expandResourceFromData(std::string_view json);
  /// TGTypes::objectToValue of deserializedObjectToNSObject.
  static TGPValuePtr deserializedObjectToValue(const platform::Value& object);
  /// Booleans become TGBooleans, maps are converted entry by entry, numbers
  /// and texts stay; anything else raises as above.
  static platform::Value deserializedObjectToNSObject(const platform::Value& object);
};
