// The map screen the way a user meets it, against the local services: opened
// from the menu under each choice of trail layers, its markers as the fingers
// zoom, a tapped trip and then a cabin, the own position and its panel,
// heading mode, full screen, the filter opened and closed, and the services
// gone. Every picture is compared with its golden one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "localservices/LocalServices.h"
#include "map/KMAnnotation.h"
#include "platform/core/Format.h"
#include "platform/location/LocationManager.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using shelltest::LaunchedApp;
using Route = localservices::LocalServices::Route;

namespace {

// The menu's third entry, 52 points apart below the bar.
constexpr const char* kMapEntry = "tap 130 194\nwait 0.6\n";
// After a tap on a marker: the tap is told from a double tap, then the map glides to it.
constexpr const char* kSettle = "wait 1.5\nidle\n";
// A tap beside the filter dialog's panel closes it.
constexpr const char* kOutsideTheDialog = "tap 5 300\n";

class MapTourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocationServices::shared().reset();
    StatusBarOverlay::setTimeZone("UTC");
    hosts = services->start();
  }
  void TearDown() override {
    StatusBarOverlay::setTimeZone("");
    LocationServices::shared().reset();
  }

  static void setSwitch(const char* key, bool on) {
    UserDefaults::standardUserDefaults()->setInteger(on ? 1 : -1, key);
  }
  static void setSeasons(bool summer, bool winter) {
    setSwitch("summerTripsVisible", summer);
    setSwitch("winterTripsVisible", winter);
  }

  /// The steps that open a new map from the screen on top: the menu, then its entry.
  std::string openMap() const {
    const Point menu = app->leftBarButton();
    return format("tap %.0f %.0f\nwait 0.5\n", menu.x, menu.y) + kMapEntry;
  }
  std::shared_ptr<ORXLayeredMapViewController> shownMap() const {
    return std::dynamic_pointer_cast<ORXLayeredMapViewController>(app->navigation()->topViewController());
  }
  void play(const std::string& script) { shelltest::playTour(*runner, script); }
  ::testing::AssertionResult matches(const std::string& shot, const std::string& name) const {
    const auto taken = runner->shots().find(shot);
    if (taken == runner->shots().end()) return ::testing::AssertionFailure() << "no shot " << shot;
    return testsupport::matchesGolden(*taken->second, shelltest::golden(name), shelltest::kScreenTolerance);
  }
  /// A tap just above where the map shows the coordinate (markers stand on their point).
  static std::string tapAbove(const KMMapView& map, Coordinate at, double up) {
    const Point p = map.convertPointToView(map.coordinateToPixel(at), nullptr);
    return format("tap %.0f %.0f\n", p.x, p.y - up);
  }
  /// The box of the last request for objects the application started, which
  /// the service must have read too. (Not the last one the service read: a
  /// request cancelled by its successor a moment later, at a glide's end, may
  /// reach the service after that successor.)
  std::string lastBoxQuery() const { return boxRequests->lastRead(services->requests(Route::BoundingBox)); }
  static std::string boxQuery(const KMLatLonBox& box) { return maptest::boxQuery(box); }
  size_t mapRequests() const {
    return services->requests(Route::BoundingBox).size() + services->requests(Route::BaseTiles).size() +
           services->requests(Route::TrailTiles).size();
  }
  static long count(const std::vector<std::shared_ptr<KMAnnotation>>& annotations, std::string_view title) {
    return std::count_if(annotations.begin(), annotations.end(), [&](const auto& a) { return a->title() == title; });
  }

  testsupport::ScopedSandbox home;
  std::shared_ptr<maptest::BoxRequests> boxRequests = std::make_shared<maptest::BoxRequests>();
  const maptest::BoxRequests::Installed watchingBoxRequests{boxRequests};
  std::shared_ptr<localservices::LocalServices> services = std::make_shared<localservices::LocalServices>();
  localservices::LocalServices::Hosts hosts;
  std::unique_ptr<LaunchedApp> app;
  std::unique_ptr<TourRunner> runner;

  /// Launches and opens the map from the menu; null when it does not come.
  std::shared_ptr<ORXLayeredMapViewController> launchOnMap() {
    launch();
    play(openMap() + "idle\n");
    return shownMap();
  }
  void launch() {
    app = std::make_unique<LaunchedApp>(maptest::servicesOptions(hosts));
    TourHooks hooks;
    hooks.controlServices(services);
    // Idle waits in real time; a machine under load draws the map's frames slowly.
    runner = std::make_unique<TourRunner>(app->window(), app->clock(), hooks,
                                          TourOptions{.shotDirectory = {}, .idleTimeout = 120});
  }
};

