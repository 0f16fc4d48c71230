#pragma once
// Wrapping of an x coordinate round a world of the given width, shared by the
// projection and the tile projection (not part of the map engine's interface).

#include <cmath>

namespace map_detail {

/// Moves x by whole widths into [left, left + width]: a point left of the
/// left edge ends at or right of it, a point beyond the right edge at or left
/// of it, and a point on either edge stays. One step whatever the distance;
/// one width away it is exactly x ± width. Infinities and NaN come back
/// unchanged, as does everything when the width is not a positive number.
inline double wrapHorizontally(double x, double left, double width) {
  if (!std::isfinite(x) || !(width > 0) || !std::isfinite(width)) return x;
  const double right = left + width;
  if (x < left) {
    if (x + width >= left) return x + width;
    const double r = std::fmod(x - left, width);  // in (-width, 0]
    double wrapped = r < 0 ? left + (r + width) : left;
    if (wrapped < left) wrapped = left;
    if (wrapped > right) wrapped = right;
    return wrapped;
  }
  if (x > right) {
    if (x - width <= right) return x - width;
    const double r = std::fmod(x - left, width);  // in [0, width)
    double wrapped = r > 0 ? left + r : right;
    if (wrapped < left) wrapped = left;
    if (wrapped > right) wrapped = right;
    return wrapped;
  }
  return x;
}

}  // namespace map_detail
