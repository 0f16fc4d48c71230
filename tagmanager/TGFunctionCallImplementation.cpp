/*
 * Checks a call's keys against the required ones; with none required, every call passes.
 */
#include "tagmanager/TGFunctionCallImplementation.h"

#include <algorithm>

bool TGFunctionCallImplementation::hasRequiredKeys(const TGParameterKeys& keys) const {
  // std::includes needs both ranges sorted alike, which the sets ensure.
  return std::includes(keys.begin(), keys.end(), requiredKeys_.begin(), requiredKeys_.end());
}

bool TGFunctionCallImplementation::hasRequiredKeys(const TGFunctionParameters& parameters) const {
  return std::all_of(requiredKeys_.begin(), requiredKeys_.end(),
                     [&](const std::string& key) { return parameters.contains(key); });
}
