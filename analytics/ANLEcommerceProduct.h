#pragma once
// A product of an enhanced-ecommerce hit: its fields under short suffixes,
// numbered when the hit is built (the second product's name goes out as
// "&pr2nm", within impression list 1 as "&il1pi2nm").
//
//   auto product = std::make_shared<ANLEcommerceProduct>();
//   product->setId("T-1044").setName("Hyttetur").setPrice(249.5).setCustomDimension(3, "vinter");
//
// Texts are kept as given (nil becomes the null object); numbers become their
// decimal text (nil or anything else becomes the null object). The null
// object is never sent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "analytics/internal/ANLFieldList.h"
#include "platform/core/Value.h"

class ANLEcommerceProduct {
 public:
  /// Stores the value under the key; a missing key only logs a warning.
  ANLEcommerceProduct& setString(const platform::Value& value, std::optional<std::string_view> key);
  ANLEcommerceProduct& setNumber(const platform::Value& value, std::optional<std::string_view> key);

  ANLEcommerceProduct& setId(const platform::Value& value) { return setString(value, "id"); }
  ANLEcommerceProduct& setName(const platform::Value& value) { return setString(value, "nm"); }
  ANLEcommerceProduct& setBrand(const platform::Value& value) { return setString(value, "br"); }
  ANLEcommerceProduct& setCategory(const platform::Value& value) { return setString(value, "ca"); }
  ANLEcommerceProduct& setVariant(const platform::Value& value) { return setString(value, "va"); }
  ANLEcommerceProduct& setPrice(const platform::Value& value) { return setNumber(value, "pr"); }
  ANLEcommerceProduct& setQuantity(const platform::Value& value) { return setNumber(value, "qt"); }
  ANLEcommerceProduct& setCouponCode(const platform::Value& value) { return setString(value, "cc"); }
  ANLEcommerceProduct& setPosition(const platform::Value& value) { return setNumber(value, "ps"); }
  /// Under "&cd<index>".
  ANLEcommerceProduct& setCustomDimension(uint64_t index, const platform::Value& value);
  /// Under "&cm<index>".
  ANLEcommerceProduct& setCustomMetric(uint64_t index, const platform::Value& value);

  platform::Dictionary parameters() const { return parameters_.dictionary(); }
  void setParameters(const platform::Dictionary& parameters) { parameters_.assign(parameters); }

  /// The fields as product number `index`.
  platform::Dictionary buildWithIndex(uint64_t index) const;
  /// The fields as product number `index` of impression list `listIndex`.
  platform::Dictionary buildWithListIndex(uint64_t listIndex, uint64_t index) const;

 private:
  ANLFieldList parameters_;
};
