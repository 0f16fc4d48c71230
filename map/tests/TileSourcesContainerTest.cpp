/*
 * Checks how a stack of tile sources combines its members and guards what they must share. The
 * first source accepted sets the projection and tile side; later ones must match these and overlap
 * the common box, or they are refused with a log line and no change. Accepted sources shrink the
 * box to the intersection and stretch the zoom range to the union. Removing sources, moving them
 * and emptying the stack are then followed through the order, the box and the cancel counts.
 */
#include <gtest/gtest.h>

#include "map/KMAbstractMercatorTileSource.h"
#include "map/KMTileSourcesContainer.h"
#include "platform/core/Log.h"

namespace {

// A source whose box, tile side and projection can be made to clash with a container, and which
// counts the cancel and memory calls passed on to it. The cache key doubles as the short name, so
// log lines can be matched by it.
class BoxSource : public KMAbstractMercatorTileSource {
 public:
  BoxSource(std::string key, KMLatLonBox box = {{-90, -180}, {90, 180}}, unsigned side = 256)
      : key_(std::move(key)), box_(box), side_(side) {}
  KMLatLonBox latitudeLongitudeBoundingBox() const override { return box_; }
  unsigned tileSideLength() const override { return side_; }
  std::shared_ptr<KMProjection> projection() const override {
    // Unset, it falls back to the shared Mercator projection, so plain sources agree with each
    // other by pointer.
    return projection_ ? projection_ : KMAbstractMercatorTileSource::projection();
  }
  std::string uniqueTilecacheKey() const override { return key_; }
  std::string shortName() const override { return key_; }
  std::string shortAttribution() const override { return ""; }
  void cancelAllDownloads() override { ++cancels; }
  void didReceiveMemoryWarning() override { ++warnings; }

  std::shared_ptr<KMProjection> projection_;
  int cancels = 0, warnings = 0;

