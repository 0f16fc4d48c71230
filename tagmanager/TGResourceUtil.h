#pragma once
// Resolves the indices of a container resource message into the expanded
// model, checking every one. A resource that breaks the format fails as a
// whole: the detail is logged at error level and a NamedException
// "InvalidResourceException" ("Resource is invalid") is raised, with nothing
// of the half-built model kept.
//
// Every value is expanded once, in index order; a value used in several places
// is one shared object where it is used as a whole (properties), and a copy
// inside each value that nests it. Values nest at most maxValueDepth() levels
// and a resource expands to at most maxExpandedNodes() value nodes in all, so
// a hostile resource (a chain of values, values doubling at every level) is
// refused instead of exhausting the stack or the memory.

#include <google/protobuf/arena.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tagmanager/TGExpandedResource.h"
#include "tagmanager/TGPMessages.h"

/// The state of one resource's value expansion. The expanded values live in
/// one arena that the last of them to go frees.
struct TGValueExpansion {
  explicit TGValueExpansion(size_t valueCount)
      : expandedValues(valueCount), pending(valueCount), depths(valueCount), nodes(valueCount) {}

  /// A new empty value in the arena, held by a pointer that keeps the arena alive.
  TGPValuePtr makeValue(TGPValue** value);

  std::shared_ptr<google::protobuf::Arena> arena = std::make_shared<google::protobuf::Arena>();
  /// The resource when the caller shares it: texts, numbers, booleans and
  /// function ids are then used in place instead of copied.
  std::shared_ptr<const TGPResource> owner;
  /// Index to expanded value, nullptr until expanded.
  std::vector<TGPValuePtr> expandedValues;
  /// The indices being expanded on the current path, in path order, and a flag per index.
  std::vector<uint64_t> pendingExpansions;
  std::vector<uint8_t> pending;
  /// Per expanded index: its nesting depth (1 for a leaf) and its number of value nodes.
  std::vector<uint32_t> depths;
  std::vector<uint64_t> nodes;
  uint64_t totalNodes = 0;
};

class TGResourceUtil {
 public:
  static constexpr uint32_t maxValueDepth() { return 100; }
  static constexpr uint64_t maxExpandedNodes() { return 1'000'000; }

  /// The expanded resource; raises "InvalidResourceException" for a broken one.
  static TGExpandedResourcePtr expandResource(const TGPResource& resource);
  /// The same, keeping the message alive for the values it uses in place.
  static TGExpandedResourcePtr expandResource(std::shared_ptr<const TGPResource> resource);

  /// The expansion of the value at `index` (expanding what it refers to first).
  static TGPValuePtr expandIthValue(uint64_t index, const TGPResource& resource, TGValueExpansion& expansion);
  /// The call with its properties resolved by name and "push_after_evaluate" moved out.
  static TGExpandedFunctionCallPtr expandFunctionCall(const TGPFunctionCall& call, const TGPResource& resource,
                                                      const std::vector<TGPValuePtr>& expandedValues);
  /// The rule with its predicate, tag and macro indices resolved in the expanded lists.
  static TGExpandedRulePtr expandRule(const TGPRule& rule, const TGExpandedFunctionCalls& tags,
                                      const TGExpandedFunctionCalls& macros, const TGExpandedFunctionCalls& predicates);

  /// A new value of the same type and escaping list, references marked when
  /// the source has them set; nothing else is carried over.
  static TGPValue valueBuilderBasedOnValue(const TGPValue& value);
  /// The same into an empty value.
  static void basedOnValue(const TGPValue& value, TGPValue& builder);
  /// The value's serving extension; raises when it has none.
  static const TGPServingValue& servingValue(const TGPValue& value);

  /// The element at the index; raises "Index out of bounds detected: %lu in %@" past the end.
  template <class List>
  static const auto& objectWithBoundsCheck(const List& list, uint64_t index, std::string_view listName) {
    if (index >= static_cast<uint64_t>(list.size())) throwOutOfBounds(index, listName);
    return list[static_cast<int>(index)];
  }
  /// A message index widened with its sign, as the messages show it (-1 is 18446744073709551615).
  static uint64_t widen(int32_t index) { return static_cast<uint64_t>(static_cast<int64_t>(index)); }

  /// Logs the message at error level and raises "InvalidResourceException".
  [[noreturn]] static void logAndThrow(const std::string& message);

 private:
  [[noreturn]] static void throwOutOfBounds(uint64_t index, std::string_view listName);
};
