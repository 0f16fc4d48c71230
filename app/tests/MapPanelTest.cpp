// The map screen's taps and panel: the position texts (checked against
// GeoConvert), the zoom snap, a tapped trip with its trail and panel, then a
// cabin, the panel opening the object's page, a selection the filter leaves
// out, and the own position's panel.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/map/ORXLayeredMapViewController.h"
#include "app/map/ORXMapAnnotationView.h"
#include "app/screens/CommonLocationManager.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "map/KMAnnotation.h"
#include "platform/core/Format.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/UserDefaults.h"
#include "platform/text/Unicode.h"
#include "testsupport/Command.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

TEST(MapPanelText, PositionsInDegreesMinutesAndSecondsAsGeoConvertWritesThem) {
  // A grid over both hemispheres, with values just under a whole degree.
  std::vector<Coordinate> points = {{59.5, 10.25}, {59.99999, 10.999999}, {-33.99999, -151.00001},
                                    {0, 0},        {-0.5, 179.99999},     {89.9999999, -0.0000001}};
  // Multiples of the golden ratio's fraction spread the points without a regular pattern.
  // Latitudes start from -90 and longitudes from -180, and the added 1e-7 moves the first point
  // off the pole and the date line.
  for (int i = 0; i < 60; ++i) {
    const double t = i * 0.618033988749;
    points.push_back({std::fmod(t * 37.3, 180) - 90 + 1e-7, std::fmod(t * 113.7, 360) - 180 + 1e-7});
  }
  std::string input;
  // Nine decimals keep the smallest offsets in the list, 1e-7, from being lost on the way through
  // text.
  for (const auto& p : points) input += format("%.9f %.9f\n", p.latitude, p.longitude);
  const auto [out, status] = testsupport::runCommand("GeoConvert -d -p -1", input);
  // Stops here if the tool is missing or fails, before its output is read.
  ASSERT_EQ(status, 0);
  std::istringstream lines(out);
  for (const auto& p : points) {
    std::string lat, lon;
    // The tool writes one line for each point in the order of the input, so both lists are walked
    // together.
    ASSERT_TRUE(static_cast<bool>(lines >> lat >> lon));
    // 59d30'00"N -> 59° 30' 0" N
    const auto ours = [](const std::string& dms) {
      int d = 0, m = 0, s = 0;
      char mark = 0, minute = 0, second = 0, hemisphere = 0;
      std::istringstream parts(dms);
      // Reading the parts as integers drops the leading zeros, so "00" becomes 0. This is an
      // EXPECT because an ASSERT cannot be used in a function that returns a value.
      EXPECT_TRUE(static_cast<bool>(parts >> d >> mark >> m >> minute >> s >> second >> hemisphere)) << dms;
      return format("%d° %d' %d\" %@", d, m, s, std::string(1, hemisphere));
    };
    EXPECT_EQ(ORXMapAnnotationView::positionText(p, 12), ours(lat) + ", " + ours(lon) + " (+/- 12 meter)")
        << p.latitude << " " << p.longitude;
  }
  EXPECT_EQ(ORXMapAnnotationView::positionText({59.5, 10.25}, 12), "59° 30' 0\" N, 10° 15' 0\" E (+/- 12 meter)");
  // A negative accuracy is written as 0. The numbers are rounded: 1100.4 becomes 1100 and 7.6
  // becomes 8.
  EXPECT_EQ(ORXMapAnnotationView::altitudeText(1100.4, -1), "1100 meter over havet (+/- 0 meter)");
  EXPECT_EQ(ORXMapAnnotationView::altitudeText(12, 7.6), "12 meter over havet (+/- 8 meter)");
}

// Runs against the local services, so objects and trails arrive through real requests and the
// tests must wait for them.
class MapPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map = maptest::openMap(app);
    ASSERT_NE(map, nullptr);
    mapView = map->mapView();
    // The first objects come some time after the screen opens; without this wait a test could look
    // for a marker on an empty map.
    ASSERT_TRUE(runUntil([this] { return !map->poiAnnotationsOnMap().empty(); }));
  }
  // Runs the main loop until the condition holds, for at most 20 seconds. The application gets a
  // short turn before each check, so the condition is not judged on the state at the moment of the
  // call.
  bool runUntil(const std::function<bool()>& done) {
    return RunLoop::main().runUntil(
        [&] {
          app.wait(0.05);
          return done();
        },
        std::chrono::seconds(20));
  }
  /// The marker of the first object answered whose category passes the test.
  std::shared_ptr<KMAnnotation> marker(const std::function<bool(long)>& category) const {
    return maptest::markerOf(*map, category);
  }
  long frames() const {
    const auto all = map->poiAnnotationsOnMap();
    return std::count_if(all.begin(), all.end(), [](const auto& a) { return a->title() == "BLACK-FRAME"; });
  }

  // Switches and saved objects stay in this test.
  testsupport::ScopedSandbox home;
  // Declared before the application, whose options come from services.start(), and therefore
  // destroyed after it.
  localservices::LocalServices services;
  LaunchedApp app{maptest::servicesOptions(services.start())};
  std::shared_ptr<ORXLayeredMapViewController> map;
  std::shared_ptr<KMMapView> mapView;
};

