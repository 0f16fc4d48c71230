#pragma once
// A vector path: subpaths of lines and Bézier curves, closed or open, built in
// points and drawn by a graphics context (GraphicsContext::addPath, fill,
// stroke, clip). A plain value: copying copies the elements.

#include <span>
#include <vector>

#include "platform/graphics/Geometry.h"

namespace platform {

/// Which points a fill covers where subpaths overlap or cross.
enum class FillRule { NonZero, EvenOdd };
enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };

/// How a stroke is drawn: the settings a context strokes with, and what a hit
/// test of a stroke uses. The defaults are a fresh context's.
struct StrokeStyle {
  double lineWidth = 1;
  LineCap cap = LineCap::Butt;
  LineJoin join = LineJoin::Miter;
  double miterLimit = 10;
  /// Alternating dash and gap lengths; empty for a solid line.
  std::vector<double> dashLengths{};
  double dashPhase = 0;
};

struct PathElement {
  enum class Kind { MoveTo, LineTo, QuadCurveTo, CurveTo, Close };
  Kind kind = Kind::MoveTo;
  /// MoveTo, LineTo: points[0] is the point. QuadCurveTo: points[0] the
  /// control point, points[1] the end. CurveTo: points[0] and points[1] the
  /// control points, points[2] the end. Close: none.
  Point points[3];

  friend bool operator==(const PathElement& a, const PathElement& b);
};

class Path {
 public:
  Path() = default;

  static Path rect(const Rect& r);
  static Path ellipse(const Rect& r);
  /// A rectangle with corners rounded to the radius (at most half the shorter side).
  static Path roundedRect(const Rect& r, double radius);

  /// Starts a new subpath at the point. Points that are not finite are
  /// ignored by every building call.
  void moveTo(Point p);
  /// A line from the current point; without a current point, a move.
  void lineTo(Point p);
  void quadCurveTo(Point end, Point control);
  void curveTo(Point end, Point control1, Point control2);
  /// Closes the current subpath with a line back to its start.
  void closePath();
  /// An arc of the circle around center, from startAngle to endAngle (radians,
  /// 0 pointing right), clockwise on the screen (angles growing) or
  /// anticlockwise; at most one full turn. A line joins the current point to
  /// the arc's start; without a current point the arc starts a subpath.
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  void addRect(const Rect& r);
  void addEllipse(const Rect& r);
  void addRoundedRect(const Rect& r, double radius);
  /// Appends the other path's elements, transformed.
  void addPath(const Path& other, const AffineTransform& t = AffineTransform::identity());

  bool isEmpty() const { return elements_.empty(); }
  std::span<const PathElement> elements() const { return elements_; }
  /// Whether a subpath is open for lines and curves; currentPoint() is the
  /// end of the last element (after a close, the start of the closed subpath).
  bool hasCurrentPoint() const { return hasCurrent_; }
  Point currentPoint() const { return current_; }

  /// The smallest rectangle holding every point of the path, control points
  /// included; null for an empty path.
  Rect bounds() const;

  /// Every point moved by the transform.
  void apply(const AffineTransform& t);
  Path transformed(const AffineTransform& t) const;

  /// The point lies inside the area that filling with the rule covers.
  bool contains(Point p, FillRule rule = FillRule::NonZero) const;
  /// The point lies inside the outline that stroking with the style covers.
  bool strokeContains(Point p, const StrokeStyle& style = {}) const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  void append(PathElement::Kind kind, Point p0, Point p1 = {}, Point p2 = {});

  std::vector<PathElement> elements_;
  Point current_{};
  Point subpathStart_{};
  bool hasCurrent_ = false;
};

}  // namespace platform