TEST_F(MapTourTest, EachChoiceOfTrailLayersShowsItsOverlaysOverTheBaseMap) {
  const struct {
    bool summer, winter;
    const char* golden;
  } cases[] = {
      {false, false, "map_layers_none"},
      {true, false, "map_layers_summer"},
      {false, true, "map_layers_winter"},
      {true, true, "map_layers_both"},
  };
  for (const auto& c : cases) {
    launch();
    setSeasons(c.summer, c.winter);
    play(openMap() + "idle\nshot " + c.golden + "\n");
    auto map = shownMap();
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(matches(c.golden, c.golden)) << c.golden;
    EXPECT_EQ(lastBoxQuery(), boxQuery(map->mapView()->latitudeLongitudeBoundingBox())) << c.golden;
    EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0) << c.golden;
    runner.reset();
    app.reset();
  }
}

// Where a finger meets a marker: 15 points above the point it stands on.
constexpr double kAboveThePoint = 15;

// The marker of the kind, clear of the bars and the panel, farthest from
// every other marker's picture (28 x 36 points, standing on its point) where
// the finger goes.
std::shared_ptr<KMAnnotation> lonelyMarker(const ORXLayeredMapViewController& map, bool (*kind)(long)) {
  const auto& shown = map.poiAnnotationsOnMap();
  const KMMapView& view = *map.mapView();
  std::shared_ptr<KMAnnotation> best;
  double bestRoom = 0;
  for (const auto& a : shown) {
    const auto poi =
        std::find_if(map.POIs().begin(), map.POIs().end(), [&](const auto& p) { return p->objectId() == a->title(); });
    if (poi == map.POIs().end() || !kind((*poi)->category().value_or(0))) continue;
    const Point p = view.coordinateToPixel(a->coordinate());
    if (p.x < 30 || p.x > 290 || p.y < 130 || p.y > 360) continue;
    const Point finger{p.x, p.y - kAboveThePoint};
    double room = 1e9;
    for (const auto& other : shown) {
      if (other == a || other->coordinate() == a->coordinate()) continue;  // its own frame
      const Point q = view.coordinateToPixel(other->coordinate());
      room = std::min(room, std::hypot(finger.x - q.x, finger.y - (q.y - 18)));
    }
    if (room > bestRoom) {
      best = a;
      bestRoom = room;
    }
  }
  return bestRoom > 20 ? best : nullptr;
}

bool isTrip(long category) { return category >= 1 && category <= 6; }
bool isCabin(long category) { return category >= 1000 || category == 22; }

TEST_F(MapTourTest, MarkersAsTheFingersZoomATappedTripWithItsTrailThenACabin) {
  setSeasons(true, true);
  setSwitch("cabinVisible", true);
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto mapView = map->mapView();

  play("pinch 160 240 0.25\nidle\nshot markers-10\n");
  EXPECT_NEAR(mapView->zoom(), 10.1, 0.01);
  EXPECT_TRUE(matches("markers-10", "map_markers_10"));
  EXPECT_EQ(lastBoxQuery(), boxQuery(mapView->latitudeLongitudeBoundingBox()));

  // A trip: its panel, its frame and its trail.
  auto trip = lonelyMarker(*map, isTrip);
  ASSERT_NE(trip, nullptr);
  play(tapAbove(*mapView, trip->coordinate(), kAboveThePoint) + kSettle + "shot trip\n");
  ASSERT_NE(map->selectedPoi(), nullptr);
  EXPECT_EQ(map->selectedPoi()->objectId(), trip->title());
  EXPECT_FALSE(MapScreenProbe(*map).annotationView()->isHidden());
  ASSERT_NE(MapScreenProbe(*map).selectedTrailAnnotation(), nullptr);
  EXPECT_EQ(count(mapView->annotations(), "PATH"), 1);
  EXPECT_EQ(count(mapView->annotations(), "BLACK-FRAME"), 1);
  EXPECT_TRUE(matches("trip", "map_trip"));

  // Then a cabin: the trail goes, one frame, on the cabin.
  auto cabin = lonelyMarker(*map, isCabin);
  ASSERT_NE(cabin, nullptr);
  play(tapAbove(*mapView, cabin->coordinate(), kAboveThePoint) + kSettle + "shot cabin\n");
  ASSERT_NE(map->selectedPoi(), nullptr);
  EXPECT_EQ(map->selectedPoi()->objectId(), cabin->title());
  EXPECT_EQ(count(mapView->annotations(), "PATH"), 0);
  EXPECT_EQ(count(mapView->annotations(), "BLACK-FRAME"), 1);
  EXPECT_TRUE(matches("cabin", "map_cabin"));
  EXPECT_EQ(lastBoxQuery(), boxQuery(mapView->latitudeLongitudeBoundingBox()));

  // Out towards 8: the screen's lower limit holds.
  play("pinch 160 240 0.25\nidle\nshot markers-8\n");
  EXPECT_FLOAT_EQ(mapView->zoom(), 9.1f);
  EXPECT_TRUE(matches("markers-8", "map_markers_8"));

  // In to 14, about the cabin now in the middle.
  play(
      "pinch 160 240 2\nidle\npinch 160 240 2\nidle\npinch 160 240 2\nidle\npinch 160 240 2\nidle\n"
      "pinch 160 240 2\nidle\nshot markers-14\n");
  EXPECT_NEAR(mapView->zoom(), 14.1, 0.01);
  EXPECT_TRUE(matches("markers-14", "map_markers_14"));
  EXPECT_EQ(lastBoxQuery(), boxQuery(mapView->latitudeLongitudeBoundingBox()));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
}