// Only a narrow band below 12 and 13 is moved, to 0.1 above the whole number: 11.99 becomes 12.1,
// while 11.98 and 13 itself stay.
TEST_F(MapPanelTest, ZoomsJustUnderTwelveAndThirteenSnapUp) {
  const struct {
    float zoom, after;
  } cases[] = {{11.99f, 12.1f}, {12.5f, 12.5f}, {12.99f, 13.1f}, {11.98f, 11.98f}, {13, 13}, {11.5f, 11.5f}};
  for (const auto& c : cases) {
    mapView->setZoom(c.zoom);
    // Gives a correction made after setZoom has returned time to take effect.
    app.wait();
    EXPECT_FLOAT_EQ(mapView->zoom(), c.after) << c.zoom;
  }
}

// A marker's title is its object's id, which is how a tap finds the object; the name shown in the
// panel comes from the object.
TEST_F(MapPanelTest, ATappedTripShowsItsPanelAndTrailAndATappedCabinTakesTheTrailAway) {
  const auto isCabin = [](long c) { return c >= 1000; };
  UserDefaults::standardUserDefaults()->setInteger(1, "cabinVisible");
  mapView->setZoom(9.5f);  // wide enough for trips and cabins
  // The switch and the zoom only take effect on the markers with a later redraw, so the test waits
  // for a cabin before it picks both markers.
  ASSERT_TRUE(runUntil([&] { return marker(isCabin) != nullptr; }));
  auto trip = marker([](long c) { return c >= 1 && c <= 6; });
  // Held across the tap on the trip. Even if a redraw replaces the marker, this one still carries
  // the id that the second tap needs.
  auto cabin = marker(isCabin);
  ASSERT_NE(trip, nullptr);

  map->tapOnAnnotation(trip, *mapView);
  const auto& panel = map->annotationView();
  ASSERT_EQ(map->selectedPoi()->objectId(), trip->title());
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(panel->titleLabel()->text(), uppercase(map->selectedPoi()->title().value_or("")));
  EXPECT_FALSE(panel->disclosureIcon()->isHidden());
  EXPECT_FALSE(panel->infoLabel()->isHidden());
  EXPECT_EQ(panel->infoLabel()->text(), map->selectedPoi()->lengthAsString());
  // The subtitle starts 6 points after the end of the length text. For a cabin, which has no
  // length, it goes back to the fixed kSubtitleX.
  EXPECT_DOUBLE_EQ(panel->subtitleLabel()->frame().origin.x,
                   panel->infoLabel()->frame().origin.x + panel->infoLabel()->frame().size.width + 6);
  EXPECT_EQ(frames(), 1);
  // The trail is fetched after the tap, so it is waited for, unlike the panel and the frame.
  ASSERT_TRUE(runUntil([this] { return map->selectedTrailAnnotation() != nullptr; }));
  EXPECT_EQ(map->selectedTrail()->objectId(), trip->title());

  map->tapOnAnnotation(cabin, *mapView);
  EXPECT_EQ(map->selectedPoi()->objectId(), cabin->title());
  EXPECT_EQ(frames(), 1);
  const auto all = mapView->annotations();
  // Counted without waiting: the tap itself must take the trail away.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& a) { return a->title() == "PATH"; }), 0);
  EXPECT_TRUE(panel->infoLabel()->isHidden());
  EXPECT_EQ(panel->subtitleLabel()->frame().origin.x, ORXMapAnnotationView::kSubtitleX);
  EXPECT_EQ(panel->subtitleLabelEx()->text(), map->selectedPoi()->categoryAsString());

  // The panel opens the cabin's page.
  panel->viewClicked();
  app.wait();
  auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(app.navigation()->topViewController());
  ASSERT_NE(page, nullptr);
  // The page gets the selected object itself, not a copy.
  EXPECT_EQ(page->poi(), map->selectedPoi());
  EXPECT_TRUE(page->mapIsParent());
}

