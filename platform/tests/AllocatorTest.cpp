#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/system/Allocator.h"

using namespace platform;

// Many threads decoding and drawing pictures (a map's tiles) share the few
// arenas of the bound: each thread's first allocation would otherwise make
// an arena of its own, where what it frees stays. A sanitizer's allocator
// takes no bound and tells no figures: the test is skipped there.
TEST(Allocator, ManyThreadsDrawingPicturesShareAFewArenas) {
  if (!allocatorFigures()) GTEST_SKIP() << "the allocator is a sanitizer's: it keeps no arenas";
  ASSERT_TRUE(boundAllocatorArenas());
  constexpr int kThreads = 16;
  constexpr size_t kPicture = size_t{256} * 256 * 4;  // a tile's pixels
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      // A few pictures alive at once, freed in another order than made.
      for (int round = 0; round < 8; ++round) {
        std::vector<std::unique_ptr<unsigned char[]>> pictures;
        for (int i = 0; i < 4; ++i) {
          pictures.emplace_back(new unsigned char[kPicture]);
          std::memset(pictures.back().get(), round + i, kPicture);
        }
        pictures.erase(pictures.begin() + 1);
        pictures.clear();
      }
    });
  for (auto& thread : threads) thread.join();
  const auto figures = allocatorFigures();
  ASSERT_TRUE(figures);
  EXPECT_LE(figures->arenas, static_cast<size_t>(kAllocatorArenas));
}
