#pragma once
// Makes a hit: a factory presets the hit type and its fields, setters add
// fields, ecommerce objects are attached, and build() flattens everything
// into the dictionary that a tracker's send() takes.
//
//   tracker->set(kANLScreenName, "Kart");
//   tracker->send(ANLDictionaryBuilder::createScreenView().build());
//
//   auto hit = ANLDictionaryBuilder::createEventWithCategory("kart", "zoom", "inn", 14);
//   hit.setCampaignParametersFromUrl("ysportal://kart?utm_source=nyhetsbrev");
//   tracker->send(hit.build());
//
// Texts are kept as given and numbers become their decimal text; a nil
// argument gives a null field, which is never sent. Every public operation
// with a usage code records it (ANLUsageTracker).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/internal/ANLFieldList.h"
#include "platform/core/Value.h"

class ANLEcommerceProduct;
class ANLEcommerceProductAction;
class ANLEcommercePromotion;

class ANLDictionaryBuilder {
 public:
  /// The value as it is; the null object for nil.
  static platform::Value valueForString(const platform::Value& value);
  /// A number's decimal text; the null object for nil and anything else.
  static platform::Value valueForNumber(const platform::Value& value);

  /// A screen view ("&t" = "screenview"); the screen name is the tracker's "&cd".
  static ANLDictionaryBuilder createAppView();
  static ANLDictionaryBuilder createScreenView();
  /// "&ec", "&ea", "&el" texts and "&ev" number.
  static ANLDictionaryBuilder createEventWithCategory(const platform::Value& category, const platform::Value& action,
                                                      const platform::Value& label, const platform::Value& value);
  /// "&exd" text and "&exf" number (a boolean gives "1" or "0").
  static ANLDictionaryBuilder createExceptionWithDescription(const platform::Value& description,
                                                             const platform::Value& fatal);
  /// "&ti", "&in", "&ic", "&iv" texts, "&ip", "&iq" numbers and "&cu" text.
  static ANLDictionaryBuilder createItemWithTransactionId(const platform::Value& transactionId,
                                                          const platform::Value& name, const platform::Value& sku,
                                                          const platform::Value& category, const platform::Value& price,
                                                          const platform::Value& quantity,
                                                          const platform::Value& currencyCode);
  /// "&sn", "&sa", "&st" texts.
  static ANLDictionaryBuilder createSocialWithNetwork(const platform::Value& network, const platform::Value& action,
                                                      const platform::Value& target);
  /// "&utc" text, "&utt" number (the interval), "&utv" text (the name) and "&utl" text.
  static ANLDictionaryBuilder createTimingWithCategory(const platform::Value& category, const platform::Value& interval,
                                                       const platform::Value& name, const platform::Value& label);
  /// "&ti", "&ta" texts, "&tr", "&tt", "&ts" numbers (revenue, tax, shipping) and "&cu" text.
  static ANLDictionaryBuilder createTransactionWithId(const platform::Value& transactionId,
                                                      const platform::Value& affiliation,
                                                      const platform::Value& revenue, const platform::Value& tax,
                                                      const platform::Value& shipping,
                                                      const platform::Value& currencyCode);
  /// createExceptionWithDescription without a usage code, for the library itself.
  static ANLDictionaryBuilder gai_exceptionWithDescription(const platform::Value& description,
                                                           const platform::Value& fatal);

  /// Sets the field to the value (nil: a null field); a missing key only
  /// logs a warning.
  ANLDictionaryBuilder& set(const platform::Value& value, std::optional<std::string_view> key);
  /// set() without a usage code.
  ANLDictionaryBuilder& gai_set(const platform::Value& value, std::optional<std::string_view> key);
  /// Copies every pair whose value is text or the null object; each other
  /// pair is left out with a warning.
  ANLDictionaryBuilder& setAll(const platform::Dictionary& fields);
  /// The field's text; nothing for a null or missing field (and, with a
  /// warning, for a value that is not text).
  std::optional<std::string> get(std::string_view key);
  /// The campaign fields from the parameters of a URL's query (or of the
  /// text itself, when it has no query): "utm_source" → "&cs" and so on. A
  /// parameter the URL lacks clears its field (null).
  ANLDictionaryBuilder& setCampaignParametersFromUrl(std::string_view urlString);

  ANLDictionaryBuilder& setProductAction(std::shared_ptr<ANLEcommerceProductAction> action);
  ANLDictionaryBuilder& addProduct(std::shared_ptr<ANLEcommerceProduct> product);
  /// Adds the product to the named impression list (nil names the list "").
  /// A list keeps the place and the source of its first use.
  ANLDictionaryBuilder& addProductImpression(std::shared_ptr<ANLEcommerceProduct> product,
                                             std::optional<std::string> impressionList,
                                             std::optional<std::string> impressionSource);
  ANLDictionaryBuilder& addPromotion(std::shared_ptr<ANLEcommercePromotion> promotion);

  /// The hit: the fields, then the product action's, the products' (numbered
  /// from 1), the promotions' and the impression lists' with their products;
  /// a later field replaces an earlier one of the same name.
  platform::Dictionary build() const;

 private:
  struct ImpressionList {
    std::string name;
    std::string source;
    std::vector<std::shared_ptr<ANLEcommerceProduct>> products;
  };

  // A field the create functions set: the value as text, or as a number.
  enum FieldKind { kTextField, kNumberField };
  struct HitField {
    std::string_view key;
    const platform::Value& value;
    FieldKind kind = kTextField;
  };
  static ANLDictionaryBuilder withHitType(std::string_view hitType, std::initializer_list<HitField> fields = {});

  ANLFieldList parameters_;
  std::vector<ImpressionList> impressionLists_;
  std::vector<std::shared_ptr<ANLEcommerceProduct>> products_;
  std::vector<std::shared_ptr<ANLEcommercePromotion>> promotions_;
  std::shared_ptr<ANLEcommerceProductAction> productAction_;
};
