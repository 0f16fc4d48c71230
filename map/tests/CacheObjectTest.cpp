/*
 * Checks what a cache record reports about itself and that touching it moves its timestamp to the
 * clock's present time. Each test hands in a VirtualClock that is moved by hand, so times can be
 * compared without allowing for delays.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "map/KMCacheObject.h"

namespace {

TEST(CacheObjectTest, KeepsItsValuesAndDescribesItself) {
  auto clock = platform::VirtualClock::create();
  auto record = KMCacheObject::cacheObject(platform::Value("image"), KMTileAddressMake(1, 2, 3), "Topo4", clock);
  EXPECT_EQ(record->cachedObject(), platform::Value("image"));
  EXPECT_EQ(record->cacheKey(), "Topo4");
  EXPECT_EQ(record->tile(), KMTileAddressMake(1, 2, 3));
  EXPECT_EQ(record->timestamp(), clock->date());
  // The number packs zoom, column and row: 3 shifted left by 56, plus 1 shifted by 28, plus 2.
  EXPECT_EQ(record->description(), "<KMCacheObject: tile='1 2 3 (216172782382219266)', cache key='Topo4'>");

  // The numbers print as the signed values they were formatted with; the key unsigned.
  auto dummy = KMCacheObject::cacheObject(platform::Value(), KMTileAddressDummy(), "", clock);
  EXPECT_EQ(dummy->description(), "<KMCacheObject: tile='-1 -1 -1 (18446744073709551615)', cache key=''>");
}

TEST(CacheObjectTest, TouchMovesTheTimestampFromAnyThread) {
  auto clock = platform::VirtualClock::create();
  auto record = KMCacheObject::cacheObject(platform::Value(1), KMTileAddressMake(0, 0, 0), "k", clock);
  const platform::Date created = record->timestamp();
  clock->advance(30);
  record->touch();
  EXPECT_DOUBLE_EQ(record->timestamp().secondsSince(created), 30);

  clock->advance(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // The clock stands still meanwhile, so whichever touch lands last the result is 30 + 5
      // seconds.
      for (int j = 0; j < 1000; ++j) {
        record->touch();
        (void)record->timestamp();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_DOUBLE_EQ(record->timestamp().secondsSince(created), 35);
}

}  // namespace
