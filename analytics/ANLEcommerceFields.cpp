/*
 * Builds the numbered field names by joining a prefix, the index in decimal and a suffix that
 * loses one leading "&", so that a suffix such as "&cd3" puts no second "&" inside the name.
 */
#include "analytics/ANLEcommerceFields.h"

// Returns a view into the caller's text, so that text must outlive the result. Only one "&" goes:
// "&&x" gives "&x".
std::string_view ANLEcommerceFields::stripAmpersandIfPresent(std::string_view text) {
  if (!text.empty() && text.front() == '&') text.remove_prefix(1);
  return text;
}

std::string ANLEcommerceFields::productFieldForIndex(uint64_t index, std::optional<std::string_view> suffix) {
  std::string field = "&pr" + std::to_string(index);
  if (suffix) field += stripAmpersandIfPresent(*suffix);
  return field;
}

std::string ANLEcommerceFields::impressionListForIndex(uint64_t listIndex) { return "&il" + std::to_string(listIndex); }

// The prefix brings its own "&", as impressionListForIndex makes it: "&il1", 2 and "&cd3" give
// "&il1pi2cd3".
std::string ANLEcommerceFields::productImpressionForList(std::string_view listPrefix, uint64_t index,
                                                         std::string_view suffix) {
  std::string field(listPrefix);
  field += "pi";
  field += std::to_string(index);
  field += stripAmpersandIfPresent(suffix);
  return field;
}

std::string ANLEcommerceFields::promotionForIndex(uint64_t index, std::string_view suffix) {
  std::string field = "&promo" + std::to_string(index);
  field += stripAmpersandIfPresent(suffix);
  return field;
}
