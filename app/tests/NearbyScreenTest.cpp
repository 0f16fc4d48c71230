#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXFilterCell.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/screens/ORXSearchCell.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/screens/ORXSectionCell.h"
#include "app/tests/ShellSupport.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "guide/Constants.h"
#include "localservices/LocalServices.h"
#include "platform/core/Format.h"
#include "platform/location/LocationManager.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using shelltest::LaunchedApp;
using Route = localservices::LocalServices::Route;

namespace {

// A tap beside the filter dialog's panel closes it.
constexpr const char* kOutsideTheDialog = "tap 5 300\n";

constexpr testsupport::ImageTolerance kTolerance{.channel = 8, .pixels = 60};

std::string golden(const std::string& name) {
  return std::string(YS_APP_SOURCE_DIR) + "/tests/golden/" + name + ".png";
}

class NearbyScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocationServices::shared().reset();
    hosts = services.start();
    StatusBarOverlay::setTimeZone("UTC");
  }
  void TearDown() override {
    StatusBarOverlay::setTimeZone("");
    LocationServices::shared().reset();
  }

  ORXAppDelegate::Options options() const {
    ORXAppDelegate::Options o;
    o.hosts = hosts.guide;
    o.sink = hosts.sink;
    o.caFile = hosts.caFile;
    return o;
  }
  // Runs the main loop (the clock moving on a frame at a time) until the condition holds.
  static bool until(LaunchedApp& app, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      RunLoop::main().runUntil(condition, std::chrono::milliseconds(50));
      app.wait(1.0 / 60);
    }
    return condition();
  }
  template <class T>
  static std::shared_ptr<T> push(LaunchedApp& app, const std::string& segue) {
    app.navigation()->topViewController()->performSegueWithIdentifier(segue, Value());
    app.wait();
    return std::dynamic_pointer_cast<T>(app.navigation()->topViewController());
  }
  std::vector<std::string> placeNameQueries() const {
    std::vector<std::string> out;
    for (const auto& request : services.requests(Route::PlaceNames)) {
      const size_t at = request.query.find("navn=");
      out.push_back(request.query.substr(at + 5, request.query.find('&', at) - at - 5));
    }
    return out;
  }
  // A fix near the fixtures' objects, from now on.
  static void placeTheDevice() {
    LocationTrack track;
    track.addFix(0, Location(61.5, 8.6));
    LocationServices::shared().playTrack(track, Clock::real());
  }
  // The nearby list by position, its objects shown; null when they do not come.
  static std::shared_ptr<ORXNearbyViewController> openLoaded(LaunchedApp& app) {
    auto nearby = push<ORXNearbyViewController>(app, "showNearby");
    if (!nearby) return nullptr;
    auto data = nearby->nearbyDataController();
    return until(app, [&] { return !data->isEmpty() && !nearby->isReloading(); }) ? nearby : nullptr;
  }
  // Plays the steps, failing the test at a step refused or failed.
  static void playTour(TourRunner& runner, const std::string& script) {
    ErrorPtr error;
    auto tour = Tour::parse(script, {320, 480}, &error);
    ASSERT_TRUE(tour) << error->localizedDescription();
    ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
  }
  // A tour step tapping the view's centre.
  static std::string tapOn(const View& view) {
    const Point p = view.convertPointToView({view.bounds().size.width / 2, view.bounds().size.height / 2}, nullptr);
    return format("tap %.0f %.0f\n", p.x, p.y);
  }
  // Tour steps sliding the row's cell open and tapping its button.
  static std::string openActions(const ORXNearbyCell& cell) {
    const Rect row = cell.convertRectToView(cell.bounds(), nullptr);
    const double y = row.origin.y + row.size.height / 2;
    return format("drag 250 %.0f 130 %.0f 0.2\nwait 0.3\ntap 290 %.0f\nwait 0.6\n", y, y, y);
  }
  static std::string alertTitle() {
    auto alert = AlertPresenter::shared().visibleAlert();
    return alert ? alert->title() : "";
  }

  testsupport::ScopedSandbox home;
  localservices::LocalServices services;
  localservices::LocalServices::Hosts hosts;
};

