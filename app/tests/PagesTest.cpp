#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/ORXCoreSiteActionViewController.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFavouritesViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/screens/ORXMoreViewController.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/screens/ORXSegueTargets.h"
#include "app/screens/ScreenText.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/RunLoop.h"
#include "platform/store/PersistentStoreCoordinator.h"
#include "platform/system/NetworkReachability.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/NavigationController.h"
#include "testsupport/FullDisk.h"
#include "testsupport/HTTPTestServer.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

// The id is what follows the last "-" of the segment after the type, or the whole segment when it
// has no "-". Matching ignores case, so "/TUR/Fjelltur-88/App/" gives "88". With both types
// present "/tur/" wins: ".../tur/a-1/hytte/b-2/app" is cut after "/tur/", and the last "-" of the
// remaining "a-1/hytte/b-2" leaves "2".
TEST(ObjectPageLinks, OnlyAnIdBeforeAppAfterATypeSegmentStaysInTheApplication) {
  struct Case {
    const char* url;
    std::optional<std::string> id;  // nothing: opens outside
  };
  const Case cases[] = {
      {"https://tur.example.org/tur/lang-tur-i-fjellet-4711/app/", "4711"},
      {"https://tur.example.org/hytte/2345/app", "2345"},
      {"https://tur.example.org/TUR/Fjelltur-88/App/", "88"},
      {"https://tur.example.org/Hytte/ROSTUA-9/APP", "9"},
      {"https://tur.example.org/tur/a-1/hytte/b-2/app", "2"},  // "/tur/" decides where the id starts ...
      {"https://tur.example.org/hytte/b-2/tur/a-1/app", "1"},  // ... wherever it stands
      {"https://tur.example.org/tur/lang-tur-4711/", std::nullopt},
      {"https://tur.example.org/sted/4711/app", std::nullopt},
      {"https://tur.example.org/app/tur/4711", std::nullopt},   // "/app" first
      {"https://tur.example.org/tur//app", std::nullopt},       // empty id
      {"https://tur.example.org/tur/lang-/app", std::nullopt},  // empty after the last "-"
      {"https://tur.example.org/tur/a/b/app", std::nullopt},    // "/" in the id
      {"https://tur.example.org/tur/a%2Fb/app", std::nullopt},  // escaped "/"
      {"mailto:post@example.org", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ORXCoreSiteViewController::linkedObjectId(c.url), c.id);
  }
}

TEST(AboutPageLinks, ExactlyTheFourSchemesLeaveForTheSystem) {
  auto app = Application::sharedApplication();
  app->reset();
  auto page = std::make_shared<ORXMoreViewController>();
  WebView web;
  struct Case {
    const char* url;
    bool handedOver;
  };
  const Case cases[] = {
      {"http://tur.example.org/om", true}, {"https://tur.example.org/om", true}, {"tel:+4712345678", true},
      {"mailto:post@example.org", true},   {"ftp://filer.example.org/a", false}, {"HTTP://tur.example.org/om", false},
      {"javascript:alert(1)", false},      {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = URL::parse(c.url);
    ASSERT_TRUE(url);
    // The opened addresses add up over the cases, so each case compares with the count just before
    // it.
    const size_t before = app->openedURLs().size();
    EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(web, URLRequest(*url), WebViewNavigationType::LinkClicked));
    EXPECT_EQ(app->openedURLs().size(), before + (c.handedOver ? 1 : 0));
    EXPECT_TRUE(page->webViewShouldStartLoadWithRequest(web, URLRequest(*url), WebViewNavigationType::Other));
  }
  // The subject has to be percent-encoded to be a valid address: %20 is a space and %C3%A5 the two
  // UTF-8 bytes of "å".
  EXPECT_EQ(ORXMoreViewController::feedbackMailURL(), "mailto:" + ORXMoreViewController::feedbackAddress() +
                                                          "?subject=Tilbakemelding%20p%C3%A5%20iPhone%20applikasjon");
  // The application object is shared by the process, so it is not left holding the addresses
  // opened here.
  app->reset();
}

