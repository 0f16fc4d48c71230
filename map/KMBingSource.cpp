/*
 * Builds tile addresses by filling placeholders in a template that the metadata service supplies.
 * The first call of URLForTile that finds no template fetches one on the calling thread and stores
 * it under the mutex; later calls only fill in a copy. The subdomain is filled in before storing,
 * the culture and quadkey for each tile.
 */
#include "map/KMBingSource.h"

#include "json/JsonParsing.h"
#include "map/KMConfiguration.h"
#include "map/KMUserAgent.h"
#include "platform/core/Format.h"

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. The placeholder must not be empty: an empty one matches
// everywhere and the loop would not end.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Metadata answers are a few kilobytes.
constexpr size_t kMaximumMetadataLength = 1u << 20;

}  // namespace

KMBingSource::KMBingSource(std::string mapsKey, unsigned imagerySet)
    : mapsKey_(std::move(mapsKey)),
      uniqueTilecacheKey_(platform::format("Bing%lu", static_cast<unsigned long>(imagerySet))),
      imagerySet_(imagerySet) {
  // Quadkeys are empty at zoom 0, so the range starts at the first level that has a digit.
  setMinZoom(1);
  setMaxZoom(21);
}

// Returns a copy made under the lock, so the caller can go on using it while another thread stores
// a template.
std::optional<std::string> KMBingSource::imageURLString() const {
  std::lock_guard<std::mutex> g(mutex_);
  return imageURLString_;
}

// For zoom 3, x = 3 (binary 011) and y = 5 (binary 101), the digits are 0+2, 1+0 and 1+2, giving
// "213".
std::string KMBingSource::quadKeyForTile(KMTileAddress tile) {
  std::string key;
  for (int level = tile.zoom; level > 0; --level) {
    const unsigned bit = level - 1;
    // Shifting a 32-bit number by 32 or more is undefined, so levels above 32 yield the digit 0
    // instead.
    const bool xSet = bit < 32 && ((tile.x >> bit) & 1u);
    const bool ySet = bit < 32 && ((tile.y >> bit) & 1u);
    key.push_back(static_cast<char>('0' + (xSet ? 1 : 0) + (ySet ? 2 : 0)));
  }
  return key;
}

std::optional<std::string> KMBingSource::fetchTemplate() const {
  const char* set = imagerySet_ == kImagerySetAerialWithLabels ? "AerialWithLabels"
                    : imagerySet_ == kImagerySetAerial         ? "Aerial"
                                                               : "Road";
  // The key is escaped so that a character such as "&" in it cannot end the query parameter early.
  auto url = platform::URL::parse(platform::format("http://%@/REST/v1/Imagery/Metadata/%s?key=%@",
                                                   KMConfiguration::sharedInstance()->tileHosts().imageryMetadata, set,
                                                   platform::addingPercentEscapesForQueryComponent(mapsKey_)));
  if (!url) return std::nullopt;
  auto data =
      sendBrandedSynchronousRequest(platform::URLRequest(*url), nullptr, nullptr, clock(), kMaximumMetadataLength);
  if (!data) return std::nullopt;

  // Anything but a status of 200 with a text address and a text subdomain holds nothing.
  const platform::Value answer = JSONValue(*data);
  const platform::Value& status = answer["statusCode"];
  if (!answer.isDictionary() || !status.isNumber() || status.asNumber()->int64Value() != 200) return std::nullopt;
  // The chained lookups rely on an absent key or index giving a value whose asString() is null, so
  // one test below covers a gap at any depth.
  const platform::Value& resource = answer["resourceSets"][size_t{0}]["resources"][size_t{0}];
  const std::string* imageUrl = resource["imageUrl"].asString();
  const std::string* subdomain = resource["imageUrlSubdomains"][size_t{0}].asString();
  if (!imageUrl || !subdomain) return std::nullopt;
  std::string result = *imageUrl;
  replaceAll(result, "{subdomain}", *subdomain);
  return result;
}

std::optional<platform::URL> KMBingSource::URLForTile(KMTileAddress tile) {
  std::optional<std::string> pattern = imageURLString();
  if (!pattern) {
    pattern = fetchTemplate();
    if (!pattern) return std::nullopt;
    // The lock is not held during the request, so several threads may fetch at once. The first
    // template stored stays; a slower thread still uses its own answer for this tile.
    std::lock_guard<std::mutex> g(mutex_);
    if (!imageURLString_) imageURLString_ = pattern;
  }
  std::string address = *pattern;
  replaceAll(address, "{culture}", "en");
  replaceAll(address, "{quadkey}", quadKeyForTile(tile));
  return platform::URL::parse(address);
}

std::string KMBingSource::shortAttribution() const { return "Imagery © 2013 Microsoft Corporation and its suppliers"; }

std::string KMBingSource::longAttribution() const {
  return "Imagery © 2013 Microsoft Corporation and its data suppliers. All rights reserved. The imagery may be used "
         "only as its provider's terms of use allow.";
}
