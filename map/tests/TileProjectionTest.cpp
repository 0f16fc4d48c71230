/*
 * Checks how a tile grid laid over Web Mercator turns metres into tile addresses and how it treats
 * input that leaves the grid. The tests build their grids through one helper and compare results
 * with values worked out by hand from the world's width. They start with the constructor's refusal
 * and the scale and zoom conversions, then cover rounding and clamping of zooms, wrapping of
 * tiles, and projection of points and rectangles. Projection and tile normalisation are separate
 * steps: project may return an address outside the grid, which normaliseTile then wraps or
 * replaces with the dummy tile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "map/KMFractalTileProjection.h"
#include "map/KMProjection.h"
#include "platform/core/Error.h"

namespace {

constexpr double kHalfWorld = 20037508.34;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The maximum zoom comes before the minimum, here and in the constructor.
KMFractalTileProjection grid(unsigned maxZoom = 18, unsigned minZoom = 0) {
  return KMFractalTileProjection(*KMProjection::webMercatorProjection(), 256, maxZoom, minZoom);
}

TEST(TileProjectionTest, ProjectionWithoutBoundsIsRefused) {
  auto plain = KMProjection::create();
  // Stops the test here on null, since the pointer is dereferenced next.
  ASSERT_TRUE(plain);
  try {
    KMFractalTileProjection(*plain, 256, 18, 0);
    FAIL() << "no exception";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "KMUnknownBoundsException");
    EXPECT_EQ(e.reason(), "KMFractalTileProjection was initialised with a projection with unknown bounds");
    EXPECT_TRUE(e.userInfo().empty());
  }
}

TEST(TileProjectionTest, ScaleAndZoom) {
  auto g = grid();
  // The scale factor is the base-2 logarithm of metres per pixel at zoom 0: 40075016.68 / 256 =
  // 156543.03, whose log2 is about 17.256. Each zoom level then halves the scale.
  EXPECT_NEAR(g.scaleFactor(), std::log2(40075016.68 / 256), 1e-12);
  EXPECT_NEAR(g.scaleFactor(), 17.256, 0.001);
  EXPECT_NEAR(g.calculateScaleFromZoom(0), 156543.03, 0.01);
  EXPECT_FLOAT_EQ(g.calculateScaleFromZoom(1), g.calculateScaleFromZoom(0) / 2);
  EXPECT_NEAR(g.calculateZoomFromScale(g.calculateScaleFromZoom(12)), 12, 1e-5);
  EXPECT_EQ(g.calculateNormalisedZoomFromScale(g.calculateScaleFromZoom(12.4f)), 12);
  // Such a tiny scale works out at a zoom of about 47, which is clamped to the maximum.
  EXPECT_EQ(g.calculateNormalisedZoomFromScale(1e-9f), 18);

  // Doubling the tile side halves the metres per pixel, so the scale factor must be recomputed and
  // drops by exactly 1.
  g.setTileSideLength(512);
  EXPECT_EQ(g.tileSideLength(), 512u);
  EXPECT_NEAR(g.scaleFactor(), std::log2(40075016.68 / 512), 1e-12);
}

TEST(TileProjectionTest, NormalisesZooms) {
  struct Case {
    unsigned maxZoom, minZoom;
    float zoom, normalised;
  };
  // Halves round up, as 2.5 gives 3, and the result is then held between the two limits.
  const Case cases[] = {
      {18, 0, 2.5f, 3},       {18, 0, 2.49f, 2},      {18, 0, -0.5f, 0},    {18, 0, 19.2f, 18}, {18, 3, 1, 3},
      {18, 0, -2.5f, 0},      {18, 0, 17.5f, 18},     {5, 9, 7, 9},  // minZoom wins when the two cross
      {18, 0, HUGE_VALF, 18}, {18, 0, -HUGE_VALF, 0}, {255, 0, 1e30f, 255},
  };
  for (const auto& c : cases) {
    auto g = grid(c.maxZoom, c.minZoom);
    EXPECT_EQ(g.normaliseZoom(c.zoom), c.normalised) << c.zoom << " in " << c.minZoom << "-" << c.maxZoom;
  }
  // The limit is the number of tiles along one side, 2 to the power of the zoom.
  EXPECT_EQ(grid().limitFromNormalisedZoom(3), 8.0f);
  EXPECT_EQ(grid().limitFromNormalisedZoom(0), 1.0f);
}

TEST(TileProjectionTest, NormalisesTilesAtEveryZoom) {
  const KMTileAddress dummy = KMTileAddressDummy();
  struct Case {
    KMTileAddress tile, normalised;
  };
  // Columns wrap round the world but rows do not: at zoom 1 there are two of each, so column 5
  // becomes 1 while row 4 gives the dummy. The grid's own maximum of 18 plays no part, and deeper
  // tiles keep their zoom.
  const Case cases[] = {
      {{5, 1, 2}, {1, 1, 2}},
      {{1, 4, 2}, dummy},
      {{3, 3, 2}, {3, 3, 2}},
      {{7, 0, 0}, {0, 0, 0}},
      {{0xFFFFFFFF, 0, 0}, {0, 0, 0}},
      {{7, 1, 0}, dummy},
      {{(1u << 20) + 3, 5, 20}, {3, 5, 20}},
      {{0xFFFFFFFF, 0x7FFFFFFF, 31}, {0x7FFFFFFF, 0x7FFFFFFF, 31}},
      {{0, 0x80000000, 31}, dummy},
      // From zoom 32 on every column and row lies inside the grid.
      {{0xFFFFFFFF, 0xFFFFFFFE, 32}, {0xFFFFFFFF, 0xFFFFFFFE, 32}},
      {{12, 34, 255}, {12, 34, 255}},
      {{12, 34, 32767}, {12, 34, 32767}},
      // Zooms below 0 have one tile.
      {{9, 0, -1}, {0, 0, -1}},
      {{9, 0, -32768}, {0, 0, -32768}},
      {dummy, dummy},
  };
  auto g = grid();
  for (const auto& c : cases) {
    EXPECT_EQ(g.normaliseTile(c.tile), c.normalised) << c.tile.x << " " << c.tile.y << " " << c.tile.zoom;
  }
}

TEST(TileProjectionTest, ProjectsPointsToTiles) {
  auto g = grid();
  struct Case {
    double x, y;
    float zoom;
    KMTileAddress tile;
    double offsetX, offsetY;
  };
  // Rows count down from the north edge. In the third case zoom 2 has four tiles a side, so x is
  // (1 - 0.5) / 2 * 4 = 1.0 and y is (1 - 0.25) / 2 * 4 = 1.5, giving row 1 and offset 0.5.
  const Case cases[] = {
      {-kHalfWorld, kHalfWorld, 3, {0, 0, 3}, 0, 0},  // the world's top-left corner
      {0, 0, 3, {4, 4, 3}, 0, 0},                     // its middle
      {-kHalfWorld / 2, kHalfWorld / 4, 2, {1, 1, 2}, 0, 0.5},
      {kHalfWorld, -kHalfWorld, 1, {2, 2, 1}, 0, 0},  // bottom-right edge: one past the last tile
      {1, -1, 19.4f, {131072, 131072, 18}, 0, 0},     // zoom clamped to 18; the metre is below float offsets
  };
  for (const auto& c : cases) {
    const KMTilePosition p = g.project({c.x, c.y}, c.zoom);
    EXPECT_EQ(p.tile, c.tile) << c.x << " " << c.y;
    EXPECT_NEAR(p.offset.x, c.offsetX, 1e-3) << c.x << " " << c.y;
    EXPECT_NEAR(p.offset.y, c.offsetY, 1e-3) << c.x << " " << c.y;
  }
  // A point a world-width east of the right edge lands where the one a width west does.
  const KMTilePosition east = g.project({kHalfWorld + 40075016.68 * 0.3, 1000}, 5);
  // Both points wrap to 0.3 of the world's width, which is 0.3 * 32 = 9.6: column 9, offset 0.6.
  const KMTilePosition west = g.project({-kHalfWorld - 40075016.68 * 0.7, 1000}, 5);
  EXPECT_EQ(east.tile, west.tile);
  EXPECT_NEAR(east.offset.x, west.offset.x, 1e-3);
  // Offsets are single precision.
  const KMTilePosition fine = g.project({1234.5678, -8765.4321}, 18);
  // The round trip through float loses nothing only if the value already fits a float.
  EXPECT_EQ(fine.offset.x, static_cast<double>(static_cast<float>(fine.offset.x)));
}

TEST(TileProjectionTest, PositionsOffTheGridNeverConvertUndefined) {
  const KMTileAddress dummy = KMTileAddressDummy();
  auto g = grid();
  // North of the grid: row 0.
  EXPECT_EQ(g.project({0, 3e7}, 4).tile, KMTileAddressMake(8, 0, 4));
  EXPECT_EQ(g.project({0, kInf}, 4).tile, KMTileAddressMake(8, 0, 4));
  // South of it, far enough to pass 2^32 rows: all bits set, which normalises to the dummy tile.
  const KMTilePosition south = g.project({0, -kInf}, 4);
  EXPECT_EQ(south.tile.y, 0xFFFFFFFFu);
  EXPECT_EQ(g.normaliseTile(south.tile), dummy);
  EXPECT_EQ(g.project({0, -kHalfWorld * 1e12}, 18).tile.y, 0xFFFFFFFFu);
  // NaN anywhere gives the dummy tile; an infinite x stays infinite and so is off the grid.
  EXPECT_EQ(g.project({kNaN, 0}, 4).tile, dummy);
  EXPECT_EQ(g.project({0, kNaN}, 4).tile, dummy);
  EXPECT_EQ(g.project({0, 0}, std::numeric_limits<float>::quiet_NaN()).tile, dummy);
  EXPECT_EQ(g.project({kInf, 0}, 4).tile.x, 0xFFFFFFFFu);
  EXPECT_EQ(g.project({-kInf, 0}, 4).tile.x, 0u);
  // Only the zoom is checked, because doubles of this size lie much further apart than the world
  // is wide and the column means nothing.
  EXPECT_EQ(g.project({1e300, 0}, 4).tile.zoom, 4);
  // An unprojectable point from the projection.
  EXPECT_EQ(g.project({HUGE_VAL, HUGE_VAL}, 4).tile, KMTileAddressMake(0xFFFFFFFF, 0, 4));

  // Zooms that a 16-bit zoom or a float cannot hold.
  auto wide = grid(100000, 0);
  // The zoom stops at 32767, the largest signed 16-bit value, and the column at the largest 32-bit
  // one.
  const KMTilePosition deep = wide.project({1, 1}, 99999);
  EXPECT_EQ(deep.tile.zoom, 32767);
  EXPECT_EQ(deep.tile.x, 0xFFFFFFFFu);
  EXPECT_EQ(wide.normaliseTile(deep.tile), deep.tile);
  // The middle column at zoom 40 is about 2^39, too big for 32 bits, so column and row both
  // saturate while the zoom is kept.
  EXPECT_EQ(grid(40, 0).project({1, 1}, 40).tile, KMTileAddressMake(0xFFFFFFFF, 0xFFFFFFFF, 40));
}

TEST(TileProjectionTest, ProjectsRectangles) {
  auto g = grid();
  // The rectangle starts at its southern edge but the span starts at its northern one: y =
  // kHalfWorld / 2 gives row (1 - 0.5) / 2 * 8 = 2. Sizes are in tiles, half the world's width
  // being 4 of 8.
  const KMTileSpan span = g.projectRect(KMMercatorRectMake(0, 0, kHalfWorld, kHalfWorld / 2), 3);
  EXPECT_EQ(span.origin.tile, KMTileAddressMake(4, 2, 3));
  EXPECT_NEAR(span.origin.offset.y, 0, 1e-3);
  EXPECT_NEAR(span.size.width, 4, 1e-12);
  EXPECT_NEAR(span.size.height, 2, 1e-12);

  // About 19567.88 metres per pixel, which the scale variants must turn back into zoom 3.
  const float metresPerPixel = g.calculateScaleFromZoom(3);
  EXPECT_EQ(g.projectRectAtScale(KMMercatorRectMake(0, 0, kHalfWorld, kHalfWorld / 2), metresPerPixel).origin.tile,
            span.origin.tile);
  EXPECT_EQ(g.projectAtScale({0, 0}, metresPerPixel).tile, KMTileAddressMake(4, 4, 3));
}

}  // namespace
