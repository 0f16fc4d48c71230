#pragma once
// What every tile cache answers: the memory cache, the database cache and the
// tile cache chain that puts them together (KMTileCache). Tiles are named by
// their address and the cache key of the source that made them
// (KMTileSource::uniqueTilecacheKey).
//
// The two writes are optional: a cache that does not take images or encoded
// bytes keeps the default, which does nothing (the chain skips it for that
// write). Every operation may be called from any thread.

#include <string>

#include "map/KMTileAddress.h"
#include "platform/core/Value.h"
#include "platform/graphics/Image.h"

class KMTileCacheProtocol {
 public:
  virtual ~KMTileCacheProtocol() = default;

  /// The tile's image, or null.
  virtual platform::ImagePtr cachedImage(KMTileAddress tile, const std::string& cacheKey) = 0;
  virtual void addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) {
    (void)image, (void)tile, (void)cacheKey;
  }
  /// The tile's encoded image (PNG or JPEG bytes) as it came.
  virtual void addDiskCachedImageData(const platform::Data& data, KMTileAddress tile, const std::string& cacheKey) {
    (void)data, (void)tile, (void)cacheKey;
  }
  virtual void didReceiveMemoryWarning() = 0;
  virtual void removeAllCachedImages() = 0;
  virtual void removeAllCachedImagesForCacheKey(const std::string& cacheKey) = 0;
};
