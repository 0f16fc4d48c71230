// The user's display on its own, over a host that writes down what it is
// asked: which annotations come and go, where the camera goes, how the map
// turns and what the delegate hears. No map view.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMarker.h"
#include "map/KMUserLocation.h"
#include "map/internal/KMUserLocationDisplay.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/core/Format.h"
#include "platform/location/LocationManager.h"
#include "platform/ui/Application.h"

namespace {

using platform::Coordinate;
using platform::Location;
using platform::Point;

/// A 320 × 480 view at zoom 12 whose centre is (0, 0) on the map, one point a
/// degree: the fix (1, 2) stands at (2, -1).
class RecordingHost : public KMUserLocationDisplay::Host {
 public:
  std::shared_ptr<KMMapView> mapView() override { return nullptr; }
  bool followsFixes() const override { return follows; }
  Point coordinateToPixel(Coordinate c) const override { return {160 + c.longitude, 240 - c.latitude}; }
  Point centreInView() const override { return {160, 240}; }
  platform::Rect bounds() const override { return {0, 0, 320, 480}; }
  float zoom() const override { return zoomLevel; }
  // Coordinates are rounded to whole degrees, which keeps the expected lines short and suits the
  // whole-degree fixes used with it.
  void centreOn(Coordinate c) override { log(platform::format("centre %.0f %.0f", c.latitude, c.longitude)); }
  // Logs the height and width of the box in degrees, not its corners, so that the expected text
  // depends on the accuracy alone and not on the place.
  void zoomToBox(Coordinate sw, Coordinate ne) override {
    log(platform::format("box %.5f %.5f", ne.latitude - sw.latitude, ne.longitude - sw.longitude));
  }
  void zoomInByFactor(float factor) override { log(platform::format("zoom in %.3f", factor)); }
  bool showsAnnotation(const std::shared_ptr<KMAnnotation>& a) const override {
    return std::find(shown.begin(), shown.end(), a) != shown.end();
  }
  void addAnnotation(const std::shared_ptr<KMAnnotation>& a) override {
    shown.push_back(a);
    log("add " + a->annotationType().value_or(""));
  }
  void removeAnnotation(const std::shared_ptr<KMAnnotation>& a) override {
    std::erase(shown, a);
    log("remove " + a->annotationType().value_or(""));
  }
  void orderAnnotations() override { log("order"); }
  platform::Transform3D annotationTransform() const override { return {}; }
  void turnMap(const platform::AffineTransform& map, const platform::Transform3D&, double compassAlpha,
               bool placeAnnotations) override {
    // The angle is read back from the matrix: a rotation has its cosine in a and its sine in b, so
    // a turn by -90 degrees gives atan2(-1, 0) and logs -90, while the identity logs 0.
    log(platform::format("turn %.0f compass %.0f%s", std::atan2(map.b, map.a) * 180 / M_PI, compassAlpha,
                         placeAnnotations ? " place" : ""));
  }
  void insertHeadingView(const std::shared_ptr<platform::ImageView>&) override { log("cone"); }
  platform::Color tintColor() const override { return platform::Color{0, 0.5f, 1, 1}; }
  long tintAdjustmentMode() const override { return 0; }
  void willStartLocatingUser() override { log("start"); }
  void didStopLocatingUser() override { log("stop"); }
  void didUpdateUserLocation(const std::shared_ptr<KMUserLocation>&) override { log("update"); }
  void didFailToLocateUser(const platform::ErrorPtr& e) override { log(platform::format("fail %ld", e->code())); }
  void didChangeUserTrackingMode(uint64_t mode, bool) override {
    log(platform::format("mode %llu", static_cast<unsigned long long>(mode)));
  }

  void log(std::string line) { events.push_back(std::move(line)); }
  // Hands over the lines so far and leaves the list empty, so each check sees just what happened
  // since the one before.
  std::vector<std::string> take() { return std::exchange(events, {}); }

