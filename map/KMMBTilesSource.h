#pragma once
// A tile source over a tile file: an SQLite database with a `tiles` table of
// encoded images (PNG or JPEG) addressed by zoom_level, tile_column and
// tile_row, and a `metadata` table of name/value pairs that describes them.
// It serves the map without network and without the engine's tile caches.
//
//   auto source = KMMBTilesSource::createWithTileSetResource("fjell.mbtiles");   // from the bundle
//   auto source = KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(path));
//
// The file is opened read-only and never created: a missing file, or one that
// SQLite cannot read as a database, gives no source, and the file is left as
// it was. Rows count from the south: the engine's tile y (from the north) is
// row 2^zoom - y - 1 in the file.
//
// Nothing is kept in the source: every getter asks the file again, through
// the one serial database queue, so reads of tiles and metadata never
// overlap. Metadata read:
//   bounds       "west,south,east,north" in degrees (exactly four parts)
//   center       "longitude,latitude[,zoom]"
//   name, description, attribution, legend
// Tile reads post kKMTileRequestedNotification and kKMTileRetrievedNotification.
//
// Interactivity (KMInteractivity.h) comes from the file's `grids` table (a
// compressed UTFGrid per tile, zlib or gzip), its `grid_data` table (each
// feature's data as JSON text per tile and key) and the metadata "template".

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "map/KMFractalTileProjection.h"
#include "map/KMInteractivity.h"
#include "map/KMTileSource.h"
#include "platform/location/Location.h"
#include "platform/text/URL.h"

class SQDatabaseQueue;

class KMMBTilesSource final : public KMTileSource, public KMInteractiveSource {
  struct Passkey {};

 public:
  /// The bundle resource of that name: a name ending in ".mbtiles" (in any
  /// case) is the whole file name, another gets the extension "mbtiles".
  static std::shared_ptr<KMMBTilesSource> createWithTileSetResource(std::string_view name);
  /// The main bundle's resource "name.type" (an empty type: the name is the file name).
  static std::shared_ptr<KMMBTilesSource> createWithTileSetResource(std::string_view name, std::string_view type);
  /// The file at the URL's path; null when it is missing or cannot be read as a database.
  static std::shared_ptr<KMMBTilesSource> createWithTileSetURL(const platform::URL& url);

  KMMBTilesSource(Passkey, std::shared_ptr<SQDatabaseQueue> queue, std::string cacheKey);
  ~KMMBTilesSource() override;

  /// The serial queue that owns the open file (for lookups of the file's other tables).
  const std::shared_ptr<SQDatabaseQueue>& queue() const { return queue_; }

  /// The stored tile decoded (null when its bytes are not an image); the
  /// error tile (KMTileImage) when the file has no such tile or cannot be
  /// read. The cache is not used. Posts both tile notifications.
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;
  /// Every tile.
  bool tileSourceHasTile(KMTileAddress) override { return true; }
  void cancelAllDownloads() override {}
  /// Logs "*** didReceiveMemoryWarning in KMMBTilesSource"; nothing is kept to free.
  void didReceiveMemoryWarning() override;
  /// Tiles are in the file, not at addresses: nothing.
  std::optional<platform::URL> tileURL(KMTileAddress) const { return std::nullopt; }
  std::optional<std::string> tileFile(KMTileAddress) const { return std::nullopt; }
  std::optional<std::string> tilePath() const { return std::nullopt; }

  /// The smallest zoom_level in the file (0 when the query fails).
  float minZoom() const override;
  /// The largest zoom_level in the file (22 when the query fails).
  float maxZoom() const override;
  /// Set on the tile grid only (as whole zooms); minZoom and maxZoom still answer from the file.
  void setMinZoom(float zoom) override;
  void setMaxZoom(float zoom) override;
  /// Not cacheable, opaque, until set otherwise.
  bool isCacheable() const override { return cacheable_.load(std::memory_order_relaxed); }
  void setCacheable(bool cacheable) override { cacheable_.store(cacheable, std::memory_order_relaxed); }
  bool isOpaque() const override { return opaque_.load(std::memory_order_relaxed); }
  void setOpaque(bool opaque) override { opaque_.store(opaque, std::memory_order_relaxed); }

  /// Spherical Mercator, 256-pixel tiles, zooms 0 to 22.
  std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection() override { return tileProjection_; }
  std::shared_ptr<KMProjection> projection() const override;
  /// From "bounds"; the whole world when it is missing or has other than four parts.
  KMLatLonBox latitudeLongitudeBoundingBox() const override;
  /// The box reaches from at most -170 to at least 170 degrees of longitude.
  bool coversFullWorld() const;
  /// From "center" when it has at least two parts, else (0, 0).
  platform::Coordinate centerCoordinate() const;
  /// The third part of "center", else minZoom().
  float centerZoom() const;
  /// "MBTiles" followed by the file's name.
  std::string uniqueTilecacheKey() const override { return cacheKey_; }
  unsigned tileSideLength() const override { return tileProjection_->tileSideLength(); }

  /// "name" (empty when missing).
  std::string shortName() const override;
  /// "<name> - <description>" ("(null)" for a missing part).
  std::string longDescription() const override;
  /// "attribution" (empty when missing; "Unknown MBTiles attribution" when the query fails).
  std::string shortAttribution() const override;
  /// "<name> - <attribution>".
  std::string longAttribution() const override;
  /// "legend".
  std::optional<std::string> legend() const;
  /// "KMMBTilesSource: <name>, zooms <min>-<max>, supports interactivity" (or "no interactivity").
  std::string description() const;

  /// The feature under the point, from the tile's grid and grid data; nil when there is none.
  std::optional<platform::Dictionary> interactivityDictionaryForPoint(platform::Point point,
                                                                      const KMMapView& mapView) const override;
  /// The metadata "template", when it is not empty.
  std::optional<std::string> interactivityFormatterTemplate() const override;
  /// Rows count from the south in the file.
  bool interactivityRowsFromSouth() const override { return true; }

 private:
  struct Metadata {
    std::optional<std::string> value;
    bool failed = false;
  };
  /// The value of one metadata query's first row.
  Metadata metadata(const char* sql) const;
  /// The zoom of a min() or max() query of the tiles, or the fallback when it fails.
  float zoomQuery(const char* sql, float fallback) const;

  const std::shared_ptr<SQDatabaseQueue> queue_;
  const std::shared_ptr<KMFractalTileProjection> tileProjection_;
  const std::string cacheKey_;
  std::atomic<bool> cacheable_{false};
  std::atomic<bool> opaque_{true};
};
