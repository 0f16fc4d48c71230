/*
 * Firing runs in one pass: evaluateTrackingTag opens a tracker, picks one kind of hit from the
 * Boolean parameters, lets a sender fill and send it, then closes the tracker. The senders read
 * the data layer or a macro value, turn maps into hit fields or product, promotion and action
 * objects, and send only after everything has been read. A malformed list raises a named exception
 * deep in the reading helpers, and the senders catch it, so such a firing sends nothing. One mutex
 * guards the state kept between firings: the logger, the default field maps and the number parser.
 */
#include "tagmanager/TGUsageAnalytics.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "platform/core/Error.h"
#include "platform/text/Unicode.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/internal/TGValueAccess.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

constexpr std::string_view kAnonymizeIp = "&aip";
// The texts of "&aip" that switch anonymizing off; such a field is not sent.
const std::set<std::string, std::less<>>& turnOffAnonymizeIpValues() {
  // Compared after lowercasing, so "FALSE" matches too, while a text such as "no" does not and the
  // field is sent.
  static const std::set<std::string, std::less<>> values = {"false", "0", ""};
  return values;
}

// The product actions, in the order the first one present is taken.
constexpr std::array<std::string_view, 8> kProductActions = {"detail", "checkout", "checkout_option", "click",
                                                             "add",    "remove",   "purchase",        "refund"};

std::string describe(const Value& value) { return value.description(); }

// The first "<prefix><digits>" anywhere in the key: the digits' value (as a
// 32-bit integer reading gives it, large ones capped); nothing without one.
std::optional<uint64_t> indexAfter(std::string_view key, std::string_view prefix) {
  // A prefix without digits does not end the search: "dimension_dimension4" fails at 0, moves on
  // by one character and gives 4. Text around the match is ignored, so "mydimension3x" gives 3.
  for (size_t at = key.find(prefix); at != std::string_view::npos; at = key.find(prefix, at + 1)) {
    const size_t start = at + prefix.size();
    size_t end = start;
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    if (end == start) continue;
    uint64_t index = 0;
    const auto [ptr, ec] = std::from_chars(key.data() + start, key.data() + end, index);
    // Both tests are needed. 99999999999 fits in 64 bits and is caught by the comparison, while a
    // digit run too long for 64 bits leaves index at 0 and shows only in ec. Both end as
    // 2147483647.
    if (ec != std::errc() || index > INT32_MAX) index = INT32_MAX;
    return index;
  }
  return std::nullopt;
}

[[noreturn]] void illegalArgument(std::string reason) {
  // Both senders recognise this exception by its name, not by a type of its own, and any other
  // NamedException passes through them.
  throw platform::NamedException(std::string(TGUsageAnalytics::kIllegalArgumentException), std::move(reason));
}

// The entry as a map; an entry of any other kind counts as an empty one.
const Dictionary& dictionaryOrEmpty(const Value& value) {
  // Static because a reference to it is handed out. When the value is a map, the result refers to
  // that map instead, so the caller must keep the value alive while using it.
  static const Dictionary empty;
  const Dictionary* dictionary = value.asDictionary();
  return dictionary ? *dictionary : empty;
}

}  // namespace

TGUsageAnalytics::TGUsageAnalytics(std::shared_ptr<TGDataLayer> dataLayer)
    : TGTrackingTag(std::string(functionId()), {}), dataLayer_(std::move(dataLayer)) {}

// MARK: - Firing

void TGUsageAnalytics::evaluateTrackingTag(const TGFunctionParameters& parameters) {
  // Comes before the tracker is opened, so that what the library logs while opening it already
  // goes through the installed logger.
  setLoggerIfNecessary();
  std::shared_ptr<ANLTracker> tracker = openTracker();
  if (!tracker) return;  // the facade has logged why
  tracker->setAllowIDFACollection(checkBooleanPropertyForTag(parameters, "collect_adid"));
  // The first true flag wins: with both "enable_ecommerce" and "track_transaction" true, only the
  // e-commerce hit is sent and no classic transaction.
  if (checkBooleanPropertyForTag(parameters, "enable_ecommerce")) {
    sendEnhancedEcommerce(parameters, *tracker);
  } else if (checkBooleanPropertyForTag(parameters, "analytics_pass_through")) {
    tracker->send(anlFieldsWithAnalyticsFields(TGParameter(parameters, "analytics_fields")));
  } else if (checkBooleanPropertyForTag(parameters, "track_transaction")) {
    sendTransaction(parameters, *tracker);
  } else {
    TGLog::warning("Ignoring unknown tag.");
  }
  // Also reached after a malformed list, because the senders catch that error themselves and
  // return normally.
  closeTracker(tracker);
}

