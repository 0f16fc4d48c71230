// The map view's display of the user's position and heading, its tracking
// modes, the user-location annotation and the tracking button.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMarker.h"
#include "map/KMUserLocation.h"
#include "map/KMUserTrackingBarButtonItem.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/layers/ShapeLayer.h"
#include "platform/location/LocationManager.h"
#include "platform/location/LocationTrack.h"
#include "platform/ui/Application.h"
#include "testsupport/graphics/ImageComparison.h"

using maptest::MapViewTest;
using maptest::PaintedSource;
using platform::Coordinate;
using platform::Heading;
using platform::Location;
using platform::LocationServices;
using platform::Point;
using platform::Rect;

namespace {

/// Hears the user-location callbacks, one line each.
class UserDelegate : public KMMapViewDelegate {
 public:
  // Names the callbacks the map may use. The question for a layer is offered only while the layer
  // flag is set, so the tests set that flag before they hand the delegate to the map.
  bool implements(Callback c) const override {
    return c == Callback::WillStartLocatingUser || c == Callback::DidStopLocatingUser ||
           c == Callback::DidUpdateUserLocation || c == Callback::DidFailToLocateUser ||
           c == Callback::DidChangeUserTrackingMode || (layer && c == Callback::LayerForAnnotation);
  }
  void mapViewWillStartLocatingUser(KMMapView&) override { events.push_back("start"); }
  void mapViewDidStopLocatingUser(KMMapView&) override { events.push_back("stop"); }
  // The latitude in the line tells one fix from another; a bare "update" stands for a user
  // location without a stored fix.
  void mapViewDidUpdateUserLocation(KMMapView& map, const std::shared_ptr<KMUserLocation>& user) override {
    events.push_back(user->location() ? platform::format("update %.4f", user->location()->coordinate().latitude)
                                      : std::string("update"));
    // Calls back into the map from within its own notification. The line is pushed before this, so
    // "update" comes ahead of the "stop" it causes.
    if (switchOffOnUpdate) map.setShowsUserLocation(false);
  }
  void mapViewDidFailToLocateUserWithError(KMMapView&, const platform::ErrorPtr& e) override {
    events.push_back(platform::format("fail %ld", e->code()));
  }
  void mapViewDidChangeUserTrackingMode(KMMapView&, uint64_t mode, bool) override {
    events.push_back(platform::format("mode %llu", static_cast<unsigned long long>(mode)));
  }
  // Counts the questions as well as answering them. With customLayer left null the answer is nil,
  // and the map has to fall back on its default dot.
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr&) override {
    ++layerQuestions;
    return customLayer;
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
  bool switchOffOnUpdate = false;
  bool layer = false;
  int layerQuestions = 0;
  std::shared_ptr<KMMapLayer> customLayer;
};

Location fix(double latitude, double longitude, double accuracy) {
  return Location({latitude, longitude}, 0, accuracy, -1, -1, -1, {});
}

// Reads the presentation layer, which holds the value in the midst of an animation; the model
// layer would not show it. For a plain scale m11 is the horizontal factor.
double scaleOf(const platform::LayerPtr& layer) { return layer->presentationLayer()->transform().m11; }

class UserLocationTest : public MapViewTest {
 protected:
  // The services and the application are shared by the process, so what one test sets there would
  // reach the next without these resets. The delegate is new for each test.
  void SetUp() override {
    MapViewTest::SetUp();
    LocationServices::shared().reset();
    platform::Application::sharedApplication()->reset();
    delegate = std::make_shared<UserDelegate>();
  }
  void TearDown() override {
    LocationServices::shared().reset();
    MapViewTest::TearDown();
  }

  // The view is 320 by 480 points, so its centre is (160, 240), the point at which later tests
  // expect a followed user. The delegate is attached last; flags on it that decide which callbacks
  // it offers must be set before this call.
  std::shared_ptr<KMMapView> tromsoMap(float zoom = 14) {
    auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {69.64, 18.96}, zoom, 18, 0);
    map->setZoom(zoom);
    map->setDelegate(delegate);
    return map;
  }
  // Plays the recorded walk on the test's clock, so fixes arrive as the waits move it on and not
  // in real time. A failed ASSERT leaves this helper only; the calling test goes on.
  void playWalk() {
    auto track = platform::LocationTrack::fromGPXFile("tests/fixtures/location/tromso-walk.gpx");
    ASSERT_TRUE(track);
    LocationServices::shared().playTrack(*track, clock);
  }

  std::shared_ptr<UserDelegate> delegate;
};

