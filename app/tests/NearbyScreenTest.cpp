#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/screens/ORXSearchCell.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/screens/ORXSectionCell.h"
#include "app/tests/ShellSupport.h"
#include "localservices/LocalServices.h"
#include "platform/location/LocationManager.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using shelltest::LaunchedApp;
using Route = localservices::LocalServices::Route;

namespace {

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

  // Typed fast: one request per key, the earlier ones cancelled; space and
  // letters outside ASCII escaped, reserved characters as typed (so "&"
  // ends the name in the query and "#" the query itself).
  keys.type(" Å&#", 0);
  // A request cancelled before it went out never reaches the stand-in; the last one does.
  ASSERT_TRUE(until(app, [&] {
    return ORXAppDelegate::activityIndicatorCount() == 0 && placeNameQueries().back() == "Gj%20%C3%85";
  }));
  const std::vector<std::string> queries = placeNameQueries();
  ASSERT_LE(queries.size(), 5U);
  for (size_t i = 1; i < queries.size(); ++i)
    EXPECT_TRUE(queries[i] == "Gj%20*" || queries[i] == "Gj%20%C3%85*" || queries[i] == "Gj%20%C3%85") << queries[i];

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

TEST_F(NearbyScreenTest, PullingUpWidensTheRadiusToTheLargest) {
  LocationTrack track;
  track.addFix(0, Location(61.5, 8.6));
  LocationServices::shared().playTrack(track, Clock::real());
  LaunchedApp app(options());
  auto nearby = push<ORXNearbyViewController>(app, "showNearby");
  ASSERT_NE(nearby, nullptr);
  auto data = nearby->nearbyDataController();
  ASSERT_TRUE(until(app, [&] { return !data->isEmpty() && !nearby->isReloading(); }));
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

}  // namespace
