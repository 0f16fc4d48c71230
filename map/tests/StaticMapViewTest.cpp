// The static map view over the hosted service on the loopback server: its
// set-up, the picture handed over once the markers are there, and what it
// does when its map cannot be had. Also the tile placeholders and the
// tile-design source.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMMarker.h"
#include "map/KMStaticMapView.h"
#include "map/KMTileDesignSource.h"
#include "map/KMTileImage.h"
#include "map/tests/HostedServiceTestSupport.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/layers/Transaction.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

using testsupport::HTTPTestResponse;

// GeoJSON positions are longitude first, so [3.9, 61.0] is latitude 61.0, longitude 3.9. The
// features cover three cases of marker keys: all of them, no symbol and a colour without '#', and
// none at all. The pins table in SetUp repeats these texts, so a change here needs the same change
// there or the pin has no route.
const char* const kMarkers = R"({"type": "FeatureCollection", "features": [
  {"type": "Feature", "geometry": {"type": "Point", "coordinates": [3.9, 61.0]},
   "properties": {"title": "Hytta", "marker-symbol": "park", "marker-color": "#1f8a3b", "marker-size": "large"}},
  {"type": "Feature", "geometry": {"type": "Point", "coordinates": [7.0, 59.8]},
   "properties": {"title": "Bua", "marker-color": "2255cc", "marker-size": "small"}},
  {"type": "Feature", "geometry": {"type": "Point", "coordinates": [5.6, 60.5]}, "properties": {"title": "Ukjent"}}]})";

// The loopback service plays the whole hosted service: the map document it returns names the same
// server again for tiles and markers. Tests create a view with handler(), run the main loop in
// waitForHandler() and then read calls, onMain and snapshot.
class StaticMapViewTest : public maptest::MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    // Two pictures serve the whole grid, chosen by the parity of x + y, so tiles that share an
    // edge differ: x 4, y 5 gives 9 and the odd one, x 5, y 5 gives 10 and the even one. A tile
    // drawn one place off therefore shows in a golden picture.
    const std::string even = maptest::hostedTilePNG(0, 0), odd = maptest::hostedTilePNG(1, 0);
    // The loop covers the zooms 0 to 6 that document() declares. Each level has 2^z by 2^z tiles,
    // which makes 1 + 4 + 16 + 64 + 256 + 1024 + 4096 = 5461 routes.
    for (int z = 0; z <= 6; ++z) {
      for (int x = 0; x < (1 << z); ++x) {
        for (int y = 0; y < (1 << z); ++y)
          service.server.route(platform::format("/t/%d/%d/%d.png", z, x, y),
                               HTTPTestResponse::text((x + y) % 2 ? odd : even, "image/png"));
      }
    }
    service.server.route("/markers.geojson", HTTPTestResponse::text(kMarkers, "application/json"));
    // The centre is longitude, latitude, zoom, the reverse of platform::Coordinate, so the tests
    // expect latitude 60.39, longitude 5.4 and zoom 6 from it.
    service.server.route("/v4/fjell.turer.json", HTTPTestResponse::text(document("Turer", "[5.4, 60.39, 6]")));
    struct Pin {
      const char* symbol;
      const char* hex;
      const char* size;
      platform::Color color;
      double scale;
    };
    // One row for each feature of kMarkers, in the same order. The colours are the hex texts as
    // fractions: 1f, 8a, 3b is 31/255, 138/255, 59/255, about 0.12, 0.54, 0.23. The row of nulls
    // is the default red pin.
    for (const Pin& pin : {Pin{"park", "#1f8a3b", "large", {0.12f, 0.54f, 0.23f, 1}, 1.5},
                           Pin{nullptr, "2255cc", "small", {0.13f, 0.33f, 0.8f, 1}, 0.8},
                           Pin{nullptr, nullptr, nullptr, {0.85f, 0.1f, 0.1f, 1}, 1}}) {
      // An absent key has to reach the file name as nullopt, and a std::string must not be built
      // from a null pointer.
      const auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
      service.server.route(
          "/v4/marker/" + KMMarker::kartmapMarkerFileName(text(pin.symbol), text(pin.hex), text(pin.size)),
          HTTPTestResponse::text(maptest::hostedPinPNG(pin.color, pin.scale), "image/png"));
    }
  }
  // The cached pins are reached through a static call and so belong to no single view. They are
  // dropped here so that a pin fetched in one test does not spare the next one its request.
  void TearDown() override {
    KMMarker::clearCachedKartmapMarkers();
    MapViewTest::TearDown();
  }

  // The name doubles as the map's id. The centre is pasted in as raw JSON, so the caller passes
  // the brackets too. The {z}, {x} and {y} stay as they are for the tile source to fill in.
  std::string document(const std::string& name, const std::string& center) {
    return platform::format(
        R"({"id": "%@", "name": "%@", "minzoom": 0, "maxzoom": 6, "tiles": ["%@/t/{z}/{x}/{y}.png"],
            "center": %@, "data": ["%@/markers.geojson"]})",
        name, name, service.server.baseURL(), center, service.server.baseURL());
  }

  /// Runs the main loop until the handler has been called.
  bool waitForHandler() {
    // It waits on the count and not on the picture, because a call with a null picture is an
    // answer as well. It stops at the first call, so a test that rules out a second one checks
    // calls again afterwards.
    return platform::RunLoop::main().runUntil([&] { return calls > 0; }, std::chrono::seconds(20));
  }
  // The handler writes into the fixture through this, so it must not be called once the fixture is
  // gone. Each call overwrites snapshot and onMain, which therefore describe the latest one.
  KMStaticMapView::CompletionHandler handler() {
    return [this](platform::ImagePtr image) {
      ++calls;
      snapshot = std::move(image);
      onMain = platform::DispatchQueue::main()->isCurrent();
    };
  }

  maptest::HostedService service;
  int calls = 0;
  bool onMain = false;
  platform::ImagePtr snapshot;
};

