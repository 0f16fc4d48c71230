/*
 * Pins down the arithmetic of points, rectangles, insets and affine transforms on small literal
 * values. Rectangles come first, then containment, edge insets and transforms. Results that an
 * inverse or a rotation may round are compared within 1e-12 or made integral first; the rest must
 * match exactly. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/graphics/Geometry.h"

using namespace platform;

TEST(Geometry, RectOperations) {
  Rect a(0, 0, 10, 10);
  // Negative sizes are flipped before every operation.
  EXPECT_EQ(Rect(10, 10, -10, -10).standardized(), a);
  EXPECT_EQ(a.insetBy(2, 3), Rect(2, 3, 6, 4));
  // Six off each side leaves a width of 10 - 12 = -2, which gives the null rectangle and not a
  // flipped one.
  EXPECT_TRUE(a.insetBy(6, 0).isNull());
  EXPECT_EQ(a.unionWith(Rect(20, -5, 5, 5)), Rect(0, -5, 25, 15));
  EXPECT_EQ(Rect::null().unionWith(a), a);
  EXPECT_EQ(a.intersection(Rect(5, 5, 10, 10)), Rect(5, 5, 5, 5));
  EXPECT_TRUE(a.intersection(Rect(10, 0, 5, 5)).isNull()) << "touching edges do not overlap";
  EXPECT_TRUE(a.intersection(Rect(20, 20, 1, 1)).isNull());
  EXPECT_FALSE(a.intersects(Rect::null()));
  EXPECT_EQ(Rect(0.5, 1.2, 2.2, 3.3).integral(), Rect(0, 1, 3, 4));
  // Edges are rounded outward, not the size: y from -1.5 to -0.5 becomes -2 to 0, so a height of 1
  // grows to 2.
  EXPECT_EQ(Rect(-0.5, -1.5, 1, 1).integral(), Rect(-1, -2, 2, 2));
  EXPECT_TRUE(Rect::null().integral().isNull());
  EXPECT_TRUE(Rect(0, 0, 0, 5).isEmpty());
}

TEST(Geometry, ContainmentIsHalfOpen) {
  Rect a(0, 0, 10, 10);
  struct Case {
    Point p;
    bool inside;
  } cases[] = {{{0, 0}, true},   {{9.99, 9.99}, true}, {{10, 5}, false},
               {{5, 10}, false}, {{-0.01, 5}, false},  {{NAN, 5}, false}};
  for (const Case& c : cases) EXPECT_EQ(a.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
  // A rectangle may share the far edges, although a point on them is outside.
  EXPECT_TRUE(a.contains(Rect(0, 0, 10, 10)));
  EXPECT_FALSE(a.contains(Rect(1, 1, 10, 1)));
  EXPECT_FALSE(Rect(0, 0, 0, 0).contains(Point{0, 0}));
}

TEST(Geometry, EdgeInsets) {
  // The insets run top, left, bottom, right: the width is 100 - 2 - 4 = 94, the height 50 - 1 - 3
  // = 46.
  EXPECT_EQ(insetRect(Rect(0, 0, 100, 50), EdgeInsets{1, 2, 3, 4}), Rect(2, 1, 94, 46));
  EXPECT_EQ(insetRect(Rect(0, 0, 10, 10), EdgeInsets{-5, -5, -5, -5}), Rect(-5, -5, 20, 20));
}

TEST(Geometry, AffineTransforms) {
  AffineTransform t = AffineTransform::translation(10, 20).scaledBy(2, 3);  // scale first, then translate
  EXPECT_EQ(t.apply(Point{1, 1}), (Point{12, 23}));
  // The receiver of concat is applied first, its argument second.
  EXPECT_EQ(AffineTransform::scale(2, 3).concat(AffineTransform::translation(10, 20)), t);
  AffineTransform inv = t.inverted();
  Point back = inv.apply(t.apply(Point{-7, 4.5}));
  EXPECT_NEAR(back.x, -7, 1e-12);
  EXPECT_NEAR(back.y, 4.5, 1e-12);
  // Rotation by 90 degrees turns the x axis onto the (downward) y axis.
  Point r = AffineTransform::rotation(std::numbers::pi / 2).apply(Point{1, 0});
  EXPECT_NEAR(r.x, 0, 1e-12);
  EXPECT_NEAR(r.y, 1, 1e-12);
  EXPECT_EQ(t.apply(Size{1, 1}), (Size{2, 3})) << "sizes ignore the translation";
  // The turned square spans about -1.41 to 1.41 across and 0 to 2.83 down; the result is the box
  // around all four corners.
  EXPECT_EQ(AffineTransform::rotation(std::numbers::pi / 4).apply(Rect(0, 0, 2, 2)).integral(), Rect(-2, 0, 4, 3));
  EXPECT_TRUE(t.apply(Rect::null()).isNull());
  // A transform without an inverse comes back unchanged.
  AffineTransform singular = AffineTransform::scale(0, 1);
  EXPECT_FALSE(singular.isInvertible());
  EXPECT_EQ(singular.inverted(), singular);
  EXPECT_FALSE(AffineTransform::scale(NAN, 1).isInvertible());
}
