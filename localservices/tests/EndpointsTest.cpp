// The local services as the guide's clients and outside tools see them: what
// the real service clients make of each answer, the same answers read by curl,
// python3's JSON reader, xmllint and pngcheck, tiles drawn the same twice, the
// per-route faults, stopping and starting, and refused bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guide/Constants.h"
#include "guide/Direction.h"
#include "guide/ORXDatahandler.h"
#include "guide/ORXMapDatahandler.h"
#include "guide/ORXSearchDatahandler.h"
#include "guide/ORXStedsnavnDatahandler.h"
#include "guide/ORXTrailDatahandler.h"
#include "localservices/LocalServices.h"
#include "localservices/Tiles.h"
#include "platform/graphics/Image.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/text/URL.h"
#include "testsupport/Command.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"
#include "testsupport/Waiting.h"

using localservices::LocalServices;
using platform::RunLoop;

namespace {

// What the clients tell their delegates: "data <count>", "trail <count>", "connection <code>", "parser ...".
class Recorder final : public ORXMapDatahandlerDelegate,
                       public ORXTrailDatahandlerDelegate,
                       public ORXSearchDatahandlerDelegate,
                       public ORXStedsnavnDatahandlerDelegate {
 public:
  // One entry for each delegate call, oldest first. The log is not cleared during a test, and
  // next() tells a new call from an old one by its length alone.
  std::vector<std::string> calls;
  // Holds the last answer of the map or search client. An error, a parser failure or a cancel
  // leaves the earlier objects in place, so check what next() returned before reading them.
  std::vector<std::shared_ptr<ORXCoreObject>> objects;
  std::shared_ptr<TrailData> trail;
  std::vector<platform::Dictionary> hits;
  // Set for connection errors only, by failed(). A parser error leaves just its text in calls.
  platform::ErrorPtr error;

  void mapHandlerReceivedData(ORXMapDatahandler&, const std::vector<std::shared_ptr<ORXCoreObject>>& o) override {
    objects = o;
    calls.push_back("data " + std::to_string(o.size()));
  }
  void mapHandlerConnectionError(ORXMapDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void mapHandlerParserError(ORXMapDatahandler&, const std::string& m) override { calls.push_back("parser " + m); }
  void mapHandlerCanceled(ORXMapDatahandler&) override { calls.push_back("canceled"); }
  // A null trail is logged as "trail 0", the same as one without positions. A test that must tell
  // them apart has to look at the trail member.
  void trailHandlerReceivedTrail(ORXTrailDatahandler&, const std::shared_ptr<TrailData>& t) override {
    trail = t;
    calls.push_back("trail " + std::to_string(t ? t->coordinates().size() : 0));
  }
  void trailHandlerConnectionError(ORXTrailDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void trailHandlerParserError(ORXTrailDatahandler&, const std::string& m) override { calls.push_back("parser " + m); }
  void trailHandlerCanceled(ORXTrailDatahandler&) override { calls.push_back("canceled"); }
  void searchHandlerReceivedData(ORXSearchDatahandler&, const std::vector<std::shared_ptr<ORXCoreObject>>& o) override {
    objects = o;
    calls.push_back("data " + std::to_string(o.size()));
  }
  void searchHandlerConnectionError(ORXSearchDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void searchHandlerParserError(ORXSearchDatahandler&, const std::string& m) override {
    calls.push_back("parser " + m);
  }
  void searchHandlerCanceled(ORXSearchDatahandler&) override { calls.push_back("canceled"); }
  void stedsnavnHandlerReceivedData(ORXStedsnavnDatahandler&, const std::vector<platform::Dictionary>& h) override {
    hits = h;
    calls.push_back("data " + std::to_string(h.size()));
  }
  void stedsnavnHandlerConnectionError(ORXStedsnavnDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void stedsnavnHandlerParserError(ORXStedsnavnDatahandler&, const std::string& m) override {
    calls.push_back("parser " + m);
  }
  void stedsnavnHandlerCanceled(ORXStedsnavnDatahandler&) override { calls.push_back("canceled"); }

  /// Pumps the main run loop until the next call arrives; that call.
  std::string next() {
    // Only calls logged after this point count: with two entries on arrival it waits for a third.
    // So call next() once for each fetch, before anything else pumps the run loop, or an answer
    // that is already logged is waited for again. If several calls arrive in one turn, the last is
    // returned and the earlier ones stay in calls.
    const size_t n = calls.size() + 1;
    // The time-out comes back as text that no delegate method logs, so the caller's comparison
    // fails and shows the reason instead of the test hanging.
    if (!RunLoop::main().runUntil([&] { return calls.size() >= n; }, waiting::kTimeout)) return "timed out";
    return calls.back();
  }

 private:
  // Shared by the four clients' connection errors. The error is dereferenced, so it must not be
  // null. The code keeps its sign, as in "connection -1004".
  void failed(const platform::ErrorPtr& e) {
    error = e;
    calls.push_back("connection " + std::to_string(e->code()));
  }
};

// One set of services for the whole suite; each test points the clients at it.
class EndpointsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The hosts are kept because every test's SetUp
  // needs them, and they still hold after a stop and a start, which keep the ports.
  static void SetUpTestSuite() {
    services_ = new LocalServices();
    hosts_ = services_->start();
  }
  static void TearDownTestSuite() {
    // Deleted here and not left to the end of the process, so the services end before static
    // objects are destroyed.
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override {
    // The hosts are process-wide, so the old ones have to be read before the next line replaces
    // them. TearDown puts them back.
    saved_ = Constants::hosts();
    Constants::setHosts(hosts_.guide);
    Constants::setTestEnvironmentEnabled(false);
    // The guide's clients check HTTPS certificates against this file. Without it the services'
    // certificates, signed by their own CA, would not verify.
    platform::HTTPReadStream::setDefaultCAFile(hosts_.caFile);
    // Must come before any handlers_.make(), which hands this recorder to the new client as its
    // delegate.
    handlers_.recorder = recorder_;
  }
  // Undoes what SetUp and the test body changed in shared state. It also runs after a failed
  // ASSERT, so a test may return early with the test host on or a fault set.
  void TearDown() override {
    Constants::setTestEnvironmentEnabled(false);
    Constants::setHosts(saved_);
    platform::HTTPReadStream::setDefaultCAFile("");
    // Clears the faults by number, from 0 up to TrailTiles. A route declared after TrailTiles
    // would be left out and carry its fault into the next test, so the bound has to follow the
    // enum.
    for (int r = 0; r <= static_cast<int>(LocalServices::Route::TrailTiles); ++r)
      services_->setFault(static_cast<LocalServices::Route>(r), LocalServices::Fault::None);
  }

  // Fetches `url` with curl (HTTPS checked against the services' CA) into a
  // file; answers the HTTP status, and the body's path.
  std::pair<int, std::string> curl(const std::string& url, const std::string& options = "") {
    // The counter gives each fetch its own file (body1, body2, ...), so a test can still read an
    // earlier body after fetching again.
    const std::string body = (dir_.path() / ("body" + std::to_string(++files_))).string();
    // With --path-as-is curl sends "../" unresolved, which the bad-path cases depend on. The body
    // goes to the file, so the command prints nothing but the status code. The URL stands in
    // single quotes and must hold none itself; options go to the shell as they are and bring their
    // own quoting.
    auto [out, status] = testsupport::runCommand("curl -sS --path-as-is --cacert '" + hosts_.caFile + "' -o '" + body +
                                                 "' -w '%{http_code}' " + options + " '" + url + "'");
    // -1 means that curl itself failed, for instance on a refused connection. An HTTP error such
    // as 404 is no failure to curl without -f, so it comes back as its number.
    return {status == 0 ? static_cast<int>(std::strtol(out.c_str(), nullptr, 10)) : -1, body};
  }
  std::string guideURL(const std::string& pathAndQuery) const { return "https://" + hosts_.guide.guide + pathAndQuery; }
  // A piece of shell command for curl(), already quoted. Leaving it out is how a test sends a
  // request without a key.
  static std::string apiKey() { return "-H 'ApiKey: " + std::string(ORXDatahandler::kApiKey) + "'"; }

  // Makes a client that reports to the test's recorder. The clients of one test share that
  // recorder, so their calls land in one log in the order they arrive.
  struct Handlers {
    std::shared_ptr<Recorder> recorder;
    template <class H>
    std::shared_ptr<H> make(platform::ClockPtr clock = nullptr) {
      auto h = std::make_shared<H>(std::move(clock));
      h->setDelegate(recorder);
      return h;
    }
  };

  // Static, since SetUpTestSuite has no fixture object to store into and each test gets a fresh
  // one. Faults, request logs and the running state therefore outlast a test.
  static LocalServices* services_;
  static LocalServices::Hosts hosts_;
  testsupport::ScopedSandbox sandbox_;
  testsupport::TempDir dir_{"localservices-test"};
  int files_ = 0;
  // New with every fixture object, so each test starts with an empty log.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Handlers handlers_;
  Constants::Hosts saved_;
};

LocalServices* EndpointsTest::services_ = nullptr;
LocalServices::Hosts EndpointsTest::hosts_;

// An object without a title gives "-", so the result keeps the length and order of the input.
std::vector<std::string> titles(const std::vector<std::shared_ptr<ORXCoreObject>>& objects) {
  std::vector<std::string> out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.push_back(o->title().value_or("-"));
  return out;
}

// Reads in binary mode, so that images compare byte for byte. A file that cannot be opened gives
// an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Runs the map, trail and place-name clients against the live services and compares what they
// parsed with the fixtures, then repeats one lookup on the test host. Each fetch is followed by
// its own next(), since the clients share one recorder.
TEST_F(EndpointsTest, MapObjectsTrailsAndPlaceNamesThroughTheClients) {
  const auto& fixtures = services_->fixtures();
  auto map = handlers_.make<ORXMapDatahandler>();

  // The box around the first centre holds exactly the fixtures inside it.
  map->fetchObjectsForBoundingBoxNorth(61.56, 8.62, 61.44, 8.38);
  ASSERT_EQ(
      recorder_->next(),
      "data " + std::to_string(std::count_if(fixtures.objects().begin(), fixtures.objects().end(), [](const auto& o) {
        // The box is passed as north, east, south, west (61.56, 8.62, 61.44, 8.38) and counted
        // here with its edges included, as the service has to do as well.
        return o.latitude >= 61.44 && o.latitude <= 61.56 && o.longitude >= 8.38 && o.longitude <= 8.62;
      })));
  // Keeps the equality above from passing on an empty box, where both counts would be 0.
  EXPECT_GT(recorder_->objects.size(), 5u);
  for (const auto& o : recorder_->objects) {
    EXPECT_TRUE(o->objectId() && fixtures.object(*o->objectId()));
    // Categories 1 to 6 are trips with paths under "tur/"; any other category must have a path
    // under "hytte/".
    const bool trip = o->category() >= 1 && o->category() <= 6;
    EXPECT_TRUE(o->url() && o->url()->starts_with(trip ? "tur/" : "hytte/")) << *o->url();
  }

  // The whole region: every object, titles with letters æøå, entities decoded, and two alike.
  map->fetchObjectsForBoundingBoxNorth(62, 9.5, 61, 7.5);
  // A fixed number, unlike the count above: fixtures added to or taken from this box need a change
  // here.
  ASSERT_EQ(recorder_->next(), "data 120");
  auto all = titles(recorder_->objects);
  EXPECT_EQ(std::count(all.begin(), all.end(), "Fottur over Æsøyåsen og Blåbærli"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "Bu & Brekke"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "Kvitfjell's gamle stue"), 1);
  // Two objects share this title and both must arrive, so a title cannot serve as a key; the id
  // does.
  EXPECT_EQ(std::count(all.begin(), all.end(), "Rasteplass ved Øvre Tjønn"), 2);

  // One object by id; an unknown id gives a collection without features.
  map->fetchObjectForId("4041");
  ASSERT_EQ(recorder_->next(), "data 1");
  EXPECT_EQ(recorder_->objects[0]->title(), "Bu & Brekke");
  EXPECT_EQ(recorder_->objects[0]->url(), "hytte/4041");
  EXPECT_DOUBLE_EQ(*recorder_->objects[0]->latitude(), fixtures.object("4041")->latitude);
  map->fetchObjectForId("999999");
  EXPECT_EQ(recorder_->next(), "data 0");

  // A trip's trail, position by position.
  auto trails = handlers_.make<ORXTrailDatahandler>();
  trails->fetchTrailDataForId("4001");
  ASSERT_EQ(recorder_->next(), "trail " + std::to_string(fixtures.object("4001")->trail.size()));
  // Compares the first number of the first position with the fixture pair's first member, which
  // catches latitude and longitude swapped on the way. A plain 0 is also a null pointer constant,
  // so size_t{0} makes clear that an index is meant.
  EXPECT_DOUBLE_EQ(recorder_->trail->coordinates()[0][size_t{0}].asNumber()->doubleValue(),
                   fixtures.object("4001")->trail[0].first);

  // Place names beginning with the text, the exact one first, each with the register's eight fields.
  auto names = handlers_.make<ORXStedsnavnDatahandler>();
  names->fetchSuggestionsForString("gjende");
  // The client adds a "*" to the text, so "gjende" goes out as "gjende*". It finds names with a
  // capital G, so the register's match ignores case.
  ASSERT_EQ(recorder_->next(), "data 4");
  std::vector<std::string> found;
  for (const auto& hit : recorder_->hits) {
    found.emplace_back(hit["stedsnavn"].stringView());
    for (const char* field :
         {"stedsnavn", "ssrId", "navnetype", "kommunenavn", "fylkesnavn", "aust", "nord", "epsgKode"})
      EXPECT_TRUE(hit.contains(field)) << field;
  }
  EXPECT_EQ(found, (std::vector<std::string>{"Gjende", "Gjendesheim", "Gjendebu", "Gjendeosen"}));
  EXPECT_EQ(recorder_->hits[0]["navnetype"].stringView(), "Innsjø");
  names->fetchSuggestionsForString("%C3%85LESUND");  // "ÅLESUND", as the caller escapes it
  // The escapes are the UTF-8 bytes C3 85 of "Å". Finding "Ålesund" from capitals needs case
  // folding beyond ASCII.
  ASSERT_EQ(recorder_->next(), "data 1");
  EXPECT_EQ(recorder_->hits[0]["stedsnavn"].stringView(), "Ålesund");

  // The test host: the same objects, titles with "TEST " in front.
  Constants::setTestEnvironmentEnabled(true);
  // This is the client made before the switch, so the host has to be picked at each fetch and not
  // when the client is made.
  map->fetchObjectForId("4001");
  ASSERT_EQ(recorder_->next(), "data 1");
  EXPECT_EQ(recorder_->objects[0]->title(), "TEST Fottur over Æsøyåsen og Blåbærli");
}

// A place name holding any character is asked for as typed once escaped as
// a query value: the register gets the text (and its "*") in "navn" and the
// other items untouched, and answers; nothing of the text becomes another
// item, a fragment or a different name.
TEST_F(EndpointsTest, PlaceNamesWithReservedCharactersAreSearchedAsTyped) {
  auto names = handlers_.make<ORXStedsnavnDatahandler>();
  // Each text would turn into something else if it were escaped too little: "a=b&maxAnt=1" would
  // add a second limit, "Gjende#x" would lose its end as a fragment, and "%41" would arrive as
  // "A". The last one is a single character of four UTF-8 bytes.
  std::vector<std::string> texts = {"Gjende&x", "Gjende#x", "Gjende+x",     "Gjende=x",
                                    "Gjende?x", "e&f",      "a=b&maxAnt=1", "?navn=Oslo#top",
                                    "%41",      "Gjende%",  "Gjende sør*",  "\xF0\x9F\x98\x80"};
  for (char c : std::string_view(" !\"#$%&'()*+,/:;<=>?@[\\]^`{|}~-._"))
    texts.push_back(std::string("Gjende") + c + "x");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The request log is shared by the whole suite, so the test counts from where it stands now.
    // Below, asked + 1 means that exactly one request went out for this text.
    const size_t asked = services_->requests(LocalServices::Route::PlaceNames).size();
    names->fetchSuggestionsForString(platform::addingPercentEscapesForQueryComponent(text));
    // None of the texts begins a name in the register, so an empty answer is right; an error or a
    // hit would mean that the text was changed on the way.
    EXPECT_EQ(recorder_->next(), "data 0");
    // A copy of the log, which has to live through the loop below because query is a view into it.
    const auto requests = services_->requests(LocalServices::Route::PlaceNames);
    ASSERT_EQ(requests.size(), asked + 1);
    std::vector<std::pair<std::string, std::string>> items;
    std::string_view query = requests.back().query;
    while (!query.empty()) {
      // Splits at "&" before any unescaping. The other way round, a "%26" inside the name would
      // become a separator and cut it in two.
      const std::string_view item = query.substr(0, query.find('&'));
      // The + 1 skips the "&", which the last item does not have, hence the min. For "a=1&b=2" the
      // first turn removes 4 characters; the second removes min(3, 4) = 3 and ends the loop.
      query.remove_prefix(std::min(query.size(), item.size() + 1));
      // Without a "=", eq is npos and eq + 1 wraps to 0, so the whole item becomes both name and
      // value and the comparison below fails.
      const size_t eq = item.find('=');
      items.emplace_back(platform::removingPercentEscapes(item.substr(0, eq)).value_or("(broken)"),
                         platform::removingPercentEscapes(item.substr(eq + 1)).value_or("(broken)"));
    }
    // Order counts as well as content. The client's "*" comes on top of any in the text, so
    // "Gjende sør*" has to arrive as "Gjende sør**".
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{
                         {"navn", text + "*"}, {"maxAnt", "50"}, {"eksakteForst", "true"}, {"epsgKode", "4326"}}));
  }
  // The same name unescaped where it holds nothing reserved is found.
  names->fetchSuggestionsForString(platform::addingPercentEscapesForQueryComponent("Gjende"));
  // The counterpart of the empty answers above: the same client and route do find a name, so those
  // zeros came from the texts.
  EXPECT_EQ(recorder_->next(), "data 4");
}

// Covers both forms of the search: by text, where the type flags narrow the hits, and by position
// and radius, where the expected hits are worked out from the fixtures.
TEST_F(EndpointsTest, SearchByTextAndAroundAPosition) {
  auto search = handlers_.make<ORXSearchDatahandler>();
  search->fetchCoreObjectsOfTypes(ORXSearchDatahandler::kCabins, "BREKKE");
  ASSERT_EQ(recorder_->next(), "data 1");
  EXPECT_EQ(recorder_->objects[0]->title(), "Bu & Brekke");
  search->fetchCoreObjectsOfTypes(ORXSearchDatahandler::kTrips, "brekke");
  // The text that found a cabin finds nothing among trips, so the service has to apply the type
  // flag and not just the text.
  EXPECT_EQ(recorder_->next(), "data 0");

  // Within 6 km of Gjendesheim: trips and cabins only, nearest first, with distance and direction.
  const platform::Location here(61.4941, 8.8129);
  search->fetchCoreObjectsOfTypes(ORXSearchDatahandler::kTrips | ORXSearchDatahandler::kCabins, 61.4941, 8.8129, 6);
  // Only the kind of answer is checked here; the number is compared below with a count over the
  // fixtures.
  ASSERT_EQ(recorder_->next().substr(0, 5), "data ");
  ASSERT_FALSE(recorder_->objects.empty());
  // Counts by hand what the service should return. The client takes kilometres and the distances
  // are in metres, so its 6 is 6000 here.
  size_t expected = 0;
  for (const auto& o : services_->fixtures().objects())
    if (o.kind != "place" && here.distanceFromLocation(platform::Location(o.latitude, o.longitude)) <= 6000) ++expected;
  EXPECT_EQ(recorder_->objects.size(), expected);
  double last = 0;
  for (const auto& o : recorder_->objects) {
    // An ASSERT, because the lines below dereference both values.
    ASSERT_TRUE(o->distance() && o->direction());
    const double metres = here.distanceFromLocation(platform::Location(*o->latitude(), *o->longitude()));
    EXPECT_NEAR(*o->distance(), metres, 1.0);
    // Not less than the one before: two objects at the same distance may stand in either order.
    EXPECT_GE(*o->distance(), last);
    last = *o->distance();
    // The direction runs from the search position to the object. Swapping the arguments would give
    // the opposite one.
    EXPECT_EQ(*o->direction(), ORXCoreObject::directionAsString(
                                   directionToLocation(here, platform::Location(*o->latitude(), *o->longitude()))));
    EXPECT_TRUE(o->type() == "trip" || o->type() == "cabin");
  }
}

// The same answers as outside tools read them.
TEST_F(EndpointsTest, OutsideToolsReadTheSameBytes) {
  // Cuts the last four characters off the tile cache's address so that each URL can add its own
  // path, such as "/c2/...". If the ending of that address changes length, this breaks, and so do
  // the other tests that cut it the same way.
  const std::string tile = "http://" + hosts_.guide.tileCache.substr(0, hosts_.guide.tileCache.size() - 4);
  struct Case {
    std::string url;
    std::string options;
    std::string check;  // a command over the body's file "$F"
  } cases[] = {
      {guideURL("/api/kartapi/hentobjekteriboundingbox?n=61.6&s=61.4&e=8.9&w=8.4"), apiKey(),
       "python3 -m json.tool $F"},
      {guideURL("/api/kartapi/hentobjekt?id=4002"), apiKey(), "python3 -m json.tool $F"},
      {guideURL("/api/turapi/hentspor?turid=4002"), apiKey(), "python3 -m json.tool $F"},
      {guideURL("/api/finnapi/autocomplete"),
       apiKey() + R"( -H 'Content-Type: application/json' --data '{"KjerneobjektTyper":"trip","Søkestreng":"tur"}')",
       "python3 -m json.tool $F"},
      {"https://" + hosts_.guide.placeName + "/SKWS3Index/ssr/sok?navn=Gal*&maxAnt=10&eksakteForst=true&epsgKode=4326",
       "", "xmllint --noout $F"},
      {guideURL("/" + services_->fixtures().object("4001")->path + "/app/"), "", "xmllint --html --noout $F"},
      {guideURL("/hytte/4041/app"), "", "xmllint --html --noout $F"},
      {guideURL("/hytte/4041/kommentar/app/"), "", "xmllint --html --noout $F"},
      {guideURL("/bilder/fjell.png"), "", "pngcheck -q $F"},
      {hosts_.aboutPage, "", "xmllint --html --noout $F"},
      {tile + "/c2/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=6&x=33&y=17&format=image/png", "", "pngcheck -q $F"},
      {"https://" + hosts_.guide.trailTile + "/tilestache/vmk_sommer/12/2144/1154.png", "", "pngcheck -q $F"},
  };
  for (const auto& c : cases) {
    auto [status, body] = curl(c.url, c.options);
    EXPECT_EQ(status, 200) << c.url;
    std::string command = c.check;
    // Replaces the first "$F" only, so each check names the file once. A check without it would
    // make replace() throw, as find() then gives npos.
    command.replace(command.find("$F"), 2, "'" + body + "'");
    // The tool's exit status decides. Its normal output is dropped, and on failure the start of
    // the body is shown instead.
    EXPECT_EQ(testsupport::runCommand(command + " >/dev/null").second, 0)
        << c.url << ": " << readFile(body).substr(0, 300);
  }
}

TEST_F(EndpointsTest, PagesLinkInBothFormsAndCommentsSignIn) {
  auto [status, body] = curl(guideURL("/hytte/4041/app/"));
  ASSERT_EQ(status, 200);
  const std::string page = readFile(body);
  // Looks at the raw HTML, where the "&" of the title has to be escaped. The map client sees the
  // same title decoded.
  EXPECT_NE(page.find("Bu &amp; Brekke"), std::string::npos);
  EXPECT_NE(page.find("<img src=\"/bilder/fjell.png\""), std::string::npos);
  EXPECT_NE(page.find("href=\"/tur/"), std::string::npos);
  EXPECT_NE(page.find("/app/\""), std::string::npos);  // /tur/<slug>-<id>/app/
  // Cabins are linked without the final slash and trips with it, so the service has to answer both
  // forms.
  EXPECT_NE(page.find("href=\"/hytte/4042/app\""), std::string::npos);
  // The ".invalid" ending is reserved and never resolves, so the page's outside link leads nowhere
  // real.
  EXPECT_NE(page.find(".invalid/"), std::string::npos);
  // Page paths are only looked up: a trip's page under a wrong slug is no page.
  EXPECT_EQ(curl(guideURL("/tur/feil-4001/app/")).first, 404);

  // Each of the four ways in sets the cookie and ends on its completion path; the page then names the user.
  const std::string comments = "https://" + hosts_.comments;
  for (const std::string way : {"ysportal", "quorvale", "twitter", "facebook"}) {
    // One cookie jar for each way in, so that a cookie from an earlier turn cannot make a later
    // login look as if it worked.
    const std::string jar = (dir_.path() / ("jar-" + way)).string();
    std::string login = comments;
    login += "/logg-inn/";
    login += way;
    // -L follows the redirects to the completion page and -c writes the cookies gathered on the
    // way. The next request reads them back with -b.
    auto [loginStatus, loginBody] = curl(login, "-L -c " + jar);
    EXPECT_EQ(loginStatus, 200) << way;
    auto [pageStatus, pageBody] = curl(guideURL("/hytte/4041/kommentar/app/"), "-b " + jar);
    EXPECT_EQ(pageStatus, 200);
    EXPECT_NE(readFile(pageBody).find("Innlogget som Kari Fjellvik"), std::string::npos) << way;
  }
  // Runs curl directly, because the helper prints the status code and this check needs the address
  // at which the redirects ended.
  auto [out, exit] = testsupport::runCommand("curl -sS -o /dev/null -L --cacert '" + hosts_.caFile +
                                             "' -w '%{url_effective}' '" + comments + "/logg-inn/twitter'");
  EXPECT_EQ(out, comments + "/_ax/twitter/complete");
  // Without the jar the name is absent, so the login lives in the cookie and is not remembered by
  // the service for everyone.
  EXPECT_EQ(readFile(curl(guideURL("/hytte/4041/kommentar/app/")).second).find("Kari Fjellvik"), std::string::npos);
}

TEST_F(EndpointsTest, TilesAreTheSameBytesEveryTime) {
  localservices::BaseMap map;
  const std::string first = map.drawTile(9, 268, 144);  // Jotunheimen
  EXPECT_EQ(map.drawTile(9, 268, 144), first);
  auto [status, body] = curl("http://" + hosts_.guide.tileCache.substr(0, hosts_.guide.tileCache.size() - 4) +
                             "/c/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=9&x=268&y=144&format=image/png");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(readFile(body), first);  // served from the cache or drawn: the same bytes

  // Overlays: ski trips on "vinter", the rest on "sommer", transparent where there is no trail.
  const auto& fixtures = services_->fixtures();
  // Counts each pixel that is not fully transparent, so the half-covered pixels at a line's edge
  // count too.
  auto opaquePixels = [](const std::string& png) {
    auto image = platform::Image::imageWithData(platform::Data::fromString(png));
    size_t n = 0;
    for (int y = 0; y < image->pixelHeight(); ++y)
      for (int x = 0; x < image->pixelWidth(); ++x) n += image->pixelAt(x, y).alpha > 0;
    return n;
  };
  // Lower bounds, not exact counts: they show that something was drawn. The tile without trails
  // below must have exactly 0.
  EXPECT_GT(opaquePixels(localservices::drawTrailOverlay(fixtures, false, 9, 268, 144)), 100u);
  EXPECT_GT(opaquePixels(localservices::drawTrailOverlay(fixtures, true, 9, 268, 144)), 20u);
  EXPECT_EQ(opaquePixels(localservices::drawTrailOverlay(fixtures, false, 9, 280, 139)), 0u);
}

TEST_F(EndpointsTest, FaultsPerRoute) {
  auto map = handlers_.make<ORXMapDatahandler>();
  services_->setFault(LocalServices::Route::BoundingBox, LocalServices::Fault::TruncatedBody);
  map->fetchObjectsForBoundingBoxNorth(62, 9.5, 61, 7.5);
  // Only the kind of failure is checked, not its code. What matters is that a body cut short is
  // not taken for data.
  EXPECT_EQ(recorder_->next().substr(0, 11), "connection ");
  map->fetchObjectForId("4001");  // other routes still answer
  EXPECT_EQ(recorder_->next(), "data 1");

  services_->setFault(LocalServices::Route::Object, LocalServices::Fault::ServerError);
  map->fetchObjectForId("4001");
  // The client gives one code for a bad HTTP status; the status itself is in the error's userInfo,
  // read below.
  ASSERT_EQ(recorder_->next(), "connection -1011");
  EXPECT_EQ(recorder_->error->userInfo()[std::string(ORXDatahandler::kHTTPStatusCodeKey)].asNumber()->doubleValue(),
            500);
  auto [status, body] = curl(guideURL("/api/kartapi/hentobjekt?id=4001"), apiKey());
  EXPECT_EQ(status, 500);
  EXPECT_NE(readFile(body).find("<html>"), std::string::npos);

  // A slow answer: the client's 60 seconds pass on its virtual clock.
  services_->setFault(LocalServices::Route::Trail, LocalServices::Fault::Slow);
  // Passed to the trail client alone, so its time-out runs on this clock while the map client is
  // untouched.
  auto clock = platform::VirtualClock::create();
  auto trails = handlers_.make<ORXTrailDatahandler>(clock);
  trails->fetchTrailDataForId("4001");
  const size_t before = recorder_->calls.size();
  // Each turn moves the clock past the time-out; the request fails once it has gone out.
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        // Does the work next() cannot do, which only waits. One step of 61 seconds is past the
        // 60-second limit, and stepping on every turn means it does not matter on which turn the
        // client starts counting.
        clock->advance(61);
        return recorder_->calls.size() > before;
      },
      waiting::kTimeout));
  EXPECT_EQ(recorder_->calls.back(), "connection -1001");
}