// Name, centre and zoom are checked straight after create(), before the main loop has run, so the
// map document must be loaded by then. Only the markers and the picture may come later.
TEST_F(StaticMapViewTest, ThePictureComesOnceTheMarkersAreThere) {
  auto map = KMStaticMapView::create({0, 0, 320, 240}, "fjell.turer", handler());
  ASSERT_TRUE(map);
  window->addSubview(map);
  EXPECT_EQ(map->tileSource()->shortName(), "Turer");
  EXPECT_NEAR(map->centerCoordinate().latitude, 60.39, 1e-6);
  EXPECT_NEAR(map->centerCoordinate().longitude, 5.4, 1e-6);
  EXPECT_FLOAT_EQ(map->zoom(), 6);
  EXPECT_FALSE(map->isUserInteractionEnabled());
  EXPECT_TRUE(map->hideAttribution());
  EXPECT_FALSE(map->showsUserLocation());
  EXPECT_EQ(map->backgroundColor().space, platform::Color::Space::Pattern);

  ASSERT_TRUE(waitForHandler());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
  // Every marker has its pin, the one without marker keys the default red one.
  ASSERT_EQ(map->annotations().size(), 3u);
  // Contents that are not null mean the pin's picture has arrived. Checking this after the
  // handler's call shows that the call waited for the pins and not just for the list of markers.
  for (const auto& a : map->annotations()) {
    auto marker = std::dynamic_pointer_cast<KMMarker>(a->layer());
    ASSERT_TRUE(marker) << *a->title();
    EXPECT_NE(marker->contents(), nullptr) << *a->title();
  }
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(testsupport::matchesGolden(*snapshot, "tests/golden/static-map-markers.png"));
  EXPECT_EQ(calls, 1);
}

TEST_F(StaticMapViewTest, AGivenCentreOrZoomWinsAndNoMapIDGivesTheExampleMap) {
  // This is the address the view asks for when it gets no map ID. Its centre and zoom differ from
  // those of fjell.turer, so the last case cannot pass with the wrong document.
  service.server.route("/v4/examples.map-z2effxa8.json",
                       HTTPTestResponse::text(document("Eksempel", "[10.75, 59.91, 4]")));
  struct Case {
    std::optional<std::string> mapID;
    platform::Coordinate center;
    float zoom;
    std::string name;
    platform::Coordinate expectedCenter;
    float expectedZoom;
  };
  // Centre and zoom are settled apart from each other. A zoom of -1 or kNoCenter leaves that value
  // to the document; latitude 91 lies outside -90 to 90, so the third case falls back to the
  // document's centre 60.39, 5.4 and still keeps its own zoom 2.5.
  const std::vector<Case> cases = {
      {"fjell.turer", {61.0, 7.0}, -1, "Turer", {61.0, 7.0}, 6},
      {"fjell.turer", KMStaticMapView::kNoCenter, 3, "Turer", {60.39, 5.4}, 3},
      {"fjell.turer", {91, 7}, 2.5f, "Turer", {60.39, 5.4}, 2.5f},  // not a valid coordinate
      {std::nullopt, KMStaticMapView::kNoCenter, -1, "Eksempel", {59.91, 10.75}, 4},
  };
  for (const auto& c : cases) {
    auto map = KMStaticMapView::create({0, 0, 320, 240}, c.mapID, {}, c.center, c.zoom);
    ASSERT_TRUE(map && map->tileSource());
    EXPECT_EQ(map->tileSource()->shortName(), c.name);
    EXPECT_NEAR(map->centerCoordinate().latitude, c.expectedCenter.latitude, 1e-6) << c.name;
    EXPECT_NEAR(map->centerCoordinate().longitude, c.expectedCenter.longitude, 1e-6) << c.name;
    EXPECT_FLOAT_EQ(map->zoom(), c.expectedZoom) << c.name;
    // The marker load of this case has to end before the map goes at the end of the loop body, so
    // that it does not run on into the next case.
    ASSERT_TRUE(maptest::drainMarkerLoad(*std::dynamic_pointer_cast<KMKartmapSource>(map->tileSource())));
  }
}

