#pragma once
// What the tiled layers of a map view read while they draw on background
// threads: the map view's drawing settings, copied here by the map view on
// the main thread whenever they change, and read here from any thread. The
// tiled layer views hold this, never the map view itself, while drawing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class KMTileCache;

struct KMMapViewDrawingState {
  std::atomic<uint64_t> missingTilesDepth{1};
  std::atomic<bool> debugTiles{false};
  std::atomic<bool> adjustTilesForRetinaDisplay{false};
  std::atomic<float> screenScale{1};
  /// The view's zoom plus one when the view is shifted (KMMapView::adjustedZoomForRetinaDisplay).
  std::atomic<float> adjustedZoomForRetinaDisplay{0};

  std::shared_ptr<KMTileCache> tileCache() const {
    std::lock_guard<std::mutex> g(mutex_);
    return tileCache_;
  }
  void setTileCache(std::shared_ptr<KMTileCache> cache) {
    std::lock_guard<std::mutex> g(mutex_);
    tileCache_ = std::move(cache);
  }

  /// The retina split of the tiled drawing is on.
  bool splitsTiles() const { return adjustTilesForRetinaDisplay.load() && screenScale.load() > 1; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<KMTileCache> tileCache_;
};
