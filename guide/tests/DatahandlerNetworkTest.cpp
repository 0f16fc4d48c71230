// The service clients end to end against the loopback HTTPS server: the
// requests they send, what their delegates hear for good and bad answers, and
// the cancel rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guide/Constants.h"
#include "guide/ORXMapDatahandler.h"
#include "guide/ORXSearchDatahandler.h"
#include "guide/ORXStedsnavnDatahandler.h"
#include "guide/ORXTrailDatahandler.h"
#include "json/JsonParsing.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/UserDefaults.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Locale.h"
#include "testsupport/MainBundle.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"

using platform::RunLoop;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// The fixture stores this text in the user defaults, and the tests expect it back in the
// "User-Agent" header, which shows that the clients take it from there.
constexpr const char* kUserAgent = "Ysportal_iOS_4.2";

// Writes down what each client tells it: "data <count>", "trail <id> <positions>",
// "connection <code>", "parser <message>", "canceled".
class Recorder final : public ORXMapDatahandlerDelegate,
                       public ORXTrailDatahandlerDelegate,
                       public ORXSearchDatahandlerDelegate,
                       public ORXStedsnavnDatahandlerDelegate {
 public:
  // The list grows over a whole test, and the waits count from its start. A test either clears it
  // between steps or waits for a higher total.
  std::vector<std::string> calls;
  // Holds what the latest report brought. Clearing the calls does not clear this, so a test that
  // could mistake an old list for a new one must empty it first.
  std::vector<std::shared_ptr<ORXCoreObject>> objects;
  std::shared_ptr<TrailData> trail;
  std::vector<platform::Dictionary> hits;
  // The last connection error, kept whole so that its domain and user info can be checked. Parser
  // errors come as texts and do not touch it.
  platform::ErrorPtr error;
  // Run inside the callbacks (once each), after the call is written down.
  std::function<void()> onCanceled;
  // This hook may start a fetch or drop the handler, which is why the received values are copied
  // into the recorder before it runs.
  std::function<void()> onData;

  // The list arrives by reference from the handler, and the hook run by data() may destroy that
  // handler, so the copy has to come first.
  void mapHandlerReceivedData(ORXMapDatahandler&, const std::vector<std::shared_ptr<ORXCoreObject>>& o) override {
    objects = o;
    data(o.size());
  }
  void mapHandlerConnectionError(ORXMapDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void mapHandlerParserError(ORXMapDatahandler&, const std::string& m) override { note("parser " + m); }
  void mapHandlerCanceled(ORXMapDatahandler&) override { canceled(); }

  // A null trail is a valid report and is written down as "trail none". Otherwise the id and the
  // number of positions are noted, as in "trail t/2 2".
  void trailHandlerReceivedTrail(ORXTrailDatahandler&, const std::shared_ptr<TrailData>& t) override {
    trail = t;
    note(t ? "trail " + t->objectId().value_or("-") + " " + std::to_string(t->coordinates().size()) : "trail none");
    run(onData);
  }
  void trailHandlerConnectionError(ORXTrailDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void trailHandlerParserError(ORXTrailDatahandler&, const std::string& m) override { note("parser " + m); }
  void trailHandlerCanceled(ORXTrailDatahandler&) override { canceled(); }

  void searchHandlerReceivedData(ORXSearchDatahandler&, const std::vector<std::shared_ptr<ORXCoreObject>>& o) override {
    objects = o;
    data(o.size());
  }
  void searchHandlerConnectionError(ORXSearchDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void searchHandlerParserError(ORXSearchDatahandler&, const std::string& m) override { note("parser " + m); }
  void searchHandlerCanceled(ORXSearchDatahandler&) override { canceled(); }

  void stedsnavnHandlerReceivedData(ORXStedsnavnDatahandler&, const std::vector<platform::Dictionary>& h) override {
    hits = h;
    data(h.size());
  }
  void stedsnavnHandlerConnectionError(ORXStedsnavnDatahandler&, const platform::ErrorPtr& e) override { failed(e); }
  void stedsnavnHandlerParserError(ORXStedsnavnDatahandler&, const std::string& m) override { note("parser " + m); }
  void stedsnavnHandlerCanceled(ORXStedsnavnDatahandler&) override { canceled(); }

  /// Pumps the main run loop until `n` calls have been written down.
  bool waitForCalls(size_t n, std::chrono::milliseconds timeout = waiting::kTimeout) {
    // The condition is met by n calls or more, so one call too many does not fail here. Tests
    // catch it by comparing the whole list afterwards.
    return RunLoop::main().runUntil([&] { return calls.size() >= n; }, timeout);
  }

 private:
  void note(std::string call) { calls.push_back(std::move(call)); }
  // The call is noted before the hook runs, so a report that the hook itself sets off stands after
  // this one in the list.
  void data(size_t count) {
    note("data " + std::to_string(count));
    run(onData);
  }
  // The error must not be null, as its code is read at once. The code alone goes into the list,
  // for example "connection -1011".
  void failed(const platform::ErrorPtr& e) {
    error = e;
    note("connection " + std::to_string(e->code()));
  }
  void canceled() {
    note("canceled");
    run(onCanceled);
  }
  // The slot is emptied before the function is called. A hook that sets off the same callback
  // again is therefore not run a second time, and it may put a new hook in its own place. The
  // function being run lives in the local variable, so replacing the slot does not destroy it
  // midway.
  static void run(std::function<void()>& once) {
    if (auto f = std::exchange(once, nullptr)) f();
  }
};

// The id serves as both uuid and end of the url, so an object can be traced to its request by
// either. It is pasted in without escaping and must hold no quote or backslash.
std::string feature(const std::string& id) {
  return R"({"type":"Feature","geometry":{"type":"Point","coordinates":[8.3136,61.4893]},"properties":{"title":"Gjendebu","primid":22,"uuid":")" +
         id + R"(","type":"Hytte","difficulty":0,"length":0,"url":"hytte/)" + id + R"("}})";
}

