#pragma once
// The map screen's four tile sources: the national topographic base map
// alone, or with the guide's summer trails, winter trails or both laid over
// it. Each tile is the base image with the overlay images drawn over it in
// list order; the cache key keeps the four combinations apart.
//
// The base map comes from the tile-cache endpoint over "http", its host
// rotating over the cache hosts tile by tile; the overlays come from the
// trail-tile endpoint over "https".
//
// Tiles are 256 points on a side (the map engine's default) at every screen
// scale: the services serve one size of tile, and a side that grew with the
// scale would show a smaller area at scale 2. A denser screen gets the next
// level's tiles over the same area from the tiled layer instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "map/KMAbstractWebMapSource.h"
#include "platform/text/URL.h"

/// The base map alone. Zooms 1 to 18, 30 seconds per tile (3 tries).
class MapSourceEmpty : public KMAbstractWebMapSource {
 public:
  MapSourceEmpty();

  /// The base-map address of a tile.
  static std::optional<platform::URL> URLForMapTile(KMTileAddress tile);
  /// The address of a tile of a season's overlay ("sommer", "vinter").
  static std::optional<platform::URL> URLForSeasonTile(KMTileAddress tile, std::string_view season);

  std::optional<platform::URL> URLForTile(KMTileAddress tile) override { return URLForMapTile(tile); }
  std::vector<platform::URL> URLsForTile(KMTileAddress tile) override { return withSeasons(tile, {}); }

  std::string uniqueTilecacheKey() const override { return "EmptyMap"; }
  std::string shortName() const override { return "EmptyMap"; }
  std::string longDescription() const override { return ""; }
  std::string shortAttribution() const override;
  std::string longAttribution() const override { return shortAttribution(); }

 protected:
  /// The base map's address, then each season's overlay, bottom first; a
  /// layer without a valid address is left out.
  static std::vector<platform::URL> withSeasons(KMTileAddress tile, std::initializer_list<std::string_view> seasons);
};

/// The base map with the summer trails.
class MapSourceSummer : public MapSourceEmpty {
 public:
  std::vector<platform::URL> URLsForTile(KMTileAddress tile) override { return withSeasons(tile, {"sommer"}); }
  std::string uniqueTilecacheKey() const override { return "SummerMap"; }
  std::string shortName() const override { return "SummerMap"; }
};

/// The base map with the winter trails.
class MapSourceWinter : public MapSourceEmpty {
 public:
  std::vector<platform::URL> URLsForTile(KMTileAddress tile) override { return withSeasons(tile, {"vinter"}); }
  std::string uniqueTilecacheKey() const override { return "WinterMap"; }
  std::string shortName() const override { return "WinterMap"; }
};

/// The base map with the summer trails, then the winter trails over them.
class MapSourceSummerAndWinter : public MapSourceEmpty {
 public:
  std::vector<platform::URL> URLsForTile(KMTileAddress tile) override {
    return withSeasons(tile, {"sommer", "vinter"});
  }
  std::string uniqueTilecacheKey() const override { return "SummerAndWinterMap"; }
  std::string shortName() const override { return "SummerAndWinterMap"; }
};