bool TGUsageAnalytics::checkBooleanPropertyForTag(const TGFunctionParameters& parameters, std::string_view key) {
  const TGPValue* value = TGParameter(parameters, key);
  // The type is tested before the content, so a String value "true" counts as false, just like a
  // missing parameter.
  return value && value->type() == TGPValue::Boolean && value->boolean();
}

std::optional<std::string> TGUsageAnalytics::dataLayerString(std::string_view key) const {
  if (!dataLayer_) return std::nullopt;
  const Value value = dataLayer_->get(key);
  // Only nil counts as absent; an empty string in the data layer is a present value.
  if (value.isNil()) return std::nullopt;
  return describe(value);
}

std::optional<TGUsageAnalytics::StringMap> TGUsageAnalytics::valueToStringMap(const TGPValue* value) {
  if (!value || value->type() != TGPValue::Map) return std::nullopt;
  StringMap map;
  // Halves of unequal length are cut to the shorter one: three keys with two values give two
  // entries. TGTypes::valueToObject would answer nil for such a map.
  const int count = std::min(value->map_key_size(), value->map_value_size());
  for (int i = 0; i < count; ++i) {
    // Each std::string is made within this statement because stringView points into a temporary
    // Value. A part without a text form reads as the empty string, and its entry stays.
    map.insert_or_assign(std::string(TGTypes::valueToString(&value->map_key(i)).stringView()),
                         std::string(TGTypes::valueToString(&value->map_value(i)).stringView()));
  }
  return map;
}

Dictionary TGUsageAnalytics::anlFieldsWithAnalyticsFields(const TGPValue* value) {
  std::optional<StringMap> fields = valueToStringMap(value);
  platform::DictionaryBuilder hit;
  // Anything but a map gives an empty dictionary rather than a failure, so the senders can build
  // on it, and a pass-through firing still sends a hit.
  if (!fields) return hit.build();
  if (auto aip = fields->find(kAnonymizeIp);
      aip != fields->end() && turnOffAnonymizeIpValues().contains(platform::lowercase(aip->second)))
    fields->erase(aip);
  for (auto& [field, text] : *fields) hit.set(field, Value(std::move(text)));
  return hit.build();
}

std::shared_ptr<ANLTracker> TGUsageAnalytics::openTracker() {
  return ANL::sharedInstance()->trackerWithTrackingId(kTrackerName);
}

void TGUsageAnalytics::closeTracker(const std::shared_ptr<ANLTracker>& tracker) {
  if (tracker) ANL::sharedInstance()->removeTrackerByName(tracker->name());
}

void TGUsageAnalytics::setLoggerIfNecessary() {
  // The lock spans test and installation, so two first firings at once install a single logger.
  // logger_ belongs to this instance, so another instance makes its own call to setLogger.
  std::lock_guard lock(mutex_);
  if (logger_) return;
  logger_ = std::make_shared<ANLLoggerImpl>();
  ANL::sharedInstance()->setLogger(logger_);
}

const Array* TGUsageAnalytics::getArrayOfDictionariesFromObject(const Value& object) {
  if (object.isNil()) return nullptr;
  const Array* array = object.asArray();
  if (!array) illegalArgument("Expected dictionary entry to be of type NSArray");
  // The whole list is checked before it is returned, which lets callers dereference asDictionary()
  // of each element without a test. An empty list passes. The pointer is borrowed, so the object
  // must outlive its use.
  for (const Value& element : *array)
    if (!element.isDictionary()) illegalArgument("Each element of the array should be of type NSDictionary");
  return array;
}

// MARK: - Classic transactions