TEST_F(EndpointsTest, StoppedServicesRefuseAndStartAgainOnTheSamePorts) {
  auto map = handlers_.make<ORXMapDatahandler>();
  // Stops the services shared by the suite. Until start() below, use only EXPECT: a failed ASSERT
  // would return early and leave them stopped for the tests that follow.
  services_->stop();
  EXPECT_FALSE(services_->running());
  map->fetchObjectForId("4001");
  EXPECT_EQ(recorder_->next(), "connection -1004");  // cannot connect
  // Tries the plain HTTP server as well. The -1 is curl failing to connect, not an answer from a
  // server.
  EXPECT_EQ(curl("http://" + hosts_.guide.tileCache.substr(0, hosts_.guide.tileCache.size() - 4) + "/c/").first, -1);

  const auto again = services_->start();
  EXPECT_EQ(again.guide.guide, hosts_.guide.guide);
  EXPECT_EQ(again.guide.tileCache, hosts_.guide.tileCache);
  EXPECT_EQ(again.comments, hosts_.comments);
  // The client whose connection was refused is used again, so the failure must not have left it
  // unusable.
  map->fetchObjectForId("4001");
  EXPECT_EQ(recorder_->next(), "data 1");
}

TEST_F(EndpointsTest, SinkKeepsWhatItTakes) {
  const std::string sink = hosts_.sink;
  EXPECT_EQ(curl(sink + "/collect?v=1&t=screenview").first, 200);
  EXPECT_EQ(curl(sink + "/batch", "--data 'v=1&t=event'").first, 200);
  EXPECT_EQ(curl(sink + "/api/crash", "-H 'Content-Type: application/json' --data '{\"a\":1}'").first, 200);
  EXPECT_EQ(curl(sink + "/annet").first, 404);
  auto kept = services_->sinkRequests();
  // At least 3 and not exactly 3, because the services are shared and the sink may hold requests
  // from before this test.
  ASSERT_GE(kept.size(), 3u);
  // Counts back from the end, so earlier requests do not matter: of 3 kept it is index 0, of 5 it
  // is index 2. It holds only if the refused "/annet" is not kept, which would move each one by a
  // place.
  EXPECT_EQ(kept[kept.size() - 3].path, "/collect");
  EXPECT_EQ(kept.back().body, "{\"a\":1}");
  EXPECT_NE(hosts_.feedbackAddress.find(".invalid"), std::string::npos);
}