TEST_F(StaticMapViewTest, AViewGoneBeforeItsDataGetsNoPicture) {
  auto map = KMStaticMapView::create({0, 0, 320, 240}, "fjell.turer", handler());
  std::weak_ptr<KMStaticMapView> weak = map;
  // The view was never added to the window, so this local pointer is the only one the test holds.
  // That weak has expired on the next line shows that the load still under way does not keep the
  // view alive.
  map.reset();
  EXPECT_TRUE(weak.expired());
  // The handler is still called when the view is gone, once and on the main queue, with a null
  // picture. A caller that waits for it is not left hanging.
  ASSERT_TRUE(waitForHandler());
  EXPECT_EQ(snapshot, nullptr);
  EXPECT_TRUE(onMain);
  EXPECT_EQ(calls, 1);
}

TEST_F(StaticMapViewTest, WithoutItsMapTheViewKeepsItsCameraAndTheHandlerGetsNoPicture) {
  service.server.route("/v4/examples.map-z2effxa8.json",
                       HTTPTestResponse::text(document("Eksempel", "[10.75, 59.91, 4]")));
  // No route exists for "borte", so its document cannot be fetched. The view falls back to the
  // example map routed above, but does not take over that document's zoom 4: it stays with its own
  // camera.
  auto map = KMStaticMapView::create({0, 0, 320, 240}, "borte", handler());
  ASSERT_TRUE(map);
  // The map view's own default map, centre and zoom.
  ASSERT_TRUE(map->tileSource());
  EXPECT_EQ(map->tileSource()->shortName(), "Eksempel");
  EXPECT_NEAR(map->centerCoordinate().latitude, KMMapView::kDefaultCenter.latitude, 1e-6);
  EXPECT_FLOAT_EQ(map->zoom(), 6);  // the default 11 within the map's zooms
  ASSERT_TRUE(waitForHandler());
  EXPECT_EQ(snapshot, nullptr);
  EXPECT_TRUE(onMain);
  // waitForHandler() returned at the first call. Running what is still queued on the main loop
  // gives a wrong second call the chance to show.
  settleMain();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(map->annotations().empty());
}

// The plain map view with the hosted map as its source: the tiles, and the
// markers of the map's data as default pins in the view's tint.
TEST_F(StaticMapViewTest, AMapViewShowsTheHostedTilesAndMarkers) {
  // The view starts on a painted source, so the hosted one comes in through setTileSource(), as
  // when a map is changed on a live view.
  auto map = makeMap({0, 0, 320, 240}, std::make_shared<maptest::PaintedSource>("base"), {60.39, 5.4}, 6, 6, 0);
  ASSERT_TRUE(map);
  map->setShowLogoBug(false);
  const auto tint = KMMarker::hexOfColor(map->tintColor());
  // The source puts default pins on a view passed to it: no symbol, the view's tint, size medium,
  // whatever the features' own keys say. The route must be in place before createWithMapID()
  // below, which gets the view and sets off the marker load.
  service.server.route("/v4/marker/" + KMMarker::kartmapMarkerFileName(std::nullopt, tint, "medium"),
                       HTTPTestResponse::text(maptest::hostedPinPNG(map->tintColor()), "image/png"));
  auto hosted = KMKartmapSource::createWithMapID("fjell.turer", map);
  ASSERT_TRUE(hosted);
  map->setTileSource(hosted);
  // The annotations arrive with the marker load, so they can be counted only after it has been
  // drained.
  ASSERT_TRUE(maptest::drainMarkerLoad(*hosted));
  ASSERT_EQ(map->annotations().size(), 3u);
  platform::Transaction::flush();
  // The engine's own picture, which draws every tile now.
  const auto picture = map->takeSnapshot();
  ASSERT_TRUE(picture);
  EXPECT_TRUE(testsupport::matchesGolden(*picture, "tests/golden/hosted-map-markers.png"));
}