HTTPTestResponse json(std::string body) { return HTTPTestResponse::text(std::move(body), "application/json"); }

// The guide's and the place-name register's hosts are the loopback server.
class DatahandlerTest : public ::testing::Test {
 protected:
  // The original hosts must be saved before the first redirection, because that builds on the
  // saved copy. A failure to store the user agent is fatal, which keeps GoogleTest from running
  // the test body.
  void SetUp() override {
    platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
    saved_ = Constants::hosts();
    pointHostsAt(server_.port());
    Constants::setTestEnvironmentEnabled(false);
    ASSERT_TRUE(platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(kUserAgent), "UserAgent"));
  }
  // The hosts and the CA file are settings of the whole process, so a value left here would reach
  // the tests that run after this one.
  void TearDown() override {
    Constants::setHosts(saved_);
    platform::HTTPReadStream::setDefaultCAFile("");
  }
  // The client's side of the exchange runs on the main run loop.
  bool pumpUntilRequests(size_t n) {
    // The count covers every request since the server started, so a test with several steps has to
    // pass the running total.
    return RunLoop::main().runUntil([&] { return server_.requestCount() >= n; }, waiting::kTimeout);
  }
  // It starts from the saved hosts and not from the current ones, so it can be called repeatedly
  // in one test, to a refusing port and back, and leaves the other hosts as they were.
  void pointHostsAt(uint16_t port) {
    Constants::Hosts hosts = saved_;
    hosts.guide = hosts.placeName = "127.0.0.1:" + std::to_string(port);
    Constants::setHosts(hosts);
  }

  // Declared first, it is built before the server and the recorder and destroyed after them.
  testsupport::ScopedSandbox sandbox_;  // the user defaults live here
  HTTPTestServer server_{HTTPTestServer::Options::withTLS()};
  // The fixture holds its own share, so the recorded calls can still be read after a test has let
  // its handler go.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  Constants::Hosts saved_;
};

}  // namespace

TEST_F(DatahandlerTest, MapObjectsInABoxAndOneObjectById) {
  // The element between the two features is of another type and must be left out, hence "data 2"
  // below with b at index 1.
  server_.route("/api/kartapi/hentobjekteriboundingbox",
                json(R"({"type":"FeatureCollection","features":[)" + feature("a") + R"(,{"type":"Topology"},)" +
                     feature("b") + "]}"));
  server_.route("/api/kartapi/hentobjekt", [](const HTTPTestRequest&) { return json(feature("x")); });
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);

  // The arguments go north, east, south, west, while the query is written n, s, e, w. The four
  // differing numbers would expose a swap.
  handler->fetchObjectsForBoundingBoxNorth(61.5, 10.5, 61.0, 9.5);
  // The handler counts as active as soon as the fetch returns, before the main run loop has
  // turned. The connection can be read at this point, which is where the 60 seconds are checked.
  EXPECT_TRUE(handler->active());
  EXPECT_DOUBLE_EQ(handler->connection()->originalRequest().timeoutInterval(), 60);
  ASSERT_TRUE(recorder_->waitForCalls(1));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"data 2"}));
  // When the delegate has been told of the data, the request is already over for the handler.
  EXPECT_FALSE(handler->active());
  EXPECT_EQ(recorder_->objects[1]->objectId(), "b");
  EXPECT_EQ(recorder_->objects[1]->url(), "hytte/b");
  EXPECT_EQ(recorder_->objects[1]->latitude(), 61.4893);

  const HTTPTestRequest box = server_.requests().at(0);
  EXPECT_EQ(box.method, "GET");
  // The coordinates are written with six decimals, so 61.5 goes out as 61.500000.
  EXPECT_EQ(box.query, "n=61.500000&s=61.000000&e=10.500000&w=9.500000");
  EXPECT_EQ(box.header("User-Agent"), kUserAgent);
  EXPECT_EQ(box.header("ApiKey"), "A47D09E3B5F2");

  // An id with reserved characters stays one query value; without a stored
  // user agent no "User-Agent" is sent.
  ASSERT_TRUE(platform::UserDefaults::standardUserDefaults()->removeObjectForKey("UserAgent"));
  // The expected query spells out the escaping: the space becomes %20 and not a plus sign, a real
  // plus sign becomes %2B, and "é" becomes its two UTF-8 bytes, %C3%A9. An unescaped "&" or "#"
  // would end the value early.
  handler->fetchObjectForId("a&b #c/d+é=");
  // The calls were not cleared, so the second report is the one waited for, and the matching
  // request is at index 1.
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls.back(), "data 1");
  const HTTPTestRequest byId = server_.requests().at(1);
  EXPECT_EQ(byId.path, "/api/kartapi/hentobjekt");
  EXPECT_EQ(byId.query, "id=a%26b%20%23c%2Fd%2B%C3%A9%3D");
  EXPECT_FALSE(byId.header("User-Agent"));
}

