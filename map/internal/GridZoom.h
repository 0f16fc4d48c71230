#pragma once
// A float zoom as a whole zoom of the tile grid (not part of the map
// engine's interface).

#include <limits>

namespace map_detail {

/// Truncated, with what lies below 0 (and NaN) at 0 and what lies beyond the
/// unsigned range at its largest value, as a saturating conversion gives them.
inline unsigned gridZoom(float zoom) {
  if (!(zoom > 0)) return 0;
  if (zoom >= 4294967296.0f) return std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(zoom);
}

}  // namespace map_detail
