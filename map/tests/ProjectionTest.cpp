/*
 * Checks conversion between latitude/longitude and projected planes: spherical Mercator against
 * exact formulas, wrapping and clamping at the planet's bounds, and UTM zones, letters and
 * coordinates. It also checks when the projection library is loaded and what still works without
 * it, in child processes, because loading is state that the whole process shares. The Mercator
 * tests read one shared projection and create their own wherever a setting must change, so the
 * shared one stays as it was made. Input that cannot be converted is expected back as HUGE_VAL
 * from a projection and as NaN from UTM.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "map/KMProjection.h"
#include "map/internal/ProjectionLibrary.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Half the width of the Mercator plane in metres: pi times the radius 6378137, rounded to
// centimetres. The plane runs from minus this to plus this on both axes.
constexpr double kHalfWorld = 20037508.34;

const KMProjection& mercator() { return *KMProjection::webMercatorProjection(); }

TEST(ProjectionTest, SharedProjectionsAreMadeOnceWithTheirBounds) {
  EXPECT_EQ(KMProjection::webMercatorProjection(), KMProjection::webMercatorProjection());
  EXPECT_EQ(KMProjection::EPSGLatLong(), KMProjection::EPSGLatLong());
  // The rectangle is an origin and a size, so the last two values are the full width, 2 *
  // 20037508.34 = 40075016.68.
  EXPECT_EQ(mercator().planetBounds(), KMMercatorRectMake(-kHalfWorld, -kHalfWorld, 40075016.68, 40075016.68));
  EXPECT_EQ(KMProjection::EPSGLatLong()->planetBounds(), KMMercatorRectMake(-180, -90, 360, 180));
  EXPECT_TRUE(mercator().projectionWrapsHorizontally());
  EXPECT_NE(mercator().internalProjection(), nullptr);

  // Made without bounds, a projection reports a zero rectangle, yet wrapping is still switched on.
  // Wrapping then has no width to work with, which a later test relies on.
  auto plain = KMProjection::create();
  ASSERT_TRUE(plain);
  EXPECT_TRUE(KMMercatorRectIsZero(plain->planetBounds()));
  EXPECT_TRUE(plain->projectionWrapsHorizontally());
}

// Showing the map alone must not load the projection library, whose loading
// is a large part of the program's start. Looked at in a new process: other
// tests here load it.
TEST(ProjectionTest, TheSphereConvertsWithoutLoadingTheLibrary) {
  // The threadsafe style starts the test program afresh for the child instead of only forking, so
  // a library loaded by an earlier test is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 2 when the sphere could not be made, 1 when a check
  // failed, 0 when all held. The library state is read both before and after the conversions, so a
  // load caused by creating or converting shows up. Oslo's x is about 1,196,929 m, which is why
  // 1e6 serves as a rough lower limit.
  EXPECT_EXIT(
      {
        const bool before = map_detail::projectionLibraryIsLoaded();
        auto own = KMProjection::create(KMProjection::kWebMercatorDefinition, mercator().planetBounds());
        if (!own) std::_Exit(2);
        const KMMercatorPoint p = mercator().coordinateToProjectedPoint({59.9139, 10.7522});
        const platform::Coordinate back = own->projectedPointToCoordinate(p);
        const bool converted = p.x > 1e6 && std::fabs(back.latitude - 59.9139) < 1e-9;
        std::_Exit(!before && converted && !map_detail::projectionLibraryIsLoaded() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");

  // Asked for its library object, the sphere loads the library.
  EXPECT_NE(mercator().internalProjection(), nullptr);
  // Asking twice gives the same object, so the library object is made once and kept by the
  // projection.
  EXPECT_EQ(mercator().internalProjection(), mercator().internalProjection());
  EXPECT_TRUE(map_detail::projectionLibraryIsLoaded());
}

// Without the library the map still works on the sphere; other projections
// are not made, and a line says why. In a new process, before any projection
// has loaded the library.
TEST(ProjectionTest, WithoutTheLibraryOnlyTheSphereIsMadeAndALineSaysWhy) {
  // A fresh process matters here too: the file name has to be set before anything has loaded the
  // real library.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The default definition and a UTM one must both be refused while the sphere still converts. The
  // last argument is matched as a pattern against the child's standard error, which is how the
  // logged line is checked.
  EXPECT_EXIT(
      {
        map_detail::setProjectionLibraryFile("libys-no-such-projections.so.1");
        const bool refused = !KMProjection::create() && !KMProjection::create("+proj=utm +zone=32 +datum=WGS84");
        const bool sphere = mercator().coordinateToProjectedPoint({59.9139, 10.7522}).x > 1e6;
        std::_Exit(refused && sphere ? 0 : 1);
      },
      testing::ExitedWithCode(0), "projection library 'libys-no-such-projections.so.1' cannot be loaded");
}

// Two ways to fail: the file cannot be opened, or it opens but lacks the functions needed. The
// reason has to name the missing file in the first case and the missing function in the second, so
// that a log line is enough to tell them apart.
TEST(ProjectionTest, ALibraryThatCannotServeIsRefusedWithItsReason) {
  struct Case {
    const char* file;
    const char* reason;
  };
  const Case cases[] = {
      {"libys-no-such-projections.so.1", "libys-no-such-projections.so.1"},  // missing
      {"libz.so.1", "proj_context_create"},                                  // not the projection library
  };
  for (const auto& c : cases) {
    std::string why;
    // This asks about a given file by name and returns the reason through the string, without
    // switching the library the projections use.
    EXPECT_FALSE(map_detail::projectionLibraryLoads(c.file, &why)) << c.file;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.file << ": " << why;
  }
}

// Definitions come from callers, so a bad one must yield null without PROJ or the map writing to
// standard error. An authority code such as EPSG:4326 is refused as well.
TEST(ProjectionTest, RefusedDefinitionGivesNothingAndSaysNothing) {
  for (const char* definition :
       {"+proj=nonesuch +ellps=WGS84", "", "not a definition", "+proj=merc +a=-5", "EPSG:4326"}) {
    testing::internal::CaptureStderr();
    auto projection = KMProjection::create(definition);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(projection, nullptr) << definition;
    EXPECT_EQ(said, "") << definition;
  }
  // The 15 characters are 10 of "+proj=merc", a null and 4 of "+a=1". Passed on as a C string it
  // would be cut at the null and accepted as plain Mercator, so the embedded null itself must
  // cause the refusal.
  EXPECT_EQ(KMProjection::create(std::string_view("+proj=merc\0+a=1", 15)), nullptr);
}

TEST(ProjectionTest, ConvertsBothWaysAndNormalisesLongitude) {
  // Oslo on the spherical Mercator plane.
  const KMMercatorPoint oslo = mercator().coordinateToProjectedPoint({59.9139, 10.7522});
  // On the sphere x is the radius times the longitude in radians, here about 1,196,929 m.
  EXPECT_NEAR(oslo.x, 6378137 * 10.7522 * M_PI / 180, 1e-6);
  // The Mercator formula is R * ln(tan(pi/4 + phi/2)). Dividing by 360 rather than 180 turns
  // degrees into radians and halves them in one step.
  EXPECT_NEAR(oslo.y, 6378137 * std::log(std::tan(M_PI / 4 + 59.9139 * M_PI / 360)), 1e-6);
  const platform::Coordinate back = mercator().projectedPointToCoordinate(oslo);
  EXPECT_NEAR(back.latitude, 59.9139, 1e-9);
  EXPECT_NEAR(back.longitude, 10.7522, 1e-9);

  // 190 degrees east is the same meridian as 170 west, since 190 - 360 = -170. Both must land on
  // the same side of the plane.
  const KMMercatorPoint east = mercator().coordinateToProjectedPoint({12, 190});
  const KMMercatorPoint west = mercator().coordinateToProjectedPoint({12, -170});
  EXPECT_NEAR(east.x, west.x, 1e-6);
  EXPECT_DOUBLE_EQ(east.y, west.y);

  // The latitude/longitude projection hands back radians, as PROJ gives them.
  const KMMercatorPoint radians = KMProjection::EPSGLatLong()->coordinateToProjectedPoint({60, 10});
  // x carries the longitude and y the latitude, the reverse of the order in the coordinate.
  EXPECT_NEAR(radians.x, 10 * M_PI / 180, 1e-15);
  EXPECT_NEAR(radians.y, 60 * M_PI / 180, 1e-15);
  const platform::Coordinate degrees = KMProjection::EPSGLatLong()->projectedPointToCoordinate(radians);
  EXPECT_NEAR(degrees.latitude, 60, 1e-12);
  EXPECT_NEAR(degrees.longitude, 10, 1e-12);
}

// The closed formulas against asinh(tan(phi)) and atan(sinh(y)) in long
// double: within a billionth, or a micrometre (a trillionth of a degree) about
// the equator, where the values themselves go to zero; the hemispheres mirror.
TEST(ProjectionTest, SphereFormulasAgreeWithTheExactFormsBothWays) {
  constexpr long double kRadius = 6378137, kDegree = 0.017453292519943295769L;
  // The latitude at which y equals half the width of the plane, which makes the world map a
  // square. The list goes on beyond it, because conversion is not cut off there.
  const double limit = 85.05112877980659;
  const double latitudes[] = {0, 1e-12, 1e-7, 0.5, 30, 59.9139, 80, 85.0511287798, limit, 89.9, 89.99999};
  const double longitudes[] = {0, 10.75, 179.9999999, 180, -180};
  for (const double magnitude : latitudes)
    for (const double latitude : {magnitude, -magnitude})
      for (const double longitude : longitudes) {
        const KMMercatorPoint p = mercator().coordinateToProjectedPoint({latitude, longitude});
        const long double y = kRadius * std::asinh(std::tan(latitude * kDegree));
        EXPECT_NEAR(p.y, static_cast<double>(y), 1e-9 * std::fabs(static_cast<double>(y)) + 1e-6)
            << latitude << " " << longitude;
        // Compared without the sign, because 180 and -180 are one meridian and either edge is a
        // correct answer.
        EXPECT_NEAR(std::fabs(p.x), std::fabs(static_cast<double>(kRadius * longitude * kDegree)), 1e-6) << longitude;
        // For magnitude 0 the second pass uses -0.0, so this also requires the sign of zero to
        // survive.
        EXPECT_EQ(std::signbit(p.y), std::signbit(latitude)) << latitude;

        // The inverse is fed the exact y and not the computed p.y. Otherwise an error in the
        // forward formula could be cancelled by a matching one in the inverse.
        const platform::Coordinate c = mercator().projectedPointToCoordinate({p.x, static_cast<double>(y)});
        const long double exact = std::atan(std::sinh(y / kRadius)) / kDegree;
        EXPECT_NEAR(c.latitude, static_cast<double>(exact), 1e-9 * std::fabs(static_cast<double>(exact)) + 1e-12)
            << latitude;
        EXPECT_NEAR(std::fabs(c.longitude), std::fabs(longitude), 1e-9) << longitude;
        // And the round trip, through the closed formulas both ways.
        EXPECT_NEAR(mercator().projectedPointToCoordinate(p).latitude, latitude, 1e-12) << latitude;
      }
}

TEST(ProjectionTest, WhatCannotBeProjectedComesBackHuge) {
  struct Case {
    double latitude, longitude;
  };
  // The poles, latitudes beyond them by little and by much, and NaN or infinity in either place.
  const Case unprojectable[] = {{90, 10},   {-90, 10},  {90.0000000001, 0}, {91, 0},    {-91, 0},   {kNaN, 10},
                                {10, kNaN}, {kInf, 10}, {-kInf, 0},         {10, kInf}, {10, -kInf}};
  for (const auto& c : unprojectable) {
    const KMMercatorPoint p = mercator().coordinateToProjectedPoint({c.latitude, c.longitude});
    // Both parts are set to positive HUGE_VAL, even for the south pole and when just one input was
    // bad, so a caller can test either part.
    EXPECT_EQ(p.x, HUGE_VAL) << c.latitude << " " << c.longitude;
    EXPECT_EQ(p.y, HUGE_VAL) << c.latitude << " " << c.longitude;
    // A refused point leaves the projection working.
    EXPECT_NEAR(mercator().coordinateToProjectedPoint({0, 0}).x, 0, 1e-9);
  }
  // Close to the pole is still on the map; on the latitude/longitude projection the pole is too.
  EXPECT_LT(mercator().coordinateToProjectedPoint({89.9999999, 0}).y, 2e8);
  // On this projection the pole is an ordinary point, 90 degrees being pi/2 radians.
  EXPECT_NEAR(KMProjection::EPSGLatLong()->coordinateToProjectedPoint({90, 0}).y, M_PI / 2, 1e-15);

  // The way back refuses a point if either part is infinite or NaN.
  for (KMMercatorPoint p :
       {KMMercatorPoint{kInf, 0}, KMMercatorPoint{-kInf, 0}, KMMercatorPoint{0, kNaN}, KMMercatorPoint{kNaN, kInf}}) {
    const platform::Coordinate c = mercator().projectedPointToCoordinate(p);
    EXPECT_EQ(c.latitude, HUGE_VAL);
    EXPECT_EQ(c.longitude, HUGE_VAL);
  }
}

// Where the usual path hands over to the careful one: a tenth of a nanoradian
// from either pole, and planes' x beyond the planet's width, both ways.
TEST(ProjectionTest, SphereEdgesMeetTheUsualPath) {
  struct Case {
    double latitude;
    bool projectable;
  };
  // 1e-10 radians is about 5.7e-9 degrees. The first two cases lie 2e-9 degrees on each side of
  // that: about 7.7e-9 from the pole converts, about 3.7e-9 is refused.
  const double edge = 90 - 1e-10 * 180 / M_PI;  // degrees
  const Case cases[] = {{edge - 2e-9, true}, {edge + 2e-9, false}, {89.999999, true}};
  for (const auto& c : cases)
    for (const double sign : {1.0, -1.0}) {
      const KMMercatorPoint p = mercator().coordinateToProjectedPoint({sign * c.latitude, 10});
      EXPECT_EQ(std::isfinite(p.y), c.projectable) << sign * c.latitude;
      if (!c.projectable) continue;
      EXPECT_EQ(std::signbit(p.y), sign < 0);
      EXPECT_NEAR(mercator().projectedPointToCoordinate(p).latitude, sign * c.latitude, 1e-9);
    }

  struct Plane {
    double x, longitude;
  };
  // Half a world is 180 degrees, so 1.5 of them is 270, which comes back as -90, and 2.5 is 450,
  // which comes back as 90. The last case is inside the planet and needs no turn.
  const Plane planes[] = {
      {1.5 * kHalfWorld, -90}, {-1.5 * kHalfWorld, 90}, {2.5 * kHalfWorld, 90}, {0.5 * kHalfWorld, 90}};
  for (const auto& plane : planes) {
    const platform::Coordinate c = mercator().projectedPointToCoordinate({plane.x, 1e6});
    EXPECT_NEAR(c.longitude, plane.longitude, 1e-6) << plane.x;
    // Latitude depends on y alone, so the path taken for a distant x must not disturb it.
    EXPECT_DOUBLE_EQ(c.latitude, mercator().projectedPointToCoordinate({0, 1e6}).latitude);
  }
}

TEST(ProjectionTest, WrapsInOneStepAndConstrains) {
  const KMProjection& m = mercator();
  struct Case {
    double x, wrapped;
  };
  // One metre past an edge comes in one metre from the other: -20037508.34 - 1 + 40075016.68 =
  // 20037507.34. A point exactly on either edge stays there, so the two edges are not merged, and
  // infinities pass through unchanged.
  const Case cases[] = {
      {-kHalfWorld - 1, kHalfWorld - 1},
      {kHalfWorld, kHalfWorld},
      {-kHalfWorld, -kHalfWorld},
      {kHalfWorld + 1, -kHalfWorld + 1},
      {1234.5, 1234.5},
      {kInf, kInf},
      {-kInf, -kInf},
  };
  for (const auto& c : cases) {
    const KMMercatorPoint p = m.wrapPointHorizontally({c.x, 77});
    EXPECT_EQ(p.x, c.wrapped) << c.x;
    EXPECT_EQ(p.y, 77);
  }
  EXPECT_TRUE(std::isnan(m.wrapPointHorizontally({kNaN, 0}).x));
  // Whole worlds are taken off together, three to the west here and five to the east below,
  // leaving 1000.
  EXPECT_NEAR(m.wrapPointHorizontally({1000 + 3 * 40075016.68, 0}).x, 1000, 1e-6);
  EXPECT_NEAR(m.wrapPointHorizontally({1000 - 5 * 40075016.68, 0}).x, 1000, 1e-6);
  // Far out: one step, never a loop that cannot end.
  for (double far : {1e300, -1e300, std::numeric_limits<double>::max(), 1e17}) {
    // Near 1e300 the gap between neighbouring doubles is far wider than the planet, so taking off
    // one width at a time would leave the value unchanged for ever. At 1e17 it would work, but
    // take some 2.5 billion turns.
    const double x = m.wrapPointHorizontally({far, 0}).x;
    EXPECT_GE(x, -kHalfWorld) << far;
    EXPECT_LE(x, kHalfWorld) << far;
  }

  // x wraps while y is clamped: the point leaves in the east and returns in the west, and 3e7 is
  // cut to the northern edge.
  EXPECT_EQ(m.constrainPointToBounds({kHalfWorld + 1, 3e7}), KMMercatorPointMake(-kHalfWorld + 1, kHalfWorld));
  EXPECT_EQ(m.constrainPointToBounds({0, -3e7}), KMMercatorPointMake(0, -kHalfWorld));

  // Without bounds nothing changes; without wrapping only y is clamped.
  auto plain = KMProjection::create(KMProjection::kWebMercatorDefinition);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->constrainPointToBounds({5e9, -5e9}), KMMercatorPointMake(5e9, -5e9));
  EXPECT_EQ(plain->wrapPointHorizontally({5e9, -5e9}), KMMercatorPointMake(5e9, -5e9));
  // This one has bounds but wrapping is off, so x stays at 5e9 however far out it is, while y is
  // still held to the planet.
  auto still = KMProjection::create(KMProjection::kWebMercatorDefinition, m.planetBounds());
  still->setProjectionWrapsHorizontally(false);
  EXPECT_EQ(still->wrapPointHorizontally({5e9, 1}), KMMercatorPointMake(5e9, 1));
  EXPECT_EQ(still->constrainPointToBounds({5e9, 5e9}), KMMercatorPointMake(5e9, kHalfWorld));
}

// Six threads convert through the shared projection while each also creates and drops its own, so
// making or destroying one must not disturb conversions on another thread.
TEST(ProjectionTest, ConvertsOnManyThreadsWhileProjectionsComeAndGo) {
  std::vector<platform::Coordinate> points;
  points.reserve(200);
  // Runs from (-80, -179) to (79.2, 177.21), within the range where each point converts.
  for (int i = 0; i < 200; ++i) points.push_back({-80 + 0.8 * i, -179 + 1.79 * i});
  std::vector<KMMercatorPoint> expected;
  expected.reserve(points.size());
  // Worked out on this thread before the others start, then only read by them.
  for (auto c : points) expected.push_back(mercator().coordinateToProjectedPoint(c));

  std::vector<std::thread> threads;
  threads.reserve(6);
  // One counter per thread, so no lock is needed. They are read after the join.
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto own = KMProjection::create(KMProjection::kWebMercatorDefinition);  // made and dropped on this thread
        for (size_t i = 0; i < points.size(); ++i) {
          // The choice flips with each round, so every point goes through both projections on each
          // thread.
          const KMProjection& p = (i + round) % 2 ? mercator() : *own;
          // Compared exactly: the same definition must give the same bits whichever object or
          // thread does the work.
          if (!(p.coordinateToProjectedPoint(points[i]) == expected[i])) ++mismatches[t];
          const platform::Coordinate back = p.projectedPointToCoordinate(expected[i]);
          if (std::fabs(back.latitude - points[i].latitude) > 1e-9) ++mismatches[t];
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(ProjectionTest, UTMLatitudeBands) {
  struct Case {
    double latitude;
    const char* letter;
  };
  // Bands are 8 degrees high and own their southern edge: 72 is X and 71.9999 is W. X is the
  // exception, reaching 84 inclusive. Anything outside -80 to 84, as well as NaN and infinity,
  // gives Z.
  const Case cases[] = {{84, "X"},      {84.0001, "Z"}, {72, "X"},       {71.9999, "W"}, {64, "W"},       {60, "V"},
                        {56, "V"},      {52, "U"},      {8, "P"},        {0, "N"},       {-0.0001, "M"},  {-8, "M"},
                        {-8.0001, "L"}, {-72, "D"},     {-72.0001, "C"}, {-80, "C"},     {-80.0001, "Z"}, {90, "Z"},
                        {-90, "Z"},     {kNaN, "Z"},    {kInf, "Z"}};
  for (const auto& c : cases)
    EXPECT_EQ(KMProjection::UTMLetterDesignatorForLatitude(c.latitude), c.letter) << c.latitude;
}

TEST(ProjectionTest, UTMZonesWithNorwayAndSvalbardExceptions) {
  struct Case {
    double latitude, longitude;
    const char* letter;
    int zone;
    bool north;
  };
  // Plain zoning is floor((longitude + 180) / 6) + 1, so 5 east gives 31. In band V zone 32
  // reaches west to 3 degrees, and in band X the zones change at 9, 21 and 33 degrees, skipping
  // 32, 34 and 36. The neighbours just outside keep their plain zone. Longitude is normalised
  // first: 540 is the 180 meridian and counts as -180, zone 1.
  const Case cases[] = {
      {60.0, 5.0, "V", 32, true},  // south-western Norway: 31 by plain zoning
      {60.0, 2.99, "V", 31, true},   {60.0, 12.0, "V", 33, true}, {55.99, 5.0, "U", 31, true},
      {64.0, 5.0, "W", 31, true},    {78.0, 15.0, "X", 33, true}, {78.0, 9.0, "X", 33, true},
      {78.0, 8.99, "X", 31, true},   {78.0, 21.0, "X", 35, true}, {78.0, 33.0, "X", 37, true},
      {78.0, 42.0, "X", 38, true},   {84.0, 5.0, "X", 31, true},  {69.65, 18.96, "W", 34, true},
      {-33.9, 18.4, "H", 34, false}, {0, -180, "N", 1, true},     {12, 190, "P", 2, true},
      {12, -170, "P", 2, true},      {12, 540, "P", 1, true},
  };
  for (const auto& c : cases) {
    // The outputs start out wrong, the hemisphere as the opposite of the expected one, so a value
    // that is never written fails the test.
    int zone = -1;
    std::string letter;
    bool north = !c.north;
    double easting = 0, northing = 0;
    KMProjection::convertCoordinate({c.latitude, c.longitude}, zone, &letter, &north, easting, northing);
    EXPECT_EQ(zone, c.zone) << c.latitude << " " << c.longitude;
    EXPECT_EQ(letter, c.letter) << c.latitude << " " << c.longitude;
    EXPECT_EQ(north, c.north) << c.latitude << " " << c.longitude;
    EXPECT_TRUE(std::isfinite(easting) && std::isfinite(northing));
  }
  // The letter and hemisphere are optional.
  int zone = 0;
  double e1 = 0, n1 = 0, e2 = 0, n2 = 0;
  KMProjection::convertCoordinate({12, 190}, zone, nullptr, nullptr, e1, n1);
  KMProjection::convertCoordinate({12, -170}, zone, nullptr, nullptr, e2, n2);
  EXPECT_EQ(zone, 2);
  EXPECT_DOUBLE_EQ(e1, e2);
  EXPECT_DOUBLE_EQ(n1, n2);
}

TEST(ProjectionTest, UTMSouthernNorthingsAndTheWayBack) {
  int zone = 0;
  std::string letter;
  bool north = true;
  double easting = 0, northing = 0;
  KMProjection::convertCoordinate({-33.9249, 18.4241}, zone, &letter, &north, easting, northing);
  EXPECT_FALSE(north);
  EXPECT_GT(northing, 6e6);  // 10,000,000 added south of the equator

  // Each case pairs a letter with a flag. In the first two the flag says north and the southern
  // letter must win; in the last two there is no letter to use and the flag decides.
  struct Back {
    std::optional<std::string_view> letter;
    bool north;
  };
  // The letter decides when there is one (any case); an empty letter is no letter.
  for (const Back& b : {Back{letter, true}, Back{"h", true}, Back{std::nullopt, false}, Back{"", false}}) {
    platform::Coordinate c;
    KMProjection::convertUTMZoneNumber(zone, b.letter, b.north, easting, northing, c);
    EXPECT_NEAR(c.latitude, -33.9249, 1e-8);
    EXPECT_NEAR(c.longitude, 18.4241, 1e-8);
  }
  // A northern letter, or no letter with the northern flag, reads the northing as northern.
  for (const Back& b : {Back{"V", false}, Back{"", true}, Back{std::nullopt, true}}) {
    platform::Coordinate c;
    KMProjection::convertUTMZoneNumber(zone, b.letter, b.north, easting, northing, c);
    // Without the southern offset taken off, the same northing of over 6,000 km is measured up
    // from the equator and lands in the north.
    EXPECT_GT(c.latitude, 0);
  }
}

TEST(ProjectionTest, UTMOfBadInputIsAClearFailure) {
  // Without a finite longitude there is no zone, so it is set to 0 and both distances to NaN. The
  // letter depends on latitude alone and is still given.
  for (double longitude : {kNaN, kInf, -kInf}) {
    int zone = 7;
    std::string letter;
    double easting = 0, northing = 0;
    KMProjection::convertCoordinate({60, longitude}, zone, &letter, nullptr, easting, northing);
    EXPECT_EQ(zone, 0) << longitude;
    EXPECT_EQ(letter, "V");
    EXPECT_TRUE(std::isnan(easting) && std::isnan(northing)) << longitude;
  }
  int zone = 7;
  double easting = 0, northing = 0;
  KMProjection::convertCoordinate({kNaN, 10}, zone, nullptr, nullptr, easting, northing);
  // The reverse case: the longitude still gives a zone, (10 + 180) / 6 rounded down plus 1 = 32,
  // but the distances are NaN.
  EXPECT_EQ(zone, 32);
  EXPECT_TRUE(std::isnan(easting) && std::isnan(northing));

  platform::Coordinate c;
  // A zone's central meridian is zone * 6 - 183, which does not fit in an int for a zone this
  // large. The zone is not rejected; the result just has to be finite.
  KMProjection::convertUTMZoneNumber(std::numeric_limits<int>::max(), "N", true, 500000, 0, c);  // no overflow
  EXPECT_TRUE(std::isfinite(c.longitude));
}

}  // namespace
