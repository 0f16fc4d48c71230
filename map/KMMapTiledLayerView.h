#pragma once
// Draws the tiles of one tile source for a map view (KMMapView): the map
// view stacks one of these per source in the view its scroll view zooms.
// The view's tiled layer asks for one square at a time, at the level of
// detail that suits the zoom scale; the square becomes a tile address, whose
// image comes from the tile cache or the source (or, for a web source with a
// database cache, from the caches only, while a background load brings it
// and asks for the square again: internal/TileLoads.h). A missing tile is
// replaced by the part of an ancestor tile that covers it, up to the map
// view's missingTilesDepth levels up (for a web source with a database
// cache, an ancestor the caches hold); with a depth of 0, by the error tile
// (KMTileImage).
//
// A square whose tile the memory cache holds (or a load has just brought) is
// drawn in the very frame that shows it, on the thread drawing the frame:
// that look-up waits on nothing. Every other square, the database cache's
// look-up included, is drawn on the tiled layer's background threads.
//
// Squares are drawn on several threads at once: they read the map view's drawing settings from its thread-safe copy
// (internal/KMMapViewDrawingState.h), never the map view.

#include <atomic>
#include <memory>

#include "map/KMTileSource.h"
#include "platform/layers/TiledLayer.h"
#include "platform/ui/views/View.h"

class KMMapView;
struct KMMapViewDrawingState;
namespace map_detail {
class LoadedTiles;
}

class KMMapTiledLayerView : public platform::View {
  PLATFORM_OBJECT(KMMapTiledLayerView)

 public:
  /// Not opaque; levels of detail and their bias both the map view's
  /// tileSourcesMaxZoom (whole levels), one more with the retina split.
  KMMapTiledLayerView(const platform::Rect& frame, const std::shared_ptr<KMMapView>& mapView,
                      KMTileSourcePtr tileSource);
  /// Cancels the source's downloads and drops the drawn tiles.
  ~KMMapTiledLayerView() override;

  std::shared_ptr<platform::TiledLayer> tiledLayer() const;
  const KMTileSourcePtr& tileSource() const { return tileSource_; }
  std::shared_ptr<KMMapView> mapView() const { return mapView_.lock(); }

  /// Draws every tile of the level of the view's zoom into the square instead.
  bool useSnapshotRenderer() const { return useSnapshotRenderer_->load(); }
  void setUseSnapshotRenderer(bool use) { useSnapshotRenderer_->store(use); }

  /// The tiled layer works in points (content scale 1). Out of its window,
  /// the view lets go of its drawn squares and their loads (the caches stay).
  void didMoveToWindow() override;
  /// One square: the one the context's clip box covers (any thread).
  void drawLayer(platform::Layer& layer, platform::GraphicsContext& context) override;

 private:
  void drawSquare(platform::GraphicsContext& context, const platform::Rect& clip);
  void drawSnapshot(platform::GraphicsContext& context, const platform::Rect& clip);

  const std::weak_ptr<KMMapView> mapView_;
  const std::shared_ptr<const KMMapViewDrawingState> state_;
  const KMTileSourcePtr tileSource_;
  const double side_;  // the bounds' width: one tile side at zoom scale 1
  // Shared with the tiled layer's tile image provider.
  const std::shared_ptr<std::atomic<bool>> useSnapshotRenderer_ = std::make_shared<std::atomic<bool>>(false);
  // Tiles that background loads brought for squares not yet drawn again.
  const std::shared_ptr<map_detail::LoadedTiles> loadedTiles_;
  // Whether the view has left its window (and not come back): loads for its
  // squares are let go.
  const std::shared_ptr<std::atomic<bool>> leftWindow_ = std::make_shared<std::atomic<bool>>(false);
};