TEST_F(NearbyScreenTest, EveryKeystrokeAsksAndAChoiceListsTheObjectsAroundThePlace) {
  LaunchedApp app(options());
  auto search = push<ORXSearchViewController>(app, "showSearch");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->navigationItem().title(), "Søk");
  EXPECT_TRUE(search->searchBar()->isEditing());
  EXPECT_EQ(search->searchBar()->autocorrectionType(), TextAutocorrectionType::No);

  KeyboardInjector keys(app.window(), app.clock());
  keys.type("G");
  EXPECT_TRUE(placeNameQueries().empty());
  keys.type("j");
  ASSERT_TRUE(until(app, [&] { return !search->results().empty(); }));
  EXPECT_EQ(placeNameQueries(), (std::vector<std::string>{"Gj*"}));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
  auto table = search->searchDisplayController()->searchResultsTableView();
  EXPECT_EQ(table->separatorColor(), Constants::COLOR_LIGHT_RED());
  auto cell = std::dynamic_pointer_cast<ORXSearchCell>(table->cellForRowAtIndexPath({0, 0}));
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->title(), search->results()[0]["stedsnavn"].stringView());
  EXPECT_TRUE(testsupport::matchesGolden(*app.window()->snapshot(), golden("nearby_search_suggestions"), kTolerance));

  // Typed fast: one request per key, the earlier ones cancelled; space,
  // letters outside ASCII and reserved characters escaped (so "&" and "#"
  // are searched for, not taken as the query's).
  keys.type(" Å&#", 0);
  // A request cancelled before it went out never reaches the stand-in; the
  // last one does (one cancelled after it went out may be read after it).
  ASSERT_TRUE(until(app, [&] {
    const auto read = placeNameQueries();
    return ORXAppDelegate::activityIndicatorCount() == 0 &&
           std::find(read.begin(), read.end(), "Gj%20%C3%85%26%23*") != read.end();
  }));
  const std::vector<std::string> queries = placeNameQueries();
  ASSERT_LE(queries.size(), 5U);
  for (size_t i = 1; i < queries.size(); ++i)
    EXPECT_TRUE(queries[i] == "Gj%20*" || queries[i] == "Gj%20%C3%85*" || queries[i] == "Gj%20%C3%85%26*" ||
                queries[i] == "Gj%20%C3%85%26%23*")
        << queries[i];

  // A suggestion without a position is not taken.
  search->setResults({Dictionary{{"stedsnavn", Value("Ingensted")}, {"nord", Value("")}, {"aust", Value("8.6")}}});
  search->tableViewDidSelectRowAtIndexPath(*table, {0, 0});
  app.wait();
  EXPECT_EQ(app.navigation()->topViewController(), search);

  Dictionary place{{"stedsnavn", Value("Gjendesheim")}, {"ssrId", Value("700042")},   {"nord", Value("61.4941")},
                   {"aust", Value("8.8129")},           {"navnetype", Value("Bruk")}, {"kommunenavn", Value("Vågå")},
                   {"fylkesnavn", Value("Innlandet")}};
  search->setResults({place});
  search->tableViewDidSelectRowAtIndexPath(*table, {0, 0});
  EXPECT_EQ(app.navigation()->topViewController(), search);  // on the next turn
  app.wait();
  auto nearby = std::dynamic_pointer_cast<ORXNearbyViewController>(app.navigation()->topViewController());
  ASSERT_NE(nearby, nullptr);
  const auto& location = nearby->nearbyDataController()->location();
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->SSRid(), 700042);
  EXPECT_EQ(location->lat(), 61.4941);
  EXPECT_EQ(nearby->navigationItem().title(), "Gjendesheim");
  ASSERT_TRUE(until(app, [&] { return !nearby->nearbyDataController()->isFetching(); }));
  ASSERT_FALSE(nearby->nearbyDataController()->isEmpty());
  auto header =
      std::dynamic_pointer_cast<ORXSectionCell>(nearby->tableViewViewForHeaderInSection(*nearby->tableView(), 0));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->titleLabel()->text(), "I nærheten av Gjendesheim");
  EXPECT_EQ(nearby->tableViewHeightForHeaderInSection(*nearby->tableView(), 0), 25);
  EXPECT_EQ(nearby->tableViewHeightForRowAtIndexPath(*nearby->tableView(), {0, 0}), 51);
  ASSERT_TRUE(until(app, [&] { return !nearby->isReloading(); }));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
}

