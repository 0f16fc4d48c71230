/*
 * Builds vector paths as a flat list of elements and answers questions about them. The shape
 * builders reduce everything to moves, lines, curves and closes, which record elements through
 * append and keep the current point and subpath start in step with the list. Since a line or curve
 * without a current point first makes a move, a list built here starts with a MoveTo. Hit tests
 * replay the list into a small cairo context of the calling thread through appendPath, which also
 * converts quadratic curves to cubic ones.
 */
#include "platform/graphics/Path.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/graphics/internal/Cairo.h"

namespace platform {

using Kind = PathElement::Kind;

namespace {

// Tells how many of the three point slots an element uses. Comparison, bounds and transforms loop
// by it, so unused slots never count; a new kind needs its entry here.
int pointCount(Kind k) {
  switch (k) {
    case Kind::MoveTo:
    case Kind::LineTo: return 1;
    case Kind::QuadCurveTo: return 2;
    case Kind::CurveTo: return 3;
    case Kind::Close: return 0;
  }
  return 0;
}

// Bézier handle length of a quarter circle of radius 1.
constexpr double kQuarterArc = 0.5522847498307936;

}  // namespace

bool operator==(const PathElement& a, const PathElement& b) {
  if (a.kind != b.kind) return false;
  for (int i = 0; i < pointCount(a.kind); ++i)
    if (!(a.points[i] == b.points[i])) return false;
  return true;
}

// Stores the element only; the callers update current_, subpathStart_ and hasCurrent_.
void Path::append(Kind kind, Point p0, Point p1, Point p2) {
  PathElement e;
  e.kind = kind;
  e.points[0] = p0;
  e.points[1] = p1;
  e.points[2] = p2;
  elements_.push_back(e);
}

void Path::moveTo(Point p) {
  if (!p.isFinite()) return;
  append(Kind::MoveTo, p);
  current_ = subpathStart_ = p;
  hasCurrent_ = true;
}

void Path::lineTo(Point p) {
  if (!p.isFinite()) return;
  if (!hasCurrent_) return moveTo(p);
  append(Kind::LineTo, p);
  current_ = p;
}

// The end comes first in the parameters but the control point first in the element. Without a
// current point the curve starts at its control point.
void Path::quadCurveTo(Point end, Point control) {
  if (!end.isFinite() || !control.isFinite()) return;
  if (!hasCurrent_) moveTo(control);
  append(Kind::QuadCurveTo, control, end);
  current_ = end;
}

void Path::curveTo(Point end, Point control1, Point control2) {
  if (!end.isFinite() || !control1.isFinite() || !control2.isFinite()) return;
  if (!hasCurrent_) moveTo(control1);
  append(Kind::CurveTo, control1, control2, end);
  current_ = end;
}

// A second close in a row is ignored. hasCurrent_ stays true, so a following line continues from
// the start of the closed subpath without a new MoveTo.
void Path::closePath() {
  if (!hasCurrent_ || elements_.empty() || elements_.back().kind == Kind::Close) return;
  append(Kind::Close, {});
  current_ = subpathStart_;
}

void Path::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
  if (!center.isFinite() || !std::isfinite(radius) || !std::isfinite(startAngle) || !std::isfinite(endAngle)) return;
  // A negative radius counts as its absolute value.
  radius = std::fabs(radius);
  constexpr double kTurn = 2 * std::numbers::pi;
  double sweep = endAngle - startAngle;
  // Clockwise on the screen is the direction of growing angles (y points down).
  if (clockwise) {
    // Brings an end angle that lies behind the start forward by whole turns: from 0 to -π/2
    // clockwise becomes a sweep of 3π/2. Sweeps already in the right direction are only capped at
    // one turn, so 0 to 5π draws a full circle.
    if (sweep < 0) sweep = std::fmod(sweep, kTurn) + kTurn;
    sweep = std::min(sweep, kTurn);
  } else {
    if (sweep > 0) sweep = std::fmod(sweep, kTurn) - kTurn;
    sweep = std::max(sweep, -kTurn);
  }
  Point start{center.x + radius * std::cos(startAngle), center.y + radius * std::sin(startAngle)};
  if (hasCurrent_)
    lineTo(start);
  else
    moveTo(start);
  // One cubic covers at most a quarter turn, which keeps the error small. The tiny subtraction
  // stops rounding from adding a fifth piece to a full turn, and the minimum of one avoids
  // dividing by zero for an empty sweep.
  int segments = std::max(1, static_cast<int>(std::ceil(std::fabs(sweep) / (std::numbers::pi / 2) - 1e-9)));
  double step = sweep / segments;
  // The handle length for one piece; for a quarter turn of radius 1 it equals kQuarterArc. It
  // takes the sign of step, so the handles point the right way in both directions.
  double k = 4.0 / 3.0 * std::tan(step / 4) * radius;
  double a0 = startAngle;
  for (int i = 0; i < segments; ++i) {
    double a1 = a0 + step;
    double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
    Point p1{center.x + radius * c1, center.y + radius * s1};
    // The handles lie on the circle's tangents, (-sin, cos) at an angle: forward from the piece's
    // start and backward from its end.
    curveTo(p1, {center.x + radius * c0 - k * s0, center.y + radius * s0 + k * c0}, {p1.x + k * s1, p1.y - k * c1});
    a0 = a1;
  }
}

