// What the map screen does as it comes on screen and goes: a place or an
// object handed over through "showMap" is centred, a saved trip's trail shows
// from the store without the service, the search opened from the map knows
// it, a map coming back follows the filter's switches, and a screen that went
// hears nothing more.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/CommonLocationManager.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/Storyboard.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

class MapAppearanceTest : public ::testing::Test {
 protected:
  /// The map scene with the selection handed over, pushed as "showMap" would.
  std::shared_ptr<ORXLayeredMapViewController> showMap(const std::shared_ptr<ORXCoreObject>& poi,
                                                       const std::shared_ptr<ORXLocation>& place) {
    auto map = std::dynamic_pointer_cast<ORXLayeredMapViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kMapScene));
    if (!map) return nullptr;
    ORXMapTarget& target = *map;
    target.setSelectedPoi(poi);
    target.setSelectedLocation(place);
    target.setIsSearchLocation(place != nullptr);
    app.navigation()->pushViewController(map, false);
    app.wait();
    return map;
  }
  bool runUntil(const std::function<bool()>& done) {
    return RunLoop::main().runUntil(
        [&] {
          app.wait(0.05);
          return done();
        },
        std::chrono::seconds(20));
  }
  static bool near(Coordinate a, Coordinate b) {
    return std::fabs(a.latitude - b.latitude) < 1e-6 && std::fabs(a.longitude - b.longitude) < 1e-6;
  }

  // Switches and saved objects stay in this test.
  testsupport::ScopedSandbox home;
  localservices::LocalServices services;
  LaunchedApp app{maptest::servicesOptions(services.start())};
};

TEST_F(MapAppearanceTest, ASavedTripsTrailShowsFromTheStoreWithTheServiceStopped) {
  const localservices::GuideObject& known = services.fixtures().objects().front();
  ASSERT_EQ(known.kind, "trip");
  auto trip = maptest::object(known.id, known.title, known.category, known.latitude, known.longitude);
  auto store = ORXAppDelegate::globalDatabaseRepository();
  ASSERT_TRUE(store->downloadObject(trip));
  ASSERT_TRUE(runUntil([&] { return store->trailForObjectId(known.id) != nullptr; }));

  services.stop();
  auto map = showMap(trip, nullptr);
  ASSERT_NE(map, nullptr);
  ASSERT_NE(map->selectedTrailAnnotation(), nullptr);
  EXPECT_EQ(map->selectedTrail()->locations().size(), known.trail.size());
  EXPECT_TRUE(map->mapIsUpdated());
  app.wait(1);
  EXPECT_TRUE(near(map->mapView()->centerCoordinate(), trip->coordinates()));

  // The service's failure is one alert, and the saved trail stays.
  ASSERT_TRUE(runUntil([] { return AlertPresenter::shared().visibleAlert() != nullptr; }));
  EXPECT_NE(map->selectedTrailAnnotation(), nullptr);
}

TEST_F(MapAppearanceTest, APlaceFromTheSearchIsCentredAndTheSearchOpenedFromTheMapKnowsIt) {
  auto place = std::make_shared<ORXLocation>();
  place->setName("Gjendebu");
  place->setLat(61.4834);
  place->setLon(8.6212);
  auto map = showMap(nullptr, place);
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(map->isSearchLocation());
  app.wait(1);
  EXPECT_TRUE(near(map->mapView()->centerCoordinate(), {61.4834, 8.6212}));
  EXPECT_FLOAT_EQ(map->mapView()->zoom(), 12.1f);

  map->performSegueWithIdentifier("showSearch", Value());
  app.wait();
  auto search = std::dynamic_pointer_cast<ORXSearchViewController>(app.navigation()->topViewController());
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(search->searchIsParent());
}

// The main map, then a map over it (as an object page opens one) whose filter
// switches the winter trails and the ski trips off and the compass on: back
// on the main map, its layers, compass and selection follow the switches.
TEST_F(MapAppearanceTest, AMapComingBackFollowsTheSwitchesAnotherMapChanged) {
  auto defaults = UserDefaults::standardUserDefaults();
  const auto setSwitch = [&](const char* key, bool on) { defaults->setInteger(on ? 1 : -1, key); };
  setSwitch("compassVisible", false);
  auto main = maptest::openMap(app);
  ASSERT_NE(main, nullptr);
  const auto mapView = main->mapView();
  ASSERT_EQ(mapView->tileSource(), main->onlineSummerAndWinterSource());
  ASSERT_TRUE(main->compassFrame()->isHidden());
  const auto isSkiTrip = [](long c) { return c == 2; };
  mapView->setZoom(10.5f);
  ASSERT_TRUE(runUntil([&] { return maptest::markerOf(*main, isSkiTrip) != nullptr; }));
  main->tapOnAnnotation(maptest::markerOf(*main, isSkiTrip), *mapView);
  ASSERT_TRUE(runUntil([&] { return maptest::countOnMap(*mapView, "PATH") == 1; }));

  auto other = showMap(nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  setSwitch("winterTripsVisible", false);
  setSwitch("skiTripVisible", false);
  setSwitch("compassVisible", true);
  other->dialogClosedWithAccept(*other->filterDialog(), true);
  ASSERT_EQ(other->mapView()->tileSource(), other->onlineSummerSource());
  // Covered, the main map hears no position; the one on top does.
  const Coordinate fix{61.49, 8.52};
  auto& manager = *other->locationManager();
  manager.locationManagerDidUpdateLocations(*manager.locationManager(), {Location(fix, 900, 30, -1, -1, -1, Date())});
  const auto dotsAtFix = [&](const KMMapView& view) {
    const auto all = view.annotations();
    return std::count_if(all.begin(), all.end(),
                         [&](const auto& a) { return a->title() == "MAP_DOT" && a->coordinate() == fix; });
  };
  EXPECT_EQ(dotsAtFix(*other->mapView()), 1);
  EXPECT_EQ(dotsAtFix(*mapView), 0);
  app.navigation()->popViewControllerAnimated(false);
  app.wait();
  ASSERT_EQ(app.navigation()->topViewController(), main);
  EXPECT_FLOAT_EQ(mapView->zoom(), 12.1f);  // every appearance starts there

  EXPECT_EQ(mapView->tileSource(), main->onlineSummerSource());
  EXPECT_FALSE(main->compassFrame()->isHidden());
  EXPECT_FALSE(main->compassNeedle()->isHidden());
  EXPECT_EQ(main->selectedPoi(), nullptr);
  EXPECT_TRUE(main->annotationView()->isHidden());
  EXPECT_EQ(maptest::countOnMap(*mapView, "PATH"), 0);
  EXPECT_EQ(maptest::countOnMap(*mapView, "BLACK-FRAME"), 0);
  EXPECT_EQ(maptest::markerOf(*main, isSkiTrip), nullptr);
}

TEST_F(MapAppearanceTest, AScreenThatWentHearsNoAnswerAndLeavesTheCounterBalanced) {
  const int64_t start = ORXAppDelegate::activityIndicatorCount();
  {
    auto map = showMap(nullptr, nullptr);
    ASSERT_NE(map, nullptr);
    map->mapView()->moveBy(Size{200, 0});
    map->fetchTrailDataForId(services.fixtures().objects().front().id);
    app.navigation()->popViewControllerAnimated(false);
    app.wait();
  }
  ASSERT_TRUE(runUntil([&] { return ORXAppDelegate::activityIndicatorCount() == start; }));
}

}  // namespace