// Characters that mean something in a query are searched for as typed: the
// register is asked for the whole text, finds nothing, and nothing alerts.
TEST_F(NearbyScreenTest, ReservedCharactersAreSearchedForAsTyped) {
  LaunchedApp app(options());
  auto search = push<ORXSearchViewController>(app, "showSearch");
  ASSERT_NE(search, nullptr);
  KeyboardInjector keys(app.window(), app.clock());
  keys.type("Gjende");
  ASSERT_TRUE(
      until(app, [&] { return search->results().size() == 4 && ORXAppDelegate::activityIndicatorCount() == 0; }));
  const struct {
    std::string typed, query;
  } cases[] = {{"&x", "Gjende%26x*"},
               {"#x", "Gjende%23x*"},
               {"+x", "Gjende%2Bx*"},
               {"=x", "Gjende%3Dx*"},
               {"?x", "Gjende%3Fx*"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    keys.type(c.typed);
    // The service may read the question the second key cancelled after the
    // one it asked: the whole text's is among those read, not always last.
    ASSERT_TRUE(until(app, [&] {
      const auto read = placeNameQueries();
      return ORXAppDelegate::activityIndicatorCount() == 0 &&
             std::find(read.begin(), read.end(), c.query) != read.end();
    }));
    EXPECT_TRUE(search->results().empty());
    EXPECT_EQ(alertTitle(), "");
    // Said, not an empty screen.
    EXPECT_EQ(search->resultsNotice(), std::string(ORXSearchViewController::kNoHits));
    keys.deleteBackward(2);
    ASSERT_TRUE(until(app, [&] { return search->results().size() == 4; }));
    EXPECT_EQ(search->resultsNotice(), std::nullopt);
  }
}

TEST_F(NearbyScreenTest, ARegisterOutOfReachKeepsTheSuggestionsAndAnAnswerNotUnderstoodEmptiesThem) {
  LaunchedApp app(options());
  auto search = push<ORXSearchViewController>(app, "showSearch");
  ASSERT_NE(search, nullptr);
  KeyboardInjector keys(app.window(), app.clock());
  keys.type("Gj");
  ASSERT_TRUE(until(app, [&] { return !search->results().empty() && ORXAppDelegate::activityIndicatorCount() == 0; }));
  const std::vector<Dictionary> shown = search->results();

  // The register fails: the error alert, and the suggestions as they were.
  services.setFault(Route::PlaceNames, localservices::LocalServices::Fault::ServerError);
  keys.type("e");
  ASSERT_TRUE(until(app, [&] { return ORXAppDelegate::activityIndicatorCount() == 0 && !alertTitle().empty(); }));
  EXPECT_EQ(alertTitle(), "Serveren svarte med HTTP-status 500.");  // in the guide's language
  EXPECT_EQ(search->results(), shown);
  AlertPresenter::shared().visibleAlert()->dismissWithClickedButtonIndex(0, false);
  services.setFault(Route::PlaceNames, localservices::LocalServices::Fault::None);

  // An answer not understood: no suggestions left, and no alert.
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  search->stedsnavnHandlerParserError(*search->suggesterDatahandler(), "unexpected end of input");
  app.wait();
  EXPECT_TRUE(search->results().empty());
  EXPECT_EQ(search->searchDisplayController()->searchResultsTableView()->numberOfRowsInSection(0), 0);
  EXPECT_EQ(alertTitle(), "");
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
}

TEST_F(NearbyScreenTest, PullingUpWidensTheRadiusToTheLargest) {
  placeTheDevice();
  LaunchedApp app(options());
  auto nearby = openLoaded(app);
  ASSERT_NE(nearby, nullptr);
  auto data = nearby->nearbyDataController();
  EXPECT_EQ(data->numberOfSectionsInTableView(*nearby->tableView()), 2);
  auto footer = nearby->refreshHeaderView();
  EXPECT_EQ(nearby->tableView()->tableFooterView(), footer);
  EXPECT_EQ(footer->lastUpdatedLabel()->text(), "Neste radius: 30 km");
  app.wait();
  EXPECT_TRUE(testsupport::matchesGolden(*app.window()->snapshot(), golden("nearby_by_position"), kTolerance));

  // A row slid open: its button, and the action dialog behind it.
  auto first = std::dynamic_pointer_cast<ORXNearbyCell>(nearby->tableView()->cellForRowAtIndexPath({1, 0}));
  ASSERT_NE(first, nullptr);
  const Rect row = first->convertRectToView(first->bounds(), nullptr);
  app.fingers().drag({250, row.origin.y + 25}, {130, row.origin.y + 25}, 0.2);
  app.wait(0.3);
  EXPECT_TRUE(first->isOpen());
  EXPECT_TRUE(nearby->tableView()->isScrollEnabled());
  EXPECT_TRUE(testsupport::matchesGolden(*app.window()->snapshot(), golden("nearby_cell_open"), kTolerance));
  app.fingers().tap({290, row.origin.y + 25});
  app.wait();
  EXPECT_EQ(nearby->actionDialog()->poi(), first->poi());
  EXPECT_TRUE(testsupport::matchesGolden(*app.window()->snapshot(), golden("nearby_action_dialog"), kTolerance));
  nearby->actionDialog()->cancelButton()->sendActionsForControlEvents(kControlEventTouchUpInside);
  app.wait();
  for (unsigned long km : {30UL, 50UL, 110UL}) {
    SCOPED_TRACE(km);
    nearby->pullRefreshTableHeaderDidTriggerRefresh(*footer);
    footer->setState(PRRefreshTableHeaderView::kLoading);
    EXPECT_TRUE(nearby->isReloading());
    ASSERT_TRUE(until(app, [&] { return !nearby->isReloading(); }));
    EXPECT_EQ(data->fetchDistance(), km);
  }
  EXPECT_EQ(footer->state(), PRRefreshTableHeaderView::kMaxReached);
  EXPECT_EQ(footer->lastUpdatedLabel()->text(), "Maksimal radius er nådd");
  auto table = nearby->tableView();
  table->setContentOffset({0, std::max(0.0, table->contentSize().height - table->frame().size.height)});
  app.wait();
  EXPECT_TRUE(testsupport::matchesGolden(*app.window()->snapshot(), golden("nearby_footer_max"), kTolerance));
  const size_t asked = services.requests(Route::Search).size();
  nearby->pullRefreshTableHeaderDidTriggerRefresh(*footer);
  EXPECT_EQ(services.requests(Route::Search).size(), asked);
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);

  // While one row slides under a finger, a tap on another opens nothing; once it is let go, the tap opens the page.
  table->setContentOffset({0, -table->contentInset().top});
  app.wait();
  auto rowCentre = [&](long row) {
    auto cell = table->cellForRowAtIndexPath({1, row});
    const Rect frame = cell ? cell->convertRectToView(cell->bounds(), nullptr) : Rect{};
    return Point{100, frame.midY()};
  };
  const Point sliding = rowCentre(0), other = rowCentre(1);
  ASSERT_GT(other.y, sliding.y);
  app.fingers().down(1, {250, sliding.y});
  for (double x : {235.0, 220.0, 205.0}) {
    app.fingers().wait(0.05);
    app.fingers().move(1, {x, sliding.y});
  }
  EXPECT_FALSE(table->isScrollEnabled());
  app.fingers().tap(other);
  app.wait(0.1);
  EXPECT_EQ(app.navigation()->topViewController(), nearby);
  app.fingers().up(1);
  app.wait();
  EXPECT_TRUE(table->isScrollEnabled());
  EXPECT_EQ(app.navigation()->topViewController(), nearby);
  const size_t screens = app.navigation()->viewControllers().size();
  app.fingers().tap(other);
  app.wait();
  EXPECT_NE(app.navigation()->topViewController(), nearby);
  EXPECT_EQ(app.navigation()->viewControllers().size(), screens + 1);  // one page, not one per handler of the tap
}

