#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PixelStore.h"

using namespace platform;

namespace {

constexpr int kTileSide = 256;  // a map tile's pixels: a quarter of a megabyte
constexpr size_t kTileBytes = size_t{kTileSide} * kTileSide * 4;

// The pages of the ranges that are resident (a range's partial pages at
// either end are left out: a neighbour may share them).
size_t residentPages(const std::vector<const uint8_t*>& blocks, size_t length) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  size_t pages = 0;
  for (const uint8_t* block : blocks) {
    const auto at = reinterpret_cast<uintptr_t>(block);
    const uintptr_t from = (at + page - 1) / page * page, to = (at + length) / page * page;
    if (to <= from) continue;
    std::vector<unsigned char> in((to - from) / page);
    // The block's first whole page, reached from the block's own pointer.
    void* first = const_cast<uint8_t*>(block) + (from - at);
    if (::mincore(first, to - from, in.data()) != 0) continue;
    for (unsigned char p : in) pages += p & 1;
  }
  return pages;
}

// A picture a tile's size, as the map's workers make them: decoded (made
// from pixels) or drawn into a bitmap.
ImagePtr tilePicture(int i) {
  if (i % 2 == 0) {
    std::vector<uint8_t> pixels(kTileBytes, static_cast<uint8_t>(i + 1));
    return Image::imageWithPixels(pixels.data(), kTileSide, kTileSide, size_t{kTileSide} * 4, 1, true);
  }
  return GraphicsContext::imageWithDrawing({kTileSide, kTileSide}, false, 1, [&](GraphicsContext& c) {
    c.setFillColor(Color{0.2f, 0.4f, 0.6f, 1});
    c.fillRect({0, 0, kTileSide, kTileSide});
  });
}

}  // namespace

// Many threads make tiles' pictures, a burst of them alive at once, and let
// them go: what they freed beyond the little kept for the next pictures
// leaves the process at once, with nothing to trim it, and the rest once
// the work has settled. The pages are read from the system (mincore).
TEST(PixelStore, APictureBurstsPagesGoBackOnceFreed) {
  constexpr int kThreads = 8, kEach = 12;  // 96 pictures, 24 MB
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<const uint8_t*> freed;
  {
    std::vector<std::vector<ImagePtr>> made(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kEach; ++i) made[t].push_back(tilePicture(t * kEach + i));
      });
    for (auto& thread : threads) thread.join();
    for (const auto& pictures : made)
      for (const auto& picture : pictures) {
        ASSERT_TRUE(picture);
        freed.push_back(picture->pixels());
      }
    const size_t alive = residentPages(freed, kTileBytes);
    ASSERT_GT(alive, freed.size() * (kTileBytes / page - 2)) << "the pictures' pages are resident while they live";
    // Released on other threads than those that made them, in another order.
    threads.clear();
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&made, t] { made[(t + 3) % kThreads].clear(); });
    for (auto& thread : threads) thread.join();
  }
  const size_t heldAfterFree = residentPages(freed, kTileBytes) * page;
  EXPECT_LE(heldAfterFree, kKeptFreeBytes) << "beyond what is kept for the next pictures, their pages went back";
  const PixelStoreFigures figures = pixelStoreFigures();
  EXPECT_LE(figures.keptFree, kKeptFreeBytes);
  EXPECT_GE(figures.givenBack, freed.size() * kTileBytes - kKeptFreeBytes);

  giveBackPixels();
  EXPECT_EQ(residentPages(freed, kTileBytes), 0u) << "settled: the kept pages went back too";
  EXPECT_EQ(pixelStoreFigures().keptFree, 0u);
}

// A block freed by one picture and taken by the next: a bitmap from it is
// clear, whatever the picture before it held, and the store's figures add up.
TEST(PixelStore, ABlockUsedAgainKeepsNothingOfItsLastPicture) {
  const PixelStoreFigures before = pixelStoreFigures();
  for (int round = 0; round < 3; ++round) {
    ImagePtr red = GraphicsContext::imageWithDrawing({kTileSide, kTileSide}, false, 1, [](GraphicsContext& c) {
      c.setFillColor(Color{1, 0, 0, 1});
      c.fillRect({0, 0, kTileSide, kTileSide});
    });
    ASSERT_TRUE(red);
    EXPECT_EQ(red->pixelAt(10, 10).red, 255);
    const uint8_t* block = red->pixels();
    red.reset();
    // Drawn on, nothing filled: what the bitmap started with.
    ImagePtr clear = GraphicsContext::imageWithDrawing({kTileSide, kTileSide}, false, 1, [](GraphicsContext& c) {
      c.setFillColor(Color{0, 0, 1, 1});
      c.fillRect({0, 0, 1, 1});
    });
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->pixels(), block) << "the kept block is used again, without a new mapping";
    EXPECT_EQ(clear->pixelAt(0, 0).blue, 255);
    for (const auto& [x, y] : {std::pair{10, 10}, {255, 255}, {128, 0}, {0, 200}})
      EXPECT_EQ(clear->pixelAt(x, y).alpha, 0) << x << "," << y;
  }
  const PixelStoreFigures after = pixelStoreFigures();
  EXPECT_EQ(after.inUse, before.inUse);
  EXPECT_LE(after.inUse + after.keptFree + after.givenBack,
            before.inUse + before.keptFree + before.givenBack + kTileBytes)
      << "one block served every picture";
}

// Freed blocks of ever new sizes (a window resized, a zoom's scale) keep
// their addresses for later blocks of their size only within a bound: beyond
// it the address goes back with the pages.
TEST(PixelStore, BlocksOfManySizesKeepNoAddressesBeyondTheBound) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  constexpr size_t kBlock = size_t{2} << 20;
  const size_t sizes = (kGivenBackAddressBytes + kKeptFreeBytes) / kBlock + 16;
  for (size_t i = 0; i < sizes; ++i) {
    PixelBuffer block = PixelBuffer::make(kBlock + i * page, false);
    ASSERT_TRUE(block);
  }
  EXPECT_LE(pixelStoreFigures().givenBack, kGivenBackAddressBytes);
  giveBackPixels();
  EXPECT_LE(pixelStoreFigures().givenBack, kGivenBackAddressBytes) << "the kept blocks given back stay within it too";
}

// Small pictures come from the heap, as before: the store counts none of them.
TEST(PixelStore, SmallPicturesAreNotTheStores) {
  const PixelStoreFigures before = pixelStoreFigures();
  ImagePtr icon = GraphicsContext::imageWithDrawing({32, 32}, false, 1, [](GraphicsContext&) {});
  ASSERT_TRUE(icon);
  EXPECT_EQ(pixelStoreFigures().inUse, before.inUse);
  PixelBuffer none = PixelBuffer::make(0, true);
  EXPECT_FALSE(none);
}
