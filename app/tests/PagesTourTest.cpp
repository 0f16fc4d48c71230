#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXCoreSiteActionViewController.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFavouritesViewController.h"
#include "app/screens/ORXFilterCell.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXMoreViewController.h"
#include "app/screens/ScreenText.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "guide/Constants.h"
#include "guide/HTMLEntities.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "localservices/LocalServices.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/location/LocationManager.h"
#include "platform/system/Bundle.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using shelltest::LaunchedApp;

namespace {

using shelltest::golden;
constexpr testsupport::ImageTolerance kTolerance = shelltest::kScreenTolerance;

class PagesTourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocationServices::shared().reset();
    hosts = services->start();
    StatusBarOverlay::setTimeZone("UTC");
  }
  void TearDown() override {
    LocationServices::shared().reset();
    StatusBarOverlay::setTimeZone("");
    Constants::setTestEnvironmentEnabled(false);
  }

  ORXAppDelegate::Options options() const {
    ORXAppDelegate::Options o;
    o.hosts = hosts.guide;
    o.sink = hosts.sink;
    o.caFile = hosts.caFile;
    o.commentHost = hosts.comments;
    o.aboutPageURL = hosts.aboutPage;
    o.feedbackAddress = hosts.feedbackAddress;
    return o;
  }

  std::shared_ptr<ORXCoreObject> fixtureObject(std::string_view id) const {
    const localservices::GuideObject* f = services->fixtures().object(id);
    if (!f) return nullptr;
    // As the guide's map client reads it from the service.
    auto o = std::make_shared<ORXCoreObject>();
    o->setObjectId(f->id);
    o->setTitle(stringByDecodingHTMLEntities(f->title));
    o->setType(f->typeName());
    o->setUrl(f->path);
    o->setCategory(f->category);
    o->setDifficulty(f->difficulty);
    o->setLength(f->length);
    o->setLatitude(f->latitude);
    o->setLongitude(f->longitude);
    return o;
  }

  static std::shared_ptr<ORXCoreSiteViewController> pageFor(std::shared_ptr<ORXCoreObject> object) {
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kCoreSiteScene));
    if (page) page->setPoi(std::move(object));
    return page;
  }

  // Plays the steps, failing the test at a step refused or failed.
  static void playTour(TourRunner& runner, const std::string& script) {
    ErrorPtr error;
    auto tour = Tour::parse(script, {320, 480}, &error);
    ASSERT_TRUE(tour) << error->localizedDescription();
    ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  }

  static std::shared_ptr<ORXFavouritesViewController> savedList() {
    return std::dynamic_pointer_cast<ORXFavouritesViewController>(
        ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
  }

  // A tour step tapping the view's centre.
  static std::string tapOn(const View& view) {
    const Point p = view.convertPointToView({view.bounds().size.width / 2, view.bounds().size.height / 2}, nullptr);
    return format("tap %.0f %.0f\n", p.x, p.y);
  }

  // Hooks with which a tour waits for the offline store's downloads and
  // may stop and start the local services.
  TourHooks savingHooks() const {
    TourHooks hooks;
    hooks.busy.push_back(TourHooks::offlineStoreBusy(ORXAppDelegate::globalDatabaseRepository()));
    hooks.controlServices(services);
    return hooks;
  }

  testsupport::ScopedSandbox home;
  std::shared_ptr<localservices::LocalServices> services = std::make_shared<localservices::LocalServices>();
  localservices::LocalServices::Hosts hosts;
};