TEST_F(MapTourTest, ThePositionHeadingModeFullScreenTheFilterAndTheServicesGone) {
  setSeasons(true, true);
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto mapView = map->mapView();

  // A close fix: the map comes to it, a dot without a circle.
  play("location 61.5 8.6 3\nidle\nshot dot\n");
  EXPECT_EQ(count(mapView->annotations(), "MAP_DOT"), 1);
  EXPECT_EQ(count(mapView->annotations(), "DOT_CIRCLE"), 0);
  EXPECT_TRUE(matches("dot", "map_dot"));
  // A rougher one gets its circle; the dot's panel tells where.
  play("location 61.5 8.6 30\nidle\n" + tapAbove(*mapView, {61.5, 8.6}, 0) + kSettle + "shot position\n");
  EXPECT_EQ(count(mapView->annotations(), "MAP_DOT"), 1);
  EXPECT_EQ(count(mapView->annotations(), "DOT_CIRCLE"), 1);
  EXPECT_FALSE(MapScreenProbe(*map).annotationView()->isHidden());
  EXPECT_EQ(MapScreenProbe(*map).annotationView()->titleLabel()->text(), "61° 30' 0\" N, 8° 36' 0\" E (+/- 30 meter)");
  EXPECT_TRUE(matches("position", "map_position"));

  // Locate me twice: centred, then heading mode; a reading of 90 degrees turns the map.
  const std::string locateMe = shelltest::tapOn(*MapScreenProbe(*map).locateMeButton());
  play(locateMe + "idle\nwait 0.3\n" + locateMe + "wait 0.3\nheading 90 10\nidle\nwait 0.3\nshot heading\n");
  EXPECT_EQ(map->locateMeState(), ORXLayeredMapViewController::LocateMe::Heading);
  EXPECT_FALSE(MapScreenProbe(*map).sector()->isHidden());
  const AffineTransform turned = mapView->transform();
  EXPECT_NEAR(std::atan2(turned.b, turned.a), -std::numbers::pi / 2, 1e-9);
  EXPECT_TRUE(matches("heading", "map_heading"));

  // Full screen: heading mode ends, the bars go; back out, every frame as it was.
  auto nav = app->navigation();
  const Rect top = MapScreenProbe(*map).topContainerView()->frame(),
             bottom = MapScreenProbe(*map).bottomContainerView()->frame();
  const Rect bar = nav->navigationBar()->frame();
  auto items = nav->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 4U);  // the menu; then full screen, the search and the filter
  play(shelltest::tapOn(*items[1]) + "wait 0.3\nidle\nshot full-screen\n");
  EXPECT_TRUE(nav->isNavigationBarHidden());
  EXPECT_TRUE(Application::sharedApplication()->isStatusBarHidden());
  EXPECT_EQ(map->locateMeState(), ORXLayeredMapViewController::LocateMe::Normal);
  EXPECT_TRUE(MapScreenProbe(*map).sector()->isHidden());
  EXPECT_TRUE(matches("full-screen", "map_full_screen"));
  play(shelltest::tapOn(*MapScreenProbe(*map).fullScreenButton()) + "wait 0.3\nidle\n");
  EXPECT_FALSE(nav->isNavigationBarHidden());
  EXPECT_EQ(MapScreenProbe(*map).topContainerView()->frame(), top);
  EXPECT_EQ(MapScreenProbe(*map).bottomContainerView()->frame(), bottom);
  EXPECT_EQ(nav->navigationBar()->frame(), bar);
  EXPECT_EQ(mapView->frame(), map->view()->bounds());  // no longer turned
  EXPECT_DOUBLE_EQ(MapScreenProbe(*map).fullScreenButton()->alpha(), 0);

  // The filter opened and closed without a change: no tile and no box asked again.
  const size_t asked = mapRequests();
  const auto source = mapView->tileSource();
  items = nav->navigationBar()->itemViews();
  play(shelltest::tapOn(*items[3]) + "wait 0.6\n");
  ASSERT_TRUE(map->filterDialog()->view()->window());
  play(std::string(kOutsideTheDialog) + "wait 0.6\nidle\n");
  EXPECT_FALSE(map->filterDialog()->view()->window());
  EXPECT_EQ(mapRequests(), asked);
  EXPECT_EQ(mapView->tileSource(), source);
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);

  // The services gone: one alert however often the map moves.
  play(
      "services stop\ndrag 160 300 60 300 0.3\nwait 0.5\ndrag 60 300 200 250 0.3\nwait 0.5\n"
      "drag 200 250 100 350 0.3\nidle\nwait 0.5\nshot services-gone\n");
  EXPECT_EQ(AlertPresenter::shared().alerts().size(), 1U);
  EXPECT_TRUE(matches("services-gone", "map_services_gone"));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
}

