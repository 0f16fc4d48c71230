// The map screen's position and heading: the dot and its accuracy circle, the
// heading mode turning map and needle, the locate-me cycle driven by taps,
// drags and zooms, and the fixed position when the position is refused.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/CommonLocationManager.h"
#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMarker.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/UserDefaults.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

Location fix(double latitude, double longitude, double accuracy, double verticalAccuracy = 3) {
  return Location({latitude, longitude}, 1100, accuracy, verticalAccuracy, -1, -1, Date());
}

class MapLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocationServices::shared().reset();
    UserDefaults::standardUserDefaults()->setInteger(1, "compassVisible");
    map = maptest::openMap(app);
    ASSERT_NE(map, nullptr);
    mapView = map->mapView();
  }
  void TearDown() override { LocationServices::shared().reset(); }

  void deliver(const Location& location) {
    auto& manager = *map->locationManager();
    manager.locationManagerDidUpdateLocations(*manager.locationManager(), {location});
  }
  void deliver(const Heading& heading) {
    auto& manager = *map->locationManager();
    manager.locationManagerDidUpdateHeading(*manager.locationManager(), heading);
  }
  /// The titles of the own position's annotations on the map.
  std::vector<std::string> position() const {
    std::vector<std::string> out;
    for (const auto& a : mapView->annotations())
      if (a->title() == "MAP_DOT" || a->title() == "DOT_CIRCLE") out.push_back(*a->title());
    return out;
  }
  /// The locate-me button tapped with a finger.
  void tapLocateMe() {
    const Rect frame = map->locateMeButton()->convertRectToView(map->locateMeButton()->bounds(), nullptr);
    app.fingers().tap({frame.midX(), frame.midY()});
    app.wait();
  }
  /// A turn about the screen's normal by the angle.
  static bool turnedBy(const Transform3D& t, double radians) {
    const Transform3D want = Transform3D::rotation(radians, 0, 0, 1);
    return std::fabs(t.m11 - want.m11) < 1e-12 && std::fabs(t.m12 - want.m12) < 1e-12 &&
           std::fabs(t.m21 - want.m21) < 1e-12 && std::fabs(t.m22 - want.m22) < 1e-12;
  }
  static bool near(Coordinate a, Coordinate b) {
    return std::fabs(a.latitude - b.latitude) < 1e-6 && std::fabs(a.longitude - b.longitude) < 1e-6;
  }

  // Far north of every object of the services, so taps on the map meet no marker.
  // Switches and saved objects stay in this test.
  testsupport::ScopedSandbox home;
  localservices::LocalServices services;
  LaunchedApp app{maptest::servicesOptions(services.start())};
  std::shared_ptr<ORXLayeredMapViewController> map;
  std::shared_ptr<KMMapView> mapView;
};

TEST_F(MapLocationTest, TheCircleShowsOnlyAboveFiveMetresAndEachFixReplacesTheLast) {
  EXPECT_TRUE(position().empty());
  deliver(fix(69.6, 18.6, 5.0));
  EXPECT_EQ(position(), std::vector<std::string>{"MAP_DOT"});
  EXPECT_TRUE(map->mapIsUpdated());
  EXPECT_TRUE(near(mapView->centerCoordinate(), {69.6, 18.6}));  // the first fix centres the map

  mapView->setCenterCoordinate({69.7, 18.7});
  deliver(fix(69.61, 18.61, 5.1));
  EXPECT_EQ(position(), (std::vector<std::string>{"DOT_CIRCLE", "MAP_DOT"}));
  EXPECT_TRUE(near(mapView->centerCoordinate(), {69.7, 18.7}));  // only the first one
  std::shared_ptr<KMCircle> circle;
  for (const auto& a : mapView->annotations())
    if (a->title() == "DOT_CIRCLE") circle = std::dynamic_pointer_cast<KMCircle>(a->layer());
  ASSERT_NE(circle, nullptr);
  EXPECT_DOUBLE_EQ(circle->radiusInMeters(), 10.2);
}

