/*
 * Builds tile addresses from a host and a tile's zoom, column and row, leaving the zoom limits to
 * the base class.
 */
#include "map/KMGenericMapSource.h"

#include "platform/core/Format.h"

KMGenericMapSource::KMGenericMapSource(std::string host, std::string tileCacheKey, float minZoom, float maxZoom)
    : host_(std::move(host)), tileCacheKey_(std::move(tileCacheKey)) {
  setMinZoom(minZoom);
  setMaxZoom(maxZoom);
}

std::optional<platform::URL> KMGenericMapSource::URLForTile(KMTileAddress tile) {
  // The host goes in as it stands, which lets it carry a path; zoom 3, column 5, row 2 ends in
  // /3/5/2.png.
  return platform::URL::parse(platform::format("http://%@/%d/%d/%d.png", host_, tile.zoom, tile.x, tile.y));
}

std::string KMGenericMapSource::shortName() const { return "Generic Map Source"; }
std::string KMGenericMapSource::longDescription() const { return "Generic Map Source"; }
std::string KMGenericMapSource::shortAttribution() const { return "n/a"; }
std::string KMGenericMapSource::longAttribution() const { return "n/a"; }
