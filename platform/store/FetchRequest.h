#pragma once
// What to fetch from an object store: an entity, an optional predicate,
// the order, a limit, and whether unsaved changes of the context count.
//
//   FetchRequest request{.entityName = "TGHit",
//                        .predicate = Predicate::predicateWithFormat("%K <= %@", {"timestamp", cutoff}),
//                        .sortDescriptors = {{"timestamp", true}},
//                        .fetchLimit = 40};

#include <cstddef>
#include <string>
#include <vector>

#include "platform/store/Predicate.h"

namespace platform {

/// Orders by one attribute. Values of an attribute order as the store
/// keeps them: nil first, then numbers (dates as numbers) or texts by their
/// bytes or data by its bytes; descending reverses all of it.
struct SortDescriptor {
  std::string key = {};
  bool ascending = true;
};

struct FetchRequest {
  std::string entityName = {};
  /// Nothing: every object of the entity.
  PredicatePtr predicate = nullptr;
  /// Ties, and requests without order, come in the order the objects were inserted.
  std::vector<SortDescriptor> sortDescriptors = {};
  /// 0: no limit.
  size_t fetchLimit = 0;
  /// Objects inserted, changed or deleted in the context and not saved yet
  /// count as they are in the context (deleted ones not at all).
  bool includesPendingChanges = true;
  /// Off: objects come as faults whose values are read on first use.
  bool includesPropertyValues = true;
};

}  // namespace platform