void Path::addRect(const Rect& r) {
  if (r.isNull() || !r.isFinite()) return;
  Rect s = r.standardized();
  moveTo({s.minX(), s.minY()});
  lineTo({s.maxX(), s.minY()});
  lineTo({s.maxX(), s.maxY()});
  lineTo({s.minX(), s.maxY()});
  closePath();
}

void Path::addEllipse(const Rect& r) {
  if (r.isNull() || !r.isFinite()) return;
  Rect s = r.standardized();
  double rx = s.width() / 2, ry = s.height() / 2, cx = s.midX(), cy = s.midY();
  double kx = kQuarterArc * rx, ky = kQuarterArc * ry;
  // Starts at the rightmost point and runs through the bottom, left and top, clockwise on the
  // screen like addRect. The direction matters when a non-zero fill overlaps subpaths.
  moveTo({cx + rx, cy});
  curveTo({cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry});
  curveTo({cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky});
  curveTo({cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry});
  curveTo({cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky});
  closePath();
}

void Path::addRoundedRect(const Rect& r, double radius) {
  if (r.isNull() || !r.isFinite() || !std::isfinite(radius)) return;
  Rect s = r.standardized();
  // A radius of 30 on a 100 by 40 rectangle becomes 20, so that opposite corners never overlap.
  radius = std::clamp(radius, 0.0, std::min(s.width(), s.height()) / 2);
  if (radius == 0) return addRect(s);
  constexpr double pi = std::numbers::pi;
  moveTo({s.minX() + radius, s.minY()});
  // Only corners are added here: addArc draws a line from the current point to each arc's start,
  // which makes the straight sides, and closePath finishes the outline.
  addArc({s.maxX() - radius, s.minY() + radius}, radius, -pi / 2, 0, true);
  addArc({s.maxX() - radius, s.maxY() - radius}, radius, 0, pi / 2, true);
  addArc({s.minX() + radius, s.maxY() - radius}, radius, pi / 2, pi, true);
  addArc({s.minX() + radius, s.minY() + radius}, radius, pi, 3 * pi / 2, true);
  closePath();
}

