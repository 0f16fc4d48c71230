#pragma once
// Tiles from a tile-design server: the map being designed, served by the
// design tool on port 20008 of a machine (by default this one). Every tile
// address carries the time of the request, so the server never answers from
// a cache of its own and each fetch shows the design as it is now.
//
//   auto draft = std::make_shared<KMTileDesignSource>("designer.local", "vestland", "Draft", 3, 14);
//   // http://designer.local:20008/tile/vestland/<z>/<x>/<y>.png?updated=<seconds since 1970>

#include <string>

#include "map/KMGenericMapSource.h"

class KMTileDesignSource : public KMGenericMapSource {
 public:
  /// The server on this machine (the device's name).
  KMTileDesignSource(const std::string& mapName, std::string tileCacheKey, float minZoom, float maxZoom);
  KMTileDesignSource(const std::string& host, const std::string& mapName, std::string tileCacheKey, float minZoom,
                     float maxZoom);

  /// The generic address followed by "?updated=" and the clock's whole
  /// seconds since 1970.
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
};
