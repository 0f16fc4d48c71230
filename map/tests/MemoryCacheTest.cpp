/*
 * Checks an image cache that holds at most one entry per tile and evicts the least recently used
 * one when full. Images go in under a tile address and a source key, and a look-up must match
 * both. The eviction test drives a virtual clock, so the age of each entry is set by the test and
 * not by real time. The last test shares one cache among threads and checks its capacity after
 * they finish.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "map/KMMemoryCache.h"
#include "map/tests/MapTestSupport.h"

namespace {

// Decoded once, on first use, so a hit can be compared with the very pointer that was added.
platform::ImagePtr tileImage() {
  static const platform::ImagePtr image =
      platform::Image::imageWithData(platform::Data::fromString(maptest::tilePNG({0, 1, 0, 1})));
  return image;
}

const KMTileAddress A = KMTileAddressMake(1, 1, 5), B = KMTileAddressMake(2, 1, 5), C = KMTileAddressMake(3, 1, 5);

TEST(MemoryCacheTest, EvictsTheLeastRecentlyUsed) {
  auto clock = platform::VirtualClock::create();
  KMMemoryCache cache(2, clock);
  EXPECT_EQ(cache.capacity(), 2u);
  auto image = tileImage();
  cache.addImage(image, A, "k");
  clock->advance(1);
  cache.addImage(image, B, "k");
  clock->advance(1);
  // Looking A up counts as a use. At this point B was last used at 1 and A at 2, so adding C must
  // push out B.
  EXPECT_EQ(cache.cachedImage(A, "k"), image);  // A is now the more recent
  clock->advance(1);
  cache.addImage(image, C, "k");
  EXPECT_TRUE(cache.cachedImage(A, "k"));
  EXPECT_FALSE(cache.cachedImage(B, "k"));
  EXPECT_TRUE(cache.cachedImage(C, "k"));

  EXPECT_EQ(KMMemoryCache().capacity(), 32u);
  // A capacity of 0 is raised to 1, so the newest image is still kept.
  KMMemoryCache single(0, clock);
  EXPECT_EQ(single.capacity(), 1u);
  single.addImage(image, A, "k");
  single.addImage(image, B, "k");
  EXPECT_FALSE(single.cachedImage(A, "k"));
  EXPECT_TRUE(single.cachedImage(B, "k"));
}

TEST(MemoryCacheTest, HoldsOneEntryPerTileWhateverTheSource) {
  KMMemoryCache cache;
  auto image = tileImage();
  cache.addImage(image, A, "Topo");
  cache.addImage(image, B, "Topo");
  cache.addImage(image, C, "Aerial");

  // Another source's image of the tile misses, and goes.
  EXPECT_FALSE(cache.cachedImage(A, "Aerial"));
  // The entry was stored under this key, but the failed look-up above has already dropped it.
  EXPECT_FALSE(cache.cachedImage(A, "Topo"));
  // The same tile from another source replaces the entry.
  cache.addImage(image, B, "Aerial");
  EXPECT_TRUE(cache.cachedImage(B, "Aerial"));
  EXPECT_FALSE(cache.cachedImage(B, "Topo"));
  cache.addImage(image, B, "Aerial");

  cache.addImage(image, A, "Topo");
  cache.removeAllCachedImagesForCacheKey("Aerial");
  EXPECT_TRUE(cache.cachedImage(A, "Topo"));
  EXPECT_FALSE(cache.cachedImage(B, "Aerial"));
  EXPECT_FALSE(cache.cachedImage(C, "Aerial"));

  cache.removeTile(A);
  EXPECT_FALSE(cache.cachedImage(A, "Topo"));

  for (auto clear : {&KMMemoryCache::didReceiveMemoryWarning, &KMMemoryCache::removeAllCachedImages}) {
    cache.addImage(image, A, "Topo");
    (cache.*clear)();
    EXPECT_FALSE(cache.cachedImage(A, "Topo"));
  }
}

TEST(MemoryCacheTest, ReadersAndWritersOnManyThreadsKeepTheCapacity) {
  KMMemoryCache cache(16);
  auto image = tileImage();
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 300; ++i) {
        // Each thread has its own row of 40 tiles. With 3 and 40 coprime, the 100 additions per
        // thread reach every column, so 240 tiles compete for 16 places.
        const KMTileAddress tile = KMTileAddressMake(i % 40, static_cast<uint32_t>(t), 10);
        if (i % 3 == 0)
          cache.addImage(image, tile, "k");
        else
          (void)cache.cachedImage(tile, "k");
      }
    });
  for (auto& th : threads) th.join();
  size_t held = 0;
  // Counted after the join and under the key used for adding, so the look-ups themselves drop
  // nothing.
  for (uint32_t x = 0; x < 40; ++x)
    for (uint32_t y = 0; y < 6; ++y) held += cache.cachedImage(KMTileAddressMake(x, y, 10), "k") ? 1 : 0;
  EXPECT_LE(held, 16u);
  EXPECT_GT(held, 0u);
}

}  // namespace