TEST_F(NearbyScreenTest, AListShorterThanTheScreenIsPulledUpAsALongOneIs) {
  // Climbing trips only: a few rows.
  for (const char* key : {"cabinVisible", "footTripVisible", "bikeTripVisible", "paddleTripVisible", "skiTripVisible"})
    UserDefaults::standardUserDefaults()->setObject(Value(-1), key);
  placeTheDevice();
  LaunchedApp app(options());
  auto nearby = openLoaded(app);
  ASSERT_NE(nearby, nullptr);
  app.wait(1.2);
  auto table = nearby->tableView();
  auto footer = nearby->refreshHeaderView();
  ASSERT_LT(table->contentSize().height + table->contentInset().top, table->frame().size.height);
  const double rest = table->contentOffset().y;

  // Dragged up: the list follows (stretched), and past the release point the footer says to let go.
  auto& fingers = app.fingers();
  fingers.down(1, {160, 400});
  for (int y = 380; y >= 200; y -= 20) {
    fingers.wait(1.0 / 30);
    fingers.move(1, {160, static_cast<double>(y)});
    if (y == 340) {
      EXPECT_GT(table->contentOffset().y, rest);
      EXPECT_EQ(footer->state(), PRRefreshTableHeaderView::kNormal);  // not far enough yet
    }
  }
  EXPECT_GT(table->contentOffset().y, rest + PRRefreshTableHeaderView::kReleaseDistance);
  EXPECT_EQ(footer->state(), PRRefreshTableHeaderView::kPulling);
  EXPECT_EQ(footer->statusLabel()->text(), "Slipp for å hente ned flere...");
  fingers.up(1);
  EXPECT_EQ(footer->state(), PRRefreshTableHeaderView::kLoading);
  ASSERT_TRUE(until(app, [&] { return !nearby->isReloading(); }));
  EXPECT_EQ(nearby->nearbyDataController()->fetchDistance(), 30U);
  app.wait(1.0);
  EXPECT_EQ(table->contentOffset().y, rest);  // back at rest

  // A drag that does not reach the release point fetches nothing.
  const size_t asked = services.requests(Route::Search).size();
  fingers.drag({160, 400}, {160, 320}, 0.3);
  app.wait(1.0);
  EXPECT_EQ(services.requests(Route::Search).size(), asked);
  EXPECT_EQ(footer->state(), PRRefreshTableHeaderView::kNormal);
}

