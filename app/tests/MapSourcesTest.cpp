// The map screen's tile sources: the layers of a tile, bottom first, the
// rotation over the base map's cache hosts, and the tile side by screen scale.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/map/MapSources.h"
#include "guide/Constants.h"
#include "platform/ui/views/Screen.h"

namespace {

// Checks the URLs, names and limits that the map's tile sources give, working on URL text alone.
// The fixture puts made-up hosts into the process-wide Constants before each test, so the expected
// URLs can be written out in full, and puts the saved hosts back afterwards. The screen scale is
// shared too, so it is also reset there. Comparisons of whole URLs first even out the rotating
// cache host, while the rotation has a test of its own.
class MapSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Constants::hosts();
    Constants::Hosts hosts = saved_;
    // The %@ is where the rotating suffix goes: the base URLs start with cache.test/c,
    // cache.test/c2 or cache.test/c3.
    hosts.tileCache = "cache.test/c%@";
    hosts.trailTile = "trails.test";
    hosts.trailTileTest = "trails-test.test";
    Constants::setHosts(hosts);
    Constants::setTestEnvironmentEnabled(false);
  }
  void TearDown() override {
    Constants::setHosts(saved_);
    platform::Screen::mainScreen().reset();
  }
  Constants::Hosts saved_;
};

/// The URL with the tile-cache host's rotating suffix taken out.
std::string withoutHostSuffix(std::string url) {
  // The slashes on both sides make the match a whole path segment, four characters long:
  // /c2/gatekeeper becomes /c/gatekeeper. A URL already on /c/, or an overlay's, passes through
  // unchanged.
  for (const char* suffix : {"/c2/", "/c3/"})
    if (auto at = url.find(suffix); at != std::string::npos) url.replace(at, 4, "/c/");
  return url;
}

std::vector<std::string> texts(const std::vector<platform::URL>& urls) {
  std::vector<std::string> result;
  result.reserve(urls.size());
  for (const auto& url : urls) result.push_back(withoutHostSuffix(url.absoluteString()));
  return result;
}

TEST_F(MapSourcesTest, EachSourceGivesTheBaseMapThenItsOverlaysWithItsNames) {
  const KMTileAddress tile = KMTileAddressMake(2170, 1190, 12);
  const std::string base =
      "http://cache.test/c/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=12&x=2170&y=1190&format=image/png";
  const std::string summer = "https://trails.test/tilestache/vmk_sommer/12/2170/1190.png";
  const std::string winter = "https://trails.test/tilestache/vmk_vinter/12/2170/1190.png";
  struct Case {
    std::shared_ptr<MapSourceEmpty> source;
    std::vector<std::string> urls;
    std::string name;
  };
  const Case cases[] = {
      {std::make_shared<MapSourceEmpty>(), {base}, "EmptyMap"},
      {std::make_shared<MapSourceSummer>(), {base, summer}, "SummerMap"},
      {std::make_shared<MapSourceWinter>(), {base, winter}, "WinterMap"},
      {std::make_shared<MapSourceSummerAndWinter>(), {base, summer, winter}, "SummerAndWinterMap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so the order of the layers counts as well as their number: the base
    // map first, and summer before winter.
    EXPECT_EQ(texts(c.source->URLsForTile(tile)), c.urls);
    // The single-tile call gives the base layer alone, even for sources with overlays. The
    // assertion stops the test before an empty result is dereferenced.
    ASSERT_TRUE(c.source->URLForTile(tile));
    EXPECT_EQ(withoutHostSuffix(c.source->URLForTile(tile)->absoluteString()), base);
    EXPECT_EQ(c.source->uniqueTilecacheKey(), c.name);
    EXPECT_EQ(c.source->shortName(), c.name);
    EXPECT_EQ(c.source->longDescription(), "");
    EXPECT_NE(c.source->shortAttribution().find("Ysportal"), std::string::npos);
    EXPECT_EQ(c.source->longAttribution(), c.source->shortAttribution());
    EXPECT_EQ(c.source->minZoom(), 1);
    EXPECT_EQ(c.source->maxZoom(), 18);
    EXPECT_EQ(c.source->requestTimeoutSeconds(), 30);
    EXPECT_EQ(c.source->retryCount(), 3u);
  }

  // The test environment moves the overlays to their test host.
  Constants::setTestEnvironmentEnabled(true);
  EXPECT_EQ(MapSourceEmpty::URLForSeasonTile(tile, "vinter")->absoluteString(),
            "https://trails-test.test/tilestache/vmk_vinter/12/2170/1190.png");
  // TearDown restores the hosts but not this switch, so it is turned off here.
  Constants::setTestEnvironmentEnabled(false);
}

TEST_F(MapSourcesTest, ConsecutiveBaseTilesRotateOverTheThreeCacheHosts) {
  std::vector<std::string> hosts;
  for (uint32_t x = 0; x < 6; ++x) {
    const auto url = MapSourceEmpty::URLForMapTile(KMTileAddressMake(x, 0, 3));
    ASSERT_TRUE(url);
    const std::string text = url->absoluteString();
    hosts.push_back(text.substr(0, text.find("/gatekeeper")));
  }
  // A set, because the rotation may start at any of the three hosts.
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()),
            (std::set<std::string>{"http://cache.test/c", "http://cache.test/c2", "http://cache.test/c3"}));
  // A period of three, together with three different hosts among the six, means that any three
  // tiles in a row use all three.
  for (size_t i = 3; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], hosts[i - 3]);
}

// The tile side sets how many points the map's content has, so it does not
// follow the screen's scale (a larger side would show a smaller area).
TEST_F(MapSourcesTest, TilesAreTheSameSizeOnEveryScreenScale) {
  for (const double scale : {1.0, 2.0, 3.0}) {
    platform::Screen::mainScreen().setScale(scale);
    EXPECT_EQ(MapSourceSummerAndWinter().tileSideLength(), 256u) << scale;
  }
}

}  // namespace
