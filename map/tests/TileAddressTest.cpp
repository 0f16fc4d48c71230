/*
 * Pins down how a tile address packs into a 64-bit key: zoom in the top 8 bits, column in the next
 * 28 and row in the lowest 28.
 */
#include <gtest/gtest.h>

#include "map/KMTileAddress.h"

namespace {

TEST(TileAddressTest, KeysPackZoomColumnAndRow) {
  struct Case {
    KMTileAddress tile;
    uint64_t key;
  };
  // Keys are unique only within those widths: column and row 0x0FFFFFFF at zoom 255 share the
  // dummy's key. A negative zoom keeps its low 8 bits, so -2 becomes 0xFE.
  const Case cases[] = {
      {KMTileAddressMake(0, 0, 0), 0},
      {KMTileAddressMake(1, 2, 3), 0x0300000010000002ull},
      {KMTileAddressDummy(), 0xFFFFFFFFFFFFFFFFull},
      {KMTileAddressMake(0x0FFFFFFF, 0x0FFFFFFF, 255), 0xFFFFFFFFFFFFFFFFull},
      // Bits beyond the layout are dropped: zoom 256 is zoom 0, column 2^28 is column 0.
      {KMTileAddressMake(5, 6, 256), KMTileAddressKey(KMTileAddressMake(5, 6, 0))},
      {KMTileAddressMake(1u << 28, 7, 4), KMTileAddressKey(KMTileAddressMake(0, 7, 4))},
      {KMTileAddressMake(3, (1u << 28) | 9, 4), KMTileAddressKey(KMTileAddressMake(3, 9, 4))},
      {KMTileAddressMake(1, 1, -2), 0xFE00000010000001ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KMTileAddressKey(c.tile), c.key) << c.tile.x << " " << c.tile.y << " " << c.tile.zoom;
  }
}

TEST(TileAddressTest, MakeKeepsValuesAndDummyHasAllBitsSet) {
  constexpr KMTileAddress t = KMTileAddressMake(0xFFFFFFFF, 1u << 31, -32768);
  // Checked while compiling, which also holds both functions to being constexpr.
  static_assert(t.x == 0xFFFFFFFF && t.y == (1u << 31) && t.zoom == -32768);
  constexpr KMTileAddress d = KMTileAddressDummy();
  static_assert(d.x == 0xFFFFFFFF && d.y == 0xFFFFFFFF && d.zoom == -1);
}

}  // namespace