// Features are mapped from the parser's events as they arrive: each comes out
// as parseFeature makes it from the same feature's tree, for awkward shapes too
// (members given twice count with their last value, containers where texts or
// numbers belong, geometries and properties that are no dictionaries).
TEST_F(DatahandlerTest, StreamedFeaturesMapAsTheirTrees) {
  // The features are kept as texts, because a dictionary could not hold a member twice or keep the
  // order in which "type" comes after the properties it decides about.
  const std::vector<std::string> features = {
      feature("a"),
      R"({"properties":{"uuid":"type last","url":"u"},"geometry":{"coordinates":[1,2],"type":"Point"},"type":"Feature"})",
      R"({"type":"Feature","properties":{"uuid":"first","uuid":"twice","title":"x","title":null},"type":"Feature"})",
      R"({"type":"Feature","properties":{"uuid":"gone"},"properties":{"primid":8}})",
      R"({"type":"Feature","properties":{"uuid":"kept"},"properties":[{"uuid":"no"}]})",
      R"({"type":"Feature","geometry":{"type":"Point","coordinates":[[1,2],"3.5",{"a":1},4]},"properties":{"uuid":"c"}})",
      R"({"type":"Feature","geometry":{"type":"Point","coordinates":{"0":1,"1":2}},"properties":{"uuid":"d"}})",
      R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2],"coordinates":"9"},"properties":{"uuid":"e"}})",
      R"({"type":"Feature","geometry":{"type":"Point","coordinates":[5,6]},"geometry":null,"properties":{"uuid":"f"}})",
      R"({"type":"Feature","geometry":[{"type":"Point","coordinates":[5,6]}],"properties":{"uuid":"g"}})",
      R"({"type":"Feature","geometry":{"type":["Point"],"bbox":[1,2,3,4],"coordinates":[5,6]},"properties":{"uuid":"h"}})",
      R"({"type":"Feature","properties":{"uuid":["x"],"title":{"t":1},"url":[],"type":true,"primid":false,"length":{"a":[1]},"difficulty":[2],"extra":{"uuid":"deep","url":"deep"}},"extra":{"type":"Other"}})",
      R"({"type":"Feature","properties":{"uuid":7.50,"title":12,"primid":"7x","length":" 3","difficulty":1e3}})",
      R"({"type":"Feature","properties":{"uuid":"\u00e5\"q","title":"A &lt;b&gt; \u00f8","url":"x\/y"}})",
      R"({"type":"Feature","properties":{"uuid":"i","primid":9},"geometry":{"type":"Point","coordinates":[]}})",
      R"({"geometry":{"type":"Point","coordinates":[1,2]},"properties":{"uuid":"no type"}})",
      R"({"type":"Feature","type":["Feature"],"properties":{"uuid":"type is a list"}})",
      R"({"type":"Feature","type":1,"properties":{"uuid":"type is a number"}})",
      R"({"type":"Feature","geometry":{"type":"Point","type":2,"coordinates":[1,2]},"properties":{"uuid":"g2"}})",
  };
  // The answer is put together as text for the same reason. After the features come a plain text
  // and a list with a feature inside it, neither of which may count, and then one more feature to
  // show that reading goes on after them.
  std::string body = R"({"type":"FeatureCollection","features":[)";
  for (const auto& f : features) body += f + ",";
  body += R"("text",[{"type":"Feature"}],{"type":"Feature","properties":{"uuid":"last"}}]})";
  server_.route("/api/kartapi/hentobjekteriboundingbox", json(body));
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchObjectsForBoundingBoxNorth(61.5, 10.5, 61.0, 9.5);
  ASSERT_TRUE(recorder_->waitForCalls(1));
  // Nineteen features and the last one make twenty. Three drop out, namely the one without a type
  // and the two whose second "type" is a list or a number, which leaves 17.
  ASSERT_EQ(recorder_->calls, (std::vector<std::string>{"data 17"}));

  // The same text is read a second time as a complete tree, which gives the expected objects
  // without writing out each field by hand.
  const platform::Value whole = JSONValue(body);
  std::vector<std::shared_ptr<ORXCoreObject>> expected;
  // The filter applies the rule for collections to the tree: elements that are no dictionaries
  // give a null pointer and fall out, as do those whose type is not the text "Feature".
  for (const auto& element : *whole["features"].asArray())
    if (const platform::Dictionary* f = element.asDictionary(); f && (*f)["type"].stringView() == "Feature")
      expected.push_back(ORXMapDatahandler::parseFeature(*f));
  // Both lists are indexed together below, so unequal lengths must end the test here.
  ASSERT_EQ(recorder_->objects.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const ORXCoreObject &got = *recorder_->objects[i], &want = *expected[i];
    // The trace names the feature by the id its tree gives, since a bare index would be hard to
    // match with the list above.
    SCOPED_TRACE(want.objectId().value_or("(no id)"));
    EXPECT_EQ(got.objectId(), want.objectId());
    EXPECT_EQ(got.title(), want.title());
    EXPECT_EQ(got.type(), want.type());
    EXPECT_EQ(got.url(), want.url());
    EXPECT_EQ(got.latitude(), want.latitude());
    EXPECT_EQ(got.longitude(), want.longitude());
    EXPECT_EQ(got.category(), want.category());
    EXPECT_EQ(got.difficulty(), want.difficulty());
    EXPECT_EQ(got.length(), want.length());
  }
  // This feature stands after the elements that were passed over, so finding it shows that they
  // did not upset the state kept between events.
  EXPECT_EQ(recorder_->objects.back()->objectId(), "last");
}

