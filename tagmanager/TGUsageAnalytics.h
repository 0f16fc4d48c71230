#pragma once
// The analytics tag "_ua": turns its parameters and the data layer into
// analytics hits, sent through the analytics library's shared instance on a
// tracker "__RTM_DEFAULT_TRACKER__" that lives for one firing. A firing sends
// one pass-through hit, a classic transaction with one hit per item, or one
// enhanced e-commerce hit; the first use installs ANLLoggerImpl so that the
// analytics library logs into the tag-manager log.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "analytics/ANLEcommerceProduct.h"
#include "analytics/ANLEcommerceProductAction.h"
#include "analytics/ANLEcommercePromotion.h"
#include "analytics/ANLTracker.h"
#include "platform/core/Value.h"
#include "platform/text/NumberFormatter.h"
#include "tagmanager/ANLLoggerImpl.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGTrackingTag.h"

class TGUsageAnalytics : public TGTrackingTag {
 public:
  using StringMap = std::map<std::string, std::string, std::less<>>;

  static constexpr std::string_view functionId() { return "_ua"; }
  static constexpr std::string_view kTrackerName = "__RTM_DEFAULT_TRACKER__";
  /// What a malformed list in the data layer raises (caught inside the tag).
  static constexpr std::string_view kIllegalArgumentException = "IllegalArgumentException";

  explicit TGUsageAnalytics(std::shared_ptr<TGDataLayer> dataLayer);

  const std::shared_ptr<TGDataLayer>& dataLayer() const { return dataLayer_; }
  const std::shared_ptr<ANLLoggerImpl>& logger() const { return logger_; }

  void evaluateTrackingTag(const TGFunctionParameters& parameters) override;

  /// True only for a Boolean value that is true.
  static bool checkBooleanPropertyForTag(const TGFunctionParameters& parameters, std::string_view key);
  /// The description of the data layer's value for the key; nothing when it has none.
  std::optional<std::string> dataLayerString(std::string_view key) const;
  /// A Map value as texts (a later duplicate key wins); nothing for any other value.
  static std::optional<StringMap> valueToStringMap(const TGPValue* value);
  /// The hit fields of "analytics_fields"; "&aip" is left out when it says false, 0 or nothing.
  static platform::Dictionary anlFieldsWithAnalyticsFields(const TGPValue* value);

  static std::shared_ptr<ANLTracker> openTracker();
  static void closeTracker(const std::shared_ptr<ANLTracker>& tracker);
  void setLoggerIfNecessary();

  /// The object when it is a list of maps; nil for nil; else throws the
  /// platform::NamedException kIllegalArgumentException.
  static const platform::Array* getArrayOfDictionariesFromObject(const platform::Value& object);

  void sendTransaction(const TGFunctionParameters& parameters, ANLTracker& tracker);
  void sendEnhancedEcommerce(const TGFunctionParameters& parameters, ANLTracker& tracker);
  /// The data-layer key → hit field map in force: the parameter's when given
  /// (nothing when it is no map), else the default.
  std::optional<StringMap> transactionFieldsForTag(const TGFunctionParameters& parameters);
  std::optional<StringMap> transactionItemFieldsForTag(const TGFunctionParameters& parameters);

  std::shared_ptr<ANLEcommerceProduct> productFromDataLayerDictionary(const platform::Dictionary& dictionary) const;
  static std::shared_ptr<ANLEcommercePromotion> promotionFromDataLayerDictionary(
      const platform::Dictionary& dictionary);
  std::shared_ptr<ANLEcommerceProductAction> actionDataFromDataLayerDictionary(
      const platform::Dictionary& dictionary) const;
  /// A number as it is; text read in the device locale's notation; nothing otherwise.
  std::optional<platform::Value> NSNumberFromObject(const platform::Value& object) const;

 private:
  const std::shared_ptr<TGDataLayer> dataLayer_;
  std::shared_ptr<ANLLoggerImpl> logger_;
  mutable std::mutex mutex_;  // the logger, the default maps and the number formatter
  const platform::NumberFormatter numberFormatter_;
  std::optional<StringMap> defaultTransactionMap_;
  std::optional<StringMap> defaultItemMap_;
};
