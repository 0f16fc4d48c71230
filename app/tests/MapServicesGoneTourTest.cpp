// The map dragged into ground it has never shown while the services are
// gone: the tiles that cannot come wait out their back-offs without keeping
// the map busy, so that a tour's idle ends; once the services are back, the
// squares in view fill without being dragged again.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "app/tour/TourRunner.h"
#include "localservices/LocalServices.h"
#include "platform/core/Format.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"

using namespace platform;
using Route = localservices::LocalServices::Route;

namespace {

class MapServicesGoneTourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocationServices::shared().reset();
    StatusBarOverlay::setTimeZone("UTC");
    hosts = services->start();
    app = std::make_unique<shelltest::LaunchedApp>(maptest::servicesOptions(hosts));
    TourHooks hooks;
    hooks.controlServices(services);
    runner = std::make_unique<TourRunner>(app->window(), app->clock(), hooks,
                                          TourOptions{.shotDirectory = {}, .idleTimeout = 60});
  }
  void TearDown() override {
    runner.reset();
    app.reset();
    StatusBarOverlay::setTimeZone("");
    LocationServices::shared().reset();
  }

  testsupport::ScopedSandbox home;
  std::shared_ptr<localservices::LocalServices> services = std::make_shared<localservices::LocalServices>();
  localservices::LocalServices::Hosts hosts;
  std::unique_ptr<shelltest::LaunchedApp> app;
  std::unique_ptr<TourRunner> runner;
};

TEST_F(MapServicesGoneTourTest, DragsIntoNewGroundEndInIdleAndTheTilesComeWithTheServices) {
  const Point menu = app->leftBarButton();
  shelltest::playTour(*runner, format("tap %.0f %.0f\nwait 0.5\ntap 130 194\nwait 0.6\nidle\n", menu.x, menu.y));
  const size_t before = services->requests(Route::BaseTiles).size();
  ASSERT_GT(before, 0U) << "the map was not shown";

  // Two drags of most of the window's width, into tiles never asked for; then idle.
  shelltest::playTour(*runner,
                      "services stop\ndrag 300 300 20 300 0.3\nwait 0.5\ndrag 300 320 20 300 0.3\nwait 0.5\nidle\n");

  // Back: the squares in view that failed are asked again with no gesture (in
  // real time, as the back-offs run), and the map goes idle with them drawn.
  shelltest::playTour(*runner, "services start\n");
  const auto window = app->window();
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] {
        if (window->needsFrame()) (void)window->renderFrame();
        return services->requests(Route::BaseTiles).size() > before;
      },
      waiting::kTimeout))
      << "the failed tiles were never asked again";
  shelltest::playTour(*runner, "idle\n");
}

}  // namespace
