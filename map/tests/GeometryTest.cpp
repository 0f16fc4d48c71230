/*
 * Pins down the edge rules of the Mercator rectangle, point and size helpers. Rectangles are
 * closed, so shared edges and corners count as contact, and a rectangle with four zero fields
 * means "no rectangle". Comparisons are exact, without a tolerance, so tiny differences matter.
 */
#include <gtest/gtest.h>

#include "map/KMGeometry.h"

namespace {

TEST(GeometryTest, RectanglesIntersectAsClosedIntervals) {
  struct Case {
    KMMercatorRect a, b;
    bool intersects;
    KMMercatorRect intersection;
  };
  // The overlap is taken per axis from the larger start to the smaller end. For (0, 0, 10, 10) and
  // (5, -5, 10, 10), x runs from 5 to 10 and y from 0 to 5, giving (5, 0, 5, 5). Contact gives a
  // zero width or height at the place of contact, while disjoint rectangles give the zero
  // rectangle.
  const Case cases[] = {
      // Corner contact.
      {KMMercatorRectMake(0, 0, 10, 10), KMMercatorRectMake(10, 10, 5, 5), true, KMMercatorRectMake(10, 10, 0, 0)},
      // Edge contact.
      {KMMercatorRectMake(0, 0, 10, 10), KMMercatorRectMake(10, 2, 5, 5), true, KMMercatorRectMake(10, 2, 0, 5)},
      {KMMercatorRectMake(0, 0, 10, 10), KMMercatorRectMake(11, 0, 5, 5), false, KMMercatorRect{}},
      {KMMercatorRectMake(0, 0, 10, 10), KMMercatorRectMake(0, 11, 5, 5), false, KMMercatorRect{}},
      // Overlap either way round, and containment.
      {KMMercatorRectMake(0, 0, 10, 10), KMMercatorRectMake(5, -5, 10, 10), true, KMMercatorRectMake(5, 0, 5, 5)},
      {KMMercatorRectMake(5, -5, 10, 10), KMMercatorRectMake(0, 0, 10, 10), true, KMMercatorRectMake(5, 0, 5, 5)},
      {KMMercatorRectMake(-20, -20, 40, 40), KMMercatorRectMake(1, 2, 3, 4), true, KMMercatorRectMake(1, 2, 3, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.origin.x << "," << c.a.origin.y << " / " << c.b.origin.x << ","
                                    << c.b.origin.y);
    EXPECT_EQ(KMMercatorRectIntersectsRect(c.a, c.b), c.intersects);
    EXPECT_EQ(KMMercatorRectIntersectsRect(c.b, c.a), c.intersects);
    EXPECT_EQ(KMMercatorRectIntersection(c.a, c.b), c.intersection);
  }
}

// The zero rectangle is neutral here: intersecting it with r gives r back, not an empty result, so
// "no limit" can be passed as a rectangle.
TEST(GeometryTest, ZeroRectangleStandsForNoRectangleInIntersection) {
  const KMMercatorRect r = KMMercatorRectMake(5, 5, 1, 1);
  EXPECT_EQ(KMMercatorRectIntersection(KMMercatorRect{}, r), r);
  EXPECT_EQ(KMMercatorRectIntersection(r, KMMercatorRect{}), r);
  EXPECT_TRUE(KMMercatorRectIsZero(KMMercatorRectIntersection(KMMercatorRect{}, KMMercatorRect{})));
  // Only all four fields zero is the zero rectangle.
  EXPECT_FALSE(KMMercatorRectIsZero(KMMercatorRectMake(0, 0, 0, 1)));
  // Negative zero compares equal to zero in floating point.
  EXPECT_TRUE(KMMercatorRectIsZero(KMMercatorRectMake(-0.0, 0, 0, 0)));
}

TEST(GeometryTest, ContainmentIncludesEdges) {
  const KMMercatorRect r = KMMercatorRectMake(0, 0, 10, 10);
  EXPECT_TRUE(KMMercatorRectContainsPoint(r, KMMercatorPointMake(10, 0)));
  EXPECT_TRUE(KMMercatorRectContainsPoint(r, KMMercatorPointMake(0, 10)));
  EXPECT_FALSE(KMMercatorRectContainsPoint(r, KMMercatorPointMake(10.000001, 5)));
  EXPECT_FALSE(KMMercatorRectContainsPoint(r, KMMercatorPointMake(5, -0.000001)));
  EXPECT_TRUE(KMMercatorRectContainsRect(r, r));
  // Its far edges fall exactly on r's: 2 + 8 and 3 + 7 are both 10. A width of 8.5 reaches 10.5
  // and is outside.
  EXPECT_TRUE(KMMercatorRectContainsRect(r, KMMercatorRectMake(2, 3, 8, 7)));
  EXPECT_FALSE(KMMercatorRectContainsRect(r, KMMercatorRectMake(2, 3, 8.5, 7)));
  EXPECT_FALSE(KMMercatorRectContainsRect(KMMercatorRectMake(2, 3, 8, 7), r));

  EXPECT_TRUE(KMMercatorSizeContainsSize(KMMercatorSizeMake(4, 5), KMMercatorSizeMake(4, 5)));
  // Both dimensions must fit: 3 is within 4, but 6 exceeds 5.
  EXPECT_FALSE(KMMercatorSizeContainsSize(KMMercatorSizeMake(4, 5), KMMercatorSizeMake(3, 6)));
}

TEST(GeometryTest, PointsCompareExactlyAndMeasureEuclidean) {
  EXPECT_DOUBLE_EQ(KMMercatorPointDistance(KMMercatorPointMake(0, 0), KMMercatorPointMake(3, 4)), 5);
  EXPECT_DOUBLE_EQ(KMMercatorPointDistance(KMMercatorPointMake(-1, 7), KMMercatorPointMake(-1, 7)), 0);
  EXPECT_TRUE(KMMercatorPointEqualToPoint(KMMercatorPointMake(1.5, -2), KMMercatorPointMake(1.5, -2)));
  EXPECT_FALSE(KMMercatorPointEqualToPoint(KMMercatorPointMake(1.5, -2), KMMercatorPointMake(1.5, -2.0000001)));
}

}  // namespace
