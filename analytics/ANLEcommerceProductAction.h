/*
 * Collects the fields of one product action through setters that each fix a wire key and choose
 * between text and number conversion. They all end in setString or setNumber, which return the
 * same object so that calls can be chained. build() then hands out the stored fields without
 * numbering them.
 */
#pragma once
// The product action of an enhanced-ecommerce hit, kept under full wire
// names ("&pa", "&ti", ...).
//
//   auto action = std::make_shared<ANLEcommerceProductAction>();
//   action->setAction(kANLPAPurchase).setTransactionId("T-77").setRevenue(1499);

#include <optional>
#include <string_view>

#include "analytics/internal/ANLFieldList.h"
#include "platform/core/Value.h"

/// Values of "&pa".
inline constexpr std::string_view kANLPADetail = "detail";
inline constexpr std::string_view kANLPAClick = "click";
inline constexpr std::string_view kANLPAAdd = "add";
inline constexpr std::string_view kANLPARemove = "remove";
inline constexpr std::string_view kANLPACheckout = "checkout";
inline constexpr std::string_view kANLPACheckoutOption = "checkout_option";
inline constexpr std::string_view kANLPAPurchase = "purchase";
inline constexpr std::string_view kANLPARefund = "refund";

class ANLEcommerceProductAction {
 public:
  /// Stores the value (texts as given, numbers as their decimal text); a
  /// missing key only logs a warning.
  ANLEcommerceProductAction& setString(const platform::Value& value, std::optional<std::string_view> key);
  // Text passed here becomes the null object even if it reads as a number, so pass 1499 and not
  // "1499".
  ANLEcommerceProductAction& setNumber(const platform::Value& value, std::optional<std::string_view> key);

  // The value is not checked here against the kANLPA constants.
  ANLEcommerceProductAction& setAction(const platform::Value& value) { return setString(value, "&pa"); }
  // ANLDictionaryBuilder's transaction hits use the same "&ti", "&ta", "&tr", "&tt" and "&ts". Its
  // build() adds the action's fields after the hit's own, so the action's values win.
  ANLEcommerceProductAction& setTransactionId(const platform::Value& value) { return setString(value, "&ti"); }
  ANLEcommerceProductAction& setAffiliation(const platform::Value& value) { return setString(value, "&ta"); }
  ANLEcommerceProductAction& setRevenue(const platform::Value& value) { return setNumber(value, "&tr"); }
  ANLEcommerceProductAction& setTax(const platform::Value& value) { return setNumber(value, "&tt"); }
  ANLEcommerceProductAction& setShipping(const platform::Value& value) { return setNumber(value, "&ts"); }
  // Applies to the action as a whole; a product's own coupon is kept under "cc" and goes out
  // numbered, as in "&pr1cc".
  ANLEcommerceProductAction& setCouponCode(const platform::Value& value) { return setString(value, "&tcc"); }
  ANLEcommerceProductAction& setCheckoutStep(const platform::Value& value) { return setNumber(value, "&cos"); }
  ANLEcommerceProductAction& setCheckoutOption(const platform::Value& value) { return setString(value, "&col"); }
  ANLEcommerceProductAction& setProductActionList(const platform::Value& value) { return setString(value, "&pal"); }
  ANLEcommerceProductAction& setProductListSource(const platform::Value& value) { return setString(value, "&pls"); }

  platform::Dictionary parameters() const { return parameters_.dictionary(); }
  // Bypasses the conversion in setString and setNumber, so the keys should already be full wire
  // names and the numbers already text.
  void setParameters(const platform::Dictionary& parameters) { parameters_.assign(parameters); }

  /// The fields as they are.
  platform::Dictionary build() const { return parameters(); }

 private:
  ANLFieldList parameters_;
};
