#pragma once
// A promotion of an enhanced-ecommerce hit; its fields are numbered when the
// hit is built (the first promotion's creative goes out as "&promo1cr").
// Values are kept as given (a number stays a number and is sent as its
// decimal text); nil becomes the null object, which is never sent.

#include <cstdint>
#include <optional>
#include <string_view>

#include "analytics/internal/ANLFieldList.h"
#include "platform/core/Value.h"

class ANLEcommercePromotion {
 public:
  /// Stores the value under the key; a missing key only logs a warning.
  ANLEcommercePromotion& setString(const platform::Value& value, std::optional<std::string_view> key);

  ANLEcommercePromotion& setId(const platform::Value& value) { return setString(value, "id"); }
  ANLEcommercePromotion& setName(const platform::Value& value) { return setString(value, "nm"); }
  ANLEcommercePromotion& setCreative(const platform::Value& value) { return setString(value, "cr"); }
  ANLEcommercePromotion& setPosition(const platform::Value& value) { return setString(value, "ps"); }

  platform::Dictionary parameters() const { return parameters_.dictionary(); }
  void setParameters(const platform::Dictionary& parameters) { parameters_.assign(parameters); }

  /// The fields as promotion number `index`.
  platform::Dictionary buildWithIndex(uint64_t index) const;

 private:
  ANLFieldList parameters_;
};