std::optional<TGUsageAnalytics::StringMap> TGUsageAnalytics::transactionFieldsForTag(
    const TGFunctionParameters& parameters) {
  // A given parameter that is not a map yields nothing instead of the defaults; the transaction
  // hit is then sent without mapped data-layer fields.
  if (const TGPValue* map = TGParameter(parameters, "transaction_datalayer_map")) return valueToStringMap(map);
  // Held until the returned copy has been made, so callers use their own map without the lock.
  std::lock_guard lock(mutex_);
  if (!defaultTransactionMap_)
    defaultTransactionMap_ =
        StringMap{{"transactionId", "&ti"},       {"transactionAffiliation", "&ta"}, {"transactionTax", "&tt"},
                  {"transactionShipping", "&ts"}, {"transactionTotal", "&tr"},       {"transactionCurrency", "&cu"}};
  return defaultTransactionMap_;
}

std::optional<TGUsageAnalytics::StringMap> TGUsageAnalytics::transactionItemFieldsForTag(
    const TGFunctionParameters& parameters) {
  // Same rules as for the transaction map, but these keys are looked up in each product's own map,
  // not in the data layer.
  if (const TGPValue* map = TGParameter(parameters, "transaction_item_datalayer_map")) return valueToStringMap(map);
  std::lock_guard lock(mutex_);
  if (!defaultItemMap_)
    defaultItemMap_ = StringMap{{"name", "&in"},  {"sku", "&ic"},      {"category", "&iv"},
                                {"price", "&ip"}, {"quantity", "&iq"}, {"currency", "&cu"}};
  return defaultItemMap_;
}

void TGUsageAnalytics::sendTransaction(const TGFunctionParameters& parameters, ANLTracker& tracker) {
  const std::string account(TGTypes::valueToString(TGParameter(parameters, "account")).stringView());
  // Read before anything else because a transaction needs it, and each item hit repeats it.
  const std::optional<std::string> transactionId = dataLayerString("transactionId");
  if (!transactionId) {
    TGLog::error("Cannot find transactionId in data layer.");
    return;
  }
  const TGPValue* analyticsFields = TGParameter(parameters, "analytics_fields");
  try {
    // Hits are collected first and sent together at the end. With three products of which the last
    // has no "name", not even the transaction hit goes out.
    std::vector<Dictionary> pending;
    // The order of the set calls decides who wins: the analytics fields come first, then the
    // account and hit type, then the mapped data-layer texts.
    platform::DictionaryBuilder transaction(anlFieldsWithAnalyticsFields(analyticsFields));
    transaction.set("&tid", Value(account));
    transaction.set("&t", Value("transaction"));
    if (std::optional<StringMap> map = transactionFieldsForTag(parameters)) {
      // The map runs from data-layer key to hit field: by default a "transactionTotal" of 25 ends
      // up as the text "25" in "&tr". Keys the data layer lacks set no field.
      for (const auto& [key, field] : *map)
        if (std::optional<std::string> text = dataLayerString(key)) transaction.set(field, Value(std::move(*text)));
    }
    pending.push_back(transaction.build());

    // Kept in a named Value because items points into it for the whole loop. Nil products leave
    // just the transaction hit.
    const Value products = dataLayer_ ? dataLayer_->get("transactionProducts") : Value();
    if (const Array* items = getArrayOfDictionariesFromObject(products)) {
      const std::optional<StringMap> itemMap = transactionItemFieldsForTag(parameters);
      for (const Value& element : *items) {
        const Dictionary& item = *element.asDictionary();
        // Required even when a custom item map does not mention "name". Only presence counts, so
        // an empty name passes.
        if (!item.contains("name")) {
          TGLog::error("Unable to send transaction item hit due to missing 'name' field.");
          return;
        }
        platform::DictionaryBuilder hit(anlFieldsWithAnalyticsFields(analyticsFields));
        hit.set("&t", Value("item"));
        // Repeats the transaction's id so that the item can be matched to it.
        hit.set("&ti", Value(*transactionId));
        if (itemMap) {
          // Item values go in as they are, numbers included, whereas the transaction's fields are
          // turned into texts first.
          for (const auto& [key, field] : *itemMap)
            if (const Value* value = item.find(key)) hit.set(field, *value);
        }
        pending.push_back(hit.build());
      }
    }
    for (const Dictionary& hit : pending) tracker.send(hit);
  } catch (const platform::NamedException& exception) {
    if (exception.name() != kIllegalArgumentException) throw;
    TGLog::error("Unable to send transaction: " + exception.reason());
  }
}

// MARK: - Enhanced e-commerce

