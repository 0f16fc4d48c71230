/*
 * Computes the overlap of two rectangles and the distance between two points.
 */
#include "map/KMGeometry.h"

#include <algorithm>
#include <cmath>

KMMercatorRect KMMercatorRectIntersection(KMMercatorRect r1, KMMercatorRect r2) {
  // Tested first, since a zero rectangle would otherwise count as a point at the origin.
  if (KMMercatorRectIsZero(r1)) return r2;
  if (KMMercatorRectIsZero(r2)) return r1;
  // Without this, rectangles that lie apart would give a negative width or height below.
  if (!KMMercatorRectIntersectsRect(r1, r2)) return KMMercatorRect{};
  const double x = std::max(r1.origin.x, r2.origin.x);
  const double y = std::max(r1.origin.y, r2.origin.y);
  const double right = std::min(r1.origin.x + r1.size.width, r2.origin.x + r2.size.width);
  const double top = std::min(r1.origin.y + r1.size.height, r2.origin.y + r2.size.height);
  // Spans 0 to 10 and 6 to 14 give x = 6 and width 4.
  return KMMercatorRectMake(x, y, right - x, top - y);
}

double KMMercatorPointDistance(KMMercatorPoint a, KMMercatorPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}
