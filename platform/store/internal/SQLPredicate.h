#pragma once
// Predicates and sort orders as SQL over an entity's table. Constants become
// bound parameters; the text holds only quoted attribute names, operators
// and '?'. The translation keeps the evaluator's meaning exactly (nil, the
// NOT of a comparison with nil, LIKE's wildcards), so a fetch that merges
// stored rows with unsaved objects sees one answer.

#include <string>
#include <vector>

#include "platform/core/Value.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/store/internal/PredicateTree.h"

struct sqlite3;

namespace platform::detail {

/// "name" quoted as an SQL identifier.
std::string quoteIdentifier(std::string_view name);

/// The condition's SQL, appended to `sql`, its parameters appended to
/// `parameters`; false with `problem` set when the predicate does not fit
/// the entity (unknown key, key path, SELF, wrong value type) or is nested
/// deeper than SQLite parses (a run of NOTs counts as one or none, a chain
/// of ANDs or of ORs as one).
bool compilePredicate(const PredicateNode& node, const EntityDescription& entity, std::string& sql,
                      std::vector<Value>& parameters, std::string& problem);
/// The ORDER BY list (without the words), ending with the primary key.
bool compileSortDescriptors(const std::vector<SortDescriptor>& sort, const EntityDescription& entity, std::string& sql,
                            std::string& problem);

/// Registers the SQL function the translation uses on the connection.
bool registerPredicateFunctions(sqlite3* db);

/// How SQLite orders two values of one attribute: nil, numbers and dates,
/// texts, data.
int compareStoredValues(const Value& a, const Value& b);

}  // namespace platform::detail