TEST_F(NearbyScreenTest, WithTheServicesStoppedTheListByPositionSaysTheGuideCannotBeReached) {
  placeTheDevice();
  LaunchedApp app(options());
  services.stop();
  auto nearby = push<ORXNearbyViewController>(app, "showNearby");
  ASSERT_NE(nearby, nullptr);
  auto data = nearby->nearbyDataController();
  ASSERT_TRUE(until(app, [&] { return data->connectionFailed() && !nearby->isReloading(); }));
  EXPECT_EQ(data->placeholderText(), "Ingen kontakt med tjenesten");
  auto alert = AlertPresenter::shared().visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->message().substr(0, alert->message().find('\n')),
            "Ysportal applikasjonen får ikke kontakt med tjenesten. Vennligst sjekk at du har internettforbindelse.");
}

TEST_F(NearbyScreenTest, APositionRefusedWhileTheListWaitsForItIsToldOnce) {
  LocationServices::shared().setWhenInUseAnswer(AuthorizationStatus::Denied);
  LaunchedApp app(options());
  auto nearby = push<ORXNearbyViewController>(app, "showNearby");
  ASSERT_NE(nearby, nullptr);
  ASSERT_TRUE(until(app, [] { return !alertTitle().empty(); })) << "the refusal was not told";
  const auto alerts = AlertPresenter::shared().alerts();
  ASSERT_EQ(alerts.size(), 1U);
  EXPECT_EQ(alerts[0]->title(), "GPS er slått av eller er ikke tilgjengelig");
  EXPECT_EQ(alerts[0]->message(),
            "Gå til innstillinger og stedstjenester for å slå på GPS for Ysportal applikasjonen.");
  ASSERT_EQ(alerts[0]->numberOfButtons(), 1);
  EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "OK");
  EXPECT_EQ(nearby->nearbyDataController()->placeholderText(), "Finner posisjon...");
  ASSERT_TRUE(AlertPresenter::shared().pressButton(0));
  // Asked again, as the list does each time it comes back: not told again.
  nearby->nearbyDataController()->fetchOrStartGPS();
  app.wait(1);
  EXPECT_EQ(alertTitle(), "");
}