// Both parts must match: the host exactly, including its case, and a path that marks a finished
// sign-in. A query or "#" after the path does no harm. The last row has the host's first word in
// its path only, which must not be enough.
TEST(CommentsPage, OnlyTheCommentHostFollowedByACompletionPathReloads) {
  struct Case {
    const char* address;
    bool completion;
  };
  const Case cases[] = {
      {"https://kommentar.example.org/next/login-success?x=1", true},
      {"https://kommentar.example.org/_ax/quorvale/complete", true},
      {"https://kommentar.example.org/_ax/twitter/complete", true},
      {"https://kommentar.example.org/_ax/facebook/complete#", true},
      {"https://andre.example.org/next/login-success", false},
      {"https://KOMMENTAR.example.org/next/login-success", false},
      {"https://tur.example.org/tur/a/kommentar/app/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ORXCoreSiteActionViewController::isSignInCompletion(c.address, "kommentar.example.org"), c.completion)
        << c.address;
}

// --- The saved list -----------------------------------------------------------

class SavedListTest : public ::testing::Test {
 protected:
  // The options point the services at a port that refuses connections, so requests fail quickly
  // and the same way on any machine.
  ORXAppDelegate::Options offline() const { return shelltest::offlineOptions(nowhere); }

  // The longitude is the same for all objects, so distances depend on latitude alone. A tenth of a
  // degree is about 11 km, which makes the expected orders easy to work out by hand.
  static std::shared_ptr<ORXCoreObject> object(const char* id, const char* title, long category, double latitude) {
    auto o = std::make_shared<ORXCoreObject>();
    o->setObjectId(id);
    o->setTitle(title);
    o->setCategory(category);
    o->setLatitude(latitude);
    o->setLongitude(10.0);
    o->setUrl(std::string("hytte/") + id);
    return o;
  }

  // The object's saved page (Documents/<id>) opened from the saved list, pushed without animation.
  static std::shared_ptr<ORXCoreSiteViewController> pushSavedPage(LaunchedApp& app,
                                                                  std::shared_ptr<ORXCoreObject> poi) {
    // Gives null when the scene is of another class. An ASSERT cannot be used here because the
    // function returns a value, so callers check the result themselves.
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
    if (!page) return nullptr;
    // The path needs the object's id, so it is built before the object is moved into the page on
    // the next line. Path, object and parent flag are all in place before the push, which is what
    // brings the page up.
    page->setLocalFilePath(Sandbox::documentsDirectory() + "/" + poi->objectId().value_or(""));
    page->setPoi(std::move(poi));
    page->setDownloadsIsParent(true);
    app.navigation()->pushViewController(page, false);
    return page;
  }

  // An object without an id becomes an empty string instead of being skipped, so the result has as
  // many entries as the list and a comparison also catches a stray row.
  static std::vector<std::string> ids(const std::vector<std::shared_ptr<ORXCoreObject>>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& o : list) out.push_back(o->objectId().value_or(""));
    return out;
  }

  // Fixture members are made before the test body runs and outlive its locals. The application
  // launched in the body therefore finds the sandbox in place, and is gone before the sandbox is
  // removed.
  testsupport::ScopedSandbox home;
  // Kept as a member so that the port goes on refusing for as long as the launched application may
  // try it.
  testsupport::RefusingPort nowhere;
};

TEST_F(SavedListTest, DistancesSortTheListAndTheFilterKeepsThemWhileAPositionIsKnown) {
  // The four objects lie at 61.0 to 61.3 degrees, in an order that differs from that of their
  // titles, so an order by distance cannot be mistaken for the store's own.
  LaunchedApp app(offline());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  ASSERT_TRUE(store);
  // Titles descending is the store's order: c, b, a, 5.
  for (const auto& o : {object("101", "Alfa", 1000, 61.3), object("102", "Bravo", 1001, 61.1),
                        object("103", "Charlie", 1002, 61.2), object("104", "Delta", 5, 61.0)})
    ASSERT_TRUE(store->downloadObject(o));
  auto screen = std::dynamic_pointer_cast<ORXFavouritesViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
  ASSERT_TRUE(screen);
  app.navigation()->pushViewController(screen, false);
  app.wait();
  // Before a fix: the store's order, no distances.
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{"104", "103", "102", "101"}));
  EXPECT_EQ(screen->tableView()->numberOfRowsInSection(0), 4);

  // Fixes are handed straight to the screen's delegate method, with its own manager, so the test
  // decides exactly which new and previous positions it sees.
  LocationManager& manager = *screen->locationManager();
  // The fourth argument is the vertical accuracy. At 60 m the fix is too coarse to end the
  // updates. From 60.9 degrees the objects are about 11, 22, 33 and 44 km away, in the order 104,
  // 102, 103, 101.
  const Location south(Coordinate{60.9, 10.0}, 0, 5, 60, 0, 0, Date(0));
  screen->locationManagerDidUpdateToLocation(manager, south, std::nullopt);
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{"104", "102", "103", "101"}));

  // Only a fix more than 50 m from the one before it counts, whatever the stored position.
  const Location north(Coordinate{61.4, 10.0}, 0, 5, 60, 0, 0, Date(0));
  // A degree of latitude is about 111 km, so 0.00027 degrees is about 30 m and 0.00054 about 60 m,
  // one on each side of the 50 m limit.
  const Location near(Coordinate{61.40027, 10.0}, 0, 5, 60, 0, 0, Date(0));  // about 30 m
  const Location far(Coordinate{61.40054, 10.0}, 0, 5, 60, 0, 0, Date(0));   // about 60 m
  // The new fix is some 55 km from the stored 60.9, but only 30 m from the previous fix passed
  // along with it, so it is ignored and the stored position stays.
  screen->locationManagerDidUpdateToLocation(manager, north, near);
  EXPECT_DOUBLE_EQ(screen->location()->coordinate().latitude, 60.9);
  // Now the previous fix is 60 m away, so the position is taken and the list sorted again. Seen
  // from the north the order turns round: 101 at 61.3 is nearest and 104 at 61.0 farthest.
  screen->locationManagerDidUpdateToLocation(manager, north, far);
  EXPECT_DOUBLE_EQ(screen->location()->coordinate().latitude, 61.4);
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{"101", "103", "102", "104"}));

  // The filter: cabins of the first kind off; category 5 has no switch. The
  // rows come back measured and nearest first.
  UserDefaults::standardUserDefaults()->setObject(Value(-1), "cabinVisible");
  // The changed setting has no effect until the filter is run. Categories 1000 to 1002 all follow
  // this one key, and 104 with category 5 is left out whether the key is on or off.
  screen->filterPoiResult();
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{}));
  UserDefaults::standardUserDefaults()->setObject(Value(1), "cabinVisible");
  screen->filterPoiResult();
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{"101", "103", "102"}));
  // The nearest row, 101, is about 11 km from the position, so a missing distance, counted as 0,
  // fails this check for any row.
  for (const auto& o : screen->favoritter()) EXPECT_GT(o->distance().value_or(0), 1000) << *o->objectId();

  // A swipe deletes the row from the store, and its page; the whole store shows again.
  const std::string page = Sandbox::documentsDirectory() + "/101";
  // The page file is written by hand, since no page can be fetched here; the deletion below has to
  // remove it along with the row.
  ASSERT_TRUE(FileManager::writeFile(page, std::string_view("<p>Alfa</p>"), true));
  {
    // Unless the deletion cannot be saved: then the list stays, and says why.
    testsupport::FullDisk full;
    // Row 0 is 101, the nearest in the filtered list. The disk is full only inside this block, so
    // the same swipe can succeed afterwards.
    screen->tableViewCommitEditingStyle(*screen->tableView(), TableViewCellEditingStyle::Delete,
                                        IndexPath::indexPathForRow(0, 0));
  }
  auto refused = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title(), screens::kCannotDelete.title);
  EXPECT_EQ(refused->message(), screens::kCannotDelete.message);
  AlertPresenter::shared().pressButton(0);
  EXPECT_TRUE(store->containsObjectWithId("101"));
  // Even a refused deletion drops the filter: 104 is back, and the rows are still ordered by
  // distance. The row and its page file both survive, so the two never disagree.
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{"101", "103", "102", "104"}));
  EXPECT_TRUE(std::filesystem::exists(page));
  // The first row is still 101 after the refusal, so this repeats the same deletion, now with room
  // on the disk.
  screen->tableViewCommitEditingStyle(*screen->tableView(), TableViewCellEditingStyle::Delete,
                                      IndexPath::indexPathForRow(0, 0));
  EXPECT_FALSE(store->containsObjectWithId("101"));
  EXPECT_EQ(ids(screen->favoritter()), (std::vector<std::string>{"103", "102", "104"}));
  EXPECT_FALSE(std::filesystem::exists(page));
}