// Each bad answer, then a good one on the same handler: the failure is
// reported as it should be, and it leaves nothing behind for the next answer.
TEST_F(DatahandlerTest, BadAnswersAreReportedAndLeaveTheNextAnswerAlone) {
  // 2000 open brackets lie far beyond the 32 levels named in the expected message.
  std::string deep(2000, '[');
  // The title is padded until the text reaches 50 times 2^20 bytes and is then closed properly.
  // The answer is large but well formed, so it must come through as one object.
  std::string big = R"({"type":"Feature","properties":{"uuid":"big","title":")";
  while (big.size() < (50u << 20)) big += "Skåla og Bjørnhollia ";
  big += "\"}}";
  const struct {
    const char* name;
    HTTPTestResponse response;
    // This is compared as the start of the recorded call. The bare "parser" for invalid UTF-8
    // therefore accepts any parser message, while the other parser rows fix its beginning.
    std::string outcome;
  } cases[] = {
      {"404", HTTPTestResponse::text("<h1>Not Found</h1>", "text/html", 404), "connection -1011"},
      {"500 with a JSON body",
       [] {
         // The body is a complete feature, so nothing but the status can make this an error, and
         // the object in it must not be reported.
         HTTPTestResponse r = json(feature("error"));
         r.status = 500;
         return r;
       }(),
       "connection -1011"},
      {"malformed JSON", json(R"({"type":"FeatureCollection","features":[}")"),
       "parser Token 'end of object' not expected at array start"},
      {"a body cut off inside the document", HTTPTestResponse::http10(R"({"type":"FeatureCollection","featu)"),
       "parser Unexpected end of input"},
      {"a body cut off inside a string", HTTPTestResponse::http10(R"({"type":"Feature"} {"ty)"),
       "parser Unexpected end of input"},
      {"an empty body", json(""), "data 0"},
      {"invalid UTF-8", json("{\"type\":\"Feature\",\"properties\":{\"title\":\"Sk\xe5la\"}}"), "parser"},
      {"deep nesting", json(deep), "parser Input depth exceeds max depth of 32"},
      {"a 50 MB answer", json(big), "data 1"},
      {"a dropped connection",
       [] {
         HTTPTestResponse r = json(feature("dropped"));
         // The HTTP/1.0 rows end their bodies by closing, so the cut shows up in the parser. Here
         // the connection breaks within a response, and that has to be reported as a connection
         // error instead.
         r.dropAfter = 10;
         return r;
       }(),
       "connection -1005"},
  };
  // The id in the query selects the row: "id=3" loses its first three characters and gives index
  // 3. The id "good" has to be handled first, as it is no number.
  server_.route("/api/kartapi/hentobjekt", [&cases](const HTTPTestRequest& r) {
    if (r.query == "id=good") return json(feature("good"));
    return cases[std::stoul(r.query.substr(3))].response;
  });
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);
  // The expected alert text below is Norwegian, so the language must be set for as long as the
  // handler makes its errors.
  const testsupport::ScopedMainBundle norwegian("nb");

  // All rows share one handler, so anything a failed answer left in it would disturb the good
  // answer that follows or the next row.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Clearing lets the counts start afresh: the row's own report is call 1, and that of the good
    // answer is call 2.
    recorder_->calls.clear();
    handler->fetchObjectForId(std::to_string(i));
    // The 50 MB answer is read through in full: slow under the sanitizers on a loaded machine.
    ASSERT_TRUE(recorder_->waitForCalls(1, std::chrono::seconds(120)));
    EXPECT_EQ(recorder_->calls[0].substr(0, cases[i].outcome.size()), cases[i].outcome) << recorder_->calls[0];
    // This outcome belongs to the first two rows alone, so index 0 means status 404 and index 1
    // means 500 in the checks that follow.
    if (cases[i].outcome == "connection -1011") {
      EXPECT_EQ(recorder_->error->domain(), platform::kURLErrorDomain);
      EXPECT_EQ(recorder_->error->userInfo()["ORXHTTPStatusCode"], platform::Value(i == 0 ? 404L : 500L));
      // Shown as the title of the guide's alert, in the guide's language.
      EXPECT_EQ(recorder_->error->localizedDescription(),
                std::string("Serveren svarte med HTTP-status ") + (i == 0 ? "404." : "500."));
      // The error carries the full URL of the request, including the query that held the row's id.
      EXPECT_EQ(recorder_->error->userInfo()[platform::Error::kFailingURLKey].stringView(),
                server_.url("/api/kartapi/hentobjekt?id=" + std::to_string(i)).absoluteString());
    }
    EXPECT_FALSE(handler->active());

    // The good answer has to give exactly its own object, so the check also covers parts of the
    // bad answer that were already read.
    handler->fetchObjectForId("good");
    ASSERT_TRUE(recorder_->waitForCalls(2));
    EXPECT_EQ(recorder_->calls[1], "data 1");
    EXPECT_EQ(recorder_->objects.at(0)->objectId(), "good");
  }
}

