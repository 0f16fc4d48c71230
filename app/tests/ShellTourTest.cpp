#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "analytics/ANL.h"
#include "app/ORXAppDelegate.h"
#include "app/screens/ORXFrontPageViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/shell/ORXTableViewController.h"
#include "app/shell/ORXViewController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "localservices/LocalServices.h"
#include "platform/core/Format.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

using shelltest::golden;
constexpr testsupport::ImageTolerance kTolerance = shelltest::kScreenTolerance;

class ShellTourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts = services.start();
    StatusBarOverlay::setTimeZone("UTC");
  }
  void TearDown() override { StatusBarOverlay::setTimeZone(""); }

  ORXAppDelegate::Options options() const {
    ORXAppDelegate::Options o;
    o.hosts = hosts.guide;
    o.sink = hosts.sink;
    o.caFile = hosts.caFile;
    return o;
  }

  testsupport::ScopedSandbox home;
  localservices::LocalServices services;
  localservices::LocalServices::Hosts hosts;
};

TEST_F(ShellTourTest, TheFrontPageShowsThePictureOfTheSeason) {
  struct Case {
    const char* shot;
    double date;  // noon of a day in the season
    const char* image;
  };
  const Case cases[] = {
      {"shell_front_winter", 1768910400, "vinter.png"},  // 2026-01-20
      {"shell_front_spring", 1776254400, "vaar.png"},    // 2026-04-15
      {"shell_front_summer", 1783684800, "sommer.png"},  // 2026-07-10
      {"shell_front_autumn", 1789905600, "hoest.png"},   // 2026-09-20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot);
    LaunchedApp app(options(), Date(c.date));
    app.wait(0.5);
    auto front = std::dynamic_pointer_cast<ORXFrontPageViewController>(app.navigation()->topViewController());
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->backgroundImage()->image(), imageNamed(c.image));
    EXPECT_TRUE(testsupport::matchesGolden(*app.window()->snapshot(), golden(c.shot), kTolerance));
  }
}

TEST_F(ShellTourTest, TheMenuOpensByButtonAndByDragAndEachEntryGoesThroughTheRoot) {
  LaunchedApp app(options(), Date(1783684800));  // summer
  // The entries' placeholders, for the screens that have their own tours.
  struct Restore {
    ~Restore() { ORXStoryboard::registerScreenScenes(); }
  } restore;
  ORXStoryboard::registerScene("ORXFavouritesViewController", nullptr);
  ORXStoryboard::registerScene("ORXMoreViewController", nullptr);
  auto nav = app.navigation();
  auto root = nav->topViewController();
  const Point button = app.leftBarButton();
  ASSERT_GT(button.x, 0);
  auto entry = [](size_t i) { return Point{130, 64 + 52 * static_cast<double>(i) + 26}; };
  auto line = [](const char* step, Point p) { return format("%s %.0f %.0f\n", step, p.x, p.y); };

  ErrorPtr error;
  TourRunner runner(app.window(), app.clock(), {}, shelltest::tourOptions());
  auto play = [&](const std::string& script) {
    auto tour = Tour::parse(script, {320, 480}, &error);
    ASSERT_TRUE(tour) << error->localizedDescription();
    ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  };

  // By the button.
  play(line("tap", button) + "wait 0.5\nshot menu-by-button\n");
  ASSERT_NE(app.menu(), nullptr);
  EXPECT_FALSE(app.menu()->isMenuHidden());
  EXPECT_TRUE(
      testsupport::matchesGolden(*runner.shots().at("menu-by-button"), golden("shell_menu_button"), kTolerance));

  // Every entry, from the screen the one before opened: back to the root
  // without animation, then the push from there.
  const char* scenes[] = {"ORXSearchViewController", "ORXNearbyViewController", "ORXLayeredMapViewController",
                          "ORXFavouritesViewController", "ORXMoreViewController"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(scenes[i]);
    if (i > 0) play(line("tap", button) + "wait 0.5\n");
    play(line("tap", entry(i)) + "wait 0.6\nidle\n");  // the map screen loads tiles and objects
    ASSERT_EQ(nav->viewControllers().size(), 2U);
    EXPECT_EQ(nav->viewControllers().front(), root);
    // A scene not built yet is the placeholder titled with its identifier.
    auto screen = nav->topViewController();
    auto plain = std::dynamic_pointer_cast<ORXViewController>(screen);
    auto list = std::dynamic_pointer_cast<ORXTableViewController>(screen);
    ASSERT_TRUE(plain || list);
    if (!ORXStoryboard::hasScene(scenes[i])) {
      EXPECT_EQ(screen->title(), scenes[i]);
    }
    EXPECT_TRUE(plain ? plain->isMenuButtonEnabled() : list->isMenuButtonEnabled());
    EXPECT_EQ(screen->navigationItem().leftBarButtonItem()->title(), IconFont::character(0xE632));
    EXPECT_EQ(screen->view()->frame().origin.x, 0);
    EXPECT_EQ(nav->navigationBar()->frame().origin.x, 0);
  }
  play("shot placeholder\n");
  EXPECT_TRUE(testsupport::matchesGolden(*runner.shots().at("placeholder"), golden("shell_placeholder"), kTolerance));

  // By a drag over the pushed screen, stopped half way, then let go.
  auto& f = app.fingers();
  f.down(1, {10, 300});
  for (int step = 1; step <= 9; ++step) {
    f.wait(1.0 / 30);
    f.move(1, {10.0 + 20 * step, 300});
  }
  play("shot menu-dragging\n");
  EXPECT_TRUE(testsupport::matchesGolden(*runner.shots().at("menu-dragging"), golden("shell_menu_drag"), kTolerance));
  f.up(1);
  app.wait();
  EXPECT_FALSE(app.menu()->isMenuHidden());
  EXPECT_EQ(app.menu()->menuView()->frame().origin.x, 0);
  // The back glyph's screen: a screen pushed from a main one goes back.
  play(line("tap", entry(0)) + "wait 0.6\n");
  EXPECT_EQ(nav->topViewController()->className(), "ORXSearchViewController");
}

TEST_F(ShellTourTest, TheUserAgentIsStoredAndTheFrontPagesScreenViewReachesTheSink) {
  LaunchedApp app(options());
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("UserAgent"), "Ysportal_iOS_3.1");
  auto dispatcher = ANL::sharedInstance()->dispatcher();
  ASSERT_NE(dispatcher, nullptr);
  dispatcher->setCompressionStrategy(0);
  auto hasScreenView = [&] {
    for (const auto& request : services.sinkRequests()) {
      const std::string text = request.query + "\n" + request.body;
      if (text.find("FrontPage%20Screen") != std::string::npos || text.find("FrontPage+Screen") != std::string::npos)
        return true;
    }
    return false;
  };
  // 0 nothing asked, -1 a dispatch asked and not answered yet, 1 answered.
  std::atomic<int> answered{0};
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] {
        if (hasScreenView()) return true;
        if (answered.load() >= 0) {
          answered = -1;
          ANL::sharedInstance()->dispatchWithCompletionHandler([&](auto) { answered = 1; });
        }
        return false;
      },
      waiting::kTimeout));
  // Nothing left in flight: the handler writes to this frame. The first
  // automatic dispatch may have sent the hit before the test asked for any,
  // and then there is no answer to wait for.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return answered.load() != -1; }, waiting::kTimeout));
}

}  // namespace
