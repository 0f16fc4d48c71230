/*
 * Keeps a product's values under unnumbered suffixes and puts the number into the names only when
 * the product is built. The setters convert a value and store it; the two build methods walk the
 * same stored entries and leave them unchanged, so one product can be built under several numbers
 * or lists.
 */
#include "analytics/ANLEcommerceProduct.h"

#include "analytics/ANLEcommerceFields.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLUtil.h"

ANLEcommerceProduct& ANLEcommerceProduct::setString(const platform::Value& value, std::optional<std::string_view> key) {
  if (ANLFieldList::requireKey(key, "setString")) parameters_.set(*key, ANLUtil::valueForString(value));
  return *this;
}

ANLEcommerceProduct& ANLEcommerceProduct::setNumber(const platform::Value& value, std::optional<std::string_view> key) {
  if (ANLFieldList::requireKey(key, "setNumber")) parameters_.set(*key, ANLUtil::valueForNumber(value));
  return *this;
}

// The stored key keeps its "&", which is taken off at build time: dimension 3 of product 1 comes
// out as "&pr1cd3".
ANLEcommerceProduct& ANLEcommerceProduct::setCustomDimension(uint64_t index, const platform::Value& value) {
  return setString(value, ANLFields::customDimensionForIndex(index));
}

ANLEcommerceProduct& ANLEcommerceProduct::setCustomMetric(uint64_t index, const platform::Value& value) {
  return setNumber(value, ANLFields::customMetricForIndex(index));
}

platform::Dictionary ANLEcommerceProduct::buildWithIndex(uint64_t index) const {
  platform::DictionaryBuilder fields;
  for (const auto& [suffix, value] : parameters_.entries())
    fields.set(ANLEcommerceFields::productFieldForIndex(index, suffix), value);
  return fields.build();
}

platform::Dictionary ANLEcommerceProduct::buildWithListIndex(uint64_t listIndex, uint64_t index) const {
  // The list part is the same for every field, so it is made once before the loop. List 1 and
  // index 2 turn "nm" into "&il1pi2nm".
  const std::string list = ANLEcommerceFields::impressionListForIndex(listIndex);
  platform::DictionaryBuilder fields;
  for (const auto& [suffix, value] : parameters_.entries())
    fields.set(ANLEcommerceFields::productImpressionForList(list, index, suffix), value);
  return fields.build();
}