TEST_F(DatahandlerTest, ARefusedPortAndATimeOutAreConnectionErrors) {
  testsupport::RefusingPort refusing;
  // The hosts are changed before the fetch, because the request's URL is made from them.
  pointHostsAt(refusing.port());
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchObjectForId("1");
  ASSERT_TRUE(recorder_->waitForCalls(1));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"connection -1004"}));

  // A server that never answers: the 60 seconds pass on a virtual clock.
  pointHostsAt(server_.port());
  server_.route("/api/turapi/hentspor", HTTPTestResponse::silent());
  // The clock is given to this one handler, so its time limit can pass without a real wait, while
  // the recorder's own waits run on real time.
  auto clock = platform::VirtualClock::create();
  auto trails = std::make_shared<ORXTrailDatahandler>(clock);
  trails->setDelegate(recorder_);
  trails->fetchTrailDataForId("t-1");
  // The request has to be with the server before the clock moves, so that what runs out is the
  // wait for an answer.
  ASSERT_TRUE(pumpUntilRequests(1));
  // The step equals the request's limit of 60 seconds, so the limit must count as reached at
  // exactly that moment.
  clock->advance(60);
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls[1], "connection -1001");
  EXPECT_FALSE(trails->active());
}

// A cancel while each kind of answer is on its way: the delegate hears of the
// cancel and of nothing from that request afterwards. The server holds each
// answer until the request has been cancelled.
TEST_F(DatahandlerTest, CancelDuringEachKindOfAnswer) {
  // Shared with the server thread, which may still be copying an answer when the test ends.
  const auto answers = std::make_shared<const std::vector<HTTPTestResponse>>(std::vector<HTTPTestResponse>{
      HTTPTestResponse::silent(),
      json(feature("late")),
      HTTPTestResponse::withStatus(404),
      HTTPTestResponse::withStatus(500),
      HTTPTestResponse::http10(R"({"type":"Feat)"),
      [] {
        // The feature stands behind 2^20 spaces, which JSON allows before a value, and the
        // connection drops after 2^19. The break therefore comes well before anything that could
        // be mapped.
        HTTPTestResponse r = json(std::string(1 << 20, ' ') + feature("dropped"));
        r.dropAfter = 1 << 19;
        return r;
      }(),
  });
  // Each answer has a gate of its own, so a server thread still waiting on one round cannot be let
  // through by the next.
  const auto cancelled = std::make_shared<std::vector<std::unique_ptr<waiting::Gate>>>();
  for (size_t i = 0; i < answers->size(); ++i) cancelled->push_back(std::make_unique<waiting::Gate>());
  // The shared pointers are captured by value, so the route keeps the answers and gates alive by
  // itself. The good answer passes no gate.
  server_.route("/api/kartapi/hentobjekt", [answers, cancelled](const HTTPTestRequest& r) {
    if (r.query == "id=good") return json(feature("good"));
    const size_t i = std::stoul(r.query.substr(3));
    (*cancelled)[i]->wait();
    return (*answers)[i];
  });
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);

  // Counts the requests that reach the server, to match its running total: the first round waits
  // for 1, its good answer makes 2, and the second round waits for 3.
  size_t requests = 0;
  // The loop runs one round more than there are answers. The extra round is the refused
  // connection, which has no entry in the list.
  for (size_t i = 0; i <= answers->size(); ++i) {
    SCOPED_TRACE(i);
    recorder_->calls.clear();
    if (i == answers->size()) {
      // A refused connection, cancelled before it could fail.
      testsupport::RefusingPort refusing;
      pointHostsAt(refusing.port());
      handler->fetchObjectForId("0");
      // The run loop does not turn between the fetch and the cancel, so the refusal cannot have
      // been reported yet. Nothing reaches the server here, and the request count is left alone.
      handler->cancel();
      pointHostsAt(server_.port());
    } else {
      handler->fetchObjectForId(std::to_string(i));
      ASSERT_TRUE(pumpUntilRequests(++requests));
      // The cancel comes before the gate opens. The other way round, the answer could arrive first
      // and the round would test nothing.
      handler->cancel();
      (*cancelled)[i]->open();
    }
    // The run loop has not turned since the cancel, so the delegate must have been told from
    // within cancel() itself.
    EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled"}));
    EXPECT_FALSE(handler->active());
    EXPECT_FALSE(handler->connection());

    handler->fetchObjectForId("good");
    ++requests;
    ASSERT_TRUE(recorder_->waitForCalls(2));
    // Waiting for the good answer turned the run loop, which gave late events of the cancelled
    // request their chance. A third call here would be one of them.
    EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled", "data 1"}));
  }

  // Without a running request nobody is told.
  recorder_->calls.clear();
  handler->cancel();
  EXPECT_TRUE(recorder_->calls.empty());
}

