#pragma once
// The data-layer-write tag "_dlw": pushes the maps of a list into the data
// layer, then clears the persisted keys under a prefix.

#include <memory>
#include <string_view>

#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGTrackingTag.h"

class TGDataLayerWrite : public TGTrackingTag {
 public:
  static constexpr std::string_view functionId() { return "_dlw"; }
  static constexpr std::string_view valueKey() { return "value"; }
  static constexpr std::string_view clearDataLayerPrefixKey() { return "clear_data_layer_prefix"; }

  explicit TGDataLayerWrite(std::shared_ptr<TGDataLayer> dataLayer);

  const std::shared_ptr<TGDataLayer>& dataLayer() const { return dataLayer_; }
  void setDataLayer(std::shared_ptr<TGDataLayer> dataLayer) { dataLayer_ = std::move(dataLayer); }

  void evaluateTrackingTag(const TGFunctionParameters& parameters) override;
  /// Each map of a list value is pushed, in order; anything else is skipped.
  void pushToDataLayer(const TGPValue* value);
  /// Clears the persisted keys under the value's text (nothing for a value without text).
  void clearPersistent(const TGPValue* value);

 private:
  std::shared_ptr<TGDataLayer> dataLayer_;
};