void TGUsageAnalytics::sendEnhancedEcommerce(const TGFunctionParameters& parameters, ANLTracker& tracker) {
  ANLDictionaryBuilder builder;
  builder.setAll(anlFieldsWithAnalyticsFields(TGParameter(parameters, "analytics_fields")));

  Value ecommerce;
  // The flag alone selects the source: when it is true, "ecommerce_macro_data" is ignored even if
  // the data layer has no "ecommerce".
  if (checkBooleanPropertyForTag(parameters, "ecommerce_use_data_layer")) {
    if (dataLayer_) ecommerce = dataLayer_->get("ecommerce");
  } else if (const TGPValue* macroData = TGParameter(parameters, "ecommerce_macro_data")) {
    ecommerce = TGTypes::valueToObject(macroData)["ecommerce"];
  }

  // A malformed list ends the firing here with an error line: nothing is
  // sent, and nothing escapes into the caller that fired the tag.
  try {
    if (const Dictionary* object = ecommerce.asDictionary()) {
      // A currency already given in the analytics fields takes precedence over "currencyCode".
      if (!builder.get("&cu")) {
        if (const Value* currency = object->find("currencyCode")) builder.set(Value(describe(*currency)), "&cu");
      }

      if (const Array* impressions = getArrayOfDictionariesFromObject((*object)["impressions"])) {
        for (const Value& element : *impressions) {
          const Dictionary& impression = *element.asDictionary();
          const Value* list = impression.find("list");
          const Value* source = impression.find("source");
          builder.addProductImpression(productFromDataLayerDictionary(impression),
                                       list ? std::optional(describe(*list)) : std::nullopt,
                                       source ? std::optional(describe(*source)) : std::nullopt);
        }
      }

      bool skipActions = false;
      // The key's presence decides, whatever it holds: with both keys there, "promoView" is not
      // read, even if "promoClick" has no promotions.
      const bool click = object->contains("promoClick");
      const Dictionary& promotionHolder = dictionaryOrEmpty((*object)[click ? "promoClick" : "promoView"]);
      const Array* promotions = getArrayOfDictionariesFromObject(promotionHolder["promotions"]);
      if (promotions && !promotions->empty()) {
        for (const Value& element : *promotions)
          builder.addPromotion(promotionFromDataLayerDictionary(*element.asDictionary()));
        builder.set(Value(click ? "click" : "view"), "&promoa");
        // A click with promotions suppresses the product action: "promoClick" with one promotion
        // beside "purchase" sends only the click. A promotion view, or a click without promotions,
        // lets the action through.
        skipActions = click;
      }

      if (!skipActions) {
        // The order of kProductActions decides, not the order in the data: with "purchase" and
        // "add" both present, "add" is taken and the loop stops.
        for (std::string_view name : kProductActions) {
          const Value* entry = object->find(name);
          if (!entry) continue;
          // An entry that is not a map still counts as the action; it just brings no products or
          // action fields.
          const Dictionary& actionData = dictionaryOrEmpty(*entry);
          if (const Array* products = getArrayOfDictionariesFromObject(actionData["products"])) {
            for (const Value& element : *products)
              builder.addProduct(productFromDataLayerDictionary(*element.asDictionary()));
          }
          const Value* actionField = actionData.find("actionField");
          std::shared_ptr<ANLEcommerceProductAction> action =
              actionField ? actionDataFromDataLayerDictionary(dictionaryOrEmpty(*actionField))
                          : std::make_shared<ANLEcommerceProductAction>();
          // The name comes from the key that matched, not from "actionField", so it is set for
          // both ways of making the action.
          action->setAction(Value(name));
          builder.setProductAction(std::move(action));
          break;
        }
      }
    }
  } catch (const platform::NamedException& exception) {
    if (exception.name() != kIllegalArgumentException) throw;
    TGLog::error("Unable to send enhanced ecommerce hit: " + exception.reason());
    return;
  }
  // Also reached when the e-commerce value is nil or not a map; the hit then carries only the
  // analytics fields.
  tracker.send(builder.build());
}