TEST_F(UserLocationTest, AWalkOnTheClockDrawsCircleHaloAndDot) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  ASSERT_NE(map->locationManager(), nullptr);
  EXPECT_EQ(map->locationManager()->headingFilter(), 5);
  ASSERT_NE(map->userLocation(), nullptr);
  // The user location exists as soon as the display is on, but with an invalid coordinate. The
  // circle and halo wait for the first fix that can be shown.
  EXPECT_FALSE(platform::isValidCoordinate(map->userLocation()->coordinate()));
  EXPECT_EQ(map->accuracyCircleAnnotation(), nullptr);
  playWalk();
  fingers->wait(0.01);
  // The first fix (5 m): circle, halo and dot; the halo shows, the circle breathes hidden.
  ASSERT_NE(map->accuracyCircleAnnotation(), nullptr);
  ASSERT_NE(map->trackingHaloAnnotation(), nullptr);
  EXPECT_EQ(map->accuracyCircleAnnotation()->annotationType(), "KMAccuracyCircleAnnotation");
  EXPECT_EQ(map->trackingHaloAnnotation()->annotationType(), "KMTrackingHaloAnnotation");
  for (const auto& a : {map->accuracyCircleAnnotation(), map->trackingHaloAnnotation()}) {
    EXPECT_FALSE(a->isEnabled());
    EXPECT_FALSE(a->clusteringEnabled());
    EXPECT_TRUE(a->isUserLocationAnnotation());
    EXPECT_FALSE(a->title());
  }
  // The layers are held here for the rest of the test, so that they can still be asked about after
  // the map has let go of them.
  const auto circle = map->accuracyCircleLayer();
  const auto halo = map->trackingHaloLayer();
  EXPECT_TRUE(circle->isHidden());
  EXPECT_FALSE(halo->isHidden());
  EXPECT_EQ(circle->superlayer(), map->overlayView()->layer());
  ASSERT_NE(circle->animationForKey("animateScale"), nullptr);
  EXPECT_NE(halo->animationForKey("animateScale"), nullptr);
  EXPECT_NE(halo->animationForKey("animateOpacity"), nullptr);
  EXPECT_NEAR(scaleOf(circle), 1.2, 0.01);
  // The scale swings from 1.2 to 0.8 in 0.75 seconds. Half way through it should be near 1, and
  // the wide band leaves room for the easing; after the second half it must have reached 0.8.
  fingers->wait(0.375);
  EXPECT_GT(scaleOf(circle), 0.85);
  EXPECT_LT(scaleOf(circle), 1.15);
  fingers->wait(0.375);
  EXPECT_NEAR(scaleOf(circle), 0.8, 0.01);
  const Point dot = map->coordinateToPixel({69.6390, 18.9600});
  EXPECT_NEAR(circle->position().x, dot.x, 1e-6);
  EXPECT_NEAR(halo->position().y, dot.y, 1e-6);
  EXPECT_EQ(map->userLocation()->location()->coordinate(), (Coordinate{69.6390, 18.9600}));

  // The second (10 m): the breathing stops; still the halo.
  fingers->wait(0.3);
  EXPECT_EQ(circle->animationForKey("animateScale"), nullptr);
  EXPECT_TRUE(circle->isHidden());
  EXPECT_FALSE(halo->isHidden());
  // The third (10.5 m): the circle instead.
  fingers->wait(1);
  EXPECT_FALSE(circle->isHidden());
  EXPECT_TRUE(halo->isHidden());
  // A circle of the accuracy in metres, stretched by the latitude as the map is.
  const auto diameter = [&](double metres) {
    const double latitude = map->userLocation()->coordinate().latitude;
    return 2 * metres / std::cos(latitude * M_PI / 180) / map->metersPerPixel();
  };
  EXPECT_EQ(circle->radiusInMeters(), 10.5);
  EXPECT_NEAR(circle->circlePath().bounds().width(), diameter(10.5), 1e-6);
  // The fourth fix has an accuracy of 60 metres; the same layer is given a new path and is not
  // replaced.
  fingers->wait(1);
  EXPECT_NEAR(circle->circlePath().bounds().width(), diameter(60), 1e-6);
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"start", "update 69.6390", "update 69.6393", "update 69.6396",
                                                        "update 69.6399"}));

  // Switching off takes all three away.
  map->setShowsUserLocation(false);
  EXPECT_EQ(map->userLocation(), nullptr);
  EXPECT_EQ(map->locationManager(), nullptr);
  // Asked through the pointers kept above, since the map no longer hands these layers out.
  EXPECT_EQ(circle->superlayer(), nullptr);
  EXPECT_EQ(halo->superlayer(), nullptr);
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"stop"}));
}

TEST_F(UserLocationTest, FixesDuringADragAreDroppedAndRepeatsStillRecentre) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  delegate->take();
  // The finger goes down and moves twice but is not lifted, which keeps the drag open while the
  // fix arrives. The assertion on isDragging makes sure that the check after it tests the right
  // state.
  fingers->down(0, {100, 100});
  fingers->move(0, {130, 140});
  fingers->move(0, {160, 180});
  ASSERT_TRUE(map->mapScrollView()->isDragging());
  map->locationManagerDidUpdateToLocation(manager, fix(69.65, 18.97, 5), fix(69.64, 18.96, 5));
  EXPECT_TRUE(delegate->take().empty());
  fingers->up(0);
  fingers->wait(1);
  // The same pair of fixes as during the drag. That it is told now shows that the dropped one was
  // not stored: a stored fix at this place would have made it a repeat.
  map->locationManagerDidUpdateToLocation(manager, fix(69.65, 18.97, 5), fix(69.64, 18.96, 5));
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"update 69.6500"}));

  // Following: a repeated fix tells nobody but brings the map back.
  map->setUserTrackingMode(1, false);
  fingers->wait(1);
  // A move made by code, unlike a finger's drag, leaves the tracking mode on, so the next fix can
  // bring the map back.
  map->moveBy({80, 60});
  delegate->take();
  // Old and new fix are equal, so the delegate hears nothing, yet the centring is done all the
  // same.
  map->locationManagerDidUpdateToLocation(manager, fix(69.65, 18.97, 5), fix(69.65, 18.97, 5));
  EXPECT_TRUE(delegate->take().empty());
  fingers->wait(1);
  const Point u = map->coordinateToPixel({69.65, 18.97});
  EXPECT_NEAR(u.x, 160, 1);
  EXPECT_NEAR(u.y, 240, 1);
}

TEST_F(UserLocationTest, FollowingRecentresFromZoom9Point5AndFitsTheAccuracyBelow) {
  // The two zooms lie on either side of the limit: 9.5 still centres at its own zoom, while 9.4
  // fits a box around the fix.
  for (float zoom : {9.5f, 9.4f}) {
    SCOPED_TRACE(zoom);
    auto map = tromsoMap(zoom);
    map->setShowsUserLocation(true);
    auto& manager = *map->locationManager();
    map->locationManagerDidUpdateToLocation(manager, fix(69.70, 19.10, 1000), std::nullopt);
    // With tracking off the fix leaves the zoom alone, so the change seen further down belongs to
    // the mode.
    EXPECT_FLOAT_EQ(map->zoom(), zoom);
    map->setUserTrackingMode(1, false);
    fingers->wait(1);
    const Point u = map->coordinateToPixel({69.70, 19.10});
    EXPECT_NEAR(u.x, 160, 1);
    EXPECT_NEAR(u.y, 240, 1);
    if (zoom >= 9.5f) {
      EXPECT_NEAR(map->zoom(), 9.5, 1e-4);
    } else {
      // The box of ±(1000 ÷ 110000 × 1.2)° fits the view.
      const auto d = static_cast<float>(1000.0 / 110000 * 1.2);
      const KMLatLonBox shown = map->latitudeLongitudeBoundingBox();
      EXPECT_LE(shown.southWest.longitude, 19.10 - d + 1e-3);
      EXPECT_GE(shown.northEast.longitude, 19.10 + d - 1e-3);
      // The box is far smaller than what a view at 9.4 shows, so fitting it zooms in.
      EXPECT_GT(map->zoom(), zoom);
    }
    map->setShowsUserLocation(false);
  }
}

