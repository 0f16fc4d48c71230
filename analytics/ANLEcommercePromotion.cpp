/*
 * Stores a promotion's values under short suffixes and numbers them only in buildWithIndex, which
 * leaves the promotion unchanged, so it can be built again under another number.
 */
#include "analytics/ANLEcommercePromotion.h"

#include "analytics/ANLEcommerceFields.h"
#include "analytics/ANLUtil.h"

ANLEcommercePromotion& ANLEcommercePromotion::setString(const platform::Value& value,
                                                        std::optional<std::string_view> key) {
  if (ANLFieldList::requireKey(key, "setString")) parameters_.set(*key, ANLUtil::valueForString(value));
  return *this;
}

// Index 2 turns "nm" into "&promo2nm".
platform::Dictionary ANLEcommercePromotion::buildWithIndex(uint64_t index) const {
  platform::DictionaryBuilder fields;
  for (const auto& [suffix, value] : parameters_.entries())
    fields.set(ANLEcommerceFields::promotionForIndex(index, suffix), value);
  return fields.build();
}
