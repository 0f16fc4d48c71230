#pragma once
// The tiles of the local services, 256 × 256 PNG in spherical Mercator (zoom,
// x, y as the web maps number them).
//
// Base tiles show Norway and its neighbours: sea, coastline, islands, lakes,
// rivers and national borders from the shoreline database (the polygons for
// 4°–32° E, 57°–72° N, read once per build by the build), land in
// hypsometric colours with contours and hill shading over a seeded relief.
// The drawing uses nothing but the polygons and fixed arithmetic, so a tile
// has the same bytes on every machine. BaseMap keeps what it drew in a cache
// folder shared by every process of a build (files written whole, then
// renamed), so a tile is drawn once per build. Drawing a tile takes tens of
// milliseconds (a quarter of a second at zoom 5, where the whole coast is in
// view), so a caller whose client may go away passes a predicate that the
// drawing asks now and then (every 16 rows of the relief, between the layers,
// every 256 shorelines); once it answers true the drawing stops and nothing
// is kept.
//
// Trail overlays draw the fixture trips' trails, ski trips on the winter
// layer and the other trips on the summer layer, transparent elsewhere.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "localservices/Fixtures.h"

namespace localservices {

/// True for a tile that exists: 0 <= zoom <= 20, 0 <= x, y < 2^zoom.
bool isValidTile(long zoom, long x, long y);

class BaseMap {
 public:
  /// Tiles are kept in `cacheDirectory` (defaultCacheDirectory() when empty);
  /// throws std::runtime_error when the shoreline files cannot be read. They
  /// are read when the first tile is drawn (once per process).
  explicit BaseMap(const std::string& cacheDirectory = {});
  ~BaseMap();
  BaseMap(const BaseMap&) = delete;
  BaseMap& operator=(const BaseMap&) = delete;

  /// Asked while a tile is drawn; true stops the drawing (its client has
  /// gone). Called on the drawing thread; an empty one never stops it.
  using Cancelled = std::function<bool()>;

  /// The PNG of a valid tile, from the cache, or drawn and kept.
  std::string tile(int zoom, int x, int y);
  /// The same, or nothing when `cancelled` answered true while the tile was
  /// drawn (then nothing is kept).
  std::optional<std::string> tile(int zoom, int x, int y, const Cancelled& cancelled);
  /// The PNG of a valid tile, drawn anew (the cache is neither read nor written).
  std::string drawTile(int zoom, int x, int y) const;
  /// The same, or nothing when `cancelled` answered true while it was drawn.
  std::optional<std::string> drawTile(int zoom, int x, int y, const Cancelled& cancelled) const;

  /// The build tree's folder for drawn tiles, or $YS_LOCALSERVICES_TILE_CACHE.
  static std::string defaultCacheDirectory();

 private:
  struct Shapes;
  const Shapes& shapes() const;
  mutable std::shared_ptr<const Shapes> shapes_;  // read on first use
  std::string cacheDirectory_;
};

/// The overlay tile of a season ("sommer" or "vinter") for the fixtures' trails.
std::string drawTrailOverlay(const Fixtures& fixtures, bool winter, int zoom, int x, int y);

}  // namespace localservices