// A hosted map's tiles are 256 points a side at every screen scale: at scale
// 2 the view shows the same area, places and scale as at scale 1, and its
// snapshot draws the same level's pictures for dense screens ("@2x", 512
// pixels a side). (Its frames take the next level's squares there, as the
// tiled layer does at every scale above 1.)
TEST_F(StaticMapViewTest, AtScaleTwoAHostedMapShowsTheSameAreaFromDenserTiles) {
  // These routes come on top of the plain ones from SetUp, so a view that asks for the wrong kind
  // at scale 2 still gets a picture. The test tells them apart by the addresses asked for.
  const std::string even = maptest::hostedTilePNG(0, 0, 512), odd = maptest::hostedTilePNG(1, 0, 512);
  for (int z = 0; z <= 6; ++z) {
    for (int x = 0; x < (1 << z); ++x) {
      for (int y = 0; y < (1 << z); ++y)
        service.server.route(platform::format("/t/%d/%d/%d@2x.png", z, x, y),
                             HTTPTestResponse::text((x + y) % 2 ? odd : even, "image/png"));
    }
  }
  struct Seen {
    KMLatLonBox box;
    double metersPerPoint = 0;
    platform::Point place;
    std::set<std::string> snapshot;  // the tile addresses its snapshot asked for
  };
  std::vector<Seen> seen;
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    // The scale is set before the source and the view are made, so both are built for it.
    platform::Screen::mainScreen().setScale(scale);
    auto hosted = KMKartmapSource::createWithMapID("fjell.turer");
    ASSERT_TRUE(hosted);
    EXPECT_EQ(hosted->tileSideLength(), 256u);
    size_t from = service.server.requests().size();
    // Returns the tile paths requested since the last call and moves the mark forward, so each
    // request is reported once. Map documents and markers are left out, and a tile asked for twice
    // counts as one.
    auto tilesAsked = [&] {
      std::set<std::string> tiles;
      const auto requests = service.server.requests();
      for (size_t i = from; i < requests.size(); ++i)
        if (requests[i].path.starts_with("/t/")) tiles.insert(requests[i].path);
      from = requests.size();
      return tiles;
    };
    auto map = makeMap({0, 0, 320, 240}, hosted, {60.39, 5.4}, 4, 6, 0);
    ASSERT_TRUE(map);
    platform::Transaction::flush();
    Seen now{map->latitudeLongitudeBoundingBox(), map->metersPerPixel(), map->coordinateToPixel({61.0, 3.9}), {}};
    // The result is thrown away on purpose: this call moves the mark past the tiles that the
    // view's own frames asked for, which at scale 2 come from the next level. What follows belongs
    // to the snapshot alone.
    tilesAsked();
    ASSERT_TRUE(map->takeSnapshot());
    now.snapshot = tilesAsked();
    seen.push_back(std::move(now));
  }
  const Seen &one = seen[0], &two = seen[1];
  EXPECT_NEAR(two.box.southWest.latitude, one.box.southWest.latitude, 1e-9);
  EXPECT_NEAR(two.box.southWest.longitude, one.box.southWest.longitude, 1e-9);
  EXPECT_NEAR(two.box.northEast.latitude, one.box.northEast.latitude, 1e-9);
  EXPECT_NEAR(two.box.northEast.longitude, one.box.northEast.longitude, 1e-9);
  EXPECT_NEAR(two.metersPerPoint, one.metersPerPoint, one.metersPerPoint * 1e-9);
  EXPECT_NEAR(two.place.x, one.place.x, 1e-6);
  EXPECT_NEAR(two.place.y, one.place.y, 1e-6);
  auto zooms = [](const std::set<std::string>& tiles) {
    std::set<int> found;
    for (const std::string& tile : tiles) found.insert(std::atoi(tile.c_str() + 3));
    return found;
  };
  // all_of is also true for an empty set. The check that the zooms are exactly {4} rules that out,
  // so it has to stay beside this one.
  auto dense = [](const std::set<std::string>& tiles) {
    return std::all_of(tiles.begin(), tiles.end(), [](const std::string& t) { return t.ends_with("@2x.png"); });
  };
  EXPECT_EQ(zooms(one.snapshot), std::set<int>{4});
  EXPECT_EQ(zooms(two.snapshot), std::set<int>{4});
  EXPECT_TRUE(dense(two.snapshot));
  // The snapshot asks for the same squares at either scale.
  for (const std::string& tile : two.snapshot)
    EXPECT_TRUE(one.snapshot.contains(tile.substr(0, tile.size() - 7) + ".png")) << tile;
}