void Path::addPath(const Path& other, const AffineTransform& t) {
  // Replaying through the building calls keeps the current point right and drops elements whose
  // transformed points are not finite. The curve cases reorder the stored points, because those
  // calls take the end first.
  for (const PathElement& e : other.elements_) {
    switch (e.kind) {
      case Kind::MoveTo: moveTo(t.apply(e.points[0])); break;
      case Kind::LineTo: lineTo(t.apply(e.points[0])); break;
      case Kind::QuadCurveTo: quadCurveTo(t.apply(e.points[1]), t.apply(e.points[0])); break;
      case Kind::CurveTo: curveTo(t.apply(e.points[2]), t.apply(e.points[0]), t.apply(e.points[1])); break;
      case Kind::Close: closePath(); break;
    }
  }
}

Path Path::rect(const Rect& r) {
  Path p;
  p.addRect(r);
  return p;
}

Path Path::ellipse(const Rect& r) {
  Path p;
  p.addEllipse(r);
  return p;
}

Path Path::roundedRect(const Rect& r, double radius) {
  Path p;
  p.addRoundedRect(r, radius);
  return p;
}

Rect Path::bounds() const {
  bool any = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const PathElement& e : elements_) {
    for (int i = 0; i < pointCount(e.kind); ++i) {
      const Point& p = e.points[i];
      // The first point seeds all four limits; starting from zero would always pull the origin
      // into the rectangle. Control points can widen the result: a quadratic from (0,0) by (5,10)
      // to (10,0) reports height 10 though the curve only reaches 5.
      if (!any) {
        x0 = x1 = p.x;
        y0 = y1 = p.y;
        any = true;
      }
      x0 = std::min(x0, p.x);
      x1 = std::max(x1, p.x);
      y0 = std::min(y0, p.y);
      y1 = std::max(y1, p.y);
    }
  }
  return any ? Rect(x0, y0, x1 - x0, y1 - y0) : Rect::null();
}

void Path::apply(const AffineTransform& t) {
  if (!t.isFinite()) return;
  for (PathElement& e : elements_)
    for (int i = 0; i < pointCount(e.kind); ++i) e.points[i] = t.apply(e.points[i]);
  // These move along with the elements, so that building can go on from the transformed end and a
  // later close returns to the transformed start.
  current_ = t.apply(current_);
  subpathStart_ = t.apply(subpathStart_);
}

Path Path::transformed(const AffineTransform& t) const {
  Path p = *this;
  p.apply(t);
  return p;
}

namespace {

// A context for geometric questions only: cairo answers them from the path
// without drawing, so its one-pixel surface is never touched.
cairo_t* probeContext() {
  // One surface and context per thread, so hit tests on different threads share no cairo state and
  // need no lock.
  thread_local graphics_internal::SurfacePtr surface{cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1)};
  thread_local graphics_internal::CairoPtr cr{cairo_create(surface.get())};
  return cr.get();
}

}  // namespace