TEST_F(DatahandlerTest, ANewFetchCancelsTheRunningOneFirst) {
  server_.route("/api/kartapi/hentobjekt", [](const HTTPTestRequest& r) {
    return r.query == "id=slow" ? HTTPTestResponse::silent() : json(feature(r.query.substr(3)));
  });
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchObjectForId("slow");
  ASSERT_TRUE(pumpUntilRequests(1));
  bool idleWhenTold = false;
  // The state is read from inside the callback, since afterwards the new request would already
  // make the handler active again.
  recorder_->onCanceled = [&] { idleWhenTold = !handler->active() && !handler->connection(); };
  handler->fetchObjectForId("second");
  // No waiting comes before this check: the running request is cancelled, and its delegate told,
  // before the second fetch returns.
  EXPECT_TRUE(idleWhenTold);
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled", "data 1"}));
  EXPECT_EQ(recorder_->objects.at(0)->objectId(), "second");

  // A delegate that starts a fetch while it hears of a cancel keeps that request.
  recorder_->calls.clear();
  handler->fetchObjectForId("slow");
  // The server has seen "slow" and "second" before, so this request is its third.
  ASSERT_TRUE(pumpUntilRequests(3));
  recorder_->onCanceled = [&] { handler->fetchObjectForId("restarted"); };
  handler->cancel();
  // The request started in the callback must outlive the rest of cancel(), which therefore may not
  // clear the handler's state after telling the delegate.
  EXPECT_TRUE(handler->active());
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled", "data 1"}));
  EXPECT_EQ(recorder_->objects.at(0)->objectId(), "restarted");

  // During a fetch, a request the delegate starts as it hears of the cancel
  // is the latest word: it runs, and the fetch that led to it starts nothing.
  recorder_->calls.clear();
  handler->fetchObjectForId("slow");
  // "restarted" was the fourth request, which makes this one the fifth.
  ASSERT_TRUE(pumpUntilRequests(5));
  recorder_->onCanceled = [&] { handler->fetchObjectForId("from-delegate"); };
  // This fetch cancels "slow", the hook then starts its own request, and on return the outer fetch
  // has to notice that and give up. "asked" thus leaves no report and is not the server's last
  // request.
  handler->fetchObjectForId("asked");
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled", "data 1"}));
  EXPECT_EQ(recorder_->objects.at(0)->objectId(), "from-delegate");
  EXPECT_EQ(server_.requests().back().query, "id=from-delegate");
}

TEST_F(DatahandlerTest, AHandlerMayGoWhileItRunsOrFromItsDelegate) {
  server_.route("/api/kartapi/hentobjekt", [](const HTTPTestRequest& r) {
    return r.query == "id=slow" ? HTTPTestResponse::silent() : json(feature("x"));
  });
  auto handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchObjectForId("slow");
  ASSERT_TRUE(pumpUntilRequests(1));
  // Letting go of the last reference destroys the handler while its request runs. The cancel is
  // reported during the destruction, as the next line checks without turning the run loop.
  handler.reset();
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled"}));

  handler = std::make_shared<ORXMapDatahandler>();
  handler->setDelegate(recorder_);
  // The handler loses its owner while it is still inside its own report, so it must get out of
  // that call without relying on the test's reference.
  recorder_->onData = [&] { handler.reset(); };
  handler->fetchObjectForId("1");
  // The cancel from the first part is still in the list, so the data report is the second call.
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_FALSE(handler);
}

TEST_F(DatahandlerTest, TrailsCarryTheIdAskedForLast) {
  server_.route("/api/turapi/hentspor", [](const HTTPTestRequest& r) {
    if (r.query == "turid=empty") return json("");
    return json(R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[8.74,61.50],[8.75,61.51]]}})");
  });
  auto handler = std::make_shared<ORXTrailDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchTrailDataForId("t 1");
  // The first request is still running, so this one cancels it. The answer names no id, and the
  // "t/2" in the report therefore comes from the latest request.
  handler->fetchTrailDataForId("t/2");
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled", "trail t/2 2"}));
  EXPECT_EQ(server_.requests().back().query, "turid=t%2F2");
  EXPECT_EQ(server_.requests().back().header("ApiKey"), "A47D09E3B5F2");

  // An answer without any object reports no trail, not the previous one.
  handler->fetchTrailDataForId("empty");
  ASSERT_TRUE(recorder_->waitForCalls(3));
  // The handler still had a trail of two positions from the previous answer, and an empty body
  // must not bring it up again.
  EXPECT_EQ(recorder_->calls[2], "trail none");
}

