#pragma once
// Plane geometry of the drawing system: points, sizes, rectangles, edge insets
// and affine transforms, in points (double precision).
//
// Coordinates grow rightwards and downwards (origin at the top left), as in
// every drawing context of the platform. Rectangles follow the usual rules of
// the phone's geometry functions: they are standardised (negative sizes
// flipped) before any operation, an operation without a result answers the
// null rectangle (Rect::null(), infinite origin), and containment of a point
// is half-open (the maximum edges are outside).

#include <cmath>
#include <limits>
#include <string>

namespace platform {

struct Point {
  double x = 0;
  double y = 0;

  bool isFinite() const { return std::isfinite(x) && std::isfinite(y); }
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;

  bool isFinite() const { return std::isfinite(width) && std::isfinite(height); }
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}
  constexpr Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  /// The rectangle that stands for "no rectangle" (the result of an empty
  /// intersection, for example).
  static constexpr Rect null() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Rect(inf, inf, 0, 0);
  }

  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  /// Null, or no area.
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }
  bool isFinite() const { return origin.isFinite() && size.isFinite(); }

  double minX() const;
  double midX() const;
  double maxX() const;
  double minY() const;
  double midY() const;
  double maxY() const;
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }

  /// The same rectangle with a positive width and height.
  Rect standardized() const;
  /// Smaller by dx on the left and right and dy at the top and bottom (larger
  /// for negative values); null when nothing is left.
  Rect insetBy(double dx, double dy) const;
  Rect offsetBy(double dx, double dy) const;
  /// The smallest rectangle holding both; a null rectangle adds nothing.
  Rect unionWith(const Rect& other) const;
  /// The common part, or null when the two do not overlap (touching edges do
  /// not overlap).
  Rect intersection(const Rect& other) const;
  bool intersects(const Rect& other) const { return !intersection(other).isNull(); }
  /// The smallest rectangle with whole-number edges that holds this one.
  Rect integral() const;
  /// minX <= x < maxX and minY <= y < maxY.
  bool contains(Point p) const;
  /// The other rectangle lies inside this one (edges may coincide).
  bool contains(const Rect& other) const;

  /// "{{x, y}, {w, h}}"
  std::string description() const;

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

/// Distances to move each edge inwards.
struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;

  friend constexpr bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

/// The rectangle with its edges moved inwards by the insets (outwards for
/// negative ones); not standardised and never null.
constexpr Rect insetRect(const Rect& r, const EdgeInsets& in) {
  return Rect(r.origin.x + in.left, r.origin.y + in.top, r.size.width - in.left - in.right,
              r.size.height - in.top - in.bottom);
}

/// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static constexpr AffineTransform identity() { return {}; }
  static constexpr AffineTransform translation(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  static constexpr AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  /// A rotation by the angle in radians (clockwise on the screen, whose y axis
  /// points down).
  static AffineTransform rotation(double angle);

  constexpr bool isIdentity() const { return *this == identity(); }
  bool isFinite() const;
  double determinant() const { return a * d - b * c; }
  bool isInvertible() const;

  /// This transform followed by the other.
  constexpr AffineTransform concat(const AffineTransform& o) const {
    return {a * o.a + b * o.c, a * o.b + b * o.d,          c * o.a + d * o.c,
            c * o.b + d * o.d, tx * o.a + ty * o.c + o.tx, tx * o.b + ty * o.d + o.ty};
  }
  /// A translation (scale, rotation) followed by this transform.
  constexpr AffineTransform translatedBy(double x, double y) const { return translation(x, y).concat(*this); }
  constexpr AffineTransform scaledBy(double sx, double sy) const { return scale(sx, sy).concat(*this); }
  AffineTransform rotatedBy(double angle) const { return rotation(angle).concat(*this); }
  /// The inverse; a transform that has none is answered unchanged.
  AffineTransform inverted() const;

  constexpr Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  /// A size (a vector): the translation does not apply.
  constexpr Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
  /// The bounding box of the transformed rectangle; null stays null.
  Rect apply(const Rect& r) const;

  friend constexpr bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

}  // namespace platform
