#pragma once
// The ordered stack of tile sources one map view draws (bottom first), with
// what the whole stack must share: one projection, one tile grid, one tile
// side; the union of the zoom ranges and the intersection of the sources'
// geographic boxes. A source that does not fit is refused, the log says why,
// and the container stays as it was.
//
//   KMTileSourcesContainer container;
//   container.addTileSource(base);                 // bottom
//   container.addTileSource(trails);               // drawn over it
//
// Every operation holds the container's recursive lock; sources hear
// cancelAllDownloads and didReceiveMemoryWarning with it held.

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "map/KMFractalTileProjection.h"
#include "map/KMProjection.h"
#include "map/KMTileSource.h"

class KMTileSourcesContainer {
 public:
  /// No sources, no projections, the whole world, zooms 255 down to 0, tile side 0.
  KMTileSourcesContainer();

  /// A copy of the stack, bottom first.
  std::vector<KMTileSourcePtr> tileSources() const;
  /// The first source, breadth first, whose cache key is the given one; the
  /// sources inside a composite source (KMCompositeSource) are searched after
  /// those around it.
  KMTileSourcePtr tileSourceForUniqueTilecacheKey(const std::string& key) const;

  /// Removes every source, then adds this one; whether it was accepted.
  bool setTileSource(const KMTileSourcePtr& source);
  /// Removes every source, then adds each in order; true only when all were
  /// accepted (the refused ones are left out, the others stay).
  bool setTileSources(const std::vector<KMTileSourcePtr>& sources);
  /// Appends.
  bool addTileSource(const KMTileSourcePtr& source) {
    return addTileSource(source, std::numeric_limits<size_t>::max());
  }
  /// Inserts at the index (appends when the index is not below the count)
  /// when the source fits: a projection of its own, a different tile side,
  /// or a box that misses the container's refuse it, with a log line.
  bool addTileSource(const KMTileSourcePtr& source, size_t index);
  /// Cancels the source's downloads and removes it; the box follows the
  /// sources that remain, or the container empties when none do.
  void removeTileSource(const KMTileSourcePtr& source);
  void removeTileSourceAtIndex(size_t index);
  /// Nothing when the indices are equal or the first is out of range; else
  /// the source moves to the second index (the top when that is past the end).
  void moveTileSourceAtIndex(size_t fromIndex, size_t toIndex);
  /// Cancels all downloads, removes every source and resets every field.
  void removeAllTileSources();
  void cancelAllDownloads();
  void didReceiveMemoryWarning();
  /// The box: the whole world narrowed by every source's box.
  void setBoundingBoxFromTilesources();

  std::shared_ptr<KMProjection> projection() const;
  std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection() const;
  KMLatLonBox latitudeLongitudeBoundingBox() const;
  unsigned tileSideLength() const;
  float minZoom() const;
  /// Stores the zoom, raised to 0 when negative.
  void setMinZoom(float zoom);
  float maxZoom() const;
  /// Stores the zoom, lowered to 255 when larger.
  void setMaxZoom(float zoom);

 private:
  void reset();

  // Recursive because replacing the sources holds it for the whole change
  // while the removal and the additions it is made of take it again.
  mutable std::recursive_mutex lock_;
  std::vector<KMTileSourcePtr> tileSources_;
  std::shared_ptr<KMProjection> projection_;
  std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection_;
  KMLatLonBox latitudeLongitudeBoundingBox_;
  float minZoom_;
  float maxZoom_;
  unsigned tileSideLength_;
};
