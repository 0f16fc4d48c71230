// Paths reaching beyond the range of cairo's coordinates (Cairo.h,
// appendDevicePath): cut to the part that can show before cairo sees them.
//
// The cut runs once for each edge of a box around what can show. A piece of
// the path beyond an edge is replaced by its shadow on the edge: a point
// outside moves onto the edge along the edge's normal, a line crossing the
// edge is split where it crosses. The path stays connected, and what was
// replaced differs from what replaces it by loops lying wholly beyond the
// edge, which wind around no point inside: inside the box every point keeps
// its winding number, so fills and clips are the same there, and a stroke is
// the same where the pen cannot reach from the edge. Curves keep their shape
// where they lie on one side of an edge, and are split where they cross it.

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/graphics/internal/Cairo.h"

namespace platform::graphics_internal {

// In a namespace of their own: the sources of the library are compiled in
// batches, and their helpers must not meet.
namespace far_paths {
namespace {

using Kind = PathElement::Kind;

// A path in device space as subpaths of lines and cubic curves.
struct Segment {
  bool curve = false;
  Point c1, c2, end;
};

struct Subpath {
  Point start;
  std::vector<Segment> segments;
  bool closed = false;
};

// The subpaths cairo makes of the path under t: a line or curve with no
// current point starts a subpath, and one after a close starts a subpath
// where the closed one started.
std::vector<Subpath> subpathsOf(const Path& path, const AffineTransform& t) {
  // A transform may take a point beyond what doubles hold: it is taken as
  // lying as far as any picture, and still in its direction.
  auto place = [&](Point p) {
    const Point q = t.apply(p);
    auto finite = [](double v) { return std::isinf(v) ? std::copysign(1e30, v) : v; };
    return Point{finite(q.x), finite(q.y)};
  };
  std::vector<Subpath> subpaths;
  bool hasCurrent = false;
  Point current{};
  auto begin = [&](Point at) {
    subpaths.push_back(Subpath{at, {}, false});
    current = at;
    hasCurrent = true;
  };
  // The subpath a line or curve from the current point goes into.
  auto extend = [&](Point first) -> Subpath& {
    if (!hasCurrent) begin(first);
    if (subpaths.back().closed) begin(subpaths.back().start);
    return subpaths.back();
  };
  for (const PathElement& e : path.elements()) {
    switch (e.kind) {
      case Kind::MoveTo: begin(place(e.points[0])); break;
      case Kind::LineTo: {
        const Point end = place(e.points[0]);
        extend(end).segments.push_back({false, {}, {}, end});
        current = end;
        break;
      }
      case Kind::QuadCurveTo: {
        const Point c = place(e.points[0]), end = place(e.points[1]);
        Subpath& sub = extend(c);
        // The cubic with the same shape, as appendPath makes it.
        const Point c1{current.x + 2.0 / 3.0 * (c.x - current.x), current.y + 2.0 / 3.0 * (c.y - current.y)};
        const Point c2{end.x + 2.0 / 3.0 * (c.x - end.x), end.y + 2.0 / 3.0 * (c.y - end.y)};
        sub.segments.push_back({true, c1, c2, end});
        current = end;
        break;
      }
      case Kind::CurveTo: {
        const Point c1 = place(e.points[0]), c2 = place(e.points[1]), end = place(e.points[2]);
        extend(c1).segments.push_back({true, c1, c2, end});
        current = end;
        break;
      }
      case Kind::Close:
        if (hasCurrent && !subpaths.back().closed) {
          subpaths.back().closed = true;
          current = subpaths.back().start;
        }
        break;
    }
  }
  return subpaths;
}

// One edge of the box: the points whose x (axis 0) or y (axis 1) lies on the
// inner side of the bound are inside.
struct Edge {
  double bound;
  int axis;
  bool insideBelow;

  double coordinate(Point p) const { return axis == 0 ? p.x : p.y; }
  bool inside(Point p) const {
    const double c = coordinate(p);
    return insideBelow ? c <= bound : c >= bound;
  }
  Point onEdge(Point p) const { return axis == 0 ? Point{bound, p.y} : Point{p.x, bound}; }
  // Where the line from a to b crosses the edge (one inside, one not).
  Point crossing(Point a, Point b) const {
    const double s = (bound - coordinate(a)) / (coordinate(b) - coordinate(a));
    return onEdge(Point{a.x + s * (b.x - a.x), a.y + s * (b.y - a.y)});
  }
};

// Builds one subpath cut at an edge.
class Cut {
 public:
  Cut(const Edge& edge, Point start) : edge_(edge) {
    out_.start = edge.inside(start) ? start : edge.onEdge(start);
    last_ = out_.start;
  }

