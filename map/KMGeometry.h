#pragma once
// Points, sizes and rectangles in projected metres of the spherical Mercator
// plane (x eastward, y northward), geographic boxes, and the functions over
// them. Plain values; nothing here allocates or keeps state.

#include "platform/location/Location.h"

struct KMMercatorPoint {
  double x = 0;
  double y = 0;

  friend constexpr bool operator==(const KMMercatorPoint&, const KMMercatorPoint&) = default;
};

struct KMMercatorSize {
  double width = 0;
  double height = 0;

  friend constexpr bool operator==(const KMMercatorSize&, const KMMercatorSize&) = default;
};

/// The origin is the south-west corner (smallest x and y).
struct KMMercatorRect {
  KMMercatorPoint origin;
  KMMercatorSize size;

  friend constexpr bool operator==(const KMMercatorRect&, const KMMercatorRect&) = default;
};

/// A geographic box; the whole world is (-90, -180) to (90, 180).
struct KMLatLonBox {
  platform::Coordinate southWest;
  platform::Coordinate northEast;

  friend constexpr bool operator==(const KMLatLonBox&, const KMLatLonBox&) = default;
};

constexpr KMMercatorPoint KMMercatorPointMake(double x, double y) { return KMMercatorPoint{x, y}; }
constexpr KMMercatorSize KMMercatorSizeMake(double width, double height) { return KMMercatorSize{width, height}; }
constexpr KMMercatorRect KMMercatorRectMake(double x, double y, double width, double height) {
  return KMMercatorRect{{x, y}, {width, height}};
}

/// Both coordinates exactly equal.
constexpr bool KMMercatorPointEqualToPoint(KMMercatorPoint a, KMMercatorPoint b) { return a.x == b.x && a.y == b.y; }

/// The rectangles overlap or touch (closed intervals: a shared edge or corner counts).
constexpr bool KMMercatorRectIntersectsRect(KMMercatorRect r1, KMMercatorRect r2) {
  const double x1 = r1.origin.x, y1 = r1.origin.y, x2 = r2.origin.x, y2 = r2.origin.y;
  const bool xMeet = (x1 <= x2 && x2 <= x1 + r1.size.width) || (x2 <= x1 && x1 <= x2 + r2.size.width);
  const bool yMeet = (y1 <= y2 && y2 <= y1 + r1.size.height) || (y2 <= y1 && y1 <= y2 + r2.size.height);
  return xMeet && yMeet;
}

/// The inner rectangle lies wholly inside the outer one, edges included.
constexpr bool KMMercatorRectContainsRect(KMMercatorRect outer, KMMercatorRect inner) {
  return outer.origin.x <= inner.origin.x && outer.origin.y <= inner.origin.y &&
         inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
         inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

/// The point lies inside the rectangle or on its edge.
constexpr bool KMMercatorRectContainsPoint(KMMercatorRect rect, KMMercatorPoint point) {
  return rect.origin.x <= point.x && point.x <= rect.origin.x + rect.size.width && rect.origin.y <= point.y &&
         point.y <= rect.origin.y + rect.size.height;
}

/// The first size is at least as wide and at least as high as the second.
constexpr bool KMMercatorSizeContainsSize(KMMercatorSize first, KMMercatorSize second) {
  return first.width >= second.width && first.height >= second.height;
}

/// All four fields are 0: the absence of a rectangle to KMMercatorRectIntersection.
constexpr bool KMMercatorRectIsZero(KMMercatorRect rect) {
  return rect.origin.x == 0 && rect.origin.y == 0 && rect.size.width == 0 && rect.size.height == 0;
}

/// The overlap. A zero rectangle stands for no rectangle: with one zero
/// rectangle the result is the other. Rectangles that do not intersect give
/// the zero rectangle; rectangles that only touch give a size of 0 across
/// the shared edge.
KMMercatorRect KMMercatorRectIntersection(KMMercatorRect r1, KMMercatorRect r2);

/// The Euclidean distance in metres.
double KMMercatorPointDistance(KMMercatorPoint a, KMMercatorPoint b);
