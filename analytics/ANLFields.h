#pragma once
// The wire field names of an analytics hit, its hit types, and the indexed
// names of content groups, custom dimensions and custom metrics.
//
// A hit is a dictionary from field name to value. Every name but "useSecure"
// starts with "&"; the request encoder sends exactly the fields whose name
// starts with "&", without it. Values are texts or numbers (sent as their
// decimal text), or the null object, which is never sent.
//
//   auto hit = ANLDictionaryBuilder::createScreenView();
//   hit.set("Kart", kANLScreenName);
//   hit.set("Vinter", ANLFields::customDimensionForIndex(2));

#include <cstdint>
#include <string>
#include <string_view>

// Protocol, tracker and client.
inline constexpr std::string_view kANLHitType = "&t";
inline constexpr std::string_view kANLProtocolVersion = "&v";  // forced to "1"
inline constexpr std::string_view kANLTrackingId = "&tid";
inline constexpr std::string_view kANLClientId = "&cid";
inline constexpr std::string_view kANLDataSource = "&ds";     // computed: "app"
inline constexpr std::string_view kANLClientVersion = "&_v";  // forced to "mi3.1.2"
inline constexpr std::string_view kANLAnonymizeIp = "&aip";
inline constexpr std::string_view kANLSessionControl = "&sc";  // "start" or "end"
inline constexpr std::string_view kANLNonInteraction = "&ni";
inline constexpr std::string_view kANLSampleRate = "&sf";       // percent
inline constexpr std::string_view kANLUseSecure = "useSecure";  // not sent; "0" selects the plain endpoint

// Device and application.
inline constexpr std::string_view kANLDeviceModelVersion = "&dm";
inline constexpr std::string_view kANLScreenResolution = "&sr";
inline constexpr std::string_view kANLLanguage = "&ul";
inline constexpr std::string_view kANLScreenName = "&cd";
inline constexpr std::string_view kANLScreenViewCounter = "&a";
inline constexpr std::string_view kANLAppName = "&an";
inline constexpr std::string_view kANLAppVersion = "&av";
inline constexpr std::string_view kANLAppId = "&aid";
inline constexpr std::string_view kANLAppInstallerId = "&aiid";
inline constexpr std::string_view kANLUserId = "&uid";

// Events, social interactions, timings and exceptions.
inline constexpr std::string_view kANLEventCategory = "&ec";
inline constexpr std::string_view kANLEventAction = "&ea";
inline constexpr std::string_view kANLEventLabel = "&el";
inline constexpr std::string_view kANLEventValue = "&ev";
inline constexpr std::string_view kANLSocialNetwork = "&sn";
inline constexpr std::string_view kANLSocialAction = "&sa";
inline constexpr std::string_view kANLSocialTarget = "&st";
inline constexpr std::string_view kANLTimingCategory = "&utc";
inline constexpr std::string_view kANLTimingVar = "&utv";
inline constexpr std::string_view kANLTimingValue = "&utt";
inline constexpr std::string_view kANLTimingLabel = "&utl";
inline constexpr std::string_view kANLExDescription = "&exd";
inline constexpr std::string_view kANLExFatal = "&exf";

// Transactions and items.
inline constexpr std::string_view kANLTransactionId = "&ti";
inline constexpr std::string_view kANLTransactionAffiliation = "&ta";
inline constexpr std::string_view kANLTransactionRevenue = "&tr";
inline constexpr std::string_view kANLTransactionShipping = "&ts";
inline constexpr std::string_view kANLTransactionTax = "&tt";
inline constexpr std::string_view kANLCurrencyCode = "&cu";
inline constexpr std::string_view kANLItemPrice = "&ip";
inline constexpr std::string_view kANLItemQuantity = "&iq";
inline constexpr std::string_view kANLItemSku = "&ic";
inline constexpr std::string_view kANLItemName = "&in";
inline constexpr std::string_view kANLItemCategory = "&iv";

// Campaigns.
inline constexpr std::string_view kANLCampaignSource = "&cs";  // "iAd" marks the campaign attribution hit
inline constexpr std::string_view kANLCampaignMedium = "&cm";
inline constexpr std::string_view kANLCampaignName = "&cn";
inline constexpr std::string_view kANLCampaignKeyword = "&ck";
inline constexpr std::string_view kANLCampaignContent = "&cc";
inline constexpr std::string_view kANLCampaignId = "&ci";
inline constexpr std::string_view kANLCampaignAdNetworkClickId = "&aclid";
inline constexpr std::string_view kANLCampaignAdNetworkId = "&anid";
inline constexpr std::string_view kANLCampaignClickId = "&gclid";
inline constexpr std::string_view kANLCampaignDisplayClickId = "&dclid";
inline constexpr std::string_view kANLCampaignMobileType = "&gmob_t";

// Advertising identifier, added by the library.
inline constexpr std::string_view kANLIdfa = "&idfa";
inline constexpr std::string_view kANLAdTargetingEnabled = "&ate";
inline constexpr std::string_view kANLIdfaChangeCount = "&_crc";

// Added as a hit is built, queued and encoded.
inline constexpr std::string_view kANLCacheBuster = "&z";
inline constexpr std::string_view kANLUsage = "&_u";
inline constexpr std::string_view kANLQueueTime = "&qt";
inline constexpr std::string_view kANLHitTime = "&ht";
inline constexpr std::string_view kANLHitSequence = "&_s";

// Enhanced ecommerce: the promotion action, set as a plain hit field.
inline constexpr std::string_view kANLPromotionAction = "&promoa";
inline constexpr std::string_view kANLPromotionView = "view";
inline constexpr std::string_view kANLPromotionClick = "click";

// Hit types (values of "&t"). "appview" counts as a screen view; no builder makes it.
inline constexpr std::string_view kANLAppView = "appview";
inline constexpr std::string_view kANLScreenView = "screenview";
inline constexpr std::string_view kANLEvent = "event";
inline constexpr std::string_view kANLSocial = "social";
inline constexpr std::string_view kANLTransaction = "transaction";
inline constexpr std::string_view kANLItem = "item";
inline constexpr std::string_view kANLException = "exception";
inline constexpr std::string_view kANLTiming = "timing";
inline constexpr std::string_view kANLData = "data";

/// Indexed field names. The index is printed as given (the caller's numbers
/// count from 1; nothing checks the range).
class ANLFields {
 public:
  ANLFields() = delete;

  /// "&cg" followed by the index.
  static std::string contentGroupForIndex(uint64_t index);
  /// "&cd" followed by the index.
  static std::string customDimensionForIndex(uint64_t index);
  /// "&cm" followed by the index.
  static std::string customMetricForIndex(uint64_t index);
};