TEST_F(PagesTourTest, AnObjectPageItsLinksSavingAndComments) {
  LaunchedApp app(options());
  TourRunner runner(app.window(), app.clock(), savingHooks(), shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };

  auto object = fixtureObject("4001");
  ASSERT_TRUE(object);
  auto page = pageFor(object);
  ASSERT_TRUE(page);
  app.navigation()->pushViewController(page, false);
  play("idle\nwait 0.6\nshot object-page\n");
  EXPECT_FALSE(page->webView()->isHidden());
  EXPECT_NE(page->webView()->text().find("Æsøyåsen"), std::string::npos);
  EXPECT_EQ(page->commentsButton()->attributedTitleForState(kControlStateNormal)->string(),
            IconFont::character(0xE614));
  EXPECT_EQ(page->downloadButton()->attributedTitleForState(kControlStateNormal)->string(),
            IconFont::character(0xE616));
  EXPECT_TRUE(testsupport::matchesGolden(*runner.shots().at("object-page"), golden("pages_object"), kTolerance));

  // A link to a page outside the guide leaves for the system; a neighbour's page opens over this one.
  std::optional<WebViewLink> outside, neighbour;
  for (const WebViewLink& link : page->webView()->links()) {
    auto id = ORXCoreSiteViewController::linkedObjectId(link.url);
    if (!id && !outside) outside = link;
    if (id && *id != "4001" && !neighbour) neighbour = link;
  }
  ASSERT_TRUE(outside && neighbour);
  auto app_ = Application::sharedApplication();
  EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(*page->webView(), URLRequest(*URL::parse(outside->url)),
                                                       WebViewNavigationType::LinkClicked));
  EXPECT_EQ(app_->openedURLs().back(), outside->url);
  EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(*page->webView(), URLRequest(*URL::parse(neighbour->url)),
                                                       WebViewNavigationType::LinkClicked));
  play("idle\nwait 0.6\n");
  auto next = std::dynamic_pointer_cast<ORXCoreSiteViewController>(app.navigation()->topViewController());
  ASSERT_TRUE(next);
  EXPECT_NE(next, page);
  EXPECT_EQ(next->poi()->objectId(), ORXCoreSiteViewController::linkedObjectId(neighbour->url));
  app.navigation()->popViewControllerAnimated(false);
  play("wait 0.6\n");

  // Saving: the spin while the page downloads, then the alert and the saved glyph.
  page->toggleFavorite();
  EXPECT_EQ(object->downloaded(), ORXCoreObject::kDownloadRunning);
  EXPECT_TRUE(page->isAnimating());
  play("idle\n");
  EXPECT_EQ(object->downloaded(), ORXCoreObject::kDownloaded);
  auto saved = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->title(), "Siden er lastet ned");
  EXPECT_EQ(saved->message(), "Denne siden er nå tilgjengelig under \"Nedlastinger\".");
  AlertPresenter::shared().pressButton(0);
  EXPECT_FALSE(page->isAnimating());
  EXPECT_EQ(page->downloadButton()->attributedTitleForState(kControlStateNormal)->string(),
            IconFont::character(0xE633));

  // Comments: signed out, then the sign-in ends on the service's completion page and the comments come back.
  page->showComments();
  play("idle\nwait 0.6\n");
  auto navigation = std::dynamic_pointer_cast<NavigationController>(page->presentedViewController());
  ASSERT_TRUE(navigation);
  auto comments = std::dynamic_pointer_cast<ORXCoreSiteActionViewController>(navigation->visibleViewController());
  ASSERT_TRUE(comments);
  EXPECT_EQ(comments->poi(), object);
  EXPECT_EQ(comments->navigationItem().title(), "Kommentarer");
  EXPECT_NE(comments->webView()->text().find("Logg inn for å kommentere"), std::string::npos);
  comments->webView()->loadRequest(URLRequest(*URL::parse("https://" + hosts.comments + "/logg-inn/ysportal")));
  play("idle\nwait 0.6\nidle\nshot comments\n");
  EXPECT_NE(comments->webView()->text().find("Innlogget som Kari Fjellvik"), std::string::npos)
      << comments->webView()->text() << " at "
      << comments->webView()->stringByEvaluatingJavaScriptFromString("window.location.href");
  EXPECT_TRUE(testsupport::matchesGolden(*runner.shots().at("comments"), golden("pages_comments"), kTolerance));
  // "Lukk" takes the sheet away, back to the object page.
  auto close = navigation->navigationBar()->itemViews();
  ASSERT_FALSE(close.empty());
  play(tapOn(*close.front()) + "wait 0.6\n");
  EXPECT_EQ(page->presentedViewController(), nullptr);
  EXPECT_EQ(navigation->view()->window(), nullptr);
  EXPECT_TRUE(page->isVisible());
}

