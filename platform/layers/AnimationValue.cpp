/*
 * Blends and adds animation values through pure functions that keep no state.
 * AnimationValue::interpolate settles the cases that cannot be blended, then hands two values of
 * one kind to a lerp helper; those helpers do not check their input again. Transforms in the plane
 * take a detour: TransformParts::of splits both, the parts are blended, and TransformParts::affine
 * rebuilds a matrix. AnimationValue::add follows the same pattern of checking kinds before it
 * reads the values.
 */
#include "platform/layers/AnimationValue.h"

#include <cmath>
#include <numbers>

namespace platform {

namespace {

// t is not clamped, so an overshooting timing function carries on past the ends: 10 to 0 at t =
// 1.2 gives -2. At t = 1 rounding may leave the result a hair off b.
double lerp(double a, double b, double t) { return a + (b - a) * t; }
Point lerp(Point a, Point b, double t) { return {lerp(a.x, b.x, t), lerp(a.y, b.y, t)}; }

Color lerp(const Color& a, const Color& b, double t) {
  Color c;
  c.red = static_cast<float>(lerp(a.red, b.red, t));
  c.green = static_cast<float>(lerp(a.green, b.green, t));
  c.blue = static_cast<float>(lerp(a.blue, b.blue, t));
  c.alpha = static_cast<float>(lerp(a.alpha, b.alpha, t));
  // Two grey values stay grey; one grey and one RGB value give RGB. Pattern colours must be turned
  // away by the caller, as the result here is only ever White or RGB.
  c.space = a.space == Color::Space::White && b.space == Color::Space::White ? Color::Space::White : Color::Space::RGB;
  return c;
}

// Blending matrix elements directly would squash a turning layer: from 0 to 180 degrees, a runs
// from 1 to -1 and is 0 half-way. Blending the angle keeps the size.
Transform3D lerp(const Transform3D& a, const Transform3D& b, double t) {
  if (a.isAffine() && b.isAffine()) {
    TransformParts pa = TransformParts::of(a.affine()), pb = TransformParts::of(b.affine());
    // The shorter way round.
    if (pb.rotation - pa.rotation > std::numbers::pi) pa.rotation += 2 * std::numbers::pi;
    // Both angles come from atan2, so they differ by at most one full turn and a single correction
    // is enough. From 170 to -170 degrees the gap is 340, so the target becomes 190 and half-way
    // is 180, not 0.
    if (pa.rotation - pb.rotation > std::numbers::pi) pb.rotation += 2 * std::numbers::pi;
    TransformParts r;
    r.translateX = lerp(pa.translateX, pb.translateX, t);
    r.translateY = lerp(pa.translateY, pb.translateY, t);
    r.rotation = lerp(pa.rotation, pb.rotation, t);
    r.scaleX = lerp(pa.scaleX, pb.scaleX, t);
    r.scaleY = lerp(pa.scaleY, pb.scaleY, t);
    r.shear = lerp(pa.shear, pb.shear, t);
    return Transform3D::fromAffine(r.affine());
  }
  return {lerp(a.m11, b.m11, t), lerp(a.m12, b.m12, t), lerp(a.m13, b.m13, t), lerp(a.m14, b.m14, t),
          lerp(a.m21, b.m21, t), lerp(a.m22, b.m22, t), lerp(a.m23, b.m23, t), lerp(a.m24, b.m24, t),
          lerp(a.m31, b.m31, t), lerp(a.m32, b.m32, t), lerp(a.m33, b.m33, t), lerp(a.m34, b.m34, t),
          lerp(a.m41, b.m41, t), lerp(a.m42, b.m42, t), lerp(a.m43, b.m43, t), lerp(a.m44, b.m44, t)};
}

bool sameShape(const Path& a, const Path& b) {
  auto ea = a.elements(), eb = b.elements();
  if (ea.size() != eb.size()) return false;
  for (size_t i = 0; i < ea.size(); ++i)
    if (ea[i].kind != eb[i].kind) return false;
  return true;
}

// Needs sameShape(a, b) to hold: eb is indexed by the positions of ea with no bounds check, and
// the kind is read from ea alone.
Path lerp(const Path& a, const Path& b, double t) {
  Path r;
  auto ea = a.elements(), eb = b.elements();
  for (size_t i = 0; i < ea.size(); ++i) {
    const auto& pa = ea[i].points;
    const auto& pb = eb[i].points;
    switch (ea[i].kind) {
      case PathElement::Kind::MoveTo: r.moveTo(lerp(pa[0], pb[0], t)); break;
      case PathElement::Kind::LineTo: r.lineTo(lerp(pa[0], pb[0], t)); break;
      // The curve calls take the last stored point first, then the others in stored order.
      case PathElement::Kind::QuadCurveTo: r.quadCurveTo(lerp(pa[1], pb[1], t), lerp(pa[0], pb[0], t)); break;
      case PathElement::Kind::CurveTo:
        r.curveTo(lerp(pa[2], pb[2], t), lerp(pa[0], pb[0], t), lerp(pa[1], pb[1], t));
        break;
      case PathElement::Kind::Close: r.closePath(); break;
    }
  }
  return r;
}

}  // namespace

TransformParts TransformParts::of(const AffineTransform& m) {
  TransformParts p;
  p.translateX = m.tx;
  p.translateY = m.ty;
  // The image of the x axis gives the rotation and the x scale; turning the
  // image of the y axis back leaves (shear · scaleY, scaleY).
  p.scaleX = std::hypot(m.a, m.b);
  // With no x axis image to measure, the angle comes from the y axis, whose image under a rotation
  // r points along (-sin r, cos r). Returning here also avoids dividing by scaleX below.
  if (p.scaleX == 0) {
    p.scaleY = std::hypot(m.c, m.d);
    p.rotation = p.scaleY == 0 ? 0 : std::atan2(-m.c, m.d);
    return p;
  }
  p.rotation = std::atan2(m.b, m.a);
  double cs = m.a / p.scaleX, sn = m.b / p.scaleX;
  double upper = cs * m.c + sn * m.d;
  // scaleX is never negative, so a mirroring shows up as a negative scaleY: a = -1, d = 1 gives a
  // rotation of pi with scaleY -1.
  p.scaleY = -sn * m.c + cs * m.d;
  p.shear = p.scaleY == 0 ? 0 : upper / p.scaleY;
  return p;
}

AffineTransform TransformParts::affine() const {
  // Linear part R(rotation) · [[1, shear], [0, 1]] · diag(scaleX, scaleY), in
  // columns: x' = a·x + c·y.
  double cs = std::cos(rotation), sn = std::sin(rotation);
  double u00 = scaleX, u01 = shear * scaleY, u11 = scaleY;
  AffineTransform t;
  t.a = cs * u00;
  t.b = sn * u00;
  t.c = cs * u01 - sn * u11;
  t.d = sn * u01 + cs * u11;
  t.tx = translateX;
  t.ty = translateY;
  return t;
}

AnimationValue AnimationValue::interpolate(const AnimationValue& from, const AnimationValue& to, double t) {
  if (!std::isfinite(t)) return to;
  // At exactly 0.5 the switch has already happened and the result is to.
  auto half = [&] { return t < 0.5 ? from : to; };
  if (from.kind() != to.kind()) return half();
  switch (from.kind()) {
    case Kind::None: return to;
    case Kind::Number: return lerp(*from.get<double>(), *to.get<double>(), t);
    case Kind::Point: return lerp(*from.get<Point>(), *to.get<Point>(), t);
    case Kind::Size: {
      Size a = *from.get<Size>(), b = *to.get<Size>();
      return Size{lerp(a.width, b.width, t), lerp(a.height, b.height, t)};
    }
    case Kind::Rect: {
      Rect a = *from.get<Rect>(), b = *to.get<Rect>();
      return Rect(lerp(a.origin, b.origin, t),
                  Size{lerp(a.size.width, b.size.width, t), lerp(a.size.height, b.size.height, t)});
    }
    case Kind::Transform: return lerp(*from.get<Transform3D>(), *to.get<Transform3D>(), t);
    case Kind::Color: {
      const Color &a = *from.get<Color>(), &b = *to.get<Color>();
      // Has to come before the blend, which would lose the pattern.
      if (a.space == Color::Space::Pattern || b.space == Color::Space::Pattern) return half();
      return lerp(a, b, t);
    }
    case Kind::Path: {
      const Path &a = *from.get<Path>(), &b = *to.get<Path>();
      if (!sameShape(a, b)) return half();
      return lerp(a, b, t);
    }
  }
  return to;
}

AnimationValue AnimationValue::add(const AnimationValue& a, const AnimationValue& b) {
  if (a.kind() != b.kind()) return b;
  switch (a.kind()) {
    case Kind::Number: return *a.get<double>() + *b.get<double>();
    case Kind::Point: return Point{a.get<Point>()->x + b.get<Point>()->x, a.get<Point>()->y + b.get<Point>()->y};
    case Kind::Size:
      return Size{a.get<Size>()->width + b.get<Size>()->width, a.get<Size>()->height + b.get<Size>()->height};
    case Kind::Rect: {
      Rect x = *a.get<Rect>(), y = *b.get<Rect>();
      return Rect(x.origin.x + y.origin.x, x.origin.y + y.origin.y, x.size.width + y.size.width,
                  x.size.height + y.size.height);
    }
    // Order matters here, since transforms do not commute in general.
    case Kind::Transform: return a.get<Transform3D>()->concat(*b.get<Transform3D>());
    case Kind::Color: {
      const Color &x = *a.get<Color>(), &y = *b.get<Color>();
      if (x.space == Color::Space::Pattern || y.space == Color::Space::Pattern) return b;
      return Color{x.red + y.red, x.green + y.green, x.blue + y.blue, x.alpha + y.alpha};
    }
    // Paths have no sum, so b replaces a.
    default: return b;
  }
}

}  // namespace platform
