/*
 * Turns a container resource message, in which values, calls and rules refer to each other by list
 * index, into a model linked by pointers. expandResource hands over to expand, which runs
 * expandIthValue over the whole value list, then builds the tag, predicate and macro calls from
 * the finished values, and last the rules from those calls. One TGValueExpansion carries the
 * results, the current path and the size counts through the recursion. A bad index, an unfit value
 * or a passed limit ends in logAndThrow, which abandons the whole expansion.
 */
#include "tagmanager/TGResourceUtil.h"

#include <algorithm>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Value.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"

namespace {

std::string describePending(const std::vector<uint64_t>& pending) {
  platform::ArrayBuilder builder;
  for (uint64_t index : pending) builder.add(platform::Value(index));
  return platform::Value(builder.build()).description();
}

/// Expands each index of `indices` and appends a copy to `field`; raises the
/// result's depth and node count in `depth` and `nodes`. The parts are all
/// expanded, and the sizes checked, before anything is copied.
template <class Field>
void expandInto(const google::protobuf::RepeatedField<int32_t>& indices, Field* field, const TGPResource& resource,
                TGValueExpansion& expansion, uint64_t index, uint32_t& depth, uint64_t& nodes) {
  std::vector<const TGPValue*> items;
  items.reserve(static_cast<size_t>(indices.size()));
  for (int32_t part : indices) {
    uint64_t i = TGResourceUtil::widen(part);
    // The raw pointer stays valid because expandIthValue has stored its result in expandedValues.
    // That call also checks i, so it must come before depths[i] and nodes[i] are read.
    items.push_back(TGResourceUtil::expandIthValue(i, resource, expansion).get());
    depth = std::max(depth, expansion.depths[i] + 1);
    // A part counts in full at each use, since each use is a copy. With value 0 a leaf, value 1 =
    // [0, 0] has 1 + 1 + 1 = 3 nodes and value 2 = [1, 1] has 1 + 3 + 3 = 7.
    nodes += expansion.nodes[i];
  }
  // Parts finished earlier are no longer on the pending path, so the path length in expandIthValue
  // does not show how deep they are. If each list nests the value just before it, value 100 gets
  // depth 101 and is refused here, although the path holds one entry.
  if (depth > TGResourceUtil::maxValueDepth())
    TGResourceUtil::logAndThrow(platform::format("Value nesting deeper than %u levels at value reference %lu",
                                                 TGResourceUtil::maxValueDepth(), index));
  // totalNodes covers the finished values and nodes the one being built, so their sum is held to
  // the limit.
  if (expansion.totalNodes + nodes > TGResourceUtil::maxExpandedNodes())
    TGResourceUtil::logAndThrow(platform::format("Expanded values larger than %lu value nodes at value reference %lu",
                                                 TGResourceUtil::maxExpandedNodes(), index));
  field->Reserve(indices.size());
  for (const TGPValue* item : items) *field->Add() = *item;
}

}  // namespace

// The detail goes to the log alone; the exception has one fixed name and text, so a caller cannot
// tell the cases apart.
void TGResourceUtil::logAndThrow(const std::string& message) {
  TGLog::error(message);
  throw platform::NamedException("InvalidResourceException", "Resource is invalid");
}

void TGResourceUtil::throwOutOfBounds(uint64_t index, std::string_view listName) {
  logAndThrow(platform::format("Index out of bounds detected: %lu in %@", index, listName));
}

TGPValue TGResourceUtil::valueBuilderBasedOnValue(const TGPValue& value) {
  TGPValue builder;
  basedOnValue(value, builder);
  return builder;
}

void TGResourceUtil::basedOnValue(const TGPValue& value, TGPValue& builder) {
  builder.set_type(value.type());
  builder.mutable_escaping()->CopyFrom(value.escaping());
  if (value.contains_references()) builder.set_contains_references(true);
}

TGPValuePtr TGValueExpansion::makeValue(TGPValue** value) {
  *value = google::protobuf::Arena::CreateMessage<TGPValue>(arena.get());
  // An aliasing pointer: it points at the value but shares ownership of the arena, so holding one
  // value keeps the whole arena in memory. The raw pointer handed out is for filling the value in,
  // as TGPValuePtr gives read access only.
  return {arena, *value};
}

const TGPServingValue& TGResourceUtil::servingValue(const TGPValue& value) {
  if (!value.HasExtension(TGPServingValue::ext)) logAndThrow("Expected a ServingValue and didn't get one");
  return value.GetExtension(TGPServingValue::ext);
}

