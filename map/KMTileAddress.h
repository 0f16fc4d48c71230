#pragma once
// The address of one map tile, {x, y, zoom}, and its 64-bit key, by which
// caches, databases and the tile notifications name a tile.
//
// At zoom z the world is 2^z by 2^z tiles; column 0 lies at longitude -180,
// row 0 at the northern edge. Making an address checks nothing: wrapping and
// range checks belong to the tile projection (KMFractalTileProjection).

#include <cstdint>

struct KMTileAddress {
  uint32_t x = 0;
  uint32_t y = 0;
  int16_t zoom = 0;

  friend constexpr bool operator==(const KMTileAddress&, const KMTileAddress&) = default;
};

constexpr KMTileAddress KMTileAddressMake(uint32_t x, uint32_t y, int16_t zoom) { return KMTileAddress{x, y, zoom}; }

/// The address that stands for no tile: every bit set (x and y 0xFFFFFFFF, zoom -1).
constexpr KMTileAddress KMTileAddressDummy() { return KMTileAddress{0xFFFFFFFFu, 0xFFFFFFFFu, -1}; }

/// Bits 63-56 the low 8 bits of the zoom, 55-28 the low 28 bits of x, 27-0 the
/// low 28 bits of y. Unique for zooms 0-255 and columns and rows below 2^28;
/// beyond that the high bits are dropped.
constexpr uint64_t KMTileAddressKey(KMTileAddress tile) {
  return (static_cast<uint64_t>(static_cast<uint16_t>(tile.zoom) & 0xFFu) << 56) |
         (static_cast<uint64_t>(tile.x & 0xFFFFFFFu) << 28) | static_cast<uint64_t>(tile.y & 0xFFFFFFFu);
}