TEST_F(NearbyScreenTest, AnAnswerNotUnderstoodAlertsOnceAndStoppedServicesSayNoContact) {
  LaunchedApp app(options());
  auto place = std::make_shared<ORXLocation>();
  place->setName("Gjendesheim");
  place->setLat(61.4941);
  place->setLon(8.8129);
  auto nearby = push<ORXNearbyViewController>(app, "showNearby");
  ASSERT_NE(nearby, nullptr);
  nearby->setLocation(place);
  auto data = nearby->nearbyDataController();
  data->searchHandlerParserError(*data->searchDatahandler(), "unexpected end of input");
  EXPECT_TRUE(nearby->errorPresented());
  app.wait();
  EXPECT_EQ(alertTitle(), "Kunne ikke forstå data");
  AlertPresenter::shared().visibleAlert()->dismissWithClickedButtonIndex(0, false);
  app.wait();
  data->searchHandlerParserError(*data->searchDatahandler(), "unexpected end of input");
  app.wait();
  EXPECT_EQ(alertTitle(), "");
  ORXAppDelegate::resetNetworkActivityIndicator();  // the two answers above had no request

  // No contact: the place's placeholder and the one error alert.
  data->searchHandlerConnectionError(*data->searchDatahandler(),
                                     Error::make(std::string(kURLErrorDomain), kURLErrorCannotConnectToHost));
  app.wait();
  EXPECT_EQ(data->placeholderText(), "Ingen kontakt med tjenesten");
  EXPECT_NE(alertTitle(), "");
  ASSERT_TRUE(until(app, [&] { return !nearby->isReloading(); }));
}

