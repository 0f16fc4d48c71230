/*
 * Checks the addresses, cache keys and zoom ranges the built-in tile sources report, and how the
 * imagery source fetches a URL template and fills it in. Hosts come from the shared
 * KMConfiguration, so a test that swaps them must put the saved ones back: the first does it by
 * hand, the two that talk to an HTTPTestServer through LoopbackHosts. There the routes supply the
 * metadata and the request count shows how often a source asked. The quad key test needs neither
 * hosts nor server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "map/KMBingSource.h"
#include "map/KMConfiguration.h"
#include "map/KMMapQuestSources.h"
#include "map/KMOpenMapSources.h"
#include "map/tests/MapTestSupport.h"

namespace {

using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

// Points every built-in host at the server while it lives.
class LoopbackHosts {
 public:
  // The old hosts are saved in the initializer, before the body replaces them. The server has to
  // be declared before this object, so that it has a port to give and outlives the redirection.
  explicit LoopbackHosts(const HTTPTestServer& server) : saved_(KMConfiguration::sharedInstance()->tileHosts()) {
    // Host and port only, since the sources put the scheme in front themselves.
    const std::string host = platform::format("127.0.0.1:%u", unsigned(server.port()));
    KMConfiguration::sharedInstance()->setTileHosts({host, host, host, host, host, host});
  }
  ~LoopbackHosts() { KMConfiguration::sharedInstance()->setTileHosts(saved_); }

 private:
  // Held by value, so that replacing the shared hosts leaves it unchanged.
  KMConfiguration::TileHosts saved_;
};

TEST(BuiltInSourcesTest, FixedSourcesKnowTheirAddressesKeysAndZooms) {
  KMConfiguration::TileHosts hosts{"street.example", "aerial.example", "meta.example",
                                   "osm.example",    "cycle.example",  "sea.example"};
  // The checks below are EXPECTs because an ASSERT would return before the last line puts these
  // hosts back for later tests.
  const KMConfiguration::TileHosts saved = KMConfiguration::sharedInstance()->tileHosts();
  // In place before the table makes its sources and until the last address is read, so it does not
  // matter whether a source reads its host when made or when asked.
  KMConfiguration::sharedInstance()->setTileHosts(hosts);

  const struct {
    std::shared_ptr<KMAbstractWebMapSource> source;
    // One address for each picture the tile needs, bottom first: KMOpenSeaMapSource has two, the
    // street tile and the sea marks over it. The path ends in zoom, column, row, hence 6/33/18.
    std::vector<std::string> urls;  // of tile (x 33, y 18, zoom 6)
    const char* key;
    const char* shortName;
    float maxZoom;
    bool opaque;
  } cases[] = {
      {std::make_shared<KMMapQuestOSMSource>(),
       {"http://street.example/tiles/1.0.0/osm/6/33/18.png"},
       "MapQuestOSM",
       "MapQuest",
       18,
       true},
      {std::make_shared<KMMapQuestOpenAerialSource>(),
       {"http://aerial.example/tiles/1.0.0/sat/6/33/18.png"},
       "MapQuestOpenAerial",
       "MapQuest Open Aerial",
       11,
       true},
      {std::make_shared<KMOpenStreetMapSource>(),
       {"http://osm.example/6/33/18.png"},
       "OpenStreetMap",
       "Open Street Map",
       18,
       true},
      {std::make_shared<KMOpenCycleMapSource>(),
       {"http://cycle.example/cycle/6/33/18.png"},
       "OpenCycleMap",
       "Open Cycle Map",
       15,
       true},
      {std::make_shared<KMOpenSeaMapLayer>(),
       {"http://sea.example/seamark/6/33/18.png"},
       "OpenSeaMapLayer",
       "Open Sea Map",
       18,
       false},
      {std::make_shared<KMOpenSeaMapSource>(),
       {"http://osm.example/6/33/18.png", "http://sea.example/seamark/6/33/18.png"},
       "OpenSeaMap",
       "Open Sea Map",
       18,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<std::string> urls;
    // The lists are compared whole, so a missing, extra or reordered address fails.
    for (const auto& u : c.source->URLsForTile(KMTileAddressMake(33, 18, 6))) urls.push_back(u.absoluteString());
    EXPECT_EQ(urls, c.urls);
    // The key must differ where the short name does not: both sea map sources are called "Open Sea
    // Map", but one delivers bare marks and the other a full map, and their cached tiles must not
    // mix.
    EXPECT_EQ(c.source->uniqueTilecacheKey(), c.key);
    EXPECT_EQ(c.source->shortName(), c.shortName);
    EXPECT_EQ(c.source->minZoom(), 1);
    EXPECT_EQ(c.source->maxZoom(), c.maxZoom);
    EXPECT_EQ(c.source->isOpaque(), c.opaque);
    EXPECT_FALSE(c.source->longDescription().empty());
    EXPECT_FALSE(c.source->shortAttribution().empty());
    EXPECT_FALSE(c.source->longAttribution().empty());
  }
  // Column, row and zoom all differ here, so swapping two of them would show in the address.
  EXPECT_EQ(KMMapQuestOSMSource().URLForTile(KMTileAddressMake(1, 2, 3))->absoluteString(),
            "http://street.example/tiles/1.0.0/osm/3/1/2.png");
  KMConfiguration::sharedInstance()->setTileHosts(saved);
}

TEST(BuiltInSourcesTest, QuadKeys) {
  // A key has one digit per zoom level, highest bit first, each being the column's bit plus twice
  // the row's. Column 3 is 011 and row 5 is 101, which gives 2, 1, 3. Zoom 0 has no levels and so
  // no digits.
  const struct {
    KMTileAddress tile;
    const char* key;
  } cases[] = {
      {KMTileAddressMake(3, 5, 3), "213"},
      {KMTileAddressMake(0, 0, 0), ""},
      {KMTileAddressMake(1, 0, 1), "1"},
      {KMTileAddressMake(0, 1, 1), "2"},
      {KMTileAddressMake(35210, 21493, 16), "1202102332221212"},
  };
  for (const auto& c : cases) EXPECT_EQ(KMBingSource::quadKeyForTile(c.tile), c.key);
}

// Builds a metadata answer whose template points back at the given base. The subdomain goes into
// the path rather than the host name, so the filled-in address still belongs to the same server.
std::string metadata(const std::string& base) {
  return R"({"statusCode":200,"resourceSets":[{"resources":[{"imageUrl":")" + base +
         R"(/{subdomain}/tiles/a{quadkey}.jpeg?g=1&mkt={culture}","imageUrlSubdomains":["t0","t1"]}]}]})";
}

TEST(BuiltInSourcesTest, ImageryAsksForItsTemplateOnceAndFillsItIn) {
  HTTPTestServer server;
  LoopbackHosts hosts(server);
  server.route("/REST/v1/Imagery/Metadata/Road",
               HTTPTestResponse::text(metadata(server.baseURL()), "application/json"));
  server.route("/REST/v1/Imagery/Metadata/AerialWithLabels",
               HTTPTestResponse::text(metadata(server.baseURL()), "application/json"));

  // This key holds a space, an ampersand and an equals sign, which must be escaped in the query.
  // Imagery set 7 asks for the Road metadata but keeps its own number in the cache key.
  KMBingSource road("key with&odd=chars", 7);
  EXPECT_EQ(road.uniqueTilecacheKey(), "Bing7");
  EXPECT_EQ(road.minZoom(), 1);
  EXPECT_EQ(road.maxZoom(), 21);
  EXPECT_EQ(road.shortName(), "Bing");
  EXPECT_EQ(road.longDescription(), "Microsoft Bing Maps");

  // Tile threads asking at once: any of the equal answers is kept.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes an element of its own without a lock and the
  // vector never moves.
  std::vector<std::string> seen(4);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = road.URLForTile(KMTileAddressMake(3, 5, 3))->absoluteString(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, server.baseURL() + "/t0/tiles/a213.jpeg?g=1&mkt=en");
  // Several threads may ask before an answer is kept, so only the lower bound is certain; the
  // count is remembered to compare with later.
  const size_t asked = server.requestCount();
  EXPECT_GE(asked, 1u);
  // Another tile on the same source changes only the quad key, now 0, and the unchanged count
  // shows that the held template was used.
  EXPECT_EQ(road.URLForTile(KMTileAddressMake(0, 0, 1))->absoluteString(),
            server.baseURL() + "/t0/tiles/a0.jpeg?g=1&mkt=en");
  EXPECT_EQ(server.requestCount(), asked);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/REST/v1/Imagery/Metadata/Road");
  // Left bare, the ampersand would end the key parameter and start another.
  EXPECT_EQ(request.query, "key=key%20with%26odd%3Dchars");
  EXPECT_EQ(request.header("User-Agent"), KMConfiguration::sharedInstance()->userAgent());

  KMBingSource labels("k", KMBingSource::kImagerySetAerialWithLabels);
  EXPECT_TRUE(labels.URLForTile(KMTileAddressMake(1, 1, 1)));
  EXPECT_EQ(server.requests().back().path, "/REST/v1/Imagery/Metadata/AerialWithLabels");
  EXPECT_EQ(labels.uniqueTilecacheKey(), "Bing2");
}

TEST(BuiltInSourcesTest, MetadataWithoutATemplateHoldsNothingAndIsAskedAgain) {
  HTTPTestServer server;
  LoopbackHosts hosts(server);
  // Each answer lacks something a usable template needs: the status, a list, a resource, the
  // subdomains or the right JSON type. The ninth is complete except that its status is a string,
  // and the last is not JSON at all.
  const char* answers[] = {
      R"({"statusCode":401,"resourceSets":[]})",
      R"({"statusCode":200})",
      R"({"statusCode":200,"resourceSets":[]})",
      R"({"statusCode":200,"resourceSets":{"resources":1}})",
      R"({"statusCode":200,"resourceSets":[{"resources":[]}]})",
      R"({"statusCode":200,"resourceSets":[{"resources":[{"imageUrl":"http://x/{quadkey}"}]}]})",
      R"({"statusCode":200,"resourceSets":[{"resources":[{"imageUrl":"http://x/{quadkey}","imageUrlSubdomains":[]}]}]})",
      R"({"statusCode":200,"resourceSets":[{"resources":[{"imageUrl":7,"imageUrlSubdomains":["t0"]}]}]})",
      R"({"statusCode":"200","resourceSets":[{"resources":[{"imageUrl":"http://x/{quadkey}","imageUrlSubdomains":["t0"]}]}]})",
      R"([200])",
      "<html>503 Service Unavailable</html>",
  };
  // One source takes every answer in turn. Had a bad answer been held, the next round would send
  // no request and the count would fail.
  KMBingSource source("k");
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    server.route("/REST/v1/Imagery/Metadata/Road", HTTPTestResponse::text(answer, "application/json"));
    const size_t before = server.requestCount();
    EXPECT_FALSE(source.URLForTile(KMTileAddressMake(1, 1, 1)));
    EXPECT_FALSE(source.imageURLString());
    // The two calls above make one request between them.
    EXPECT_EQ(server.requestCount(), before + 1);
  }
  // Through the web source: no address, so no tile and no tile request.
  auto cache = std::make_shared<maptest::RecordingCache>();
  const size_t before = server.requestCount();
  auto bing = std::make_shared<KMBingSource>("k");
  EXPECT_FALSE(bing->imageForTile(KMTileAddressMake(1, 1, 1), cache).image());
  // The one request is for the metadata; a tile request would make it two.
  EXPECT_EQ(server.requestCount(), before + 1);
}

}  // namespace
