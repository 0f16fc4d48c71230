/*
 * Checks the tile source that draws a coordinate grid: its defaults, its label texts, the drawn
 * pixels and how tiles go through a cache. The grid mode runs through all of it, since it selects
 * the cache key and the way a coordinate is split into a major and a minor label. Drawn tiles are
 * compared with golden images, or by counting nearly full pixel columns where only the presence of
 * lines matters. Passing a null cache makes the source draw without storing anything.
 */
#include <gtest/gtest.h>

#include "map/KMCoordinateGridSource.h"
#include "map/tests/MapTestSupport.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

using Grid = KMCoordinateGridSource;
using maptest::RecordingCache;

// Columns of the tile in which most pixels are drawn: the vertical grid lines.
int verticalLines(const platform::Image& image) {
  // A column counts when more than half its pixels are not fully transparent, at least 129 of 256.
  // Horizontal lines and labels cross a column over a short stretch, so they do not reach that on
  // their own.
  int lines = 0;
  for (int x = 0; x < image.pixelWidth(); ++x) {
    int drawn = 0;
    for (int y = 0; y < image.pixelHeight(); ++y) drawn += image.pixelAt(x, y).alpha != 0;
    lines += drawn > image.pixelHeight() / 2;
  }
  return lines;
}

TEST(CoordinateGridSourceTest, DefaultsKeysAndTexts) {
  Grid grid;
  EXPECT_EQ(grid.gridMode(), Grid::kGridModeDecimal);
  EXPECT_EQ(grid.gridColor(), platform::Color::withWhite(0.1f, 0.6f));
  EXPECT_EQ(grid.gridLineWidth(), 2);
  EXPECT_EQ(grid.gridLabelInterval(), 1u);
  EXPECT_EQ(grid.minorLabelColor(), platform::Color::withWhite(0.1f, 0.7f));
  EXPECT_EQ(grid.minorLabelFont(), platform::Font::boldSystemFont(14));
  EXPECT_EQ(grid.majorLabelColor(), platform::Color::withWhite(0.1f, 0.7f));
  EXPECT_EQ(grid.majorLabelFont(), platform::Font::boldSystemFont(11));
  EXPECT_EQ(grid.minZoom(), 5);
  EXPECT_EQ(grid.maxZoom(), 17);
  EXPECT_FALSE(grid.isOpaque());
  EXPECT_TRUE(grid.isCacheable());
  EXPECT_EQ(grid.shortName(), "Coordinate grid");
  EXPECT_EQ(grid.longDescription(), "Coordinate grid");
  EXPECT_EQ(grid.shortAttribution(), "n/a");
  EXPECT_EQ(grid.longAttribution(), "n/a");

  // Any mode outside 0 to 2 falls back to the plain key, so 3 and -1 share one.
  const std::pair<int16_t, const char*> keys[] = {{0, "KMCoordinateGridGeographic"},
                                                  {1, "KMCoordinateGridDecimal"},
                                                  {2, "KMCoordinateGridUTM"},
                                                  {3, "KMCoordinateGrid"},
                                                  {-1, "KMCoordinateGrid"}};
  for (const auto& [mode, key] : keys) {
    grid.setGridMode(mode);
    EXPECT_EQ(grid.uniqueTilecacheKey(), key) << mode;
  }
}

TEST(CoordinateGridSourceTest, LabelTexts) {
  // The minor text is the fraction times 60 in geographic mode and times 100 otherwise, padded to
  // two digits: 10.25 gives 15' or 25. The sign stays on the major part, which is cut towards
  // zero, so -10.25 gives -10 and not -11. 60 + 59.0 / 60 has no exact binary form, and its
  // minutes may land a hair under 59; they must still print as 59. The bytes CB 9A are UTF-8 for
  // U+02DA, a ring above, not the degree sign U+00B0.
  const struct {
    double value;
    int16_t mode;
    const char* major;
    const char* minor;
  } cases[] = {
      {60.5, Grid::kGridModeGeographic, "60\xCB\x9A", "30'"},
      {60 + 59.0 / 60, Grid::kGridModeGeographic, "60\xCB\x9A", "59'"},
      {61, Grid::kGridModeGeographic, "61\xCB\x9A", "00'"},
      {-10.25, Grid::kGridModeGeographic, "-10\xCB\x9A", "15'"},
      {-10.25, Grid::kGridModeDecimal, "-10", "25"},
      {10.05, Grid::kGridModeDecimal, "10", "05"},
      {59.91, Grid::kGridModeUTM, "59", "91"},
      {0, Grid::kGridModeDecimal, "0", "00"},
  };
  for (const auto& c : cases) {
    const Grid::LabelTexts texts = Grid::labelTexts(c.value, c.mode);
    EXPECT_EQ(texts.major, c.major) << c.value;
    EXPECT_EQ(texts.minor, c.minor) << c.value;
  }
}