TEST_F(PagesTourTest, TheServerSwitchMovesTheGuideToTheTestHost) {
  LaunchedApp app(options());
  auto about = std::dynamic_pointer_cast<ORXMoreViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kMoreScene));
  ASSERT_TRUE(about);
  app.navigation()->pushViewController(about, false);
  TourRunner runner(app.window(), app.clock(), {}, shelltest::tourOptions());
  ErrorPtr error;
  auto tour = Tour::parse("idle\nwait 0.6\n", {320, 480}, &error);
  ASSERT_TRUE(tour && runner.run(*tour, &error));
  const std::string version =
      *Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString").asString();
  EXPECT_EQ(about->versionLabel()->text(), "Version " + version);
  // The page's text names the same version as the label.
  EXPECT_NE(about->webView()->text().find("Versjon " + version + "."), std::string::npos) << about->webView()->text();
  // Three taps on the page (whose own tap follows links) offer the choice; no second one while it is up.
  const Rect web = about->webView()->convertRectToView(about->webView()->bounds(), nullptr);
  app.fingers().tap({web.midX(), web.midY()}, 3);
  app.wait(0.1);
  ASSERT_EQ(AlertPresenter::shared().alerts().size(), 1U);
  about->handleTripleTap();
  ASSERT_EQ(AlertPresenter::shared().alerts().size(), 1U);
  auto alert = AlertPresenter::shared().visibleAlert();
  EXPECT_EQ(alert->title(), "Hvilken server vil du bruke ?");
  EXPECT_EQ(alert->message(), "Du bruker nå " + hosts.guide.guide);
  AlertPresenter::shared().pressButton(0);  // "Test"
  EXPECT_TRUE(Constants::isTestEnvironmentEnabled());

  // The next object page comes from the test host.
  auto page = pageFor(fixtureObject("4002"));
  app.navigation()->pushViewController(page, false);
  ASSERT_TRUE(tour = Tour::parse("idle\nwait 0.6\nshot test-host\n", {320, 480}, &error));
  ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  EXPECT_NE(page->webView()->title().find("TEST "), std::string::npos) << page->webView()->title();
  EXPECT_TRUE(testsupport::matchesGolden(*runner.shots().at("test-host"), golden("pages_test_host"), kTolerance));

  // "Produksjon" switches back: the next page comes from the guide's own host.
  about->handleTripleTap();
  alert = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), "Du bruker nå " + hosts.guide.guideTest);
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "Produksjon");
  AlertPresenter::shared().pressButton(1);
  EXPECT_FALSE(Constants::isTestEnvironmentEnabled());
  auto production = pageFor(fixtureObject("4002"));
  app.navigation()->pushViewController(production, false);
  ASSERT_TRUE(tour = Tour::parse("idle\nwait 0.6\n", {320, 480}, &error));
  ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  EXPECT_FALSE(production->webView()->title().empty());
  EXPECT_EQ(production->webView()->title().find("TEST "), std::string::npos) << production->webView()->title();
}