TEST_F(MapLocationTest, HeadingModeTurnsTheMapAndTheNeedleByMinusTheTrueHeading) {
  ASSERT_FALSE(map->compassNeedle()->isHidden());
  deliver(fix(69.6, 18.6, 10));
  app.wait();  // centred on it: that move is over
  map->startUpdateHeading();
  EXPECT_FALSE(map->sector()->isHidden());
  EXPECT_EQ(map->locateMeMode(), 3U);
  EXPECT_TRUE(position().empty());

  app.wait();  // the map grown for turning: its own move keeps heading mode
  EXPECT_FALSE(map->sector()->isHidden());
  EXPECT_FLOAT_EQ(mapView->minZoom(), 9.1f);
  // A marker, to see it stand upright; after the answer for the grown map's
  // box, which holds no objects and would take it away again.
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        app.wait(0.05);
        return ORXAppDelegate::activityIndicatorCount() == 0;
      },
      std::chrono::seconds(20)));
  map->setAlwaysShowCategory(22);
  map->mapHandlerReceivedData(*map->mapDataHandler(), {maptest::object("c1", "Hytte", 22, 69.6, 18.6)});
  app.wait();
  std::shared_ptr<KMMarker> marker;
  for (const auto& a : mapView->annotations())
    if (a->title() == "c1") marker = std::dynamic_pointer_cast<KMMarker>(a->currentLayer());
  ASSERT_NE(marker, nullptr);

  deliver(Heading{80, 90, -1, {}});  // not valid: nothing turns
  EXPECT_EQ(mapView->transform(), AffineTransform());
  deliver(Heading{80, 90, 10, {}});
  const AffineTransform turned = AffineTransform::rotation(-std::numbers::pi / 2);
  EXPECT_EQ(mapView->transform(), turned);
  EXPECT_EQ(map->compassNeedle()->transform(), turned);
  EXPECT_TRUE(turnedBy(marker->transform(), std::numbers::pi / 2));  // back: upright on the screen
  // Turned any way, the map covers the whole screen about the same middle.
  const Rect screen = map->view()->bounds();
  for (const double degrees : {90.0, 45.0, 200.0}) {
    deliver(Heading{degrees, degrees, 10, {}});
    for (const Point corner :
         {Point{0, 0}, Point{screen.width(), 0}, Point{0, screen.height()}, Point{screen.width(), screen.height()}}) {
      const Point inMap = mapView->convertPointFromView(corner, map->view().get());
      EXPECT_TRUE(mapView->bounds().contains(inMap)) << degrees << " " << corner.x << "," << corner.y;
    }
    const Point middle = mapView->convertPointFromView({screen.midX(), screen.midY()}, map->view().get());
    EXPECT_NEAR(middle.x, mapView->bounds().midX(), 1e-9);
    EXPECT_NEAR(middle.y, mapView->bounds().midY(), 1e-9);
  }

  // A fix in heading mode keeps the map on the user and draws no dot.
  deliver(fix(69.62, 18.62, 10));
  EXPECT_TRUE(near(mapView->centerCoordinate(), {69.62, 18.62}));
  EXPECT_TRUE(position().empty());
  EXPECT_TRUE(map->moveMapInSectorMode());

  // Out of it: the map as it was, its markers with it.
  map->stopUpdateHeading();
  app.wait();
  EXPECT_EQ(mapView->transform(), AffineTransform());
  EXPECT_EQ(mapView->frame(), map->view()->bounds());
  EXPECT_FLOAT_EQ(mapView->minZoom(), 9.1f);
  EXPECT_EQ(marker->transform(), Transform3D());
}

