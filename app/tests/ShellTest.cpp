/*
 * Tests the application's shell from outside: start-up, the stored data, the left bar button, the
 * fading bar, the side menu, the storyboard and the season picture. Most tests launch a complete
 * application against a port that refuses connections, act on it with fingers on a virtual clock,
 * then read frames, titles and the navigation stack. Animations move only as that clock runs, so a
 * wait stands between an action and the check of its result. Much of the state is process-wide,
 * such as the activity counter, the registered scenes and the main bundle, so tests reset or
 * restore what they change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXActionDialog.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXFrontPageViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/shell/ORXBaseScreen.h"
#include "app/shell/ORXLabel.h"
#include "app/shell/ORXNavigationController.h"
#include "app/shell/ORXTableViewController.h"
#include "app/shell/ORXViewController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/text/CurrentCalendar.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/ScrollView.h"
#include "testsupport/Command.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

using shelltest::offlineOptions;

// --- The season of every day --------------------------------------------------

TEST(FrontPageSeason, EveryDayOf2023To2026AgainstTheISOWeekOfGNUDate) {
  // The season by week, as the picture table reads (last week of each row).
  struct Row {
    long lastWeek;
    const char* image;
  };
  const Row seasons[] = {
      {5, "vinter.png"}, {19, "vaar.png"}, {32, "sommer.png"}, {40, "hoest.png"}, {53, "vinter.png"}};
  // Takes the first row whose last week is not before the given one: week 41 passes 40 and lands
  // on 53, so it is winter again. Past 53 the answer is "none", which no ISO week reaches.
  auto expected = [&](long week) {
    for (const Row& r : seasons)
      if (week <= r.lastWeek) return std::string(r.image);
    return std::string("none");
  };
  // The weeks at the edges of the table, and beyond.
  const std::pair<long, const char*> edges[] = {{1, "vinter.png"},  {5, "vinter.png"},  {6, "vaar.png"},
                                                {19, "vaar.png"},   {20, "sommer.png"}, {32, "sommer.png"},
                                                {33, "hoest.png"},  {40, "hoest.png"},  {41, "vinter.png"},
                                                {53, "vinter.png"}, {0, "vinter.png"},  {99, "vinter.png"}};
  // These pairs are written out instead of using the table, since the application answers winter
  // for week 99 where the table has no row.
  for (const auto& [week, image] : edges)
    EXPECT_EQ(ORXFrontPageViewController::seasonImageForWeek(week), image) << week;

  // Noon (UTC) of every day, and the ISO week GNU date gives each, in one call.
  const double first = 1672574400;  // 2023-01-01T12:00:00Z
  std::vector<Date> days;
  std::ostringstream lines;
  // The four years have 365 + 365 + 366 + 365 = 1461 days, 2024 being a leap year.
  for (int day = 0; day < 1461; ++day) {  // to 2026-12-31
    const double t = first + 86400.0 * day;
    days.emplace_back(t);
    // GNU date reads "@" and a number as seconds since 1970, so no date format or time zone comes
    // into the list.
    lines << "@" << static_cast<long long>(t) << "\n";
  }
  testsupport::TempDir dir;
  const std::string list = (dir.path() / "days").string();
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the command reads it.
  std::ofstream(list) << lines.str();
  // The -u option keeps the machine's time zone out of the answer, and %V prints the ISO week with
  // two digits. Reading them back gives 8 for "08", as streams read decimal by default.
  auto [out, status] = testsupport::runCommand("date -u -f '" + list + "' +%V");
  ASSERT_EQ(status, 0);
  std::istringstream weeks(out);
  size_t checked = 0;
  for (const Date& day : days) {
    long iso = 0;
    // Stops if the command printed fewer weeks than there are days; otherwise later days would be
    // compared with a stale number.
    ASSERT_TRUE(weeks >> iso);
    // The Norwegian calendar has to agree with ISO also around New Year. Sunday 2023-01-01 belongs
    // to week 52 of the year before, so the very first day already tests this, and its picture is
    // the winter one.
    const long week = weekOfYear(day, "nb_NO", "UTC");
    ASSERT_EQ(week, iso) << day.description();
    EXPECT_EQ(ORXFrontPageViewController::seasonImageForWeek(week), expected(iso)) << day.description();
    ++checked;
  }
  EXPECT_EQ(checked, 1461U);
}

// --- The network-activity counter ------------------------------------------------

TEST(ActivityCounter, TheIndicatorShowsWhileMoreActivitiesStartedThanEnded) {
  struct Case {
    std::vector<bool> calls;  // true: one starts, false: one ends
    // The count may go below zero and is not held at 0: an end before its start leaves -1, and the
    // start that follows brings it back to 0 with the indicator still off. In the last row 1 - 3 +
    // 3 leaves 1, so it shows.
    int64_t count;
    bool visible;
  };
  const Case cases[] = {
      {{true}, 1, true},
      {{true, true, false}, 1, true},
      {{true, true, false, false}, 0, false},
      {{false}, -1, false},
      {{false, true}, 0, false},
      {{false, true, true}, 1, true},
      {{true, false, false, false, true, true, true}, 1, true},
  };
  auto app = Application::sharedApplication();
  for (const Case& c : cases) {
    // The counter is static and outlives a row, so each row starts by resetting it and checks that
    // the reset took.
    ORXAppDelegate::resetNetworkActivityIndicator();
    EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
    EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
    for (bool on : c.calls) ORXAppDelegate::setNetworkActivityIndicatorVisible(on);
    EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), c.count) << c.calls.size();
    EXPECT_EQ(app->isNetworkActivityIndicatorVisible(), c.visible) << c.calls.size();
  }
  // Resets while the indicator is on, to see that the reset hides it as well as clearing the
  // count.
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  ORXAppDelegate::resetNetworkActivityIndicator();
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
  EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
}

// --- Start-up ----------------------------------------------------------------------

class ShellTest : public ::testing::Test {
 protected:
  // Both members exist before a test launches its application and go after it has ended, because
  // the application is a local of the test body. The store and the user defaults therefore lie in
  // a fresh home for each test.
  testsupport::ScopedSandbox home;
  testsupport::RefusingPort nowhere;
};

TEST_F(ShellTest, StartUpStoresTheUserAgentStylesTheBarAndShowsTheFrontPage) {
  LaunchedApp app(offlineOptions(nowhere));
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("UserAgent"), "Ysportal_iOS_3.1");
  EXPECT_EQ(app.window()->backgroundColor(), Color::white());
  EXPECT_TRUE(app.window()->isKeyWindow());
  EXPECT_TRUE(app.window()->showsStatusBar());
  // The repository is there right after the launch, although the store's file is made only when a
  // context is first asked for.
  EXPECT_NE(ORXAppDelegate::globalDatabaseRepository(), nullptr);
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
  ASSERT_TRUE(NavigationBar::appearance().titleTextAttributes);
  EXPECT_EQ(NavigationBar::appearance().titleTextAttributes->font.pointSize(), 21);

  auto nav = std::dynamic_pointer_cast<ORXNavigationController>(app.navigation());
  ASSERT_NE(nav, nullptr);
  // The front page is the root and stands alone; other tests rely on this when they compare the
  // stack's size with 1.
  ASSERT_EQ(nav->viewControllers().size(), 1U);
  auto front = std::dynamic_pointer_cast<ORXFrontPageViewController>(nav->topViewController());
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->trackingName(), "FrontPage Screen");
  EXPECT_TRUE(front->isMenuButtonEnabled());
  // The system's swipe back is off; the side menu has its own drags across the same screen.
  EXPECT_FALSE(nav->interactivePopGestureRecognizer()->isEnabled());
  EXPECT_TRUE(nav->navigationBar()->isTranslucent());
  ASSERT_NE(nav->navigationBar()->backgroundImage(), nullptr);
  EXPECT_EQ(nav->navigationBar()->backgroundImage()->size(), (Size{320, 64}));
  EXPECT_EQ(nav->navigationBar()->tintColor(), Color::white());
  // The front page's week: 2026-01-01 lies in week 1.
  EXPECT_EQ(front->backgroundImage()->image(), imageNamed("vinter.png"));
  ASSERT_NE(front->menu(), nullptr);
  EXPECT_TRUE(front->menu()->isMenuHidden());
  EXPECT_EQ(front->menu()->versionLabel()->text(), "Version 3.1");
}

TEST_F(ShellTest, AGarbageStoreLeavesTheApplicationWithoutAContextAndTerminationSavesNothing) {
  // The file must lie there before the launch, so that the first attempt to open the store meets
  // it.
  ASSERT_TRUE(FileManager::writeFile(Sandbox::documentsDirectory() + "/YS.sqlite",
                                     std::string_view("this is no database, only a few words"), false));
  LogCapture log(false);
  LaunchedApp app(offlineOptions(nowhere));
  // The model does not depend on the store's file, so it loads even though no context can be made.
  EXPECT_NE(app.delegate()->managedObjectModel(), nullptr);
  EXPECT_EQ(ORXAppDelegate::globalManagedObjectContext(), nullptr);
  EXPECT_EQ(log.count("Unresolved error "), 1U);
  // Asked again: the same answer, no second attempt.
  EXPECT_EQ(app.delegate()->managedObjectContext(), nullptr);
  EXPECT_EQ(log.count("Unresolved error "), 1U);
  // Without a context there is nothing to save, and that counts as success rather than failure.
  EXPECT_TRUE(app.delegate()->saveContext());
  Application::sharedApplication()->terminate();
  EXPECT_TRUE(Application::sharedApplication()->isTerminating());
}

TEST_F(ShellTest, TheStoreOpensOnFirstUseAndAFailedSaveIsLogged) {
  LaunchedApp app(offlineOptions(nowhere));
  // Launching alone must not create the store; the first request for a context, just below, does.
  EXPECT_FALSE(FileManager::fileExists(Sandbox::documentsDirectory() + "/YS.sqlite"));
  auto context = ORXAppDelegate::globalManagedObjectContext();
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(FileManager::fileExists(Sandbox::documentsDirectory() + "/YS.sqlite"));
  // Asking the delegate gives the very same context, so changes made through one are seen and
  // saved through the other.
  EXPECT_EQ(app.delegate()->managedObjectContext(), context);
  EXPECT_TRUE(app.delegate()->saveContext());  // nothing changed
  // A setting without its mandatory key cannot be saved.
  auto setting = context->insertNewObject("Setting");
  ASSERT_NE(setting, nullptr);
  ASSERT_TRUE(setting->setValue(Value("fjell"), "value"));
  LogCapture log(false);
  // The failed save leaves the new object in the context. That is why giving the same object its
  // key is enough for the next save to succeed.
  EXPECT_FALSE(app.delegate()->saveContext());
  EXPECT_EQ(log.count("Unresolved error "), 1U);
  ASSERT_TRUE(setting->setValue(Value("sist"), "key"));
  EXPECT_TRUE(app.delegate()->saveContext());
}

// A process that starts on a garbage store and is ended: status 0.
constexpr const char* kChildHome = "YS_SHELL_CHILD_HOME";

// Plays two parts. The parent prepares a home with a broken store and starts its own executable
// again with an environment variable set; the child finds the variable, runs the application's
// real main function and ends the process. Only a process of its own can show the exit status.
TEST(ShellProcess, AGarbageStoreStartsAndEndsWithStatusZero) {
  if (const char* childHome = std::getenv(kChildHome)) {
    Bundle::setMainBundlePath(shelltest::bundleDirectory());
    testsupport::RefusingPort nowhere;
    ORXAppDelegate::Options options = offlineOptions(nowhere);
    options.home = childHome;
    // Queued before the main loop starts, so it runs once applicationMain is turning the loop. It
    // asks for the context first, so the broken store is met before the application ends.
    RunLoop::main().perform([] {
      (void)ORXAppDelegate::globalManagedObjectContext();
      Application::sharedApplication()->terminate();
    });
    const int status = applicationMain(0, nullptr, std::make_shared<ORXAppDelegate>(options));
    // Ends the child here with the application's status, so that the test framework's own result
    // does not take its place.
    std::exit(status);
  }
  testsupport::TempDir home;
  ASSERT_TRUE(FileManager::createDirectory((home.path() / "Documents").string(), true));
  std::ofstream((home.path() / "Documents" / "YS.sqlite").string()) << std::string(4096, '\x7f');
  // The link names the running executable on Linux, so the child is the same build as the parent.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_FALSE(self.empty());
  // The filter must spell this test's own suite and name, or the child would not enter the branch
  // above. Error output goes to a file of its own, to be read after the child has ended.
  auto [out, status] = testsupport::runCommand(std::string(kChildHome) + "='" + home.path().string() + "' '" + self +
                                               "' --gtest_filter=ShellProcess.AGarbageStoreStartsAndEndsWithStatusZero "
                                               "2>'" +
                                               (home.path() / "err").string() + "'");
  EXPECT_EQ(status, 0) << out;
  std::ifstream err((home.path() / "err").string());
  std::stringstream text;
  text << err.rdbuf();
  // Status 0 alone would prove little, since a child that ran no test could end with it too. The
  // logged line shows that the child really met the broken store.
  EXPECT_NE(text.str().find("Unresolved error "), std::string::npos) << text.str();
}

// --- The base screens ----------------------------------------------------------------

TEST_F(ShellTest, TheLeftButtonIsTheMenuOrTheBackGlyphAndDoesWhatItShows) {
  LaunchedApp app(offlineOptions(nowhere));
  auto nav = app.navigation();
  struct Case {
    bool menu;
    bool table;
  };
  // Covers both kinds of screen with and without the menu button: the left button's glyph and what
  // a tap does must agree in all four.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.menu) + " " + std::to_string(c.table));
    ViewControllerPtr screen;
    if (c.table) {
      auto list = std::make_shared<ORXTableViewController>();
      // Set before the push, because the button is made with the choice known by then.
      list->setIsMenuButtonEnabled(c.menu);
      screen = list;
    } else {
      auto plain = std::make_shared<ORXViewController>();
      plain->setIsMenuButtonEnabled(c.menu);
      screen = plain;
    }
    nav->pushViewController(screen, false);
    app.wait(0.1);
    auto item = screen->navigationItem().leftBarButtonItem();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->title(), IconFont::character(c.menu ? 0xE632 : 0xE638));
    ASSERT_TRUE(item->titleTextAttributes(kControlStateNormal));
    EXPECT_EQ(item->titleTextAttributes(kControlStateNormal)->font.pointSize(), 20);
    // A table screen also empties the title of its back item, so a screen pushed above it shows no
    // text there.
    if (c.table) {
      EXPECT_EQ(screen->navigationItem().backBarButtonItem()->title(), "");
    }
    app.fingers().tap(app.leftBarButton());
    app.wait();
    if (c.menu) {
      // The menu opens beside the screen and does not navigate: the panel stands at 0 while the
      // screen and the bar both move right by the panel's width.
      EXPECT_EQ(nav->topViewController(), screen);
      ASSERT_NE(app.menu(), nullptr);
      EXPECT_FALSE(app.menu()->isMenuHidden());
      EXPECT_EQ(app.menu()->menuView()->frame().origin.x, 0);
      EXPECT_EQ(screen->view()->frame().origin.x, ORXMenuViewController::kPanelWidth);
      EXPECT_EQ(nav->navigationBar()->frame().origin.x, ORXMenuViewController::kPanelWidth);
      if (c.table) {
        // The list must not scroll while the menu is open, and has to scroll again once it has
        // closed.
        EXPECT_FALSE(std::static_pointer_cast<ORXTableViewController>(screen)->tableView()->isScrollEnabled());
      }
      app.menu()->toggleVisible();
      app.wait();
      EXPECT_TRUE(app.menu()->isMenuHidden());
      EXPECT_TRUE(app.menu()->menuView()->isHidden());
      EXPECT_EQ(screen->view()->frame().origin.x, 0);
      if (c.table) {
        EXPECT_TRUE(std::static_pointer_cast<ORXTableViewController>(screen)->tableView()->isScrollEnabled());
      }
      // The menu case leaves its screen on the stack and must pop it here. In the other case the
      // tap on the back button has already done so, and each round starts with the front page
      // alone.
      nav->popToRootViewControllerAnimated(false);
    } else {
      EXPECT_EQ(nav->viewControllers().size(), 1U);  // popped
    }
    app.wait(0.1);
  }
}

TEST_F(ShellTest, TheBarFadesAsTheScrollViewIsPulledUp) {
  LaunchedApp app(offlineOptions(nowhere));
  auto nav = app.navigation();
  auto plain = std::make_shared<ORXViewController>();
  auto list = std::make_shared<ORXTableViewController>();
  struct Case {
    double y;
    double alpha;      // ORXViewController whose rest alpha is 0.5
    double listAlpha;  // ORXTableViewController
  };
  // Up to y -64 the bar keeps its rest alpha, 0.5 or 1. Beyond that the alpha is 1 - (y + 64) /
  // 128, but not below 0.8: y -40 gives 1 - 24 / 128 = 0.8125, and y 0 would give 0.5 and is held
  // at 0.8. The rest alpha plays no part there, so both screens fade alike.
  const Case cases[] = {{-200, 0.5, 1}, {-64, 0.5, 1},  {-40, 0.8125, 0.8125}, {-63, 1 - 1.0 / 128, 1 - 1.0 / 128},
                        {0, 0.8, 0.8},  {500, 0.8, 0.8}};
  auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 320, 480));
  scroll->setContentSize({320, 2000});
  for (const auto& screen : std::vector<ViewControllerPtr>{plain, list}) {
    nav->pushViewController(screen, false);
    app.wait(0.1);
    // A newly pushed screen starts with an opaque bar, also after the round before has faded it.
    EXPECT_EQ(nav->navigationBar()->alpha(), 1);
    plain->setNavigationBarAlpha(0.5);
    for (const Case& c : cases) {
      scroll->setContentOffset({0, c.y});
      auto* delegate = dynamic_cast<ScrollViewDelegate*>(screen.get());
      ASSERT_NE(delegate, nullptr);
      // The scroll view is in no window and the delegate is called by hand, so its offset is the
      // only thing that varies.
      delegate->scrollViewDidScroll(*scroll);
      EXPECT_DOUBLE_EQ(nav->navigationBar()->alpha(), screen == plain ? c.alpha : c.listAlpha) << c.y;
    }
    nav->popToRootViewControllerAnimated(false);
    app.wait(0.1);
  }
  EXPECT_DOUBLE_EQ(ORXBaseScreen::navigationBarAlpha(-40, 1), 0.8125);
}

TEST_F(ShellTest, TheMenuPanelsRowsFitThePanelTheyAreShownIn) {
  LaunchedApp app(offlineOptions(nowhere));
  // A host shorter than the screen: the panel takes its height when it shows.
  auto container = std::make_shared<View>(Rect(0, 0, 320, 400));
  auto host = std::make_shared<ViewController>();
  // The panel is placed in the superview of the host's view, not in the host's view itself, so the
  // host needs a container here.
  container->addSubview(host->view());
  host->view()->setFrame({0, 0, 320, 400});
  // The labels can be made before the panel has its final height or after it. The version label
  // must end at 400 - 40 = 360 both ways.
  for (const bool outletsFirst : {false, true}) {
    SCOPED_TRACE(outletsFirst ? "outlets asked before the panel shows" : "the panel shown first");
    auto menu = std::dynamic_pointer_cast<ORXMenuViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXMenuViewController::kStoryboardIdentifier));
    ASSERT_NE(menu, nullptr);
    menu->setHostController(host);
    if (outletsFirst) {
      // Asking for the label makes the panel's contents early, while the panel has not yet taken
      // the host's height.
      EXPECT_EQ(menu->versionLabel()->text(), "Version 3.1");
    }
    menu->show();
    app.wait();
    EXPECT_FALSE(menu->isMenuHidden());
    const auto& panel = menu->menuView();
    EXPECT_EQ(panel->superview(), container);
    EXPECT_EQ(panel->frame().size.height, 400);
    // The version stays 40 points above the panel's bottom, whenever it was made.
    EXPECT_EQ(menu->versionLabel()->frame().origin.y, 360);
    EXPECT_EQ(menu->versionLabel()->superview(), panel);
    for (size_t i = 0; i < ORXMenuViewController::entries().size(); ++i) {
      EXPECT_EQ(menu->iconLabel(i)->text(), IconFont::character(ORXMenuViewController::entries()[i].glyph));
      EXPECT_EQ(menu->iconLabel(i)->superview(), panel);
      EXPECT_EQ(menu->button(i)->superview(), panel);
      EXPECT_NE(menu->button(i)->backgroundImageForState(kControlStateHighlighted), nullptr);
    }
    // Hides the menu, parts it from the host and takes the panel out, so the next round's menu
    // finds the container as it was.
    menu->ensureHidden();
    menu->setHostController(nullptr);
    panel->removeFromSuperview();
  }
}

// --- Side-menu drags on the virtual clock ---------------------------------------------

TEST_F(ShellTest, MenuDragsFollowTheMarginTheDeadZoneAndTheReleaseRule) {
  // The panel follows the finger less the dead zone of 0.2 * 320 = 64 points. The translation
  // counts from where the finger came down, not from the panel's edge.
  LaunchedApp app(offlineOptions(nowhere));
  auto nav = app.navigation();
  auto front = nav->topViewController();
  auto menu = app.menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_NE(menu->hostDragRecognizer(), nullptr);
  // The panel's x when closed: its own width to the left of the screen.
  const double closed = -ORXMenuViewController::kPanelWidth;
  auto panelX = [&] { return menu->menuView()->frame().origin.x; };
  auto& f = app.fingers();

  struct Case {
    const char* name;
    double margin;
    std::vector<Point> path;  // the finger's way; it lifts at the last point
    double panelDuring;       // after the second-to-last point
    double panelAfter;        // once the animations ended
    bool hidden;
  };
  // In "open" the finger goes 180 in all, 116 beyond the dead zone and more than 60, so the menu
  // opens. In "short of the rule" it goes 104, only 40 beyond, and the menu closes again. In
  // "back" it ends 20 from its start, inside the dead zone, so the release decides nothing and the
  // panel stays 136 out.
  const Case cases[] = {
      // Inside the dead zone (20% of 320): nothing moves, nothing shows.
      {"short", 0, {{20, 240}, {45, 240}, {70, 240}}, closed, closed, true},
      // More vertical than horizontal.
      {"vertical", 0, {{20, 100}, {60, 200}, {90, 400}}, closed, closed, true},
      // Beyond the dead zone by more than w_h - w_m = 60: opens.
      {"open", 0, {{20, 240}, {120, 240}, {200, 240}}, closed + 100 - 64, 0, false},
      // Beyond it by less: closes, the panel being left of half the host.
      {"short of the rule", 0, {{20, 240}, {80, 240}, {124, 240}}, closed, closed, true},
      // Out and back into the dead zone: stays where it was put, still "hidden".
      {"back", 0, {{20, 240}, {220, 240}, {40, 240}}, closed + 200 - 64, closed + 200 - 64, true},
      // A drag margin of 32: from 40 nothing, from 10 it moves.
      {"outside the margin", 32, {{40, 240}, {55, 240}, {240, 240}}, closed, closed, true},
      {"inside the margin", 32, {{10, 240}, {25, 240}, {230, 240}}, closed, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a margin of 0 a drag may start anywhere, as the rows beginning at x 20 show; 32 limits
    // where the finger may come down, not how far it goes.
    menu->setDragMarginSize(c.margin);
    f.down(1, c.path[0]);
    for (size_t i = 1; i < c.path.size(); ++i) {
      f.wait(0.05);
      f.move(1, c.path[i]);
      // Looks while the finger is still down. With three points this is i = 1, the middle one,
      // before the last move and the release.
      if (i + 2 == c.path.size()) {
        EXPECT_NEAR(panelX(), c.panelDuring, 1e-4);
      }
    }
    f.up(1);
    app.wait();
    EXPECT_NEAR(panelX(), c.panelAfter, 1e-4);
    EXPECT_EQ(menu->isMenuHidden(), c.hidden);
    // The host moves with the panel: 136 to the right in "back", and by the panel's full width
    // when open.
    if (c.panelAfter > closed) {
      EXPECT_NEAR(front->view()->frame().origin.x, c.panelAfter - closed, 1e-4);
    }
    // Needed even though "back" reports the menu as hidden: its panel is still partly out and the
    // host's view is shifted, and the next row starts from the closed position.
    menu->ensureHidden();
    app.wait(0.1);
    EXPECT_DOUBLE_EQ(front->view()->frame().origin.x, 0);
  }

  // A finger sliding in from off screen, with the margin of 32: it comes down
  // on the edge (x = 0), inside the margin, and the drag opens the menu.
  menu->setDragMarginSize(32);
  f.drag({-40, 240}, {240, 240}, 0.4, 8);
  app.wait();
  EXPECT_FALSE(menu->isMenuHidden());
  EXPECT_NEAR(panelX(), 0, 1e-4);
  menu->ensureHidden();
  app.wait(0.1);

  // Open, then closed by dragging the panel itself to the left.
  menu->setDragMarginSize(0);
  menu->show();
  app.wait();
  ASSERT_FALSE(menu->isMenuHidden());
  // Moves 170 to the left, starting on the open panel.
  f.drag({200, 300}, {30, 300}, 0.3);
  app.wait();
  EXPECT_TRUE(menu->isMenuHidden());
  EXPECT_DOUBLE_EQ(panelX(), closed);

  // A host without its drags still closes by the panel's.
  auto calm = std::make_shared<ORXViewController>();
  // Set before the push, so the screen has no drag recognizer of its own from the start. The panel
  // keeps its recognizer, otherwise a menu opened by its button could not be dragged shut.
  calm->setAreGesturesDisabled(true);
  nav->pushViewController(calm, false);
  app.wait(0.1);
  auto calmMenu = calm->menu();
  ASSERT_NE(calmMenu, nullptr);
  EXPECT_EQ(calmMenu->hostDragRecognizer(), nullptr);
  ASSERT_NE(calmMenu->menuDragRecognizer(), nullptr);
  // This drag of 230 points would open the menu on an ordinary screen, being 166 beyond the dead
  // zone.
  f.drag({20, 240}, {250, 240}, 0.3);
  app.wait();
  EXPECT_TRUE(calmMenu->isMenuHidden());
  calmMenu->show();
  app.wait();
  f.drag({200, 300}, {20, 300}, 0.3);
  app.wait();
  EXPECT_TRUE(calmMenu->isMenuHidden());
  EXPECT_DOUBLE_EQ(calm->view()->frame().origin.x, 0);
}

// --- Taps that come before the next frame ---------------------------------------------------

// Fast hands under load: a menu entry chosen and the menu button tapped at
// once, both in one turn of the loop, before the next frame lays the new
// screen out. The tap is for the new screen's button: its menu opens, and
// the screen left behind (under the new one while it slides in) stays as it
// was, its menu closed and the bar in its place.
TEST_F(ShellTest, TheMenuButtonTappedRightAfterAnEntryIsTheNewScreens) {
  for (size_t entry = 0; entry < ORXMenuViewController::entries().size(); ++entry) {
    SCOPED_TRACE(ORXMenuViewController::entries()[entry].segue);
    // A new application for each entry, so each starts from the front page with its menu closed.
    LaunchedApp app(offlineOptions(nowhere));
    auto nav = app.navigation();
    auto front = nav->topViewController();
    // Taken while the bar is at rest. With the menu open the bar has moved right by the panel's
    // width, and the button's place read then would be wrong for the new screen.
    const Point menuButton = app.leftBarButton();
    app.fingers().tap(menuButton);
    app.wait();
    auto frontMenu = app.menu();
    ASSERT_NE(frontMenu, nullptr);
    ASSERT_FALSE(frontMenu->isMenuHidden());
    const auto& row = frontMenu->button(entry);
    const Point choice = row->convertPointToView({row->bounds().midX(), row->bounds().midY()}, app.window().get());

    // Sends both phases straight to the window without running the clock, so two of these in a row
    // leave no frame between them.
    auto tapNow = [&](Point p) {
      app.window()->sendTouches({{1, TouchPhase::Began, p}});
      app.window()->sendTouches({{1, TouchPhase::Ended, p}});
    };
    tapNow(choice);
    // The front page's button had stood at this point too, so the touch could reach the wrong
    // screen if the new one were not laid out in time.
    tapNow(menuButton);
    app.wait();

    auto screen = nav->topViewController();
    // Compared with the old screen first, because the checks of the open menu would also hold if
    // the front page were still on top with its menu open.
    ASSERT_NE(screen, front);
    ASSERT_NE(app.menu(), nullptr);
    EXPECT_FALSE(app.menu()->isMenuHidden());
    EXPECT_EQ(screen->view()->frame().origin.x, ORXMenuViewController::kPanelWidth);
    EXPECT_EQ(nav->navigationBar()->frame().origin.x, ORXMenuViewController::kPanelWidth);
    EXPECT_TRUE(frontMenu->isMenuHidden());
    EXPECT_TRUE(frontMenu->menuView()->isHidden());
  }
}

// --- The corner marks ---------------------------------------------------------------------

TEST(ORXLabelMarks, EachCornerHasTwoShortStrokesUnderTheText) {
  auto label = std::make_shared<ORXLabel>(Rect(0, 0, 40, 20));
  auto context = GraphicsContext::createBitmap({40, 20}, 1, false);
  // drawRect paints into the current context, so the bitmap is pushed around the call and popped
  // before the pixels are read.
  GraphicsContext::push(context);
  label->drawRect(label->bounds());
  GraphicsContext::pop();
  const uint8_t* px = context->pixels();
  // A pixel has four bytes and the alpha is the last of them. Rows are bytesPerRow apart, which
  // need not be 4 * 40: the pixel at 39, 18 is read at 18 * bytesPerRow + 159.
  auto alphaAt = [&](int x, int y) {
    return px[static_cast<size_t>(y) * context->bytesPerRow() + 4 * static_cast<size_t>(x) + 3];
  };
  // On the marks (half a pixel inside the edges is drawn), off them nothing.
  EXPECT_GT(alphaAt(1, 0), 0);
  // Together with the check above, this covers one stroke along each edge of the top left corner;
  // the other corners are sampled more thinly.
  EXPECT_GT(alphaAt(0, 1), 0);
  EXPECT_GT(alphaAt(38, 0), 0);
  EXPECT_GT(alphaAt(39, 18), 0);
  EXPECT_GT(alphaAt(1, 19), 0);
  // The middle of the top edge, the middle of the left edge and the centre stay empty, so the
  // marks are no full border.
  EXPECT_EQ(alphaAt(20, 0), 0);
  EXPECT_EQ(alphaAt(0, 10), 0);
  EXPECT_EQ(alphaAt(20, 10), 0);
}

}  // namespace

namespace {

// --- The storyboard ----------------------------------------------------------------------

TEST_F(ShellTest, ScenesRegisterLaterAndUnknownOnesRaiseTheNamedException) {
  LaunchedApp app(offlineOptions(nowhere));
  auto board = ORXStoryboard::iPhone();
  EXPECT_EQ(Storyboard::storyboardWithName("iPhone"), board);
  // Gives the name of the exception raised, or "nothing" if the call returns. An exception of
  // another type is not caught here and fails the test.
  auto raises = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const NamedException& e) {
      return e.name();
    }
    return std::string("nothing");
  };
  // The dialogs are scenes of the board; an unknown identifier raises.
  EXPECT_NE(
      std::dynamic_pointer_cast<ORXActionDialog>(board->instantiateViewControllerWithIdentifier("ORXActionDialog")),
      nullptr);
  EXPECT_NE(
      std::dynamic_pointer_cast<ORXFilterDialog>(board->instantiateViewControllerWithIdentifier("ORXFilterDialog")),
      nullptr);
  EXPECT_EQ(raises([&] { board->instantiateViewControllerWithIdentifier("ORXNowhere"); }),
            "NSInvalidArgumentException");

  // A segue to a scene nobody registered shows the plain screen; a later
  // registration replaces it.
  ORXStoryboard::registerScene("ORXMoreViewController", nullptr);
  // Registering a null maker removes the scene, whether or not it was there, so the test does not
  // depend on what was registered before it.
  ORXStoryboard::registerScene("ORXCoreSiteViewController", nullptr);
  auto front = app.navigation()->topViewController();
  EXPECT_FALSE(ORXStoryboard::hasScene("ORXMoreViewController"));
  front->performSegueWithIdentifier("showMore", Value());
  app.wait();
  EXPECT_EQ(app.navigation()->topViewController()->title(), "ORXMoreViewController");
  app.navigation()->popToRootViewControllerAnimated(false);
  // A type known only to this test, so the cast below succeeds only if the maker registered next
  // was used.
  struct About : ORXViewController {};
  ORXStoryboard::registerScene("ORXMoreViewController", [] { return std::make_shared<About>(); });
  front->performSegueWithIdentifier("showMore", Value());
  app.wait();
  auto about = std::dynamic_pointer_cast<About>(app.navigation()->topViewController());
  ASSERT_NE(about, nullptr);
  // The new screen did not ask for a menu button itself; it has one after the segue.
  EXPECT_TRUE(about->isMenuButtonEnabled());
  EXPECT_EQ(about->title(), std::nullopt);

  // A segue registered from a scene to one not there yet.
  ORXStoryboard::registerSegue("ORXMoreViewController", "showPOI", "ORXCoreSiteViewController");
  about->performSegueWithIdentifier("showPOI", Value());
  app.wait();
  EXPECT_EQ(app.navigation()->topViewController()->title(), "ORXCoreSiteViewController");
  // The front page, About and the plain screen: the segue from About pushed onto the stack and
  // replaced nothing.
  EXPECT_EQ(app.navigation()->viewControllers().size(), 3U);

  // An unknown segue raises, also through the menu (after the way back to the root).
  EXPECT_EQ(raises([&] { front->performSegueWithIdentifier("showNowhere", Value()); }), "NSInvalidArgumentException");
  auto menu = app.menu();
  ASSERT_NE(menu, nullptr);
  // The menu goes back to the root and closes before it performs the segue, so the stack is down
  // to one screen although the segue itself raised.
  EXPECT_EQ(raises([&] { menu->performSegueWithIdentifier("showNowhere", Value()); }), "NSInvalidArgumentException");
  EXPECT_EQ(app.navigation()->viewControllers().size(), 1U);  // back at the root
  EXPECT_TRUE(menu->isMenuHidden());
  // Scenes registered here would stay for the process: take them out again.
  ORXStoryboard::registerScene("ORXMoreViewController", nullptr);
  EXPECT_FALSE(ORXStoryboard::hasScene("ORXMoreViewController"));
  // Runs the application's own registration again, since scenes were taken out above and later
  // tests in this process use the same table.
  ORXStoryboard::registerScreenScenes();
}

}  // namespace

namespace {

// Uses a copy of the bundle, so removing the picture leaves the bundle that other tests share
// untouched.
TEST_F(ShellTest, AMissingSeasonPictureDrawsNothingAndIsLoggedOnce) {
  // The bundle without the spring picture.
  testsupport::TempDir bundle;
  std::filesystem::copy(shelltest::bundleDirectory(), bundle.path(), std::filesystem::copy_options::recursive);
  std::filesystem::remove(bundle.path() / "vaar.png");
  // Starts before the launch and outlives the inner block, so it also counts what is logged while
  // the application goes down.
  LogCapture log(false);
  {
    // The block ends the application before the log is counted and the temporary bundle is
    // deleted.
    LaunchedApp app(offlineOptions(nowhere));  // in winter
    // Swapped after the launch, because the constructor of LaunchedApp sets the complete bundle as
    // the main one.
    Bundle::setMainBundlePath(bundle.path().string());
    // From 1 January, 90 days lead to 1 April and 14 more to the 15th. That day lies in week 16,
    // between 6 and 19, so the front page asks for the spring picture.
    app.clock()->advance(104 * 86400.0);  // 2026-04-15
    // Two front pages ask for the same missing picture, while the check at the end allows only one
    // line in the log.
    for (int i = 0; i < 2; ++i) {
      auto front = std::make_shared<ORXFrontPageViewController>();
      app.navigation()->pushViewController(front, false);
      app.wait(0.1);
      EXPECT_EQ(front->backgroundImage()->image(), nullptr);
      // The window can still be drawn with the picture missing.
      EXPECT_NE(app.window()->snapshot(), nullptr);
    }
  }
  EXPECT_EQ(log.count("the bundle has no image \"vaar.png\""), 1U);
}

}  // namespace
