/*
 * Collects the fields of one analytics hit in parameters_ and turns them into a dictionary. A
 * create method starts a builder through withHitType(), chainable setters and add methods return
 * the same builder, and build() merges everything at the end. Plain fields are converted when they
 * are set, while product actions, products, promotions and impression lists are kept as shared
 * objects and expanded into fields only in build(). Public entry points that report to
 * ANLUsageTracker do so before working; internal code uses the gai_ variants, which skip that
 * report.
 */
#include "analytics/ANLDictionaryBuilder.h"

#include "analytics/ANL.h"
#include "analytics/ANLEcommerceFields.h"
#include "analytics/ANLEcommerceProduct.h"
#include "analytics/ANLEcommerceProductAction.h"
#include "analytics/ANLEcommercePromotion.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLStringUtil.h"
#include "analytics/ANLUsageTracker.h"
#include "analytics/ANLUtil.h"

namespace {

// The name a value's class goes by in the builder's warnings.
std::string className(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::Nil: return "nil";
    case platform::Value::Kind::Null: return "Null";
    // Booleans share the label of numbers, so a warning about true reads "Number".
    case platform::Value::Kind::Boolean:
    case platform::Value::Kind::Number: return "Number";
    case platform::Value::Kind::String: return "String";
    case platform::Value::Kind::Data: return "Data";
    case platform::Value::Kind::Date: return "Date";
    case platform::Value::Kind::Array: return "Array";
    case platform::Value::Kind::Dictionary: return "Dictionary";
    // Objects supply their own name, so the warning shows the concrete class rather than a general
    // word.
    case platform::Value::Kind::Object: return value.asObject()->className();
  }
  // Reached only if kind() holds a value outside the cases above; it keeps every path returning a
  // string.
  return "Value";
}

// The builder's warnings go straight to the logger, without the common prefix.
void warn(const std::string& message) {
  // Without a shared logger the message is dropped silently.
  if (auto logger = ANL::sharedLogger()) logger->warning(message);
}

// URL parameter → campaign field, in the order they are set.
constexpr std::pair<std::string_view, std::string_view> kCampaignFields[] = {
    {"gclid", kANLCampaignClickId},          {"dclid", kANLCampaignDisplayClickId}, {"gmob_t", kANLCampaignMobileType},
    {"utm_source", kANLCampaignSource},      {"utm_medium", kANLCampaignMedium},    {"utm_campaign", kANLCampaignName},
    {"utm_term", kANLCampaignKeyword},       {"utm_content", kANLCampaignContent},  {"utm_id", kANLCampaignId},
    {"aclid", kANLCampaignAdNetworkClickId}, {"anid", kANLCampaignAdNetworkId},
};

}  // namespace

platform::Value ANLDictionaryBuilder::valueForString(const platform::Value& value) {
  return ANLUtil::valueForString(value);
}

platform::Value ANLDictionaryBuilder::valueForNumber(const platform::Value& value) {
  return ANLUtil::valueForNumber(value);
}

// Common start of the create methods. A field marked kNumberField goes through valueForNumber(),
// and one with any other kind goes through valueForString(), so a numeric field must carry the
// mark in the caller's list.
ANLDictionaryBuilder ANLDictionaryBuilder::withHitType(std::string_view hitType,
                                                       std::initializer_list<HitField> fields) {
  ANLDictionaryBuilder builder;
  // Uses gai_set() rather than set(), so that creating a hit is not also reported as a
  // "set:forKey:" call by the application.
  builder.gai_set(hitType, kANLHitType);
  for (const HitField& field : fields)
    builder.parameters_.set(field.key,
                            field.kind == kNumberField ? valueForNumber(field.value) : valueForString(field.value));
  return builder;
}

// Yields the same hit type as createScreenView(); only the action name reported to the usage
// tracker differs.
ANLDictionaryBuilder ANLDictionaryBuilder::createAppView() {
  ANLUsageTracker::trackAction("createAppView");
  return withHitType(kANLScreenView);
}

ANLDictionaryBuilder ANLDictionaryBuilder::createScreenView() {
  ANLUsageTracker::trackAction("createScreenView");
  return withHitType(kANLScreenView);
}

// Only the event's value takes the number conversion; category, action and label are converted as
// strings.
ANLDictionaryBuilder ANLDictionaryBuilder::createEventWithCategory(const platform::Value& category,
                                                                   const platform::Value& action,
                                                                   const platform::Value& label,
                                                                   const platform::Value& value) {
  ANLUsageTracker::trackAction("createEventWithCategory:action:label:value:");
  return withHitType(kANLEvent, {{kANLEventCategory, category},
                                 {kANLEventAction, action},
                                 {kANLEventLabel, label},
                                 {kANLEventValue, value, kNumberField}});
}