TEST_F(MapLocationTest, LeavingHeadingModeBeforeAnyFixDrawsNoDotAndAfterOneReplacesIt) {
  // Full screen leaves heading mode each time.
  auto fullScreen = map->navigationItem().rightBarButtonItems().front();
  for (int i = 0; i < 2; ++i) {
    fullScreen->sendAction();
    app.wait();
  }
  EXPECT_TRUE(position().empty());

  deliver(fix(69.6, 18.6, 3));
  for (int i = 0; i < 4; ++i) {
    fullScreen->sendAction();
    app.wait();
  }
  EXPECT_EQ(position(), (std::vector<std::string>{"DOT_CIRCLE", "MAP_DOT"}));
}

TEST_F(MapLocationTest, LocateMeCyclesThroughCentredAndHeadingModeAndAMoveEndsTheOffer) {
  EXPECT_EQ(map->locateMeMode(), 0U);
  deliver(fix(69.6, 18.6, 10));
  mapView->setCenterCoordinate({69.7, 18.7});
  app.wait();

  tapLocateMe();  // centred on the user; the next tap starts heading mode
  EXPECT_EQ(map->locateMeMode(), 2U);
  EXPECT_TRUE(map->updateHeadingAvailable());
  EXPECT_TRUE(near(mapView->centerCoordinate(), {69.6, 18.6}));

  app.fingers().drag({160, 200}, {100, 200}, 0.3);  // a drag takes the offer back
  app.wait();
  EXPECT_EQ(map->locateMeMode(), 0U);
  EXPECT_FALSE(map->updateHeadingAvailable());

  tapLocateMe();
  tapLocateMe();  // heading mode
  EXPECT_EQ(map->locateMeMode(), 3U);
  EXPECT_FALSE(map->sector()->isHidden());

  mapView->setZoom(13.5f);  // a zoom in heading mode keeps it
  app.wait();
  EXPECT_FALSE(map->sector()->isHidden());

  tapLocateMe();  // back to normal, centred again
  EXPECT_EQ(map->locateMeMode(), 0U);
  EXPECT_TRUE(map->sector()->isHidden());
  EXPECT_TRUE(near(mapView->centerCoordinate(), {69.6, 18.6}));
  EXPECT_EQ(position(), (std::vector<std::string>{"DOT_CIRCLE", "MAP_DOT"}));

  tapLocateMe();
  tapLocateMe();
  ASSERT_FALSE(map->sector()->isHidden());
  app.fingers().tap({160, 200});  // a single tap on the map leaves heading mode
  app.wait();
  EXPECT_TRUE(map->sector()->isHidden());
  EXPECT_EQ(map->locateMeMode(), 0U);
  EXPECT_EQ(mapView->frame(), map->view()->bounds());

  // So does a drag; once it is over the map has its own size again.
  tapLocateMe();
  tapLocateMe();
  ASSERT_FALSE(map->sector()->isHidden());
  ASSERT_NE(mapView->frame(), map->view()->bounds());
  app.fingers().drag({160, 200}, {100, 260}, 0.3);
  app.wait(2);
  EXPECT_TRUE(map->sector()->isHidden());
  EXPECT_EQ(mapView->frame(), map->view()->bounds());
  EXPECT_EQ(map->previousBbox(), mapView->latitudeLongitudeBoundingBox());
}

TEST_F(MapLocationTest, ARefusedPositionSendsTheMapToTheFixedPlaceUnlessSomethingIsSelected) {
  auto& manager = *map->locationManager();
  manager.locationManagerDidFailWithError(*manager.locationManager(),
                                          Error::make(std::string(kLocationErrorDomain), 1));
  app.wait();
  EXPECT_TRUE(near(mapView->centerCoordinate(), {61.4941, 8.8129}));

  mapView->setCenterCoordinate({69.7, 18.7});
  map->setSelectedPoi(maptest::object("t1", "Tur", 1, 69.7, 18.7));
  manager.locationManagerDidFailWithError(*manager.locationManager(),
                                          Error::make(std::string(kLocationErrorDomain), 1));
  app.wait();
  EXPECT_TRUE(near(mapView->centerCoordinate(), {69.7, 18.7}));
}

}  // namespace