TGPValuePtr TGResourceUtil::expandIthValue(uint64_t index, const TGPResource& resource, TGValueExpansion& expansion) {
  auto& pending = expansion.pendingExpansions;
  // This test comes before the bounds check, hence its own comparison with the list size. A value
  // on the current path has no result yet, so without the flag value 3 = [3] would recurse up to
  // the depth limit.
  if (index < expansion.pending.size() && expansion.pending[index])
    logAndThrow(platform::format("Value cycle detected.  Current value reference: %lu.  Previous value references: %@.",
                                 index, describePending(pending)));
  const TGPValue& value = objectWithBoundsCheck(resource.value(), index, "value");
  if (expansion.expandedValues[index]) return expansion.expandedValues[index];
  // Caps the recursion itself: 100 indices may be on the path, and the next unexpanded one is
  // refused.
  if (pending.size() >= maxValueDepth())
    logAndThrow(platform::format("Value nesting deeper than %u levels at value reference %lu", maxValueDepth(), index));

  pending.push_back(index);
  expansion.pending[index] = 1;
  uint32_t depth = 1;
  uint64_t nodes = 1;
  TGPValuePtr result;
  switch (value.type()) {
    case TGPValue::String:
    case TGPValue::FunctionId:
    case TGPValue::Integer:
    case TGPValue::Boolean: {
      // With an owner, the result points into the shared message and keeps it alive. Without one,
      // the message may go before the model does, so the value is copied into the arena.
      if (expansion.owner) {
        result = TGPValuePtr(expansion.owner, &value);
        break;
      }
      TGPValue* copy = nullptr;
      result = expansion.makeValue(&copy);
      *copy = value;
      break;
    }
    case TGPValue::List: {
      TGPValue* builder = nullptr;
      result = expansion.makeValue(&builder);
      basedOnValue(value, *builder);
      expandInto(servingValue(value).list_item(), builder->mutable_list_item(), resource, expansion, index, depth,
                 nodes);
      break;
    }
    case TGPValue::Map: {
      TGPValue* builder = nullptr;
      result = expansion.makeValue(&builder);
      basedOnValue(value, *builder);
      const TGPServingValue& serving = servingValue(value);
      if (serving.map_key_size() != serving.map_value_size())
        logAndThrow(platform::format("Uneven map keys (%lu) and map values (%lu)",
                                     static_cast<uint64_t>(serving.map_key_size()),
                                     static_cast<uint64_t>(serving.map_value_size())));
      expandInto(serving.map_key(), builder->mutable_map_key(), resource, expansion, index, depth, nodes);
      // Goes on from the depth and nodes that the keys left, so the limits apply to the map as a
      // whole.
      expandInto(serving.map_value(), builder->mutable_map_value(), resource, expansion, index, depth, nodes);
      break;
    }
    case TGPValue::MacroReference: {
      TGPValue* builder = nullptr;
      result = expansion.makeValue(&builder);
      basedOnValue(value, *builder);
      const TGPServingValue& serving = servingValue(value);
      if (!serving.has_macro_name_reference()) logAndThrow("Missing macro name reference");
      // The name is itself a value reached by index, so it passes the same cycle and bounds
      // checks. One that is not a string is turned into text below, as macros are looked up by
      // text.
      TGPValuePtr name = expandIthValue(widen(serving.macro_name_reference()), resource, expansion);
      if (name->type() == TGPValue::String && name->has_string())
        builder->set_macro_reference(name->string());
      else
        builder->set_macro_reference(std::string(TGTypes::valueToString(name.get()).stringView()));
      break;
    }
    case TGPValue::Template: {
      TGPValue* builder = nullptr;
      result = expansion.makeValue(&builder);
      basedOnValue(value, *builder);
      expandInto(servingValue(value).template_token(), builder->mutable_template_token(), resource, expansion, index,
                 depth, nodes);
      break;
    }
    case TGPValue::TagReference: TGLog::warning("Tag type of TagReference shouldn't be present"); [[fallthrough]];
    default: logAndThrow(platform::format("Invalid value: %@", value.ShortDebugString()));
  }

  // Recorded only once the value is complete. The nested calls have taken their own entries off
  // the path by now, so pop_back removes this index.
  expansion.totalNodes += nodes;
  expansion.depths[index] = depth;
  expansion.nodes[index] = nodes;
  expansion.expandedValues[index] = result;
  pending.pop_back();
  expansion.pending[index] = 0;
  return result;
}