TEST_F(UserLocationTest, TheModeTable) {
  auto map = tromsoMap(1.5f);
  // Mode 2 with the display off switches it on; before a fix it falls back to 0.
  map->setUserTrackingMode(2, false);
  EXPECT_TRUE(map->showsUserLocation());
  EXPECT_EQ(map->userTrackingMode(), 2u);  // no annotation yet: (0, 0) counts as valid
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"start", "mode 2"}));
  ASSERT_NE(map->userHeadingTrackingView(), nullptr);
  // Heading updates run along with mode 2: they are on once it is entered and off again when it is
  // left, as checked below.
  EXPECT_TRUE(map->locationManager()->isUpdatingHeading());
  fingers->wait(1);
  EXPECT_NEAR(map->zoom(), 3, 1e-3);  // at least zoom 3
  map->setUserTrackingMode(0);
  EXPECT_EQ(map->userHeadingTrackingView(), nullptr);
  EXPECT_FALSE(map->locationManager()->isUpdatingHeading());
  // Unlike the first time, the display is already on, so the user location exists and its invalid
  // coordinate is the one tested. The request ends in mode 0.
  map->setUserTrackingMode(2);  // the annotation's coordinate is not valid yet
  EXPECT_EQ(map->userTrackingMode(), 0u);
  // One line is for leaving mode 2 and one for the refused request, which is told although the
  // mode was 0 before it as well.
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"mode 0", "mode 0"}));
  map->setUserTrackingMode(0);  // the same mode again
  EXPECT_TRUE(delegate->take().empty());

  auto& manager = *map->locationManager();
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  map->setUserTrackingMode(2, false);
  EXPECT_EQ(map->userTrackingMode(), 2u);
  // The compass, a pinch below 3 and user gestures move down the table.
  map->tappedHeadingCompass();
  EXPECT_EQ(map->userTrackingMode(), 1u);
  map->setUserTrackingMode(2, false);
  // The map stood at 3 or above, so this passes under the least zoom of heading mode. It falls
  // back one step, to following, and not to no tracking at all.
  map->setZoom(2.5f);
  EXPECT_EQ(map->userTrackingMode(), 1u);
  fingers->drag({100, 100}, {150, 150}, 0.3);
  fingers->wait(0.5);
  EXPECT_EQ(map->userTrackingMode(), 0u);
  delegate->take();

  // Permission withdrawn, and a denial error, switch everything off.
  map->setUserTrackingMode(1, false);
  LocationServices::shared().setAuthorizationStatus(platform::AuthorizationStatus::Denied);
  // Gives the change of permission time to reach the map before its state is read.
  fingers->wait(0.1);
  EXPECT_EQ(map->userTrackingMode(), 0u);
  EXPECT_FALSE(map->showsUserLocation());
  EXPECT_EQ(map->userLocation(), nullptr);
  auto events = delegate->take();
  // Only the presence of "stop" is asked for, since the list also holds lines for the changes of
  // mode around it.
  EXPECT_NE(std::find(events.begin(), events.end(), "stop"), events.end());
  LocationServices::shared().setAuthorizationStatus(platform::AuthorizationStatus::AuthorizedWhenInUse);
  // The denial had switched the display off; asking for a tracking mode switches it on again,
  // which the next check relies on.
  map->setUserTrackingMode(1, false);
  map->locationManagerDidFailWithError(*map->locationManager(), platform::Error::make("kCLErrorDomain", 0, "unknown"));
  EXPECT_TRUE(map->showsUserLocation());
  // Code 1 means refused access and ends the display, while code 0 above, a position not known for
  // now, leaves it running.
  map->locationManagerDidFailWithError(*map->locationManager(), platform::Error::make("kCLErrorDomain", 1, "denied"));
  EXPECT_FALSE(map->showsUserLocation());
  EXPECT_EQ(delegate->take().back(), "fail 1");
}

TEST_F(UserLocationTest, ADragEndsEitherTrackingMode) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 5), std::nullopt);
  // A drag ends mode 2 outright instead of stepping down to following, so both rounds expect the
  // same single line. The events are cleared just before the drag to keep the mode's own entry out
  // of it.
  for (uint64_t mode : {1u, 2u}) {
    SCOPED_TRACE(mode);
    map->setUserTrackingMode(mode, false);
    fingers->wait(1);
    delegate->take();
    fingers->drag({100, 100}, {180, 60}, 0.3);
    fingers->wait(0.5);
    EXPECT_EQ(map->userTrackingMode(), 0u);
    EXPECT_EQ(delegate->take(), (std::vector<std::string>{"mode 0"}));
    EXPECT_TRUE(map->mapTransform().isIdentity());
  }
}

