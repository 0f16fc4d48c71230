// The flat pointer set held against the standard one through long runs of
// insertions and removals, at sizes around each growth and with crowded
// neighbourhoods (removal must close the gaps it leaves in a probe run).

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "map/internal/PointerSet.h"

namespace {

TEST(PointerSetTest, AgreesWithTheStandardSet) {
  struct Case {
    size_t pool;  // distinct pointers to draw from
    int steps;
    int insertPercent;
  };
  const Case cases[] = {{3, 200, 50}, {17, 2000, 60}, {64, 5000, 50}, {1000, 20000, 70}, {1000, 20000, 30}};
  std::vector<int> storage(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pool " << c.pool << ", " << c.insertPercent << "% insertions");
    std::mt19937 rng(static_cast<unsigned>(c.pool * 31 + c.insertPercent));
    std::uniform_int_distribution<size_t> pick(0, c.pool - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    map_detail::PointerSet<int> set;
    std::unordered_set<const int*> model;
    for (int step = 0; step < c.steps; ++step) {
      const int* p = &storage[pick(rng)];
      if (percent(rng) < c.insertPercent) {
        ASSERT_EQ(set.insert(p), model.insert(p).second);
      } else {
        ASSERT_EQ(set.erase(p), model.erase(p));
      }
      ASSERT_EQ(set.size(), model.size());
      if (step % 97 == 0) {
        for (size_t i = 0; i < c.pool; ++i) ASSERT_EQ(set.contains(&storage[i]), model.count(&storage[i]) != 0) << i;
      }
    }
    for (size_t i = 0; i < c.pool; ++i) ASSERT_EQ(set.contains(&storage[i]), model.count(&storage[i]) != 0) << i;
    set.clear();
    EXPECT_TRUE(set.empty());
    for (size_t i = 0; i < c.pool; ++i) EXPECT_FALSE(set.contains(&storage[i]));
  }
}

TEST(PointerSetTest, NullIsNeverHeld) {
  map_detail::PointerSet<int> set;
  EXPECT_FALSE(set.contains(nullptr));
  EXPECT_EQ(set.erase(nullptr), 0u);
  EXPECT_FALSE(set.insert(nullptr));
  EXPECT_TRUE(set.empty());
  int x = 0;
  EXPECT_TRUE(set.insert(&x));
  EXPECT_FALSE(set.insert(&x));
  EXPECT_FALSE(set.contains(nullptr));
  EXPECT_EQ(set.erase(&x), 1u);
  EXPECT_EQ(set.erase(&x), 0u);
}

}  // namespace
