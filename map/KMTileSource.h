#pragma once
// The one interface of every source of map tiles. The map view and its tiled
// layers, the composite source and the tile cache's background downloader ask
// a source for a tile image, its zoom range, projection, cache key and texts
// through it alone.
//
//   KMTileResult r = source->imageForTile(KMTileAddressMake(33, 18, 6), tileCache);
//   if (r.image()) draw(r.image());     // else: nothing to draw (missing tile)
//
// Sources are asked for images on background threads while their properties
// are read on the main thread: every operation may be called from any thread.

#include <memory>
#include <string>

#include "map/KMGeometry.h"
#include "map/KMTileAddress.h"
#include "platform/graphics/Image.h"

/// Posted on the main thread when a source begins to fetch a tile, and when
/// it has ended, whether or not an image came; the object is the tile's
/// KMTileAddressKey as an unsigned 64-bit number.
inline constexpr const char* kKMTileRequestedNotification = "KMTileRequested";
inline constexpr const char* kKMTileRetrievedNotification = "KMTileRetrieved";

class KMFractalTileProjection;
class KMProjection;
class KMTileCacheProtocol;

/// What a source answers for one tile: its image; nothing, when none could
/// be had; or "no such tile", when the source declares it has none (a web
/// source for a tile it does not serve). Callers treat everything that is
/// not an image as a missing tile.
class KMTileResult {
 public:
  /// Nothing could be had.
  KMTileResult() = default;
  KMTileResult(platform::ImagePtr image) : image_(std::move(image)) {}
  static KMTileResult noSuchTile() {
    KMTileResult r;
    r.noSuchTile_ = true;
    return r;
  }

  const platform::ImagePtr& image() const { return image_; }
  bool isNoSuchTile() const { return noSuchTile_; }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  platform::ImagePtr image_;
  bool noSuchTile_ = false;
};

class KMTileSource {
 public:
  virtual ~KMTileSource() = default;

  /// The tile's image, fetched as the source does it; `cache` (may be null)
  /// is the map view's tile cache. May block the calling thread.
  virtual KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) = 0;
  virtual bool tileSourceHasTile(KMTileAddress tile) = 0;
  virtual void cancelAllDownloads() = 0;
  virtual void didReceiveMemoryWarning() = 0;

  virtual float minZoom() const = 0;
  virtual void setMinZoom(float zoom) = 0;
  virtual float maxZoom() const = 0;
  virtual void setMaxZoom(float zoom) = 0;
  /// Fetched tiles are looked up in and stored into the tile cache.
  virtual bool isCacheable() const = 0;
  virtual void setCacheable(bool cacheable) = 0;
  /// The tiles cover everything below them.
  virtual bool isOpaque() const = 0;
  virtual void setOpaque(bool opaque) = 0;

  /// The tile grid that normalises this source's tiles.
  virtual std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection() = 0;
  virtual std::shared_ptr<KMProjection> projection() const = 0;
  virtual KMLatLonBox latitudeLongitudeBoundingBox() const = 0;
  /// Names the source's tiles in every tile cache: sources with the same key share cached tiles.
  virtual std::string uniqueTilecacheKey() const = 0;
  /// The side of a tile in points of the map's content (the map is one tile
  /// side square at zoom 0), the same at every screen scale: a denser screen
  /// gets the next level's tiles over the same area from the tiled layer, not
  /// a larger side. A tile's picture may hold more pixels than that.
  virtual unsigned tileSideLength() const = 0;

  virtual std::string shortName() const = 0;
  virtual std::string longDescription() const = 0;
  virtual std::string shortAttribution() const = 0;
  virtual std::string longAttribution() const = 0;
};

using KMTileSourcePtr = std::shared_ptr<KMTileSource>;
