/*
 * Turns projected points and rectangles into tile positions. The public calls first normalise the
 * zoom, take 2^zoom as the number of tiles per row, and pass both to projectInternal; the variants
 * that take a scale first convert it with calculateZoomFromScale. The planet bounds are fixed at
 * construction, and scaleFactor_ is derived from them and the tile side, so it has to be
 * recomputed whenever the side changes.
 */
#include "map/KMFractalTileProjection.h"

#include <cmath>
#include <cstdint>

#include "map/KMProjection.h"
#include "map/internal/Wrapping.h"
#include "platform/core/Error.h"

namespace {

// A planet 1024 m wide with tiles of 256 pixels gives log2(4) = 2: at zoom 2 a pixel covers one
// metre.
double scaleFactorFor(const KMMercatorRect& bounds, unsigned side) { return std::log2(bounds.size.width / side); }

// A tile column or row from a position in tiles: the whole part, with
// positions before the grid at 0 and past 2^32 - 1 at 0xFFFFFFFF.
uint32_t tileIndex(double t) {
  if (t <= 0) return 0;
  if (t >= 4294967296.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(t);
}

}  // namespace

KMFractalTileProjection::KMFractalTileProjection(const KMProjection& projection, unsigned tileSideLength,
                                                 unsigned maxZoom, unsigned minZoom)
    : maxZoom_(maxZoom),
      minZoom_(minZoom),
      bounds_(projection.planetBounds()),
      tileSideLength_(tileSideLength),
      scaleFactor_(scaleFactorFor(bounds_, tileSideLength)) {
  if (bounds_.size.width == 0 || bounds_.size.height == 0)
    throw platform::NamedException(kUnknownBoundsException,
                                   "KMFractalTileProjection was initialised with a projection with unknown bounds");
}

void KMFractalTileProjection::setTileSideLength(unsigned side) {
  tileSideLength_.store(side, std::memory_order_relaxed);
  scaleFactor_.store(scaleFactorFor(bounds_, side), std::memory_order_relaxed);
}

float KMFractalTileProjection::normaliseZoom(float zoom) const {
  // A NaN zoom fails both comparisons and is returned as NaN, which projectInternal answers with
  // the dummy tile.
  float z = std::round(zoom);
  const auto maxZoom = static_cast<float>(maxZoom_.load(std::memory_order_relaxed));
  const auto minZoom = static_cast<float>(minZoom_.load(std::memory_order_relaxed));
  if (z > maxZoom) z = maxZoom;
  if (z < minZoom) z = minZoom;
  return z;
}

float KMFractalTileProjection::limitFromNormalisedZoom(float zoom) const { return std::exp2(zoom); }

KMTileAddress KMFractalTileProjection::normaliseTile(KMTileAddress tile) const {
  // 2^zoom tiles per row; from zoom 32 on every 32-bit column and row fits.
  if (tile.zoom >= 32) return tile;
  // At zoom 3 the limit is 8: column 9 becomes 1, while row 8 gives the dummy tile, since the
  // world repeats eastward but not northward. The 64-bit shift holds for zooms up to 31.
  const uint64_t limit = tile.zoom <= 0 ? 1 : uint64_t{1} << tile.zoom;
  if (tile.y >= limit) return KMTileAddressDummy();
  return KMTileAddressMake(static_cast<uint32_t>(tile.x % limit), tile.y, tile.zoom);
}

KMMercatorPoint KMFractalTileProjection::constrainPointHorizontally(KMMercatorPoint point) const {
  return KMMercatorPoint{map_detail::wrapHorizontally(point.x, bounds_.origin.x, bounds_.size.width), point.y};
}

KMTilePosition KMFractalTileProjection::projectInternal(KMMercatorPoint point, float normalisedZoom,
                                                        float limit) const {
  const KMMercatorPoint p = constrainPointHorizontally(point);
  const double tx = limit * (p.x - bounds_.origin.x) / bounds_.size.width;
  // Projected y grows northward but rows count from the top, so the fraction is turned over. With
  // origin.y -200, height 400 and limit 4, y = 50 gives 4 * (-250 / 400 + 1) = 1.5: row 1, offset
  // 0.5.
  const double ty = limit * ((bounds_.origin.y - p.y) / bounds_.size.height + 1);

  KMTilePosition position;
  if (std::isnan(tx) || std::isnan(ty) || std::isnan(normalisedZoom)) {
    position.tile = KMTileAddressDummy();
  } else {
    const float z = std::trunc(normalisedZoom);
    // A point on the east or south edge gives an index equal to the limit, one past the last;
    // normaliseTile wraps such a column to 0 and turns such a row into the dummy tile.
    position.tile.x = tileIndex(tx);
    position.tile.y = tileIndex(ty);
    // Clamped before the cast, because a float outside the range of int16_t has no defined
    // conversion.
    position.tile.zoom = z <= -32768.0f ? int16_t{-32768} : z >= 32767.0f ? int16_t{32767} : static_cast<int16_t>(z);
  }
  position.offset.x = static_cast<float>(tx) - static_cast<float>(position.tile.x);
  position.offset.y = static_cast<float>(ty) - static_cast<float>(position.tile.y);
  return position;
}

KMTilePosition KMFractalTileProjection::project(KMMercatorPoint point, float zoom) const {
  const float z = normaliseZoom(zoom);
  return projectInternal(point, z, limitFromNormalisedZoom(z));
}

KMTilePosition KMFractalTileProjection::projectAtScale(KMMercatorPoint point, float metresPerPixel) const {
  return project(point, calculateZoomFromScale(metresPerPixel));
}

KMTileSpan KMFractalTileProjection::projectRect(KMMercatorRect rect, float zoom) const {
  const float z = normaliseZoom(zoom);
  const float limit = limitFromNormalisedZoom(z);
  KMTileSpan span;
  // The rectangle's origin is its south-west corner, so the height is added to reach the top-left
  // one. Only this corner is wrapped: the span may run past the last column, and its tiles then
  // need normaliseTile.
  span.origin = projectInternal(KMMercatorPointMake(rect.origin.x, rect.origin.y + rect.size.height), z, limit);
  span.size =
      KMMercatorSizeMake(limit * rect.size.width / bounds_.size.width, limit * rect.size.height / bounds_.size.height);
  return span;
}

KMTileSpan KMFractalTileProjection::projectRectAtScale(KMMercatorRect rect, float metresPerPixel) const {
  return projectRect(rect, calculateZoomFromScale(metresPerPixel));
}

float KMFractalTileProjection::calculateZoomFromScale(float metresPerPixel) const {
  // Doubling the metres per pixel lowers the zoom by 1. The result is not rounded or limited; a
  // scale of 0 gives infinity, which normaliseZoom brings down to maxZoom.
  return static_cast<float>(scaleFactor() - std::log2(static_cast<double>(metresPerPixel)));
}

float KMFractalTileProjection::calculateNormalisedZoomFromScale(float metresPerPixel) const {
  return normaliseZoom(calculateZoomFromScale(metresPerPixel));
}

float KMFractalTileProjection::calculateScaleFromZoom(float zoom) const {
  // The inverse of calculateZoomFromScale: 1024 m, 256 pixels and zoom 2 give 1024 / 256 / 4 = 1
  // metre per pixel.
  return static_cast<float>(bounds_.size.width / tileSideLength() / std::exp2(static_cast<double>(zoom)));
}
