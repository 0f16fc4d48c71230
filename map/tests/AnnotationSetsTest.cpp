// The map view's annotation sets: a batch out and in, and annotations added
// and removed from other threads while the main thread reads the sets.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "map/KMQuadTree.h"
#include "map/internal/KMAnnotationSets.h"
#include "map/tests/AnnotationTestSupport.h"

namespace {

using maptest::BergenMapTest;
using AnnotationPtr = KMAnnotation::Ptr;

class AnnotationSetsTest : public BergenMapTest {
 protected:
  /// Every annotation the tree holds, by a query over the planet.
  size_t inTree() const { return sets.tree()->annotationsInProjectedRect(mercator->planetBounds()).size(); }

  KMAnnotationSets sets;
};

TEST_F(AnnotationSetsTest, ABatchOutAndInKeepsOrderAndAnswersOnlyThoseThatLeft) {
  sets.reset(std::make_shared<KMQuadTree>(std::weak_ptr<KMMapView>()));
  auto a = at(offset(0, 0), "a"), b = at(offset(10, 0), "b"), c = at(offset(20, 0), "c"), d = at(offset(30, 0), "d");
  sets.replace({}, {a, b, c});
  sets.markVisible(a);
  sets.markVisible(b);
  // b goes and comes back in the same batch: it stays (and keeps its layer);
  // a goes; d enters at the end; c is added twice and counted once.
  const auto gone = sets.replace({a, b}, {b, d, c});
  EXPECT_EQ(gone, (std::vector<AnnotationPtr>{a}));
  EXPECT_EQ(sets.all(), (std::vector<AnnotationPtr>{c, b, d}));
  EXPECT_EQ(sets.visible(), std::vector<AnnotationPtr>{});
  EXPECT_EQ(inTree(), 3U);
  EXPECT_FALSE(sets.add(c));
  sets.remove(c);
  EXPECT_FALSE(sets.contains(c));
  EXPECT_EQ(inTree(), 2U);
}

TEST_F(AnnotationSetsTest, OtherThreadsAddAndRemoveWhileTheMainThreadReads) {
  sets.reset(std::make_shared<KMQuadTree>(std::weak_ptr<KMMapView>()));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<AnnotationPtr>> made(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) made[t].push_back(at(offset(t * 1000.0 + i, i * 7.0), "x"));
  std::vector<std::thread> workers;
  workers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Each adds all of its own, then removes every other one, one by one and in batches.
      for (const auto& a : made[t]) sets.add(a);
      std::vector<AnnotationPtr> batch;
      for (int i = 0; i < kEach; i += 2) (i % 4 == 0 ? batch.push_back(made[t][i]) : sets.remove(made[t][i]));
      sets.replace(batch, {});
    });
  }
  for (int i = 0; i < 200; ++i) {
    for (const auto& a : sets.all()) sets.markVisible(a);
    sets.clearVisible();
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(sets.all().size(), size_t(kThreads * kEach / 2));
  EXPECT_EQ(inTree(), size_t(kThreads * kEach / 2));
}

}  // namespace