TEST_F(PagesTourTest, WithoutTheServicesTheSavedPageStaysAndTheRestSaysSo) {
  LaunchedApp app(options());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  TourRunner runner(app.window(), app.clock(), savingHooks(), shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };
  auto object = fixtureObject("4003");
  ASSERT_TRUE(store->downloadObject(object));
  play("idle\n");
  ASSERT_EQ(object->downloaded(), ORXCoreObject::kDownloaded);
  play("services stop\nnetwork off\n");

  // The saved list opens the page from the device, pictures and all, with no alert.
  auto list = savedList();
  ASSERT_TRUE(list);
  app.navigation()->pushViewController(list, false);
  play("wait 0.6\n");
  ASSERT_EQ(list->favoritter().size(), 1U);
  list->tableViewDidSelectRowAtIndexPath(*list->tableView(), IndexPath::indexPathForRow(0, 0));
  play("idle\nwait 0.6\nshot saved-offline\n");
  auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(app.navigation()->topViewController());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->downloadsIsParent());
  EXPECT_NE(page->webView()->text().find("Sykkeltur til Breimyr"), std::string::npos);
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
  EXPECT_TRUE(
      testsupport::matchesGolden(*runner.shots().at("saved-offline"), golden("pages_saved_offline"), kTolerance));

  // Deleting without a network asks first; "Nei" keeps the page.
  page->toggleFavorite();
  auto confirm = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->title(), "Slette nedlasting");
  EXPECT_EQ(confirm->buttonTitleAtIndex(0), "Ja");
  EXPECT_EQ(confirm->buttonTitleAtIndex(1), "Nei");
  AlertPresenter::shared().pressButton(1);
  EXPECT_TRUE(store->containsObjectWithId("4003"));

  // The comments cannot load: the alert says so.
  page->showComments();
  play("idle\nwait 0.6\n");
  auto failed = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title(), "Ingen kontakt med tjenesten");
  AlertPresenter::shared().pressButton(0);
  page->dismissViewControllerAnimated(false);
  app.navigation()->popViewControllerAnimated(false);
  play("wait 0.6\n");

  // The refresh is refused.
  list->refeshFavorites();
  AlertPresenter::shared().pressButton(0);
  auto refused = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->title(), "Ikke kontakt med Ysportal");
  AlertPresenter::shared().pressButton(0);

  // An object page opened from anywhere else says the service cannot be reached.
  auto online = pageFor(fixtureObject("4002"));
  app.navigation()->pushViewController(online, false);
  play("idle\nwait 0.6\n");
  auto unreachable = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->title(), "Ingen kontakt med tjenesten");
  EXPECT_FALSE(online->webView()->isHidden());
  AlertPresenter::shared().pressButton(0);
  app.navigation()->popViewControllerAnimated(false);
  play("wait 0.6\n");

  // The about page stays blank, and says nothing.
  auto about = std::dynamic_pointer_cast<ORXMoreViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kMoreScene));
  ASSERT_TRUE(about);
  app.navigation()->pushViewController(about, false);
  play("idle\nwait 0.6\n");
  EXPECT_EQ(about->webView()->text(), "");
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
}

// A saved page whose file is missing, empty or damaged comes from the
// service and is saved again; without the service the user is told that the
// saved copy cannot be read.
TEST_F(PagesTourTest, ASavedPageThatCannotBeReadIsFetchedAgainOrToldOf) {
  LaunchedApp app(options());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  TourRunner runner(app.window(), app.clock(), savingHooks(), shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };
  auto object = fixtureObject("4003");
  ASSERT_TRUE(store->downloadObject(object));
  play("idle\n");
  const std::string file = *store->localUrlForId("4003");
  const auto saved = FileManager::contentsOfFile(file);
  ASSERT_TRUE(saved);
  auto list = savedList();
  app.navigation()->pushViewController(list, false);
  play("wait 0.6\n");
  // Opens the list's one page, and answers the alerts that come up, by title.
  auto open = [&] {
    list->tableViewDidSelectRowAtIndexPath(*list->tableView(), IndexPath::indexPathForRow(0, 0));
    play("idle\nwait 0.6\n");
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(app.navigation()->topViewController());
    std::vector<std::string> alerts;
    while (auto alert = AlertPresenter::shared().visibleAlert()) {
      alerts.push_back(alert->title());
      AlertPresenter::shared().pressButton(0);
    }
    return std::pair{page, alerts};
  };
  auto close = [&] {
    app.navigation()->popViewControllerAnimated(false);
    play("wait 0.6\n");
  };
  // Without the services, whether the network is down or the service only:
  // told, and the empty copy stays (nothing better came).
  ASSERT_TRUE(FileManager::writeFile(file, std::string_view(""), true));
  for (const char* network : {"on", "off"}) {
    SCOPED_TRACE(network);
    play(std::string("services stop\nnetwork ") + network + "\n");
    auto [page, alerts] = open();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->webView()->text(), "");
    EXPECT_EQ(alerts, std::vector<std::string>{std::string(screens::kSavedPageUnreadable.title)});
    EXPECT_EQ(FileManager::fileSize(file), 0U);
    close();
  }
  play("services start\nnetwork on\n");
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: the file removed
  };
  const Case cases[] = {{"missing", std::nullopt}, {"empty", ""}, {"not text", std::string("\xff\xfe\0\x01", 4)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bytes) {
      ASSERT_TRUE(FileManager::writeFile(file, *c.bytes, true));
    } else {
      ASSERT_TRUE(FileManager::removeItem(file));
    }
    auto [page, alerts] = open();
    ASSERT_TRUE(page);
    EXPECT_NE(page->webView()->text().find("Sykkeltur til Breimyr"), std::string::npos);
    // Saved again (the page says so when that ends after it has appeared).
    std::erase(alerts, "Siden er lastet ned");
    EXPECT_EQ(alerts, std::vector<std::string>{});
    EXPECT_TRUE(FileManager::contentsOfFile(file) == saved);
    EXPECT_EQ(object->downloaded(), ORXCoreObject::kDownloaded);
    close();
  }
}