TEST(CoordinateGridSourceTest, TilesAtThreeZoomsOverOslo) {
  // A tile is 360 / 2^zoom degrees wide: 11.25 at zoom 5, about 0.35 at zoom 10 and about 0.022,
  // or 1.3 minutes, at zoom 14. That is why the line spacing shrinks from case to case.
  struct Case {
    const char* golden;
    int16_t mode;
    unsigned labelInterval;
    KMTileAddress tile;
  } cases[] = {
      // 5 degrees, whole degrees and hundredths.
      {"tests/golden/grid-decimal-z5.png", Grid::kGridModeDecimal, 1, KMTileAddressMake(16, 9, 5)},
      // A quarter of a degree, in degrees and minutes; labels on every third line.
      {"tests/golden/grid-geographic-z10-interval3.png", Grid::kGridModeGeographic, 3, KMTileAddressMake(542, 297, 10)},
      // One minute.
      {"tests/golden/grid-geographic-z14.png", Grid::kGridModeGeographic, 1, KMTileAddressMake(8681, 4766, 14)},
  };
  for (const Case& c : cases) {
    Grid grid;
    grid.setGridMode(c.mode);
    grid.setGridLabelInterval(c.labelInterval);
    const KMTileResult r = grid.imageForTile(c.tile, nullptr);
    ASSERT_TRUE(r.image()) << c.golden;
    EXPECT_EQ(r.image()->pixelWidth(), 256);
    EXPECT_EQ(r.image()->pixelHeight(), 256);
    EXPECT_TRUE(testsupport::matchesGolden(*r.image(), c.golden));
  }
}

TEST(CoordinateGridSourceTest, TilesAreCachedUnderTheModesKeyWhateverTheSourceSays) {
  Grid grid;
  grid.setCacheable(false);
  auto cache = std::make_shared<RecordingCache>();
  const KMTileAddress tile = KMTileAddressMake(16 + 32, 9, 5);  // wraps to column 16
  const platform::ImagePtr drawn = grid.imageForTile(tile, cache).image();
  ASSERT_TRUE(drawn);
  // Stored under the wrapped column, 48 - 32 = 16, so copies of the world side by side share one
  // entry.
  EXPECT_EQ(cache->images[std::make_pair(KMTileAddressKey(KMTileAddressMake(16, 9, 5)), "KMCoordinateGridDecimal")],
            drawn);

  // A new colour or font keeps the key: the tile drawn before stays.
  grid.setGridColor({1, 0, 0, 1});
  grid.setMajorLabelFont(platform::Font::systemFont(20));
  // The same pointer comes back, which shows that the tile was taken from the cache and not drawn
  // again.
  EXPECT_EQ(grid.imageForTile(tile, cache).image(), drawn);
  EXPECT_EQ(cache->adds, 1);
  // Another mode is another key.
  grid.setGridMode(Grid::kGridModeGeographic);
  EXPECT_NE(grid.imageForTile(tile, cache).image(), drawn);
  EXPECT_EQ(cache->adds, 2);
}

TEST(CoordinateGridSourceTest, NoTilesAboveZoom18OrOffTheGrid) {
  Grid grid;
  auto cache = std::make_shared<RecordingCache>();
  for (KMTileAddress tile :
       {KMTileAddressMake(0, 0, 19), KMTileAddressMake(0, 0, 30), KMTileAddressMake(0, 0, -1), KMTileAddressDummy()})
    EXPECT_FALSE(grid.imageForTile(tile, cache).image()) << tile.zoom;
  // These addresses are turned away before the cache is asked. The count is read here because the
  // calls below may look something up.
  EXPECT_EQ(cache->lookups, 0);
  EXPECT_FALSE(grid.imageForTile(KMTileAddressMake(0, 64, 6), cache).image());  // a row below the grid
  // Zoom 18 is still drawn although maxZoom() is 17 by default: the limit inside the source is
  // separate from that property.
  EXPECT_TRUE(grid.imageForTile(KMTileAddressMake(0, 0, 18), cache).image());
}

TEST(CoordinateGridSourceTest, TilesOnTheAntimeridianKeepTheirLines) {
  // At zoom 5 a tile is 11.25 degrees wide: lines every 5 degrees, two inside each tile.
  Grid grid;
  // Columns 0 and 31 touch the antimeridian at -180 and 180 degrees; column 16 starts at the prime
  // meridian and serves as the ordinary case.
  for (uint32_t x : {0u, 31u, 16u}) {
    const platform::ImagePtr image = grid.imageForTile(KMTileAddressMake(x, 12, 5), nullptr).image();
    ASSERT_TRUE(image);
    EXPECT_GE(verticalLines(*image), 2) << "column " << x;
  }
  // Zoom 0 spans the whole world: eight 45-degree lines.
  const platform::ImagePtr world = grid.imageForTile(KMTileAddressMake(0, 0, 0), nullptr).image();
  ASSERT_TRUE(world);
  // Two neighbouring 45-degree lines, at -180 and 180, fall on the tile's edges. The seven from
  // -135 to 135 lie inside.
  EXPECT_GE(verticalLines(*world), 7);
}

}  // namespace