TEST_F(UserLocationTest, ADelegatesLayerStandsForTheUser) {
  // Set before the map is made, because tromsoMap hands the delegate over.
  delegate->layer = true;
  auto map = tromsoMap();
  auto custom = std::make_shared<KMMarker>(
      platform::GraphicsContext::imageWithDrawing({12, 12}, false, 1, [](platform::GraphicsContext& c) {
        c.setFillColor(platform::Color{0.8f, 0.2f, 0.1f, 1});
        c.fillRect({0, 0, 12, 12});
      }));
  delegate->customLayer = custom;
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  // Neither the halo (a good fix) nor the circle (a poor one) shows beside it.
  for (double accuracy : {5.0, 60.0}) {
    SCOPED_TRACE(accuracy);
    // The second round is at the same place with a poorer accuracy, 60 after 5 metres. A default
    // display would go from the halo to the circle here, which makes it the case where one of them
    // might come out beside the custom layer.
    map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, accuracy),
                                            accuracy == 5 ? std::nullopt : std::optional(fix(69.64, 18.96, 5)));
    const auto user = map->userLocation();
    EXPECT_TRUE(user->hasCustomLayer());
    EXPECT_EQ(user->currentLayer(), custom);
    EXPECT_EQ(map->userLocationAnnotation(), user);
    EXPECT_EQ(custom->annotation(), user);
    EXPECT_EQ(custom->superlayer(), map->overlayView()->layer());
    EXPECT_FALSE(custom->isHidden());
    EXPECT_TRUE(map->trackingHaloLayer()->isHidden());
    EXPECT_TRUE(map->accuracyCircleLayer()->isHidden());
    const Point at = map->coordinateToPixel({69.64, 18.96});
    // The position is given in the coordinates of the layer above, while the expected point is in
    // those of the map view, so it is converted before the two are compared.
    const Point shown = custom->superlayer()->convertPointToLayer(custom->position(), map->layer().get());
    EXPECT_NEAR(shown.x, at.x, 1e-6);
    EXPECT_NEAR(shown.y, at.y, 1e-6);
  }
  // Two fixes but one question: the layer given for the first fix is kept for the second.
  EXPECT_EQ(delegate->layerQuestions, 1);
  // A new tint leaves it alone.
  map->userLocation()->updateTintColor();
  EXPECT_EQ(map->userLocation()->currentLayer(), custom);
  // It stays through a pan and goes with the display.
  map->moveBy({300, 0});
  map->moveBy({-300, 0});
  EXPECT_EQ(custom->superlayer(), map->overlayView()->layer());
  map->setShowsUserLocation(false);
  EXPECT_EQ(custom->superlayer(), nullptr);
}

TEST_F(UserLocationTest, HeadingsTurnTheMapInMode2Only) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  map->setUserTrackingMode(2, false);
  delegate->take();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Dropped: a negative accuracy, values that are not numbers.
  for (const Heading& h :
       {Heading{30, 32, -1, {}}, Heading{nan, 32, 5, {}}, Heading{30, nan, 5, {}}, Heading{30, 32, nan, {}}}) {
    // The fields are the magnetic heading, the true heading and the accuracy. The four headings
    // fail on a negative accuracy, a magnetic value, a true value and an accuracy that is not a
    // number, in that order.
    map->locationManagerDidUpdateHeading(manager, h);
  }
  EXPECT_TRUE(delegate->take().empty());
  EXPECT_TRUE(map->mapTransform().isIdentity());
  // A true heading above 0 wins; the cone fades in and the compass shows.
  map->locationManagerDidUpdateHeading(manager, Heading{28, 30, 10, {}});
  fingers->wait(0.6);
  EXPECT_EQ(delegate->take().size(), 1u);
  // The map turns against the heading, by minus the true 30 degrees; the constant is one degree in
  // radians. The entries a and b are the cosine and sine of the angle and so fix the rotation.
  const auto turned = platform::AffineTransform::rotation(-30 * 0.017453292519943295);
  EXPECT_NEAR(map->mapTransform().a, turned.a, 1e-12);
  EXPECT_NEAR(map->mapTransform().b, turned.b, 1e-12);
  EXPECT_EQ(map->mapScrollView()->transform(), map->mapTransform());
  // The tiles and the overlay must turn by the same transform, or the annotations would slide off
  // the places they mark.
  EXPECT_EQ(map->overlayView()->transform(), map->mapTransform());
  EXPECT_EQ(map->compassButton()->alpha(), 1);
  EXPECT_EQ(map->userHeadingTrackingView()->alpha(), 1);
  // A true heading of 0 falls back to the magnetic one; an angle of 0 does not turn.
  map->locationManagerDidUpdateHeading(manager, Heading{45, 0, 10, {}});
  fingers->wait(0.6);
  EXPECT_NEAR(map->mapTransform().b, platform::AffineTransform::rotation(-45 * 0.017453292519943295).b, 1e-12);
  // The true heading of -1 is not above 0, so the magnetic 0 is used. That gives an angle of 0,
  // which is not applied, and the map keeps the 45 degrees of the heading before.
  map->locationManagerDidUpdateHeading(manager, Heading{0, -1, 10, {}});
  fingers->wait(0.6);
  EXPECT_NEAR(map->mapTransform().b, platform::AffineTransform::rotation(-45 * 0.017453292519943295).b, 1e-12);
  // Back to following: upright again.
  map->setUserTrackingMode(1, false);
  EXPECT_TRUE(map->mapTransform().isIdentity());
  EXPECT_EQ(map->compassButton()->alpha(), 0);
}

TEST_F(UserLocationTest, ARotationInMode2TurnsTheMapByTheManagersHeadingAgain) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  platform::LocationTrack track;
  track.addFix(0, fix(69.64, 18.96, 5));
  track.addHeading(1, Heading{28, 30, 10, {}});
  LocationServices::shared().playTrack(track, clock);
  // At half a second the fix has come but the heading, due at one second, has not. Mode 2 is thus
  // on when the heading arrives, and the next wait carries the clock past it.
  fingers->wait(0.5);
  map->setUserTrackingMode(2, false);
  fingers->wait(1.5);
  ASSERT_TRUE(map->locationManager()->heading());
  const double turned = platform::AffineTransform::rotation(-30 * 0.017453292519943295).b;
  ASSERT_NEAR(map->mapTransform().b, turned, 1e-12);
  const auto application = platform::Application::sharedApplication();
  struct Case {
    uint64_t mode;
    platform::InterfaceOrientation orientation;
    std::vector<std::string> events;
  };
  // The first round stays in mode 2, so the rotation applies the stored heading again and the
  // delegate hears one update. The second goes to mode 1, where the map is upright and a rotation
  // tells nobody.
  for (const Case& c : {Case{2, platform::InterfaceOrientation::LandscapeLeft, {"update 69.6400"}},
                        Case{1, platform::InterfaceOrientation::Portrait, {}}}) {
    SCOPED_TRACE(c.mode);
    map->setUserTrackingMode(c.mode, false);
    // Drops the line for the change of mode, so that only what the rotation causes is compared.
    delegate->take();
    application->setStatusBarOrientation(c.orientation);
    fingers->wait(0.6);
    EXPECT_EQ(delegate->take(), c.events);
    EXPECT_NEAR(map->mapTransform().b, c.mode == 2 ? turned : 0, 1e-12);
  }
}