// "Oppdater alle" with the network up but the services gone: every page
// fails, the alert says the update could not be done, and the saved pages
// stay as they were.
TEST_F(PagesTourTest, ARefreshThatFailsSaysSoAndKeepsTheSavedPages) {
  LaunchedApp app(options());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  TourRunner runner(app.window(), app.clock(), savingHooks(), shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };
  for (const char* id : {"4001", "4003"}) ASSERT_TRUE(store->downloadObject(fixtureObject(id)));
  play("idle\n");
  const auto before = FileManager::contentsOfFile(*store->localUrlForId("4003"));
  ASSERT_TRUE(before);
  auto list = savedList();
  app.navigation()->pushViewController(list, false);
  play("wait 0.6\nservices stop\n");
  list->refeshFavorites();
  play("alert \"Ok\"\nidle\n");
  auto failed = AlertPresenter::shared().visibleAlert();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->title(), ORXFavouritesViewController::kRefreshFailedTitle);
  EXPECT_EQ(failed->message(), ORXFavouritesViewController::kRefreshFailedMessage);
  AlertPresenter::shared().pressButton(0);
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
  EXPECT_TRUE(FileManager::contentsOfFile(*store->localUrlForId("4003")) == before);
  ASSERT_EQ(list->favoritter().size(), 2U);
  for (const auto& o : list->favoritter()) EXPECT_EQ(o->downloaded(), ORXCoreObject::kDownloaded) << *o->objectId();
}