std::shared_ptr<ANLEcommerceProduct> TGUsageAnalytics::productFromDataLayerDictionary(
    const Dictionary& dictionary) const {
  auto product = std::make_shared<ANLEcommerceProduct>();
  // The setter is a member pointer, called only when the key is present, so an absent key leaves
  // its property untouched.
  const auto text = [&](std::string_view key, auto setter) {
    if (const Value* value = dictionary.find(key)) ((*product).*setter)(Value(describe(*value)));
  };
  // A value that gives no number is dropped quietly: a "price" of "abc" leaves the price unset,
  // and the product is still added.
  const auto number = [&](std::string_view key, auto setter) {
    if (const Value* value = dictionary.find(key))
      if (std::optional<Value> parsed = NSNumberFromObject(*value)) ((*product).*setter)(*parsed);
  };
  text("id", &ANLEcommerceProduct::setId);
  text("name", &ANLEcommerceProduct::setName);
  text("brand", &ANLEcommerceProduct::setBrand);
  text("category", &ANLEcommerceProduct::setCategory);
  text("variant", &ANLEcommerceProduct::setVariant);
  text("coupon", &ANLEcommerceProduct::setCouponCode);
  number("position", &ANLEcommerceProduct::setPosition);
  number("price", &ANLEcommerceProduct::setPrice);
  number("quantity", &ANLEcommerceProduct::setQuantity);

  // Custom indexes are part of the key names, so all keys must be walked. "dimension" is tried
  // first: "dimension2metric3" sets dimension 2 and no metric. Dimensions take any value as text,
  // metrics only what reads as a number.
  for (const auto& [key, value] : dictionary) {
    if (std::optional<uint64_t> dimension = indexAfter(key, "dimension")) {
      product->setCustomDimension(*dimension, Value(describe(value)));
    } else if (std::optional<uint64_t> metric = indexAfter(key, "metric")) {
      if (std::optional<Value> parsed = NSNumberFromObject(value)) product->setCustomMetric(*metric, *parsed);
    }
  }
  return product;
}

std::shared_ptr<ANLEcommercePromotion> TGUsageAnalytics::promotionFromDataLayerDictionary(
    const Dictionary& dictionary) {
  auto promotion = std::make_shared<ANLEcommercePromotion>();
  const auto text = [&](std::string_view key, auto setter) {
    if (const Value* value = dictionary.find(key)) ((*promotion).*setter)(Value(describe(*value)));
  };
  text("id", &ANLEcommercePromotion::setId);
  text("name", &ANLEcommercePromotion::setName);
  text("creative", &ANLEcommercePromotion::setCreative);
  // A promotion's position is text, unlike a product's, which must be a number.
  text("position", &ANLEcommercePromotion::setPosition);
  return promotion;
}

std::shared_ptr<ANLEcommerceProductAction> TGUsageAnalytics::actionDataFromDataLayerDictionary(
    const Dictionary& dictionary) const {
  auto action = std::make_shared<ANLEcommerceProductAction>();
  const auto text = [&](std::string_view key, auto setter) {
    if (const Value* value = dictionary.find(key)) ((*action).*setter)(Value(describe(*value)));
  };
  const auto number = [&](std::string_view key, auto setter) {
    if (const Value* value = dictionary.find(key))
      if (std::optional<Value> parsed = NSNumberFromObject(*value)) ((*action).*setter)(*parsed);
  };
  // In an action field "id" is the transaction's id, while in a product it is the product's own.
  text("id", &ANLEcommerceProductAction::setTransactionId);
  text("affiliation", &ANLEcommerceProductAction::setAffiliation);
  text("coupon", &ANLEcommerceProductAction::setCouponCode);
  text("list", &ANLEcommerceProductAction::setProductActionList);
  text("option", &ANLEcommerceProductAction::setCheckoutOption);
  number("revenue", &ANLEcommerceProductAction::setRevenue);
  number("tax", &ANLEcommerceProductAction::setTax);
  number("shipping", &ANLEcommerceProductAction::setShipping);
  number("step", &ANLEcommerceProductAction::setCheckoutStep);
  return action;
}

std::optional<Value> TGUsageAnalytics::NSNumberFromObject(const Value& object) const {
  if (object.isNumber()) return object;
  // Text is the only other kind accepted; a TGBoolean is not a number here and gives nothing.
  if (!object.isString()) return std::nullopt;
  std::optional<platform::Number> number;
  {
    std::lock_guard lock(mutex_);  // one parser, not to be used by two threads at once
    number = numberFormatter_.numberFromString(object.stringView());
  }
  // Text the parser rejects gives nothing rather than 0, so callers can tell a missing number from
  // a real zero.
  if (!number) return std::nullopt;
  return Value(*number);
}
