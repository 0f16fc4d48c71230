/*
 * Tests a map source that reads its settings and tiles from a SQLite file, and another that builds
 * tile URLs from a host and prefix and fetches them over HTTP. The database tests write a fresh
 * file in a temporary folder, close it, and then open the source on it. A recording cache counts
 * lookups and adds, which shows whether a tile came from the cache or from the database. The
 * placeholder for missing tiles is set through a static call, so a test that expects it sets its
 * own first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "map/KMDBMapSource.h"
#include "map/KMFractalTileProjection.h"
#include "map/KMGenericMapSource.h"
#include "map/KMTileImage.h"
#include "map/tests/MapTestSupport.h"
#include "platform/core/Log.h"
#include "sqlite/SQDatabase.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Preferences = std::vector<std::pair<std::string, std::string>>;

// Values are text, as in the table's value column, so the source has to parse them. The maximum
// zoom is fractional so that reading it as a float (14.5) and as an integer (14) gives different
// answers.
const Preferences kPreferences = {
    {"map.tileSideLength", "256"},
    {"map.minZoom", "3"},
    {"map.maxZoom", "14.5"},
    {"map.coverage.topLeft.latitude", "71.2"},
    {"map.coverage.topLeft.longitude", "4.5"},
    {"map.coverage.bottomRight.latitude", "57.9"},
    {"map.coverage.bottomRight.longitude", "31.1"},
    {"map.coverage.center.latitude", "64.5"},
    {"map.coverage.center.longitude", "17.8"},
    {"map.shortName", "Fjell"},
    {"map.longDescription", "Fjell, the mountains of Norway"},
    {"map.shortAttribution", "Fjell data"},
    {"map.longAttribution", "Fjell data, made for tests"},
};

// The arguments are x, y and zoom. Zoom 6 has 64 columns, 0 to 63, so column 33 is inside the grid
// and 33 + 64 is one full turn past it.
const KMTileAddress kStoredTile = KMTileAddressMake(33, 18, 6);
const KMTileAddress kAbsentTile = KMTileAddressMake(34, 18, 6);

platform::Data png(const platform::Color& color) { return platform::Data::fromString(maptest::tilePNG(color)); }

// A tile database as the application ships it; no table of a kind when its rows are nullopt.
void writeDatabase(const fs::path& path, const std::optional<Preferences>& preferences,
                   std::optional<std::vector<std::pair<KMTileAddress, platform::Data>>> tiles) {
  // A failed ASSERT returns from this helper and not from the calling test, which then goes on
  // with whatever file exists.
  auto db = SQDatabase::databaseWithPath(path.string());
  ASSERT_TRUE(db->open());
  // One transaction covers the tables and their rows; without it SQLite would commit each insert
  // on its own.
  ASSERT_TRUE(db->executeUpdate("BEGIN"));
  if (preferences) {
    ASSERT_TRUE(db->executeUpdate("CREATE TABLE preferences (name text PRIMARY KEY, value text)"));
    for (const auto& [name, value] : *preferences)
      ASSERT_TRUE(db->executeUpdate("INSERT INTO preferences VALUES (?, ?)", name, value));
  }
  // An empty list still creates the table, while nullopt leaves it out. The source meets these as
  // two different cases: no row for a tile, and a query that fails.
  if (tiles) {
    ASSERT_TRUE(db->executeUpdate("CREATE TABLE tiles (tilekey integer PRIMARY KEY, image blob)"));
    for (const auto& [tile, data] : *tiles)
      ASSERT_TRUE(
          db->executeUpdate("INSERT INTO tiles VALUES (?, ?)", static_cast<int64_t>(KMTileAddressKey(tile)), data));
  }
  ASSERT_TRUE(db->executeUpdate("COMMIT"));
  db->close();
}

// Writes through a second connection while a source may have the file open. It needs the tiles
// table to exist, and a tile already stored fails the insert because tilekey is the primary key.
void addTile(const fs::path& path, KMTileAddress tile, const platform::Data& data) {
  auto db = SQDatabase::databaseWithPath(path.string());
  ASSERT_TRUE(db->open());
  ASSERT_TRUE(db->executeUpdate("INSERT INTO tiles VALUES (?, ?)", static_cast<int64_t>(KMTileAddressKey(tile)), data));
  db->close();
}

// Reads in binary mode so that no byte is translated and two results can be compared exactly. A
// file that can't be opened gives an empty string.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Copies kPreferences with one entry dropped, or replaced in its place when a replacement is
// given. Dropping the tile side leaves 12 of the 13 entries; replacing it with "0" keeps 13. An
// unknown name gives an unchanged copy.
Preferences without(const std::string& name, std::optional<std::string> replacement = std::nullopt) {
  Preferences p;
  for (const auto& entry : kPreferences) {
    if (entry.first != name) {
      p.push_back(entry);
    } else if (replacement) {
      p.emplace_back(name, *replacement);
    }
  }
  return p;
}

TEST(DatabaseSourceTest, ReadsTheMapsPreferences) {
  testsupport::TempDir dir;
  const fs::path path = dir.file("fjell.db");
  writeDatabase(path, kPreferences, std::vector<std::pair<KMTileAddress, platform::Data>>{});
  auto source = KMDBMapSource::createWithPath(path.string());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->uniqueTilecacheKey(), "fjell");
  EXPECT_EQ(source->tileSideLength(), 256u);
  EXPECT_EQ(source->minZoom(), 3);
  EXPECT_EQ(source->maxZoom(), 14.5f);
  // Single precision, kept as doubles.
  EXPECT_EQ(source->topLeftOfCoverage(), (platform::Coordinate{71.2f, 4.5f}));
  EXPECT_EQ(source->bottomRightOfCoverage(), (platform::Coordinate{57.9f, 31.1f}));
  EXPECT_EQ(source->centerOfCoverage(), (platform::Coordinate{64.5f, 17.8f}));
  // The box takes its south-west corner first, so it mixes the two stored corners: the bottom
  // right's latitude with the top left's longitude, then the reverse.
  EXPECT_EQ(source->latitudeLongitudeBoundingBox(), (KMLatLonBox{{57.9f, 4.5f}, {71.2f, 31.1f}}));
  EXPECT_EQ(source->shortName(), "Fjell");
  EXPECT_EQ(source->longDescription(), "Fjell, the mountains of Norway");
  EXPECT_EQ(source->shortAttribution(), "Fjell data");
  EXPECT_EQ(source->longAttribution(), "Fjell data, made for tests");
  // The tile grid is made from the preferences.
  EXPECT_EQ(source->mercatorToTileProjection()->maxZoom(), 14u);
  EXPECT_EQ(source->mercatorToTileProjection()->minZoom(), 3u);

  EXPECT_EQ(source->getPreferenceAsString("map.shortName"), "Fjell");
  EXPECT_EQ(source->getPreferenceAsString("map.none"), std::nullopt);
  EXPECT_EQ(source->getPreferenceAsFloat("map.maxZoom"), 14.5f);
  // An absent number reads as -2^31, while text that is not a number reads as 0, so a caller can
  // tell the two apart.
  EXPECT_EQ(source->getPreferenceAsFloat("map.none"), -2147483648.0f);
  EXPECT_EQ(source->getPreferenceAsFloat("map.shortName"), 0);
  EXPECT_EQ(source->getPreferenceAsInt("map.maxZoom"), 14);
  // Written as a subtraction because 2147483648 does not fit an int, so the plain negative literal
  // would have a wider type.
  EXPECT_EQ(source->getPreferenceAsInt("map.none"), -2147483647 - 1);

  // The cache key drops folders and the extension only.
  const fs::path dotted = dir.file("fjell.v2.db");
  fs::copy_file(path, dotted);
  EXPECT_EQ(KMDBMapSource::createWithPath(dotted.string())->uniqueTilecacheKey(), "fjell.v2");
}

TEST(DatabaseSourceTest, TilesComeFromTheCacheOrTheDatabaseAndAMissingOneShowsTheUncachedPlaceholder) {
  testsupport::TempDir dir;
  const fs::path path = dir.file("fjell.db");
  writeDatabase(path, kPreferences,
                std::vector<std::pair<KMTileAddress, platform::Data>>{{kStoredTile, png({0, 0, 1, 1})}});
  // Placeholder, stored tile and later tile are magenta, blue and green, so one pixel tells which
  // image came back.
  auto placeholder = platform::Image::imageWithData(png({1, 0, 1, 1}));
  KMTileImage::setMissingTile(placeholder);
  auto source = KMDBMapSource::createWithPath(path.string());
  ASSERT_TRUE(source);
  auto cache = std::make_shared<maptest::RecordingCache>();

  // A column past the grid wraps: tile 33 + 64 is tile 33.
  const KMTileResult stored = source->imageForTile(KMTileAddressMake(33 + 64, 18, 6), cache);
  ASSERT_TRUE(stored.image());
  EXPECT_EQ(stored.image()->pixelAt(3, 3), (platform::Image::Pixel{0, 0, 255, 255}));
  // The entry is filed under the wrapped address and the source's key, which is why asking for
  // column 33 next finds it.
  EXPECT_EQ(cache->images.count({KMTileAddressKey(kStoredTile), "fjell"}), 1u);
  EXPECT_EQ(source->imageForTile(kStoredTile, cache).image(), stored.image());  // from the cache
  // Both calls looked in the cache, but the second was a hit and added nothing.
  EXPECT_EQ(cache->lookups, 2);
  EXPECT_EQ(cache->adds, 1);

  // The placeholder is shown but not cached, so the tile appears once the database has it.
  EXPECT_EQ(source->imageForTile(kAbsentTile, cache).image(), placeholder);
  EXPECT_EQ(cache->adds, 1);
  addTile(path, kAbsentTile, png({0, 1, 0, 1}));
  const KMTileResult added = source->imageForTile(kAbsentTile, cache);
  ASSERT_TRUE(added.image());
  EXPECT_EQ(added.image()->pixelAt(3, 3), (platform::Image::Pixel{0, 255, 0, 255}));
  EXPECT_EQ(cache->adds, 2);

  // A source that is not cacheable leaves the cache alone.
  source->setCacheable(false);
  cache->lookups = cache->adds = 0;
  EXPECT_TRUE(source->imageForTile(kStoredTile, cache).image());
  EXPECT_EQ(source->imageForTile(KMTileAddressMake(1, 1, 1), cache).image(), placeholder);
  EXPECT_EQ(cache->lookups, 0);
  EXPECT_EQ(cache->adds, 0);

  // Bytes that are not an image give nothing, and nothing is cached.
  addTile(path, KMTileAddressMake(2, 2, 2), platform::Data::fromString("GIF89a, or so it says"));
  source->setCacheable(true);
  // The row exists, so the tile does not count as missing and the placeholder is not used. The
  // bytes begin like a GIF but do not decode.
  EXPECT_FALSE(source->imageForTile(KMTileAddressMake(2, 2, 2), cache).image());
  EXPECT_EQ(cache->adds, 0);
}

TEST(DatabaseSourceTest, ADatabaseWithoutTilesLogsTheErrorAndShowsThePlaceholder) {
  testsupport::TempDir dir;
  const fs::path path = dir.file("prefs-only.db");
  writeDatabase(path, kPreferences, std::nullopt);
  auto placeholder = platform::Image::imageWithData(png({1, 0, 1, 1}));
  KMTileImage::setMissingTile(placeholder);
  auto source = KMDBMapSource::createWithPath(path.string());
  ASSERT_TRUE(source);
  // Capturing starts after the source is made, so the message checked below comes from asking for
  // the tile.
  platform::LogCapture log(false);
  EXPECT_EQ(source->imageForTile(kStoredTile, nullptr).image(), placeholder);
  // Code 1 is SQLite's generic error, here for a query on a table that does not exist. The source
  // could be created all the same, as its preferences were there.
  EXPECT_TRUE(log.contains("DB error 1 on line 216: no such table: tiles"));
}

TEST(DatabaseSourceTest, UnusableDatabasesGiveNoSourceAndAreLeftAlone) {
  testsupport::TempDir dir;
  const fs::path missing = dir.file("missing.db");
  EXPECT_FALSE(KMDBMapSource::createWithPath(missing.string()));
  // SQLite can create a missing file when it opens one, so the test checks that none appeared.
  EXPECT_FALSE(fs::exists(missing));

  const fs::path garbage = dir.file("garbage.db");
  // The content must not be empty: SQLite takes a zero-length file for a valid empty database.
  const std::string bytes(4096, '\x07');
  std::ofstream(garbage, std::ios::binary) << bytes;
  EXPECT_FALSE(KMDBMapSource::createWithPath(garbage.string()));
  EXPECT_EQ(fileBytes(garbage), bytes);

  EXPECT_FALSE(KMDBMapSource::createWithPath(dir.path().string()));

  struct Case {
    const char* name;
    std::optional<Preferences> preferences;
    bool usable;
  } cases[] = {
      {"no preferences table", std::nullopt, false},
      {"no tile side", without("map.tileSideLength"), false},
      {"tile side 0", without("map.tileSideLength", "0"), false},
      {"negative tile side", without("map.tileSideLength", "-256"), false},
      {"tile side not a number", without("map.tileSideLength", "large"), false},
      {"no minimum zoom", without("map.minZoom"), true},
  };
  // Gives each case a file of its own, since CREATE TABLE would fail in one already filled.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.file(platform::format("case%d.db", n++));
    writeDatabase(path, c.preferences, std::nullopt);
    const std::string before = fileBytes(path);
    auto source = KMDBMapSource::createWithPath(path.string());
    EXPECT_EQ(source != nullptr, c.usable);
    if (source) {
      // The source passes on the value for an absent number, while its tile grid starts at zoom 0
      // instead.
      EXPECT_EQ(source->minZoom(), -2147483648.0f);
      EXPECT_EQ(source->mercatorToTileProjection()->minZoom(), 0u);
    }
    // Compared while the source still has the file open, so a write made on opening would show
    // here too.
    EXPECT_EQ(fileBytes(path), before);
  }
}

TEST(GenericMapSourceTest, AsksForZoomXYUnderItsHostAndPrefix) {
  KMGenericMapSource source("tiles.example.net/topo", "Topo", 4, 16);
  // Address (5, 9, 4) is x 5, y 9, zoom 4, and the path puts the zoom first: 4/5/9.
  EXPECT_EQ(source.URLForTile(KMTileAddressMake(5, 9, 4))->absoluteString(), "http://tiles.example.net/topo/4/5/9.png");
  EXPECT_EQ(source.uniqueTilecacheKey(), "Topo");
  EXPECT_EQ(source.minZoom(), 4);
  EXPECT_EQ(source.maxZoom(), 16);
  EXPECT_EQ(source.shortName(), "Generic Map Source");
  EXPECT_EQ(source.longDescription(), "Generic Map Source");
  EXPECT_EQ(source.shortAttribution(), "n/a");
  EXPECT_EQ(source.longAttribution(), "n/a");
  EXPECT_EQ(source.retryCount(), 3u);
  EXPECT_EQ(source.requestTimeoutSeconds(), 15);
  EXPECT_TRUE(source.isCacheable());
  EXPECT_TRUE(source.isOpaque());
}

TEST(GenericMapSourceTest, FetchesFromTheServer) {
  testsupport::HTTPTestServer server;
  server.route("/topo/4/5/9.png", maptest::pngResponse(maptest::tilePNG({0, 0, 1, 1})));
  const std::string host = server.baseURL().substr(std::string("http://").size());
  auto source = std::make_shared<KMGenericMapSource>(host + "/topo", "Topo", 0, 18);
  auto cache = std::make_shared<maptest::RecordingCache>();
  const KMTileResult r = source->imageForTile(KMTileAddressMake(5, 9, 4), cache);
  ASSERT_TRUE(r.image());
  EXPECT_EQ(cache->images.count({KMTileAddressKey(KMTileAddressMake(5, 9, 4)), "Topo"}), 1u);
}

}  // namespace
