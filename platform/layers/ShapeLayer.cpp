#include "platform/layers/ShapeLayer.h"

#include <algorithm>
#include <cmath>

#include "platform/layers/internal/LayerInternals.h"

namespace platform {

namespace {

constexpr std::string_view kShapeKeys[] = {"path",       "fillColor",     "strokeColor", "lineWidth",
                                           "miterLimit", "lineDashPhase", "strokeStart", "strokeEnd"};

double distance(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

Point bezier(Point p0, Point p1, Point p2, Point p3, double t) {
  double u = 1 - t;
  double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return {a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

// The path as polylines, one per subpath (a closed one ends at its start).
std::vector<std::vector<Point>> flatten(const Path& path, double tolerance) {
  std::vector<std::vector<Point>> lines;
  Point current{}, start{};
  auto curve = [&](Point p0, Point p1, Point p2, Point p3) {
    double length = distance(p0, p1) + distance(p1, p2) + distance(p2, p3);
    int n = static_cast<int>(std::clamp(std::ceil(std::sqrt(length / tolerance)), 1.0, 1000.0));
    for (int i = 1; i <= n; ++i) lines.back().push_back(bezier(p0, p1, p2, p3, static_cast<double>(i) / n));
  };
  for (const auto& e : path.elements()) {
    switch (e.kind) {
      case PathElement::Kind::MoveTo:
        lines.push_back({e.points[0]});
        current = start = e.points[0];
        break;
      case PathElement::Kind::LineTo:
        if (lines.empty()) lines.push_back({current});
        lines.back().push_back(e.points[0]);
        current = e.points[0];
        break;
      case PathElement::Kind::QuadCurveTo: {
        if (lines.empty()) lines.push_back({current});
        Point c = e.points[0], end = e.points[1];
        curve(current, {current.x + 2.0 / 3 * (c.x - current.x), current.y + 2.0 / 3 * (c.y - current.y)},
              {end.x + 2.0 / 3 * (c.x - end.x), end.y + 2.0 / 3 * (c.y - end.y)}, end);
        current = end;
        break;
      }
      case PathElement::Kind::CurveTo:
        if (lines.empty()) lines.push_back({current});
        curve(current, e.points[0], e.points[1], e.points[2]);
        current = e.points[2];
        break;
      case PathElement::Kind::Close:
        if (!lines.empty()) lines.back().push_back(start);
        current = start;
        lines.push_back({start});
        break;
    }
  }
  return lines;
}

// The part of the path between the fractions of its length, as lines.
Path trimmedPath(const Path& path, double startFraction, double endFraction, double tolerance) {
  auto lines = flatten(path, tolerance);
  double total = 0;
  for (const auto& l : lines)
    for (size_t i = 1; i < l.size(); ++i) total += distance(l[i - 1], l[i]);
  Path out;
  if (!(total > 0)) return out;
  const double from = startFraction * total, to = endFraction * total;
  double walked = 0;
  for (const auto& l : lines) {
    bool open = false;
    for (size_t i = 1; i < l.size(); ++i) {
      double len = distance(l[i - 1], l[i]);
      double a = walked, b = walked + len;
      walked = b;
      if (b < from || a > to || len == 0) continue;
      auto at = [&](double d) {
        double t = std::clamp((d - a) / len, 0.0, 1.0);
        return Point{l[i - 1].x + t * (l[i].x - l[i - 1].x), l[i - 1].y + t * (l[i].y - l[i - 1].y)};
      };
      if (!open) {
        out.moveTo(at(std::max(a, from)));
        open = true;
      }
      out.lineTo(at(std::min(b, to)));
    }
  }
  return out;
}

}  // namespace

ClassInfo& ShapeLayer::staticClassInfo() {
  static ClassInfo info("ShapeLayer", &Layer::staticClassInfo());
  return info;
}

void ShapeLayer::setPath(Path path) { changeProperty("path", path_, std::move(path)); }
void ShapeLayer::setFillColor(std::optional<Color> color) { changeProperty("fillColor", fillColor_, std::move(color)); }

void ShapeLayer::setFillRule(FillRule rule) {
  if (rule == fillRule_) return;
  fillRule_ = rule;
  didChange();
}

void ShapeLayer::setStrokeColor(std::optional<Color> color) {
  changeProperty("strokeColor", strokeColor_, std::move(color));
}

void ShapeLayer::setLineWidth(double width) {
  changeNumber("lineWidth", lineWidth_, width, "a line width that is negative or not finite", 0);
}

void ShapeLayer::setMiterLimit(double limit) {
  changeNumber("miterLimit", miterLimit_, limit, "a miter limit that is negative or not finite", 0);
}

void ShapeLayer::setLineCap(LineCap cap) {
  if (cap == lineCap_) return;
  lineCap_ = cap;
  didChange();
}

void ShapeLayer::setLineJoin(LineJoin join) {
  if (join == lineJoin_) return;
  lineJoin_ = join;
  didChange();
}

void ShapeLayer::setLineDashPhase(double phase) {
  changeNumber("lineDashPhase", lineDashPhase_, phase, "a dash phase that is not finite");
}

void ShapeLayer::setLineDashPattern(std::vector<double> pattern) {
  for (double d : pattern)
    if (!std::isfinite(d) || d < 0) {
      refuse("a dash pattern with a length that is negative or not finite");
      return;
    }
  if (pattern == lineDashPattern_) return;
  lineDashPattern_ = std::move(pattern);
  didChange();
}

void ShapeLayer::setStrokeStart(double start) {
  changeNumber("strokeStart", strokeStart_, start, "a stroke start that is not finite");
}

void ShapeLayer::setStrokeEnd(double end) {
  changeNumber("strokeEnd", strokeEnd_, end, "a stroke end that is not finite");
}

ActionPtr ShapeLayer::defaultActionForKey(const std::string& key) const {
  if (std::find(std::begin(kShapeKeys), std::end(kShapeKeys), key) == std::end(kShapeKeys))
    return Layer::defaultActionForKey(key);
  if (layers_internal::transactionDuration() <= 0) return nullptr;
  auto animation = BasicAnimation::animationWithKeyPath(key);
  animation->setTimingFunction(
      layers_internal::transactionTimingFunction().value_or(TimingFunction::defaultFunction()));
  return animation;
}

AnimationValue ShapeLayer::animatableValue(std::string_view key) const {
  if (key == "path") return path_;
  if (key == "fillColor") return fillColor_ ? AnimationValue(*fillColor_) : AnimationValue();
  if (key == "strokeColor") return strokeColor_ ? AnimationValue(*strokeColor_) : AnimationValue();
  if (key == "lineWidth") return lineWidth_;
  if (key == "miterLimit") return miterLimit_;
  if (key == "lineDashPhase") return lineDashPhase_;
  if (key == "strokeStart") return strokeStart_;
  if (key == "strokeEnd") return strokeEnd_;
  return Layer::animatableValue(key);
}

bool ShapeLayer::setAnimatableValue(std::string_view key, const AnimationValue& v) {
  Path p;
  Color c;
  double n;
  if (key == "path" && v.copyTo(p)) return setPath(std::move(p)), true;
  if (key == "fillColor" || key == "strokeColor") {
    std::optional<Color> color;
    if (v.copyTo(c))
      color = c;
    else if (!v.isNone())
      return false;
    if (key == "fillColor")
      setFillColor(color);
    else
      setStrokeColor(color);
    return true;
  }
  if (key == "lineWidth" && v.copyTo(n)) return setLineWidth(std::max(0.0, n)), true;
  if (key == "miterLimit" && v.copyTo(n)) return setMiterLimit(std::max(0.0, n)), true;
  if (key == "lineDashPhase" && v.copyTo(n)) return setLineDashPhase(n), true;
  if (key == "strokeStart" && v.copyTo(n)) return setStrokeStart(n), true;
  if (key == "strokeEnd" && v.copyTo(n)) return setStrokeEnd(n), true;
  return Layer::setAnimatableValue(key, v);
}

StrokeStyle ShapeLayer::strokeStyle() const {
  StrokeStyle s;
  s.lineWidth = lineWidth_;
  s.cap = lineCap_;
  s.join = lineJoin_;
  s.miterLimit = miterLimit_;
  s.dashLengths = lineDashPattern_;
  s.dashPhase = lineDashPhase_;
  return s;
}

Rect ShapeLayer::drawingExtent() const {
  Rect r = path_.bounds();
  if (r.isNull()) return r;
  if (strokeColor_ && lineWidth_ > 0) {
    double grow = lineWidth_ / 2 * (lineJoin_ == LineJoin::Miter ? std::max(miterLimit_, 1.5) : 1.5);
    r = r.insetBy(-grow, -grow);
  }
  return r;
}

void ShapeLayer::drawComposited(GraphicsContext& ctx, Layer&, const RenderOptions&) const {
  if (path_.isEmpty()) return;
  Rect extent = drawingExtent();
  if (extent.isNull() || !extent.insetBy(-1, -1).intersects(ctx.clipBoundingBox())) return;
  auto visible = [](const std::optional<Color>& c) {
    return c && (c->space == Color::Space::Pattern ? c->patternImage != nullptr : c->alpha > 0);
  };
  if (visible(fillColor_)) {
    ctx.setFillColor(*fillColor_);
    ctx.addPath(path_);
    ctx.fillPath(fillRule_);
  }
  double start = std::clamp(strokeStart_, 0.0, 1.0), end = std::clamp(strokeEnd_, 0.0, 1.0);
  if (visible(strokeColor_) && lineWidth_ > 0 && start < end) {
    ctx.setStrokeColor(*strokeColor_);
    ctx.setLineWidth(lineWidth_);
    ctx.setLineCap(lineCap_);
    ctx.setLineJoin(lineJoin_);
    ctx.setMiterLimit(miterLimit_);
    ctx.setLineDash(lineDashPhase_, lineDashPattern_);
    if (start > 0 || end < 1) {
      double scale = std::sqrt(std::fabs(ctx.ctm().determinant()));
      double tolerance = scale > 0 ? 0.25 / scale : 0.25;
      ctx.addPath(trimmedPath(path_, start, end, tolerance));
    } else {
      ctx.addPath(path_);
    }
    ctx.strokePath();
  }
}

}  // namespace platform