TEST_F(NearbyScreenTest, ASaveSpinsThenShowsSavedTheShareSheetAndEveryFilterOffAlerts) {
  placeTheDevice();
  LaunchedApp app(options());
  auto nearby = openLoaded(app);
  ASSERT_NE(nearby, nullptr);
  TourRunner runner(app.window(), app.clock(), {}, shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };
  auto matches = [&runner](const std::string& shot, const std::string& name) {
    return testsupport::matchesGolden(*runner.shots().at(shot), golden(name), kTolerance);
  };
  auto cell = [&](long row) {
    return std::dynamic_pointer_cast<ORXNearbyCell>(nearby->tableView()->cellForRowAtIndexPath({1, row}));
  };
  auto first = cell(0);
  auto second = cell(1);
  ASSERT_TRUE(first && second);
  auto slow = first->poi();
  auto quick = second->poi();

  // A save while the page is slow in coming: the cell's glyph turns.
  services.setFault(Route::Pages, localservices::LocalServices::Fault::Slow);
  play(openActions(*first));
  ASSERT_EQ(nearby->actionDialog()->poi(), slow);
  play(tapOn(*nearby->actionDialog()->downloadButton()));
  // The request starts on a worker: the spinners start turning once it has,
  // and only then does the clock move, so that they are shot at one phase.
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        return slow->downloaded() == ORXCoreObject::kDownloadRunning &&
               Application::sharedApplication()->isNetworkActivityIndicatorVisible();
      },
      std::chrono::seconds(20)));
  play("wait 0.25\nshot saving\n");
  EXPECT_EQ(slow->downloaded(), ORXCoreObject::kDownloadRunning);
  EXPECT_TRUE(matches("saving", "nearby_saving"));
  // The service goes away mid-save: the glyph stops and clears.
  services.stop();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return slow->downloaded() != ORXCoreObject::kDownloadRunning; },
                                       std::chrono::seconds(20)));
  EXPECT_EQ(slow->downloaded(), ORXCoreObject::kNotDownloaded);
  services.setFault(Route::Pages, localservices::LocalServices::Fault::None);
  services.start();

  // A save that goes through: the glyph turns, then settles on the saved one.
  play(openActions(*second) + tapOn(*nearby->actionDialog()->downloadButton()));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return quick->downloaded() == ORXCoreObject::kDownloaded; },
                                       std::chrono::seconds(20)));
  // Its trail comes after the page.
  EXPECT_TRUE(
      RunLoop::main().runUntil([] { return ORXAppDelegate::activityIndicatorCount() == 0; }, std::chrono::seconds(20)))
      << ORXAppDelegate::activityIndicatorCount();
  // The request layer's own indicator goes half a second after its last request.
  EXPECT_TRUE(RunLoop::main().runUntil(
      [] { return !Application::sharedApplication()->isNetworkActivityIndicatorVisible(); }, std::chrono::seconds(5)));
  play("wait 1.2\nshot saved\n");
  EXPECT_TRUE(matches("saved", "nearby_saved"));

  // The share sheet, from the same dialog: the title and the page's share
  // link (on a host of fixed name, so the picture holds no port).
  const Constants::Hosts serving = Constants::hosts();
  Constants::Hosts shown = serving;
  shown.guide = "tur.example.org";
  Constants::setHosts(shown);
  play(openActions(*second) + tapOn(*nearby->actionDialog()->shareButton()) + "wait 0.6\nshot share\n");
  Constants::setHosts(serving);
  auto sheet = std::dynamic_pointer_cast<ActivityViewController>(nearby->presentedViewController());
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(sheet->activityItems().size(), 2U);
  EXPECT_EQ(std::get<std::string>(sheet->activityItems()[0]), quick->title().value_or(""));
  EXPECT_EQ(std::get<URL>(sheet->activityItems()[1]).absoluteString(),
            "https://tur.example.org/" + quick->url().value_or(""));
  EXPECT_TRUE(matches("share", "nearby_share_sheet"));
  nearby->dismissViewControllerAnimated(false);
  play("wait 0.6\n");

  // Every object switch off: the alert when the filter closes, and again at
  // the next appearance; one switch on again and it stays away.
  auto items = app.navigation()->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 3U);  // the menu; the map rightmost, the filter beside it
  auto dialog = nearby->filterDialog();
  play(tapOn(*items[2]) + "wait 0.6\n");
  ASSERT_TRUE(dialog->view()->window());
  std::vector<std::shared_ptr<ORXFilterCell>> objectSwitches;
  for (long section = 0; section < dialog->tableView()->numberOfSections(); ++section)
    for (long row = 0; row < dialog->tableView()->numberOfRowsInSection(section); ++row) {
      auto filterCell =
          std::dynamic_pointer_cast<ORXFilterCell>(dialog->tableView()->cellForRowAtIndexPath({section, row}));
      if (filterCell && filterCell->filterElement() &&
          (static_cast<unsigned long>(filterCell->filterElement()->type()) & ORXFilterDialog::kObjectBits) != 0)
        objectSwitches.push_back(filterCell);
    }
  ASSERT_EQ(objectSwitches.size(), 6U);
  std::string off;
  for (const auto& filterCell : objectSwitches) off += tapOn(*filterCell->filterSwitch()) + "wait 0.3\n";
  play(off + std::string(kOutsideTheDialog) + "wait 0.6\nshot filters-off\n");
  EXPECT_EQ(dialog->filterFlags() & ORXFilterDialog::kObjectBits, 0U);
  EXPECT_EQ(alertTitle(), "Alle filtre er av");
  EXPECT_TRUE(matches("filters-off", "nearby_filters_off"));
  play("alert \"OK\"\n");
  EXPECT_EQ(alertTitle(), "");
  app.navigation()->pushViewController(std::make_shared<ViewController>(), false);
  play("wait 0.6\n");
  app.navigation()->popViewControllerAnimated(false);
  play("wait 0.6\n");
  EXPECT_EQ(alertTitle(), "Alle filtre er av");
  // Closed by its close button (an accept) as by a tap outside it.
  play("alert \"OK\"\n" + tapOn(*items[2]) + "wait 0.6\n");
  ASSERT_TRUE(dialog->view()->window());
  dialog->closeButton()->sendActionsForControlEvents(kControlEventTouchUpInside);
  play("wait 0.6\n");
  EXPECT_FALSE(dialog->view()->window());
  EXPECT_EQ(alertTitle(), "Alle filtre er av");
  play("alert \"OK\"\n" + tapOn(*items[2]) + "wait 0.6\n" + tapOn(*objectSwitches.front()->filterSwitch()) +
       "wait 0.3\n" + std::string(kOutsideTheDialog) + "wait 0.6\n");
  EXPECT_EQ(alertTitle(), "");
  EXPECT_NE(dialog->filterFlags() & ORXFilterDialog::kObjectBits, 0U);
}

