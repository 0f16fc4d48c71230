// The map screen's set-up: its scene, its bar items, the tile source chosen
// by the season switches, the zoom limits and the scale text.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "map/KMConfiguration.h"
#include "platform/location/LocationManager.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/IconFont.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

TEST(MapScreenScale, AFiftyPointBarInMetresBelowAKilometreElseInKilometres) {
  const struct {
    double metersPerPoint;
    const char* text;
  } cases[] = {{19, "950 m"}, {20, "1.0 km"}, {31, "1.6 km"}, {0.1, "5 m"}, {19.998, "1000 m"}};
  for (const auto& c : cases)
    EXPECT_EQ(ORXLayeredMapViewController::scaleText(c.metersPerPoint * ORXLayeredMapViewController::kScaleBarPoints),
              c.text)
        << c.metersPerPoint;
}

class MapScreenTest : public ::testing::Test {
 protected:
  static void setSeasons(bool summer, bool winter) {
    auto defaults = UserDefaults::standardUserDefaults();
    defaults->setInteger(summer ? 1 : -1, "summerTripsVisible");
    defaults->setInteger(winter ? 1 : -1, "winterTripsVisible");
  }
  static std::shared_ptr<ORXLayeredMapViewController> openMap(LaunchedApp& app) { return maptest::openMap(app); }
  // Switches and saved objects stay in this test.
  testsupport::ScopedSandbox home;
  testsupport::RefusingPort nowhere;
};

TEST_F(MapScreenTest, TheSceneSetsUpTheMapTheBarItemsAndTheSourceOfTheSeasonSwitches) {
  LaunchedApp app(shelltest::offlineOptions(nowhere));
  setSeasons(true, true);
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->trackingName(), "Map Screen");
  EXPECT_EQ(ANL::sharedInstance()->defaultTracker()->get("&cd"), "Map Screen");   // its screen view
  EXPECT_EQ(KMConfiguration::sharedInstance()->userAgent(), "Ysportal_iOS_3.1");  // on every tile request
  EXPECT_DOUBLE_EQ(map->navigationBarAlpha(), 0.8);
  EXPECT_TRUE(map->areGesturesDisabled());

  const auto& items = map->navigationItem().rightBarButtonItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->title(), IconFont::character(0xE613));
  EXPECT_EQ(items[1]->title(), IconFont::character(0xE618));
  EXPECT_EQ(items[2]->title(), IconFont::character(0xE620));
  ASSERT_NE(map->filterDialog(), nullptr);
  EXPECT_TRUE(map->filterDialog()->showMapSettings());

  auto mapView = map->mapView();
  ASSERT_NE(mapView, nullptr);
  EXPECT_FLOAT_EQ(mapView->zoom(), 12.1f);
  EXPECT_FLOAT_EQ(mapView->maxZoom(), 17);
  EXPECT_FLOAT_EQ(mapView->minZoom(), 9.1f);
  EXPECT_NEAR(mapView->centerCoordinate().latitude, 61.5, 1e-6);
  EXPECT_NEAR(mapView->centerCoordinate().longitude, 8.5, 1e-6);
  // 50 points at zoom 12.1 cover 1,783 projected metres, 851 m on the ground at 61.5 degrees.
  EXPECT_EQ(MapScreenProbe(*map).scaleLabel()->text(), "851 m");
  EXPECT_DOUBLE_EQ(MapScreenProbe(*map).fullScreenButton()->alpha(), 0);
  EXPECT_TRUE(MapScreenProbe(*map).sector()->isHidden());
  EXPECT_EQ(mapView->tileSource(), MapScreenProbe(*map).onlineSummerAndWinterSource());

  // Each combination of the switches, as the dialog closes.
  const struct {
    bool summer, winter;
    std::shared_ptr<MapSourceEmpty> source;
  } cases[] = {
      {true, false, MapScreenProbe(*map).onlineSummerSource()},
      {false, true, MapScreenProbe(*map).onlineWinterSource()},
      {false, false, MapScreenProbe(*map).onlineEmptySource()},
      {true, true, MapScreenProbe(*map).onlineSummerAndWinterSource()},
  };
  for (const auto& c : cases) {
    setSeasons(c.summer, c.winter);
    map->dialogClosedWithAccept(*map->filterDialog(), false);
    EXPECT_EQ(mapView->tileSource(), c.source) << c.summer << c.winter;
    EXPECT_FLOAT_EQ(mapView->maxZoom(), 17);  // not the source's 18
    EXPECT_FLOAT_EQ(mapView->minZoom(), 9.1f);
  }
}

