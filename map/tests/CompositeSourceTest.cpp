/*
 * Checks how a composite source stacks the tiles of its members, which members it asks, when it
 * caches the result and how a container searches inside it. StubSource members deliver a fixed
 * coloured image and count requests, so pixels show what was drawn and counters show what was
 * skipped. RecordingCache reveals lookups and stored images, and TileNotifications collects the
 * messages a request sends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "map/KMCompositeSource.h"
#include "map/KMFractalTileProjection.h"
#include "map/KMTileSourcesContainer.h"
#include "map/tests/MapTestSupport.h"
#include "platform/graphics/GraphicsContext.h"

namespace {

using maptest::RecordingCache;

// A 16-pixel tile: a colour over the whole tile, or over its left half only.
platform::ImagePtr tileImage(const platform::Color& color, bool leftHalf = false) {
  // The image is not opaque, so with leftHalf the columns from 8 on stay transparent and show
  // whatever lies beneath.
  return platform::GraphicsContext::imageWithDrawing({16, 16}, false, 1, [&](platform::GraphicsContext& c) {
    c.setFillColor(color);
    c.fillRect({{0, 0}, {leftHalf ? 8.0 : 16.0, 16}});
  });
}

// A source that answers one image (or nothing) and counts what it is asked.
class StubSource : public KMAbstractMercatorTileSource {
 public:
  // The opaque flag is only what the source claims and is independent of the image, which lets a
  // test call a half-empty tile opaque. A null image makes a source that never delivers.
  StubSource(std::string key, platform::ImagePtr image, bool opaque = true)
      : key_(std::move(key)), image_(std::move(image)) {
    setOpaque(opaque);
  }
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override {
    ++asked;
    lastTile = tile;
    // Caches under its own key, as a real member would, so tests can tell a member's entries from
    // the composite's.
    if (image_ && cache && isCacheable()) cache->addImage(image_, tile, key_);
    return image_;
  }
  // Answers without raising the asked counter, which counts image requests alone.
  bool tileSourceHasTile(KMTileAddress) override { return hasTile; }
  std::string uniqueTilecacheKey() const override { return key_; }
  std::string shortName() const override { return key_; }
  std::string shortAttribution() const override { return "stub"; }

  std::atomic<int> asked{0};
  KMTileAddress lastTile;
  bool hasTile = true;

 private:
  std::string key_;
  platform::ImagePtr image_;
};

const platform::Color kBlue{0, 0, 1, 1};
const platform::Color kRed{1, 0, 0, 1};

TEST(CompositeSourceTest, TakesTheUnionOfZoomsAndIsOpaqueOnlyWhenEverySourceIs) {
  auto base = std::make_shared<StubSource>("Base", nullptr);
  base->setMinZoom(3);
  base->setMaxZoom(12);
  auto overlay = std::make_shared<StubSource>("Overlay", nullptr, false);
  overlay->setMinZoom(5);
  overlay->setMaxZoom(16);
  KMCompositeSource both({base, overlay}, "Both");
  // The lowest minimum, 3 from the base, and the highest maximum, 16 from the overlay, although
  // neither source covers the whole span.
  EXPECT_EQ(both.minZoom(), 3);
  EXPECT_EQ(both.maxZoom(), 16);
  EXPECT_FALSE(both.isOpaque());
  EXPECT_TRUE(both.isCacheable());
  EXPECT_EQ(both.uniqueTilecacheKey(), "Both");
  EXPECT_EQ(both.tileSources(), (std::vector<KMTileSourcePtr>{base, overlay}));
  EXPECT_EQ(both.shortName(), "Generic Map Source");
  EXPECT_EQ(both.longDescription(), "Generic Map Source");
  EXPECT_EQ(both.shortAttribution(), "n/a");
  EXPECT_EQ(both.longAttribution(), "n/a");

  // Without a key there is nothing to store a stack under, so the composite starts out not
  // cacheable.
  KMCompositeSource unkeyed({base}, std::nullopt);
  EXPECT_TRUE(unkeyed.isOpaque());
  EXPECT_FALSE(unkeyed.isCacheable());
  EXPECT_EQ(unkeyed.uniqueTilecacheKey(), "");
}

TEST(CompositeSourceTest, StacksTheSourcesThatDeliveredBottomFirstStoppingBelowAnOpaqueOne) {
  auto base = std::make_shared<StubSource>("Base", tileImage(kBlue));
  auto overlay = std::make_shared<StubSource>("Overlay", tileImage(kRed, true), false);
  auto composite = std::make_shared<KMCompositeSource>(std::vector<KMTileSourcePtr>{base, overlay}, std::nullopt);

  // A transparent overlay over an opaque base: the base with the overlay over it.
  const KMTileResult stacked = composite->imageForTile(KMTileAddressMake(1, 1, 4), nullptr);
  ASSERT_TRUE(stacked.image());
  // Column 2 lies in the overlay's red half and column 12 in its clear half, where the base shows
  // through.
  EXPECT_EQ(stacked.image()->pixelAt(2, 8), (platform::Image::Pixel{255, 0, 0, 255}));
  EXPECT_EQ(stacked.image()->pixelAt(12, 8), (platform::Image::Pixel{0, 0, 255, 255}));
  EXPECT_EQ(base->asked, 1);
  EXPECT_EQ(overlay->asked, 1);

  // An opaque overlay that delivered hides the base, which is not asked.
  overlay->setOpaque(true);
  // Only the claim changed, not the picture: its right half is still clear, and the fully
  // transparent pixel shows that no base was drawn under it.
  EXPECT_EQ(composite->imageForTile(KMTileAddressMake(1, 1, 4), nullptr).image()->pixelAt(12, 8),
            (platform::Image::Pixel{0, 0, 0, 0}));
  EXPECT_EQ(base->asked, 1);

  // One that did not deliver does not: the base is asked.
  auto empty = std::make_shared<StubSource>("Empty", nullptr);
  auto withGap = std::make_shared<KMCompositeSource>(std::vector<KMTileSourcePtr>{base, empty}, std::nullopt);
  EXPECT_EQ(withGap->imageForTile(KMTileAddressMake(1, 1, 4), nullptr).image()->pixelAt(12, 8),
            (platform::Image::Pixel{0, 0, 255, 255}));
  // The counter runs on across both composites: one request from the first stack and one from
  // this.
  EXPECT_EQ(base->asked, 2);

  // The tile is normalised first: the column wraps for every member.
  (void)withGap->imageForTile(KMTileAddressMake(16 + 5, 1, 4), nullptr);
  // Zoom 4 has 16 columns, so column 21 wraps to 5.
  EXPECT_EQ(base->lastTile, KMTileAddressMake(5, 1, 4));
}

TEST(CompositeSourceTest, SkipsSourcesOutsideTheirZoomsOrWithoutTheTile) {
  auto base = std::make_shared<StubSource>("Base", tileImage(kBlue));
  auto high = std::make_shared<StubSource>("High", tileImage(kRed));
  // The tile asked for below is at zoom 4, under this minimum.
  high->setMinZoom(10);
  auto lacking = std::make_shared<StubSource>("Lacking", tileImage(kRed));
  lacking->hasTile = false;
  // Both skipped sources lie above the base and are opaque and red, so asking either would have
  // hidden the blue.
  KMCompositeSource composite({base, high, lacking}, std::nullopt);
  const KMTileResult r = composite.imageForTile(KMTileAddressMake(1, 1, 4), nullptr);
  ASSERT_TRUE(r.image());
  EXPECT_EQ(r.image()->pixelAt(8, 8), (platform::Image::Pixel{0, 0, 255, 255}));
  EXPECT_EQ(high->asked, 0);
  EXPECT_EQ(lacking->asked, 0);
  EXPECT_EQ(base->asked, 1);
}

TEST(CompositeSourceTest, CachesTheStackOnlyUnderAKeyOfItsOwn) {
  auto base = std::make_shared<StubSource>("Base", tileImage(kBlue));
  auto overlay = std::make_shared<StubSource>("Overlay", tileImage(kRed, true), false);
  auto cache = std::make_shared<RecordingCache>();
  const KMTileAddress tile = KMTileAddressMake(3, 2, 5);

  // Without a key the composite neither reads nor writes the cache; its members still cache their own tiles.
  KMCompositeSource unkeyed({base, overlay}, std::nullopt);
  ASSERT_TRUE(unkeyed.imageForTile(tile, cache).image());
  EXPECT_EQ(cache->lookups, 0);
  EXPECT_EQ(cache->images.count({KMTileAddressKey(tile), "Base"}), 1u);
  EXPECT_EQ(cache->images.count({KMTileAddressKey(tile), "Overlay"}), 1u);
  EXPECT_EQ(cache->count(), 2u);
  // Being cacheable is not enough by itself: the repeated request still makes no lookup and adds
  // no entry.
  unkeyed.setCacheable(true);  // still no key to cache under
  ASSERT_TRUE(unkeyed.imageForTile(tile, cache).image());
  EXPECT_EQ(cache->lookups, 0);
  EXPECT_EQ(cache->count(), 2u);

  // With a key the stack is stored, and the next request is answered from the cache alone.
  KMCompositeSource keyed({base, overlay}, "Stack");
  const platform::ImagePtr stacked = keyed.imageForTile(tile, cache).image();
  ASSERT_TRUE(stacked);
  // Compares the image objects, not their pixels. A missing entry would come back from the map as
  // null and fail, since the stack was just checked.
  EXPECT_EQ(cache->images[std::make_pair(KMTileAddressKey(tile), "Stack")], stacked);
  const int asked = base->asked;
  // Made only after the first keyed request, so it records the second one alone.
  maptest::TileNotifications notes;
  EXPECT_EQ(keyed.imageForTile(tile, cache).image(), stacked);
  EXPECT_EQ(base->asked, asked);
  // Lets queued notifications arrive first; without it an empty list would prove nothing.
  notes.settle();
  EXPECT_TRUE(notes.seen.empty());
}

TEST(CompositeSourceTest, NothingDeliveredIsNothingAfterBothNotifications) {
  auto empty = std::make_shared<StubSource>("Empty", nullptr);
  KMCompositeSource composite({empty}, "Nothing");
  auto cache = std::make_shared<RecordingCache>();
  maptest::TileNotifications notes;
  // Column 17 wraps to 1 at zoom 4, and the notification checked below carries the key of the
  // wrapped tile.
  EXPECT_FALSE(composite.imageForTile(KMTileAddressMake(16 + 1, 2, 4), cache).image());
  EXPECT_EQ(cache->count(), 0u);
  // Fatal on failure, because the lines below index the first two entries.
  ASSERT_TRUE(notes.waitFor(2));
  EXPECT_EQ(notes.seen[0].name, "KMTileRequested");
  EXPECT_EQ(notes.seen[1].name, "KMTileRetrieved");
  EXPECT_EQ(notes.seen[1].key, KMTileAddressKey(KMTileAddressMake(1, 2, 4)));
}

TEST(CompositeSourceTest, AnEmptyStackKeepsTheStartZoomsAndDeliversNothing) {
  KMCompositeSource empty({}, "Empty");
  // The union starts from the largest float as minimum and the smallest positive one as maximum,
  // so that the first source replaces both. With no sources they stay, and the minimum lies above
  // the maximum, a range no tile falls into.
  EXPECT_EQ(empty.minZoom(), std::numeric_limits<float>::max());
  EXPECT_EQ(empty.maxZoom(), std::numeric_limits<float>::min());
  EXPECT_TRUE(empty.isOpaque());
  // The tile grid takes those zooms as whole numbers: the largest and 0.
  EXPECT_EQ(empty.mercatorToTileProjection()->minZoom(), std::numeric_limits<unsigned>::max());
  EXPECT_EQ(empty.mercatorToTileProjection()->maxZoom(), 0u);
  // Covers the whole world, an ordinary tile and the dummy address; none may fail for want of
  // members.
  for (KMTileAddress tile : {KMTileAddressMake(0, 0, 0), KMTileAddressMake(5, 5, 3), KMTileAddressDummy()})
    EXPECT_FALSE(empty.imageForTile(tile, nullptr).image());
}

TEST(CompositeSourceTest, TheContainerFindsKeysInsideCompositesAfterItsOwnSources) {
  auto inner = std::make_shared<StubSource>("Inner", nullptr);
  auto shared = std::make_shared<StubSource>("Shared", nullptr);
  auto innerShared = std::make_shared<StubSource>("Shared", nullptr);
  auto nested = std::make_shared<KMCompositeSource>(std::vector<KMTileSourcePtr>{innerShared}, "Nested");
  auto composite =
      std::make_shared<KMCompositeSource>(std::vector<KMTileSourcePtr>{inner, nested}, std::string("Outer"));
  KMTileSourcesContainer container;
  ASSERT_TRUE(container.addTileSource(composite));
  ASSERT_TRUE(container.addTileSource(shared));

  // Sources are compared as pointers, so the two that share the key "Shared" can be told apart.
  EXPECT_EQ(container.tileSourceForUniqueTilecacheKey("Inner"), inner);
  EXPECT_EQ(container.tileSourceForUniqueTilecacheKey("Shared"), shared);  // the top-level one
  // A composite is searched, not matched, at any depth.
  EXPECT_EQ(container.tileSourceForUniqueTilecacheKey("Outer"), nullptr);
  EXPECT_EQ(container.tileSourceForUniqueTilecacheKey("Nested"), nullptr);
  container.removeTileSource(shared);
  // With the top-level source gone, the search goes down through Outer and Nested to the one with
  // the same key.
  EXPECT_EQ(container.tileSourceForUniqueTilecacheKey("Shared"), innerShared);
}

}  // namespace
