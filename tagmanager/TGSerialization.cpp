/*
 * Turns JSON text into an expanded container resource in which each entry of the top-level object
 * becomes a constant macro. Parsed data is first normalised to the kinds accepted here, then
 * converted to a TGPValue, whose map entries are written out as function calls. Each step hands
 * its result to the next, and unsupported kinds stop the work with an exception.
 */
#include "tagmanager/TGSerialization.h"

#include "json/JsonParser.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "tagmanager/TGMacros.h"
#include "tagmanager/TGTypes.h"

namespace {

std::string className(const platform::Value& object) {
  if (object.isArray()) return "Array";
  if (object.isNull()) return "Null";
  if (object.isData()) return "Data";
  if (object.isDate()) return "Date";
  if (object.isObject()) return object.asObject()->className();
  return "Value";
}

}  // namespace

// Recurses through dictionary values, so an unsupported kind at any depth fails the whole
// conversion. Lists are among these: {"a":[1]} throws, naming "Array". Nil passes through as nil.
platform::Value TGSerialization::deserializedObjectToNSObject(const platform::Value& object) {
  if (object.isNil()) return {};
  if (object.isDictionary()) {
    platform::DictionaryBuilder builder;
    const platform::Dictionary& map = *object.asDictionary();
    builder.reserve(map.size());
    for (const auto& [key, value] : map) builder.set(key, deserializedObjectToNSObject(value));
    return platform::Value(builder.build());
  }
  if (object.isNumber()) {
    // Booleans are numbers too, so this test must come before the plain return or they would go on
    // unwrapped.
    const platform::Number& number = *object.asNumber();
    if (number.isBool()) return platform::Value(TGBoolean::booleanWithBool(number.boolValue()));
    return object;
  }
  if (object.isString()) return object;
  throw platform::NamedException("NotSupportedException",
                                 platform::format("Type %@ is not supported", className(object)));
}

TGPValuePtr TGSerialization::deserializedObjectToValue(const platform::Value& object) {
  return TGTypes::objectToValue(deserializedObjectToNSObject(object));
}

TGExpandedResourcePtr TGSerialization::expandedResourceFromDeserializedObject(const platform::Value& object) {
  TGPValuePtr value = deserializedObjectToValue(object);
  TGExpandedResourceBuilder builder;
  static const TGPValuePtr constantFunction = TGTypes::functionIdToValue(TGConstantMacro::functionId());
  // Keys and values are parallel, paired by index: {"a":1} gives one call with instance name "a"
  // and value 1.
  for (int i = 0; i < value->map_value_size(); ++i) {
    TGExpandedFunctionCallBuilder call;
    call.addPropertyWithValue(std::make_shared<TGPValue>(value->map_key(i)), TGExpandedFunctionCall::instanceNameKey());
    call.addPropertyWithValue(constantFunction, TGExpandedFunctionCall::functionKey());
    call.addPropertyWithValue(std::make_shared<TGPValue>(value->map_value(i)), TGConstantMacro::valueKey());
    builder.addMacro(call.build());
  }
  return builder.build();
}

TGExpandedResourcePtr TGSerialization::expandResourceFromData(std::string_view json) {
  // The parser reads containers only; a lone value is read as the one item of a list.
  std::string wrapped;
  wrapped.reserve(json.size() + 2);
  wrapped.append("[").append(json).append("]");
  JsonParser parser;
  platform::Value list = parser.objectWithString(wrapped);
  // Exactly one item is required: "1,2" becomes [1,2] and empty text becomes [], and both go on as
  // nil.
  platform::Value object = list.isArray() && list.asArray()->size() == 1 ? list[size_t{0}] : platform::Value();
  return expandedResourceFromDeserializedObject(object);
}