// Every kind of bad input gets a 4xx answer; nothing outside the fixtures is read.
TEST_F(EndpointsTest, BadInputIsRefused) {
  // The cases below add zoom, x and y to this. At zoom 3 there are 2^3 = 8 tiles each way,
  // numbered 0 to 7, so y=8 is the first one outside.
  const std::string tiles = "http://" + hosts_.guide.tileCache.substr(0, hosts_.guide.tileCache.size() - 4) +
                            "/c/gatekeeper/gk/gk.open_gmaps?layers=topo2&format=image/png";
  const std::string names = "https://" + hosts_.guide.placeName + "/SKWS3Index/ssr/sok?navn=Gj*";
  const std::string trail = "https://" + hosts_.guide.trailTile + "/tilestache/vmk_";
  // Ends in a space so that a case can add its body, either quoted text or "@" and a file name.
  // --data-binary makes the request a POST and sends the bytes unchanged.
  const std::string post = apiKey() + " -H 'Content-Type: application/json' --data-binary ";
  // The table mixes bad values (400), a missing or wrong key (401), paths and ids that do not
  // exist (404), a GET where a POST is needed (405) and a body that is too large (413). Escapes
  // count as what they stand for: "4001%26x" is the id "4001&x".
  struct Case {
    std::string url;
    std::string options;
    int status;
  } cases[] = {
      {guideURL("/api/kartapi/hentobjekteriboundingbox?n=61&s=62&e=9&w=8"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekteriboundingbox?n=nan&s=61&e=9&w=8"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekteriboundingbox?n=nord&s=61&e=9&w=8"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekteriboundingbox?n=62&s=61&e=9"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekteriboundingbox?n=62&s=61&e=9&w=8"), "", 401},
      {guideURL("/api/kartapi/hentobjekt?id=4001"), "-H 'ApiKey: feil'", 401},
      {guideURL("/api/kartapi/hentobjekt?id=../../etc/passwd"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekt?id=4001%00"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekt?id=4001%26x"), apiKey(), 400},
      {guideURL("/api/kartapi/hentobjekt?id=%zz"), apiKey(), 400},
      {guideURL("/api/turapi/hentspor?turid=..%2F4001"), apiKey(), 400},
      {guideURL("/api/turapi/hentspor?turid=4041"), apiKey(), 404},  // a cabin has no trail
      {guideURL("/api/finnapi/autocomplete"), post + "'ikke json'", 400},
      {guideURL("/api/finnapi/autocomplete"), post + "'[1,2]'", 400},
      {guideURL("/api/finnapi/autocomplete"), post + R"('{"KjerneobjektTyper":"trip","Søkestreng":"8.8,61.5,-3"}')",
       400},
      {guideURL("/api/finnapi/autocomplete"), post + "@" + (dir_.path() / "big").string(), 413},
      {guideURL("/api/finnapi/autocomplete"), apiKey(), 405},
      {names + "&maxAnt=0", "", 400},
      {names + "&maxAnt=1000000000", "", 400},
      {names + "&maxAnt=tre", "", 400},
      {names + "%00&maxAnt=5", "", 400},
      {guideURL("/tur/../../../etc/passwd/app/"), "", 404},
      {guideURL("/hytte/4041%00/app"), "", 404},
      {guideURL("/hytte/..%2F..%2Fetc%2Fpasswd/app"), "", 404},
      {guideURL("/hytte/4041/app/../../objects.json"), "", 404},
      {guideURL("/objects.json"), "", 404},
      {tiles + "&zoom=40&x=0&y=0", "", 400},
      {tiles + "&zoom=3&x=0&y=8", "", 400},
      {tiles + "&zoom=3&x=-1&y=0", "", 400},
      {tiles + "&zoom=3&x=0", "", 400},
      {tiles + "&zoom=3.5&x=0&y=0", "", 400},
      {trail + "sommer/3/0/8.png", "", 400},
      {trail + "sommer/40/0/0.png", "", 400},
      {trail + "host/3/0/0.png", "", 404},
      {trail + "sommer/3/../../0.png", "", 404},
  };
  {
    // The table already names this file, but it need not exist until the loop runs. The inner
    // block closes the stream, so the file is complete on disk before curl reads it.
    std::ofstream big(dir_.path() / "big", std::ios::binary);
    const std::string block(1 << 20, 'x');
    // 100 blocks of 1,048,576 bytes make 104,857,600 bytes, which has to be above the service's
    // limit for a body.
    for (int i = 0; i < 100; ++i) big << block;
  }
  // A dropped connection gives -1 and fails the case, so each bad input must get a real HTTP
  // answer.
  for (const auto& c : cases) EXPECT_EQ(curl(c.url, c.options).first, c.status) << c.url << " " << c.options;
  // Still serving.
  EXPECT_EQ(curl(guideURL("/api/kartapi/hentobjekt?id=4001"), apiKey()).first, 200);
}

