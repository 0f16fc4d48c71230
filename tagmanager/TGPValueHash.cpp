/*
 * Hashes a value recursively: a leaf hashes its own content, a list, map or template folds the
 * hashes of its children in order, and the references flag enters last at each level.
 */
#include "tagmanager/TGPValueHash.h"

#include <string_view>

namespace {

uint64_t textHash(const std::string& text) { return std::hash<std::string_view>{}(text); }

uint64_t fold(uint64_t h, const google::protobuf::RepeatedPtrField<TGPValue>& values) {
  // Order counts: from 1, children hashing to 2 and 3 give (1 * 31 + 2) * 31 + 3 = 1026, while
  // swapped they give 1056.
  for (const TGPValue& item : values) h = h * 31 + TGPValueHash(item);
  return h;
}

}  // namespace

uint64_t TGPValueHash(const TGPValue& value) {
  uint64_t h = 1;
  switch (value.type()) {
    case TGPValue::String: h = textHash(value.string()) + 31; break;
    case TGPValue::List: h = fold(1, value.list_item()); break;
    // Keys and then values, as two runs continuing the same h.
    case TGPValue::Map: h = fold(fold(1, value.map_key()), value.map_value()); break;
    case TGPValue::MacroReference: h = textHash(value.macro_reference()) + 31; break;
    case TGPValue::FunctionId: h = textHash(value.function_id()) + 31; break;
    case TGPValue::Integer: h = static_cast<uint64_t>(value.integer()) + 31; break;
    case TGPValue::Template: h = fold(1, value.template_token()); break;
    case TGPValue::Boolean: h = value.boolean() ? 32 : 31; break;
    default: h = 1; break;
  }
  return h * 31 + (value.contains_references() ? 1 : 0);
}
