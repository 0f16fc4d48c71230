/*
 * Drives LocationManager through the shared LocationServices with scripted tracks, a virtual clock
 * and a delegate that writes its callbacks down as text. Typically a test authorises, starts a
 * manager, plays a track and moves the clock; readings that are due then reach the delegate during
 * turns of the main run loop, so nothing is seen until settle() or advance() has run. Because the
 * services are one shared object, the fixture resets them before and after each of its tests. The
 * last tests read tracks from GPX and check coordinate validity without playing anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

using namespace platform;

namespace {

const std::string kFixtures = std::filesystem::absolute("tests/fixtures/location").string();

// Course 90 and speed 1.5 are fixed so that a test can check them; the date passed here is
// replaced when the fix is played.
Location fix(double lat, double lon, double accuracy = 5, double altitude = 100, double vertical = 8) {
  return Location({lat, lon}, altitude, accuracy, vertical, 90, 1.5, Date());
}

// Records every callback as a line.
class Recorder : public LocationManagerDelegate {
 public:
  explicit Recorder(bool modernForm = true) : modern_(modernForm) {}

  void locationManagerDidUpdateLocations(LocationManager& m, const std::vector<Location>& locations) override {
    // The base class turns this callback into the older one with a new and an old location, so
    // forwarding to it lets a test see that form.
    if (!modern_) {
      LocationManagerDelegate::locationManagerDidUpdateLocations(m, locations);
      return;
    }
    for (const auto& l : locations) {
      fixes.push_back(l);
      events.push_back(format("fix %.4f", l.coordinate().latitude));
    }
  }
  void locationManagerDidUpdateToLocation(LocationManager&, const Location& n,
                                          const std::optional<Location>& o) override {
    fixes.push_back(n);
    events.push_back(format("to %.4f from %@", n.coordinate().latitude,
                            o ? format("%.4f", o->coordinate().latitude) : std::string("none")));
  }
  void locationManagerDidUpdateHeading(LocationManager&, const Heading& h) override {
    headings.push_back(h);
    events.push_back(format("heading %.1f/%.1f ±%.1f", h.magneticHeading, h.trueHeading, h.headingAccuracy));
  }
  void locationManagerDidFailWithError(LocationManager&, const ErrorPtr& e) override {
    events.push_back(format("error %@ %ld", e->domain(), e->code()));
  }
  // Written as the enum's number: 2 is Denied and 4 is AuthorizedWhenInUse in the expected lines.
  void locationManagerDidChangeAuthorizationStatus(LocationManager&, AuthorizationStatus s) override {
    events.push_back(format("status %d", static_cast<int>(s)));
  }
  bool locationManagerShouldDisplayHeadingCalibration(LocationManager&) override {
    events.push_back("calibration?");
    return showCalibration;
  }

  std::vector<std::string> events;
  std::vector<Location> fixes;
  std::vector<Heading> headings;
  bool showCalibration = true;

 private:
  bool modern_;
};

class LocationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { LocationServices::shared().reset(); }
  void TearDown() override {
    LocationServices::shared().reset();
    // The turns after the reset let callbacks already queued run here and not in the next test.
    settle();
  }
  static void settle() {
    // A callback may queue more work for a later turn, so several turns are run; a zero limit
    // keeps a turn from waiting when nothing is ready.
    for (int i = 0; i < 6; ++i) RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(0));
  }
  void advance(double seconds) {
    clock->advance(seconds);
    settle();
  }
  std::shared_ptr<LocationManager> manager(const std::shared_ptr<LocationManagerDelegate>& delegate) {
    auto m = std::make_shared<LocationManager>();
    m->setDelegate(delegate);
    return m;
  }
  static void authorise() {
    LocationServices::shared().setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    // Settled before a test makes its managers, so that their recorders do not start with a status
    // line.
    settle();
  }

  std::shared_ptr<VirtualClock> clock = VirtualClock::create();
};

// The steps stop just short of an entry and then reach it: 0.49 s gives nothing new, 0.50 the
// heading, 1.00 the second fix, 2.49 nothing and 2.50 the last fix.
TEST_F(LocationManagerTest, ScriptedTrackDeliversFixesAndHeadingsWhenTheyFallDue) {
  authorise();
  LocationTrack track;
  track.addFix(0, fix(61.50, 8.50, 8, 1100, 12));
  track.addHeading(0.5, Heading{87, 90, 10, {}});
  track.addFix(1, fix(61.51, 8.51, 20));
  track.addFix(2.5, fix(61.52, 8.52, 3));
  auto recorder = std::make_shared<Recorder>();
  auto m = manager(recorder);
  m->startUpdatingLocation();
  m->startUpdatingHeading();
  LocationServices::shared().playTrack(track, clock);
  const Date start = clock->date();

  settle();
  EXPECT_EQ(recorder->events, std::vector<std::string>{"fix 61.5000"});
  advance(0.49);
  EXPECT_EQ(recorder->events.size(), 1u);
  advance(0.01);
  advance(0.5);
  advance(1.49);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fix 61.5000", "heading 87.0/90.0 ±10.0", "fix 61.5100"}));
  advance(0.01);
  ASSERT_EQ(recorder->fixes.size(), 3u);
  EXPECT_EQ(LocationServices::shared().pendingEntries(), 0u);

  // Each fix keeps its accuracy and is stamped with the clock's date when it arrives.
  const double expectedSeconds[] = {0, 1, 2.5};
  const double expectedAccuracy[] = {8, 20, 3};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(recorder->fixes[i].timestamp().secondsSince(start), expectedSeconds[i], 1e-6) << i;
    EXPECT_EQ(recorder->fixes[i].horizontalAccuracy(), expectedAccuracy[i]) << i;
  }
  EXPECT_EQ(recorder->fixes[0].altitude(), 1100);
  EXPECT_EQ(recorder->fixes[0].verticalAccuracy(), 12);
  EXPECT_EQ(recorder->fixes[0].course(), 90);
  EXPECT_EQ(recorder->fixes[0].speed(), 1.5);
  EXPECT_NEAR(recorder->headings.at(0).timestamp.secondsSince(start), 0.5, 1e-6);
  EXPECT_EQ(m->location(), recorder->fixes.back());
  EXPECT_EQ(m->heading(), recorder->headings.back());

  // A manager started later gets the latest fix at once, and nothing after stopping.
  auto late = std::make_shared<Recorder>();
  auto m2 = manager(late);
  m2->startUpdatingLocation();
  settle();
  EXPECT_EQ(late->events, std::vector<std::string>{"fix 61.5200"});
  m->stopUpdatingLocation();
  track = LocationTrack();
  track.addFix(1, fix(61.6, 8.6));
  LocationServices::shared().playTrack(track, clock);
  advance(1);
  EXPECT_EQ(recorder->fixes.size(), 3u);
  // The 61.52 fix given at the start and the new 61.6; the stopped manager stays at three.
  EXPECT_EQ(late->fixes.size(), 2u);
}

TEST_F(LocationManagerTest, OlderFormHasNoOldLocationAtTheFirstFix) {
  authorise();
  LocationTrack track;
  track.addFix(0, fix(61.1, 8.1));
  track.addFix(1, fix(61.2, 8.2));
  // Passing false selects the older callback, whose old location is the fix delivered before, and
  // empty at the first.
  auto recorder = std::make_shared<Recorder>(false);
  auto m = manager(recorder);
  m->startUpdatingLocation();
  LocationServices::shared().playTrack(track, clock);
  advance(1);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"to 61.1000 from none", "to 61.2000 from 61.1000"}));
}

TEST_F(LocationManagerTest, AuthorisationRequestAnsweredOrLeftOpen) {
  LocationTrack track;
  track.addFix(0, fix(61.1, 8.1));
  // Played before anyone listens, so the entry at 0 is used up; the track is played again once
  // there is permission.
  LocationServices::shared().playTrack(track, clock);
  settle();

  // Unanswered: the status stays undetermined and nothing arrives.
  LocationServices::shared().setWhenInUseAnswer(std::nullopt);
  auto recorder = std::make_shared<Recorder>();
  auto m = manager(recorder);
  EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::NotDetermined);
  m->requestWhenInUseAuthorization();
  m->startUpdatingLocation();
  settle();
  EXPECT_TRUE(recorder->events.empty());
  // The fix already played is withheld too while permission is undetermined.
  EXPECT_FALSE(m->location());

  // Answered: every manager hears the new status; the waiting manager gets its fix.
  LocationServices::shared().setWhenInUseAnswer(AuthorizationStatus::AuthorizedWhenInUse);
  auto other = std::make_shared<Recorder>();
  auto m2 = manager(other);
  m->requestWhenInUseAuthorization();
  EXPECT_TRUE(recorder->events.empty());  // answered at a later turn
  settle();
  // Only the status: the fix from the first play is not sent on its own when permission arrives.
  EXPECT_EQ(recorder->events, std::vector<std::string>{"status 4"});
  EXPECT_EQ(other->events, std::vector<std::string>{"status 4"});
  LocationServices::shared().playTrack(track, clock);
  settle();
  EXPECT_EQ(recorder->events.back(), "fix 61.1000");

  // Revoked while updating: the status, then a denial (code 1); services off reads as denied.
  recorder->events.clear();
  LocationServices::shared().setAuthorizationStatus(AuthorizationStatus::Denied);
  settle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"status 2", "error kCLErrorDomain 1"}));
  EXPECT_EQ(other->events.back(), "status 2");  // not updating: no error
  EXPECT_FALSE(m->location());

  LocationServices::shared().setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
  LocationServices::shared().setEnabled(false);
  settle();
  EXPECT_FALSE(LocationManager::locationServicesEnabled());
  EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::Denied);
  recorder->events.clear();
  auto third = std::make_shared<Recorder>();
  // Made after the status change was delivered, so it hears just the denial that starting brings.
  auto m3 = manager(third);
  m3->startUpdatingLocation();
  settle();
  EXPECT_EQ(third->events, std::vector<std::string>{"error kCLErrorDomain 1"});
}

TEST_F(LocationManagerTest, DistanceAndHeadingFiltersAndHeadingOrientation) {
  authorise();
  LocationTrack track;
  track.addFix(0, fix(61.0, 8.0));
  track.addFix(1, fix(61.00005, 8.0));  // about 5.6 m on
  track.addFix(2, fix(61.0002, 8.0));   // about 22 m from the first
  track.addHeading(3, Heading{10, 12, 5, {}});
  track.addHeading(4, Heading{12.5, 14.5, 5, {}});  // 2.5 degrees on
  track.addHeading(5, Heading{20, 22, 5, {}});
  track.addHeading(6, Heading{-1, -1, 5, {}});  // an unknown true heading stays negative
  auto recorder = std::make_shared<Recorder>();
  auto m = manager(recorder);
  m->setDistanceFilter(10);
  m->setHeadingFilter(5);
  // LandscapeLeft adds 90: 10/12 is reported as 100/102 and 20/22 as 110/112, while the reading
  // 2.5 degrees on falls under the filter of 5. A magnetic -1 becomes 89, but the true -1 is a
  // marker and not an angle, so it is not turned.
  m->setHeadingOrientation(DeviceOrientation::LandscapeLeft);
  m->startUpdatingLocation();
  m->startUpdatingHeading();
  LocationServices::shared().playTrack(track, clock);
  // One step covers the whole track; the entries due within it still come in order of their times.
  advance(6);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fix 61.0000", "fix 61.0002", "heading 100.0/102.0 ±5.0",
                                                        "heading 110.0/112.0 ±5.0", "heading 89.0/-1.0 ±5.0"}));
}

TEST_F(LocationManagerTest, CalibrationDisplayIsAskedForShownAndDismissed) {
  authorise();
  LocationTrack track;
  // A negative accuracy marks a reading as uncalibrated. It is still delivered, after the delegate
  // has been asked whether to show the calibration display.
  track.addHeading(0, Heading{10, 10, -1, {}});
  track.addHeading(1, Heading{30, 30, -1, {}});
  track.addHeading(2, Heading{50, 50, 15, {}});
  track.addHeading(3, Heading{70, 70, -1, {}});
  auto recorder = std::make_shared<Recorder>();
  auto m = manager(recorder);
  m->startUpdatingHeading();
  LocationServices::shared().playTrack(track, clock);
  settle();
  EXPECT_TRUE(LocationServices::shared().isHeadingCalibrationDisplayed());
  advance(1);  // still shown: not asked again
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"calibration?", "heading 10.0/10.0 ±-1.0", "heading 30.0/30.0 ±-1.0"}));
  advance(1);  // a calibrated reading takes it away
  EXPECT_FALSE(LocationServices::shared().isHeadingCalibrationDisplayed());
  advance(1);
  EXPECT_TRUE(LocationServices::shared().isHeadingCalibrationDisplayed());
  m->dismissHeadingCalibrationDisplay();
  EXPECT_FALSE(LocationServices::shared().isHeadingCalibrationDisplayed());
}

TEST_F(LocationManagerTest, UnusableReadingsAreDroppedAndAManagerMayGoInItsOwnCallback) {
  authorise();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LocationTrack track;
  // These four are dropped in turn for a latitude that is not a number, a negative accuracy, a
  // latitude past 90 and an altitude that is not a number.
  track.addFix(0, fix(nan, 8.0));
  track.addFix(0, fix(61.0, 8.0, -1));
  track.addFix(0, fix(95.0, 8.0));
  track.addFix(0, Location({61.0, 8.0}, nan, 5, 5, 0, 0, Date()));
  track.addHeading(0, Heading{nan, 10, 5, {}});
  track.addFix(1, fix(61.3, 8.3));
  track.addFix(2, fix(61.4, 8.4));

  struct Leaving : Recorder {
    std::shared_ptr<LocationManager> manager;
    void locationManagerDidUpdateLocations(LocationManager& m, const std::vector<Location>& l) override {
      // Recorded first, because m may be gone once the reference is given up; nothing may use m
      // after the reset.
      Recorder::locationManagerDidUpdateLocations(m, l);
      manager.reset();  // the last reference goes inside the callback
    }
  };
  auto leaving = std::make_shared<Leaving>();
  // The field takes the only reference this test keeps, so resetting it in the callback can
  // destroy the manager while it is calling its delegate.
  leaving->manager = manager(leaving);
  leaving->manager->startUpdatingLocation();
  auto recorder = std::make_shared<Recorder>();
  auto m = manager(recorder);
  m->startUpdatingLocation();
  m->startUpdatingHeading();
  LogCapture log(false);
  LocationServices::shared().playTrack(track, clock);
  advance(2);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"fix 61.3000", "fix 61.4000"}));
  EXPECT_EQ(leaving->events, std::vector<std::string>{"fix 61.3000"});
  // Two managers are updating, yet four bad fixes give four messages: a reading is judged once and
  // not per manager.
  EXPECT_EQ(log.count("dropped a fix that is not usable"), 4u);
  EXPECT_EQ(log.count("dropped a heading"), 1u);
}

TEST_F(LocationManagerTest, GPXTrackPlaysAtItsRecordedTimes) {
  ErrorPtr error;
  LogCapture log(false);
  auto track = LocationTrack::fromGPXFile(kFixtures + "/besseggen.gpx", &error);
  ASSERT_TRUE(track) << (error ? error->description() : "");
  // The fixture holds a point that cannot be used; it is left out with a log line and the rest of
  // the file still loads.
  EXPECT_TRUE(log.contains("skipped a GPX point"));

  struct Expected {
    double seconds;
    bool heading;
    double a, b, c;  // fix: latitude, horizontal and vertical accuracy; heading: magnetic, true, accuracy
  };
  // A fix and a heading with the same time are separate entries, the fix first. A vertical
  // accuracy of -1 stands for a height whose accuracy is unknown.
  const Expected expected[] = {
      {0, false, 61.4941, 4, 6}, {0, true, 45, 45, 12},      {2.5, false, 61.4960, 5, 10},
      {2.5, true, 47, 50, 10},   {5, false, 61.4975, 5, -1}, {6, false, 61.4990, 5, -1},
  };
  // Must stop the test on a mismatch, because the loop indexes the entries by the expected count.
  ASSERT_EQ(track->entries().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = track->entries()[i];
    EXPECT_DOUBLE_EQ(e.seconds, expected[i].seconds) << i;
    if (expected[i].heading) {
      const Heading* h = std::get_if<Heading>(&e.reading);
      ASSERT_TRUE(h) << i;
      EXPECT_EQ(h->magneticHeading, expected[i].a) << i;
      EXPECT_EQ(h->trueHeading, expected[i].b) << i;
      EXPECT_EQ(h->headingAccuracy, expected[i].c) << i;
    } else {
      const Location* l = std::get_if<Location>(&e.reading);
      ASSERT_TRUE(l) << i;
      EXPECT_EQ(l->coordinate().latitude, expected[i].a) << i;
      EXPECT_EQ(l->horizontalAccuracy(), expected[i].b) << i;
      EXPECT_EQ(l->verticalAccuracy(), expected[i].c) << i;
    }
  }
  EXPECT_EQ(std::get<Location>(track->entries()[2].reading).altitude(), 1010.5);

  struct Case {
    const char* text;
    long code;
  };
  // Two ways of failing: text whose root is not gpx, even when it has a trkpt inside, and a gpx
  // document that leaves no usable point, here an empty segment or a latitude that is not a
  // number.
  const Case bad[] = {
      {"not xml at all", LocationTrack::kErrorNotGPX},
      {"<kml><trkpt lat='1' lon='2'/></kml>", LocationTrack::kErrorNotGPX},
      {"<gpx><trk><trkseg></trkseg></trk></gpx>", LocationTrack::kErrorNoPoints},
      {"<gpx><wpt lat='x' lon='2'/></gpx>", LocationTrack::kErrorNoPoints},
  };
  for (const auto& c : bad) {
    error.reset();
    EXPECT_FALSE(LocationTrack::fromGPX(Data::fromString(c.text), &error)) << c.text;
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->domain(), LocationTrack::kErrorDomain);
    EXPECT_EQ(error->code(), c.code) << c.text;
  }
  EXPECT_FALSE(LocationTrack::fromGPXFile(kFixtures + "/missing.gpx", &error));
}

TEST(LocationTest, ValidityOfCoordinates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(isValidCoordinate(kInvalidCoordinate));
  // The limits belong to the range: 90 and -180 are accepted, 90.0001 is not.
  EXPECT_TRUE(isValidCoordinate({90, -180}));
  EXPECT_FALSE(isValidCoordinate({90.0001, 0}));
  EXPECT_FALSE(isValidCoordinate({nan, 0}));
  EXPECT_FALSE(isValidCoordinate({0, nan}));
  // Left-out values default to -1, which marks them as unknown; 0 would be a real course or speed.
  const Location defaults(61, 8);
  EXPECT_EQ(defaults.verticalAccuracy(), -1);
  EXPECT_EQ(defaults.course(), -1);
  EXPECT_EQ(defaults.speed(), -1);
}

}  // namespace