  bool follows = true;
  float zoomLevel = 12;
  // Kept by the add and remove calls and read back by showsAnnotation, which compares pointers and
  // not coordinates.
  std::vector<std::shared_ptr<KMAnnotation>> shown;
  std::vector<std::string> events;
};

// Only the place and the horizontal accuracy matter here; a negative accuracy marks a fix whose
// position is not valid.
Location fix(double latitude, double longitude, double accuracy) {
  return Location({latitude, longitude}, 0, accuracy, -1, -1, -1, {});
}

// The location services and the application are shared by the whole process, so they are reset
// before each test and the services again after it.
class UserLocationDisplayTest : public maptest::MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    platform::LocationServices::shared().reset();
    platform::Application::sharedApplication()->reset();
  }
  void TearDown() override {
    // Switched off while the host and the services are still there, before the reset below.
    display.setShowsUserLocation(false);
    platform::LocationServices::shared().reset();
    MapViewTest::TearDown();
  }

  RecordingHost host;
  // Declared after the host it refers to, so it is built later and destroyed earlier.
  KMUserLocationDisplay display{host};
};

using Lines = std::vector<std::string>;

TEST_F(UserLocationDisplayTest, TheFirstFixBringsCircleHaloAndDotAndLaterOnesMoveThem) {
  display.setShowsUserLocation(true);
  EXPECT_EQ(host.take(), Lines{"start"});
  ASSERT_NE(display.locationManager(), nullptr);
  EXPECT_EQ(display.userLocationAnnotation(), nullptr);  // not before a fix

  display.didUpdateToLocation(fix(1, 2, 30), std::nullopt);
  EXPECT_EQ(host.take(), (Lines{"update", "add KMAccuracyCircleAnnotation", "add KMTrackingHaloAnnotation",
                                "add KMUserLocationAnnotation"}));
  EXPECT_EQ(display.userLocationAnnotation(), display.userLocation());
  EXPECT_TRUE(display.isUserLocationVisible());
  // A poor fix shows the circle, not the halo.
  ASSERT_NE(display.accuracyCircleLayer(), nullptr);
  EXPECT_FALSE(display.accuracyCircleLayer()->isHidden());
  EXPECT_DOUBLE_EQ(display.accuracyCircleLayer()->radiusInMeters(), 30);
  ASSERT_NE(display.trackingHaloLayer(), nullptr);
  EXPECT_TRUE(display.trackingHaloLayer()->isHidden());

  // A good fix elsewhere moves them; nothing is added twice.
  display.didUpdateToLocation(fix(1.5, 2, 5), fix(1, 2, 30));
  // No "add" line may appear here: the annotations of the first fix are kept and moved, and the
  // change from 30 to 5 metres only swaps which of the two layers is hidden.
  EXPECT_EQ(host.take(), Lines{"update"});
  EXPECT_DOUBLE_EQ(display.trackingHaloAnnotation()->coordinate().latitude, 1.5);
  EXPECT_TRUE(display.accuracyCircleLayer()->isHidden());
  EXPECT_FALSE(display.trackingHaloLayer()->isHidden());

  // Switched off: the three leave the map.
  display.setShowsUserLocation(false);
  EXPECT_EQ(host.take(), (Lines{"stop", "remove KMTrackingHaloAnnotation", "remove KMAccuracyCircleAnnotation",
                                "remove KMUserLocationAnnotation"}));
  EXPECT_EQ(display.userLocation(), nullptr);
  EXPECT_EQ(display.locationManager(), nullptr);
}

TEST_F(UserLocationDisplayTest, FixesThatCannotBeShownAreDropped) {
  display.setShowsUserLocation(true);
  host.take();
  host.follows = false;  // a map not set up, or dragged
  display.didUpdateToLocation(fix(1, 2, 5), std::nullopt);
  host.follows = true;
  for (const Location& bad : {fix(1, 2, -1), fix(1, 2, NAN), fix(1, 2, INFINITY), fix(91, 2, 5)})
    display.didUpdateToLocation(bad, std::nullopt);
  // Here the new fix is good and the previous one is at fault: its accuracy of -1 is enough to
  // drop the pair.
  display.didUpdateToLocation(fix(1, 2, 5), fix(1, 1, -1));  // the previous one had no accuracy
  EXPECT_TRUE(host.take().empty());
  // The user location itself exists from the switch-on; what it lacks is a stored fix.
  EXPECT_FALSE(display.userLocation()->location());
}