TEST_F(SavedListTest, RightAfterLaunchTheListAsksForThePositionItselfAndAnEmptyListSaysWhy) {
  // Nobody has asked for the position yet: the question is open.
  LocationServices::shared().reset();
  // Launched after the reset, so the application starts with the permission still undecided and
  // the screen has to ask for it.
  LaunchedApp app(offline());
  LocationTrack track;
  // One fix, at the start of the track. The object at 61.3 is 0.3 degrees north of it, about 33
  // km, hence the bound of 30000 m below.
  track.addFix(0, Location(Coordinate{61.0, 10.0}, 0, 5, 60, 0, 0, Date(0)));
  // The track runs on the application's own clock, so it can only be started once the application
  // exists, and it is in place before the screen asks.
  LocationServices::shared().playTrack(track, app.clock());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  ASSERT_TRUE(store->downloadObject(object("101", "Alfa", 1, 61.3)));
  auto screen = std::dynamic_pointer_cast<ORXFavouritesViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
  ASSERT_TRUE(screen);
  app.navigation()->pushViewController(screen, false);
  app.wait();
  EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::AuthorizedWhenInUse);
  ASSERT_TRUE(screen->location());
  // Asserted, not just expected, because the next line reads the first element.
  ASSERT_EQ(screen->favoritter().size(), 1U);
  EXPECT_GT(screen->favoritter()[0]->distance().value_or(0), 30000);
  EXPECT_EQ(screen->emptyNotice(), std::nullopt);
  EXPECT_EQ(screen->tableView()->tableFooterView(), nullptr);

  // The filter hides every saved row; then nothing is saved at all.
  UserDefaults::standardUserDefaults()->setObject(Value(-1), "footTripVisible");
  // Category 1 follows "footTripVisible". The one saved object is hidden but still stored, so the
  // notice must speak of the filter and not of an empty store.
  screen->filterPoiResult();
  EXPECT_EQ(screen->emptyNotice(), std::string(ORXFavouritesViewController::kNothingFiltered));
  auto notice = std::dynamic_pointer_cast<Label>(screen->tableView()->tableFooterView());
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text(), std::string(ORXFavouritesViewController::kNothingFiltered));
  UserDefaults::standardUserDefaults()->setObject(Value(1), "footTripVisible");
  screen->filterPoiResult();
  EXPECT_EQ(screen->tableView()->tableFooterView(), nullptr);
  // The row must be showing again before it can be deleted, which is why the filter was switched
  // back on first.
  screen->tableViewCommitEditingStyle(*screen->tableView(), TableViewCellEditingStyle::Delete,
                                      IndexPath::indexPathForRow(0, 0));
  EXPECT_TRUE(screen->favoritter().empty());
  // The label fetched earlier is looked at again without asking the table for it: the screen keeps
  // one notice label and changes its text, even after the footer was taken away in between.
  EXPECT_EQ(notice->text(), std::string(ORXFavouritesViewController::kNothingSaved));
  app.wait();
  // Shown under the bar, in the window.
  EXPECT_TRUE(notice->window());
  // A null view means window coordinates, as in UIKit. The notice must start at 64 points or
  // lower, or the bar would cover it.
  EXPECT_GE(notice->convertRectToView(notice->bounds(), nullptr).minY(), 64);
  // The location services outlive the test, so the track and the granted permission are cleared
  // for whichever test comes next.
  LocationServices::shared().reset();
}

