// The pool of freed blocks behind the many markers and annotations a map
// makes and drops: blocks come back last in, first out, no more than the
// pool keeps wait, each thread keeps its own, and a marker
// from the pool is the marker the constructor makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "map/KMMarker.h"
#include "map/internal/BlockPool.h"
#include "platform/graphics/GraphicsContext.h"

namespace {

// A size no map object has, so that these blocks stay apart from theirs.
using Pool = map_detail::BlockPool<72, 8>;

TEST(BlockPoolTest, BlocksComeBackLastFirstAndNoMoreThanKeptWait) {
  std::vector<void*> taken;
  for (size_t i = 0; i < Pool::kKept + 10; ++i) taken.push_back(Pool::take());
  EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
  EXPECT_EQ(Pool::waiting(), 0U);
  for (void* block : taken) Pool::give(block);
  EXPECT_EQ(Pool::waiting(), Pool::kKept);
  // The last kept comes out first.
  void* again = Pool::take();
  EXPECT_EQ(again, taken[Pool::kKept - 1]);
  Pool::give(again);
  Pool::give(nullptr);
  EXPECT_EQ(Pool::waiting(), Pool::kKept);
}

TEST(BlockPoolTest, SeveralThreadsTakeAndGive) {
  std::vector<std::vector<void*>> held(4);
  std::vector<std::thread> threads;
  threads.reserve(held.size());
  for (auto& mine : held) {
    threads.emplace_back([&mine] {
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 5; ++i) mine.push_back(Pool::take());
        for (int i = 0; i < 4; ++i) {
          Pool::give(mine.back());
          mine.pop_back();
        }
      }
      // What waits on this thread's list goes back to the heap as it ends.
      EXPECT_LE(Pool::waiting(), Pool::kKept);
    });
  }
  for (auto& t : threads) t.join();
  // No block was handed to two threads at once.
  std::set<void*> all;
  for (const auto& mine : held) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4U * 200U);
  // Given back by another thread than took them.
  for (const auto& mine : held)
    for (void* block : mine) Pool::give(block);
  EXPECT_LE(Pool::waiting(), Pool::kKept);
}

TEST(BlockPoolTest, APooledMarkerIsTheMadeOne) {
  struct Case {
    double scale;
    platform::Point anchor;
  };
  for (const Case& c : {Case{1, {0.5, 1}}, Case{2, {0.5, 0.94}}, Case{3, {0, 0}}}) {
    auto image =
        platform::GraphicsContext::imageWithDrawing({28, 36}, false, c.scale, [](platform::GraphicsContext& g) {
          g.setFillColor(platform::Color{0.2f, 0.3f, 0.9f, 1});
          g.fillRect({0, 0, 28, 36});
        });
    for (int round = 0; round < 3; ++round) {  // made, dropped and made again
      const auto pooled = KMMarker::markerWithUIImage(image, c.anchor);
      const auto made = std::make_shared<KMMarker>(image, c.anchor);
      EXPECT_EQ(pooled->bounds(), made->bounds()) << c.scale;
      EXPECT_EQ(pooled->contentsScale(), made->contentsScale()) << c.scale;
      EXPECT_EQ(pooled->anchorPoint(), made->anchorPoint()) << c.scale;
      EXPECT_EQ(pooled->contents(), image);
      EXPECT_FALSE(pooled->masksToBounds());
    }
  }
  EXPECT_EQ(KMMarker::markerWithUIImage(nullptr, {0.5, 0.5})->bounds(), (platform::Rect{0, 0, 0, 0}));
}

}  // namespace
