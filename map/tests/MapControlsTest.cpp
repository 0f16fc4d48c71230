// The controls pinned to a map's edges on their own, over a map view that is
// not set up (it has none of its own): each pinned once to the controller,
// the information button following the setting and the controller, and the
// compass turning with the map.

#include <gtest/gtest.h>

#include <memory>

#include "map/KMMapView.h"
#include "map/internal/KMMapControls.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/ui/views/ViewController.h"

namespace {

using platform::Rect;

class MapControlsTest : public maptest::MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    window->setRootViewController(controller);
    controller->view()->addSubview(map);
  }

  std::shared_ptr<platform::ViewController> controller = std::make_shared<platform::ViewController>();
  std::shared_ptr<KMMapView> map = std::make_shared<KMMapView>(Rect{0, 0, 320, 480});
};

TEST_F(MapControlsTest, EachControlIsPinnedOnceAndTheButtonFollowsTheSettingAndTheController) {
  KMMapControls controls(*map);
  controls.addCompass();
  controls.setShowLogoBug(true);
  controls.followLayout();  // the controller above the map presents the page
  EXPECT_EQ(controls.viewControllerPresentingAttribution(), controller);
  ASSERT_NE(controls.attributionButton(), nullptr);
  EXPECT_EQ(controls.attributionButton()->superview(), map);
  controls.pinTo(*controller);
  controls.pinTo(*controller);
  EXPECT_EQ(controller->view()->constraints().size(), 6u);  // two for each of the three

  EXPECT_TRUE(controls.setHideAttribution(true));
  EXPECT_FALSE(controls.setHideAttribution(true));
  controls.followLayout();
  EXPECT_EQ(controls.attributionButton(), nullptr);
  EXPECT_EQ(controls.viewControllerPresentingAttribution(), nullptr);
  controls.setHideAttribution(false);
  controls.followLayout();
  EXPECT_NE(controls.attributionButton(), nullptr);
  controls.forgetPresenter();
  EXPECT_EQ(controls.viewControllerPresentingAttribution(), nullptr);

  controls.setShowLogoBug(false);
  EXPECT_EQ(controls.logoBug(), nullptr);
}

TEST_F(MapControlsTest, TheCompassShowsWhileTheMapIsTurnedAndOnlyOnTheNewerLook) {
  KMMapControls controls(*map);
  controls.addCompass();
  ASSERT_NE(controls.compassButton(), nullptr);
  EXPECT_EQ(controls.compassButton()->alpha(), 0);
  const auto turn = platform::AffineTransform::rotation(-0.5);
  controls.turnCompass(turn, 1);
  EXPECT_EQ(controls.compassButton()->transform(), turn);
  EXPECT_EQ(controls.compassButton()->alpha(), 1);

  platform::setFoundationVersionNumber(993);
  KMMapControls older(*map);
  older.addCompass();
  EXPECT_EQ(older.compassButton(), nullptr);
  older.turnCompass(turn, 1);  // nothing to turn
}

}  // namespace