// The wheel and the touchpad over the bar's buttons: a notch either way, a
// pinch. Nothing there scrolls or zooms, so none of the buttons is taken to
// be tapped: the filter dialog stays closed, the map stays on top with its
// bar, and the menu stays shut.
TEST_F(MapTourTest, TheWheelAndAPinchOverTheBarTapNoneOfItsButtons) {
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto nav = app->navigation();
  const auto items = nav->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 4U);  // the menu; then full screen, the search and the filter
  // The filter first, the menu last.
  std::vector<std::string> centres;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const Rect r = (*it)->convertRectToView((*it)->bounds(), nullptr);
    centres.push_back(format("%.0f %.0f", r.midX(), r.midY()));
  }
  const Rect mapFrame = map->view()->frame();
  for (const std::string& at : centres) {
    SCOPED_TRACE(at);
    play(format("wheel %@ 1\nwait 0.1\nwheel %@ -1\nwait 0.1\npinch %@ 1.5\nwait 0.6\nidle\n", at, at, at));
    EXPECT_FALSE(map->filterDialog()->view()->window());
    EXPECT_EQ(nav->topViewController(), map);
    EXPECT_FALSE(nav->isNavigationBarHidden());
    EXPECT_EQ(map->view()->frame(), mapFrame);  // not moved aside by the menu
    if (HasFailure()) break;
  }
}

// The search opened from the map's own bar item: a chosen place opens the map
// centred on it.
TEST_F(MapTourTest, APlaceChosenInTheSearchOpenedFromTheMapIsCentred) {
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto items = app->navigation()->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 4U);
  play(shelltest::tapOn(*items[2]) + "wait 0.6\ntype \"Gj\"\nidle\nwait 0.6\n");
  auto search = std::dynamic_pointer_cast<ORXSearchViewController>(app->navigation()->topViewController());
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(search->searchIsParent());
  EXPECT_EQ(search->navigationItem().title(), "Søk i kart");
  ASSERT_FALSE(search->results().empty());
  const Dictionary chosen = search->results()[0];
  auto row = search->searchDisplayController()->searchResultsTableView()->cellForRowAtIndexPath({0, 0});
  ASSERT_NE(row, nullptr);

  // The map asks for its box as the slide ends; the answer comes in real
  // time, so the shot waits for it.
  play(shelltest::tapOn(*row) + "wait 0.6\nidle\nwait 0.6\nidle\nshot place\n");
  auto placed = shownMap();
  ASSERT_NE(placed, nullptr);
  ASSERT_NE(placed, map);  // a map of its own, over the search
  ASSERT_NE(placed->selectedLocation(), nullptr);
  EXPECT_TRUE(placed->isSearchLocation());
  EXPECT_EQ(placed->selectedLocation()->name(), chosen["stedsnavn"].stringView());
  const Coordinate centre = placed->mapView()->centerCoordinate();
  EXPECT_NEAR(centre.latitude, std::stod(std::string(chosen["nord"].stringView())), 1e-6);
  EXPECT_NEAR(centre.longitude, std::stod(std::string(chosen["aust"].stringView())), 1e-6);
  EXPECT_FLOAT_EQ(placed->mapView()->zoom(), 12.1f);
  EXPECT_TRUE(matches("place", "map_search_place"));
  EXPECT_EQ(lastBoxQuery(), boxQuery(placed->mapView()->latitudeLongitudeBoundingBox()));
}