// --- Placeholder tiles

// The placeholders are looked up once per process, so the checks run in a
// process of their own.
int placeholderChecks() {
  // A bundle path without error.png makes the first lookup fail. That has to be the first use of
  // the placeholders in this process, since its outcome is kept.
  const std::string empty = testing::TempDir() + "/placeholder-bundle";
  platform::FileManager::createDirectory(empty, true);
  platform::Bundle::setMainBundlePath(empty);
  // Failures are counted by hand and leave as the exit code, because a gtest expectation that
  // fails in the death test's child does not fail the test in the parent.
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  check(KMTileImage::errorTile() == nullptr, "no error.png: null");
  // The bundle is not asked again, even once it has the picture.
  platform::Bundle::setMainBundlePath(maptest::resourcesDir());
  check(KMTileImage::errorTile() == nullptr, "still null after one lookup");
  check(KMTileImage::missingTile() == nullptr, "no missing.png in the resources: null");
  auto image = platform::GraphicsContext::imageWithDrawing({4, 4}, true, 1, [](platform::GraphicsContext& c) {
    c.setFillColor(platform::Color{1, 0, 0, 1});
    c.fillRect({0, 0, 4, 4});
  });
  KMTileImage::setErrorTile(image);
  check(KMTileImage::errorTile() == image, "the error tile set");
  KMTileImage::setMissingTile(image);
  check(KMTileImage::missingTile() == image, "the missing tile set");
  // The bundle set by now does have an error.png, so this shows that null is kept as a set value
  // and does not start a fresh lookup.
  KMTileImage::setErrorTile(nullptr);
  check(KMTileImage::errorTile() == nullptr, "the error tile cleared stays cleared");
  platform::Bundle::setMainBundlePath("");
  return failures == 0 ? 0 : 1;
}

// Here the bundle has the picture from the start. The two calls are compared by pointer, so
// loading the file again would fail even with equal pixels. It needs a process where no lookup has
// been made yet.
int bundledErrorTileCheck() {
  platform::Bundle::setMainBundlePath(maptest::resourcesDir());
  auto tile = KMTileImage::errorTile();
  if (!tile || tile != KMTileImage::errorTile()) {
    std::fprintf(stderr, "failed: the bundle's error.png, loaded once\n");
    return 1;
  }
  return 0;
}

TEST(TileImageDeathTest, PlaceholdersAreLookedUpOnceAndThenAsSet) {
  // The threadsafe style starts the test program anew for each statement instead of only forking,
  // so neither check sees placeholders looked up by earlier tests or by the other check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(placeholderChecks()), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(bundledErrorTileCheck()), testing::ExitedWithCode(0), "");
}

// --- The tile-design source

TEST(TileDesignSourceTest, TileAddressesCarryTheTimeOfTheRequest) {
  // The clock is virtual so that the address can be compared exactly. The fraction is cut off, not
  // rounded: 1767225600.75 gives 1767225600, and 61 seconds later 1767225661.
  auto clock = platform::VirtualClock::create(platform::Date(1767225600.75));
  KMTileDesignSource local("world", "design-world", 0, 12);
  local.setClock(clock);
  const std::string host = platform::Device::current().name;
  // Without a host argument the device's name is the host. The tile is given as x, y, zoom but the
  // path has zoom first, so {4, 5, 3} becomes 3/4/5.
  EXPECT_EQ(local.URLForTile({4, 5, 3})->absoluteString(),
            "http://" + host + ":20008/tile/world/3/4/5.png?updated=1767225600");
  clock->advance(61);
  EXPECT_EQ(local.URLForTile({4, 5, 3})->absoluteString(),
            "http://" + host + ":20008/tile/world/3/4/5.png?updated=1767225661");
  EXPECT_EQ(local.uniqueTilecacheKey(), "design-world");
  EXPECT_FLOAT_EQ(local.maxZoom(), 12);

  // Past 2038 the seconds still fit.
  KMTileDesignSource remote("designer.example.invalid", "vest", "design-vest", 2, 9);
  // 4102444800 is above 2147483647, the largest signed 32-bit value, so seconds squeezed into such
  // a type would come out wrong here.
  remote.setClock(platform::VirtualClock::create(platform::Date(4102444800.0)));
  EXPECT_EQ(remote.URLForTile({0, 1, 2})->absoluteString(),
            "http://designer.example.invalid:20008/tile/vest/2/0/1.png?updated=4102444800");
}

}  // namespace
