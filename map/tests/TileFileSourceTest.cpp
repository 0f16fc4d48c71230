/*
 * Tests a map tile source that reads tiles and metadata from one MBTiles file, an SQLite database.
 * A test opens a source on the fixture or on a small file it writes itself, asks for tiles by
 * address, and compares the answers with rows read straight from the database or with expected
 * values. Stored rows count from the south while addresses count y from the north, so the
 * comparisons flip the row first. The error tile and the main bundle path are process-wide
 * settings, so a test that depends on one sets it before asking the source for anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "map/KMMBTilesSource.h"
#include "map/KMProjection.h"
#include "map/KMTileImage.h"
#include "map/tests/MapTestSupport.h"
#include "platform/system/Bundle.h"
#include "sqlite/SQDatabase.h"
#include "testsupport/TempDir.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

namespace fs = std::filesystem;

// Made by fixtures/tilefiles/make-tile-files.sh: zooms 2-4 of a generated
// picture over tiles 8-9 x 3-4 of zoom 4, with GDAL's reading of each
// stored tile's window beside it.
const fs::path kFixtures = fs::absolute("tests/fixtures/tilefiles");
const fs::path kRasterFile = kFixtures / "raster.mbtiles";

// Gives null when the file cannot be used as a tile source, so callers check the result before
// they ask it for tiles.
std::shared_ptr<KMMBTilesSource> openFile(const fs::path& path) {
  return KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(path.string()));
}

bool samePixels(const platform::Image& a, const platform::Image& b) {
  const testsupport::ImageDifference d = testsupport::compareImages(a, b, 0);
  return d.sameSize && d.differingPixels == 0;
}

// A marker image standing for the error tile, which no tile equals.
platform::ImagePtr markErrorTile() {
  // The tests compare image pointers with the marker, so a tile decoded from a file cannot be
  // mistaken for it whatever its pixels are.
  auto marker = platform::Image::imageWithData(platform::Data::fromString(maptest::tilePNG({1, 0, 1, 1}, 4)));
  KMTileImage::setErrorTile(marker);
  return marker;
}

// A row of the tiles table as stored: `row` counts from the south, and `data` holds the undecoded
// bytes.
struct StoredTile {
  int zoom, column, row;
  platform::Data data;
};

// Reads the table through SQLite directly, without the source under test, so that its rows can
// serve as the expected values. A file that does not open gives an empty list.
std::vector<StoredTile> storedTiles(const fs::path& path) {
  std::vector<StoredTile> tiles;
  auto db = SQDatabase::databaseWithPath(path.string());
  if (!db->openWithFlags(SQLITE_OPEN_READONLY)) return tiles;
  auto rs = db->executeQuery("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles");
  while (rs && rs->next())
    tiles.push_back({rs->intForColumnIndex(0), rs->intForColumnIndex(1), rs->intForColumnIndex(2),
                     rs->dataForColumnIndex(3).value_or(platform::Data())});
  // The result set is closed first, because an SQLite connection cannot be fully closed while a
  // statement on it is still open.
  if (rs) rs->close();
  db->close();
  return tiles;
}

// A small tile file written by the test: the two tables with the given rows
// (a table is left out when its rows are nullopt).
void writeTileFile(const fs::path& path, std::optional<std::vector<std::pair<std::string, std::string>>> metadata,
                   std::optional<std::vector<StoredTile>> tiles) {
  // The ASSERT macros return from the function they stand in, which must therefore be void: a
  // failure here is recorded and ends the writing, not the calling test.
  auto db = SQDatabase::databaseWithPath(path.string());
  ASSERT_TRUE(db->open());
  ASSERT_TRUE(db->executeUpdate("BEGIN"));
  // An empty list still creates its table, and nullopt does not. The source answers differently
  // for the two: without rows the short attribution is empty and the largest zoom 0, without
  // tables they are "Unknown MBTiles attribution" and 22.
  if (metadata) {
    ASSERT_TRUE(db->executeUpdate("CREATE TABLE metadata (name text, value text)"));
    for (const auto& [name, value] : *metadata)
      ASSERT_TRUE(db->executeUpdate("INSERT INTO metadata VALUES (?, ?)", name, value));
  }
  if (tiles) {
    ASSERT_TRUE(db->executeUpdate(
        "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob)"));
    for (const auto& t : *tiles)
      ASSERT_TRUE(db->executeUpdate("INSERT INTO tiles VALUES (?, ?, ?, ?)", t.zoom, t.column, t.row, t.data));
  }
  ASSERT_TRUE(db->executeUpdate("COMMIT"));
  db->close();
}

// Binary mode and the stream buffer iterator keep newlines and blanks as they are, so two results
// are equal only if the files' bytes are.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TileFileSourceTest, DescribesItselfFromTheFilesMetadata) {
  auto source = openFile(kRasterFile);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->shortName(), "Fjellkart");
  EXPECT_EQ(source->longDescription(), "Fjellkart - Generated test picture");
  EXPECT_EQ(source->shortAttribution(), "Test data");
  EXPECT_EQ(source->longAttribution(), "Fjellkart - Test data");
  EXPECT_EQ(source->legend(), "<b>Fjellkart</b>");
  EXPECT_EQ(source->uniqueTilecacheKey(), "MBTilesraster.mbtiles");

  // The bounds as GDAL wrote them: west, south, east, north.
  const KMLatLonBox box = source->latitudeLongitudeBoundingBox();
  // The file lists longitude before latitude, the box takes latitude first. The values agree with
  // the fixture's tiles: at zoom 4 a column is 360 / 16 = 22.5 degrees wide, so column 8 starts at
  // 8 * 22.5 - 180 = 0 and column 9 ends at 10 * 22.5 - 180 = 45.
  EXPECT_NEAR(box.southWest.latitude, 55.7765730186677, 1e-9);
  EXPECT_NEAR(box.southWest.longitude, 0, 1e-9);
  EXPECT_NEAR(box.northEast.latitude, 74.0195433115023, 1e-9);
  EXPECT_NEAR(box.northEast.longitude, 45, 1e-9);
  EXPECT_FALSE(source->coversFullWorld());
  EXPECT_EQ(source->centerCoordinate(), (platform::Coordinate{59.91, 10.75}));
  EXPECT_EQ(source->centerZoom(), 3);

  EXPECT_EQ(source->minZoom(), 2);
  EXPECT_EQ(source->maxZoom(), 4);
  EXPECT_FALSE(source->isCacheable());
  EXPECT_TRUE(source->isOpaque());
  EXPECT_EQ(source->tileSideLength(), 256u);
  EXPECT_EQ(source->projection(), KMProjection::webMercatorProjection());

  // Zooms set go to the tile grid alone; the getters still answer from the file.
  source->setMinZoom(3.7f);
  source->setMaxZoom(-1);
  // The grid holds whole, unsigned zooms: 3.7 is cut to 3, and -1 becomes 0.
  EXPECT_EQ(source->mercatorToTileProjection()->minZoom(), 3u);
  EXPECT_EQ(source->mercatorToTileProjection()->maxZoom(), 0u);
  EXPECT_EQ(source->minZoom(), 2);
  EXPECT_EQ(source->maxZoom(), 4);
}

TEST(TileFileSourceTest, EveryStoredTileIsFoundAtItsFlippedRowAndEqualsGDALsReadingOfItsWindow) {
  const platform::ImagePtr errorTile = markErrorTile();
  auto source = openFile(kRasterFile);
  ASSERT_TRUE(source);
  const std::vector<StoredTile> tiles = storedTiles(kRasterFile);
  // Zoom 4 has 2 x 2 tiles. Halving their numbers gives column 4, rows 1-2 at zoom 3 and column 2,
  // rows 0-1 at zoom 2: 4 + 2 + 2 = 8.
  ASSERT_EQ(tiles.size(), 8u);
  for (const StoredTile& t : tiles) {
    // At zoom 4 there are 16 rows, so stored row 12 is y 16 - 12 - 1 = 3, and row 11 is y 4.
    // Asking with the stored numbers 11 and 12 as y must miss, which the absent tiles below check.
    const uint32_t y = (1u << t.zoom) - t.row - 1;  // from the north
    SCOPED_TRACE(platform::format("tile %d/%d/%u (row %d)", t.zoom, t.column, y, t.row));
    const KMTileResult r = source->imageForTile(KMTileAddressMake(t.column, y, int16_t(t.zoom)), nullptr);
    ASSERT_TRUE(r.image());
    // The error tile is an image too, so a non-null result alone does not show that the tile was
    // found.
    ASSERT_NE(r.image(), errorTile);
    // The image keeps the very bytes of the database row; they are not encoded anew.
    EXPECT_EQ(r.image()->originalData(), t.data);

    // Equal bytes would not show that the tile belongs at this address. GDAL's picture of the same
    // window, named by the flipped y, does.
    auto window = platform::Image::imageWithContentsOfFile(
        (kFixtures / platform::format("window-%d-%d-%u.png", t.zoom, t.column, y)).string());
    ASSERT_TRUE(window);
    EXPECT_TRUE(samePixels(*r.image(), *window));
  }

  // The same columns at the unflipped rows, and tiles outside the picture, are not in the file.
  for (KMTileAddress absent : {KMTileAddressMake(8, 11, 4), KMTileAddressMake(9, 12, 4), KMTileAddressMake(4, 5, 3),
                               KMTileAddressMake(7, 3, 4), KMTileAddressMake(0, 0, 0)})
    EXPECT_EQ(source->imageForTile(absent, nullptr).image(), errorTile) << absent.x << "/" << absent.y;
}

TEST(TileFileSourceTest, EachTileReadIsAnnouncedOnTheMainThreadFoundOrNot) {
  markErrorTile();
  auto source = openFile(kRasterFile);
  ASSERT_TRUE(source);
  // Made before the reads, so that it is there to record what they announce.
  maptest::TileNotifications notes;
  (void)source->imageForTile(KMTileAddressMake(8, 3, 4), nullptr);
  (void)source->imageForTile(KMTileAddressMake(1, 1, 1), nullptr);  // not in the file
  // Two reads with two notifications each. They arrive on the main thread, so the test waits for
  // them instead of looking at once.
  ASSERT_TRUE(notes.waitFor(4));
  const uint64_t keys[] = {KMTileAddressKey(KMTileAddressMake(8, 3, 4)), KMTileAddressKey(KMTileAddressMake(1, 1, 1))};
  // Notifications come in pairs by tile: i / 2 picks the tile and i % 2 the name, so i = 3 is the
  // "KMTileRetrieved" of the tile that is not in the file.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(notes.seen[i].name, i % 2 ? "KMTileRetrieved" : "KMTileRequested");
    EXPECT_EQ(notes.seen[i].key, keys[i / 2]);
    EXPECT_TRUE(notes.seen[i].unsigned64);
  }
}

TEST(TileFileSourceTest, TilesReadFromManyThreadsAreTheTilesReadFromOne) {
  markErrorTile();
  auto source = openFile(kRasterFile);
  ASSERT_TRUE(source);
  const std::vector<StoredTile> tiles = storedTiles(kRasterFile);
  std::vector<std::thread> threads;
  threads.reserve(6);
  // The threads only count mismatches; the one expectation is checked after they have ended.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Threads start at different tiles and wrap round: with 8 tiles, thread 5 reads tile 5
        // first and tile 0 at i = 3. In 40 steps a thread reads each tile five times, so the same
        // tiles are read by several threads.
        const StoredTile& s = tiles[(t + i) % tiles.size()];
        const uint32_t y = (1u << s.zoom) - s.row - 1;
        const KMTileResult r = source->imageForTile(KMTileAddressMake(s.column, y, int16_t(s.zoom)), nullptr);
        if (!r.image() || r.image()->originalData() != s.data) ++wrong;
        // Metadata is asked for at steps 0, 10, 20 and 30, so that it mixes with tile reads on the
        // same source.
        if (i % 10 == 0) (void)source->shortName();
      }
    });
  }
  // The threads use the source, the tiles and the counter by reference, so they must end before
  // the count is read and these go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// The tests run in the map's folder: the fixture's path relative to it opens
// the same file as its absolute path.
TEST(TileFileSourceTest, AFileNamedRelativeToTheCurrentFolderOpens) {
  const fs::path relative = fs::relative(kRasterFile);
  // Makes sure the path tried really is relative; otherwise the test would only repeat the opening
  // by absolute path.
  ASSERT_TRUE(relative.is_relative());
  auto source = openFile(relative);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->shortName(), "Fjellkart");
}

TEST(TileFileSourceTest, MetadataDefaults) {
  testsupport::TempDir dir;
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const KMLatLonBox world{{-90, -180}, {90, 180}};
  // The tiles carry no data because only their zooms matter here: with no zoom range in the
  // metadata, the source takes 3 and 7 from these rows.
  const std::vector<StoredTile> zooms{{3, 0, 0, {}}, {7, 0, 0, {}}};
  // Metadata text puts longitude first, the expected values latitude first: bounds "5,58,31,71"
  // become {{58, 5}, {71, 31}}. Bounds without four parts give the whole world, and a centre
  // without two finite coordinates gives {0, 0}.
  struct Case {
    const char* name;
    std::optional<Rows> metadata;
    std::optional<std::vector<StoredTile>> tiles;
    KMLatLonBox box;
    platform::Coordinate center;
    // A missing name reads as empty on its own but as "(null)" within the long attribution.
    const char *shortName, *shortAttribution, *longAttribution;
    // A centre without a zoom part takes the smallest zoom, here 3.
    float centerZoom, minZoom, maxZoom;
    // Bounds need not reach the poles to count as the full world: latitudes -85 to 85 over all
    // longitudes do.
    bool fullWorld;
  } cases[] = {
      {"full",
       Rows{{"bounds", "5,58,31,71"}, {"center", "10.7,59.9,8"}, {"name", "Topo"}, {"attribution", "Data"}},
       zooms,
       {{58, 5}, {71, 31}},
       {59.9, 10.7},
       "Topo",
       "Data",
       "Topo - Data",
       8,
       3,
       7,
       false},
      {"centre without zoom, three-part bounds",
       Rows{{"bounds", "5,58,31"}, {"center", "10.7,59.9"}},
       zooms,
       world,
       {59.9, 10.7},
       "",
       "",
       "(null) - (null)",
       3,
       3,
       7,
       true},
      {"one-part centre, world-wide bounds",
       Rows{{"bounds", "-180,-85,180,85"}, {"center", "10.7"}},
       zooms,
       {{-85, -180}, {85, 180}},
       {0, 0},
       "",
       "",
       "(null) - (null)",
       3,
       3,
       7,
       true},
      // Numbers that are not finite count as none; a zoom beyond a float's range as its largest.
      {"numbers out of range",
       Rows{{"bounds", "5,58,31,71"}, {"center", "1e999,nan,1e300"}},
       zooms,
       {{58, 5}, {71, 31}},
       {0, 0},
       "",
       "",
       "(null) - (null)",
       std::numeric_limits<float>::max(),
       3,
       7,
       false},
      {"no rows", Rows{}, std::vector<StoredTile>{}, world, {0, 0}, "", "", "(null) - (null)", 0, 0, 0, true},
      {"no tables",
       std::nullopt,
       std::nullopt,
       world,
       {0, 0},
       "",
       "Unknown MBTiles attribution",
       "(null) - Unknown MBTiles attribution",
       0,
       0,
       22,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a file of its own, so no case meets the tables of an earlier
    // one.
    const fs::path path = dir.file(platform::format("case%d.mbtiles", n++));
    writeTileFile(path, c.metadata, c.tiles);
    auto source = openFile(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->latitudeLongitudeBoundingBox(), c.box);
    EXPECT_EQ(source->coversFullWorld(), c.fullWorld);
    EXPECT_EQ(source->centerCoordinate(), c.center);
    EXPECT_EQ(source->centerZoom(), c.centerZoom);
    EXPECT_EQ(source->minZoom(), c.minZoom);
    EXPECT_EQ(source->maxZoom(), c.maxZoom);
    EXPECT_EQ(source->shortName(), c.shortName);
    EXPECT_EQ(source->shortAttribution(), c.shortAttribution);
    EXPECT_EQ(source->longAttribution(), c.longAttribution);
    // None of the cases writes a legend row; a missing legend is no value, unlike the missing
    // name, which is an empty string.
    EXPECT_EQ(source->legend(), std::nullopt);
  }
}

TEST(TileFileSourceTest, UnusableFilesGiveNoSourceAndAreLeftAsTheyWere) {
  testsupport::TempDir dir;
  const fs::path missing = dir.file("missing.mbtiles");
  EXPECT_FALSE(openFile(missing));
  // SQLite creates a missing file when opened with its create flag; asking for a source must not
  // leave such a file behind.
  EXPECT_FALSE(fs::exists(missing));

  const fs::path garbage = dir.file("garbage.mbtiles");
  const std::string bytes(3000, 'x');
  std::ofstream(garbage, std::ios::binary) << bytes;
  EXPECT_FALSE(openFile(garbage));
  EXPECT_EQ(fileBytes(garbage), bytes);

  const fs::path empty = dir.file("empty.mbtiles");
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_TRUE(fs::exists(empty));
  auto emptySource = openFile(empty);  // SQLite reads an empty file as an empty database
  ASSERT_TRUE(emptySource);
  EXPECT_EQ(emptySource->shortAttribution(), "Unknown MBTiles attribution");
  // Reading must not write a database header into the empty file either.
  EXPECT_EQ(fs::file_size(empty), 0u);

  EXPECT_FALSE(openFile(dir.path()));

  // Opened read-only: the file's bytes do not change while it is read.
  const fs::path copy = dir.file("copy.mbtiles");
  fs::copy_file(kRasterFile, copy);
  const std::string before = fileBytes(copy);
  {
    // The inner block releases the source before the bytes are compared, so that changes made on
    // closing would be seen too.
    auto source = openFile(copy);
    ASSERT_TRUE(source);
    (void)source->imageForTile(KMTileAddressMake(8, 3, 4), nullptr);
    (void)source->shortName();
  }
  EXPECT_EQ(fileBytes(copy), before);
  // The three are garbage, empty and copy: the missing file was not created, and no journal or
  // other side file was left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

TEST(TileFileSourceTest, BadTilesAndAddressesGiveNothingOrTheErrorTile) {
  const platform::ImagePtr errorTile = markErrorTile();
  testsupport::TempDir dir;
  const fs::path path = dir.file("bad.mbtiles");
  // Stored row 1 at zoom 1 is y 2 - 1 - 1 = 0, so the two tiles are asked for at (0, 0) and (1,
  // 0). In the later addresses, y 2 at zoom 1 would flip to row -1, which no grid has.
  writeTileFile(
      path, std::nullopt,
      std::vector<StoredTile>{{1, 0, 1, platform::Data::fromString("not an image")}, {1, 1, 1, platform::Data()}});
  auto source = openFile(path);
  ASSERT_TRUE(source);
  // Bytes that are not an image decode to nothing (not to the error tile).
  EXPECT_FALSE(source->imageForTile(KMTileAddressMake(0, 0, 1), nullptr).image());
  // A row that is there but holds no bytes counts as found, so it too gives no image instead of
  // the error tile.
  EXPECT_FALSE(source->imageForTile(KMTileAddressMake(1, 0, 1), nullptr).image());
  // Rows before the grid (y at or beyond 2^zoom), negative and enormous zooms.
  for (KMTileAddress t : {KMTileAddressMake(0, 2, 1), KMTileAddressMake(0, 0xFFFFFFFFu, 1), KMTileAddressMake(0, 0, -1),
                          KMTileAddressMake(0, 0, 63), KMTileAddressMake(0, 0, 32767), KMTileAddressDummy()})
    EXPECT_EQ(source->imageForTile(t, nullptr).image(), errorTile) << t.y << " at " << t.zoom;

  // Without an error tile in the bundle, a missing tile is nothing.
  KMTileImage::setErrorTile(nullptr);
  // This address is within the grid of zoom 2 and simply not in the file, so only the unset error
  // tile decides the result.
  const KMTileResult none = source->imageForTile(KMTileAddressMake(0, 0, 2), nullptr);
  EXPECT_FALSE(none.image());
}

TEST(TileFileSourceTest, BundleResourcesByNameWithOrWithoutTheExtension) {
  testsupport::TempDir dir;
  fs::copy_file(kRasterFile, dir.file("world.mbtiles"));
  fs::copy_file(kRasterFile, dir.file("Relief.MBTiles"));
  // The main bundle is shared by the whole process, so the path is set back to empty at the end of
  // the test.
  platform::Bundle::setMainBundlePath(dir.path().string());
  struct Case {
    const char* name;
    const char* key;  // empty: no source
  } cases[] = {
      {"world.mbtiles", "MBTilesworld.mbtiles"},
      {"world", "MBTilesworld.mbtiles"},
      {"Relief.MBTiles", "MBTilesRelief.MBTiles"},  // the extension is compared in lower case
      {"Relief", ""},                               // "Relief.mbtiles" is not there
      {"nowhere", ""},
  };
  for (const Case& c : cases) {
    // A name without the extension gets ".mbtiles" added, so "world" finds world.mbtiles. The key
    // keeps the file name's own spelling, as "Relief.MBTiles" shows.
    auto source = KMMBTilesSource::createWithTileSetResource(c.name);
    EXPECT_EQ(source ? source->uniqueTilecacheKey() : "", c.key) << c.name;
  }
  // The form with a separate extension finds the same file as the full name.
  EXPECT_EQ(KMMBTilesSource::createWithTileSetResource("world", "mbtiles")->shortName(), "Fjellkart");
  platform::Bundle::setMainBundlePath("");
}

}  // namespace