TEST_F(UserLocationTest, ANewTintReachesTheDotHaloCircleConeAndADimmedButton) {
  auto map = tromsoMap();
  auto item = KMUserTrackingBarButtonItem::create(map);
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  map->setUserTrackingMode(2, false);
  // An accuracy of 30 calls for the Medium cone. The size check further down relies on this: a
  // cone redrawn for another accuracy could differ in size.
  map->locationManagerDidUpdateHeading(manager, Heading{28, 30, 30, {}});
  fingers->wait(0.6);
  const auto dot = map->userLocation()->currentLayer();
  const auto halo = map->trackingHaloLayer()->contents();
  const auto cone = map->userHeadingTrackingView()->image();
  // The comparisons below are of pointers before and after the new tint. A null taken here would
  // make them pass without any redrawing, so all three must exist first.
  ASSERT_TRUE(dot && halo && cone);
  const platform::Color tint{0.8f, 0.3f, 0.1f, 1};
  map->setTintColor(tint);
  EXPECT_NE(map->userLocation()->currentLayer(), dot);
  // A new dot is made for the tint, and it has to take the old one's place in the overlay.
  EXPECT_EQ(map->userLocation()->currentLayer()->superlayer(), map->overlayView()->layer());
  EXPECT_NE(map->trackingHaloLayer()->contents(), halo);
  EXPECT_EQ(map->accuracyCircleLayer()->fillColor(), tint.withAlphaComponent(0.1f));
  EXPECT_NE(map->userHeadingTrackingView()->image(), cone);
  EXPECT_EQ(map->userHeadingTrackingView()->image()->size(), cone->size()) << "the cone of the heading's accuracy";
  // The button follows only into and out of the dimmed look.
  EXPECT_EQ(item->tintColor(), std::nullopt);
  map->setTintAdjustmentMode(platform::TintAdjustmentMode::Dimmed);
  EXPECT_EQ(item->tintAdjustmentMode(), 2);
  // A plain change of tint left the button without a colour of its own; going into the dimmed look
  // is what hands it the map's current one. Going back passes the normal tint on in the same way.
  EXPECT_EQ(item->tintColor(), map->tintColor());
  map->setTintAdjustmentMode(platform::TintAdjustmentMode::Normal);
  EXPECT_EQ(item->tintAdjustmentMode(), 1);
  EXPECT_EQ(item->tintColor(), tint);
}

TEST_F(UserLocationTest, GesturesAwayFromTheUserEndTracking) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  struct Case {
    const char* name;
    double dx;
    uint64_t mode;
  };
  // The two cases sit on the edge: up to 74 points from the user a double tap keeps the user in
  // place and following goes on, while from 75 it counts as a move elsewhere.
  for (const Case& c : {Case{"74 points away zooms about the user", 74, 1}, Case{"75 points away ends it", 75, 0}}) {
    SCOPED_TRACE(c.name);
    // Each double tap leaves the map at 15, so the zoom is put back for both rounds to end at the
    // same value.
    map->setZoom(14);
    map->setUserTrackingMode(1, false);
    fingers->wait(1);
    const Point u = map->coordinateToPixel(map->userLocation()->coordinate());
    // Both cases zoom in by one level; what the distance decides is whether the tracking mode
    // survives.
    fingers->tap({u.x + c.dx, u.y}, 2);
    fingers->wait(1);
    EXPECT_EQ(map->userTrackingMode(), c.mode);
    EXPECT_NEAR(map->zoom(), 15, 1e-3);
  }
  // Selecting an annotation ends tracking too.
  map->setUserTrackingMode(1, false);
  auto cairn = KMAnnotation::annotationWithMapView(map, {69.641, 18.961}, "Cairn");
  map->addAnnotation(cairn);
  map->selectAnnotation(cairn, false);
  EXPECT_EQ(map->selectedAnnotation(), cairn);
  EXPECT_EQ(map->userTrackingMode(), 0u);
}

TEST_F(UserLocationTest, MarkersStandUprightOnTheTurnedMapAndTapsLeaveTheDot) {
  auto map = tromsoMap();
  auto cairn = KMAnnotation::annotationWithMapView(map, {69.641, 18.961}, "Cairn");
  auto marker = std::make_shared<KMMarker>(
      platform::GraphicsContext::imageWithDrawing({10, 10}, false, 1, [](platform::GraphicsContext& c) {
        c.setFillColor(platform::Color{0.1f, 0.6f, 0.2f, 1});
        c.fillRect({0, 0, 10, 10});
      }));
  cairn->setLayer(marker);
  map->addAnnotation(cairn);
  map->correctPositionOfAllAnnotations();
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  map->setUserTrackingMode(2, false);
  map->locationManagerDidUpdateHeading(manager, Heading{28, 30, 10, {}});
  fingers->wait(0.6);
  EXPECT_FALSE(map->annotationTransform().isIdentity());
  // The annotation transform cancels the turn of the overlay, so the marker stays upright on the
  // screen. Without it the marker would lean with the map.
  EXPECT_EQ(marker->transform(), map->annotationTransform());
  // A tap on the map in mode 2 leaves the user's dot showing.
  auto dot = map->userLocation()->currentLayer();
  ASSERT_NE(dot, nullptr);
  // Well away from the user, who is followed at the centre (160, 240), so the tap falls on the map
  // itself.
  fingers->tap({40, 420});
  fingers->wait(0.5);
  EXPECT_FALSE(dot->isHidden());
  EXPECT_EQ(map->userTrackingMode(), 2u);
  // In mode 2 the dot answers the hit test even while hidden, and stays hidden.
  dot->setHidden(true);
  // A layer's hit test normally passes over hidden layers, so the dot must be brought into play
  // for this question and then put back. The check after it catches a dot left showing.
  EXPECT_EQ(KMMapView::findAnnotationInLayer(map->overlayView()->overlayHitTest(map->userLocation()->position())),
            map->userLocation());
  EXPECT_TRUE(dot->isHidden());
  dot->setHidden(false);
  map->setUserTrackingMode(1, false);
  EXPECT_TRUE(marker->transform().isIdentity());
}