  void line(Point a, Point b) {
    const bool in = edge_.inside(a), goesIn = edge_.inside(b);
    if (in != goesIn) lineTo(edge_.crossing(a, b));
    lineTo(goesIn ? b : edge_.onEdge(b));
  }

  void curve(Point p0, Point p1, Point p2, Point p3, int depth = 48) {
    const int in = edge_.inside(p0) + edge_.inside(p1) + edge_.inside(p2) + edge_.inside(p3);
    if (in == 4) {
      out_.segments.push_back({true, p1, p2, p3});
      last_ = p3;
      return;
    }
    if (in == 0) {
      lineTo(edge_.onEdge(p3));
      return;
    }
    const double hull = std::hypot(p1.x - p0.x, p1.y - p0.y) + std::hypot(p2.x - p1.x, p2.y - p1.y) +
                        std::hypot(p3.x - p2.x, p3.y - p2.y);
    if (depth == 0 || !(hull > 1.0 / 64)) {
      line(p0, p3);
      return;
    }
    // Split in halves (de Casteljau): only the halves that cross go on.
    auto mid = [](Point a, Point b) { return Point{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
    const Point a = mid(p0, p1), b = mid(p1, p2), c = mid(p2, p3);
    const Point d = mid(a, b), e = mid(b, c), m = mid(d, e);
    curve(p0, a, d, m, depth - 1);
    curve(m, e, c, p3, depth - 1);
  }

  Subpath take(bool closed) {
    out_.closed = closed;
    return std::move(out_);
  }

 private:
  void lineTo(Point p) {
    if (p.x == last_.x && p.y == last_.y) return;
    out_.segments.push_back({false, {}, {}, p});
    last_ = p;
  }

  const Edge& edge_;
  Subpath out_;
  Point last_;
};

std::vector<Subpath> cutAt(const std::vector<Subpath>& subpaths, const Edge& edge) {
  std::vector<Subpath> result;
  result.reserve(subpaths.size());
  for (const Subpath& sub : subpaths) {
    Cut cut(edge, sub.start);
    Point at = sub.start;
    for (const Segment& s : sub.segments) {
      if (s.curve)
        cut.curve(at, s.c1, s.c2, s.end);
      else
        cut.line(at, s.end);
      at = s.end;
    }
    // The closing line, cut like the others.
    if (sub.closed) cut.line(at, sub.start);
    result.push_back(cut.take(sub.closed));
  }
  return result;
}

bool allFinite(const std::vector<Subpath>& subpaths) {
  for (const Subpath& sub : subpaths) {
    if (!sub.start.isFinite()) return false;
    for (const Segment& s : sub.segments)
      if (!s.end.isFinite() || (s.curve && !(s.c1.isFinite() && s.c2.isFinite()))) return false;
  }
  return true;
}

bool reachesFar(const Path& path, const AffineTransform& t) {
  for (const PathElement& e : path.elements()) {
    const int points = e.kind == Kind::Close ? 0 : e.kind == Kind::CurveTo ? 3 : e.kind == Kind::QuadCurveTo ? 2 : 1;
    for (int i = 0; i < points; ++i)
      if (!inDeviceRange(t.apply(e.points[i]))) return true;
  }
  return false;
}

}  // namespace
}  // namespace far_paths

void appendDevicePath(cairo_t* cr, const Path& path, const AffineTransform& t, double margin) {
  using namespace far_paths;
  if (!reachesFar(path, t)) {
    appendPath(cr, path, t);
    return;
  }
  std::vector<Subpath> subpaths = subpathsOf(path, t);
  cairo_new_path(cr);
  // A point that is not a number has no place to be cut to: nothing.
  if (!allFinite(subpaths)) return;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  const double m = std::isfinite(margin) ? std::clamp(std::ceil(margin), 1.0, kDeviceRange / 4) : 1.0;
  const Edge edges[] = {{std::ceil(x1) + m, 0, true},
                        {std::floor(x0) - m, 0, false},
                        {std::ceil(y1) + m, 1, true},
                        {std::floor(y0) - m, 1, false}};
  for (const Edge& edge : edges) subpaths = cutAt(subpaths, edge);
  for (const Subpath& sub : subpaths) {
    cairo_move_to(cr, sub.start.x, sub.start.y);
    for (const Segment& s : sub.segments) {
      if (s.curve)
        cairo_curve_to(cr, s.c1.x, s.c1.y, s.c2.x, s.c2.y, s.end.x, s.end.y);
      else
        cairo_line_to(cr, s.end.x, s.end.y);
    }
    if (sub.closed) cairo_close_path(cr);
  }
}

}  // namespace platform::graphics_internal
