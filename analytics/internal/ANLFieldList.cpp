/*
 * Checks a setter's key and warns of a missing one when there is a shared logger.
 */
#include "analytics/internal/ANLFieldList.h"

#include "analytics/ANL.h"

bool ANLFieldList::requireKey(const std::optional<std::string_view>& key, std::string_view setter) {
  if (key) return true;
  if (auto logger = ANL::sharedLogger()) logger->warning(std::string("nil key not allowed in ").append(setter));
  return false;
}
