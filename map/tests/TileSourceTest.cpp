/*
 * Checks what a tile source gets from its abstract bases: the fixed Mercator geometry, the
 * exceptions thrown by operations that a subclass has to supply, and the tile projection made on
 * demand. Bare subclasses reach the throwing operations, while one that supplies just the two
 * short texts is enough to read the defaults. The last two tests hold the source to one
 * projection, built from the zoom limits in force at the first request and then shared by later
 * and concurrent callers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "map/KMAbstractMercatorTileSource.h"
#include "map/KMAbstractWebMapSource.h"
#include "map/KMFractalTileProjection.h"
#include "map/KMProjection.h"
#include "platform/core/Error.h"

namespace {

// Overrides nothing: every abstract operation is still the base's.
class BareSource : public KMAbstractMercatorTileSource {};
class BareWebSource : public KMAbstractWebMapSource {};

class NamedSource : public KMAbstractMercatorTileSource {
 public:
  std::string shortName() const override { return "Relief"; }
  std::string shortAttribution() const override { return "Relief data"; }
};

TEST(TileSourceTest, AFreshSourceHasTheFixedMercatorGeometry) {
  NamedSource source;
  EXPECT_EQ(source.minZoom(), 0);
  EXPECT_EQ(source.maxZoom(), 18);
  EXPECT_TRUE(source.isCacheable());
  EXPECT_TRUE(source.isOpaque());
  EXPECT_EQ(source.tileSideLength(), 256u);
  EXPECT_EQ(source.latitudeLongitudeBoundingBox(), (KMLatLonBox{{-90, -180}, {90, 180}}));
  EXPECT_EQ(source.projection(), KMProjection::webMercatorProjection());
  EXPECT_TRUE(source.tileSourceHasTile(KMTileAddressMake(5, 5, 3)));
  // The long texts fall back to the short ones.
  EXPECT_EQ(source.longDescription(), "Relief");
  EXPECT_EQ(source.longAttribution(), "Relief data");
}

TEST(TileSourceTest, AbstractOperationsThrowNamingThemselves) {
  BareSource source;
  BareWebSource web;
  // The fifth row calls longDescription but expects the reason of shortName: the long text is got
  // by calling the short one, so the exception names the operation that is really absent.
  const struct {
    const char* reason;
    std::function<void()> call;
  } cases[] = {
      {"imageForTile:inCache: invoked on KMAbstractMercatorTileSource.",
       [&] { (void)source.imageForTile({}, nullptr); }},
      {"uniqueTilecacheKey invoked on KMAbstractMercatorTileSource.", [&] { (void)source.uniqueTilecacheKey(); }},
      {"shortName invoked on KMAbstractMercatorTileSource.", [&] { (void)source.shortName(); }},
      {"shortAttribution invoked on KMAbstractMercatorTileSource.", [&] { (void)source.shortAttribution(); }},
      {"shortName invoked on KMAbstractMercatorTileSource.", [&] { (void)source.longDescription(); }},
      {"URLForTile: invoked on KMAbstractWebMapSource.", [&] { (void)web.URLForTile({}); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception for " << c.reason;
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.name(), "KMAbstractMethodInvocation");
      EXPECT_EQ(e.reason(), std::string(c.reason) + " Override this method when instantiating an abstract class.");
      EXPECT_TRUE(e.userInfo().empty());
    }
  }
}

TEST(TileSourceTest, TheTileGridIsFixedAtFirstUse) {
  NamedSource early;
  early.setMaxZoom(20.7f);  // truncated
  auto grid = early.mercatorToTileProjection();
  EXPECT_EQ(grid->maxZoom(), 20u);
  EXPECT_EQ(grid->minZoom(), 0u);
  EXPECT_EQ(grid->tileSideLength(), 256u);

  // A limit changed after the first request reaches the source alone: the source answers 12 while
  // the same projection still covers zooms up to 20.
  early.setMaxZoom(12);
  EXPECT_EQ(early.maxZoom(), 12);
  EXPECT_EQ(early.mercatorToTileProjection(), grid);
  EXPECT_EQ(grid->maxZoom(), 20u);
}

TEST(TileSourceTest, ConcurrentFirstCallersGetOneGrid) {
  // Only the first request can race, so each round starts with a new source.
  for (int round = 0; round < 20; ++round) {
    NamedSource source;
    std::vector<std::shared_ptr<KMFractalTileProjection>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of a vector that is not resized, so no lock is needed;
    // the joins come before the first read.
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] { seen[i] = source.mercatorToTileProjection(); });
    for (auto& t : threads) t.join();
    // Equal pointers collapse to one set entry. Eight nulls would do so too, hence the null check
    // that follows.
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
    EXPECT_NE(seen[0], nullptr);
  }
}

}  // namespace