// The screen's scale sets how many pixels a point has, never what the map
// shows: the same centre, area, places in points and scale text at 1 and 2,
// as the map opens and after a zoom.
TEST_F(MapScreenTest, AtScaleTwoTheMapShowsTheSameAreaAndScaleTextAsAtScaleOne) {
  struct Seen {
    Coordinate center;
    KMLatLonBox box;
    double metersPerPoint = 0;
    Point place;  // where a marker a little north-east of the middle stands, in view at both zooms
    std::optional<std::string> text;
  };
  auto look = [](const ORXLayeredMapViewController& map) {
    const KMMapView& view = *map.mapView();
    return Seen{view.centerCoordinate(), view.latitudeLongitudeBoundingBox(), view.metersPerPixel(),
                view.coordinateToPixel({61.503, 8.51}), MapScreenProbe(map).scaleLabel()->text()};
  };
  std::vector<Seen> opened, zoomed;
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    LaunchedApp app(shelltest::offlineOptions(nowhere), Date(1767225600.0), scale);
    auto map = openMap(app);
    ASSERT_NE(map, nullptr);
    ASSERT_DOUBLE_EQ(Screen::mainScreen().scale(), scale);
    opened.push_back(look(*map));
    map->mapView()->setZoom(14);
    app.wait();
    zoomed.push_back(look(*map));
  }
  EXPECT_EQ(opened[0].text, "851 m");
  EXPECT_EQ(zoomed[0].text, "228 m");
  for (const auto* seen : {&opened, &zoomed}) {
    const Seen &one = (*seen)[0], &two = (*seen)[1];
    EXPECT_NEAR(two.center.latitude, one.center.latitude, 1e-9);
    EXPECT_NEAR(two.center.longitude, one.center.longitude, 1e-9);
    EXPECT_NEAR(two.box.southWest.latitude, one.box.southWest.latitude, 1e-9);
    EXPECT_NEAR(two.box.southWest.longitude, one.box.southWest.longitude, 1e-9);
    EXPECT_NEAR(two.box.northEast.latitude, one.box.northEast.latitude, 1e-9);
    EXPECT_NEAR(two.box.northEast.longitude, one.box.northEast.longitude, 1e-9);
    EXPECT_NEAR(two.metersPerPoint, one.metersPerPoint, one.metersPerPoint * 1e-9);
    EXPECT_NEAR(two.place.x, one.place.x, 1e-6);
    EXPECT_NEAR(two.place.y, one.place.y, 1e-6);
    EXPECT_EQ(two.text, one.text);
  }
}

TEST_F(MapScreenTest, WithLocationServicesOffTheLocateMeButtonSaysSoUntilUsedAndTheMapGoesToTheFixedPlace) {
  struct ServicesOff {
    ServicesOff() { LocationServices::shared().setEnabled(false); }
    ~ServicesOff() { LocationServices::shared().reset(); }
  } off;
  LaunchedApp app(shelltest::offlineOptions(nowhere));
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  app.wait(1);
  // The position refused: the fixed place.
  EXPECT_NEAR(map->mapView()->centerCoordinate().latitude, 61.4941, 1e-6);
  EXPECT_NEAR(map->mapView()->centerCoordinate().longitude, 8.8129, 1e-6);
  // Normal says the services were off through the screen's moves and
  // zooms, until locate-me is used.
  EXPECT_EQ(map->locateMeState(), ORXLayeredMapViewController::LocateMe::ServicesOff);
  map->mapView()->setZoom(13);
  map->singleTapOnMap(*map->mapView(), {160, 240});
  app.wait();
  EXPECT_EQ(map->locateMeState(), ORXLayeredMapViewController::LocateMe::ServicesOff);
  map->locateMe();
  app.wait();
  EXPECT_EQ(map->locateMeState(), ORXLayeredMapViewController::LocateMe::Offered);
  map->singleTapOnMap(*map->mapView(), {160, 240});
  EXPECT_EQ(map->locateMeState(), ORXLayeredMapViewController::LocateMe::Normal);
}

