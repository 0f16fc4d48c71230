/*
 * Checks the key, converts the value and stores it under that key. Nothing is added to the key
 * later, so callers must pass the full wire name, including its "&".
 */
#include "analytics/ANLEcommerceProductAction.h"

#include "analytics/ANLUtil.h"

ANLEcommerceProductAction& ANLEcommerceProductAction::setString(const platform::Value& value,
                                                                std::optional<std::string_view> key) {
  if (ANLFieldList::requireKey(key, "setString")) parameters_.set(*key, ANLUtil::valueForString(value));
  return *this;
}

ANLEcommerceProductAction& ANLEcommerceProductAction::setNumber(const platform::Value& value,
                                                                std::optional<std::string_view> key) {
  // The key is dereferenced only after requireKey accepts it; otherwise the stored fields stay as
  // they were.
  if (ANLFieldList::requireKey(key, "setNumber")) parameters_.set(*key, ANLUtil::valueForNumber(value));
  return *this;
}