// The map's search asks the register for the text as typed, "&" and "#"
// included: nothing found, and no alert.
TEST_F(MapTourTest, TheMapsSearchAsksForReservedCharactersAsTyped) {
  // Each keystroke asks anew and cancels the question before: the last one
  // the screen asked (in its order, not the order the service read them in)
  // is for the whole text, and the service read it.
  auto asked = std::make_shared<maptest::BoxRequests>("/ssr/sok");
  const maptest::BoxRequests::Installed watching{asked};
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto items = app->navigation()->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 4U);
  play(shelltest::tapOn(*items[2]) + "wait 0.6\ntype \"Gjende&x\"\nidle\n");
  auto search = std::dynamic_pointer_cast<ORXSearchViewController>(app->navigation()->topViewController());
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(search->searchIsParent());
  auto lastQuery = [&] { return asked->lastRead(services->requests(Route::PlaceNames)); };
  EXPECT_EQ(lastQuery(), "navn=Gjende%26x*&maxAnt=50&eksakteForst=true&epsgKode=4326");
  EXPECT_TRUE(search->results().empty());
  play("key Backspace\nkey Backspace\ntype \"#x\"\nidle\n");
  EXPECT_EQ(lastQuery(), "navn=Gjende%23x*&maxAnt=50&eksakteForst=true&epsgKode=4326");
  EXPECT_TRUE(search->results().empty());
  EXPECT_TRUE(AlertPresenter::shared().alerts().empty());
}

// Fingers faster than the 0.15 s slide: the leave button tapped while the
// bars are still going, and a segue while they go, each end out of full
// screen with the frames as they were.
TEST_F(MapTourTest, TapsDuringTheFullScreenSlideEndWithTheFramesAsTheyWere) {
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto nav = app->navigation();
  const Rect top = MapScreenProbe(*map).topContainerView()->frame(),
             bottom = MapScreenProbe(*map).bottomContainerView()->frame();
  const std::string fullScreen = shelltest::tapOn(*nav->navigationBar()->itemViews()[1]);
  const std::string leave = shelltest::tapOn(*MapScreenProbe(*map).fullScreenButton());
  const auto outOfFullScreen = [&](const char* how) {
    EXPECT_FALSE(nav->isNavigationBarHidden()) << how;
    EXPECT_FALSE(Application::sharedApplication()->isStatusBarHidden()) << how;
    EXPECT_EQ(MapScreenProbe(*map).topContainerView()->frame(), top) << how;
    EXPECT_EQ(MapScreenProbe(*map).bottomContainerView()->frame(), bottom) << how;
    EXPECT_DOUBLE_EQ(MapScreenProbe(*map).fullScreenButton()->alpha(), 0) << how;
    EXPECT_DOUBLE_EQ(nav->navigationBar()->alpha(), 0.8) << how;
  };

  // Each tap takes 0.05 s: the second lands while the bars slide away.
  play(fullScreen + leave + "wait 0.5\nidle\n");
  outOfFullScreen("left while entering");
  // In, then out with two taps on the leave button while the bars come back.
  play(fullScreen + "wait 0.5\n" + leave + leave + "wait 0.5\nidle\n");
  outOfFullScreen("tapped twice while leaving");
  // A segue while the bars slide away leaves full screen at once, and the slide does not come back.
  play(fullScreen);
  map->performSegueWithIdentifier("showSearch", Value());
  play("wait 0.6\nidle\n");
  ASSERT_NE(nav->topViewController(), map);
  play(shelltest::tapOn(*nav->navigationBar()->itemViews()[0]) + "wait 0.6\nidle\n");
  ASSERT_EQ(nav->topViewController(), map);
  outOfFullScreen("a segue while entering");
}