// The search and the nearby list the way a user reaches them: through the
// side menu, typing, choosing a suggestion, then the list by position.
TEST_F(NearbyScreenTest, ATourThroughTheSearchAndTheNearbyList) {
  LaunchedApp app(options());
  TourRunner runner(app.window(), app.clock(), {}, shelltest::tourOptions());
  auto play = [&runner](const std::string& script) { playTour(runner, script); };
  auto matches = [&runner](const std::string& shot, const std::string& name) {
    return testsupport::matchesGolden(*runner.shots().at(shot), golden(name), kTolerance);
  };
  const Point menu = app.leftBarButton();
  const std::string openMenu = format("tap %.0f %.0f\nwait 0.5\n", menu.x, menu.y);
  // The menu's entries, 52 points apart below the bar: search first, the nearby list second.
  const std::string searchEntry = "tap 130 90\nwait 0.6\n";
  const std::string nearbyEntry = "tap 130 142\nwait 0.6\n";

  play(openMenu + searchEntry + "type \"G\"\nidle\n");
  auto search = std::dynamic_pointer_cast<ORXSearchViewController>(app.navigation()->topViewController());
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(placeNameQueries().empty());  // one letter asks nothing
  play("type \"j\"\nidle\nwait 0.6\nshot suggestions\n");
  EXPECT_EQ(placeNameQueries(), (std::vector<std::string>{"Gj*"}));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
  ASSERT_FALSE(search->results().empty());
  EXPECT_TRUE(matches("suggestions", "nearby_search_suggestions"));

  // The first suggestion: the list of the objects around that place.
  auto table = search->searchDisplayController()->searchResultsTableView();
  auto row = table->cellForRowAtIndexPath({0, 0});
  ASSERT_NE(row, nullptr);
  const std::string chosen(search->results()[0]["stedsnavn"].stringView());
  play(tapOn(*row) + "wait 0.6\nidle\nwait 1.2\nshot place\n");
  auto place = std::dynamic_pointer_cast<ORXNearbyViewController>(app.navigation()->topViewController());
  ASSERT_NE(place, nullptr);
  ASSERT_NE(place->nearbyDataController()->location(), nullptr);
  EXPECT_EQ(place->navigationItem().title(), chosen);
  EXPECT_FALSE(place->isReloading());
  EXPECT_TRUE(matches("place", "nearby_place"));

  // Back (the bar's left button) to the search: the text it shows, with its
  // suggestions over the screen; typing on asks again and shows the answer.
  const std::string back = format("tap %.0f %.0f\nwait 0.6\n", menu.x, menu.y);
  play(back);
  ASSERT_EQ(app.navigation()->topViewController(), search);
  EXPECT_EQ(search->searchBar()->text(), "Gj");
  EXPECT_EQ(table->indexPathForSelectedRow(), std::nullopt) << "the picked suggestion is still highlighted";
  EXPECT_EQ(table->numberOfRowsInSection(0), static_cast<long>(search->results().size()));
  const auto showsSuggestions = [&] {
    app.window()->layoutIfNeeded();
    const Rect shown = table->convertRectToView(table->bounds(), nullptr);
    auto hit = app.window()->hitTest({shown.midX(), shown.minY() + 20}, nullptr);
    return table->window() && hit && (hit == table || hit->isDescendantOfView(table.get()));
  };
  EXPECT_TRUE(showsSuggestions());
  play("type \"e\"\nidle\nwait 0.6\n");
  EXPECT_EQ(placeNameQueries().back(), "Gje*");
  ASSERT_FALSE(search->results().empty());
  EXPECT_EQ(table->numberOfRowsInSection(0), static_cast<long>(search->results().size()));
  EXPECT_TRUE(showsSuggestions());

  // The list by position from the menu, once there is a fix.
  play("location 61.5 8.6 10\n" + openMenu + nearbyEntry + "idle\nwait 1.2\nshot position\n");
  auto nearby = std::dynamic_pointer_cast<ORXNearbyViewController>(app.navigation()->topViewController());
  ASSERT_NE(nearby, nullptr);
  EXPECT_EQ(nearby->nearbyDataController()->location(), nullptr);
  EXPECT_FALSE(nearby->nearbyDataController()->isEmpty());
  EXPECT_TRUE(matches("position", "nearby_by_position"));
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), 0);
}

}  // namespace
