/*
 * Computes hashes for values, going down through lists and maps, and for the key and value pairs
 * built on them, whose hash mixes both parts.
 */
#include "tagmanager/TGDataLayerPersistentStore.h"

#include <functional>

#include "tagmanager/TGBoolean.h"

size_t TGValueHash(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::Nil: return 0;
    case platform::Value::Kind::Null: return 0x9e3779b9;
    case platform::Value::Kind::Boolean:
    case platform::Value::Kind::Number:
      // Equal numbers of different kinds (1 and 1.0) have the same double.
      return std::hash<double>{}(value.asNumber()->doubleValue());
    case platform::Value::Kind::String: return std::hash<std::string_view>{}(*value.asString());
    case platform::Value::Kind::Data: return std::hash<std::string_view>{}(value.asData()->view());
    case platform::Value::Kind::Date: return std::hash<double>{}(value.asDate()->secondsSince1970());
    case platform::Value::Kind::Array: {
      // Order counts in a list: multiplying by 31 before each item makes [1, 2] and [2, 1] hash
      // differently.
      size_t h = value.asArray()->size();
      for (const platform::Value& item : *value.asArray()) h = h * 31 + TGValueHash(item);
      return h;
    }
    case platform::Value::Kind::Dictionary: {
      // Equal maps may list their keys in another order.
      size_t h = value.asDictionary()->size();
      // Addition gives the same sum in any order. Each item is mixed with its own key first, so
      // the hash depends on which key holds which value.
      for (const auto& [key, item] : *value.asDictionary())
        h += std::hash<std::string_view>{}(key) ^ (TGValueHash(item) * 0x9e3779b97f4a7c15ull);
      return h;
    }
    case platform::Value::Kind::Object:
      if (auto boolean = value.as<TGBoolean>()) return boolean->hash();
      // Other objects share one hash per class, which costs collisions but cannot separate equal
      // objects of the same class.
      return std::hash<std::string_view>{}(value.asObject()->className());
  }
  return 0;
}

size_t TGKeyValue::hash() const { return std::hash<std::string_view>{}(key_)*31 + TGValueHash(value_) * 7; }

std::string TGKeyValue::description() const { return "TGKeyValue(" + key_ + ", " + value_.description() + ")"; }