// Wheeled in to the closest zoom and out again notch by notch, the map shows
// the base map at every zoom, never the loading grid.
TEST_F(MapTourTest, EveryZoomToTheClosestShowsTheBaseMap) {
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  play("wheel 160 300 20\nwait 0.5\nidle\nshot z0\n");
  EXPECT_FLOAT_EQ(map->mapView()->zoom(), 17);
  std::string out;
  for (int i = 1; i <= 6; ++i) out += format("wheel 160 300 -1\nwait 0.5\nidle\nshot z%d\n", i);
  play(out);
  const Image::Pixel grid{238, 234, 225, 255};  // the loading grid's squares
  for (const auto& [name, shot] : runner->shots()) {
    int bare = 0;
    for (int y = 100; y < 520; y += 60)
      for (int x = 20; x < 320; x += 40) bare += shot->pixelAt(x, y) == grid ? 1 : 0;
    EXPECT_EQ(bare, 0) << name;
  }
}

// The base map from a tile file of zooms 2 to 4 only, none of those the map
// shows: each tile the map asks for is answered once (missing), and not asked
// for again; the map is idle once the answers are in, and stays so.
class SparseTileFileTest : public MapTourTest {
 protected:
  SparseTileFileTest() {
    services = std::make_shared<localservices::LocalServices>(localservices::LocalServices::Options{
        .tilesFile = std::string(YS_APP_SOURCE_DIR) + "/../map/tests/fixtures/tilefiles/raster.mbtiles"});
  }
  /// How many times each base tile was asked for, by its query.
  std::map<std::string, int> baseTilesAsked() const {
    std::map<std::string, int> asked;
    for (const auto& r : services->requests(Route::BaseTiles)) ++asked[r.query];
    return asked;
  }
};

TEST_F(SparseTileFileTest, TilesTheFileDoesNotHaveAreAskedForOnceAndTheMapGoesIdle) {
  EXPECT_EQ(services->tileFileZooms(), (std::pair(2, 4)));
  ASSERT_NE(launchOnMap(), nullptr);
  const auto asked = baseTilesAsked();
  ASSERT_FALSE(asked.empty());
  // A square's own tile once; the tile below it once for each of the four squares it covers.
  for (const auto& [query, times] : asked) EXPECT_LE(times, 4) << query;
  play("wait 5\nidle\n");
  EXPECT_EQ(baseTilesAsked(), asked) << "nothing is asked for again while the map stands still";
}

// After a season switch brings another tile source (with limits of its own),
// pinches and double taps stop at the screen's 9.1 and 17.
TEST_F(MapTourTest, GesturesStopAtTheZoomLimitsAfterASeasonSwitch) {
  setSeasons(true, true);
  auto map = launchOnMap();
  ASSERT_NE(map, nullptr);
  auto mapView = map->mapView();
  auto items = app->navigation()->navigationBar()->itemViews();
  play(shelltest::tapOn(*items[3]) + "wait 0.6\n");
  setSwitch("winterTripsVisible", false);
  play(std::string(kOutsideTheDialog) + "wait 0.6\nidle\n");
  ASSERT_EQ(mapView->tileSource(), MapScreenProbe(*map).onlineSummerSource());

  play("pinch 160 240 0.25\nidle\npinch 160 240 0.25\nidle\npinch 160 240 0.5\nidle\n");
  EXPECT_FLOAT_EQ(mapView->zoom(), 9.1f);
  // A double tap (two taps of one finger, as a tour cannot write them) zooms in while below the limit.
  const auto doubleTap = [this] {
    app->fingers().tap({160, 240}, 2);
    play("wait 0.5\nidle\n");
  };
  doubleTap();
  EXPECT_GT(mapView->zoom(), 9.5f);
  std::string in;
  for (int i = 0; i < 9; ++i) in += "pinch 160 240 2\nidle\n";
  play(in);
  EXPECT_FLOAT_EQ(mapView->zoom(), 17);
  doubleTap();
  EXPECT_FLOAT_EQ(mapView->zoom(), 17);
  play("pinch 160 240 2\nidle\n");
  EXPECT_FLOAT_EQ(mapView->zoom(), 17);
  EXPECT_EQ(MapScreenProbe(*map).scaleLabel()->text(), map->mapScaleString());
}

}  // namespace
