#pragma once
// Ad-click referrers: the referrer query of each conversion id, learnt from
// page addresses pushed into the data layer and kept in the property list
// "ClickReferrer", for the click-referrer macro.
//
// One class-wide map, conversion id → the whole referrer query
// ("conv=123&clickid=abc"), read from the saved list on first need and saved
// after every addition. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "tagmanager/TGDataLayer.h"

class TGClickReferrerUtil {
 public:
  /// Remembers the referrer under its "conv" component; a referrer without
  /// one is ignored.
  static void addClickReferrer(std::string_view referrer);
  /// The conversion id's referrer (from the map, else the saved list), or its
  /// component when one is named; nothing when there is none.
  static std::optional<std::string> clickReferrerForConversionId(std::string_view conversionId,
                                                                 std::optional<std::string_view> component);
  /// No referrer gives nothing; no component gives the referrer (nothing when
  /// it is empty); else the referrer's query component of that name, if any.
  static std::optional<std::string> extractComponent(std::optional<std::string_view> component,
                                                     std::optional<std::string_view> referrer);
  /// "a=1&b=2" as {a: 1, b: 2}, names and values percent-decoded, a later name
  /// replacing an earlier one. A part without exactly one "=", or one that
  /// does not decode to text, is skipped with the warning "Invalid component: "
  /// and the part. No query gives an empty map.
  static platform::Dictionary parseComponentsFromQueryParameters(std::optional<std::string_view> query);
  /// Forgets the class-wide map, as at start.
  static void clearCache();
};

/// Hears the data layer's updates: a page address under "rtm.url" (or "url"
/// inside an "rtm" map) whose query has a "referrer" adds that referrer.
class TGAdCampaignClickReferrerListener : public TGDataLayerListener {
 public:
  void changed(const platform::Dictionary& update) override;
};
