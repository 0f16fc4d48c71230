/*
 * Feeds the maps of a list parameter into the data layer, then asks the same layer to forget
 * persisted keys under a second parameter's prefix.
 */
#include "tagmanager/TGDataLayerWrite.h"

#include <string>
#include <utility>

#include "tagmanager/internal/TGValueAccess.h"

TGDataLayerWrite::TGDataLayerWrite(std::shared_ptr<TGDataLayer> dataLayer)
    : TGTrackingTag(std::string(functionId()), {std::string(valueKey())}), dataLayer_(std::move(dataLayer)) {}

void TGDataLayerWrite::evaluateTrackingTag(const TGFunctionParameters& parameters) {
  // The two steps are independent: each returns at once on a null value or a missing data layer.
  pushToDataLayer(TGParameter(parameters, valueKey()));
  clearPersistent(TGParameter(parameters, clearDataLayerPrefixKey()));
}

void TGDataLayerWrite::pushToDataLayer(const TGPValue* value) {
  if (!value || !dataLayer_) return;
  const platform::Value object = TGTypes::valueToObject(value);
  const platform::Array* list = object.asArray();
  if (!list) return;
  for (const platform::Value& element : *list)
    if (const platform::Dictionary* map = element.asDictionary()) dataLayer_->push(*map);
}

void TGDataLayerWrite::clearPersistent(const TGPValue* value) {
  if (!value || !dataLayer_) return;
  const platform::Value prefix = TGTypes::valueToString(value);
  // The default string is what marks a value without text, so it must not be passed on as a
  // prefix.
  if (TGTypes::isIdentical(prefix, TGTypes::defaultString())) return;
  dataLayer_->clearPersistentKeysWithPrefix(prefix.stringView());
}
