/*
 * Both constructors reduce to one host-and-map string for the generic source, whose tile addresses
 * then get a time query on each request.
 */
#include "map/KMTileDesignSource.h"

#include <cstdint>

#include "platform/core/Format.h"
#include "platform/device/Device.h"

// The device name is read once, here, so a later rename doesn't reach an existing source.
KMTileDesignSource::KMTileDesignSource(const std::string& mapName, std::string tileCacheKey, float minZoom,
                                       float maxZoom)
    : KMTileDesignSource(platform::Device::current().name, mapName, std::move(tileCacheKey), minZoom, maxZoom) {}

KMTileDesignSource::KMTileDesignSource(const std::string& host, const std::string& mapName, std::string tileCacheKey,
                                       float minZoom, float maxZoom)
    : KMGenericMapSource(platform::format("%@:20008/tile/%@", host, mapName), std::move(tileCacheKey), minZoom,
                         maxZoom) {}

std::optional<platform::URL> KMTileDesignSource::URLForTile(KMTileAddress tile) {
  const auto url = KMGenericMapSource::URLForTile(tile);
  if (!url) return std::nullopt;
  // The cast drops the fraction: 1000.9 becomes 1000, so requests within one second share an
  // address.
  const auto seconds = static_cast<int64_t>(clock()->date().secondsSince1970());
  return platform::URL::parse(platform::format("%@?updated=%lld", url->absoluteString(), seconds));
}