TEST_F(MapScreenTest, FullScreenSlidesTheBarsAwayAndBackToTheExactFramesAndASegueLeavesItFirst) {
  LaunchedApp app(shelltest::offlineOptions(nowhere));
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  auto nav = app.navigation();
  const Rect top = MapScreenProbe(*map).topContainerView()->frame(),
             bottom = MapScreenProbe(*map).bottomContainerView()->frame();
  const double barHeight = nav->navigationBar()->frame().size.height;
  auto fullScreenItem = map->navigationItem().rightBarButtonItems().front();

  fullScreenItem->sendAction();
  app.wait();
  EXPECT_TRUE(nav->isNavigationBarHidden());
  EXPECT_TRUE(Application::sharedApplication()->isStatusBarHidden());
  EXPECT_EQ(MapScreenProbe(*map).topContainerView()->frame().origin.y, top.origin.y - barHeight);
  EXPECT_EQ(MapScreenProbe(*map).bottomContainerView()->frame(), bottom);  // no tab bar to make room for
  EXPECT_DOUBLE_EQ(MapScreenProbe(*map).fullScreenButton()->alpha(), 1);

  fullScreenItem->sendAction();
  app.wait();
  EXPECT_FALSE(nav->isNavigationBarHidden());
  EXPECT_FALSE(Application::sharedApplication()->isStatusBarHidden());
  EXPECT_EQ(MapScreenProbe(*map).topContainerView()->frame(), top);
  EXPECT_EQ(MapScreenProbe(*map).bottomContainerView()->frame(), bottom);
  EXPECT_DOUBLE_EQ(MapScreenProbe(*map).fullScreenButton()->alpha(), 0);
  EXPECT_DOUBLE_EQ(nav->navigationBar()->alpha(), 0.8);

  // From full screen, a segue first leaves it, at once.
  fullScreenItem->sendAction();
  app.wait();
  map->performSegueWithIdentifier("showSearch", Value());
  EXPECT_FALSE(nav->isNavigationBarHidden());
  EXPECT_FALSE(Application::sharedApplication()->isStatusBarHidden());
  EXPECT_EQ(MapScreenProbe(*map).topContainerView()->frame(), top);
  EXPECT_DOUBLE_EQ(MapScreenProbe(*map).fullScreenButton()->alpha(), 0);
  app.wait();
  EXPECT_NE(nav->topViewController(), map);
}

TEST_F(MapScreenTest, AnAnswerForABoxTheMapHasLeftAsksAgainWhicheverSideMoved) {
  LaunchedApp app(shelltest::offlineOptions(nowhere));
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  auto mapView = map->mapView();
  EXPECT_EQ(map->previousBbox(), mapView->latitudeLongitudeBoundingBox());  // asked on appearing

  // Straight east while the request runs (the map's events come later, from
  // the main queue): the north-east latitude stays, the longitudes change.
  const KMLatLonBox before = mapView->latitudeLongitudeBoundingBox();
  mapView->moveBy(Size{120, 0});
  const KMLatLonBox after = mapView->latitudeLongitudeBoundingBox();
  ASSERT_EQ(after.northEast.latitude, before.northEast.latitude);
  ASSERT_NE(after.northEast.longitude, before.northEast.longitude);
  ASSERT_EQ(map->previousBbox(), before);

  map->mapHandlerReceivedData(*map->mapDataHandler(), {});
  EXPECT_EQ(map->previousBbox(), after);  // the follow-up for the area shown now
}

// Boxes worked out for the same place may differ in their last digits: a map
// moved by a millionth of a point still shows the box asked for, one moved by
// a point does not.
TEST_F(MapScreenTest, AnAnswerAsksAgainOnlyWhenTheMapMovedByMoreThanRoundOff) {
  LaunchedApp app(shelltest::offlineOptions(nowhere));
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  auto mapView = map->mapView();
  const struct {
    Size shift;
    bool asksAgain;
  } cases[] = {
      {{1e-6, 0}, false},
      {{0, -1e-6}, false},
      {{1, 0}, true},
      {{0, 1}, true},
  };
  for (const auto& c : cases) {
    const KMLatLonBox asked = map->previousBbox();
    mapView->moveBy(c.shift);
    ASSERT_NE(mapView->latitudeLongitudeBoundingBox(), asked) << c.shift.width << " " << c.shift.height;
    map->mapHandlerReceivedData(*map->mapDataHandler(), {});
    EXPECT_EQ(map->previousBbox() != asked, c.asksAgain) << c.shift.width << " " << c.shift.height;
  }
}