ANLDictionaryBuilder ANLDictionaryBuilder::createExceptionWithDescription(const platform::Value& description,
                                                                          const platform::Value& fatal) {
  ANLUsageTracker::trackAction("createExceptionWithDescription:withFatal:");
  return gai_exceptionWithDescription(description, fatal);
}

// Builds the exception hit without reporting usage, so code that is not acting for a direct API
// call can use it. createExceptionWithDescription() is this plus the report.
ANLDictionaryBuilder ANLDictionaryBuilder::gai_exceptionWithDescription(const platform::Value& description,
                                                                        const platform::Value& fatal) {
  return withHitType(kANLException, {{kANLExDescription, description}, {kANLExFatal, fatal, kNumberField}});
}

// Writes the transaction id under the same key as createTransactionWithId(), which is what lets an
// item be matched to its transaction; callers must pass the same id to both.
ANLDictionaryBuilder ANLDictionaryBuilder::createItemWithTransactionId(
    const platform::Value& transactionId, const platform::Value& name, const platform::Value& sku,
    const platform::Value& category, const platform::Value& price, const platform::Value& quantity,
    const platform::Value& currencyCode) {
  ANLUsageTracker::trackAction("createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:");
  return withHitType(kANLItem, {{kANLTransactionId, transactionId},
                                {kANLItemName, name},
                                {kANLItemSku, sku},
                                {kANLItemCategory, category},
                                {kANLItemPrice, price, kNumberField},
                                {kANLItemQuantity, quantity, kNumberField},
                                {kANLCurrencyCode, currencyCode}});
}

ANLDictionaryBuilder ANLDictionaryBuilder::createSocialWithNetwork(const platform::Value& network,
                                                                   const platform::Value& action,
                                                                   const platform::Value& target) {
  ANLUsageTracker::trackAction("createSocialWithNetwork:action:target:");
  return withHitType(kANLSocial,
                     {{kANLSocialNetwork, network}, {kANLSocialAction, action}, {kANLSocialTarget, target}});
}

// The interval is the one numeric field here, stored under kANLTimingValue; the argument order
// does not affect the result because each value is paired with its key.
ANLDictionaryBuilder ANLDictionaryBuilder::createTimingWithCategory(const platform::Value& category,
                                                                    const platform::Value& interval,
                                                                    const platform::Value& name,
                                                                    const platform::Value& label) {
  ANLUsageTracker::trackAction("createTimingWithCategory:interval:name:label:");
  return withHitType(kANLTiming, {{kANLTimingCategory, category},
                                  {kANLTimingValue, interval, kNumberField},
                                  {kANLTimingVar, name},
                                  {kANLTimingLabel, label}});
}

ANLDictionaryBuilder ANLDictionaryBuilder::createTransactionWithId(
    const platform::Value& transactionId, const platform::Value& affiliation, const platform::Value& revenue,
    const platform::Value& tax, const platform::Value& shipping, const platform::Value& currencyCode) {
  ANLUsageTracker::trackAction("createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:");
  return withHitType(kANLTransaction, {{kANLTransactionId, transactionId},
                                       {kANLTransactionAffiliation, affiliation},
                                       {kANLTransactionRevenue, revenue, kNumberField},
                                       {kANLTransactionTax, tax, kNumberField},
                                       {kANLTransactionShipping, shipping, kNumberField},
                                       {kANLCurrencyCode, currencyCode}});
}

ANLDictionaryBuilder& ANLDictionaryBuilder::set(const platform::Value& value, std::optional<std::string_view> key) {
  ANLUsageTracker::trackAction("set:forKey:");
  return gai_set(value, key);
}

// The value is converted as a string whatever its type. The key is dereferenced only after
// requireKey() has accepted it; a refused key leaves the parameters as they were, and the chain
// continues.
ANLDictionaryBuilder& ANLDictionaryBuilder::gai_set(const platform::Value& value, std::optional<std::string_view> key) {
  if (ANLFieldList::requireKey(key, "setString")) parameters_.set(*key, valueForString(value));
  return *this;
}

// Takes string and Null values unchanged, without the conversion gai_set() applies. Any other
// value is skipped with a warning while the remaining entries are still processed: {"a": "x", "b":
// 5} stores "a" and warns "Unexpected value type: Number" for "b".
ANLDictionaryBuilder& ANLDictionaryBuilder::setAll(const platform::Dictionary& fields) {
  ANLUsageTracker::trackAction("setAll:");
  for (const auto& [key, value] : fields) {
    if (value.isString() || value.isNull()) {
      parameters_.set(key, value);
    } else {
      warn(platform::format("Unexpected value type: %@", className(value)));
    }
  }
  return *this;
}