TEST_F(UserLocationDisplayTest, TrackingFollowsTheFixByCentringOrByFittingTheAccuracy) {
  struct Case {
    float zoom;
    // At 9.4 the box reaches 30 / 110000 × 1.2 = 0.000327 degrees to each side, so it spans
    // 0.00065 both ways, with no widening of the longitude for the latitude. At 10 and 12 the map
    // is just centred.
    const char* expected;
  } cases[] = {{12, "centre 1 2"}, {10, "centre 1 2"}, {9.4f, "box 0.00065 0.00065"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    host.zoomLevel = c.zoom;
    display.setShowsUserLocation(true);
    display.didUpdateToLocation(fix(1, 2, 30), std::nullopt);
    // Clears the lines of the switch-on and the fix, so that a centring found below must come from
    // the change of mode.
    host.take();
    display.setUserTrackingMode(KMUserLocationDisplay::kFollow, false);
    // The last fix is taken again in the new mode; the map follows it.
    const Lines events = host.take();
    EXPECT_NE(std::find(events.begin(), events.end(), c.expected), events.end());
    // The mode is told last, after the map has been sent to the fix.
    EXPECT_EQ(events.back(), "mode 1");
    // Switching off has to end the tracking too: the next case expects "mode 1" again from the
    // same display.
    display.setShowsUserLocation(false);
    host.take();
  }
}

TEST_F(UserLocationDisplayTest, HeadingModeTurnsTheMapAndFallsBackAsTheMapZooms) {
  // Without a valid coordinate heading mode gives none (told even so).
  display.setShowsUserLocation(true);
  // The display is on but has had no fix. Setting a coordinate that is not a number makes the
  // check for heading mode fail.
  display.userLocation()->setCoordinate({NAN, NAN});
  host.take();
  display.setUserTrackingMode(KMUserLocationDisplay::kFollowWithHeading, false);
  EXPECT_EQ(display.userTrackingMode(), KMUserLocationDisplay::kNone);
  EXPECT_EQ(host.take(), (Lines{"turn 0 compass 0", "mode 0"}));

  display.didUpdateToLocation(fix(1, 2, 5), std::nullopt);
  // Set below the mode's least zoom of 3, so that entering has to zoom in. One level doubles the
  // scale: 2 to the power 3 - 2 is the factor 2.000 expected below.
  host.zoomLevel = 2;
  host.take();
  display.setUserTrackingMode(KMUserLocationDisplay::kFollowWithHeading, false);
  EXPECT_EQ(display.userTrackingMode(), KMUserLocationDisplay::kFollowWithHeading);
  Lines events = host.take();
  EXPECT_EQ(events[0], "cone");
  EXPECT_EQ(events[1], "zoom in 2.000");  // up to zoom 3
  ASSERT_NE(display.userHeadingTrackingView(), nullptr);

  // A heading turns the map against it, the compass shown and the annotations placed.
  display.didUpdateHeading(platform::Heading{90, 90, 5, {}});
  EXPECT_EQ(host.take(), (Lines{"update", "turn -90 compass 1 place"}));

  // The zoom that enters the mode passes below 3; a later one below 3 falls back.
  display.mapZoomedTo(2.5f);
  EXPECT_EQ(display.userTrackingMode(), KMUserLocationDisplay::kFollowWithHeading);
  // Arriving at 3 completes the zoom that entered the mode. From then on the same 2.5 that was let
  // through above counts as leaving it.
  display.mapZoomedTo(3);
  display.mapZoomedTo(2.5f);
  EXPECT_EQ(display.userTrackingMode(), KMUserLocationDisplay::kFollow);
  EXPECT_EQ(display.userHeadingTrackingView(), nullptr);
  EXPECT_EQ(host.take().back(), "mode 1");
  // A zoom by the user ends tracking.
  display.mapZoomedByUser();
  EXPECT_EQ(display.userTrackingMode(), KMUserLocationDisplay::kNone);
}

TEST_F(UserLocationDisplayTest, ADenialSwitchesEverythingOffAndIsTold) {
  display.setShowsUserLocation(true);
  display.setUserTrackingMode(KMUserLocationDisplay::kFollow, false);
  host.take();
  // Code 0 says that the position is unknown for now and code 1 that the user refused access. Only
  // the refusal switches the display off.
  display.didFailWithError(platform::Error::make("kCLErrorDomain", 0, "unknown"));
  EXPECT_TRUE(display.showsUserLocation());
  display.didFailWithError(platform::Error::make("kCLErrorDomain", 1, "denied"));
  EXPECT_FALSE(display.showsUserLocation());
  // Nothing was taken between the two errors, so the list also shows that the first reached the
  // host in silence. For the second, tracking ends first, then the display stops, and the failure
  // is told once everything is off.
  EXPECT_EQ(host.take(), (Lines{"turn 0 compass 0", "mode 0", "stop", "fail 1"}));
}

}  // namespace
