/*
 * Checks KMKartmapSource against a local HTTP server: how it reads a map document, builds tile
 * addresses, answers interactivity questions from hosted grids and hands a document's markers to a
 * map view. Tests register their routes first, because making a source may fetch during the call,
 * and then compare what the source or view reports with the requests the server recorded. Request
 * counts taken before and after a step show whether it went to the network. The marker tests also
 * depend on two queues: the source's data queue loads, and the main queue adds the annotations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "map/KMConfiguration.h"
#include "map/KMKartmapSource.h"
#include "map/KMShapeAnnotations.h"
#include "map/tests/HostedServiceTestSupport.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/core/Format.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/views/Screen.h"
#include "testsupport/HTTPTestServer.h"

namespace {

using testsupport::HTTPTestResponse;

using maptest::HostedService;

// The line break belongs to the raw string, and tileJSON() is later compared with the whole text,
// so the source has to return the document as received and not a reserialised form.
const char* const kDocument = R"({"id": "fjell.turer", "version": "1.0", "name": "Turer", "minzoom": 2,
  "maxzoom": 15, "tiles": ["https://tiles.example.invalid/{z}/{x}/{y}.png"], "attribution": "Fjellkart Vest"})";

TEST(KartmapSourceTest, DocumentsComeFromTheServiceOrAJsonAddress) {
  HostedService service;
  service.server.route("/v4/fjell.turer.json", HTTPTestResponse::text(kDocument, "application/json"));
  service.server.route("/maps/hytter.json", HTTPTestResponse::text(R"({"id": "hytter"})", "application/json"));
  service.server.route("/maps/list.json", HTTPTestResponse::text("[1, 2]", "application/json"));
  service.server.route("/maps/broken.json", HTTPTestResponse::text("{\"id\":", "application/json"));

  auto source = KMKartmapSource::createWithMapID("fjell.turer");
  ASSERT_TRUE(source);
  // Making a source by map ID fetches before it returns, with a single request. The assertion also
  // guards the index 0 on the next line.
  ASSERT_EQ(service.server.requestCount(), 1u);
  const auto request = service.server.requests()[0];
  // `secure` stands without a value. The token comes from the service's configuration; once it is
  // cleared further down, no address can be made.
  EXPECT_EQ(request.query, "secure&access_token=tok3n");
  EXPECT_EQ(request.header("User-Agent"), service.configuration->userAgent());
  EXPECT_EQ(source->tileJSON(), kDocument);
  EXPECT_EQ(source->shortName(), "Turer");
  EXPECT_EQ(source->shortAttribution(), "Fjellkart Vest");
  EXPECT_EQ(source->longAttribution(), "Fjellkart Vest");
  // The port is known only at run time, so the expected address is put together here. The source
  // reports the full address, query included.
  EXPECT_EQ(
      source->tileJSONURL()->absoluteString(),
      platform::format("https://127.0.0.1:%d/v4/fjell.turer.json?secure&access_token=tok3n", service.server.port()));
  // The zooms are the document's minzoom and maxzoom. With neither a template nor grids in the
  // document, the text ends in "no interactivity".
  EXPECT_EQ(source->description(), "KMKartmapSource: Turer, zooms 2-15, no interactivity");

  // ".jsonp" is read as ".json".
  auto hytter = KMKartmapSource::createWithReferenceURL(service.server.url("/maps/hytter.jsonp"));
  ASSERT_TRUE(hytter);
  EXPECT_EQ(service.server.requests().back().path, "/maps/hytter.json");
  // This document has no version, so the key ends after the ID, where a versioned one goes on as
  // in `Kartmap-a.b-1.0`.
  EXPECT_EQ(hytter->uniqueTilecacheKey(), "Kartmap-hytter");

  // Nothing to read, or nothing that is a JSON object: no source.
  const size_t before = service.server.requestCount();
  EXPECT_FALSE(KMKartmapSource::createWithReferenceURL(service.server.url("/maps/hytter.txt")));
  EXPECT_EQ(service.server.requestCount(), before);  // not even asked
  // These have the accepted ending, so it is the reply that fails: an array is valid JSON but not
  // an object, the second document stops halfway, and the third path has no route.
  for (const char* path : {"/maps/list.json", "/maps/broken.json", "/maps/missing.json"})
    EXPECT_FALSE(KMKartmapSource::createWithReferenceURL(service.server.url(path))) << path;
  // Parsing alone is not enough: `"text"` and `[]` are well-formed JSON, yet neither makes a
  // source.
  for (const char* text : {"", "not json", "\"text\"", "[]"}) EXPECT_FALSE(KMKartmapSource::createWithTileJSON(text));

  // No token: no address and no request.
  service.configuration->setAccessToken(std::nullopt);
  // Counted after the token is cleared, so a request from one of the three calls below would show
  // in the comparison that follows them.
  const size_t asked = service.server.requestCount();
  EXPECT_FALSE(KMKartmapSource::canonicalURLForMapID("fjell.turer"));
  EXPECT_FALSE(KMKartmapSource::createWithMapID("fjell.turer"));
  EXPECT_FALSE(KMKartmapSource::create());
  EXPECT_EQ(service.server.requestCount(), asked);

  // The default map.
  service.configuration->setAccessToken("tok3n");
  // create() fetches during the call, so the route has to exist before it.
  service.server.route("/v4/examples.map-z2effxa8.json", HTTPTestResponse::text(R"({"id": "examples"})"));
  EXPECT_TRUE(KMKartmapSource::create());
  EXPECT_EQ(service.server.requests().back().path, "/v4/examples.map-z2effxa8.json");
}

TEST(KartmapSourceTest, CacheKeysAndTileAddressesFollowTheScreen) {
  HostedService service;
  // The template holds {z} twice and ".png" twice. Both zooms are filled in, but an image quality
  // changes the last ".png" alone.
  const std::string tms = R"({"id": "a.b", "version": "1.0", "scheme": "tms",
    "tiles": ["https://t.example.invalid/v1/{z}/{x}/{y}.png?at={z}.png"]})";
  auto source = KMKartmapSource::createWithTileJSON(tms);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->uniqueTilecacheKey(), "Kartmap-a.b-1.0");
  EXPECT_EQ(source->tileSideLength(), 256u);
  // Row 0 at zoom 3 is row 7 counted from the south; a trailing ".png" only gets the format.
  EXPECT_EQ(source->URLForTile({1, 0, 3})->absoluteString(), "https://t.example.invalid/v1/3/1/7.png?at=3.png");
  source->setImageQuality(2);
  EXPECT_EQ(source->URLForTile({1, 0, 3})->absoluteString(), "https://t.example.invalid/v1/3/1/7.png?at=3.png64");

  auto plain =
      KMKartmapSource::createWithTileJSON(R"({"id": "a.b", "tiles": [], "tileURL": "https://t/{z}/{x}/{y}.png"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->uniqueTilecacheKey(), "Kartmap-a.b");
  // A tile is given as column, row, zoom while the template starts with the zoom, so {1, 2, 3}
  // reads 3/1/2. Without a "tms" scheme the row stays as it is; flipped, it would be 7 - 2 = 5.
  EXPECT_EQ(plain->URLForTile({1, 2, 3})->absoluteString(), "https://t/3/1/2.png");  // an empty "tiles" is none
  // Qualities 1 to 4 put a number after ".png", and 5 to 7 replace the ending with ".jpg" and a
  // number. 9 has no format and comes last on purpose of order: the suffix set by 7 must be gone
  // again.
  const std::vector<std::pair<uint64_t, std::string>> qualities = {
      {1, "https://t/3/1/2.png32"},  {2, "https://t/3/1/2.png64"}, {3, "https://t/3/1/2.png128"},
      {4, "https://t/3/1/2.png256"}, {5, "https://t/3/1/2.jpg70"}, {6, "https://t/3/1/2.jpg80"},
      {7, "https://t/3/1/2.jpg90"},  {9, "https://t/3/1/2.png"}};
  for (const auto& [quality, expected] : qualities) {
    plain->setImageQuality(quality);
    EXPECT_EQ(plain->URLForTile({1, 2, 3})->absoluteString(), expected) << quality;
  }

  // `plain` was made before this change, yet its next address carries "@2x": the scale is read
  // when an address is built, not when the source is made.
  platform::Screen::mainScreen().setScale(2);
  auto large = KMKartmapSource::createWithTileJSON(tms);
  EXPECT_EQ(large->uniqueTilecacheKey(), "Kartmap-a.b-1.0-512");
  EXPECT_EQ(large->tileSideLength(), 256u) << "points, at every scale";
  plain->setImageQuality(5);
  // The scale mark goes before the extension and the quality after it, so ".png" becomes
  // "@2x.jpg70".
  EXPECT_EQ(plain->URLForTile({1, 2, 3})->absoluteString(), "https://t/3/1/2@2x.jpg70");
  // The "-512" part does not depend on a version: without one it follows the ID directly.
  EXPECT_EQ(KMKartmapSource::createWithTileJSON(R"({"id": "a.b"})")->uniqueTilecacheKey(), "Kartmap-a.b-512");

  // Without an address template there is no tile address.
  EXPECT_FALSE(KMKartmapSource::createWithTileJSON(R"({"tiles": [3]})")->URLForTile({0, 0, 0}));
}

TEST(KartmapSourceTest, BoundsCentreAndZoomsComeFromTheDocument) {
  HostedService service;
  // Documents put longitude first, the expected values latitude first. Bounds run west, south,
  // east, north, so [4.5, 57.9, 31.2, 71.2] becomes the corners {57.9, 4.5} and {71.2, 31.2}. They
  // may be an array or comma-separated text; three numbers or an object give the whole world
  // instead.
  struct Case {
    const char* document;
    KMLatLonBox box;
    // True for the first case although its box stops at 85 degrees north and south: full coverage
    // does not require reaching the poles.
    bool fullWorld;
    platform::Coordinate centre;
    // Without a third number in the centre this is the middle of the zoom range, with halves
    // rounded up: 0 to 17 gives 8.5, so 9; 3 to 6 gives 4.5, so 5; 1 to 4 gives 2.5, so 3. An
    // absent minzoom counts as 0, so maxzoom 2 alone gives 1.
    float centerZoom;
  };
  const KMLatLonBox world{{-90, -180}, {90, 180}};
  const std::vector<Case> cases = {
      {R"({"bounds": "-180,-85,180,85", "minzoom": 0, "maxzoom": 17})", {{-85, -180}, {85, 180}}, true, {0, 0}, 9},
      {R"({"bounds": [4.5, 57.9, 31.2, 71.2], "center": [10.75, 59.91, 7]})",
       {{57.9, 4.5}, {71.2, 31.2}},
       false,
       {59.91, 10.75},
       7},
      {R"({"bounds": [1, 2, 3], "minzoom": 3, "maxzoom": 6})", world, true, {0, 0}, 5},
      // Too few numbers in the centre: as if there were none (its coordinate when two).
      {R"({"center": [10.75, 59.91], "minzoom": 1, "maxzoom": 4})", world, true, {59.91, 10.75}, 3},
      {R"({"center": [10.75], "maxzoom": 2})", world, true, {0, 0}, 1},
      {R"({"center": "10,59,3", "bounds": {"w": 1}, "minzoom": "x"})", world, true, {0, 0}, 0},
  };
  for (const auto& c : cases) {
    auto source = KMKartmapSource::createWithTileJSON(c.document);
    ASSERT_TRUE(source) << c.document;
    const KMLatLonBox box = source->latitudeLongitudeBoundingBox();
    EXPECT_EQ(box.southWest.latitude, c.box.southWest.latitude) << c.document;
    EXPECT_EQ(box.southWest.longitude, c.box.southWest.longitude) << c.document;
    EXPECT_EQ(box.northEast.latitude, c.box.northEast.latitude) << c.document;
    EXPECT_EQ(box.northEast.longitude, c.box.northEast.longitude) << c.document;
    EXPECT_EQ(source->coversFullWorld(), c.fullWorld) << c.document;
    EXPECT_EQ(source->centerCoordinate().latitude, c.centre.latitude) << c.document;
    EXPECT_EQ(source->centerCoordinate().longitude, c.centre.longitude) << c.document;
    EXPECT_EQ(source->centerZoom(), c.centerZoom) << c.document;
  }
}

// --- Hosted grids through a map view

class KartmapGridTest : public maptest::MapViewTest {
 protected:
  // Tile addresses contain "/t/", which lets a test tell tile requests from grid requests; a grid
  // address must therefore not contain it. The template adds "!" to the full output only, so the
  // two output types cannot be mistaken for each other.
  std::shared_ptr<KMKartmapSource> source(const std::string& gridAddress, const char* scheme = "xyz") {
    return KMKartmapSource::createWithTileJSON(platform::format(
        R"({"id": "g", "scheme": "%@", "minzoom": 0, "maxzoom": 17, "tileURL": "%@/t/{z}/{x}/{y}.png",
            "grids": ["%@"], "template": "{{#__teaser__}}{{name}}{{/__teaser__}}{{#__full__}}{{name}}!{{/__full__}}"})",
        scheme, service.server.baseURL(), gridAddress));
  }
  // 64 rows of "!" (key "hut") over the tile, with data for it.
  static std::string grid() {
    // The grid's characters count from the space, 32. "!" is 33 and so picks entry 1 of "keys",
    // which is "hut". As all 64 by 64 cells hold it, the exact point asked within the tile does
    // not matter.
    std::string rows;
    for (int i = 0; i < 64; ++i) rows += std::string(i ? "," : "") + "\"" + std::string(64, '!') + "\"";
    return R"({"grid": [)" + rows + R"(], "keys": ["", "hut"], "data": {"hut": {"name": "Fjellbu"}}})";
  }

  // GoogleTest builds a new fixture object for each test, so routes registered in one test are not
  // meant to serve another.
  HostedService service;
};

TEST_F(KartmapGridTest, GridsAreFetchedWithTheCallbackAndReadWithOrWithoutTheWrapper) {
  // At zoom 16 there are 65536 columns and rows. Longitude 5.32 falls in column 185.32 / 360 *
  // 65536 = 33736.5, so 33736, and latitude 60.39 in row 18888. Under "tms" the row counts from
  // the south: 65535 - 18888 = 46647. Moving the map's centre or zoom means changing these paths.
  service.server.route("/g/16/33736/18888.json", HTTPTestResponse::text("grid(" + grid() + ");"));
  service.server.route("/plain/16/33736/18888.json", HTTPTestResponse::text(grid()));
  service.server.route("/tms/16/33736/46647.json", HTTPTestResponse::text(grid()));
  service.server.route("/short/16/33736/18888.json", HTTPTestResponse::text("grid(x"));
  // The wrapper is complete here but holds no JSON, while "grid(x" above has no end to take off.
  // Both have to give no output.
  service.server.route("/notjson/16/33736/18888.json", HTTPTestResponse::text("grid(nope);"));

  const std::string base = service.server.baseURL();
  auto first = source(base + "/g/{z}/{x}/{y}.json");
  ASSERT_TRUE(first);
  auto map = makeMap({0, 0, 256, 256}, first, {60.39, 5.32}, 16);
  ASSERT_TRUE(map);
  // The middle of the 256 by 256 view, so it lies on the coordinate the map is centred on.
  const platform::Point centre{128, 128};

  struct Case {
    std::string address;
    const char* scheme;
    std::optional<std::string> teaser;
    // The query the server should see. The callback is added after existing parameters, and not a
    // second time when the address already names it. Replies without the wrapper are asked for in
    // the same way.
    std::string query;
  };
  const std::vector<Case> cases = {
      {base + "/g/{z}/{x}/{y}.json", "xyz", "Fjellbu", "callback=grid"},
      {base + "/g/{z}/{x}/{y}.json?v=2", "xyz", "Fjellbu", "v=2&callback=grid"},
      {base + "/g/{z}/{x}/{y}.json?callback=grid&v=3", "xyz", "Fjellbu", "callback=grid&v=3"},
      {base + "/plain/{z}/{x}/{y}.json", "xyz", "Fjellbu", "callback=grid"},
      {base + "/tms/{z}/{x}/{y}.json", "tms", "Fjellbu", "callback=grid"},
      {base + "/short/{z}/{x}/{y}.json", "xyz", std::nullopt, "callback=grid"},
      {base + "/notjson/{z}/{x}/{y}.json", "xyz", std::nullopt, "callback=grid"},
      {base + "/missing/{z}/{x}/{y}.json", "xyz", std::nullopt, "callback=grid"},
  };
  for (const auto& c : cases) {
    auto hosted = source(c.address, c.scheme);
    ASSERT_TRUE(hosted) << c.address;
    map->setTileSource(hosted);
    ASSERT_TRUE(map->supportsInteractivity());
    const size_t before = service.server.requestCount();
    EXPECT_EQ(map->formattedOutputOfType(KMInteractivityOutputTeaser, centre), c.teaser) << c.address;
    const auto requests = service.server.requests();
    // Also needed because back() below requires a non-empty list.
    ASSERT_GT(requests.size(), before) << c.address;
    // The last request for a grid (the map may be fetching tiles meanwhile).
    const auto* asked = &requests.back();
    // Keeps the last request that is not for a tile. `asked` points into `requests`, so that list
    // has to stay in scope while the query is checked. "/tms/" does not match "/t/" and is kept.
    for (const auto& r : requests)
      if (r.path.find("/t/") == std::string::npos) asked = &r;
    EXPECT_EQ(asked->query, c.query) << c.address;
  }

  map->setTileSource(source(base + "/g/{z}/{x}/{y}.json"));
  EXPECT_EQ(map->formattedOutputOfType(KMInteractivityOutputFull, centre), "Fjellbu!");
  // The feature's data comes back as JSON text written anew: the space after the colon in the grid
  // is gone.
  EXPECT_EQ(map->interactivityDictionaryForPoint(centre),
            (platform::Dictionary{{"keyName", "hut"}, {"keyJSON", R"({"name":"Fjellbu"})"}}));
  // No grid address: no interactivity question reaches the server.
  auto bare = KMKartmapSource::createWithTileJSON(R"({"id": "b", "template": "x", "maxzoom": 17})");
  // A template alone is enough for "supports interactivity", and an absent name leaves nothing
  // before the comma.
  EXPECT_EQ(bare->description(), "KMKartmapSource: , zooms 0-17, supports interactivity");
  EXPECT_FALSE(bare->interactivityDictionaryForPoint(centre, *map));
}

TEST_F(KartmapGridTest, AGridServerThatNeverAnswersGivesNothingAfterTheTimeOut) {
  service.server.route("/silent/16/33736/18888.json", HTTPTestResponse::silent());
  auto hosted = source(service.server.baseURL() + "/silent/{z}/{x}/{y}.json");
  ASSERT_TRUE(hosted);
  // Time moves on this clock only through advance(), so the test need not wait out the real
  // interval. It is set before the question is asked, since the request's time-out has to run on
  // it.
  auto clock = platform::VirtualClock::create();
  hosted->setClock(clock);
  auto map = makeMap({0, 0, 256, 256}, hosted, {60.39, 5.32}, 16);
  ASSERT_TRUE(map);

  // The question blocks until it has an answer or times out, so it runs on its own thread while
  // this one moves the clock. The future is declared after `hosted` and `map`, which the lambda
  // uses by reference: its destructor waits for the thread before they are destroyed.
  auto asking = std::async(std::launch::async, [&] {
    return hosted->interactivityDictionaryForPoint({128, 128}, *map);
  });
  const auto asked = [&] {
    for (const auto& r : service.server.requests())
      if (r.path.starts_with("/silent/")) return true;
    return false;
  };
  // The clock may move only once the request has reached the server; advanced earlier, part of the
  // interval could pass before the request began.
  ASSERT_TRUE(platform::RunLoop::main().runUntil(asked, std::chrono::seconds(10)));
  // Stops 0.1 seconds short of the limit, where the call must still be waiting. The next step of
  // 0.2 takes it 0.1 past. The wait_for limits are real time and only bound how long the test
  // itself waits.
  clock->advance(platform::URLRequest::kDefaultTimeoutInterval - 0.1);
  EXPECT_EQ(asking.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(0.2);
  // get() would block if the result were not ready, so this has to be an assertion.
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(asking.get());
}

// --- The markers of a document's "data"

const char* const kMarkers = R"({"type": "FeatureCollection", "features": [
  {"type": "Feature", "geometry": {"type": "Point", "coordinates": [5.3221, 60.3913]},
   "properties": {"title": "Fløyen", "marker-symbol": "park"}},
  {"type": "Feature", "geometry": {"type": "LineString", "coordinates": [[5, 60], [6, 61]]},
   "properties": {"title": "Sti"}},
  {"type": "Feature", "geometry": {"type": "Point", "coordinates": [5.5]}, "properties": {"title": "Kort"}},
  "not a feature",
  {"type": "Feature", "geometry": {"type": "Point", "coordinates": [7.25, 61.5]}, "properties": {"ele": 1200}}]})";

class KartmapMarkerTest : public maptest::MapViewTest {
 protected:
  /// A source made for `map` whose document names the marker address.
  std::shared_ptr<KMKartmapSource> sourceWithData(const std::shared_ptr<KMMapView>& map, const std::string& data) {
    // `data` goes into the document as raw JSON, quotes and brackets included, so tests can pass
    // values of the wrong type. `map` is the view that receives the annotations; the source is not
    // made its tile source here.
    return KMKartmapSource::createWithTileJSON(
        platform::format(R"({"id": "m", "tileURL": "%@/t/{z}/{x}/{y}.png", "data": %@})", service.server.baseURL(),
                         data),
        map);
  }
  // Gives a JSON array holding one address, the form of "data" that leads to a load.
  std::string address(const std::string& path) { return "[\"" + service.server.baseURL() + path + "\"]"; }

  HostedService service;
};

class LayerMakingDelegate : public KMMapViewDelegate {
 public:
  // Claiming the layer callback is enough to change the kind of annotation made; the callback
  // itself is not overridden.
  bool implements(Callback c) const override { return c == Callback::LayerForAnnotation; }
};

TEST_F(KartmapMarkerTest, PointFeaturesBecomeAnnotationsAddedOnTheMainQueue) {
  service.server.route("/markers.geojson", HTTPTestResponse::text(kMarkers, "application/json"));
  auto map = makeMap({0, 0, 320, 240}, std::make_shared<maptest::PaintedSource>("base"), {60.39, 5.32}, 8);
  ASSERT_TRUE(map);
  auto source = sourceWithData(map, address("/markers.geojson"));
  ASSERT_TRUE(source);

  // The load has run, but nothing reaches the view before the main queue runs.
  ASSERT_TRUE(source->dataQueue()->sync([] {}));
  EXPECT_TRUE(map->annotations().empty());
  ASSERT_TRUE(maptest::drainMarkerLoad(*source));
  const auto annotations = map->annotations();
  ASSERT_EQ(annotations.size(), 2u);  // the line, the short point and the string are skipped
  EXPECT_EQ(annotations[0]->title(), "Fløyen");
  // Coordinates pass through float and are widened again. Near 60 floats lie about 0.000004 apart,
  // so a comparison with the double 60.3913 would fail. The document lists longitude first.
  EXPECT_EQ(annotations[0]->coordinate().latitude, static_cast<double>(60.3913f));
  EXPECT_EQ(annotations[0]->coordinate().longitude, static_cast<double>(5.3221f));
  EXPECT_EQ(annotations[0]->userInfo()["marker-symbol"], platform::Value("park"));
  // A feature without a title has none at all, not an empty one. Its other properties still arrive
  // in userInfo.
  EXPECT_EQ(annotations[1]->title(), std::nullopt);
  EXPECT_EQ(annotations[1]->userInfo()["ele"], platform::Value(1200));
  for (const auto& a : annotations) EXPECT_TRUE(std::dynamic_pointer_cast<KMPointAnnotation>(a));
  const auto requests = service.server.requests();
  const auto request =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/markers.geojson"; });
  ASSERT_NE(request, requests.end());
  EXPECT_EQ(request->header("User-Agent"), service.configuration->userAgent());

  // A delegate that makes layers gets plain annotations.
  auto delegate = std::make_shared<LayerMakingDelegate>();
  auto other = makeMap({0, 0, 320, 240}, std::make_shared<maptest::PaintedSource>("base"), {60.39, 5.32}, 8);
  // Set before the source is made, because making the source starts the load that depends on the
  // delegate.
  other->setDelegate(delegate);
  auto plain = sourceWithData(other, address("/markers.geojson"));
  ASSERT_TRUE(maptest::drainMarkerLoad(*plain));
  ASSERT_EQ(other->annotations().size(), 2u);
  for (const auto& a : other->annotations()) EXPECT_FALSE(std::dynamic_pointer_cast<KMPointAnnotation>(a));

  // Without a map view there is no load at all.
  const size_t asked = service.server.requestCount();
  auto alone =
      KMKartmapSource::createWithTileJSON(platform::format(R"({"id": "m", "data": %@})", address("/markers.geojson")));
  ASSERT_TRUE(maptest::drainMarkerLoad(*alone));
  EXPECT_EQ(service.server.requestCount(), asked);
}

TEST_F(KartmapMarkerTest, MarkerDocumentsThatAreNotMarkersAddNothing) {
  const std::string markers = kMarkers;
  service.server.route("/wrapped.geojson", HTTPTestResponse::text("grid(" + markers + ");"));
  service.server.route("/short.geojson", HTTPTestResponse::text("grid(x"));
  service.server.route("/five.geojson", HTTPTestResponse::text("grid("));
  service.server.route("/list.geojson", HTTPTestResponse::text("[1, 2]"));
  service.server.route("/text.geojson", HTTPTestResponse::text("no markers today"));
  service.server.route("/nofeatures.geojson", HTTPTestResponse::text(R"({"features": {"a": 1}})"));
  // These are the markers that give two annotations elsewhere, padded with spaces. Getting none
  // shows that the length stopped them, not their content.
  service.server.route("/large.geojson", HTTPTestResponse::text(markers + std::string(4000, ' ')));
  // The limit is static and so applies to sources in other tests too; the end of this test puts
  // the default back.
  KMKartmapSource::setMaximumMarkerDocumentLength(2000);

  struct Case {
    std::string data;
    size_t annotations;
    // Whether the server should see a request. Data that is a bare string, an empty array, an
    // array without a string or an object names no address, so nothing is asked.
    bool asks;
  };
  const std::vector<Case> cases = {
      {address("/wrapped.geojson"), 2, true},
      {address("/short.geojson"), 0, true},
      {address("/five.geojson"), 0, true},
      {address("/list.geojson"), 0, true},
      {address("/text.geojson"), 0, true},
      {address("/nofeatures.geojson"), 0, true},
      {address("/large.geojson"), 0, true},  // beyond the bound: not read
      {address("/missing.geojson"), 0, true},
      {R"("/markers.geojson")", 0, false},
      {"[]", 0, false},
      {"[7]", 0, false},
      {R"({"url": "x"})", 0, false},
  };
  for (const auto& c : cases) {
    // A new view for each case, so that annotations from one do not count in the next.
    auto map = makeMap({0, 0, 200, 200}, std::make_shared<maptest::PaintedSource>("base"), {60.39, 5.32}, 8);
    const size_t before = service.server.requestCount();
    auto source = sourceWithData(map, c.data);
    ASSERT_TRUE(source) << c.data;
    ASSERT_TRUE(maptest::drainMarkerLoad(*source)) << c.data;
    EXPECT_EQ(map->annotations().size(), c.annotations) << c.data;
    EXPECT_EQ(service.server.requestCount() > before, c.asks) << c.data;
  }
  KMKartmapSource::setMaximumMarkerDocumentLength(KMKartmapSource::kDefaultMaximumMarkerDocumentLength);
}

TEST_F(KartmapMarkerTest, AViewGoneBeforeItsMarkersGetsNoneAndIsNotKeptAlive) {
  service.server.route("/markers.geojson", HTTPTestResponse::text(kMarkers, "application/json"));
  // Made directly and not added to the window, so that `map` is the test's only owning reference
  // and reset() can end the view.
  auto map = KMMapView::create({0, 0, 200, 200}, std::make_shared<maptest::PaintedSource>("base"));
  std::weak_ptr<KMMapView> weak = map;
  auto source = sourceWithData(map, address("/markers.geojson"));
  ASSERT_TRUE(source->dataQueue()->sync([] {}));
  // The order matters: the load has finished and its result waits for the main queue when the view
  // goes. The expired pointer shows that this waiting work does not own the view, and the drain
  // then runs it without one.
  map.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(maptest::drainMarkerLoad(*source));
}

TEST_F(KartmapMarkerTest, MapViewsMadeWithoutASourceShowTheExampleMap) {
  service.server.route("/v4/examples.map-z2effxa8.json",
                       HTTPTestResponse::text(R"({"id": "examples", "name": "Eksempel", "maxzoom": 16})"));
  auto map = KMMapView::create({0, 0, 320, 240});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->tileSources().size(), 1u);
  EXPECT_EQ(map->tileSource()->shortName(), "Eksempel");
  EXPECT_FLOAT_EQ(map->zoom(), KMMapView::kDefaultZoom);
  // The document names no tile address, so its own fetch remains the only request.
  EXPECT_EQ(service.server.requestCount(), 1u);

  // As a storyboard makes it: at the first layout, and only when no source was added.
  auto laidOut = std::make_shared<KMMapView>(platform::Rect(0, 0, 320, 240));
  window->addSubview(laidOut);
  laidOut->layoutIfNeeded();
  ASSERT_EQ(laidOut->tileSources().size(), 1u);
  EXPECT_EQ(laidOut->tileSource()->shortName(), "Eksempel");
  auto withSource = std::make_shared<KMMapView>(platform::Rect(0, 0, 320, 240));
  withSource->addTileSource(std::make_shared<maptest::PaintedSource>("egen"));
  window->addSubview(withSource);
  // Counted just before layout, so the comparison shows that a view with its own source does not
  // fetch the example map.
  const size_t asked = service.server.requestCount();
  withSource->layoutIfNeeded();
  EXPECT_EQ(withSource->tileSource()->shortName(), "egen");
  EXPECT_EQ(service.server.requestCount(), asked);

  // Without the example map there is no view.
  service.configuration->setAccessToken(std::nullopt);
  // Without a token the example map has no address, so create() has no source to show and returns
  // nothing.
  EXPECT_FALSE(KMMapView::create({0, 0, 320, 240}));
  for (const auto& v : {laidOut, withSource}) v->removeFromSuperview();
}

}  // namespace