TEST_F(DatahandlerTest, SearchPostsItsBodyAndReadsModels) {
  server_.route("/api/finnapi/autocomplete", [](const HTTPTestRequest& r) {
    // The search text in the body picks the answer, since these requests all go to the same path.
    // This one has no "Modeller" at all.
    if (r.body.find("ingenting") != std::string::npos) return json(R"({"Antall":0})");
    return json(R"({"Modeller":[{"Id":"1","Tittel":"Gjendebu","Kategori":22},{"Id":"2","Kategori":3}]})");
  });
  auto handler = std::make_shared<ORXSearchDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchCoreObjectsOfTypes(ORXSearchDatahandler::kTrips | ORXSearchDatahandler::kCabins, "Gjende sør");
  ASSERT_TRUE(recorder_->waitForCalls(1));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"data 2"}));
  // The model has no url and no type, so category 22 makes it a cabin, and the path follows from
  // its id.
  EXPECT_EQ(recorder_->objects[0]->url(), "hytte/1");

  const HTTPTestRequest post = server_.requests().at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_TRUE(post.body == "{\"KjerneobjektTyper\":\"trip,cabin\",\"Søkestreng\":\"Gjende sør\"}" ||
              post.body == "{\"Søkestreng\":\"Gjende sør\",\"KjerneobjektTyper\":\"trip,cabin\"}")
      << post.body;
  // The length is in bytes: each "ø" counts twice, so a count of characters would cut the body
  // short.
  EXPECT_EQ(post.header("Content-Length"), std::to_string(post.body.size()));
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("ApiKey"), "A47D09E3B5F2");
  EXPECT_EQ(post.header("User-Agent"), kUserAgent);

  // The kinds, other bits ignored; an answer without models reports none.
  const std::pair<unsigned, const char*> kinds[] = {{0, ""}, {1, "trip"}, {2, "cabin"}, {3, "trip,cabin"}, {4, ""}};
  // Bit 1 stands for trips and bit 2 for cabins, joined by a comma when both are set. The value 4
  // has neither and gives an empty text, as 0 does.
  for (const auto& [bits, text] : kinds) {
    recorder_->calls.clear();
    handler->fetchCoreObjectsOfTypes(bits, "ingenting");
    ASSERT_TRUE(recorder_->waitForCalls(1));
    // The first search left two objects, and an answer without "Modeller" does not replace a list
    // by itself. The zero shows that objects do not carry over from one fetch to the next.
    EXPECT_EQ(recorder_->calls[0], "data 0");
    EXPECT_EQ(JSONValue(server_.requests().back().body)["KjerneobjektTyper"].stringView(), text) << bits;
  }
}

TEST_F(DatahandlerTest, SearchAroundAPositionWritesItsNumbersWithAPoint) {
  server_.route("/api/finnapi/autocomplete", json(R"({"Modeller":[]})"));
  // Under a decimal-comma locale, locale-bound formatting would write 10,750000. Commas also
  // separate the three numbers, so the text could then no longer be taken apart.
  testsupport::ScopedNumericLocale comma;
  if (!comma.active()) GTEST_LOG_(WARNING) << "no decimal-comma locale; checking the default one";
  auto handler = std::make_shared<ORXSearchDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchCoreObjectsOfTypes(ORXSearchDatahandler::kTrips, 59.9, 10.75, 25);
  ASSERT_TRUE(recorder_->waitForCalls(1));
  // The arguments are latitude, longitude and 25, but the text puts the longitude first. The last
  // number is written without decimals.
  EXPECT_EQ(JSONValue(server_.requests().at(0).body)["Søkestreng"].stringView(), "10.750000,59.900000,25");
}