// With a tile file, base tiles are the file's bytes; tiles it lacks are not found.
TEST(TileFileTest, BaseTilesFromAnMBTilesFile) {
  // Uses services of its own and not the suite's, since the tile file is given when they are
  // constructed.
  testsupport::TempDir dir{"localservices-mbtiles"};
  const std::string png = localservices::BaseMap().drawTile(3, 4, 2);
  const auto pngFile = dir.file("tile.png"), db = dir.file("fjell.mbtiles");
  // The unnamed stream is closed at the end of this statement, so the image is complete before
  // sqlite3 reads it back with readfile().
  std::ofstream(pngFile, std::ios::binary) << png;
  // The row is stored counted from the south, as MBTiles does: y 2 at zoom 3 becomes 2^3 - 1 - 2 =
  // 5. The exit status is asserted because the rest means nothing without the table.
  ASSERT_EQ(testsupport::runCommand("sqlite3 '" + db.string() +
                                    "' \"CREATE TABLE metadata (name TEXT, value TEXT);"
                                    " CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER,"
                                    " tile_data BLOB);"
                                    " INSERT INTO tiles VALUES (3, 4, 5, readfile('" +
                                    pngFile.string() + "'));\"")
                .second,
            0);
  LocalServices services(LocalServices::Options{.tilesFile = db.string()});
  const auto hosts = services.start();
  const std::string base = "http://" + hosts.guide.tileCache.substr(0, hosts.guide.tileCache.size() - 4) +
                           "/c3/gatekeeper/gk/gk.open_gmaps?layers=topo2&format=image/png";
  const auto body = dir.file("body").string();
  // Gives the status as text and overwrites the one body file, so a body has to be read before the
  // next call.
  auto get = [&](const std::string& query) {
    return testsupport::runCommand("curl -sS -o '" + body + "' -w '%{http_code}' '" + base + query + "'").first;
  };
  EXPECT_EQ(get("&zoom=3&x=4&y=2"), "200");  // row 5 from the south is y 2 from the north
  EXPECT_EQ(readFile(body), png);
  // y 3 would be row 4, which the table does not hold. The 404 shows that the service does not
  // draw a missing tile itself once it has a file.
  EXPECT_EQ(get("&zoom=3&x=4&y=3"), "404");
}