// A damaged store of saved pages is told once, at the start, and the list
// says why it is empty; the damaged file is kept aside, so saving works
// again, and the next start says nothing.
TEST_F(SavedListTest, ADamagedStoreIsToldOnceAndSavingWorksAgain) {
  // The name must be the one the application opens in Documents. The file is written before the
  // launch, because the store is opened during it.
  const std::string file = Sandbox::documentsDirectory() + "/YS_1_2.sqlite";
  ASSERT_TRUE(FileManager::writeFile(file, std::string_view("not a store: a damaged one"), true));
  {
    // This application lives only to the end of the block, so the second launch below is a real
    // restart on the same sandbox.
    LaunchedApp app(offline());
    ASSERT_EQ(AlertPresenter::shared().alerts().size(), 1U);
    auto told = AlertPresenter::shared().visibleAlert();
    EXPECT_EQ(told->title(), screens::kSavedPagesUnreadable.title);
    EXPECT_EQ(told->message(), screens::kSavedPagesUnreadable.message);
    AlertPresenter::shared().pressButton(0);
    auto store = ORXAppDelegate::globalDatabaseRepository();
    ASSERT_TRUE(store->storeProblem());
    // All 26 bytes written above are still in the file set aside, so nothing of the damaged store
    // was cut off or overwritten.
    EXPECT_EQ(FileManager::contentsOfFile(store->storeProblem()->keptAsPath)->size(), 26U);

    auto screen = std::dynamic_pointer_cast<ORXFavouritesViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
    app.navigation()->pushViewController(screen, false);
    app.wait();
    EXPECT_EQ(screen->emptyNotice(), std::string(ORXFavouritesViewController::kNothingReadable));
    // Saving works in the same run, without a restart, because a fresh store has taken the place
    // of the damaged one.
    EXPECT_TRUE(store->downloadObject(object("301", "Alfa", 1, 61)));
    EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
  }
  LaunchedApp app(offline());
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
  // The object saved in the first run is found after the restart, so the new store was really
  // written to the file.
  EXPECT_TRUE(ORXAppDelegate::globalDatabaseRepository()->containsObjectWithId("301"));
}

// A store that cannot be opened at all is told at the start, with what is
// wrong with its file; the empty list says that nothing can be saved, and
// "Last ned" then says that the page cannot be saved.
TEST_F(SavedListTest, WithoutAStoreASaveIsRefusedWithAMessage) {
  // The file is named here because the cases below capture it by reference and put something
  // unusable in its place.
  const std::string file = Sandbox::documentsDirectory() + "/YS_1_2.sqlite";
  // Each case holds a function that creates its bad file and the alert expected for it. The
  // functions run inside the loop, since both cases use the same path and must be set up one at a
  // time.
  const struct {
    const char* what;
    std::function<void()> make;
    screens::AlertText told;
  } cases[] = {
      {"a store of another model",
       [&] {
         // A valid store whose CoreObject has nothing but an id. The file opens as a database, but
         // its model does not match the application's, so the alert differs from the one for a
         // damaged file.
         auto other = ManagedObjectModel::create(
             {{.name = "CoreObject",
               .attributes = {{.name = "objectId", .type = AttributeType::Integer64, .optional = false}},
               .managedObjectClassName = "CoreObject"}});
         auto coordinator = std::make_shared<PersistentStoreCoordinator>(other);
         ASSERT_TRUE(coordinator->addPersistentStore(file));
       },
       screens::kSavedPagesOtherVersion},
      {"a folder", [&] { std::filesystem::create_directory(file); }, screens::kSavedPagesNotAFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes whatever the previous case left, a file or a folder, and is no error when there is
    // nothing.
    std::filesystem::remove_all(file);
    c.make();
    // A new application for each case, launched only after the bad file is in place, because the
    // alert belongs to the start.
    LaunchedApp app(offline());
    auto told = AlertPresenter::shared().visibleAlert();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->title(), c.told.title);
    EXPECT_EQ(told->message(), c.told.message);
    AlertPresenter::shared().pressButton(0);

    auto list = std::dynamic_pointer_cast<ORXFavouritesViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
    app.navigation()->pushViewController(list, false);
    app.wait();
    EXPECT_EQ(list->emptyNotice(), std::string(ORXFavouritesViewController::kNothingSavable));
    app.navigation()->popViewControllerAnimated(false);

    auto poi = object("302", "Bravo", 1, 61);
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
    page->setPoi(poi);
    app.navigation()->pushViewController(page, false);
    app.wait();
    while (AlertPresenter::shared().visibleAlert()) AlertPresenter::shared().pressButton(0);  // no contact
    // The alerts about the failed page load have been dismissed above, so the next visible one can
    // only come from this save.
    page->toggleFavorite();
    auto refused = AlertPresenter::shared().visibleAlert();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->title(), screens::kCannotSave.title);
    EXPECT_EQ(refused->message(), screens::kCannotSave.message);
    AlertPresenter::shared().pressButton(0);
    // The refused save leaves the object as not downloaded, so the page does not show as saved
    // something the store does not have.
    EXPECT_EQ(poi->downloaded(), ORXCoreObject::kNotDownloaded);
    EXPECT_FALSE(ORXAppDelegate::globalDatabaseRepository()->containsObjectWithId("302"));
  }
}

TEST_F(SavedListTest, AGoodVerticalFixStopsTheUpdatesAndARefreshOfflineIsRefused) {
  LaunchedApp app(offline());
  auto screen = std::dynamic_pointer_cast<ORXFavouritesViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
  ASSERT_TRUE(screen);
  app.navigation()->pushViewController(screen, false);
  app.wait();
  // The limit lies somewhere between 10 and 60 m. A vertical accuracy of -1, which in Core
  // Location means that the altitude is not valid, ends the updates as well.
  struct Case {
    double verticalAccuracy;
    bool stops;
  };
  for (const Case c : {Case{60, false}, Case{10, true}, Case{-1, true}}) {
    SCOPED_TRACE(c.verticalAccuracy);
    // A new, started manager for each case, because an earlier case may have stopped its own. The
    // screen must act on the manager passed in, not on the one it holds.
    auto manager = std::make_shared<LocationManager>();
    manager->startUpdatingLocation();
    ASSERT_TRUE(manager->isUpdatingLocation());
    screen->locationManagerDidUpdateToLocation(
        *manager, Location(Coordinate{61, 10}, 0, 5, c.verticalAccuracy, 0, 0, Date(0)), std::nullopt);
    EXPECT_EQ(manager->isUpdatingLocation(), !c.stops);
  }

  // Flags of 0 mean that nothing can be reached.
  auto reachability = std::make_shared<FixedReachabilityProvider>(0);
  NetworkReachability::setProvider(reachability);
  screen->refeshFavorites();
  auto confirm = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->title(), "Oppdater alle");
  EXPECT_EQ(confirm->buttonTitleAtIndex(0), "Ok");
  EXPECT_EQ(confirm->buttonTitleAtIndex(1), "Avbryt");
  // The question comes first even without contact; the network is only looked at once "Ok" is
  // pressed, and then the refusal appears.
  AlertPresenter::shared().pressButton(0);
  auto refused = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title(), "Ikke kontakt med Ysportal");
  // The provider is shared by the process, and null puts the default back for later tests.
  NetworkReachability::setProvider(nullptr);
}

