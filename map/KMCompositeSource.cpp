/*
 * Answers a tile request by gathering images from several sources and flattening them into one.
 * The constructor derives zoom range and opacity from the sources once. After that, imageForTile
 * tries the stack's own cache entry, collects layers from the last source to the first, draws them
 * in the opposite order and stores the result. Collecting from the top lets it leave out sources
 * that an opaque layer would hide.
 */
#include "map/KMCompositeSource.h"

#include <limits>

#include "map/KMFractalTileProjection.h"
#include "map/KMTileCacheProtocol.h"
#include "map/internal/ImageStacking.h"
#include "map/internal/TileNotifications.h"

KMCompositeSource::KMCompositeSource(std::vector<KMTileSourcePtr> tileSources, std::optional<std::string> tileCacheKey)
    : tileSources_(std::move(tileSources)), tileCacheKey_(std::move(tileCacheKey)) {
  if (!tileCacheKey_) setCacheable(false);
  bool opaque = true;
  float minZoom = std::numeric_limits<float>::max();
  float maxZoom = std::numeric_limits<float>::min();
  // Sources with zooms 0 to 17 and 5 to 20 give 0 to 20.
  for (const auto& source : tileSources_) {
    opaque = opaque && source->isOpaque();
    minZoom = std::min(minZoom, source->minZoom());
    maxZoom = std::max(maxZoom, source->maxZoom());
  }
  setOpaque(opaque);
  setMinZoom(minZoom);
  setMaxZoom(maxZoom);
}

KMTileResult KMCompositeSource::imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) {
  tile = mercatorToTileProjection()->normaliseTile(tile);
  // Cached only under a key of its own (a composite made without one that
  // is set cacheable afterwards still has none).
  const bool useCache = cache && isCacheable() && tileCacheKey_;
  if (useCache) {
    if (auto image = cache->cachedImage(tile, *tileCacheKey_)) return image;
  }
  map_detail::postTileNotification(kKMTileRequestedNotification, tile);

  // Top down, until an opaque source has delivered.
  std::vector<platform::ImagePtr> layers(tileSources_.size());
  const auto zoom = static_cast<float>(tile.zoom);
  // Testing before decrementing keeps the unsigned index from wrapping: two sources visit 1, then
  // 0, and an empty stack skips the loop.
  for (size_t i = tileSources_.size(); i-- > 0;) {
    const KMTileSourcePtr& source = tileSources_[i];
    if (zoom < source->minZoom() || zoom > source->maxZoom() || !source->tileSourceHasTile(tile)) continue;
    layers[i] = source->imageForTile(tile, cache).image();
    // An opaque source that gave no image does not end the walk, so lower sources can still fill
    // the tile.
    if (layers[i] && source->isOpaque()) break;
  }

  // Bottom first, each layer drawn over what lies below it.
  map_detail::ImageStack stack;
  for (auto& layer : layers) {
    (void)stack.add(layer);
    // Lets go of each layer once it is stacked rather than at the end.
    layer = nullptr;
  }
  platform::ImagePtr image = stack.take();

  if (image && useCache) cache->addImage(image, tile, *tileCacheKey_);
  map_detail::postTileNotification(kKMTileRetrievedNotification, tile);
  return image;
}

std::string KMCompositeSource::shortName() const { return "Generic Map Source"; }
std::string KMCompositeSource::longDescription() const { return "Generic Map Source"; }
std::string KMCompositeSource::shortAttribution() const { return "n/a"; }
std::string KMCompositeSource::longAttribution() const { return "n/a"; }
