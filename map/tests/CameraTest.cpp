// The camera on its own, over a plain view: the move and zoom bursts, the
// constraint's checks, the zoom limits and the conversions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "map/KMMapCamera.h"
#include "map/KMTileSourcesContainer.h"
#include "map/internal/KMMapViewDrawingState.h"
#include "map/tests/MapViewTestSupport.h"

namespace {

using maptest::MapViewTest;
using maptest::PaintedSource;

// Sets up a KMMapCamera with a plain 320 by 480 view, a painted tile source and a log of burst
// events in place of a whole map view.
class CameraTest : public MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    window->addSubview(view);
    container->setTileSource(std::make_shared<PaintedSource>("base"));
    camera.setTileSources(container);
    // The limits go in before the zoom, because setZoom holds its value within them.
    camera.setMinZoom(0);
    camera.setMaxZoom(18);
    view->addSubview(camera.makeScrollView(container->tileSideLength(), {}));
    camera.setZoom(10);
    camera.takeScrollView({});
    camera.setOwner(owner);
    camera.startBursts();
    // Whatever the setup itself queued is delivered now and then cleared, so a test sees only its
    // own events.
    settleMain();
    events.clear();
  }
  void TearDown() override {
    camera.dropScrollView();
    MapViewTest::TearDown();
  }

  std::vector<std::string> events;
  const std::shared_ptr<platform::View> view = std::make_shared<platform::View>(platform::Rect{0, 0, 320, 480});
  std::shared_ptr<KMTileSourcesContainer> container = std::make_shared<KMTileSourcesContainer>();
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  // Declared last because it is built from the view and its listeners write to events through this
  // fixture: both must exist before it and outlast it. The factory is told which kind of burst it
  // serves and logs lines such as "before move user".
  KMMapCamera camera{*view, std::make_shared<KMMapViewDrawingState>(), [this](bool zoom) {
                       const std::string kind = zoom ? "zoom" : "move";
                       return KMMapCamera::BurstListener{
                           [this, kind](bool user) { events.push_back("before " + kind + (user ? " user" : "")); },
                           [this, kind](bool user) { events.push_back("after " + kind + (user ? " user" : "")); }};
                     }};
};

TEST_F(CameraTest, ABurstIsToldOnceAtEachEndAndOnlyThroughTheMainQueue) {
  // The first step decides whether the burst counts as the user's. Here that is true and the later
  // false changes nothing; in the zoom burst below, false comes first and both ends are told
  // without "user".
  camera.registerMoveEventByUser(true);
  camera.registerMoveEventByUser(false);  // a later step of the same burst
  camera.completeMoveEventAfterDelay(0);
  camera.completeMoveEventAfterDelay(0);
  EXPECT_TRUE(events.empty());
  settleMain();
  EXPECT_EQ(events, (std::vector<std::string>{"before move user", "after move user"}));

  // A delayed end waits for the media clock, and joins what comes meanwhile.
  events.clear();
  camera.registerZoomEventByUser(false);
  camera.completeZoomEventAfterDelay(0.5);
  camera.registerZoomEventByUser(true);
  settleMain();
  EXPECT_EQ(events, (std::vector<std::string>{"before zoom"}));
  // Longer than the delay of 0.5, so the end falls due.
  fingers->wait(0.6);
  settleMain();
  EXPECT_EQ(events, (std::vector<std::string>{"before zoom", "after zoom"}));
}

TEST_F(CameraTest, ZoomStaysWithinItsLimits) {
  camera.setZoom(30);
  EXPECT_EQ(camera.zoom(), 18);
  camera.setMinZoom(4);
  camera.setZoom(1);
  EXPECT_EQ(camera.zoom(), 4);
  camera.setMaxZoom(6);
  EXPECT_EQ(camera.maxZoom(), 6);
  // Above the new limit of 6 but below the old 18, so it shows that the lowered limit applies.
  camera.setZoom(9);
  EXPECT_EQ(camera.zoom(), 6);
}

TEST_F(CameraTest, ConstraintsMustBeARealRectangle) {
  const KMMercatorPoint sw{100000, 200000}, ne{300000, 400000};
  struct Case {
    KMMercatorPoint southWest, northEast;
    bool taken;
  };
  // In turn: corners swapped, a rectangle without height, a coordinate that is not a number, and a
  // proper one.
  for (const Case& c :
       {Case{ne, sw, false}, Case{sw, {ne.x, sw.y}, false}, Case{{NAN, 0}, ne, false}, Case{sw, ne, true}}) {
    // Clears the constraint, so no row can pass on what an earlier one left.
    camera.resetSettings();
    camera.setProjectedConstraintsSouthWest(c.southWest, c.northEast);
    EXPECT_EQ(camera.constrainMovement(), c.taken) << c.southWest.x << "," << c.northEast.y;
  }
  // A rectangle is moved inside the bounds, or becomes them when larger.
  const KMMercatorRect bounds{{0, 0}, {100, 100}};
  // The right edge at 110 is 10 too far, so x goes from 90 to 80, and y rises from -5 to 0; the
  // size stays.
  EXPECT_EQ(KMMapCamera::fitProjectedRect({{90, -5}, {20, 20}}, bounds), (KMMercatorRect{{80, 0}, {20, 20}}));
  // A width of 200 exceeds 100, so the whole bounds come back although the height would fit.
  EXPECT_EQ(KMMapCamera::fitProjectedRect({{10, 10}, {200, 20}}, bounds), bounds);
}

TEST_F(CameraTest, ConversionsGoBothWaysAboutTheCentre) {
  const platform::Coordinate bergen{60.39, 5.32};
  camera.setCenterProjectedPoint(camera.coordinateToProjectedPoint(bergen), false);
  const platform::Point centre = camera.coordinateToPixel(bergen);
  EXPECT_NEAR(centre.x, 160, 1e-6);
  EXPECT_NEAR(centre.y, 240, 1e-6);
  const platform::Coordinate back = camera.pixelToCoordinate({160, 240});
  EXPECT_NEAR(back.latitude, bergen.latitude, 1e-9);
  EXPECT_NEAR(back.longitude, bergen.longitude, 1e-9);
  // A point away from the centre also tests the scale and the direction of each axis, which the
  // centre cannot.
  const KMMercatorPoint p = camera.pixelToProjectedPoint({10, 20});
  const platform::Point q = camera.projectedPointToPixel(p);
  EXPECT_NEAR(q.x, 10, 1e-6);
  EXPECT_NEAR(q.y, 20, 1e-6);
}

}  // namespace