// A saved copy that cannot be read, of an object without an address to fetch
// it again from, shows blank and says so.
TEST_F(SavedListTest, ASavedPageThatIsNotTextShowsBlankAndSaysSoAndAnObjectWithoutAddressSharesItsTitle) {
  LaunchedApp app(offline());
  struct Case {
    const char* what;
    const char* id;
    std::optional<std::string> file;
  };
  // Bytes E5 and E6 are "å" and "æ" in Latin-1 and not valid UTF-8 where they stand. The second
  // literal is split because "b" is a hexadecimal digit: written together, \xE5b would be read as
  // one escape. Bad bytes are also placed after plain text and at the very end, so checking only
  // the beginning of a file is not enough. Unclosed tags are no error, since HTML is read
  // leniently.
  const Case cases[] = {
      {"missing", "701", std::nullopt},
      {"empty", "707", std::string()},
      {"blank", "708", std::string(" \n\t\r\n")},
      {"not UTF-8", "702",
       std::string("<p>Bl\xE5"
                   "b\xE6"
                   "rli</p>")},
      {"malformed", "703", std::string("<p><b>Ufullendt <i>side")},
      {"not UTF-8 after plain text", "704", std::string("<p>Et oppdiktet turm\xE5l</p>")},
      {"not UTF-8 in the last bytes", "705", std::string("<p>Sykkeltur til Breimyr</p>\xFF")},
      {"UTF-8 after plain text", "706", std::string("<p>Et oppdiktet turmål for prøving</p>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The "missing" case writes nothing, so the page is given a path where no file exists.
    if (c.file) {
      ASSERT_TRUE(FileManager::writeFile(Sandbox::documentsDirectory() + "/" + c.id, *c.file, true));
    }
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
    auto poi = object(c.id, "Uten adresse", 1000, 61);
    // Without an address the page has nowhere to fetch a new copy from, so an unreadable file has
    // to end in a blank page and an alert.
    poi->setUrl(std::nullopt);
    page->setPoi(poi);
    page->setLocalFilePath(Sandbox::documentsDirectory() + "/" + c.id);
    page->setDownloadsIsParent(true);
    app.navigation()->pushViewController(page, false);
    app.wait();
    // Worked out from the row: no file, no "<" in it (the empty and blank ones), or a name that
    // begins with "not UTF-8". The names are therefore part of the test, and renaming a row can
    // change what is expected of it.
    const bool unreadable = c.file == std::nullopt || c.file->find('<') == std::string::npos ||
                            std::string_view(c.what).starts_with("not UTF-8");
    EXPECT_EQ(page->webView()->text().empty(), unreadable);
    auto told = AlertPresenter::shared().visibleAlert();
    EXPECT_EQ(told != nullptr, unreadable);
    if (told) {
      EXPECT_EQ(told->title(), screens::kSavedPageUnreadable.title);
      AlertPresenter::shared().pressButton(0);
    }
    // Sharing must work whether or not the page could be read. With no address to share, the sheet
    // holds a single item, the object's title.
    page->share();
    app.wait();
    auto sheet = std::dynamic_pointer_cast<ActivityViewController>(page->presentedViewController());
    ASSERT_TRUE(sheet);
    ASSERT_EQ(sheet->activityItems().size(), 1U);
    EXPECT_EQ(std::get<std::string>(sheet->activityItems()[0]), "Uten adresse");
    // The sheet is dismissed and the page popped, so that the next case starts from the same
    // screen.
    page->dismissViewControllerAnimated(false);
    app.navigation()->popViewControllerAnimated(false);
    app.wait();
  }
}

TEST_F(SavedListTest, PicturesThatDoNotDecodeLeaveTheRestOfTheSavedPage) {
  // A PNG signature and nothing after it, a JPEG start marker alone, and text served as a picture.
  testsupport::HTTPTestServer pictures;
  testsupport::HTTPTestResponse notAPicture;
  notAPicture.header("Content-Type", "image/png");
  notAPicture.body = "<html>ikke et bilde</html>";
  pictures.route("/broken.png", notAPicture);
  LaunchedApp app(offline());
  const std::string html =
      "<h1>Brutte bilder</h1><img src=\"data:image/png;base64,iVBORw0KGgo=\" width=\"40\" "
      "height=\"40\"><p>Etter det første</p><img src=\"data:image/jpeg;base64,/9j/\">"
      "<img src=\"" +
      pictures.url("/broken.png").absoluteString() + "\" width=\"60\" height=\"30\"><p>Slutt</p>";
  ASSERT_TRUE(FileManager::writeFile(Sandbox::documentsDirectory() + "/705", html, true));
  auto page = pushSavedPage(app, object("705", "Brutte bilder", 1000, 61));
  ASSERT_TRUE(page);
  // The load ends once the pictures have come (or failed).
  for (int i = 0; i < 100 && page->webView()->isHidden(); ++i) {
    // Each turn lets the run loop serve the picture request for at most 100 ms and then the
    // application for 0.1 s. It ends as soon as the page shows; after 100 turns the checks below
    // report the failure.
    RunLoop::main().runUntil([&] { return !page->webView()->isHidden(); }, std::chrono::milliseconds(100));
    app.wait(0.1);
  }
  // Only the picture with an http address is requested, and only once; the two data: pictures
  // carry their bytes in the page.
  EXPECT_EQ(pictures.requestCount(), 1U);
  EXPECT_FALSE(page->webView()->isHidden());
  // Drawn, so the data: pictures decode (and fail) too.
  ASSERT_TRUE(app.window()->snapshot());
  for (const char* text : {"Brutte bilder", "Etter det første", "Slutt"})
    EXPECT_NE(page->webView()->text().find(text), std::string::npos) << text;
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
}

// --- The object page ---------------------------------------------------------

using ObjectPageTest = SavedListTest;

// The download button and the linked object's answers, from each state the
// page meets them in. Without services every page download fails.
TEST_F(ObjectPageTest, TheDownloadButtonAndTheLinkedObjectsAnswersByState) {
  LaunchedApp app(offline());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  ASSERT_TRUE(store);
  auto network = std::make_shared<FixedReachabilityProvider>();
  NetworkReachability::setProvider(network);
  // Puts the default provider back however the test ends, including the early return of a failed
  // ASSERT.
  struct Restore {
    ~Restore() { NetworkReachability::setProvider(nullptr); }
  } restore;
  // True once no page download is running and the trail data is no longer being fetched; false if
  // that takes more than 10 seconds.
  auto settled = [&] {
    return RunLoop::main().runUntil(
        [&] { return store->activeDownloads().empty() && !store->trailDataHandler()->active(); },
        std::chrono::seconds(10));
  };
  // Reads the icon character the button shows now, so that states can be compared by glyph.
  auto glyphOf = [](const ORXCoreSiteViewController& page) {
    return page.downloadButton()->attributedTitleForState(kControlStateNormal)->string();
  };
  using Page = ORXCoreSiteViewController;
  // The defaults describe the plainest case: an object not saved, contact, no alert, and nothing
  // stored afterwards. Rows name only what differs. Designated initialisers must follow the order
  // of declaration, so a new field has to keep its place in the rows too.
  struct Case {
    const char* what;
    std::function<void(Page&)> act;
    std::optional<std::string> alert = std::nullopt;  // the title of the alert that comes up
    int state = 0;                                    // the object's download state when the page shows
    int press = 0;                                    // the alert's button pressed
    int stateAfter = 0;
    char32_t glyph = Page::kNotSavedGlyph;  // the download button's, in the end
    bool stored = false;                    // a row in the store
    bool online = true;
    bool storedAfter = false;
  };
  const auto toggle = [](Page& page) { page.toggleFavorite(); };
  // The page's indicators running, then the linked object's answer.
  const auto linked = [](std::function<void(Page&)> answer) {
    // The indicators are started first, so that the check at the end proves that the answer itself
    // turned them off. The answer is moved into the inner function because the parameter is gone
    // by the time a case runs.
    return [answer = std::move(answer)](Page& page) {
      page.webViewDidStartLoad(*page.webView());
      ASSERT_TRUE(page.activityIndicatorInView()->isAnimating());
      answer(page);
    };
  };
  const Case cases[] = {
      {.what = "saved, online: deleted at once", .act = toggle, .state = 1, .stored = true},
      {.what = "saved, online, the disk full: kept, and told",
       .act =
           [](Page& page) {
             // The disk is full only during the press. The alert is checked and dismissed
             // afterwards, with room again.
             testsupport::FullDisk full;
             page.toggleFavorite();
           },
       .alert = std::string(screens::kCannotDelete.title),
       .state = 1,
       .stateAfter = 1,
       .glyph = Page::kSavedGlyph,
       .stored = true,
       .storedAfter = true},
      {.what = "saved, offline, \"Ja\": deleted",
       .act = toggle,
       .alert = "Slette nedlasting",
       .state = 1,
       .stored = true,
       .online = false},
      {.what = "saved, offline, \"Nei\": kept",
       .act = toggle,
       .alert = "Slette nedlasting",
       .state = 1,
       .press = 1,
       .stateAfter = 1,
       .glyph = Page::kSavedGlyph,
       .stored = true,
       .online = false,
       .storedAfter = true},
      {.what = "downloading: the button does nothing",
       .act = toggle,
       .state = -1,
       .stateAfter = -1,
       .glyph = Page::kDownloadingGlyph,
       .stored = true,
       .storedAfter = true},
      {.what = "not saved, the download fails: not saved again, no alert",
       .act =
           [&](Page& page) {
             // The download starts at once and can only fail here. The icon must go from
             // downloading back to not saved, yet the row expects the object to remain in the
             // store, with its state at 0.
             page.toggleFavorite();
             EXPECT_EQ(glyphOf(page), IconFont::character(Page::kDownloadingGlyph));
             EXPECT_TRUE(page.isAnimating());
             ASSERT_TRUE(settled());
             EXPECT_FALSE(page.isAnimating());
           },
       .storedAfter = true},
      {.what = "a state the page does not know: logged, the button as it was",
       .act =
           [](Page& page) {
             LogCapture log(false);
             // Setting the state on the object is enough: the page follows its object and reacts
             // without being called.
             page.poi()->setDownloaded(2);
             EXPECT_TRUE(log.contains("download result: 2"));
             EXPECT_FALSE(page.isAnimating());
           },
       .stateAfter = 2},
      {.what = "a linked object: none found",
       .act = linked([](Page& page) { page.mapHandlerReceivedData(*page.mapDatahandler(), {}); })},
      {.what = "a linked object: no contact",
       .act = linked([](Page& page) {
         // Code -1004 is the URL system's "cannot connect to host". Among the linked object's
         // answers only this one raises an alert, with the error's own text as title; an
         // unreadable answer, a cancelled request and an empty result pass in silence.
         page.mapHandlerConnectionError(*page.mapDatahandler(),
                                        Error::make("NSURLErrorDomain", -1004, "Kunne ikke koble til tjeneren"));
       }),
       .alert = "Kunne ikke koble til tjeneren"},
      {.what = "a linked object: an answer that does not read",
       .act = linked([](Page& page) { page.mapHandlerParserError(*page.mapDatahandler(), "unexpected end"); })},
      {.what = "a linked object: cancelled",
       .act = linked([](Page& page) { page.mapHandlerCanceled(*page.mapDatahandler()); })},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids run from 800 upwards, a new one for each case, because some cases leave their row in the
    // store for the rest of the test.
    const std::string id = std::to_string(800 + n++);
    auto poi = object(id.c_str(), "Tilstand", 1000, 61);
    if (c.stored) {
      // Storing starts a download that fails. It has to be over before the state is set below, or
      // its result would overwrite the state the case asks for.
      ASSERT_TRUE(store->downloadObject(poi));
      ASSERT_TRUE(settled());
      ASSERT_TRUE(store->containsObjectWithId(id));
    }
    poi->setDownloaded(c.state);
    // Set after the object is stored and before the page opens. "Online" only means that the
    // network says it is reachable; the services still refuse.
    network->setFlags(c.online ? std::optional<uint32_t>(kReachabilityReachable) : std::optional<uint32_t>(0));
    // A saved object's page from its saved copy; another's from the service (which does not answer).
    std::shared_ptr<Page> page;
    if (c.stored) {
      ASSERT_TRUE(
          FileManager::writeFile(Sandbox::documentsDirectory() + "/" + id, std::string_view("<p>Tilstand</p>"), true));
      page = pushSavedPage(app, poi);
    } else {
      page = std::dynamic_pointer_cast<Page>(
          ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
      page->setPoi(poi);
      app.navigation()->pushViewController(page, false);
    }
    ASSERT_TRUE(page);
    app.wait();
    // No alert may be up from opening the page, so that one seen after the action belongs to the
    // action.
    ASSERT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);

    c.act(*page);
    auto alert = AlertPresenter::shared().visibleAlert();
    EXPECT_EQ(alert ? std::optional<std::string>(alert->title()) : std::nullopt, c.alert);
    if (alert) AlertPresenter::shared().pressButton(c.press);
    app.wait();
    EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
    EXPECT_EQ(store->containsObjectWithId(id), c.storedAfter);
    EXPECT_EQ(poi->downloaded(), c.stateAfter);
    EXPECT_EQ(glyphOf(*page), IconFont::character(c.glyph));
    // While downloading, the icon goes on turning, so its angle can be checked only in the other
    // states.
    if (c.glyph != Page::kDownloadingGlyph) {
      app.wait(0.6);  // a spin under way ends upright
      EXPECT_EQ(page->downloadButton()->transform(), AffineTransform::identity());
    }
    // The indicators are off, and the page stays on top.
    EXPECT_FALSE(page->activityIndicatorInView()->isAnimating());
    // The count is shared by the application's screens. Zero shows that every start was matched by
    // a stop, also on the ways that end in an error.
    EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
    EXPECT_EQ(app.navigation()->topViewController(), page);
    app.navigation()->popViewControllerAnimated(false);
    app.wait();
  }
}

// The page scrolls under a finger while the side menu follows it from the
// left edge, and only from there.
TEST_F(ObjectPageTest, ADragFromTheEdgeMovesTheMenuAndScrollsThePageTogether) {
  LaunchedApp app(offline());
  std::string html = "<h1>Langt innhold</h1>";
  // Eighty paragraphs make the page more than twice as high as its view, so a drag of 100 points
  // does not run into the end.
  for (int i = 0; i < 80; ++i) html += "<p>Avsnitt " + std::to_string(i) + " om en oppdiktet tur i fjellet.</p>";
  ASSERT_TRUE(FileManager::writeFile(Sandbox::documentsDirectory() + "/708", html, true));
  auto page = pushSavedPage(app, object("708", "Langt innhold", 1000, 61));
  ASSERT_TRUE(page);
  app.wait();
  ASSERT_FALSE(page->webView()->isHidden());
  auto scroll = page->webView()->scrollView();
  ASSERT_GT(scroll->contentSize().height, 2 * scroll->bounds().size.height);
  // As in UIKit, a recogniser's delegate is asked whether two gestures may run together, so the
  // page must hold this place for scrolling and the menu to move at once.
  EXPECT_EQ(scroll->panGestureRecognizer()->delegate(), page);
  auto menu = app.menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->dragMarginSize(), ORXCoreSiteViewController::kMenuDragMargin);
  // The hidden menu lies just outside the left edge, its x at minus its own width; anything
  // greater means that it has begun to come in.
  const double closed = -ORXMenuViewController::kPanelWidth;
  auto& f = app.fingers();

  struct Case {
    const char* what;
    Point from, to;
    bool menuMoves;
  };
  const Case cases[] = {
      {"from the edge, up and to the right", {10, 400}, {230, 300}, true},
      {"from beyond the margin", {60, 400}, {280, 300}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read anew for each case, since the second starts where the first left the page. Each drag
    // goes from y 400 to 300 and must raise the offset by 100, the menu moving or not.
    const double top = scroll->contentOffset().y;
    // In steps of about 12 points: the drags begin within the margin.
    f.down(1, c.from);
    for (int i = 1; i <= 20; ++i) {
      f.wait(0.02);
      // A step is 11 points across and 5 up, about 12 in all. From x 10 the first move ends at 21,
      // still near the edge; the last step lands exactly on the end point.
      f.move(1, {c.from.x + (c.to.x - c.from.x) * i / 20, c.from.y + (c.to.y - c.from.y) * i / 20});
    }
    // Both at once, while the finger is down.
    EXPECT_NEAR(scroll->contentOffset().y, top + (c.from.y - c.to.y), 1e-6);
    EXPECT_EQ(menu->menuView()->frame().origin.x > closed, c.menuMoves);
    f.wait(0.2);  // at rest: the page does not glide on
    f.up(1);
    app.wait();
    EXPECT_EQ(menu->isMenuHidden(), !c.menuMoves);
    // Closes the menu that the first drag opened, so that the second case starts with it hidden.
    menu->ensureHidden();
    app.wait();
  }
}

// A map screen that keeps what "showMap" hands it.
class MapPlaceholder : public ViewController, public ORXMapTarget {
 public:
  // Keeps the very pointer it is given, so the test can tell the same object from an equal copy. A
  // member left at its default shows that nothing, or an empty value, was handed over.
  void setSelectedPoi(std::shared_ptr<ORXCoreObject> poi) override { selectedPoi = std::move(poi); }
  void setSelectedLocation(std::shared_ptr<ORXLocation> location) override { selectedLocation = std::move(location); }
  void setIsSearchLocation(bool isSearch) override { isSearchLocation = isSearch; }
  void setAlwaysShowCategory(std::optional<long> category) override { alwaysShowCategory = category; }
  std::shared_ptr<ORXCoreObject> selectedPoi;
  std::shared_ptr<ORXLocation> selectedLocation;
  bool isSearchLocation = false;
  std::optional<long> alwaysShowCategory;
};

TEST_F(SavedListTest, TheMapGetsThePagesObjectAndItsCategoryOrTheListsObject) {
  LaunchedApp app(offline());
  // Scenes are registered for the whole process, so the real map must come back however the test
  // ends, or later tests would open the placeholder.
  struct Restore {
    ~Restore() {
      ORXStoryboard::registerScene(std::string(ORXStoryboard::kMapScene),
                                   [] { return std::make_shared<ORXLayeredMapViewController>(); });
    }
  } restore;
  // Replaces the scene before any screen asks for the map, so that the path through the storyboard
  // stays the real one and only the last screen differs.
  ORXStoryboard::registerScene(std::string(ORXStoryboard::kMapScene),
                               [] { return std::make_shared<MapPlaceholder>(); });

  // From the object page, by its map button: the object, and its category drawn whatever the filter says.
  auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
  ASSERT_TRUE(page);
  auto poi = object("706", "Kvitlisetra", 1008, 61.2);
  page->setPoi(poi);
  app.navigation()->pushViewController(page, false);
  app.wait();
  page->showMap();
  app.wait();
  auto map = std::dynamic_pointer_cast<MapPlaceholder>(app.navigation()->topViewController());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->selectedPoi, poi);
  EXPECT_EQ(map->alwaysShowCategory, 1008);
  EXPECT_EQ(map->selectedLocation, nullptr);

  // From the nearby list's action dialog: the row's object, on the next turn.
  app.navigation()->popToRootViewControllerAnimated(false);
  auto nearby = std::dynamic_pointer_cast<ORXNearbyViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kNearbyScene));
  ASSERT_TRUE(nearby);
  app.navigation()->pushViewController(nearby, false);
  app.wait();
  // The call itself must leave the list on top; the map is pushed only when the application runs
  // again.
  nearby->dialogMapAction(*nearby->actionDialog(), poi);
  EXPECT_EQ(app.navigation()->topViewController(), nearby);
  app.wait();
  map = std::dynamic_pointer_cast<MapPlaceholder>(app.navigation()->topViewController());
  ASSERT_TRUE(map);
  EXPECT_EQ(map->selectedPoi, poi);
  // Unlike the object page, the list passes no category, so the object is handed over alone.
  EXPECT_EQ(map->alwaysShowCategory, std::nullopt);

  // From the list's own map item: the place the list is about, or nothing when it goes by position.
  auto place = std::make_shared<ORXLocation>();
  place->setName("Gjendesheim");
  place->setLat(61.4941);
  place->setLon(8.8129);
  // The second round has a null place, which means that the list goes by position; the map must
  // then get null as well, and no object in either round.
  for (const auto& around : {place, std::shared_ptr<ORXLocation>()}) {
    SCOPED_TRACE(around ? "by a place" : "by position");
    app.navigation()->popToRootViewControllerAnimated(false);
    auto list = std::dynamic_pointer_cast<ORXNearbyViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kNearbyScene));
    ASSERT_TRUE(list);
    list->setLocation(around);
    app.navigation()->pushViewController(list, false);
    app.wait();
    const auto items = list->navigationItem().rightBarButtonItems();
    ASSERT_EQ(items.size(), 2U);
    // Sends the first item's action, as a tap on it would. The count is checked before, because
    // the map item is found by its place in the row.
    items.front()->sendAction();
    app.wait();
    map = std::dynamic_pointer_cast<MapPlaceholder>(app.navigation()->topViewController());
    ASSERT_TRUE(map);
    EXPECT_EQ(map->selectedLocation, around);
    EXPECT_EQ(map->selectedPoi, nullptr);
    // Without contact the list may have raised an alert. It is dismissed here, without animation,
    // so that it does not hang over into the next round.
    if (auto alert = AlertPresenter::shared().visibleAlert()) alert->dismissWithClickedButtonIndex(0, false);
  }
}

}  // namespace