 private:
  std::string key_;
  KMLatLonBox box_;
  unsigned side_;
};

std::shared_ptr<BoxSource> source(std::string key, float minZoom, float maxZoom,
                                  KMLatLonBox box = {{-90, -180}, {90, 180}}, unsigned side = 256) {
  auto s = std::make_shared<BoxSource>(std::move(key), box, side);
  s->setMinZoom(minZoom);
  s->setMaxZoom(maxZoom);
  return s;
}

const KMLatLonBox kWorld{{-90, -180}, {90, 180}};

// The empty zoom range is inside out, 255 down to 0, so that a minimum and a maximum taken against
// it give the first source's own limits: min(255, 3) = 3 and max(0, 16) = 16.
void expectEmpty(const KMTileSourcesContainer& c) {
  EXPECT_TRUE(c.tileSources().empty());
  EXPECT_EQ(c.minZoom(), 255);
  EXPECT_EQ(c.maxZoom(), 0);
  EXPECT_EQ(c.tileSideLength(), 0u);
  EXPECT_FALSE(c.projection());
  EXPECT_FALSE(c.mercatorToTileProjection());
  EXPECT_EQ(c.latitudeLongitudeBoundingBox(), kWorld);
}

TEST(TileSourcesContainerTest, TheFirstSourceSetsWhatTheStackShares) {
  KMTileSourcesContainer c;
  expectEmpty(c);
  EXPECT_FALSE(c.addTileSource(nullptr));

  auto norway = source("Norway", 3, 16, {{57, 4}, {72, 32}});
  EXPECT_TRUE(c.addTileSource(norway));
  EXPECT_EQ(c.minZoom(), 3);
  EXPECT_EQ(c.maxZoom(), 16);
  EXPECT_EQ(c.tileSideLength(), 256u);
  EXPECT_EQ(c.projection(), norway->projection());
  EXPECT_EQ(c.mercatorToTileProjection(), norway->mercatorToTileProjection());
  EXPECT_EQ(c.latitudeLongitudeBoundingBox(), (KMLatLonBox{{57, 4}, {72, 32}}));
}

TEST(TileSourcesContainerTest, ARefusedSourceLeavesTheContainerAsItWas) {
  KMTileSourcesContainer c;
  ASSERT_TRUE(c.addTileSource(source("Base", 2, 14, {{50, 0}, {70, 20}})));
  auto otherProjection = source("Polar", 0, 20);
  otherProjection->projection_ = KMProjection::EPSGLatLong();
  const struct {
    const char* name;
    std::shared_ptr<BoxSource> source;
    const char* logged;
  } cases[] = {
      {"512-pixel tiles", source("Large", 0, 20, kWorld, 512),
       "The tilesource 'Large' has a different tile side length than the tilesource container"},
      {"east of the box", source("East", 0, 20, {{50, 21}, {70, 40}}),
       "The bounding box from tilesource 'East' doesn't intersect with the tilesource containers' bounding box"},
      {"north of the box", source("North", 0, 20, {{71, 0}, {80, 20}}),
       "The bounding box from tilesource 'North' doesn't intersect with the tilesource containers' bounding box"},
      {"another projection", otherProjection,
       "The tilesource 'Polar' has a different projection than the tilesource container"},
  };
  // All four go to the same container, so a refusal that altered the box, the zooms or the list
  // would also show in the rows after it.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    platform::LogCapture log(false);
    EXPECT_FALSE(c.addTileSource(k.source));
    EXPECT_TRUE(log.contains(k.logged)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(c.tileSources().size(), 1u);
    EXPECT_EQ(c.minZoom(), 2);
    EXPECT_EQ(c.maxZoom(), 14);
    EXPECT_EQ(c.latitudeLongitudeBoundingBox(), (KMLatLonBox{{50, 0}, {70, 20}}));
  }

  // A first source that is refused leaves no projection behind either.
  KMTileSourcesContainer fresh;
  // Its latitudes end at -91, below the world's -90, so even an empty container finds no overlap.
  EXPECT_FALSE(fresh.addTileSource(source("Nowhere", 0, 20, {{-95, 190}, {-91, 200}})));
  expectEmpty(fresh);
}

TEST(TileSourcesContainerTest, OverlappingSourcesNarrowTheBoxAndWidenTheZooms) {
  KMTileSourcesContainer c;
  auto base = source("Base", 2, 14, {{50, 0}, {70, 20}});
  auto trails = source("Trails", 5, 17, {{60, 10}, {75, 30}});
  auto marks = source("Marks", 0, 12, {{40, -10}, {65, 15}});
  // The southern and western edges are the largest, 60 and 10, and the northern and eastern ones
  // the smallest, 65 and 15. The zooms go the other way: the smallest minimum is 0 and the largest
  // maximum 17.
  EXPECT_TRUE(c.setTileSources({base, trails, marks}));
  EXPECT_EQ(c.minZoom(), 0);
  EXPECT_EQ(c.maxZoom(), 17);
  EXPECT_EQ(c.latitudeLongitudeBoundingBox(), (KMLatLonBox{{60, 10}, {65, 15}}));

  // Removing one recomputes the box from the others only; zooms and side stay.
  c.removeTileSource(marks);
  EXPECT_EQ(marks->cancels, 1);
  EXPECT_EQ(c.latitudeLongitudeBoundingBox(), (KMLatLonBox{{60, 10}, {70, 20}}));
  EXPECT_EQ(c.minZoom(), 0);
  EXPECT_EQ(c.maxZoom(), 17);

  c.didReceiveMemoryWarning();
  EXPECT_EQ(base->warnings, 1);
  // An index past the end is ignored, so both remaining sources are still there.
  c.removeTileSourceAtIndex(5);
  EXPECT_EQ(c.tileSources().size(), 2u);
  c.removeTileSourceAtIndex(0);
  c.removeTileSource(trails);
  expectEmpty(c);

  // setTileSources with one misfit keeps the others and answers false.
  EXPECT_FALSE(c.setTileSources({base, source("Large", 0, 20, kWorld, 512), trails}));
  EXPECT_EQ(c.tileSources(), (std::vector<KMTileSourcePtr>{base, trails}));
  EXPECT_TRUE(c.setTileSource(trails));
  EXPECT_EQ(c.tileSources(), (std::vector<KMTileSourcePtr>{trails}));
  EXPECT_GE(base->cancels, 1);
}

TEST(TileSourcesContainerTest, IndicesZoomLimitsAndKeys) {
  KMTileSourcesContainer c;
  auto a = source("A", 1, 10), b = source("B", 1, 10), d = source("D", 1, 10);
  ASSERT_TRUE(c.addTileSource(a));
  // Index 99 is past the end and appends; index 1 then puts b between a and d.
  ASSERT_TRUE(c.addTileSource(d, 99));
  ASSERT_TRUE(c.addTileSource(b, 1));
  EXPECT_EQ(c.tileSources(), (std::vector<KMTileSourcePtr>{a, b, d}));
  // The source is taken out first, leaving b and d, and the target 5 lies past their end, so a
  // goes last.
  c.moveTileSourceAtIndex(0, 5);
  EXPECT_EQ(c.tileSources(), (std::vector<KMTileSourcePtr>{b, d, a}));
  c.moveTileSourceAtIndex(2, 0);
  EXPECT_EQ(c.tileSources(), (std::vector<KMTileSourcePtr>{a, b, d}));
  // With three sources index 3 names none, and a move onto itself changes nothing.
  c.moveTileSourceAtIndex(3, 0);
  c.moveTileSourceAtIndex(1, 1);
  EXPECT_EQ(c.tileSources(), (std::vector<KMTileSourcePtr>{a, b, d}));

  EXPECT_EQ(c.tileSourceForUniqueTilecacheKey("B"), b);
  EXPECT_FALSE(c.tileSourceForUniqueTilecacheKey("C"));

  c.setMinZoom(-3);
  EXPECT_EQ(c.minZoom(), 0);
  c.setMaxZoom(300);
  EXPECT_EQ(c.maxZoom(), 255);

  c.removeAllTileSources();
  EXPECT_EQ(a->cancels + b->cancels + d->cancels, 3);
  expectEmpty(c);
}

}  // namespace
