#pragma once
// The pixel tag "_img": requests a URL through the hit dispatcher, with extra
// query parameters, and optionally once only per id ("unrepeatable"), the
// ids remembered for the process and in the property list
// "rtm_img_unrepeatable" across runs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/TGDispatcher.h"
#include "tagmanager/TGTrackingTag.h"

class TGArbitraryPixel : public TGTrackingTag {
 public:
  static constexpr std::string_view functionId() { return "_img"; }
  static constexpr std::string_view urlKey() { return "url"; }
  static constexpr std::string_view unrepeatableKey() { return "unrepeatable"; }
  static constexpr std::string_view additionalParamsKey() { return "additional_params"; }
  /// The property list of the ids sent once.
  static constexpr std::string_view unrepeatableFileName() { return "rtm_img_unrepeatable"; }

  /// A pixel that sends through `hitSender` (nil: the process's dispatcher).
  explicit TGArbitraryPixel(std::shared_ptr<TGHitSender> hitSender = nullptr);

  void evaluateTrackingTag(const TGFunctionParameters& parameters) override;

  /// Appends "key=value" for each entry, in the map's order, both percent-encoded.
  static void addDictionary(const platform::Dictionary& dictionary, std::vector<std::string>& array);
  /// The pairs joined with "&".
  static std::string getQueryParametersStringFromArray(const std::vector<std::string>& array);
  std::shared_ptr<TGHitSender> getHitSender() const;

  /// The id was sent before: in this process, or in a saved list (then it is remembered here too).
  static bool idProcessed(const std::string& id);
  static bool idInCache(const std::string& id);
  static bool idInPlist(const std::string& id);
  static void cacheUnrepeatableId(const std::string& id);
  /// Forgets the ids of this process (not the saved list).
  static void clearCache();

 private:
  /// Remembers the id and saves the list with it, in the background.
  static void recordUnrepeatableId(const std::string& id);

  const std::shared_ptr<TGHitSender> hitSender_;
};
