// Great-circle arcs against the points geod gives on the same sphere
// (fixtures/greatcircle/make-geod.sh), their split at the antimeridian, and
// ends that give no arc.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "map/KMGreatCircleAnnotation.h"

namespace {

struct GeodArc {
  platform::Coordinate from, to;
  std::vector<platform::Coordinate> points;  // from the first end to the second, 101 of them
};

std::vector<GeodArc> readGeod() {
  std::ifstream in(std::filesystem::absolute("tests/fixtures/greatcircle/geod.txt"));
  std::vector<GeodArc> arcs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (line.starts_with("#")) {
      std::string hash;
      GeodArc arc;
      fields >> hash >> arc.from.latitude >> arc.from.longitude >> arc.to.latitude >> arc.to.longitude;
      arcs.push_back(arc);
    } else if (!arcs.empty()) {
      platform::Coordinate c;
      fields >> c.latitude >> c.longitude;
      arcs.back().points.push_back(c);
    }
  }
  return arcs;
}

/// The difference of two longitudes, across the antimeridian where shorter.
double longitudeDifference(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360 - d);
}

TEST(GreatCircleTest, PointsAgreeWithGeodAndSplitOnlyGoingEastOverTheAntimeridian) {
  const auto arcs = readGeod();
  ASSERT_EQ(arcs.size(), 7u);
  // Pieces per arc, in the fixture's order: only (0, -175) to (0, 175) splits, although
  // its middle point lies exactly on 180.
  const size_t pieces[] = {1, 2, 1, 1, 1, 1, 1};
  for (size_t k = 0; k < arcs.size(); ++k) {
    const GeodArc& g = arcs[k];
    SCOPED_TRACE(testing::Message() << "from (" << g.from.latitude << ", " << g.from.longitude << ") to ("
                                    << g.to.latitude << ", " << g.to.longitude << ")");
    ASSERT_EQ(g.points.size(), 101u);
    const KMGreatCircleArc arc = KMGreatCircleArcPoints(g.from, g.to);
    EXPECT_EQ(arc.second.empty() ? 1u : 2u, pieces[k]);
    std::vector<platform::Coordinate> all = arc.first;
    all.insert(all.end(), arc.second.begin(), arc.second.end());
    ASSERT_EQ(all.size(), 100u);
    for (size_t i = 0; i < all.size(); ++i) {
      const platform::Coordinate& want = g.points[i + 1];  // geod starts with the first end
      EXPECT_NEAR(all[i].latitude, want.latitude, 1e-9) << "point " << i;
      if (std::fabs(want.latitude) < 90 - 1e-9) {  // a pole has no longitude
        EXPECT_LT(longitudeDifference(all[i].longitude, want.longitude), 1e-9)
            << "point " << i << ": " << all[i].longitude << " against " << want.longitude;
      }
    }
    if (!arc.second.empty()) {
      EXPECT_LT(arc.first.back().longitude, -170);
      EXPECT_GT(arc.second.front().longitude, 170);
    }
  }
}

TEST(GreatCircleTest, EndsThatGiveNoArc) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Coinciding ends: the single point.
  const KMGreatCircleArc same = KMGreatCircleArcPoints({60.39, 5.32}, {60.39, 5.32});
  ASSERT_EQ(same.first.size(), 1u);
  EXPECT_EQ(same.first[0], (platform::Coordinate{60.39, 5.32}));
  EXPECT_TRUE(same.second.empty());
  // An end that is not a number: nothing.
  for (const auto& [a, b] : {std::pair<platform::Coordinate, platform::Coordinate>{{nan, 0}, {10, 10}},
                             {{10, 10}, {0, nan}},
                             {{0, std::numeric_limits<double>::infinity()}, {10, 10}}}) {
    const KMGreatCircleArc arc = KMGreatCircleArcPoints(a, b);
    EXPECT_TRUE(arc.first.empty() && arc.second.empty());
  }
  // Antipodes and the poles: finite points.
  for (const auto& [a, b] : {std::pair<platform::Coordinate, platform::Coordinate>{{0, 0}, {0, 180}},
                             {{90, 0}, {-90, 0}},
                             {{90, 0}, {60, 10}},
                             {{0, -180}, {0, 180}}}) {
    const KMGreatCircleArc arc = KMGreatCircleArcPoints(a, b);
    EXPECT_FALSE(arc.first.empty());
    for (const auto* piece : {&arc.first, &arc.second}) {
      for (const auto& c : *piece) EXPECT_TRUE(std::isfinite(c.latitude) && std::isfinite(c.longitude));
    }
  }
}

}  // namespace
