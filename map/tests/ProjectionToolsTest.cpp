// Projections checked against PROJ's own command-line tools: forward and
// inverse spherical Mercator with `gie`, UTM with `cs2cs`. Skipped when the
// tools are not installed (scripts/setup installs them).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "map/KMProjection.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

namespace {

// Searches the directories of PATH in order, as a shell would, and returns the first match this
// user may execute. Empty entries are skipped, and an unset PATH falls back to the two usual
// directories. An empty result means not found, which the macro below turns into a skipped test.
std::string findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) { return testsupport::runCommand(command); }

// 17 significant digits let any double be read back exactly, so rounding in the text adds nothing
// to the differences measured.
std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Declares the variable in the test's own scope and returns from the test when the tool is absent.
// It therefore belongs directly in a test body, and the name must be a string literal because it
// is joined to the message.
#define REQUIRE_TOOL(var, name)                                    \
  const std::string var = findTool(name);                          \
  if (var.empty())                                                 \
  GTEST_SKIP() << "'" name                                         \
                  "' (Debian package proj-bin) is not installed; " \
                  "run scripts/setup"

// Our own results are written as the expected values of a gie script, so PROJ does the comparing
// and the test only reads its verdict.
TEST(ProjectionToolsTest, MercatorAgreesWithGieToAMillimetre) {
  REQUIRE_TOOL(gie, "gie");
  const KMProjection& mercator = *KMProjection::webMercatorProjection();

  std::vector<platform::Coordinate> points = {
      {59.9139, 10.7522},  {69.6492, 18.9553}, {78.2232, 15.6267},   {58.1467, 7.9956}, {0, 0},
      {-33.9249, 18.4241}, {85.05112878, 180}, {-85.05112878, -180}, {89.9, 179.999},   {-89.9, -0.001}};
  // 9 latitudes by 11 longitudes add 99 points to the 10 above. The fractions keep them off round
  // degrees, and the largest, 80.12 and 175.99, are still in range.
  for (int lat = -80; lat <= 80; lat += 20)
    for (int lon = -175; lon <= 175; lon += 35) points.push_back({lat + 0.123456789, lon + 0.987654321});

  std::ostringstream file;
  file << "<gie>\n"
       << "operation " << KMProjection::kWebMercatorDefinition << "\n"
       << "tolerance 1 mm\n";
  for (auto c : points) {
    const KMMercatorPoint p = mercator.coordinateToProjectedPoint(c);
    // gie takes longitude before latitude, the reverse of the coordinate's order.
    file << "accept " << number(c.longitude) << " " << number(c.latitude) << "\n"
         << "expect " << number(p.x) << " " << number(p.y) << "\n";
  }
  // What we refuse, PROJ refuses too.
  file << "accept 0 91\nexpect failure\n";
  // Holds for everything after it, so the refusal above has to come first: read as an inverse, 0
  // 91 would be a valid point in metres.
  file << "direction inverse\n";
  for (auto c : points) {
    const KMMercatorPoint p = mercator.coordinateToProjectedPoint(c);
    const platform::Coordinate back = mercator.projectedPointToCoordinate(p);
    file << "accept " << number(p.x) << " " << number(p.y) << "\n"
         << "expect " << number(back.longitude) << " " << number(back.latitude) << "\n";
  }
  file << "</gie>\n";

  testsupport::TempDir dir;
  const std::string path = dir.file("mercator.gie").string();
  std::ofstream(path) << file.str();
  const auto [out, status] = run("'" + gie + "' '" + path + "' 2>&1");
  EXPECT_EQ(status, 0) << out;
  // One forward and one inverse check per point and the single refusal: 2 * 109 + 1 = 219.
  // Requiring the count catches a script that was only partly run.
  const std::string expected = std::to_string(2 * points.size() + 1) + " tests succeeded";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  // The leading space keeps a count such as 10 from matching.
  EXPECT_NE(out.find(" 0 tests failed"), std::string::npos) << out;
}

