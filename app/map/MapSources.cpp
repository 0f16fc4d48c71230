/*
 * Fills endpoint templates from Constants with a tile's numbers, adds the protocol, and gathers
 * the addresses through withSeasons for each source's URLsForTile.
 */
#include "app/map/MapSources.h"

#include <cstdint>

#include "guide/Constants.h"
#include "platform/core/Format.h"

MapSourceEmpty::MapSourceEmpty() {
  setMinZoom(1);
  setMaxZoom(18);
  setRequestTimeoutSeconds(30);
}

std::optional<platform::URL> MapSourceEmpty::URLForMapTile(KMTileAddress tile) {
  // The template takes zoom, x, y in this order; up to zoom 18, x and y stay below 2^18 = 262144,
  // so the 32-bit casts lose nothing.
  const std::string text = platform::format(Constants::apiEndpoint(Constants::kTileCache), static_cast<int>(tile.zoom),
                                            static_cast<int32_t>(tile.x), static_cast<int32_t>(tile.y));
  return Constants::prependProtocolToUrl(text, false);
}

std::optional<platform::URL> MapSourceEmpty::URLForSeasonTile(KMTileAddress tile, std::string_view season) {
  // The season goes in ahead of zoom, x and y, so this template cannot be swapped with the base
  // map's.
  const std::string text =
      platform::format(Constants::apiEndpoint(Constants::kTrailTile), season, static_cast<int>(tile.zoom),
                       static_cast<int32_t>(tile.x), static_cast<int32_t>(tile.y));
  return Constants::prependProtocolToUrl(text, true);
}

std::vector<platform::URL> MapSourceEmpty::withSeasons(KMTileAddress tile,
                                                       std::initializer_list<std::string_view> seasons) {
  std::vector<platform::URL> urls;
  // Without a base address the overlays still follow: two valid seasons then give two addresses,
  // the first season at the bottom.
  if (auto base = URLForMapTile(tile)) urls.push_back(std::move(*base));
  for (std::string_view season : seasons)
    if (auto overlay = URLForSeasonTile(tile, season)) urls.push_back(std::move(*overlay));
  return urls;
}

std::string MapSourceEmpty::shortAttribution() const {
  return "Map data \u00a9 the national mapping authority, Ysportal";
}
