#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXNearbyDataController.h"
#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "localservices/LocalServices.h"
#include "platform/location/LocationManager.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Label.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"

using namespace platform;

namespace {

using Objects = ORXNearbyDataController::Objects;

// Writes down every call, one word each.
class Recorder : public ORXNearbyDataControllerDelegate {
 public:
  void nearbyDataControllerFetchingDataNearCoordinates(ORXNearbyDataController& c, double, double) override {
    // The radius is read during the callback, so the log shows the one in force for that very
    // search.
    log += "fetching(" + std::to_string(c.fetchDistance()) + ") ";
  }
  void nearbyDataControllerConnectionError(ORXNearbyDataController&, const ErrorPtr&) override {
    log += "connectionError ";
  }
  void nearbyDataControllerParseError(ORXNearbyDataController&, const std::string&) override { log += "parseError "; }
  void nearbyDataControllerCanceled(ORXNearbyDataController&) override { log += "canceled "; }
  void nearbyDataControllerChangedData(ORXNearbyDataController&, unsigned long) override {
    log += "changed ";
    // Lets a test wait for the end of a search: a widening step logs no change, only the final
    // result does.
    ++changes;
  }
  void nearbyDataControllerChangedObjectAtIndexPath(ORXNearbyDataController&, const IndexPath& p) override {
    log += "row(" + std::to_string(p.section) + "," + std::to_string(p.row) + ") ";
  }
  void nearbyDataControllerRecievedData(ORXNearbyDataController&, const Objects& objects) override {
    log += "received(" + std::to_string(objects.size()) + ") ";
  }
  std::string log;
  int changes = 0;
};

// An empty distance means the object has none, which the controller sorts differently from a NaN
// distance.
std::shared_ptr<ORXCoreObject> object(const std::string& id, long category, std::optional<double> distance) {
  auto poi = std::make_shared<ORXCoreObject>();
  poi->setObjectId(id);
  poi->setTitle("Tur " + id);
  poi->setCategory(category);
  poi->setDistance(distance);
  return poi;
}

std::shared_ptr<ORXLocation> place(double lat, double lon) {
  auto location = std::make_shared<ORXLocation>();
  location->setName("Gjendesheim");
  location->setLat(lat);
  location->setLon(lon);
  return location;
}

std::string placeholderOf(const TableViewCellPtr& cell) {
  // The cast gives null both when no view has the tag and when the tagged view is no label. That
  // case returns a marker text, so it can't be confused with a label whose text is empty.
  auto label =
      std::dynamic_pointer_cast<Label>(cell->contentView()->viewWithTag(ORXNearbyDataController::kPlaceholderLabelTag));
  return label ? label->text().value_or("") : "<no placeholder>";
}

class NearbyDataControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The location services are one shared instance, so a track played by an earlier test must not
    // reach this one.
    LocationServices::shared().reset();
    // Saved before they are replaced, because the hosts are global and TearDown() has to put them
    // back for other tests.
    savedHosts = Constants::hosts();
    Constants::Hosts hosts = services.start().guide;
    Constants::setHosts(hosts);
    // Lets the HTTP streams accept the certificate of the local services.
    HTTPReadStream::setDefaultCAFile(localservices::LocalServices::caFile());
    store = ZeRadedediRodovodoro::create();
    ASSERT_NE(store, nullptr);
    data = ORXNearbyDataController::create(store);
    data->setDelegate(recorder);
    data->setFilterFlags(0xFFFF);
    // Setting the delegate and the flags may already have logged something; each test starts from
    // an empty log.
    recorder->log.clear();
  }
  void TearDown() override {
    // The controller goes before the store it was created with, and both go before the services
    // stop.
    data.reset();
    store.reset();
    LocationServices::shared().reset();
    services.stop();
    Constants::setHosts(savedHosts);
  }
  // Returns false on timeout, so callers wrap it in ASSERT_TRUE to stop instead of checking
  // half-finished state.
  bool runUntil(const std::function<bool()>& condition) {
    return RunLoop::main().runUntil(condition, waiting::kTimeout);
  }
  // The radius of each search the stand-in was asked, in kilometres.
  std::vector<std::string> radii() const {
    std::vector<std::string> out;
    for (const auto& request : services.requests(localservices::LocalServices::Route::Search)) {
      const size_t key = request.body.find("Søkestreng");
      // The key takes 11 bytes in UTF-8, as ø needs two, and its closing quote and the colon make
      // 13. The inner find therefore meets the opening quote of the value and the outer one the
      // closing quote.
      const size_t end = request.body.find('"', request.body.find('"', key + 13) + 1);
      const std::string text = request.body.substr(key, end - key);
      // The radius is the last part of the comma-separated value: a text ending in ",30" gives
      // "30".
      out.push_back(text.substr(text.rfind(',') + 1));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the sandbox exists before the
  // services and the store and outlives them.
  testsupport::ScopedSandbox home;
  localservices::LocalServices services;
  Constants::Hosts savedHosts;
  std::shared_ptr<ZeRadedediRodovodoro> store;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<ORXNearbyDataController> data;
  TableView table{{0, 0, 320, 400}};
};

TEST_F(NearbyDataControllerTest, RadiusSteps) {
  struct Case {
    unsigned long index, distance, next;
    bool max;
  };
  // A new controller counts as fetching before any search has been started, which is why its table
  // first shows a waiting text.
  EXPECT_EQ(data->distanceIndex(), 0U);
  EXPECT_TRUE(data->isFetching());
  for (const Case& c : std::vector<Case>{
           {0, 10, 30, false}, {1, 30, 50, false}, {2, 50, 110, false}, {3, 110, 110, true}, {4, 110, 110, true}}) {
    EXPECT_EQ(ORXNearbyDataController::distanceForIndex(c.index), c.distance);
    // Past the last step the radius stays at 110, so an index of 4 or 5 is still valid input.
    EXPECT_EQ(ORXNearbyDataController::distanceForIndex(c.index + 1), c.next);
  }
}

TEST_F(NearbyDataControllerTest, EmptyAnswersWidenTheRadiusUpTo110Kilometres) {
  struct Case {
    const char* what;
    double lat, lon;
    std::vector<std::string> radii;
    const char* log;
    size_t found;
    std::string placeholder;
  };
  // Each expected log is a prefix. Where objects are found it stops after "received(", which
  // leaves their number open; where none are, it runs on to the single "changed" after the fourth
  // empty answer.
  const std::vector<Case> cases = {
      {"among the objects", 61.5, 8.6, {"10"}, "fetching(10) received(", 1, ""},
      {"65 km from the nearest",
       62.2,
       8.6,
       {"10", "30", "50", "110"},
       "fetching(10) received(0) fetching(30) received(0) fetching(50) received(0) fetching(110) received(",
       1,
       ""},
      {"nothing anywhere near",
       67.0,
       15.0,
       {"10", "30", "50", "110"},
       "fetching(10) received(0) fetching(30) received(0) fetching(50) received(0) fetching(110) received(0) "
       "changed ",
       0,
       "Ingen treff innenfor en radius av 110 km"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The services keep the requests of earlier cases, so this count marks where the present case
    // begins.
    const size_t before = services.requests(localservices::LocalServices::Route::Search).size();
    // A fresh controller starts again at the 10 km step; the old one would carry on from the
    // radius it had reached.
    data = ORXNearbyDataController::create(store);
    data->setDelegate(recorder);
    data->setFilterFlags(0xFFFF);
    recorder->log.clear();
    recorder->changes = 0;
    data->setLocation(place(c.lat, c.lon));
    // With a place set this searches at once; without one, as in the test of fixes, it starts
    // observing the position.
    data->fetchOrStartGPS();
    ASSERT_TRUE(runUntil([&] { return recorder->changes > 0; }));
    std::vector<std::string> asked = radii();
    asked.erase(asked.begin(), asked.begin() + static_cast<long>(before));
    EXPECT_EQ(asked, c.radii);
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(recorder->log.rfind(c.log, 0), 0U) << recorder->log;
    EXPECT_FALSE(data->isFetching());
    EXPECT_EQ(!data->isEmpty(), c.found > 0);
    if (!c.placeholder.empty()) {
      EXPECT_EQ(placeholderOf(data->tableViewCellForRowAtIndexPath(table, {0, 0})), c.placeholder);
      data->fetchMore();  // no fifth step
      EXPECT_EQ(data->distanceIndex(), 3U);
      // Still four requests for this case: at the last step fetchMore() sends nothing.
      EXPECT_EQ(radii().size() - before, 4U);
    }
  }
}

TEST_F(NearbyDataControllerTest, LayoutsAndPlaceholdersPerModeAndFlag) {
  enum class Mode { Position, Place };
  // SearchedAgain: a second search while the first runs, whose cancel ends the fetching state.
  enum class Outcome { Fetching, Answered, ConnectionFailed, SearchedAgain };
  struct Case {
    const char* what;
    Mode mode;
    Outcome outcome;
    std::vector<double> distances;  // of the answer, all shown
    long sections;
    std::vector<long> rows;
    std::string placeholder;  // of row (0, 0); empty: an object there
  };
  // Place mode shows only objects beyond the 0.5 separator: of 0.5, 0.51 and 3000 two rows remain,
  // and with 0.5 and 0.1 none do, so the placeholder takes the one row. Position mode applies no
  // such split and shows all three objects in section 1, leaving section 0 empty.
  const std::vector<Case> cases = {
      {"position, nothing yet", Mode::Position, Outcome::Fetching, {}, 1, {1}, "Finner posisjon..."},
      {"position, no contact", Mode::Position, Outcome::ConnectionFailed, {}, 1, {1}, "Ingen kontakt med tjenesten"},
      {"position, objects all in section 1", Mode::Position, Outcome::Answered, {0.2, 900, 40}, 2, {0, 3}, ""},
      {"place, fetching", Mode::Place, Outcome::Fetching, {}, 1, {1}, "Henter data..."},
      {"place, no contact", Mode::Place, Outcome::ConnectionFailed, {}, 1, {1}, "Ingen kontakt med tjenesten"},
      {"place, searched again while searching",
       Mode::Place,
       Outcome::SearchedAgain,
       {},
       1,
       {1},
       "Ingen treff innenfor en radius av 10 km"},
      {"place, near and far", Mode::Place, Outcome::Answered, {0.5, 0.51, 3000}, 1, {2}, ""},
      {"place, only near",
       Mode::Place,
       Outcome::Answered,
       {0.5, 0.1},
       1,
       {1},
       "Ingen treff innenfor en radius av 10 km"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data = ORXNearbyDataController::create(store);
    data->setFilterFlags(0xFFFF);
    if (c.mode == Mode::Place) data->setLocation(place(61.5, 8.6));
    Objects answer;
    for (size_t i = 0; i < c.distances.size(); ++i) answer.push_back(object(std::to_string(i), 1, c.distances[i]));
    // Handing the answer straight to the callback needs no network, so the table can be examined
    // on the next line.
    if (c.outcome == Outcome::Answered) data->searchHandlerReceivedData(*data->searchDatahandler(), answer);
    if (c.outcome == Outcome::ConnectionFailed)
      data->searchHandlerConnectionError(*data->searchDatahandler(), Error::make("NSURLErrorDomain", -1004));
    if (c.outcome == Outcome::SearchedAgain) {
      data->setDelegate(recorder);
      recorder->log.clear();
      data->fetchDataNearLocation();
      data->fetchDataNearLocation();
      // The first search is cancelled only after the second has been announced, and that cancel
      // clears the fetching state although the second search is still active. The placeholder
      // therefore speaks of no hits at 10 km instead of fetching.
      EXPECT_EQ(recorder->log, "fetching(10) fetching(10) canceled changed ");
      EXPECT_TRUE(data->searchDatahandler()->active());
      EXPECT_FALSE(data->isFetching());
    }
    ASSERT_EQ(data->numberOfSectionsInTableView(table), c.sections);
    for (long s = 0; s < c.sections; ++s) EXPECT_EQ(data->tableViewNumberOfRowsInSection(table, s), c.rows[s]);
    // A section past the last one has no rows.
    EXPECT_EQ(data->tableViewNumberOfRowsInSection(table, c.sections), 0);
    // In position mode with objects, section 0 has no rows, yet asking for its first cell must
    // still return.
    auto first = data->tableViewCellForRowAtIndexPath(table, {0, 0});
    if (c.placeholder.empty()) {
      // Objects sit in the last section: section 1 in position mode, section 0 in place mode.
      const long section = c.sections - 1;
      auto cell = std::dynamic_pointer_cast<ORXNearbyCell>(data->tableViewCellForRowAtIndexPath(table, {section, 0}));
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->poi(), data->objectAtIndexPath({section, 0}));
      EXPECT_EQ(cell->reuseIdentifier(), "ORXNearbyCell");
    } else {
      EXPECT_EQ(placeholderOf(first), c.placeholder);
      auto label = std::dynamic_pointer_cast<Label>(
          first->contentView()->viewWithTag(ORXNearbyDataController::kPlaceholderLabelTag));
      EXPECT_EQ(label->frame(), (Rect{0, 0, 320, 50}));
      // A placeholder row has no object behind it, so code that handles a tapped row must expect
      // null.
      EXPECT_EQ(data->objectAtIndexPath({0, 0}), nullptr);
    }
    // Nothing is read past a list.
    EXPECT_EQ(data->objectAtIndexPath({0, 99}), nullptr);
    EXPECT_EQ(data->objectAtIndexPath({5, 0}), nullptr);
    EXPECT_EQ(data->objectAtIndexPath({1, -1}), nullptr);
    // Lets the search of the SearchedAgain case run out before the next case replaces the
    // controller.
    ASSERT_TRUE(runUntil([&] { return !data->searchDatahandler()->active(); }));
  }
}

TEST_F(NearbyDataControllerTest, PlaceModeSplitsAtTheSeparatorThenFiltersAndSortsByDistance) {
  data->setLocation(place(61.5, 8.6));
  const double nan = std::nan("");
  // The answer covers the edges of the split: exactly 0.5, just above it, NaN, a negative distance
  // and none at all.
  Objects answer = {object("a", 1, 0.5), object("b", 1, 0.51), object("c", 1000, 4000),      object("d", 2, 1200),
                    object("e", 1, nan), object("f", 1, -3),   object("g", 3, std::nullopt), object("h", 1001, 900)};
  data->searchHandlerReceivedData(*data->searchDatahandler(), answer);
  auto ids = [](const Objects& list) {
    std::string out;
    for (const auto& poi : list) out += *poi->objectId();
    return out;
  };
  // The unfiltered lists keep the order of the answer. A distance of exactly 0.5, a negative one
  // and a missing one fall on the near side, while NaN falls on the far side.
  EXPECT_EQ(ids(data->nearbyAllArrayCheckIn()), "afg");
  EXPECT_EQ(ids(data->nearbyAllArray()), "bcdeh");
  // By distance: b 0.51, h 900, d 1200, c 4000, with the NaN of e last.
  EXPECT_EQ(ids(data->nearbyFilteredArray()), "bhdce");
  // The missing distance of g sorts as if it were 0, between f at -3 and a at 0.5.
  EXPECT_EQ(ids(data->nearbyFilteredArrayCheckIn()), "fga");
  EXPECT_EQ(recorder->log, "received(8) changed ");

  recorder->log.clear();
  data->setFilterFlags(0xFFFF);  // the same word
  EXPECT_EQ(recorder->log, "");
  const unsigned long cabinsOnly =
      ORXFilterDialog::filterBitForCategory(1000) | ORXFilterDialog::filterBitForCategory(1001);
  data->setFilterFlags(cabinsOnly);
  EXPECT_EQ(recorder->log, "changed ");
  // New flags filter the lists already held, without a search: only h (1001) and c (1000) have a
  // cabin category, and h is nearer.
  EXPECT_EQ(ids(data->nearbyFilteredArray()), "hc");
  EXPECT_EQ(ids(data->nearbyFilteredArrayCheckIn()), "");
  // Looked up by the object's address in the filtered list, where c now comes after h, at row 1.
  EXPECT_EQ(data->indexPathForObject(answer[2].get()), IndexPath::indexPathForRow(1, 0));

  recorder->log.clear();
  data->didReceiveMemoryWarning();
  EXPECT_TRUE(data->isEmpty());
  EXPECT_EQ(recorder->log, "changed ");
  // The emptied list still gives one row, for the placeholder.
  EXPECT_EQ(data->tableViewNumberOfRowsInSection(table, 0), 1);
}

TEST_F(NearbyDataControllerTest, FailuresStopFetchingAndKeepTheLists) {
  data->setLocation(place(61.5, 8.6));
  data->searchHandlerReceivedData(*data->searchDatahandler(), {object("a", 1, 900)});
  recorder->log.clear();
  data->searchHandlerConnectionError(*data->searchDatahandler(), Error::make("NSURLErrorDomain", -1004));
  data->searchHandlerParserError(*data->searchDatahandler(), "unexpected end");
  data->searchHandlerCanceled(*data->searchDatahandler());
  // Each failure reports itself first and the change second, so the delegate knows the reason
  // before it redraws.
  EXPECT_EQ(recorder->log, "connectionError changed parseError changed canceled changed ");
  // The later parse error and cancel don't clear this mark.
  EXPECT_TRUE(data->connectionFailed());
  EXPECT_FALSE(data->isFetching());
  EXPECT_EQ(data->nearbyFilteredArray().size(), 1U);
}

TEST_F(NearbyDataControllerTest, SavedObjectsAreMarkedAndToggled) {
  auto saved = object("4001", 1, 900);
  ASSERT_TRUE(store->downloadObject(saved));
  // The download runs on the main run loop, and only its end settles whether the object counts as
  // saved.
  ASSERT_TRUE(runUntil([&] { return saved->downloaded() != ORXCoreObject::kDownloadRunning; }));
  Objects answer = {object("4001", 1, 900), object("4002", 2, 300)};
  answer[1]->setUrl("tur/skitur-til-vesleberg-4002");
  data->searchHandlerReceivedData(*data->searchDatahandler(), answer);
  // The answer holds a new object with the same id as the saved one, so the mark comes from the
  // store by id, not from a shared instance.
  EXPECT_EQ(answer[0]->downloaded(), 1);
  EXPECT_EQ(answer[1]->downloaded(), 0);
  recorder->log.clear();
  data->toggleFavorite(answer[0]);  // position mode: section 1, second by distance
  EXPECT_EQ(answer[0]->downloaded(), 0);
  EXPECT_FALSE(store->containsObjectWithId("4001"));
  EXPECT_EQ(recorder->log, "row(1,1) ");
  data->toggleFavorite(answer[1]);
  // The store knows the object as soon as it is toggled, while its download may still be running;
  // the mark turns to 1 only when that ends.
  EXPECT_TRUE(store->containsObjectWithId("4002"));
  ASSERT_TRUE(runUntil([&] { return answer[1]->downloaded() != ORXCoreObject::kDownloadRunning; }));
  EXPECT_EQ(answer[1]->downloaded(), 1);
  // Lets the store finish its own downloads and trail requests before TearDown() stops the
  // services they talk to.
  ASSERT_TRUE(runUntil([&] { return store->activeDownloads().empty() && !store->trailDataHandler()->active(); }));
}

TEST_F(NearbyDataControllerTest, FixesSearchOnlyBeyond50MetresAfterTheFirst) {
  // Time moves only through advance(), so the fixes arrive one by one, whatever the speed of the
  // machine.
  auto clock = VirtualClock::create();
  // 0.00036 degrees of latitude is about 40 m, 0.00054 about 60 m.
  LocationTrack track;
  track.addFix(0, Location(61.5, 8.6));
  track.addFix(1, Location(61.50036, 8.6));
  track.addFix(2, Location(61.50054, 8.6));
  track.addFix(3, Location(61.50090, 8.6));
  std::vector<double> searchedAt;
  data->fetchOrStartGPS();
  EXPECT_TRUE(data->isObservingPosition());
  LocationServices::shared().playTrack(track, clock);
  // After each fix the loop waits for the pending count to drop and notes the search position if
  // it moved. The break comes before the decrement, so the unsigned counter never goes below 0.
  for (size_t left = 3;; --left) {
    ASSERT_TRUE(runUntil([&] { return LocationServices::shared().pendingEntries() == left; }));
    if (data->previousFetchPosition().coordinate().latitude != (searchedAt.empty() ? 0 : searchedAt.back()))
      searchedAt.push_back(data->previousFetchPosition().coordinate().latitude);
    if (left == 0) break;
    clock->advance(1.0);
  }
  ASSERT_TRUE(runUntil(
      [&] { return LocationServices::shared().pendingEntries() == 0 && !data->searchDatahandler()->active(); }));
  // Distance is measured from the last search, not from the last fix: the third fix is only about
  // 20 m from the second but 60 m from the first, so it searches.
  EXPECT_EQ(searchedAt, (std::vector<double>{61.5, 61.50054}));
  EXPECT_EQ(data->previousFetchPosition().coordinate().latitude, 61.50054);  // the last fix was only 40 m on
  EXPECT_EQ(recorder->log.find("fetching(10) "), 0U);

  // Started again, the next fix searches even where it stands.
  data->stopGPS();
  EXPECT_FALSE(data->isObservingPosition());
  // Counted before the restart, because the search position stays the same and can't show that a
  // new search was made.
  const size_t searches = services.requests(localservices::LocalServices::Route::Search).size();
  data->fetchOrStartGPS();
  track = LocationTrack();
  // The very spot of the last search, 0 m away, which the 50 m rule alone would skip.
  track.addFix(0, Location(61.50054, 8.6));
  LocationServices::shared().playTrack(track, clock);
  ASSERT_TRUE(
      runUntil([&] { return services.requests(localservices::LocalServices::Route::Search).size() > searches; }));
  // The first fix after a start uses up the exemption from the distance rule.
  EXPECT_FALSE(data->initialFetch());
}

}  // namespace
