#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXCoreSiteActionViewController.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFavouritesViewController.h"
#include "app/screens/ORXMoreViewController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "http/NRDownloadCache.h"
#include "localservices/LocalServices.h"
#include "platform/files/Sandbox.h"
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
    hosts = services->start();
    // The process's download cache moves to this test's home (the last one's is gone).
    NRDownloadCache::sharedCache()->setStoragePath(Sandbox::cachesDirectory() + "/NRHTTPRequestCache");
    StatusBarOverlay::setTimeZone("UTC");
    ORXCoreSiteActionViewController::setCommentHost(hosts.comments);
    ORXMoreViewController::setAboutPageURL(hosts.aboutPage);
    ORXMoreViewController::setFeedbackAddress(hosts.feedbackAddress);
  }
  void TearDown() override {
    StatusBarOverlay::setTimeZone("");
    Constants::setTestEnvironmentEnabled(false);
  }

  ORXAppDelegate::Options options() const {
    ORXAppDelegate::Options o;
    o.hosts = hosts.guide;
    o.sink = hosts.sink;
    o.caFile = hosts.caFile;
    return o;
  }

  std::shared_ptr<ORXCoreObject> fixtureObject(std::string_view id) const {
    const localservices::GuideObject* f = services->fixtures().object(id);
    if (!f) return nullptr;
    auto o = std::make_shared<ORXCoreObject>();
    o->setObjectId(f->id);
    o->setTitle(f->title);
    o->setUrl(f->path);
    o->setCategory(f->category);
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

  testsupport::ScopedSandbox home;
  std::shared_ptr<localservices::LocalServices> services = std::make_shared<localservices::LocalServices>();
  localservices::LocalServices::Hosts hosts;
};

TEST_F(PagesTourTest, AnObjectPageItsLinksSavingAndComments) {
  LaunchedApp app(options());
  TourHooks hooks;
  hooks.busy.push_back(TourHooks::offlineStoreBusy(ORXAppDelegate::globalDatabaseRepository()));
  hooks.controlServices(services);
  TourRunner runner(app.window(), app.clock(), hooks);
  ErrorPtr error;
  auto play = [&](const std::string& script) {
    auto tour = Tour::parse(script, {320, 480}, &error);
    ASSERT_TRUE(tour) << error->localizedDescription();
    ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  };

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
  comments->closeView();
  play("wait 0.6\n");
}

TEST_F(PagesTourTest, TheServerSwitchMovesTheGuideToTheTestHost) {
  LaunchedApp app(options());
  auto about = std::dynamic_pointer_cast<ORXMoreViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kMoreScene));
  ASSERT_TRUE(about);
  app.navigation()->pushViewController(about, false);
  TourRunner runner(app.window(), app.clock());
  ErrorPtr error;
  auto tour = Tour::parse("idle\nwait 0.6\n", {320, 480}, &error);
  ASSERT_TRUE(tour && runner.run(*tour, &error));
  EXPECT_EQ(about->versionLabel()->text(),
            "Version " + *Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString").asString());
  about->handleTripleTap();
  about->handleTripleTap();  // while the choice is up, no second one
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
}

TEST_F(PagesTourTest, WithoutTheServicesTheSavedPageStaysAndTheRestSaysSo) {
  LaunchedApp app(options());
  auto store = ORXAppDelegate::globalDatabaseRepository();
  TourHooks hooks;
  hooks.busy.push_back(TourHooks::offlineStoreBusy(store));
  hooks.controlServices(services);
  TourRunner runner(app.window(), app.clock(), hooks);
  ErrorPtr error;
  auto play = [&](const std::string& script) {
    auto tour = Tour::parse(script, {320, 480}, &error);
    ASSERT_TRUE(tour) << error->localizedDescription();
    ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  };
  auto object = fixtureObject("4003");
  ASSERT_TRUE(store->downloadObject(object));
  play("idle\n");
  ASSERT_EQ(object->downloaded(), ORXCoreObject::kDownloaded);
  play("services stop\nnetwork off\n");

  // The saved list opens the page from the device, pictures and all, with no alert.
  auto list = std::dynamic_pointer_cast<ORXFavouritesViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFavouritesScene));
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

}  // namespace