// Each row selects a ski trip, turns one switch off and checks that selection, panel, frame and
// trail stay or go together. Only the last row loses them: there the trip's own switch is off and
// its category is not set as always shown.
TEST_F(MapPanelTest, FilteringOutTheSelectionDeselectsItAndTakesItsPanelAndTrailAway) {
  const auto isSkiTrip = [](long c) { return c == 2; };
  mapView->setZoom(10.5f);
  ASSERT_TRUE(runUntil([&] { return marker(isSkiTrip) != nullptr; }));
  const auto setSwitch = [](const char* key, bool on) {
    UserDefaults::standardUserDefaults()->setInteger(on ? 1 : -1, key);
  };
  const struct {
    const char* off;
    std::optional<long> always;
    bool kept;
  } cases[] = {
      {"footTripVisible", std::nullopt, true},  // another kind
      {"cabinVisible", std::nullopt, true},
      {"skiTripVisible", 2, true},  // always shown, as from its page
      {"skiTripVisible", std::nullopt, false},
  };
  const auto& panel = map->annotationView();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.off) + (c.always ? " always shown" : ""));
    // Undoes the switch that the row before turned off, so that the ski trip is on the map again
    // to be tapped.
    for (const char* key : {"footTripVisible", "cabinVisible", "skiTripVisible"}) setSwitch(key, true);
    map->setAlwaysShowCategory(c.always);
    map->dialogClosedWithAccept(*map->filterDialog(), true);
    // Looked up after the filter was applied, which may have replaced the markers.
    const auto trip = marker(isSkiTrip);
    ASSERT_NE(trip, nullptr);
    map->tapOnAnnotation(trip, *mapView);
    // The trail must have arrived before the switch goes off, or finding none afterwards would
    // prove nothing.
    ASSERT_TRUE(runUntil([this] { return maptest::countOnMap(*mapView, "PATH") == 1; }));
    ASSERT_FALSE(panel->isHidden());

    setSwitch(c.off, false);
    // Writing the switch only changes the stored value; accepting the dialog is what applies it to
    // the map and the selection.
    map->dialogClosedWithAccept(*map->filterDialog(), true);
    EXPECT_EQ(map->selectedPoi() != nullptr, c.kept);
    EXPECT_EQ(panel->isHidden(), !c.kept);
    EXPECT_EQ(maptest::countOnMap(*mapView, "PATH"), c.kept ? 1 : 0);
    EXPECT_EQ(frames(), c.kept ? 1 : 0);
    EXPECT_EQ(map->selectedTrail() != nullptr, c.kept);
    // A tap on empty map leaves no trail either.
    map->singleTapOnMap(*mapView, {160, 240});
    // In the rows that keep the selection the trail survives the tap; in the last row the tap must
    // not bring it back.
    EXPECT_EQ(maptest::countOnMap(*mapView, "PATH"), c.kept ? 1 : 0);
  }
}

// The location is handed straight to the manager's callback. Its altitude is 812, its horizontal
// accuracy 12, and the vertical accuracy of -1 appears in the panel as 0.
TEST_F(MapPanelTest, TheOwnPositionsPanelShowsWhereAndHowHighAndOpensNothing) {
  auto& manager = *map->locationManager();
  manager.locationManagerDidUpdateLocations(*manager.locationManager(),
                                            {Location({59.5, 10.25}, 812, 12, -1, -1, -1, Date())});
  std::shared_ptr<KMAnnotation> dot;
  for (const auto& a : mapView->annotations())
    if (a->title() == "MAP_DOT") dot = a;
  ASSERT_NE(dot, nullptr);
  map->tapOnAnnotation(dot, *mapView);
  const auto& panel = map->annotationView();
  EXPECT_FALSE(panel->isHidden());
  EXPECT_EQ(panel->titleLabel()->superview().get(), panel.get());
  EXPECT_EQ(panel->titleLabel()->text(), "59° 30' 0\" N, 10° 15' 0\" E (+/- 12 meter)");
  EXPECT_EQ(panel->locationLabel()->text(), "812 meter over havet (+/- 0 meter)");
  EXPECT_TRUE(panel->disclosureIcon()->isHidden());
  EXPECT_TRUE(panel->typeIcon()->isHidden());
  const auto top = app.navigation()->topViewController();
  panel->viewClicked();
  app.wait();
  // The same controller must still be on top after the click, for there is no object whose page
  // could open.
  EXPECT_EQ(app.navigation()->topViewController(), top);

  // The circle, a frame or the trail: the panel goes.
  for (const auto& a : mapView->annotations())
    if (a->title() == "DOT_CIRCLE") map->tapOnAnnotation(a, *mapView);
  // Also fails if the map has no circle, since then nothing was tapped and the panel is still
  // showing.
  EXPECT_TRUE(panel->isHidden());
}

}  // namespace
