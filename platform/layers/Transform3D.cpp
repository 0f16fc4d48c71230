/*
 * Builds a rotation about any axis, chains two transforms by a full matrix product, and tests
 * entries for the affine shape or for finite values; operands are read, not changed.
 */
#include "platform/layers/Transform3D.h"

#include <cmath>

namespace platform {

Transform3D Transform3D::rotation(double angle, double x, double y, double z) {
  double len = std::sqrt(x * x + y * y + z * z);
  // Written as a negation so that a NaN length is caught too; len <= 0 would let it through. An
  // axis so long that its squares overflow has an infinite length and also gives the identity.
  if (!(len > 0) || !std::isfinite(len) || !std::isfinite(angle)) return identity();
  x /= len;
  y /= len;
  z /= len;
  double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  Transform3D t;
  // Row-vector form of the rotation matrix: with the z axis it is
  // (c, s; -s, c), the clockwise turn of a y-down screen.
  t.m11 = c + x * x * k;
  t.m12 = x * y * k + z * s;
  t.m13 = x * z * k - y * s;
  t.m21 = x * y * k - z * s;
  t.m22 = c + y * y * k;
  t.m23 = y * z * k + x * s;
  t.m31 = x * z * k + y * s;
  t.m32 = y * z * k - x * s;
  t.m33 = c + z * z * k;
  return t;
}

Transform3D Transform3D::concat(const Transform3D& o) const {
  const double a[4][4] = {{m11, m12, m13, m14}, {m21, m22, m23, m24}, {m31, m32, m33, m34}, {m41, m42, m43, m44}};
  const double b[4][4] = {{o.m11, o.m12, o.m13, o.m14},
                          {o.m21, o.m22, o.m23, o.m24},
                          {o.m31, o.m32, o.m33, o.m34},
                          {o.m41, o.m42, o.m43, o.m44}};
  // Row i of this transform times column j of the other, which applies this one first.
  double r[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j];
  return {r[0][0], r[0][1], r[0][2], r[0][3], r[1][0], r[1][1], r[1][2], r[1][3],
          r[2][0], r[2][1], r[2][2], r[2][3], r[3][0], r[3][1], r[3][2], r[3][3]};
}

// Compares exactly: a rounding residue of 1e-17 in one of these entries is enough for false, and
// so is a NaN.
bool Transform3D::isAffine() const {
  return m13 == 0 && m14 == 0 && m23 == 0 && m24 == 0 && m31 == 0 && m32 == 0 && m33 == 1 && m34 == 0 && m43 == 0 &&
         m44 == 1;
}

bool Transform3D::isFinite() const {
  for (double v : {m11, m12, m13, m14, m21, m22, m23, m24, m31, m32, m33, m34, m41, m42, m43, m44})
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace platform