TEST_F(PagesTourTest, TheSavedListInStoreOrderThenByDistanceFilteredAndRefreshed) {
  LaunchedApp app(options());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  TourHooks hooks;
  hooks.busy.push_back(TourHooks::offlineStoreBusy(store));
  TourRunner runner(app.window(), app.clock(), hooks, shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };
  auto shot = [&](const std::string& name) {
    play("wait 0.6\nshot " + name + "\n");
    EXPECT_TRUE(testsupport::matchesGolden(*runner.shots().at(name), golden("pages_" + name), kTolerance));
  };
  auto ids = [](const std::vector<std::shared_ptr<ORXCoreObject>>& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& o : list) out.push_back(o->objectId().value_or(""));
    return out;
  };
  // Two trips on foot, a cycling trip, two cabins (one with an escaped "&" in its title).
  for (const char* id : {"4001", "4003", "4007", "4041", "4042"}) {
    auto object = fixtureObject(id);
    ASSERT_TRUE(object) << id;
    ASSERT_TRUE(store->downloadObject(object));
  }
  play("idle\n");

  auto list = savedList();
  ASSERT_TRUE(list);
  app.navigation()->pushViewController(list, false);
  shot("saved_store_order");
  const std::vector<std::string> storeOrder = ids(list->favoritter());
  ASSERT_EQ(storeOrder.size(), 5U);
  for (const auto& o : list->favoritter()) EXPECT_FALSE(o->distance()) << *o->objectId();

  // The first fix measures every row and puts the nearest first (the list
  // asked for the position itself when it appeared).
  play("location 61.5 8.6 10\n");
  shot("saved_by_distance");
  ASSERT_TRUE(list->location());
  const auto measured = list->favoritter();
  ASSERT_EQ(measured.size(), 5U);
  for (size_t i = 1; i < measured.size(); ++i)
    EXPECT_LE(measured[i - 1]->distance().value_or(-1), measured[i]->distance().value_or(-1)) << i;

  // The filter, by its glyph (the bar's items: the menu, then refresh rightmost and filter beside it).
  auto items = app.navigation()->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 3U);
  auto dialog = list->filterDialog();
  ASSERT_TRUE(dialog);
  play(tapOn(*items[2]) + "wait 0.6\n");
  ASSERT_TRUE(dialog->view()->window());
  std::shared_ptr<ORXFilterCell> cycling;
  for (long section = 0; section < dialog->tableView()->numberOfSections() && !cycling; ++section)
    for (long row = 0; row < dialog->tableView()->numberOfRowsInSection(section) && !cycling; ++row) {
      auto cell = std::dynamic_pointer_cast<ORXFilterCell>(dialog->tableView()->cellForRowAtIndexPath({section, row}));
      if (cell && cell->filterElement() && cell->filterElement()->key() == "bikeTripVisible") cycling = cell;
    }
  ASSERT_TRUE(cycling);
  // The close button lies over the bar, dimmed with it, and takes the tap.
  play(tapOn(*cycling->filterSwitch()) + "wait 0.3\n" + tapOn(*dialog->closeButton()) + "wait 0.6\n");
  EXPECT_FALSE(dialog->view()->window());
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);  // no refresh asked for
  // Gone: the cycling trip, and the cabin of category 22, which the list's
  // groups count among the places (categories 7 to 999), a group without a
  // switch; it shows again at the next appearance.
  std::vector<std::string> expected;
  for (const auto& o : measured)
    if (o->objectId() != "4003" && o->objectId() != "4041") expected.push_back(*o->objectId());
  EXPECT_EQ(ids(list->favoritter()), expected);
  for (const auto& o : list->favoritter()) EXPECT_TRUE(o->distance()) << *o->objectId();
  shot("saved_filtered");

  // "Oppdater alle": every listed page fetched again; the rows stay, saved.
  using Route = localservices::LocalServices::Route;
  const size_t pagesBefore = services->requests(Route::Pages).size();
  play(tapOn(*items[1]) + "wait 0.3\nalert \"Ok\"\nidle\n");
  const auto pages = services->requests(Route::Pages);
  for (const std::string& id : expected) {
    const std::string path = "/" + services->fixtures().object(id)->path;
    EXPECT_TRUE(std::any_of(pages.begin() + static_cast<long>(pagesBefore), pages.end(), [&](const auto& r) {
      return r.path.starts_with(path);
    })) << path;
  }
  EXPECT_EQ(ids(list->favoritter()), expected);
  for (const auto& o : list->favoritter()) EXPECT_EQ(o->downloaded(), ORXCoreObject::kDownloaded) << *o->objectId();
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
  shot("saved_refreshed");
}

// An object page whose web view takes pages of at most 64 bytes.
class SmallPageLimit : public ORXCoreSiteViewController {
 public:
  void loadView() override {
    ORXCoreSiteViewController::loadView();
    webView()->setMaximumPageLength(64);
  }
};

TEST_F(PagesTourTest, APagePastTheWebViewsSizeLimitEndsBlankWithoutSpinningOrAlerting) {
  LaunchedApp app(options());
  TourRunner runner(app.window(), app.clock(), {}, shelltest::tourOptions());
  auto page = std::make_shared<SmallPageLimit>();
  page->setPoi(fixtureObject("4001"));
  app.navigation()->pushViewController(page, false);
  playTour(runner, "idle\nwait 0.6\n");
  // The load failed: the view shows (blank), the indicators are off and, the
  // service being reachable, no alert comes up.
  EXPECT_FALSE(page->webView()->isHidden());
  EXPECT_EQ(page->webView()->text(), "");
  EXPECT_FALSE(page->activityIndicatorInView()->isAnimating());
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
  EXPECT_EQ(AlertPresenter::shared().visibleAlert(), nullptr);
}

}  // namespace
