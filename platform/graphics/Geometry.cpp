/*
 * Rectangle arithmetic and the less simple parts of affine transforms. The rectangle operations
 * rule out null operands first, then work on the edges from minX to maxY, which read the same
 * whether a size is positive or negative. On the transform side, inverted relies on isInvertible,
 * and a rectangle is mapped by sending its corners through the point version of apply.
 */
#include "platform/graphics/Geometry.h"

#include <algorithm>

#include "platform/core/Format.h"

namespace platform {

double Rect::minX() const { return std::min(origin.x, origin.x + size.width); }
double Rect::maxX() const { return std::max(origin.x, origin.x + size.width); }
// Needs no min or max: origin 10 with width -4 gives 8, the middle of 6 to 10.
double Rect::midX() const { return origin.x + size.width / 2; }
double Rect::minY() const { return std::min(origin.y, origin.y + size.height); }
double Rect::maxY() const { return std::max(origin.y, origin.y + size.height); }
double Rect::midY() const { return origin.y + size.height / 2; }

Rect Rect::standardized() const {
  // One infinite coordinate is enough to be null; answering null() makes all such rectangles
  // compare equal.
  if (isNull()) return null();
  return Rect(minX(), minY(), width(), height());
}

Rect Rect::insetBy(double dx, double dy) const {
  if (isNull()) return null();
  Rect r = standardized();
  r = Rect(r.origin.x + dx, r.origin.y + dy, r.size.width - 2 * dx, r.size.height - 2 * dy);
  // A side of exactly zero is kept: width 4 inset by 2 gives an empty rectangle, not null.
  if (r.size.width < 0 || r.size.height < 0 || !r.isFinite()) return null();
  return r;
}

Rect Rect::offsetBy(double dx, double dy) const {
  if (isNull()) return null();
  Rect r = standardized();
  r.origin.x += dx;
  r.origin.y += dy;
  return r;
}

Rect Rect::unionWith(const Rect& other) const {
  // Null must not reach the min and max below, as its infinite origin would stretch the result to
  // infinity.
  if (isNull()) return other.standardized();
  if (other.isNull()) return standardized();
  double x0 = std::min(minX(), other.minX()), y0 = std::min(minY(), other.minY());
  double x1 = std::max(maxX(), other.maxX()), y1 = std::max(maxY(), other.maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::intersection(const Rect& other) const {
  if (isNull() || other.isNull()) return null();
  double x0 = std::max(minX(), other.minX()), y0 = std::max(minY(), other.minY());
  double x1 = std::min(maxX(), other.maxX()), y1 = std::min(maxY(), other.maxY());
  // Rectangles that only touch have no common part, except where one of them
  // has no area and lies inside the other.
  if (x1 < x0 || y1 < y0) return null();
  // Rectangles spanning 0 to 10 and 10 to 15 give x0 == x1 == 10 and end here; a zero-width one at
  // 10 passes and yields a zero-width result.
  if ((x1 == x0 && width() != 0 && other.width() != 0) || (y1 == y0 && height() != 0 && other.height() != 0))
    return null();
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::integral() const {
  if (isNull()) return null();
  // A size that is infinite or NaN comes back as it is, not even standardised.
  if (!isFinite()) return *this;
  // Edges are rounded outwards, not the size: x 0.5 with width 1 becomes 0 to 2.
  double x0 = std::floor(minX()), y0 = std::floor(minY());
  double x1 = std::ceil(maxX()), y1 = std::ceil(maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

bool Rect::contains(Point p) const {
  if (isNull()) return false;
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::contains(const Rect& other) const {
  if (isNull() || other.isNull()) return false;
  return other.minX() >= minX() && other.maxX() <= maxX() && other.minY() >= minY() && other.maxY() <= maxY();
}

std::string Rect::description() const {
  return format("{{%g, %g}, {%g, %g}}", origin.x, origin.y, size.width, size.height);
}

AffineTransform AffineTransform::rotation(double angle) {
  double s = std::sin(angle), c = std::cos(angle);
  return {c, s, -s, c, 0, 0};
}

bool AffineTransform::isFinite() const {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(tx) &&
         std::isfinite(ty);
}

bool AffineTransform::isInvertible() const {
  double det = determinant();
  // A determinant so small that its reciprocal overflows, such as 1e-310, counts as singular.
  return isFinite() && std::isfinite(1 / det) && det != 0;
}

AffineTransform AffineTransform::inverted() const {
  if (!isInvertible()) return *this;
  double det = determinant();
  return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
}

Rect AffineTransform::apply(const Rect& r) const {
  if (r.isNull()) return Rect::null();
  Rect s = r.standardized();
  // After a rotation any corner may be the extreme one, so all four are mapped: a quarter turn
  // takes 10 × 4 at the origin to x -4 to 0, y 0 to 10.
  Point p[4] = {apply(Point{s.minX(), s.minY()}), apply(Point{s.maxX(), s.minY()}), apply(Point{s.minX(), s.maxY()}),
                apply(Point{s.maxX(), s.maxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const Point& q : p) {
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace platform
