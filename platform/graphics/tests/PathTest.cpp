/*
 * Checks paths as shapes to be hit, measured and copied. Points are tested against fills and
 * strokes at distances chosen just inside and just outside the limits, then come fill rules and
 * unusable input, bounds, and finally arcs and rounded rectangles. Coordinates have y pointing
 * down, which decides what clockwise means for arcs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/graphics/Path.h"

using namespace platform;

TEST(Path, HitTestsOnNearAndOffStrokedAndFilledPaths) {
  // An open polyline (as a trail is drawn) and a closed triangle.
  Path line;
  line.moveTo({10, 10});
  line.lineTo({90, 10});
  line.lineTo({90, 60});
  Path triangle;
  triangle.moveTo({10, 80});
  triangle.lineTo({50, 20});
  triangle.lineTo({90, 80});
  triangle.closePath();

  StrokeStyle thin;                                        // the default: width 1
  // A stroke reaches half its width to each side: 10 here, so 9 points away hits and 11 misses,
  // while the thin one reaches only 0.5.
  StrokeStyle padded{20, LineCap::Butt, LineJoin::Miter};  // a touch padding of 20
  struct Case {
    const char* what;
    const Path& path;
    Point p;
    bool fill, stroke, paddedStroke;
  } cases[] = {
      {"on the line", line, {50, 10}, true, true, true},
      {"half a point off the line", line, {50, 10.4}, true, true, true},
      {"near the line (9 points)", line, {50, 19}, true, false, true},
      {"off the line (11 points)", line, {50, 21}, true, false, false},
      {"beyond the butt end", line, {5, 10}, false, false, false},
      {"the line's open side closes for a fill", line, {70, 30}, true, false, false},
      {"inside the triangle", triangle, {50, 60}, true, false, false},
      {"on the triangle's edge", triangle, {50, 79.7}, true, true, true},
      {"just outside the triangle's base", triangle, {50, 80.8}, false, false, true},
      {"off the triangle", triangle, {5, 5}, false, false, false},
  };
  for (const Case& c : cases) {
    // A fill joins an open path's end to its start. For the polyline that edge runs from (90, 60)
    // to (10, 10) and is at y = 47.5 where x = 70, so (70, 30) is inside.
    EXPECT_EQ(c.path.contains(c.p), c.fill) << c.what;
    EXPECT_EQ(c.path.strokeContains(c.p, thin), c.stroke) << c.what;
    EXPECT_EQ(c.path.strokeContains(c.p, padded), c.paddedStroke) << c.what;
  }
}

TEST(Path, FillRulesAndDegenerateInput) {
  Path ring = Path::rect({0, 0, 30, 30});
  ring.addRect({10, 10, 10, 10});
  EXPECT_TRUE(ring.contains({15, 15}, FillRule::NonZero));
  // Both rectangles wind the same way, so the middle has winding number 2: nonzero, hence filled,
  // but even, hence a hole.
  EXPECT_FALSE(ring.contains({15, 15}, FillRule::EvenOdd));
  EXPECT_TRUE(ring.contains({5, 5}, FillRule::EvenOdd));

  Path bad;
  // Coordinates that are not finite add nothing, nor does a null rectangle, so the path stays
  // empty after all four calls.
  bad.moveTo({NAN, 0});
  bad.lineTo({1, INFINITY});
  bad.addArc({0, 0}, NAN, 0, 1, true);
  bad.addRect(Rect::null());
  EXPECT_TRUE(bad.isEmpty());
  EXPECT_TRUE(bad.bounds().isNull());
  EXPECT_FALSE(bad.contains({0, 0}));
  EXPECT_FALSE(Path::rect({0, 0, 10, 10}).contains({NAN, 1}));
  // The point is right on the edge, but a stroke of width 0 covers nothing.
  EXPECT_FALSE(Path::rect({0, 0, 10, 10}).strokeContains({0, 5}, StrokeStyle{0}));
}

TEST(Path, BoundsIncludeControlPointsAndScaledCopies) {
  Path p;
  p.moveTo({0, 0});
  p.curveTo({10, 0}, {2, -8}, {8, 8});
  // The box spans all four points of the curve: x from 0 to 10 and y from -8 to 8, even though the
  // curve itself does not reach its control points.
  EXPECT_EQ(p.bounds(), Rect(0, -8, 10, 16));
  Path scaled = p.transformed(AffineTransform::scale(0.5, 2));
  EXPECT_EQ(scaled.bounds(), Rect(0, -16, 5, 32));
  EXPECT_EQ(p.bounds(), Rect(0, -8, 10, 16)) << "the copy leaves the original";
  // An ellipse is four curves whose bounds are its rectangle.
  EXPECT_EQ(Path::ellipse({1, 2, 30, 20}).bounds(), Rect(1, 2, 30, 20));
}

TEST(Path, ArcsAndRoundedRects) {
  constexpr double pi = std::numbers::pi;
  Path quarter;
  quarter.addArc({0, 0}, 10, 0, pi / 2, true);  // clockwise on screen: down to (0, 10)
  EXPECT_NEAR(quarter.currentPoint().x, 0, 1e-9);
  EXPECT_NEAR(quarter.currentPoint().y, 10, 1e-9);
  Path other;
  other.addArc({0, 0}, 10, 0, pi / 2, false);  // the long way round, up first
  EXPECT_NEAR(other.currentPoint().y, 10, 1e-9);
  // Going the long way passes the top of the circle at y = -10; the short quarter never goes above
  // 0.
  EXPECT_NEAR(other.bounds().minY(), -10, 0.1);
  EXPECT_NEAR(quarter.bounds().minY(), 0, 1e-9);
  // A full circle: points at the radius are on it, the centre inside.
  Path circle;
  circle.addArc({50, 50}, 20, 0, 2 * pi, true);
  circle.closePath();
  EXPECT_TRUE(circle.contains({50, 50}));
  // 20 / sqrt(2) is about 14.14 each way, exactly the radius from the centre. At 15 each way the
  // distance is 21.2, outside the circle though still within its bounding box.
  EXPECT_TRUE(circle.strokeContains({50 + 20 / std::sqrt(2.0), 50 + 20 / std::sqrt(2.0)}));
  EXPECT_FALSE(circle.contains({50 + 15, 50 + 15}));
  // Corner radius beyond half the side is cut to it.
  Path pill = Path::roundedRect({0, 0, 40, 10}, 50);
  Rect pb = pill.bounds();
  EXPECT_NEAR(pb.minX(), 0, 1e-9);
  EXPECT_NEAR(pb.maxX(), 40, 1e-9);
  EXPECT_NEAR(pb.minY(), 0, 1e-9);
  EXPECT_NEAR(pb.maxY(), 10, 1e-9);
  // The radius of 50 is cut to 5, half the height. This point is about 6.4 from the corner's
  // centre at (5, 5), so the rounding leaves it out.
  EXPECT_FALSE(pill.contains({0.5, 0.5}));
  EXPECT_TRUE(pill.contains({20, 5}));
}