std::optional<std::string> ANLDictionaryBuilder::get(std::string_view key) {
  ANLUsageTracker::trackAction("dictionaryGet:");
  const platform::Value* value = parameters_.find(key);
  // An absent key and a nil or Null value look the same to the caller and cause no warning; only a
  // present value of another non-string type does.
  if (!value || value->isNilOrNull()) return std::nullopt;
  if (const std::string* text = value->asString()) return *text;
  warn(platform::format("Unexpected type in Builder: %@", className(*value)));
  return std::nullopt;
}

ANLDictionaryBuilder& ANLDictionaryBuilder::setCampaignParametersFromUrl(std::string_view urlString) {
  ANLUsageTracker::trackAction("setCampaignParametersFromUrl:");
  std::string query = ANLStringUtil::urlParams(urlString);
  // When no parameter part is found, the whole input is decoded as the query, so a bare
  // "utm_source=news&gclid=7" can be passed as well as a full URL.
  if (query.empty()) query = urlString;
  const platform::Dictionary parameters = ANLStringUtil::decodeParametersFromQuery(query);
  // Goes through the whole table, not just the parameters present in the URL, so set() is called
  // for all campaign fields on each call. With "utm_source=news&gclid=7", the source field is set
  // from "news" and the click id field from "7".
  for (const auto& [name, field] : kCampaignFields) parameters_.set(field, valueForString(parameters[name]));
  return *this;
}

// A builder holds one action: a later call replaces the earlier one, and null removes it, which
// build() allows for.
ANLDictionaryBuilder& ANLDictionaryBuilder::setProductAction(std::shared_ptr<ANLEcommerceProductAction> action) {
  productAction_ = std::move(action);
  return *this;
}

ANLDictionaryBuilder& ANLDictionaryBuilder::addProduct(std::shared_ptr<ANLEcommerceProduct> product) {
  // Null is dropped here because build() dereferences the stored products without checking. The
  // position in this vector also decides the product's index in the hit.
  if (product) products_.push_back(std::move(product));
  return *this;
}

// Groups products by list name, in order of each name's first appearance. Adding p1 to "Search"
// with source "s1", p2 to "Home", then p3 to "Search" with source "s2" gives list 1 "Search"
// holding p1 and p3 with source "s1", and list 2 "Home" holding p2.
ANLDictionaryBuilder& ANLDictionaryBuilder::addProductImpression(std::shared_ptr<ANLEcommerceProduct> product,
                                                                 std::optional<std::string> impressionList,
                                                                 std::optional<std::string> impressionSource) {
  // Checked before the lookup, so a null product never creates an empty list.
  if (!product) return *this;
  // A missing list name becomes the empty string, so such products share one list with those given
  // an explicit empty name.
  std::string name = std::move(impressionList).value_or("");
  for (ImpressionList& list : impressionLists_) {
    if (list.name == name) {
      // The list keeps the source it was created with; the one passed with this call is not used.
      list.products.push_back(std::move(product));
      return *this;
    }
  }
  impressionLists_.push_back({std::move(name), std::move(impressionSource).value_or(""), {std::move(product)}});
  return *this;
}

ANLDictionaryBuilder& ANLDictionaryBuilder::addPromotion(std::shared_ptr<ANLEcommercePromotion> promotion) {
  // As with products, null is kept out because build() dereferences each entry.
  if (promotion) promotions_.push_back(std::move(promotion));
  return *this;
}

platform::Dictionary ANLDictionaryBuilder::build() const {
  // Works on a separate builder that starts from the plain parameters, so this object stays
  // unchanged and build() can be called again after more fields are added.
  platform::DictionaryBuilder hit(parameters_.entries());
  // Fields are merged by key with set(), so the order of the steps below matters if two sources
  // produce the same key.
  auto add = [&hit](const platform::Dictionary& fields) {
    for (const auto& [field, value] : fields) hit.set(field, value);
  };
  if (productAction_) add(productAction_->build());
  // Indices in the hit start at 1 while the vector starts at 0, so products_[0] is built with
  // index 1. Promotions are numbered separately, also from 1.
  for (size_t i = 0; i < products_.size(); ++i) add(products_[i]->buildWithIndex(i + 1));
  for (size_t i = 0; i < promotions_.size(); ++i) add(promotions_[i]->buildWithIndex(i + 1));
  for (size_t l = 0; l < impressionLists_.size(); ++l) {
    const ImpressionList& list = impressionLists_[l];
    const std::string prefix = ANLEcommerceFields::impressionListForIndex(l + 1);
    // The name is written even when empty, whereas the source is left out when empty.
    hit.set(prefix + "nm", list.name);
    if (!list.source.empty()) hit.set(prefix + "ls", list.source);
    // Products are numbered afresh within each list: the third product of the second list is built
    // with list index 2 and product index 3.
    for (size_t i = 0; i < list.products.size(); ++i) add(list.products[i]->buildWithListIndex(l + 1, i + 1));
  }
  return hit.build();
}