TEST(ProjectionToolsTest, UTMAgreesWithCs2csToAMillimetreAcrossNorway) {
  REQUIRE_TOOL(cs2cs, "cs2cs");

  // Every zone Norway and Svalbard use, out to the edges of the zones
  // (including the widened zone 32 and Svalbard's), and one point south.
  const std::vector<platform::Coordinate> points = {
      {58.1467, 7.9956},  {60.3913, 5.3221}, {59.9139, 10.7522}, {61.1153, 10.4662}, {63.4305, 10.3951},
      {60.0, 3.0},        {63.99, 11.99},    {57.98, 7.05},      {62.47, 6.15},      {65.5, 12.0},
      {67.28, 14.40},     {68.0, 17.99},     {69.6492, 18.9553}, {69.97, 23.27},     {70.66, 23.68},
      {69.73, 30.05},     {70.37, 31.10},    {71.17, 25.78},     {78.2232, 15.6267}, {79.0, 8.99},
      {78.9, 11.9},       {79.7, 20.9},      {77.0, 22.5},       {80.0, 32.9},       {74.5, 19.0},
      {-33.9249, 18.4241}};

  struct Converted {
    platform::Coordinate coordinate;
    double easting, northing;
    bool north;
  };
  // Keyed by zone, negative for the south, so each key needs one definition and one pair of cs2cs
  // runs. The sign matters: zone 34 occurs here both in northern Norway and in the southern point.
  std::map<int, std::vector<Converted>> byZone;
  for (auto c : points) {
    int zone = 0;
    bool north = true;
    double easting = 0, northing = 0;
    KMProjection::convertCoordinate(c, zone, nullptr, &north, easting, northing);
    byZone[zone * (north ? 1 : -1)].push_back({c, easting, northing, north});
  }

  testsupport::TempDir dir;
  for (const auto& [signedZone, converted] : byZone) {
    const int zone = std::abs(signedZone);
    const std::string utm =
        "+proj=utm +zone=" + std::to_string(zone) + (signedZone < 0 ? " +south" : "") + " +datum=WGS84";
    const std::string forwardIn = dir.file("forward.txt").string(), inverseIn = dir.file("inverse.txt").string();
    {
      // The inner block closes both files, and so flushes them, before cs2cs reads them.
      std::ofstream f(forwardIn), i(inverseIn);
      for (const auto& c : converted) {
        f << number(c.coordinate.longitude) << " " << number(c.coordinate.latitude) << "\n";
        i << number(c.easting) << " " << number(c.northing) << "\n";
      }
    }
    // Six decimals of a metre here and twelve of a degree below, well finer than the tolerances.
    const auto [forward, fs] =
        run("'" + cs2cs + "' -f %.6f +proj=longlat +datum=WGS84 +to " + utm + " < '" + forwardIn + "'");
    const auto [inverse, is] =
        run("'" + cs2cs + "' -f %.12f " + utm + " +to +proj=longlat +datum=WGS84 < '" + inverseIn + "'");
    ASSERT_EQ(fs, 0) << forward;
    ASSERT_EQ(is, 0) << inverse;

    // cs2cs answers one line per input line in the same order, so the results are read in step
    // with the points.
    std::istringstream fwd(forward), inv(inverse);
    for (const auto& c : converted) {
      SCOPED_TRACE(testing::Message() << "zone " << signedZone << " at " << c.coordinate.latitude << ", "
                                      << c.coordinate.longitude);
      double e = 0, n = 0, z = 0;
      // The third number is a height that is not compared, but it must be read to stay aligned
      // with the next line.
      ASSERT_TRUE(fwd >> e >> n >> z) << forward;
      EXPECT_NEAR(c.easting, e, 0.001);
      EXPECT_NEAR(c.northing, n, 0.001);

      // Back from PROJ's easting and northing, compared in metres on the ground. The
      // series holds a millimetre across a zone's 6 degrees; in the widened zones
      // of south-western Norway and Svalbard, up to 6 degrees from the central
      // meridian, it drifts by centimetres.
      double lon = 0, lat = 0;
      ASSERT_TRUE(inv >> lon >> lat >> z) << inverse;
      platform::Coordinate back;
      KMProjection::convertUTMZoneNumber(zone, std::nullopt, c.north, c.easting, c.northing, back);
      // Zone 32 has its central meridian at 32 * 6 - 183 = 9. A point at 5.3221 east is 3.68
      // degrees away, so it gets the wider tolerance.
      const double fromCentralMeridian = std::fabs(c.coordinate.longitude - (zone * 6 - 183));
      const double tolerance = fromCentralMeridian <= 3 ? 0.001 : 0.05;
      const double metresPerDegree = 111320;
      EXPECT_NEAR((back.latitude - lat) * metresPerDegree, 0, tolerance);
      // A degree of longitude shrinks with the cosine of the latitude, to half its length at 60
      // degrees.
      EXPECT_NEAR((back.longitude - lon) * metresPerDegree * std::cos(lat * M_PI / 180), 0, tolerance);
    }
  }
}

}  // namespace
