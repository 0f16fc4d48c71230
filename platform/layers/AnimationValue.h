#pragma once
// The value of an animatable layer property: a number, point, size,
// rectangle, transform, colour or path (or none, for a colour that is not
// set). Animations keep their from, to, by and key-frame values as these and
// interpolate between two of the same kind.

#include <variant>

#include "platform/core/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Path.h"
#include "platform/layers/Transform3D.h"

namespace platform {

class AnimationValue {
 public:
  enum class Kind { None, Number, Point, Size, Rect, Transform, Color, Path };

  AnimationValue() = default;
  AnimationValue(double v) : v_(v) {}
  AnimationValue(Point v) : v_(v) {}
  AnimationValue(Size v) : v_(v) {}
  AnimationValue(Rect v) : v_(v) {}
  AnimationValue(const Transform3D& v) : v_(v) {}
  AnimationValue(const Color& v) : v_(v) {}
  AnimationValue(Path v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::None; }
  /// The value when it is of that kind, else null.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  /// Copies the value into `out` when it is of that kind.
  template <class T>
  bool copyTo(T& out) const {
    const T* p = get<T>();
    if (p) out = *p;
    return p != nullptr;
  }

  /// The value at t between two values (t = 0 gives from, 1 gives to; t may
  /// lie outside [0, 1] for a timing function that overshoots). Numbers,
  /// points, sizes, rectangles and colours move component by component;
  /// transforms in the plane move by translation, rotation (the shorter
  /// way), scale and shear, others element by element; paths of the same
  /// elements move point by point. Values that cannot be blended (different
  /// kinds, paths of different shapes, pattern colours) switch half-way.
  static AnimationValue interpolate(const AnimationValue& from, const AnimationValue& to, double t);
  /// The sum of two values of one kind (a transform: a followed by b);
  /// otherwise b.
  static AnimationValue add(const AnimationValue& a, const AnimationValue& b);

  friend bool operator==(const AnimationValue&, const AnimationValue&) = default;

 private:
  std::variant<std::monostate, double, Point, Size, Rect, Transform3D, Color, Path> v_;
};

/// A transform in the plane taken apart: translation, then (reading from the
/// point outwards) scale, shear (x += shear · y) and rotation.
struct TransformParts {
  double translateX = 0, translateY = 0;
  double rotation = 0;
  double scaleX = 1, scaleY = 1;
  double shear = 0;

  static TransformParts of(const AffineTransform& t);
  AffineTransform affine() const;
};

}  // namespace platform
