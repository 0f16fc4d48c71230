#pragma once
// The grid of square tiles over a projection's planet: at zoom z the world is
// 2^z by 2^z tiles of tileSideLength pixels, row 0 at the top (north). Maps
// projected points and rectangles to tile positions, normalises zooms and
// tiles, and converts between scale (metres per pixel) and zoom.
//
//   KMFractalTileProjection grid(*KMProjection::webMercatorProjection(), 256, 18, 0);
//   KMTilePosition p = grid.project(point, 12.0f);   // p.tile, p.offset
//
// Each tile source owns one. Zooms and scales are single precision, as the
// map view hands them over. The setters are for setting up; a projection
// shared between threads is read only.

#include <atomic>

#include "map/KMGeometry.h"
#include "map/KMTileAddress.h"

class KMProjection;

/// A position in the tile grid: the tile and the fraction of a tile (0 to
/// below 1) by which the position lies right of and below its top-left corner.
struct KMTilePosition {
  KMTileAddress tile;
  KMMercatorPoint offset;  // x right, y down, in tiles

  friend constexpr bool operator==(const KMTilePosition&, const KMTilePosition&) = default;
};

/// A rectangle in the tile grid: its top-left corner and its size in tiles (fractional).
struct KMTileSpan {
  KMTilePosition origin;
  KMMercatorSize size;

  friend constexpr bool operator==(const KMTileSpan&, const KMTileSpan&) = default;
};

class KMFractalTileProjection {
 public:
  static constexpr const char* kUnknownBoundsException = "KMUnknownBoundsException";

  /// Takes the planet bounds of the projection. Throws platform::NamedException
  /// "KMUnknownBoundsException" when they have no width or no height.
  KMFractalTileProjection(const KMProjection& projection, unsigned tileSideLength, unsigned maxZoom, unsigned minZoom);

  unsigned maxZoom() const { return maxZoom_.load(std::memory_order_relaxed); }
  unsigned minZoom() const { return minZoom_.load(std::memory_order_relaxed); }
  void setMaxZoom(unsigned zoom) { maxZoom_.store(zoom, std::memory_order_relaxed); }
  void setMinZoom(unsigned zoom) { minZoom_.store(zoom, std::memory_order_relaxed); }
  unsigned tileSideLength() const { return tileSideLength_.load(std::memory_order_relaxed); }
  /// Stores the side and recomputes scaleFactor.
  void setTileSideLength(unsigned side);
  KMMercatorRect planetBounds() const { return bounds_; }
  /// log2(planet width / tile side): the zoom at which a pixel is a metre.
  double scaleFactor() const { return scaleFactor_.load(std::memory_order_relaxed); }

  /// The nearest whole zoom (halves away from zero), at most maxZoom, then at
  /// least minZoom (so minZoom wins when the two cross).
  float normaliseZoom(float zoom) const;
  /// 2^zoom: the number of tiles per row.
  float limitFromNormalisedZoom(float zoom) const;
  /// The column wrapped modulo 2^zoom; the dummy tile when the row lies
  /// outside the grid. Holds for every zoom (zoom 0 and below: one tile).
  KMTileAddress normaliseTile(KMTileAddress tile) const;
  /// x moved by whole planet widths into the planet (a point on either edge stays).
  KMMercatorPoint constrainPointHorizontally(KMMercatorPoint point) const;

  /// The tile position of the point at an already normalised zoom with its
  /// limit. Rows or columns before the grid give 0, beyond 2^32 - 1 give
  /// 0xFFFFFFFF (which normalises to the dummy tile); a NaN position or zoom
  /// gives the dummy tile.
  KMTilePosition projectInternal(KMMercatorPoint point, float normalisedZoom, float limit) const;
  KMTilePosition project(KMMercatorPoint point, float zoom) const;
  /// At the zoom of a scale in metres per pixel.
  KMTilePosition projectAtScale(KMMercatorPoint point, float metresPerPixel) const;
  /// Origin from the rectangle's top-left corner, size in tiles.
  KMTileSpan projectRect(KMMercatorRect rect, float zoom) const;
  KMTileSpan projectRectAtScale(KMMercatorRect rect, float metresPerPixel) const;

  float calculateZoomFromScale(float metresPerPixel) const;
  float calculateNormalisedZoomFromScale(float metresPerPixel) const;
  /// Metres per pixel at the zoom.
  float calculateScaleFromZoom(float zoom) const;

 private:
  std::atomic<unsigned> maxZoom_;
  std::atomic<unsigned> minZoom_;
  const KMMercatorRect bounds_;
  std::atomic<unsigned> tileSideLength_;
  std::atomic<double> scaleFactor_;
};
