#pragma once
// The numbered wire names of enhanced-ecommerce fields:
//
//   productFieldForIndex(2, "nm")                     → "&pr2nm"
//   productFieldForIndex(1, "&cd3")                   → "&pr1cd3"
//   productImpressionForList("&il1", 2, "id")         → "&il1pi2id"
//   promotionForIndex(1, "cr")                        → "&promo1cr"
//
// Indexes are printed as given; the hit builder counts from 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class ANLEcommerceFields {
 public:
  ANLEcommerceFields() = delete;

  /// The text without its first character when that is "&".
  static std::string_view stripAmpersandIfPresent(std::string_view text);
  /// "&pr<i><suffix>"; "&pr<i>" without a suffix.
  static std::string productFieldForIndex(uint64_t index, std::optional<std::string_view> suffix);
  /// "&il<l>".
  static std::string impressionListForIndex(uint64_t listIndex);
  /// "<list prefix>pi<i><suffix>".
  static std::string productImpressionForList(std::string_view listPrefix, uint64_t index, std::string_view suffix);
  /// "&promo<i><suffix>".
  static std::string promotionForIndex(uint64_t index, std::string_view suffix);
};