bool Path::contains(Point p, FillRule rule) const {
  if (!p.isFinite() || elements_.empty()) return false;
  cairo_t* cr = probeContext();
  graphics_internal::appendPath(cr, *this, AffineTransform::identity());
  cairo_set_fill_rule(cr, rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  bool inside = cairo_in_fill(cr, p.x, p.y);
  // The context outlives the call, so the path is dropped rather than kept until the next test.
  cairo_new_path(cr);
  return inside;
}

bool Path::strokeContains(Point p, const StrokeStyle& style) const {
  // Written as a negation so that a NaN width is refused too.
  if (!p.isFinite() || elements_.empty() || !(style.lineWidth > 0)) return false;
  cairo_t* cr = probeContext();
  graphics_internal::appendPath(cr, *this, AffineTransform::identity());
  // The context is reused, so every stroke setting is set anew and none remains from an earlier
  // test.
  graphics_internal::applyStrokeStyle(cr, style);
  bool inside = cairo_in_stroke(cr, p.x, p.y);
  cairo_new_path(cr);
  return inside;
}

namespace graphics_internal {

// Replaces whatever path the context holds, despite the name. Points are mapped by t first and
// then go through the context's own matrix.
void appendPath(cairo_t* cr, const Path& path, const AffineTransform& t) {
  cairo_new_path(cr);
  bool identity = t.isIdentity();
  auto map = [&](Point p) { return identity ? p : t.apply(p); };
  // Tracks the mapped end of the last element, which the quadratic case needs as the curve's
  // start.
  Point current{};
  for (const PathElement& e : path.elements()) {
    switch (e.kind) {
      case Kind::MoveTo: {
        current = map(e.points[0]);
        cairo_move_to(cr, current.x, current.y);
        break;
      }
      case Kind::LineTo: {
        current = map(e.points[0]);
        cairo_line_to(cr, current.x, current.y);
        break;
      }
      case Kind::QuadCurveTo: {
        // The cubic with the same shape.
        Point c = map(e.points[0]), end = map(e.points[1]);
        // Each cubic handle lies two thirds of the way from an end to the control point: from
        // (0,0) by (3,3) to (6,0) the handles are (2,2) and (4,2).
        Point c1{current.x + 2.0 / 3.0 * (c.x - current.x), current.y + 2.0 / 3.0 * (c.y - current.y)};
        Point c2{end.x + 2.0 / 3.0 * (c.x - end.x), end.y + 2.0 / 3.0 * (c.y - end.y)};
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
        current = end;
        break;
      }
      case Kind::CurveTo: {
        Point c1 = map(e.points[0]), c2 = map(e.points[1]), end = map(e.points[2]);
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, end.x, end.y);
        current = end;
        break;
      }
      case Kind::Close: {
        cairo_close_path(cr);
        double x, y;
        // After a close cairo stands at the subpath's start; reading it back gives a quadratic
        // that follows directly the right starting point.
        cairo_get_current_point(cr, &x, &y);
        current = {x, y};
        break;
      }
    }
  }
}

cairo_line_cap_t toCairo(LineCap cap) {
  switch (cap) {
    case LineCap::Butt: return CAIRO_LINE_CAP_BUTT;
    case LineCap::Round: return CAIRO_LINE_CAP_ROUND;
    case LineCap::Square: return CAIRO_LINE_CAP_SQUARE;
  }
  return CAIRO_LINE_CAP_BUTT;
}

cairo_line_join_t toCairo(LineJoin join) {
  switch (join) {
    case LineJoin::Miter: return CAIRO_LINE_JOIN_MITER;
    case LineJoin::Round: return CAIRO_LINE_JOIN_ROUND;
    case LineJoin::Bevel: return CAIRO_LINE_JOIN_BEVEL;
  }
  return CAIRO_LINE_JOIN_MITER;
}

void applyStrokeStyle(cairo_t* cr, const StrokeStyle& style) {
  // Unusable values are replaced before cairo sees them: a width that is not positive and finite
  // becomes 0, and a miter limit below 1 or not finite becomes 10.
  cairo_set_line_width(cr, std::isfinite(style.lineWidth) && style.lineWidth > 0 ? style.lineWidth : 0);
  cairo_set_line_cap(cr, toCairo(style.cap));
  cairo_set_line_join(cr, toCairo(style.join));
  cairo_set_miter_limit(cr, std::isfinite(style.miterLimit) && style.miterLimit >= 1 ? style.miterLimit : 10);
  bool dashOk = !style.dashLengths.empty() && std::isfinite(style.dashPhase);
  double total = 0;
  for (double d : style.dashLengths) {
    // A single bad length turns the whole pattern off, giving a solid line.
    if (!std::isfinite(d) || d < 0) dashOk = false;
    total += dashOk ? d : 0;
  }
  // The total must be positive because cairo puts the context into an error state for a pattern of
  // zeros only, and later drawing on it would then do nothing.
  if (dashOk && total > 0)
    cairo_set_dash(cr, style.dashLengths.data(), static_cast<int>(style.dashLengths.size()), style.dashPhase);
  else
    cairo_set_dash(cr, nullptr, 0, 0);
}

}  // namespace graphics_internal
}  // namespace platform
