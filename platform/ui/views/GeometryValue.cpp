/*
 * Boxes a point, size or rectangle in an object so that it can travel inside a Value, and reads it
 * back. The valueWith functions make the box. The readers share unbox, which checks for the box
 * first and then for the kind inside it.
 */
#include "platform/ui/views/GeometryValue.h"

#include <variant>

#include "platform/core/Format.h"
#include "platform/core/Object.h"

namespace platform {

namespace {

// A boxed point, size or rectangle.
class GeometryBox final : public Object {
  PLATFORM_OBJECT(GeometryBox)
 public:
  explicit GeometryBox(std::variant<Point, Size, Rect> v) : v_(v) {}
  const std::variant<Point, Size, Rect>& get() const { return v_; }

  std::string description() const override {
    if (const Point* p = std::get_if<Point>(&v_)) return format("NSPoint: {%g, %g}", p->x, p->y);
    if (const Size* s = std::get_if<Size>(&v_)) return format("NSSize: {%g, %g}", s->width, s->height);
    return "NSRect: " + std::get<Rect>(v_).description();
  }
  bool isEqual(const Object& other) const override {
    auto* o = dynamic_cast<const GeometryBox*>(&other);
    // Variants compare the kind before the numbers: a point {1, 2} does not equal a size {1, 2}.
    return o && o->v_ == v_;
  }

 private:
  std::variant<Point, Size, Rect> v_;
};

ClassInfo& GeometryBox::staticClassInfo() {
  static ClassInfo info("NSValue", &Object::staticClassInfo());
  return info;
}

template <class T>
T unbox(const Value& value) {
  auto box = value.as<GeometryBox>();
  // Both misses give a default-made T: no box at all, or a box of another kind, such as a size
  // read as a point.
  if (!box) return T{};
  const T* v = std::get_if<T>(&box->get());
  return v ? *v : T{};
}

}  // namespace

Value valueWithPoint(Point point) { return Value(std::make_shared<GeometryBox>(point)); }
Value valueWithSize(Size size) { return Value(std::make_shared<GeometryBox>(size)); }
Value valueWithRect(const Rect& rect) { return Value(std::make_shared<GeometryBox>(rect)); }

Point pointValue(const Value& value) { return unbox<Point>(value); }
Size sizeValue(const Value& value) { return unbox<Size>(value); }
Rect rectValue(const Value& value) { return unbox<Rect>(value); }

}  // namespace platform