TEST_F(UserLocationTest, ConesFollowTheHeadingAccuracy) {
  auto map = tromsoMap();
  struct Case {
    double accuracy;
    // The values stand on both sides of each limit: below 25 is Small, 25 to 40 with both ends is
    // Medium, and above 40 is Large. FLT_MAX stands for a heading with next to no accuracy.
    const char* word;
  } cases[] = {{24.9, "Small"}, {25, "Medium"}, {40, "Medium"}, {40.1, "Large"}, {FLT_MAX, "Large"}};
  for (bool newer : {true, false}) {
    // The version number picks the look: 1047.25 gives the newer one with mask images and 881 the
    // older one with ready-made cones. It holds for the whole process until it is set again.
    platform::setFoundationVersionNumber(newer ? 1047.25 : 881);
    for (const auto& c : cases) {
      auto expected =
          KMMapView::resourceImageNamed(std::string("HeadingAngle") + (newer ? "Mask" : "") + c.word + ".png");
      auto image = map->headingAngleImageForAccuracy(c.accuracy);
      // Only sizes are compared, since the newer look tints its mask and the pixels then differ
      // from the bundled image.
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->size(), expected->size());
    }
  }
  // On the newer look the mask takes the tint: the Small cone differs from the Large one.
  platform::setFoundationVersionNumber(1047.25);
  EXPECT_GT(
      testsupport::compareImages(*map->headingAngleImageForAccuracy(10), *map->headingAngleImageForAccuracy(50), 0)
          .differingPixels,
      0u);
}

TEST_F(UserLocationTest, BadInputBreaksNothing) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  auto& manager = *map->locationManager();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A latitude or longitude that is not a number, an accuracy that is negative, not a number or
  // infinite, and a latitude beyond 90 each have to be dropped without a word to the delegate.
  for (const Location& l : {fix(nan, 18.9, 5), fix(69.6, nan, 5), fix(69.6, 18.9, -1), fix(69.6, 18.9, nan),
                            fix(69.6, 18.9, std::numeric_limits<double>::infinity()), fix(95, 18.9, 5)}) {
    map->locationManagerDidUpdateToLocation(manager, l, std::nullopt);
  }
  EXPECT_EQ(map->accuracyCircleAnnotation(), nullptr);
  EXPECT_EQ(delegate->take(), (std::vector<std::string>{"start"}));
  // A delegate switching the display off while it hears of a fix.
  delegate->switchOffOnUpdate = true;
  // The display goes off in the middle of handling this fix. On return the map must notice that
  // and not add the circle for a user location it no longer has.
  map->locationManagerDidUpdateToLocation(manager, fix(69.64, 18.96, 5), std::nullopt);
  EXPECT_FALSE(map->showsUserLocation());
  EXPECT_EQ(map->accuracyCircleAnnotation(), nullptr);
  // A delegate answering nil for the layer: the default dot.
  delegate->switchOffOnUpdate = false;
  delegate->layer = true;
  // The delegate is taken off and set again because its layer flag has just changed, and with it
  // what implements answers.
  map->setDelegate(std::shared_ptr<KMMapViewDelegate>());
  map->setDelegate(delegate);
  map->setShowsUserLocation(true);
  map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 5), std::nullopt);
  // The delegate was asked once and gave nil, which must count as having no layer of its own and
  // not as a wish to show nothing.
  EXPECT_EQ(delegate->layerQuestions, 1);
  EXPECT_FALSE(map->userLocation()->hasCustomLayer());
  ASSERT_NE(std::dynamic_pointer_cast<KMMarker>(map->userLocation()->currentLayer()), nullptr);
  EXPECT_EQ(map->userLocation()->currentLayer()->superlayer(), map->overlayView()->layer());
  // A heading delegate switch-off, and a calibration display taken away after 10 s.
  delegate->switchOffOnUpdate = true;
  // A heading ends in the same callback as a fix, so the map has to survive being switched off on
  // this path as well.
  map->locationManagerDidUpdateHeading(*map->locationManager(), Heading{10, 12, 5, {}});
  EXPECT_FALSE(map->showsUserLocation());
  delegate->switchOffOnUpdate = false;
  map->setShowsUserLocation(true);
  EXPECT_TRUE(map->locationManagerShouldDisplayHeadingCalibration(*map->locationManager()));
  map->setDisplayHeadingCalibration(false);
  EXPECT_FALSE(map->locationManagerShouldDisplayHeadingCalibration(*map->locationManager()));
  EXPECT_FALSE(map->isUserLocationVisible());  // no fix yet: far away
}

TEST_F(UserLocationTest, TheCalibrationDisplayGoesAfterTenSecondsAndTheUserIsVisible) {
  auto map = tromsoMap();
  map->setShowsUserLocation(true);
  map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 5), std::nullopt);
  EXPECT_TRUE(map->isUserLocationVisible());
  map->setUserTrackingMode(2, false);
  platform::LocationTrack track;
  // A negative accuracy marks a heading from an uncalibrated compass. It brings up the calibration
  // display but is not used to turn the map.
  track.addHeading(0, Heading{10, 12, -1, {}});
  LocationServices::shared().playTrack(track, clock);
  fingers->wait(0.1);
  EXPECT_TRUE(LocationServices::shared().isHeadingCalibrationDisplayed());
  EXPECT_TRUE(map->mapTransform().isIdentity());  // an uncalibrated heading turns nothing
  // The clock is now at 9.9 seconds, just short of the ten; the next 0.2 seconds carry it past
  // them.
  fingers->wait(9.8);
  EXPECT_TRUE(LocationServices::shared().isHeadingCalibrationDisplayed());
  fingers->wait(0.2);
  EXPECT_FALSE(LocationServices::shared().isHeadingCalibrationDisplayed());
  // Far away from the view, with a small accuracy: not visible.
  map->setUserTrackingMode(0, false);
  map->setCenterCoordinate({60, 10});
  EXPECT_FALSE(map->isUserLocationVisible());
}

// --- The annotation

