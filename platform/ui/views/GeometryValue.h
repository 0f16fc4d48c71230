#pragma once
// Points, sizes and rectangles inside a platform::Value, for observers of
// geometric properties (a scroll view's "contentOffset" and "contentSize"
// reach their observers as such values, old and new).
//
//   auto token = scrollView->observers().observe("contentOffset", [](const PropertyChange& c) {
//     Point before = pointValue(c.oldValue), after = pointValue(c.newValue);
//   });

#include <optional>

#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"

namespace platform {

Value valueWithPoint(Point point);
Value valueWithSize(Size size);
Value valueWithRect(const Rect& rect);

/// The point (size, rectangle) a value holds; zero for a value that holds
/// another kind or nothing.
Point pointValue(const Value& value);
Size sizeValue(const Value& value);
Rect rectValue(const Value& value);

}  // namespace platform