// The answer for the box asked for at a glide's start comes while the map
// still glides: the area the glide ends on is asked for once it stops, once.
TEST_F(MapScreenTest, AGlideThatGoesOnAfterTheLastAnswerAsksForTheAreaItEndsOn) {
  // The service never answers (no alert over the map); the answers come from the test.
  testsupport::HTTPTestServer guide(testsupport::HTTPTestServer::Options::withTLS());
  guide.route("/api/kartapi/hentobjekteriboundingbox", testsupport::HTTPTestResponse::silent());
  auto options = shelltest::offlineOptions(nowhere);
  options.hosts->guide = "127.0.0.1:" + std::to_string(guide.port());
  options.caFile = testsupport::HTTPTestServer::caFile();
  // An alert an earlier test of this process left on screen would take the finger.
  while (AlertPresenter::shared().pressButton(0)) {
  }
  LaunchedApp app(options);
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  auto mapView = map->mapView();
  app.wait();
  ASSERT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
  auto requests = std::make_shared<maptest::BoxRequests>();
  const maptest::BoxRequests::Installed installed(requests);

  const struct {
    const char* glide;
    std::function<void()> start;
  } cases[] = {
      {"an animated move",
       [&] {
         mapView->setCenterCoordinate({61.52, 8.56}, true);
       }},
      {"a flick",
       [&] {
         app.fingers().drag({160, 300}, {60, 260}, 0.1);
       }},
  };
  for (const auto& c : cases) {
    c.start();
    app.wait(0.05);  // under way, the box of its start asked for
    const KMLatLonBox answered = mapView->latitudeLongitudeBoundingBox();
    map->mapHandlerReceivedData(*map->mapDataHandler(), {});
    app.wait(3);
    const KMLatLonBox ended = mapView->latitudeLongitudeBoundingBox();
    ASSERT_NE(ended, answered) << c.glide << ": it went on after the answer";
    EXPECT_EQ(map->previousBbox(), ended) << c.glide;
    const auto asked = requests->queries();
    ASSERT_FALSE(asked.empty()) << c.glide;
    EXPECT_EQ(asked.back(), maptest::boxQuery(ended)) << c.glide;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), asked.back()), 1) << c.glide;
  }

  // A move that is over at once: one request, none more when it ends.
  const size_t asked = requests->queries().size();
  mapView->moveBy(Size{40, 0});
  app.wait();
  EXPECT_EQ(requests->queries().size(), asked + 1);
  EXPECT_EQ(requests->queries().back(), maptest::boxQuery(mapView->latitudeLongitudeBoundingBox()));
}

TEST_F(MapScreenTest, TileDownloadsDriveTheActivityCountAndAMemoryWarningLeavesItBalanced) {
  LaunchedApp app(shelltest::offlineOptions(nowhere));
  auto map = openMap(app);
  ASSERT_NE(map, nullptr);
  app.wait();
  const int64_t start = ORXAppDelegate::activityIndicatorCount();
  const auto& center = NotificationCenter::defaultCenter();
  center.post("KMTileRequested", Value(uint64_t{1}));
  center.post("KMTileRequested", Value(uint64_t{2}));
  center.post("KMTileCached", Value(uint64_t{3}));  // not a download
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start + 2);
  center.post("KMTileRetrieved", Value(uint64_t{1}));
  center.post("KMTileRetrieved", Value(uint64_t{2}));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start);

  // A request for the area, then the warning: the cancel takes it back.
  map->fetchPoisForMapBBox();
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start + 1);
  map->didReceiveMemoryWarning();
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start);

  // A tile it did not see asked for (another map's) takes nothing back; what
  // is still out when the screen goes is given back.
  center.post("KMTileRetrieved", Value(uint64_t{4}));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start);
  center.post("KMTileRequested", Value(uint64_t{5}));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start + 1);
  app.navigation()->popViewControllerAnimated(false);
  map.reset();
  app.wait();
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start);
  center.post("KMTileRetrieved", Value(uint64_t{5}));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start);
}

}  // namespace