TEST_F(DatahandlerTest, PlaceNamesFromTheRegister) {
  // The route tells the cases apart by how the query begins, with the asterisk that the client
  // adds after the text.
  server_.route("/SKWS3Index/ssr/sok", [](const HTTPTestRequest& r) {
    if (r.query.starts_with("navn=tom*")) return HTTPTestResponse::text("<sokRes/>", "application/xml");
    if (r.query.starts_with("navn=broken*"))
      return HTTPTestResponse::text("<sokRes><stedsnavn><nord>1</stedsnavn>", "application/xml");
    // "lang": long enough to reach the handler in several pieces.
    const bool pieces = r.query.starts_with("navn=lang*");
    // In the long case 600 KiB of spaces lie between the two hits. In chunks of 16 KiB the answer
    // needs at least 38 of them, and the second hit comes at the very end.
    auto answer = HTTPTestResponse::text(R"(<?xml version="1.0" encoding="UTF-8"?>
<sokRes><stedsnavn><stedsnavn>Gjende</stedsnavn><nord>61.49</nord><aust>8.80</aust></stedsnavn>)" +
                                             std::string(pieces ? size_t{600} * 1024 : 0, ' ') + R"(
<stedsnavn><stedsnavn>Gjendebu</stedsnavn></stedsnavn></sokRes>)",
                                         "application/xml");
    if (pieces) {
      answer.framing = HTTPTestResponse::Framing::Chunked;
      answer.chunkSize = size_t{16} * 1024;
    }
    return answer;
  });
  auto handler = std::make_shared<ORXStedsnavnDatahandler>();
  handler->setDelegate(recorder_);
  platform::LogCapture log(false);

  // The text goes in as the caller escaped it.
  handler->fetchSuggestionsForString("Gj%C3%B8");
  ASSERT_TRUE(recorder_->waitForCalls(1));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"data 2"}));
  EXPECT_EQ(recorder_->hits.at(0),
            (platform::Dictionary{{"stedsnavn", "Gjende"}, {"nord", "61.49"}, {"aust", "8.80"}}));
  EXPECT_TRUE(log.contains("found 2 results"));
  EXPECT_FALSE(handler->connection());
  const HTTPTestRequest request = server_.requests().at(0);
  EXPECT_EQ(request.query, "navn=Gj%C3%B8*&maxAnt=50&eksakteForst=true&epsgKode=4326");
  EXPECT_EQ(request.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(request.header("User-Agent"), kUserAgent);
  // The guide's own services get a key header, and the place-name register does not.
  EXPECT_FALSE(request.header("ApiKey"));

  // An answer that comes in pieces is read whole.
  recorder_->hits.clear();
  handler->fetchSuggestionsForString("lang");
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls[1], "data 2");
  ASSERT_EQ(recorder_->hits.size(), 2u);
  EXPECT_EQ(recorder_->hits[1], (platform::Dictionary{{"stedsnavn", "Gjendebu"}}));
  // The extra report is taken out again, so the steps that follow count on from the first one:
  // "tom" is the second call and "broken" the third.
  recorder_->calls.pop_back();

  handler->fetchSuggestionsForString("tom");
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls[1], "data 0");
  EXPECT_TRUE(log.contains("found 0 results"));

  // The "nord" element is not closed, so the answer is not well-formed XML. It must reach the
  // delegate as a parser error and the log as a line of its own.
  handler->fetchSuggestionsForString("broken");
  ASSERT_TRUE(recorder_->waitForCalls(3));
  EXPECT_TRUE(recorder_->calls[2].starts_with("parser ")) << recorder_->calls[2];
  EXPECT_TRUE(log.contains("XML parse error: Error Domain=NSXMLParserErrorDomain"));

  // Typing quickly: each text cancels the one before; only the last reports.
  recorder_->calls.clear();
  // The run loop does not turn between these fetches. The two cancels are reported from inside the
  // second and third call, and the answer to "Gje" comes last.
  handler->fetchSuggestionsForString("G");
  handler->fetchSuggestionsForString("Gj");
  handler->fetchSuggestionsForString("Gje");
  ASSERT_TRUE(recorder_->waitForCalls(3));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"canceled", "canceled", "data 2"}));

  // A delegate that asks again from inside the report keeps its new request.
  recorder_->calls.clear();
  // The new fetch starts while the first report is still being delivered, so the handler may not
  // reset its request after the delegate returns. "tom" has no hits, hence the "data 0".
  recorder_->onData = [&] { handler->fetchSuggestionsForString("tom"); };
  handler->fetchSuggestionsForString("Gjende");
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls, (std::vector<std::string>{"data 2", "data 0"}));
}

TEST_F(DatahandlerTest, PlaceNameAnswersThatCannotBeReadAndTextsThatMakeNoURL) {
  // Each level of entities holds ten of the level below: 10^9 characters in all.
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">)";
  // The entity a stands for 10 characters, b for 100, and so on up to i, the ninth, with 10^9. The
  // text sent stays small, because each definition just refers ten times to the one before it.
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += platform::format("<!ENTITY %c \"", c);
    for (int i = 0; i < 10; ++i) bomb += platform::format("&%c;", c - 1);
    bomb += "\">";
  }
  bomb += "]><r><stedsnavn><stedsnavn>&i;</stedsnavn></stedsnavn></r>";
  server_.route("/SKWS3Index/ssr/sok", HTTPTestResponse::text(bomb, "application/xml"));
  auto handler = std::make_shared<ORXStedsnavnDatahandler>();
  handler->setDelegate(recorder_);
  handler->fetchSuggestionsForString("bomb");
  ASSERT_TRUE(recorder_->waitForCalls(1));
  // The parser has to refuse the expansion, and the hit begun before the refusal must not be
  // reported.
  EXPECT_TRUE(recorder_->calls[0].starts_with("parser ")) << recorder_->calls[0];
  EXPECT_TRUE(recorder_->hits.empty());

  // A text its caller did not escape makes no URL: a connection error, from
  // the run loop as for any request.
  handler->fetchSuggestionsForString("Gjende sør");
  EXPECT_TRUE(handler->active());
  // The error is not reported from inside the fetch: the list still holds the one earlier call,
  // and the handler is active although no request can be sent.
  EXPECT_EQ(recorder_->calls.size(), 1u);
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls[1], "connection -1000");
  EXPECT_FALSE(handler->active());
  // The server has seen the first request alone, so the unusable text did not get as far as the
  // network.
  EXPECT_EQ(server_.requestCount(), 1u);

  // Cancelled before the run loop got to it, it reports only the cancel.
  recorder_->calls.clear();
  handler->fetchSuggestionsForString("Gjende sør");
  handler->cancel();
  // This fetch turns the run loop once more. If the cancelled error were still due, it would come
  // before this answer, and the second call would be a connection error.
  handler->fetchSuggestionsForString("bomb");
  ASSERT_TRUE(recorder_->waitForCalls(2));
  EXPECT_EQ(recorder_->calls.at(0), "canceled");
  EXPECT_TRUE(recorder_->calls.at(1).starts_with("parser "));
}