TEST_F(UserLocationTest, UserLocationTakesOnlyNewFixesOffTheAxesAndNewHeadings) {
  auto map = tromsoMap();
  auto user = KMUserLocation::create(map, {FLT_MAX, FLT_MAX}, std::nullopt);
  EXPECT_EQ(user->annotationType(), "KMUserLocationAnnotation");
  EXPECT_FALSE(user->clusteringEnabled());
  EXPECT_TRUE(user->isUserLocationAnnotation());
  EXPECT_FALSE(user->isUpdating());
  EXPECT_EQ(user->layer(), nullptr);  // no position yet: no dot to draw
  int locations = 0, headings = 0;
  auto t1 = user->observers().observe("location", [&](const platform::PropertyChange&) { ++locations; });
  auto t2 = user->observers().observe("heading", [&](const platform::PropertyChange&) { ++headings; });
  // A zero in either coordinate is enough for a refusal, as this fix and the next show; a user
  // right on the equator or the zero meridian is not taken.
  user->setLocation(fix(0, 10, 5));
  user->setLocation(fix(10, 0, 5));
  EXPECT_FALSE(user->location());
  user->setLocation(fix(10, 10, 5));  // the first, with nothing stored
  EXPECT_EQ(user->coordinate(), (Coordinate{10, 10}));
  // Same place, other accuracy: the distance to the stored fix is 0, so the new one is refused and
  // the accuracy stays at 5.
  user->setLocation(fix(10, 10, 50));  // distance 0
  EXPECT_EQ(user->location()->horizontalAccuracy(), 5);
  EXPECT_EQ(locations, 1);
  user->setHeading(Heading{10, 12, 5, {}});
  // Only the true heading is compared. It is still 12, so the new magnetic value of 20 is not
  // stored; the later heading with a true value of 13 is.
  user->setHeading(Heading{20, 12, 1, {}});  // the same true heading
  EXPECT_EQ(headings, 1);
  EXPECT_EQ(user->heading()->magneticHeading, 10);
  user->setHeading(Heading{20, 13, 1, {}});
  EXPECT_EQ(headings, 2);

  // The dot: drawn with its tinted centre, or in the older look the bundled image.
  ASSERT_NE(user->layer(), nullptr);
  EXPECT_EQ(user->layer()->bounds().size, (platform::Size{36, 36}));
  EXPECT_EQ(user->layer()->sublayers().size(), 1u);
  platform::setFoundationVersionNumber(881);
  // The dot is made on demand and then kept. Dropping it forces the next call to draw it again,
  // now in the older look.
  user->setLayer(nullptr);
  const auto older = std::dynamic_pointer_cast<KMMarker>(user->layer());
  // Put back before the assertion, which would leave the test on failure and let the older look
  // reach later code.
  platform::setFoundationVersionNumber(1047.25);
  ASSERT_NE(older, nullptr);
  EXPECT_EQ(older->bounds().size, KMMapView::resourceImageNamed("TrackingDot.png")->size());
  EXPECT_TRUE(older->sublayers().empty());
}

TEST_F(UserLocationTest, TheDotPulsesAndTheDisplayLooksRight) {
  auto map =
      makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("paper", 0, 18, platform::Color{0.9f, 0.88f, 0.8f, 1}),
              {69.64, 18.96}, 14, 18, 0);
  map->setDelegate(delegate);
  // Each tile with a grid of paths, so that the turned map shows.
  if (auto paper = std::dynamic_pointer_cast<PaintedSource>(map->tileSource())) {
    // Replaces the plain fill with lines at 64 and 192 in both directions. They join up evenly
    // from tile to tile, as both stand 64 points from an edge of the 256.
    paper->paint = [](platform::GraphicsContext& c, KMTileAddress) {
      c.setFillColor(platform::Color{0.9f, 0.88f, 0.8f, 1});
      c.fillRect({0, 0, 256, 256});
      c.setStrokeColor(platform::Color{0.55f, 0.5f, 0.4f, 1});
      c.setLineWidth(3);
      // The points are taken in pairs, each pair one line: two across and two down.
      const Point lines[] = {{0, 64}, {256, 64}, {0, 192}, {256, 192}, {64, 0}, {64, 256}, {192, 0}, {192, 256}};
      c.strokeLineSegments(lines);
    };
    // The map was made with this source before it had its grid, so the tiles are asked for anew.
    map->reloadTileSource(paper);
  }
  map->setTintColor(platform::Color{0.1f, 0.45f, 0.85f, 1});
  map->setShowsUserLocation(true);
  map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 5), std::nullopt);
  auto dot = map->userLocation()->currentLayer();
  ASSERT_NE(dot, nullptr);
  ASSERT_EQ(dot->sublayers().size(), 1u);
  const auto centre = dot->sublayers().front();
  EXPECT_EQ(dot->bounds().size, (platform::Size{36, 36}));
  EXPECT_NEAR(centre->bounds().width(), 16.8, 1e-9);
  ASSERT_NE(centre->animationForKey("animateTransform"), nullptr);
  const Point at = map->coordinateToPixel({69.64, 18.96});
  // A square of 120 points centred on the user keeps the golden images small and free of the rest
  // of the map.
  const Rect around{at.x - 60, at.y - 60, 120, 120};
  // Before the pulse begins (1 s), then at its smallest (2.5 s); the halo grows meanwhile.
  fingers->wait(0.5);
  // The pictures depend on the exact moment in the animations, so the waits here belong to the
  // golden images: changing one changes what is drawn.
  EXPECT_NEAR(scaleOf(centre), 1, 1e-6);
  EXPECT_TRUE(
      testsupport::matchesGolden(*window->snapshot()->imageByCropping(around), "tests/golden/user-dot-halo.png"));
  fingers->wait(2);
  // From its start at 1 second the centre shrinks to 0.8 in 1.5 seconds, which ends at the 2.5
  // seconds now on the clock.
  EXPECT_NEAR(scaleOf(centre), 0.8, 1e-3);
  EXPECT_TRUE(
      testsupport::matchesGolden(*window->snapshot()->imageByCropping(around), "tests/golden/user-dot-pulsed.png"));
  // A poorer fix: the accuracy circle.
  map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 120), fix(69.64, 18.96, 5));
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping(around),
                                         "tests/golden/user-accuracy-circle.png"));
  // Heading up.
  map->setUserTrackingMode(2, false);
  // The true heading of 40 turns the map, and the accuracy of 20, below 25, picks the Small cone.
  map->locationManagerDidUpdateHeading(*map->locationManager(), Heading{38, 40, 20, {}});
  fingers->wait(1);
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), "tests/golden/user-heading-up.png"));
}

