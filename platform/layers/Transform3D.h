#pragma once
// A 4 × 4 transform of layers. Points are row vectors: (x, y, z, 1) · M, so
// that m41, m42, m43 hold the translation and a.concat(b) is a followed by b,
// as with AffineTransform. Layers draw in the plane: only the affine part
// (m11, m12, m21, m22, m41, m42) moves what they show; the rest is kept and
// animated but not projected.

#include "platform/graphics/Geometry.h"

namespace platform {

struct Transform3D {
  double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
  double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
  double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
  double m41 = 0, m42 = 0, m43 = 0, m44 = 1;

  static constexpr Transform3D identity() { return {}; }
  static constexpr Transform3D translation(double tx, double ty, double tz = 0) {
    Transform3D t;
    t.m41 = tx;
    t.m42 = ty;
    t.m43 = tz;
    return t;
  }
  static constexpr Transform3D scale(double sx, double sy, double sz = 1) {
    Transform3D t;
    t.m11 = sx;
    t.m22 = sy;
    t.m33 = sz;
    return t;
  }
  /// A rotation by the angle in radians about the axis (x, y, z); about the
  /// z axis (0, 0, 1) it turns clockwise on the screen, as
  /// AffineTransform::rotation does. A zero axis gives the identity.
  static Transform3D rotation(double angle, double x, double y, double z);
  /// The affine transform as a 4 × 4 one.
  static constexpr Transform3D fromAffine(const AffineTransform& a) { return identity().withAffine(a); }
  /// This transform with its part in the plane replaced.
  constexpr Transform3D withAffine(const AffineTransform& a) const {
    Transform3D t = *this;
    t.m11 = a.a;
    t.m12 = a.b;
    t.m21 = a.c;
    t.m22 = a.d;
    t.m41 = a.tx;
    t.m42 = a.ty;
    return t;
  }

  /// This transform followed by the other.
  Transform3D concat(const Transform3D& other) const;
  /// A translation (scale, rotation) followed by this transform.
  Transform3D translatedBy(double tx, double ty, double tz = 0) const { return translation(tx, ty, tz).concat(*this); }
  Transform3D scaledBy(double sx, double sy, double sz = 1) const { return scale(sx, sy, sz).concat(*this); }
  Transform3D rotatedBy(double angle, double x, double y, double z) const {
    return rotation(angle, x, y, z).concat(*this);
  }

  constexpr bool isIdentity() const { return *this == identity(); }
  /// Nothing but the affine part differs from the identity.
  bool isAffine() const;
  bool isFinite() const;
  /// The part that acts in the plane.
  constexpr AffineTransform affine() const { return {m11, m12, m21, m22, m41, m42}; }

  friend constexpr bool operator==(const Transform3D&, const Transform3D&) = default;
};

}  // namespace platform