// Follows two steps of indices: a property with key 5 and value 7 becomes the name key[5] with the
// value expandedValues[7]. The values must be expanded already, because an empty slot would pass
// the bounds check as a null pointer.
TGExpandedFunctionCallPtr TGResourceUtil::expandFunctionCall(const TGPFunctionCall& call, const TGPResource& resource,
                                                             const std::vector<TGPValuePtr>& expandedValues) {
  TGExpandedFunctionCallBuilder builder;
  for (int32_t propertyIndex : call.property()) {
    const TGPProperty& property = objectWithBoundsCheck(resource.property(), widen(propertyIndex), "properties");
    const std::string& name = objectWithBoundsCheck(resource.key(), widen(property.key()), "keys");
    const TGPValuePtr& value = objectWithBoundsCheck(expandedValues, widen(property.value()), "values");
    // Kept out of the properties so that the implementation does not get it as a parameter; the
    // runtime pushes it to the data layer once the macro is worked out.
    if (name == TGExpandedFunctionCall::pushAfterEvaluateKey())
      builder.setPushAfterEvaluate(value);
    else
      builder.addPropertyWithValue(value, name);
  }
  return builder.build();
}

// The lists must keep the order of the message, as the position is the index. The rule is given
// the same call objects that the lists hold, which lets the runtime compare calls by address.
TGExpandedRulePtr TGResourceUtil::expandRule(const TGPRule& rule, const TGExpandedFunctionCalls& tags,
                                             const TGExpandedFunctionCalls& macros,
                                             const TGExpandedFunctionCalls& predicates) {
  TGExpandedRuleBuilder builder;
  for (int32_t i : rule.positive_predicate())
    builder.addPositivePredicate(objectWithBoundsCheck(predicates, widen(i), "predicates"));
  for (int32_t i : rule.negative_predicate())
    builder.addNegativePredicate(objectWithBoundsCheck(predicates, widen(i), "predicates"));
  for (int32_t i : rule.add_tag()) builder.addAddTag(objectWithBoundsCheck(tags, widen(i), "tags"));
  for (int32_t i : rule.remove_tag()) builder.addRemoveTag(objectWithBoundsCheck(tags, widen(i), "tags"));
  for (int32_t i : rule.add_macro()) builder.addAddMacro(objectWithBoundsCheck(macros, widen(i), "macros"));
  for (int32_t i : rule.remove_macro()) builder.addRemoveMacro(objectWithBoundsCheck(macros, widen(i), "macros"));
  return builder.build();
}

namespace {

TGExpandedResourcePtr expand(const TGPResource& resource, std::shared_ptr<const TGPResource> owner) {
  TGValueExpansion expansion(static_cast<size_t>(resource.value_size()));
  expansion.owner = std::move(owner);
  // Values already reached through an earlier one return at once; the loop makes sure that
  // unreferenced ones are expanded, and so checked, too.
  for (uint64_t i = 0; i < expansion.expandedValues.size(); ++i) {
    TGResourceUtil::expandIthValue(i, resource, expansion);
  }
  const auto& values = expansion.expandedValues;

  auto expandCalls = [&](const google::protobuf::RepeatedPtrField<TGPFunctionCall>& calls) {
    TGExpandedFunctionCalls expanded;
    expanded.reserve(static_cast<size_t>(calls.size()));
    for (const TGPFunctionCall& call : calls)
      expanded.push_back(TGResourceUtil::expandFunctionCall(call, resource, values));
    return expanded;
  };
  // Tags and predicates enter the model only through the rules that use them, while macros are
  // also added on their own, since a macro can serve as a default without a rule.
  TGExpandedFunctionCalls tags = expandCalls(resource.tag());
  TGExpandedFunctionCalls predicates = expandCalls(resource.predicate());
  TGExpandedResourceBuilder builder;
  TGExpandedFunctionCalls macros = expandCalls(resource.macro());
  for (const auto& macro : macros) builder.addMacro(macro);
  for (const TGPRule& rule : resource.rule())
    builder.addRule(TGResourceUtil::expandRule(rule, tags, macros, predicates));
  builder.setVersion(resource.version());
  builder.setResourceFormatVersion(resource.resource_format_version());
  return builder.build();
}

}  // namespace

TGExpandedResourcePtr TGResourceUtil::expandResource(const TGPResource& resource) { return expand(resource, nullptr); }

TGExpandedResourcePtr TGResourceUtil::expandResource(std::shared_ptr<const TGPResource> resource) {
  // Bound before the move, so that emptying the pointer cannot come ahead of reading it. It must
  // not be null; expand then holds it while it reads the message.
  const TGPResource& message = *resource;
  return expand(message, std::move(resource));
}