// --- The tracking button

class TrackingButtonTest : public UserLocationTest {};

TEST_F(TrackingButtonTest, CyclesTheModesAndShowsTheState) {
  auto map = tromsoMap();
  auto item = KMUserTrackingBarButtonItem::create(map);
  EXPECT_EQ(map->userTrackingBarButtonItem(), item);
  EXPECT_EQ(item->state(), KMUserTrackingBarButtonItem::kStateOff);
  EXPECT_EQ(item->control()->bounds().size, (platform::Size{36, 36}));
  EXPECT_EQ(item->width(), 36);
  // Follow before any fix: the spinner.
  item->control()->sendActionsForControlEvents(platform::kControlEventTouchUpInside);
  EXPECT_EQ(map->userTrackingMode(), 1u);
  // Mode and state are separate: the map already follows, but with no fix to follow the button
  // shows that it waits.
  EXPECT_EQ(item->state(), KMUserTrackingBarButtonItem::kStateWaiting);
  fingers->wait(0.3);
  EXPECT_TRUE(item->activityView()->isAnimating());
  EXPECT_TRUE(item->buttonImageView()->isHidden());
  // The first fix shows the follow icon without another tap.
  map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 5), std::nullopt);
  EXPECT_EQ(item->state(), KMUserTrackingBarButtonItem::kStateFollow);
  // The change of icon is animated, so the views are read only after it has had time to finish.
  fingers->wait(0.6);
  EXPECT_FALSE(item->activityView()->isAnimating());
  EXPECT_FALSE(item->buttonImageView()->isHidden());
  EXPECT_EQ(item->control()->layer()->cornerRadius(), 4);
  // Does the same as a tap and goes one step on through follow, follow with heading and off.
  item->changeMode();
  EXPECT_EQ(map->userTrackingMode(), 2u);
  EXPECT_EQ(item->state(), KMUserTrackingBarButtonItem::kStateFollowWithHeading);
  item->changeMode();
  EXPECT_EQ(map->userTrackingMode(), 0u);
  EXPECT_EQ(item->state(), KMUserTrackingBarButtonItem::kStateOff);
  fingers->wait(0.6);
  EXPECT_EQ(item->control()->layer()->cornerRadius(), 0);
  // Without a compass: off, follow, off.
  LocationServices::shared().setHeadingAvailable(false);
  // Starting from off, two steps lead to follow and back to off. With a compass the second step
  // would have ended in mode 2.
  item->changeMode();
  item->changeMode();
  EXPECT_EQ(map->userTrackingMode(), 0u);
  // Without a map view a tap changes nothing.
  auto alone = KMUserTrackingBarButtonItem::create(nullptr);
  alone->control()->sendActionsForControlEvents(platform::kControlEventTouchUpInside);
  EXPECT_EQ(alone->state(), KMUserTrackingBarButtonItem::kStateOff);
  EXPECT_EQ(alone->mapView(), nullptr);
  // The map view holds the item weakly.
  std::weak_ptr<KMUserTrackingBarButtonItem> weak = item;
  // This was the last owner. Were the map to own the item, it would live on here and the weak
  // pointer would not expire.
  item.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(map->userTrackingBarButtonItem(), nullptr);
}

TEST_F(TrackingButtonTest, SizesAndLooksOfEachState) {
  for (bool newer : {true, false}) {
    platform::setFoundationVersionNumber(newer ? 1047.25 : 881);
    const char* look = newer ? "newer" : "older";
    auto map = tromsoMap();
    auto item = KMUserTrackingBarButtonItem::create(map);
    item->setTintColor(platform::Color{0.1f, 0.45f, 0.85f, 1});
    const double side = newer ? 36 : 32;
    EXPECT_EQ(item->control()->bounds().size, (platform::Size{side, side}));
    EXPECT_EQ(item->segmentedControl() != nullptr, !newer);
    // On a bar of the look's colour, 4 points of it around the button.
    auto bar = std::make_shared<platform::View>(Rect{0, 0, side + 8, side + 8});
    bar->setBackgroundColor(newer ? platform::Color{0.97f, 0.97f, 0.97f, 1} : platform::Color{0.45f, 0.5f, 0.55f, 1});
    window->addSubview(bar);
    item->control()->setCenter({side / 2 + 4, side / 2 + 4});
    bar->addSubview(item->control());
    // Waits out the animated change, then compares the bar with the image named after the look and
    // the number of the state. Four states in two looks make eight images.
    auto expectState = [&](KMUserTrackingBarButtonItem::State state) {
      fingers->wait(0.6);
      EXPECT_EQ(item->state(), state);
      EXPECT_TRUE(testsupport::matchesGolden(
          *window->snapshot()->imageByCropping(bar->frame()),
          platform::format("tests/golden/tracking-button-%s-%u.png", look, static_cast<unsigned>(state))));
    };
    expectState(KMUserTrackingBarButtonItem::kStateOff);
    map->setUserTrackingMode(1, false);
    expectState(KMUserTrackingBarButtonItem::kStateWaiting);
    // Only a fix moves the button from waiting to follow; the mode stays 1 throughout.
    map->locationManagerDidUpdateToLocation(*map->locationManager(), fix(69.64, 18.96, 5), std::nullopt);
    expectState(KMUserTrackingBarButtonItem::kStateFollow);
    map->setUserTrackingMode(2, false);
    expectState(KMUserTrackingBarButtonItem::kStateFollowWithHeading);
    // Takes this look's bar off the window, so that the next round's pictures hold only their own.
    bar->removeFromSuperview();
    map->setShowsUserLocation(false);
    // In landscape the button is 24 points square.
    item->updateSize(platform::InterfaceOrientation::LandscapeLeft);
    EXPECT_EQ(item->control()->bounds().size, (platform::Size{24, 24}));
  }
}

}  // namespace
