#pragma once
// The base of every tile source on the spherical-Mercator grid of square
// tiles: it holds the zoom range (0 to 18) and the cacheable and opaque flags
// (both on), and supplies the fixed geometry: 256-pixel tiles, the whole
// world as bounding box, the spherical Mercator projection and the tile grid
// made from them.
//
//   class TopoSource : public KMAbstractMercatorTileSource {
//     KMTileResult imageForTile(KMTileAddress, const std::shared_ptr<KMTileCacheProtocol>&) override;
//     std::string uniqueTilecacheKey() const override { return "Topo"; }
//     std::string shortName() const override { return "Topo"; }
//     std::string shortAttribution() const override { return "..."; }
//   };
//
// imageForTile, uniqueTilecacheKey, shortName and shortAttribution are a
// concrete source's to answer: here they throw platform::NamedException
// "KMAbstractMethodInvocation" (a programming error, not a run-time
// condition).
//
// The tile grid is made on first use from projection(), tileSideLength(),
// maxZoom() and minZoom() as they are then (zooms truncated; below 0 counts
// as 0, beyond the unsigned range as its largest value), exactly once
// however many threads ask at the same time, and kept for the life of the
// source: later changes of the zooms change what the source reports, not the
// grid that normalises its tiles.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "map/KMTileSource.h"

class KMAbstractMercatorTileSource : public KMTileSource {
 public:
  static constexpr std::string_view kAbstractMethodInvocationException = "KMAbstractMethodInvocation";

  KMAbstractMercatorTileSource();
  ~KMAbstractMercatorTileSource() override;

  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;
  /// Every tile.
  bool tileSourceHasTile(KMTileAddress tile) override;
  void cancelAllDownloads() override {}
  void didReceiveMemoryWarning() override {}

  float minZoom() const override { return minZoom_.load(std::memory_order_relaxed); }
  void setMinZoom(float zoom) override { minZoom_.store(zoom, std::memory_order_relaxed); }
  float maxZoom() const override { return maxZoom_.load(std::memory_order_relaxed); }
  void setMaxZoom(float zoom) override { maxZoom_.store(zoom, std::memory_order_relaxed); }
  bool isCacheable() const override { return cacheable_.load(std::memory_order_relaxed); }
  void setCacheable(bool cacheable) override { cacheable_.store(cacheable, std::memory_order_relaxed); }
  bool isOpaque() const override { return opaque_.load(std::memory_order_relaxed); }
  void setOpaque(bool opaque) override { opaque_.store(opaque, std::memory_order_relaxed); }

  std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection() override;
  /// The shared spherical Mercator projection.
  std::shared_ptr<KMProjection> projection() const override;
  /// (-90, -180) to (90, 180).
  KMLatLonBox latitudeLongitudeBoundingBox() const override;
  std::string uniqueTilecacheKey() const override;
  /// 256.
  unsigned tileSideLength() const override { return 256; }
  std::string shortName() const override;
  /// shortName().
  std::string longDescription() const override { return shortName(); }
  std::string shortAttribution() const override;
  /// shortAttribution().
  std::string longAttribution() const override { return shortAttribution(); }

 protected:
  /// Throws "KMAbstractMethodInvocation": "<selector> invoked on <className>.
  /// Override this method when instantiating an abstract class."
  [[noreturn]] static void abstractMethodInvoked(std::string_view selector, std::string_view className);

 private:
  std::once_flag tileProjectionOnce_;
  std::shared_ptr<KMFractalTileProjection> tileProjection_;
  std::atomic<bool> cacheable_{true};
  std::atomic<bool> opaque_{true};
  std::atomic<float> minZoom_{0};
  std::atomic<float> maxZoom_{18};
};
