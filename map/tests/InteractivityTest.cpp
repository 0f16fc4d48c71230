/*
 * Checks the path from a point on a map to the text of the feature under it. Plain grid values
 * come first: a pixel picks a cell, the cell's character gives an index, and the index gives a key
 * name. A check of inflating compressed text follows, since tile files hold their grids
 * compressed. The fixture then writes small SQLite tile files, sets them as the map's source and
 * asks for dictionaries and formatted text, so that tile numbering, inflating, key data and
 * template work together. The expected tiles and cells depend on the map's centre, zoom and size,
 * so these must change together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "json/JsonParser.h"
#include "json/JsonWriting.h"
#include "map/KMInteractivity.h"
#include "map/KMMBTilesSource.h"
#include "map/tests/MapViewTestSupport.h"
#include "sqlite/SQDatabase.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;

// A UTFGrid document: the rows, and keys "k0", "k1", ... ("" first, as grids have it).
platform::Value utfGrid(const std::vector<std::string>& rows, size_t keyCount = 100) {
  // keyCount includes the empty key, so index i holds "k" followed by i: a count of 3 gives "",
  // "k1" and "k2". A character beyond the count has no key.
  platform::ArrayBuilder grid, keys;
  for (const auto& row : rows) grid.add(row);
  keys.add("");
  for (size_t i = 1; i < keyCount; ++i) keys.add("k" + std::to_string(i));
  return platform::Dictionary{{"grid", grid.build()}, {"keys", keys.build()}};
}

// The point is in pixels of a 256 x 256 tile. An empty string means a cell without a feature,
// whereas nullopt means that no key was found at all.
std::optional<std::string> keyAt(const platform::Value& grid, double x, double y) {
  return KMInteractiveSource::keyNameForPoint({x, y}, grid);
}

TEST(UTFGridTest, CharactersDecodeToKeysSkippingTheQuoteAndBackslash) {
  struct Case {
    std::string character;
    std::optional<std::string> key;
  };
  // A character's index is its code less 32, less one more for each skipped character before it,
  // the quote (34) and the backslash (92). So "#" is 35 - 32 - 1 = 2, and "]" is 93 - 32 - 2 = 59.
  const std::vector<Case> cases = {
      {" ", std::nullopt},  // index 0 is the empty key: no feature, but still a key
      {"!", "k1"},
      {"#", "k2"},
      {"$", "k3"},
      {"]", "k59"},
      {"\x01", std::nullopt},      // below 32: wraps to a large index
      {"\xc3\xa9", std::nullopt},  // U+00E9 decodes to index 199, beyond the keys
  };
  for (const auto& c : cases) {
    // The grid is a single row of one character, so pixel (0, 0) falls in its only cell.
    const auto key = keyAt(utfGrid({c.character}), 0, 0);
    if (c.character == " ")
      EXPECT_EQ(key, "");
    else
      EXPECT_EQ(key, c.key) << "character " << static_cast<int>(static_cast<unsigned char>(c.character[0]));
  }
  // Index 199 is found when there are enough keys.
  EXPECT_EQ(keyAt(utfGrid({"\xc3\xa9"}, 200), 0, 0), "k199");
}

TEST(UTFGridTest, CellsAreFoundByTheirPixels) {
  // 64 rows of 64 cells of 4 x 4 pixels; the last cell alone is "$".
  std::vector<std::string> rows(64, std::string(64, '!'));
  // Column and row 63 start at pixel 63 * 4 = 252, so this cell covers pixels 252 to 255 both
  // ways. Pixel 251 still belongs to the neighbour.
  rows[63][63] = '$';
  const platform::Value grid = utfGrid(rows);
  EXPECT_EQ(keyAt(grid, 255, 255), "k3");
  EXPECT_EQ(keyAt(grid, 252, 252), "k3");
  EXPECT_EQ(keyAt(grid, 251, 255), "k1");
  EXPECT_EQ(keyAt(grid, 0, 0), "k1");
  EXPECT_EQ(keyAt(grid, 256, 0), std::nullopt);  // past the row's end
  EXPECT_EQ(keyAt(grid, 0, 256), std::nullopt);  // past the last row
  // Before the first column or row: no cell.
  EXPECT_EQ(keyAt(grid, -1, 0), std::nullopt);
  // Integer division rounds towards zero, so -3 / 4 is 0: dividing without a check of the sign
  // would land in the first row and give "k1".
  EXPECT_EQ(keyAt(grid, 0, -3), std::nullopt);

  // A short row ends early.
  rows[10] = "!!";
  // Row 40 / 4 = 10 is the short one. Pixel 12 is in column 3, beyond its two characters, while
  // pixel 4 is in column 1, the last one present.
  EXPECT_EQ(keyAt(utfGrid(rows), 12, 40), std::nullopt);
  EXPECT_EQ(keyAt(utfGrid(rows), 4, 40), "k1");

  // More rows than pixels: no cell has a size.
  EXPECT_EQ(keyAt(utfGrid(std::vector<std::string>(300, std::string(300, '!'))), 0, 0), std::nullopt);
  // 256 / 300 is 0 in whole pixels, and a division by that size must not happen. A point further
  // in gives the same answer as the corner.
  EXPECT_EQ(keyAt(utfGrid(std::vector<std::string>(300, std::string(300, '!'))), 200, 200), std::nullopt);
}

TEST(UTFGridTest, MalformedGridsHaveNoKeys) {
  // Each value breaks one expectation: the type of the whole, a missing or empty member, rows that
  // are no array, or an element that is no string. In the last, "!" decodes to index 1 and so
  // reaches the number 5.
  const std::vector<platform::Value> grids = {
      platform::Value(),
      platform::Value("grid"),
      platform::Dictionary{{"keys", platform::Array{}}},
      platform::Dictionary{{"grid", platform::Array{"!"}}},
      platform::Dictionary{{"grid", platform::Array{}}, {"keys", platform::Array{"", "a"}}},
      platform::Dictionary{{"grid", "!"}, {"keys", platform::Array{"", "a"}}},
      platform::Dictionary{{"grid", platform::Array{7}}, {"keys", platform::Array{"", "a"}}},
      platform::Dictionary{{"grid", platform::Array{"!"}}, {"keys", platform::Array{"", 5}}},
  };
  for (const auto& grid : grids) EXPECT_EQ(keyAt(grid, 0, 0), std::nullopt) << grid.description();
}

// Features burnt by GDAL into the 64 x 64 cells of one tile and encoded by
// fixtures/utfgrid/make-utfgrid.sh: every pixel finds the feature burnt in its cell.
TEST(UTFGridTest, EveryPixelFindsTheFeatureGDALBurntThere) {
  // The path is resolved against the working directory, so the test must run from the directory
  // that holds "tests".
  const fs::path fixtures = fs::absolute("tests/fixtures/utfgrid");
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // One byte per cell, row after row from the top, holding the number of the feature burnt there,
  // or 0 for none.
  const std::string burnt = read(fixtures / "burnt.bil");
  ASSERT_EQ(burnt.size(), 64u * 64u);
  const platform::Value grid = JsonParser().objectWithString(read(fixtures / "grid.json"));
  ASSERT_TRUE(grid.isDictionary());

  std::set<std::string> seen;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      // Pixel (130, 9) lies in column 32 of row 2, which is byte 2 * 64 + 32 = 160.
      const auto feature =
          static_cast<unsigned char>(burnt[static_cast<size_t>(y / 4) * 64 + static_cast<size_t>(x / 4)]);
      const std::string expected = feature ? "feature-" + std::to_string(feature) : "";
      const auto key = keyAt(grid, x, y);
      // This must stop the test and not merely record a failure: a missing key differs from every
      // expected string, so the dereference below is reached only with a key.
      ASSERT_EQ(key, expected) << "pixel " << x << ", " << y;
      seen.insert(*key);
    }
  }
  // Guards against a fixture that is blank or lacks a feature, with which the loop above could
  // pass while showing little.
  EXPECT_EQ(seen, (std::set<std::string>{"", "feature-1", "feature-2", "feature-3"}));
  EXPECT_EQ(grid["data"]["feature-2"]["name"], platform::Value("Lysmyra"));
}

// The text goes to the command's standard input and its standard output comes back. A failing
// command is recorded as a test failure, but the output is still returned.
std::string compressWith(const std::string& command, const std::string& text) {
  auto [out, status] = testsupport::runCommand(command, text);
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Gives the same deflate compression as gzip but with the zlib header, so that both kinds of
// header are covered. It needs python3 on the path.
const char* const kZlibCommand =
    "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'";

TEST(GzipInflateTest, InflatesBothHeadersAndRefusesTheRest) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "{\"row\": " + std::to_string(i) + "}";
  for (const char* command : {"gzip -c", kZlibCommand}) {
    const std::string packed = compressWith(command, text);
    const auto inflated = gzipInflate(platform::Data::fromString(packed));
    ASSERT_TRUE(inflated) << command;
    EXPECT_EQ(inflated->view(), text) << command;
    // Cut short, or past the bound: nothing.
    EXPECT_FALSE(gzipInflate(platform::Data::fromString(packed.substr(0, packed.size() / 2)))) << command;
    EXPECT_FALSE(gzipInflate(platform::Data::fromString(packed), text.size() - 1)) << command;
    // The bound is inclusive: a result of exactly that many bytes is accepted, and one byte less
    // of room refuses it.
    EXPECT_TRUE(gzipInflate(platform::Data::fromString(packed), text.size())) << command;
  }
  EXPECT_FALSE(gzipInflate(platform::Data::fromString(text)));
  EXPECT_FALSE(gzipInflate(platform::Data::fromString("x")));
  // Empty input is no error: it gives empty data, unlike the single byte above, which gives
  // nothing.
  const auto empty = gzipInflate(platform::Data());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// --- Grids of a tile file, through the map view

struct Grid {
  // One row of the grids table. Rows count from the south, as the file stores them, and the blob
  // is written as given, so a test decides whether it is compressed.
  int zoom;
  int64_t column, row;
  std::string blob;
};
// The JSON for one key of one tile's grid. It is found only if the tile and the key name both
// match those of the grid.
struct GridData {
  int zoom;
  int64_t column, row;
  std::string key, json;
};

// Each file gets its own database in a temporary directory, so a test can switch the map between
// sources that differ in one respect.
class TileFileInteractivityTest : public maptest::MapViewTest {
 protected:
  // A tile file with tiles at zooms 0 and 17 (the zoom range), the grids and
  // their data, and the template (none when nullopt).
  std::shared_ptr<KMMBTilesSource> writeFile(const std::vector<Grid>& grids, const std::vector<GridData>& data,
                                             const std::optional<std::string>& formatter) {
    // The counter keeps names distinct within a test; creating the tables again in an existing
    // file would fail.
    const fs::path path = dir.path() / ("grids" + std::to_string(files++) + ".mbtiles");
    auto db = SQDatabase::databaseWithPath(path.string());
    EXPECT_TRUE(db->open());
    EXPECT_TRUE(db->executeUpdate("CREATE TABLE metadata (name text, value text)"));
    EXPECT_TRUE(db->executeUpdate("INSERT INTO metadata VALUES ('name', 'Fjellkart')"));
    // An empty string still writes a template row, so an absent template and an empty one can be
    // told apart.
    if (formatter) {
      EXPECT_TRUE(db->executeUpdate("INSERT INTO metadata VALUES ('template', ?)", *formatter));
    }
    EXPECT_TRUE(db->executeUpdate(
        "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob)"));
    // The range 0 to 17 takes in zoom 16, where the tests put their grids, although no tile is
    // stored at that zoom.
    EXPECT_TRUE(db->executeUpdate("INSERT INTO tiles VALUES (0, 0, 0, x'00'), (17, 0, 0, x'00')"));
    EXPECT_TRUE(
        db->executeUpdate("CREATE TABLE grids (zoom_level integer, tile_column integer, tile_row integer, grid blob)"));
    for (const auto& g : grids)
      EXPECT_TRUE(db->executeUpdate("INSERT INTO grids VALUES (?, ?, ?, ?)", g.zoom, g.column, g.row,
                                    platform::Data::fromString(g.blob)));
    EXPECT_TRUE(
        db->executeUpdate("CREATE TABLE grid_data (zoom_level integer, tile_column integer, "
                          "tile_row integer, key_name text, key_json text)"));
    for (const auto& d : data)
      EXPECT_TRUE(
          db->executeUpdate("INSERT INTO grid_data VALUES (?, ?, ?, ?, ?)", d.zoom, d.column, d.row, d.key, d.json));
    // Closed before the source opens the same path, so the source reads a finished file.
    db->close();
    return KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(path.string()));
  }

  // The grid's text: 64 rows of "!" (key "k1") except a "#" block (key
  // "k2") over the pixels of the view's centre.
  static std::string gridText(int centreColumn, int centreRow) {
    std::vector<std::string> rows(64, std::string(64, '!'));
    // Pixels become cells of 4 x 4: for (121, 202) this is row 50, column 30, which covers pixels
    // 120 to 123 across and 200 to 203 down.
    rows[centreRow / 4][centreColumn / 4] = '#';
    return *JSONRepresentation(utfGrid(rows, 3));
  }

  testsupport::TempDir dir;
  int files = 0;
};

// The output type picks the section: the teaser holds the name alone, the full text adds the
// height. The names come from the JSON stored for the key.
constexpr const char* kTemplate =
    "{{#__teaser__}}{{name}}{{/__teaser__}}{{#__full__}}{{name}}, {{height}} m{{/__full__}}";

TEST_F(TileFileInteractivityTest, FeaturesUnderAPointAreFoundAndFormatted) {
  // Zoom 16 north of the equator and east of Greenwich: the tile's column and
  // its row counted from the south are both 32768 or more.
  const platform::Point centre{128, 128};
  // Without a template the map has no interactive source, which lets the test see rows counted
  // from the north first.
  auto placeholder = writeFile({}, {}, std::nullopt);
  auto map = makeMap({0, 0, 256, 256}, placeholder, {60.39, 5.32}, 16);
  ASSERT_TRUE(map);
  ASSERT_FLOAT_EQ(map->zoom(), 16);
  const auto where = KMInteractivityTilePointForPoint(*map, centre);
  ASSERT_TRUE(where);
  // Rows count from the north without an interactive source, from the south with a tile file's.
  EXPECT_EQ(where->tile, (KMTileAddress{33736, 18888, 16}));
  // At zoom 16 there are 65536 rows, so the row from the south is 65535 - 18888 = 46647. The grids
  // below are stored under that number.
  EXPECT_EQ(KMInteractivityTilePointForPoint(*map, centre, true)->tile, (KMTileAddress{33736, 46647, 16}));
  EXPECT_EQ(where->point.x, 121);
  EXPECT_EQ(where->point.y, 202);
  const std::string text = gridText(121, 202);

  for (const char* command : {"gzip -c", kZlibCommand}) {
    auto source = writeFile({{16, 33736, 46647, compressWith(command, text)}},
                            {{16, 33736, 46647, "k2", R"({"name":"Ulriken","height":643})"},
                             {16, 33736, 46647, "k1", R"({"name":"Byen","height":12})"}},
                            kTemplate);
    map->setTileSource(source);
    ASSERT_EQ(map->interactiveTileSource().get(), static_cast<const KMInteractiveSource*>(source.get()));
    EXPECT_TRUE(map->supportsInteractivity());
    EXPECT_EQ(map->interactivityFormatterTemplate(), kTemplate);
    // No flag is passed now: the map's interactive source alone turns the count to the south.
    EXPECT_EQ(KMInteractivityTilePointForPoint(*map, centre)->tile, (KMTileAddress{33736, 46647, 16}));
    EXPECT_EQ(map->interactivityDictionaryForPoint(centre),
              (platform::Dictionary{{"keyName", "k2"}, {"keyJSON", R"({"name":"Ulriken","height":643})"}}))
        << command;
    EXPECT_EQ(map->formattedOutputOfType(KMInteractivityOutputTeaser, centre), "Ulriken") << command;
    EXPECT_EQ(map->formattedOutputOfType(KMInteractivityOutputFull, centre), "Ulriken, 643 m") << command;
    // Eight pixels to the left is tile pixel 113, column 28, outside the "#" cell, so the key is
    // "k1". Type 7 gives the full text.
    EXPECT_EQ(map->formattedOutputOfType(7, {centre.x - 8, centre.y}), "Byen, 12 m") << command;
    EXPECT_EQ(source->description(), "KMMBTilesSource: Fjellkart, zooms 0-17, supports interactivity");
  }

  // A point beyond the map's content lies in no tile, and asks for no grid.
  EXPECT_FALSE(KMInteractivityTilePointForPoint(*map, {-1e9, 128}));
  EXPECT_FALSE(map->formattedOutputOfType(0, {-1e9, 128}));
  EXPECT_FALSE(map->formattedOutputOfType(0, {128, 1e9}));
}

TEST_F(TileFileInteractivityTest, NoTemplateOrAnUnreadableGridGivesNothing) {
  auto map = makeMap({0, 0, 256, 256}, writeFile({}, {}, std::nullopt), {60.39, 5.32}, 16);
  ASSERT_TRUE(map);
  const platform::Point centre{128, 128};
  const std::string text = gridText(121, 202);
  const std::vector<GridData> data = {{16, 33736, 46647, "k2", R"({"name":"Ulriken"})"}};
  const std::string packed = compressWith("gzip -c", text);

  // An empty template counts as none: the source then offers no interactivity, although its grid
  // can still be read directly.
  for (const std::optional<std::string>& formatter : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto source = writeFile({{16, 33736, 46647, packed}}, data, formatter);
    map->setTileSource(source);
    EXPECT_FALSE(source->supportsInteractivity());
    EXPECT_FALSE(map->supportsInteractivity());
    EXPECT_FALSE(map->interactiveTileSource());
    EXPECT_FALSE(map->formattedOutputOfType(0, centre));
    EXPECT_FALSE(source->formattedOutputOfType(0, centre, *map));
    // The grid itself is there.
    EXPECT_TRUE(source->interactivityDictionaryForPoint(centre, *map));
    EXPECT_EQ(source->description(), "KMMBTilesSource: Fjellkart, zooms 0-17, no interactivity");
  }

  struct Case {
    const char* what;
    std::vector<Grid> grids;
    std::vector<GridData> data;
  };
  // Each case breaks one link of the lookup. The missing grid is stored under 18888, the row from
  // the north, and so is not found under 46647; the missing data is stored for "k1" while the
  // centre gives "k2".
  const std::vector<Case> cases = {
      {"stored uncompressed", {{16, 33736, 46647, text}}, data},
      {"not JSON", {{16, 33736, 46647, compressWith("gzip -c", "grid")}}, data},
      {"not a dictionary", {{16, 33736, 46647, compressWith("gzip -c", "[1, 2]")}}, data},
      {"no grid for the tile", {{16, 33736, 18888, packed}}, data},
      {"no data for the key", {{16, 33736, 46647, packed}}, {{16, 33736, 46647, "k1", "{}"}}},
      {"data not a dictionary", {{16, 33736, 46647, packed}}, {{16, 33736, 46647, "k2", "[\"a\"]"}}},
  };
  for (const auto& c : cases) {
    auto source = writeFile(c.grids, c.data, kTemplate);
    map->setTileSource(source);
    // Support follows from the template alone, so a bad grid shows only when a point is looked up,
    // as an empty result.
    EXPECT_TRUE(map->supportsInteractivity()) << c.what;
    EXPECT_FALSE(map->formattedOutputOfType(1, centre)) << c.what;
  }

  // Neither the grid table nor the data table: nil, nothing else.
  const fs::path bare = dir.path() / "bare.mbtiles";
  {
    auto db = SQDatabase::databaseWithPath(bare.string());
    ASSERT_TRUE(db->open());
    ASSERT_TRUE(db->executeUpdate("CREATE TABLE metadata (name text, value text)"));
    ASSERT_TRUE(db->executeUpdate("INSERT INTO metadata VALUES ('template', 'x')"));
    db->close();
  }
  auto bareSource = KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(bare.string()));
  // The source is created even though the file has nothing but metadata, so the absent tables
  // first matter in the lookup below.
  ASSERT_TRUE(bareSource);
  EXPECT_FALSE(bareSource->interactivityDictionaryForPoint(centre, *map));
}

}  // namespace
