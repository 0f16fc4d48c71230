#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/system/Allocator.h"

using namespace platform;

// Many threads decoding and drawing pictures (a map's tiles) share the few
// arenas of the bound: each thread's first allocation would otherwise make
// an arena of its own, where what it frees stays. (This program is built
// without the sanitizers, whose allocator takes no bound and tells no figures.)
TEST(Allocator, ManyThreadsDrawingPicturesShareAFewArenas) {
  ASSERT_TRUE(allocatorFigures()) << "built with a sanitizer's allocator, which keeps no arenas";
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

// What a burst of pictures left free between blocks still in use is held by
// the allocator, resident, until it is given back: then its pages cost no
// memory, though the allocator may use them again.
TEST(Allocator, TheFreePagesOfABurstAreGivenBack) {
  ASSERT_TRUE(allocatorFigures()) << "built with a sanitizer's allocator, which keeps no arenas";
  constexpr size_t kBlock = size_t{96} * 1024;  // below the size the allocator maps apart
  constexpr int kBlocks = 32;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char*> freed;
  void* guard = nullptr;
  std::thread([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), i + 1, kBlock);
    }
    // In use after them: what they leave is not at the heap's end, where
    // the allocator would give it back by itself.
    guard = std::malloc(64);
    for (void* block : blocks) {
      freed.push_back(static_cast<unsigned char*>(block));
      std::free(block);
    }
  }).join();
  // The whole pages inside the freed blocks that are resident.
  const auto resident = [&] {
    size_t pages = 0;
    for (unsigned char* block : freed) {
      const auto at = reinterpret_cast<uintptr_t>(block);
      const uintptr_t from = (at + page - 1) / page * page + page, to = (at + kBlock) / page * page - page;
      if (to <= from) continue;
      std::vector<unsigned char> in((to - from) / page);
      if (::mincore(block + (from - at), to - from, in.data()) != 0) continue;
      for (unsigned char p : in) pages += p & 1;
    }
    return pages;
  };
  const size_t held = resident();
  EXPECT_GT(held, kBlocks * (kBlock / page - 3) / 2) << "the freed blocks are held, resident";
  EXPECT_TRUE(giveBackFreeMemory());
  EXPECT_LT(resident(), held / 10);
  EXPECT_FALSE(giveBackFreeMemory(size_t{1} << 40)) << "nothing given back below the amount asked for";
  std::free(guard);
}
