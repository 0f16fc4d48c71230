#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "crashclient/CRAppLocator.h"
#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRRequest.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Clock.h"
#include "testsupport/HTTPTestServer.h"

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using testsupport::CrashService;
using testsupport::CrashServiceRequest;
using testsupport::HTTPTestResponse;

namespace {

// Builds the string from the view, length included, so a zero byte in a binary body does not cut
// it short.
std::string body(const platform::URLRequest& r) { return std::string(r.httpBody().view()); }

// Takes what follows "boundary=" (9 characters) to the end of the header, so the boundary has to
// be its last parameter. Gives an empty string when there is no such header or parameter.
std::string boundaryOf(const platform::URLRequest& r) {
  std::string type = r.valueForHTTPHeaderField("Content-Type").value_or("");
  size_t at = type.find("boundary=");
  return at == std::string::npos ? "" : type.substr(at + 9);
}

/// Records what the hooks hear.
class ProbeHandler : public CRConnectionHandler {
 public:
  using CRConnectionHandler::CRConnectionHandler;
  // Status and body are pushed together, so responses[i] and bodies[i] belong to the same answer.
  void handleResponse(int64_t status, const Data& data) override {
    responses.push_back(status);
    bodies.emplace_back(data.view());
  }
  void handleError(const platform::ErrorPtr& error) override { errors.push_back(error->code()); }
  // Answers and failures together. Tests wait on this sum because either hook may end a request,
  // and a wait on one alone would run out when the other is called.
  size_t calls() const { return responses.size() + errors.size(); }
  std::vector<int64_t> responses;
  std::vector<std::string> bodies;
  std::vector<long> errors;
};

/// A crash archive that records what the crash upload's answer told it.
class Archive : public CRCrashReportStore {
 public:
  void deleteCrashReport(const std::string& path) override { calls.push_back("delete " + path); }
  void notifySendReportFailed(const std::string& path) override { calls.push_back("failed " + path); }
  std::vector<std::string> calls;
};

class TransportTest : public crtest::ClientTest {
 protected:
  void TearDown() override {
    // Uploads a test started (and did not wait for) end before the service and the process do.
    EXPECT_TRUE(crtest::pumpUntil([] { return CRConnectionHandler::liveCount() == 0; }));
    // Comes after the wait, while the service and engine still exist: they are members and go with
    // the fixture object, after TearDown has returned.
    ClientTest::TearDown();
  }
  crtest::Service service;
  std::shared_ptr<crtest::RecordingEngine> engine = std::make_shared<crtest::RecordingEngine>();
};

}  // namespace

TEST(CRAppLocator, TheIdSelectsTheDomain) {
  // These are 32 digits; the name refers to the 40 reached once a case adds its eight-digit
  // suffix.
  const std::string hex40 = "0123456789abcdef0123456789abcdef";
  // A 24-digit hex ID selects the main domain in either letter case, while 23 digits, a "g" or a
  // trailing space select none. For 40 digits the last eight decide: 00444503 gives the EU domain,
  // and 00555301 gives none although its neighbours ending in 300 and 304 are known.
  struct Case {
    std::string id;
    std::optional<std::string_view> domain;
  } cases[] = {
      {"6e96f88da8a3b9f5b3c14674", CRAppLocator::kMainDomain},
      {"6E96F88DA8A3B9F5B3C14674", CRAppLocator::kMainDomain},
      {"6e96f88da8a3b9f5b3c1467", std::nullopt},
      {"6e96f88da8a3b9f5b3c1467g", std::nullopt},
      {hex40 + "00555300", CRAppLocator::kMainDomain},
      {hex40 + "00444503", CRAppLocator::kEUDomain},
      {"0123456789ABCDEF0123456789ABCDEF00444503", CRAppLocator::kEUDomain},
      {hex40 + "00555304", CRAppLocator::kIntegrationDomain},
      {hex40 + "00555305", CRAppLocator::kStagingDomain},
      {hex40 + "00555301", std::nullopt},
      {"", std::nullopt},
      {"6e96f88da8a3b9f5b3c1467 ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto domain = CRAppLocator::getDomainFromAppId(c.id);
    EXPECT_EQ(domain.has_value(), c.domain.has_value()) << c.id;
    // EXPECT_EQ lets the test go on after a mismatch, so both optionals are checked before they
    // are dereferenced.
    if (domain && c.domain) {
      EXPECT_EQ(*domain, *c.domain) << c.id;
    }
    // The factory has to agree with the look-up: a null locator exactly where the ID has no
    // domain.
    EXPECT_EQ(CRAppLocator::create(c.id) != nullptr, c.domain.has_value()) << c.id;
  }
  // The API and APM hosts put their prefix straight before the domain, while app load and
  // transactions have "ingest" in between.
  auto locator = CRAppLocator::create(hex40 + "00444503");
  EXPECT_EQ(locator->apiURL(), "https://api.eu.vigilreport.example");
  EXPECT_EQ(locator->apmURL(), "https://apm.eu.vigilreport.example");
  EXPECT_EQ(locator->appLoadURL(), "https://appload.ingest.eu.vigilreport.example");
  EXPECT_EQ(locator->txnURL(), "https://txn.ingest.eu.vigilreport.example");
}

TEST(CRRequest, FormBodiesEscapeKeysAndValuesSoJSONSurvives) {
  // The metadata value is itself JSON holding "&", "=" and "+". Left bare, these would split the
  // pair or be read as a space by a form decoder.
  CRRequest request("https://api.vigilreport.example", "/feedback/update_user_metadata/", kCRRequestForm);
  request.setPayload(
      Dictionary{{"did", "abc g"}, {"metadata", R"({"username":"Kari Nordmann","a&b":"x=y+z"})"}, {"k&=+ ø", 3}});
  platform::URLRequest r = request.getURLRequest();
  EXPECT_EQ(r.url().absoluteString(), "https://api.vigilreport.example/feedback/update_user_metadata/");
  EXPECT_EQ(r.httpMethod(), "POST");
  EXPECT_EQ(r.timeoutInterval(), 5);
  EXPECT_EQ(r.valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
  // Escapes are UTF-8 byte by byte, so "ø" becomes %C3%B8, and a space becomes %20 rather than
  // "+". The key goes through the same escaping as the value: "k&=+ ø" turns into
  // k%26%3D%2B%20%C3%B8.
  const std::string expected =
      "did=abc%20g"
      "&metadata=%7B%22username%22%3A%22Kari%20Nordmann%22%2C%22a%26b%22%3A%22x%3Dy%2Bz%22%7D"
      "&k%26%3D%2B%20%C3%B8=3";
  EXPECT_EQ(body(r), expected);
  // The length counts the escaped bytes, not the characters of the payload.
  EXPECT_EQ(r.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
}

TEST(CRRequest, JSONAndMultipartBodiesAreFramedExactly) {
  CRRequest json("http://h", "/v0/appload", kCRRequestJSON);
  json.setPayload(Array{Dictionary{{"count", 1}, {"current", true}}});
  platform::URLRequest j = json.getURLRequest();
  EXPECT_EQ(body(j), R"([{"count":1,"current":true}])");
  EXPECT_EQ(j.valueForHTTPHeaderField("Content-Type"), "application/json");
  // Brackets and braces take 4 bytes, "count" with quotes, colon and 1 takes 9, the comma 1, and
  // "current" with quotes, colon and true takes 14: 28 in all.
  EXPECT_EQ(j.valueForHTTPHeaderField("Content-Length"), "28");

  CRRequest one("http://h", "/ios_v3/crash/", kCRRequestMultipart);
  // The explicit length 10 (7 letters and 3 bytes) keeps the zero byte and the 0xff after it,
  // where a plain C string would stop at the zero.
  one.addPart(std::make_shared<CRDataPart>("binary_crash_log", "binary_crash_log.crash_data",
                                           Data::fromString(std::string("cxcrash\x01\x00\xff", 10))));
  platform::URLRequest m1 = one.getURLRequest();
  std::string b = boundaryOf(m1);
  // An ASSERT because the substr(14) below throws when the string is shorter than 14. The boundary
  // is a fixed 14-character prefix and 36 characters drawn from upper-case hex digits and hyphens.
  ASSERT_EQ(b.size(), 14u + 36u);
  EXPECT_EQ(b.substr(0, 14), "----1010101010");
  EXPECT_EQ(b.substr(14).find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  // The frame is "--" and the boundary, the part's headers, a blank line, the bytes as they are,
  // and a line break before the closing delimiter, which has "--" on both sides of the boundary.
  EXPECT_EQ(body(m1), "--" + b + "\r\n" +
                          "Content-Disposition: form-data; name=\"binary_crash_log\"; "
                          "filename=\"binary_crash_log.crash_data\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n" +
                          std::string("cxcrash\x01\x00\xff", 10) + "\r\n--" + b + "--\r\n");

  CRRequest two("http://h", "/ios_v3/crash/", kCRRequestMultipart);
  two.addPart(std::make_shared<CRJSONPart>("crash_info", "crash_info.json", Dictionary{{"app_id", "x"}}));
  two.addPart(std::make_shared<CRDataPart>("binary_crash_log", "b.crash_data", Data::fromString("raw")));
  platform::URLRequest m2 = two.getURLRequest();
  std::string b2 = boundaryOf(m2);
  EXPECT_NE(b2, b);  // a fresh boundary per request
  // Parts keep the order in which they were added. The delimiter between them ends the first and
  // opens the second, so the boundary occurs three times for two parts.
  EXPECT_EQ(body(m2), "--" + b2 +
                          "\r\nContent-Disposition: form-data; name=\"crash_info\"; filename=\"crash_info.json\"\r\n"
                          "Content-Type: application/json\r\n\r\n{\"app_id\":\"x\"}\r\n--" +
                          b2 +
                          "\r\nContent-Disposition: form-data; name=\"binary_crash_log\"; filename=\"b.crash_data\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\nraw\r\n--" +
                          b2 + "--\r\n");
  // Covers delimiters and part headers as well as the parts' contents.
  EXPECT_EQ(m2.valueForHTTPHeaderField("Content-Length"), std::to_string(body(m2).size()));
}

TEST(CRRequest, MisuseRaisesNamedExceptions) {
  // Runs the call and compares the name and reason of what it throws. Returning normally is a
  // failure, and an exception of another type is not caught here, so it ends the test as failed.
  auto raises = [](const std::function<void()>& call, const std::string& name, const std::string& reason) {
    try {
      call();
      ADD_FAILURE() << "nothing raised: " << reason;
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.name(), name);
      EXPECT_EQ(e.reason(), reason);
    }
  };
  CRRequest form("http://h", "/f", kCRRequestForm);
  form.setPayload(Array{1});
  // The payload's type is checked when the request is built, not in setPayload, which took the
  // array without complaint. The run of spaces in the reason is part of the expected text.
  raises([&] { (void)form.getURLRequest(); }, "NSInternalInconsistencyException",
         "payload should be            an instance of NSDictionary*.");
  // Here the check comes at once: addPart refuses a request that is not multipart.
  raises([&] { form.addPart(std::make_shared<CRDataPart>("a", "b", Data())); }, "InvalidReqType",
         "Can only add part data to Multi-Part requests");
  CRRequest json("http://h", "/j", kCRRequestJSON);
  // JSON has no notation for NaN, so this payload fails when the body is written.
  json.setPayload(Array{std::nan("")});
  raises([&] { (void)json.getURLRequest(); }, "NSInvalidArgumentException", "The payload cannot be written as JSON.");
  std::string out;
  // The base part has no content of its own; CRDataPart and CRJSONPart supply the writing.
  raises([&] { CRPart("a", "b", "c").serializeTo(out); }, "BadMethodCall", "Method should never be called");

  // A JSON part that cannot be written writes nothing; an unknown kind has no body.
  CRJSONPart bad("a", "b", Dictionary{{"x", std::nan("")}});
  // Unlike a JSON request, which raises for the same NaN, a part stays silent. The string is the
  // one passed to the base part above, so its being empty also shows that the earlier call
  // appended nothing before it raised.
  bad.serializeTo(out);
  EXPECT_EQ(out, "");
  platform::URLRequest none = CRRequest("http://h", "/n", 7).getURLRequest();
  EXPECT_TRUE(none.httpBody().empty());
  EXPECT_FALSE(none.valueForHTTPHeaderField("Content-Type"));
  EXPECT_FALSE(none.valueForHTTPHeaderField("Content-Length"));
}

TEST_F(TransportTest, EveryEndpointsBodyReachesTheServiceIntact) {
  const Dictionary form{{"did", "id g"}, {"metadata", R"({"k":"v&w=1"})"}, {"lib_version", "5.1.3"}};
  // A dictionary at the top, so the same value can serve as a JSON payload and, through
  // asDictionary, as the crash_info part.
  const Value json(Dictionary{{"d", Array{Array{"app", 1}, Dictionary{{"ø", Value::null()}}}}});
  // The bytes contain a line break followed by two hyphens, which looks like the start of a
  // delimiter. They must arrive as data, since only the real boundary ends a part.
  const Data raw = Data::fromString(std::string("cxcrash\x01\r\n--not-a-boundary\0", 25));
  size_t sent = 0;
  for (const auto& endpoint : testsupport::CrashServiceServer::endpoints()) {
    SCOPED_TRACE(std::string(endpoint.path));
    CRRequest request(service.baseURL(endpoint.service), std::string(endpoint.path),
                      endpoint.kind == CrashServiceRequest::BodyKind::Form   ? kCRRequestForm
                      : endpoint.kind == CrashServiceRequest::BodyKind::JSON ? kCRRequestJSON
                                                                             : kCRRequestMultipart);
    if (endpoint.kind == CrashServiceRequest::BodyKind::Form) request.setPayload(form);
    if (endpoint.kind == CrashServiceRequest::BodyKind::JSON) request.setPayload(json);
    if (endpoint.kind == CrashServiceRequest::BodyKind::Multipart) {
      request.addPart(std::make_shared<CRJSONPart>("crash_info", "crash_info.json", *json.asDictionary()));
      request.addPart(std::make_shared<CRDataPart>("binary_crash_log", "binary_crash_log.crash_data", raw));
    }
    // The test keeps no reference to the handler, so the transfer itself has to keep it alive
    // until it is over.
    CRConnectionHandler::handlerWithDelegate(engine)->sendRequest(request.getURLRequest());
    ++sent;
    // Requests go out one at a time, and the count has to reach the number sent so far before the
    // newest is examined.
    ASSERT_TRUE(crtest::pumpUntil([&] { return service.requests().size() == sent; }));
    // Looked up by path and taken at index 0, so each path may appear just once in the endpoint
    // list.
    CrashServiceRequest got = service.requests(endpoint.path).at(0);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.service, endpoint.service);
    if (endpoint.kind == CrashServiceRequest::BodyKind::Form) {
      EXPECT_EQ(got.body, Value(form));
    }
    if (endpoint.kind == CrashServiceRequest::BodyKind::JSON) {
      EXPECT_EQ(got.body, json);
    }
    if (endpoint.kind == CrashServiceRequest::BodyKind::Multipart) {
      // An ASSERT, since the lines below index both parts.
      ASSERT_EQ(got.parts.size(), 2u);
      EXPECT_EQ(got.parts[0].name, "crash_info");
      EXPECT_EQ(got.parts[0].filename, "crash_info.json");
      EXPECT_EQ(got.parts[0].json, json);
      EXPECT_EQ(got.parts[1].contentType, "application/octet-stream");
      EXPECT_EQ(got.parts[1].data, raw);
    }
  }
  EXPECT_EQ(engine->count(), 0u);
}

TEST_F(TransportTest, TheServiceNamesTheRuleABodyBreaks) {
  // Bodies sent by hand, as a faulty client would.
  struct Case {
    // The error is the start of the service's message; what the service appends to it is not
    // compared.
    std::string endpoint, contentType, body, error;
  } cases[] = {
      {"/feedback/notification_response/", "application/x-www-form-urlencoded", "a=1&b", "form pair without '=': b"},
      {"/feedback/notification_response/", "application/x-www-form-urlencoded", "a=%zz",
       "malformed escape in form pair: a=%zz"},
      {"/feedback/notification_response/", "application/x-www-form-urlencoded", "a=1&a=2", "form key twice: a"},
      {"/feedback/notification_response/", "application/json", "a=1", "Content-Type application/json"},
      {"/v1/errors", "application/json", "{\"a\":", "the body is not JSON"},
      {"/ios_v3/crash/", "multipart/form-data; boundary=XY", "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       "malformed part header"},
      {"/ios_v3/crash/", "multipart/form-data; boundary=XY",
       "--XY\r\nContent-Disposition: form-data; name=\"a\"; filename=\"b\"\r\nContent-Type: t\r\n\r\nbytes\r\n--XY\r\n",
       "malformed part header"},
      {"/ios_v3/crash/", "multipart/form-data; boundary=XY",
       "--XY\r\nContent-Disposition: form-data; name=\"a\"; filename=\"b\"\r\nContent-Type: t\r\n\r\nbytes",
       "part \"a\" is not closed by the boundary"},
  };
  for (const Case& c : cases) {
    // Built without CRRequest, which would escape and frame the body correctly. The method, type
    // and length therefore have to be set by hand.
    platform::URLRequest request(*platform::URL::parse(service.baseURL(CrashService::Api) + c.endpoint));
    request.setHTTPMethod("POST");
    request.setValue(c.contentType, "Content-Type");
    request.setValue(std::to_string(c.body.size()), "Content-Length");
    request.setHTTPBody(Data::fromString(c.body));
    size_t before = service.requests().size();
    auto handler = std::make_shared<ProbeHandler>();
    handler->sendRequest(request);
    // Waits for the answer, not just for the request's arrival, so each case is finished before
    // the next one takes its count.
    ASSERT_TRUE(crtest::pumpUntil([&] { return handler->calls() == 1; }));
    ASSERT_EQ(service.requests().size(), before + 1);
    // Compares only as many characters as the case gives. For "a=1&b" the pair "a=1" is accepted,
    // and "b" is the one named.
    EXPECT_EQ(service.requests().back().error.substr(0, c.error.size()), c.error) << c.body;
  }
}

TEST_F(TransportTest, HooksHearTheStatusTheBodyOrTheFailure) {
  // A scripted 404 with a body is still an answer: it must reach handleResponse, not handleError.
  service.answer("/v1/errors", HTTPTestResponse::text("{\"ok\":true}", "application/json", 404));
  service.answer("/v1/crashes", HTTPTestResponse::rawBytes("no status line at all\r\n\r\n"));
  // Declared ahead of the table because its port number goes into one of the URLs, and kept until
  // the test ends so that connections to it are still refused.
  testsupport::RefusingPort refusing;
  struct Case {
    std::string url;
    std::vector<int64_t> responses;
    std::vector<long> errors;
  } cases[] = {
      {service.baseURL(CrashService::Api) + "/v1/errors", {404}, {}},
      {service.baseURL(CrashService::Api) + "/v1/crashes", {}, {platform::kURLErrorBadServerResponse}},
      {service.baseURL(CrashService::Api) + "/unknown", {404}, {}},
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/v1/errors",
       {},
       {platform::kURLErrorCannotConnectToHost}},
      {"not a url", {}, {platform::kURLErrorBadURL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The table holds complete addresses, so the path is empty. This also lets "not a url" through
    // to the sending step, where it is reported as kURLErrorBadURL through the error hook instead
    // of an exception.
    CRRequest request(c.url, "", kCRRequestJSON);
    request.setPayload(Array{});
    auto handler = std::make_shared<ProbeHandler>(engine);
    handler->sendRequest(request.getURLRequest());
    ASSERT_TRUE(crtest::pumpUntil([&] { return handler->calls() > 0; }));
    // Both lists are compared whole, so a case fails if the other hook was called too or one was
    // called twice.
    EXPECT_EQ(handler->responses, c.responses);
    EXPECT_EQ(handler->errors, c.errors);
  }
  // The body as text, and whether the status is an error.
  CRRequest request(service.baseURL(CrashService::Api), "/v1/errors", kCRRequestJSON);
  request.setPayload(Array{});
  auto handler = std::make_shared<ProbeHandler>();
  handler->sendRequest(request.getURLRequest());
  ASSERT_TRUE(crtest::pumpUntil([&] { return handler->calls() > 0; }));
  // The handler keeps the body and status after its hook has run, also for an error status.
  EXPECT_EQ(handler->dataReceivedAsString(), "{\"ok\":true}");
  EXPECT_TRUE(handler->receivedErrorResponse());
  EXPECT_EQ(handler->statusCode(), 404);
}

TEST_F(TransportTest, AnAnswerWithoutHTTPStatusIsStatusMinusOne) {
  auto handler = std::make_shared<ProbeHandler>();
  // The connection only serves as the argument of the callbacks. The test calls them itself, in
  // the order of a real transfer: response, data, finish.
  auto connection = platform::URLConnection::create(platform::URLRequest(), handler, false);
  EXPECT_EQ(handler->statusCode(), -1);  // nothing yet
  // A plain URLResponse carries no HTTP status, so the handler stays at -1.
  handler->connectionDidReceiveResponse(*connection,
                                        std::make_shared<platform::URLResponse>(platform::URL(), "text/plain", 3, ""));
  handler->connectionDidReceiveData(*connection, Data::fromString("abc"));
  handler->connectionDidFinishLoading(*connection);
  // The hook still gets the collected bytes, and -1 does not count as an error status.
  EXPECT_EQ(handler->responses, std::vector<int64_t>{-1});
  EXPECT_EQ(handler->bodies, std::vector<std::string>{"abc"});
  EXPECT_FALSE(handler->receivedErrorResponse());
}

TEST_F(TransportTest, AHangingServiceTimesOutAfterFiveSecondsOfItsClock) {
  service.answer("/v0/appload", HTTPTestResponse::silent());
  auto clock = platform::VirtualClock::create();
  auto handler = std::make_shared<CRAppLoadedHandler>(engine);
  // Set before sending, so the request's time-out is measured on the virtual clock.
  handler->setClock(clock);
  CRRequest request(service.baseURL(CrashService::AppLoad), "/v0/appload", kCRRequestJSON);
  request.setPayload(Array{});
  handler->sendRequest(request.getURLRequest());
  // The request has to be out before time moves, otherwise the steps below would not measure the
  // wait for an answer.
  ASSERT_TRUE(crtest::pumpUntil([&] { return service.requests().size() == 1; }));
  clock->advance(4.9);
  // The condition is never true, so the loop runs for the full 20 ms of real time. That gives a
  // time-out firing too early, at 4.9 of 5 seconds, the chance to show.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(engine->count(), 0u);
  // The body that went out counts as progress once; then the silence ends it.
  for (int i = 0; i < 3 && engine->count() == 0; ++i) {
    clock->advance(5.1);
    crtest::pumpUntil([&] { return engine->count() > 0; }, std::chrono::milliseconds(200));
  }
  // For app load a time-out means falling back to the stored settings, and exactly once.
  EXPECT_EQ(engine->calls(), std::vector<std::string>{"stored settings"});
}

TEST_F(TransportTest, SendingFromAnotherThreadStartsOnTheMainLoop) {
  CRRequest request(service.baseURL(CrashService::Api), "/v1/errors", kCRRequestJSON);
  request.setPayload(Array{1});
  auto handler = std::make_shared<ProbeHandler>();
  // Joined at once, so sendRequest has returned before the check below, and the references
  // captured by the lambda stay valid.
  std::thread([&] { handler->sendRequest(request.getURLRequest()); }).join();
  EXPECT_EQ(service.requests().size(), 0u);  // waits for the main loop
  ASSERT_TRUE(crtest::pumpUntil([&] { return handler->calls() == 1; }));
  EXPECT_EQ(handler->responses, std::vector<int64_t>{200});
}

TEST_F(TransportTest, CrashUploadsAreDeletedOnlyOnStatus200) {
  auto archive = std::make_shared<Archive>();
  testsupport::RefusingPort refusing;
  struct Case {
    std::string base;
    // Status 0 belongs to the refused port, where no answer is served; the upload fails before a
    // status exists.
    int status;
    // 201 also means success in HTTP, yet the report counts as failed and is kept: a report is
    // deleted on 200 and nothing else.
    std::string call;
  } cases[] = {
      {service.baseURL(CrashService::Api), 200, "delete /c/1.dat"},
      {service.baseURL(CrashService::Api), 201, "failed /c/1.dat"},
      {service.baseURL(CrashService::Api), 500, "failed /c/1.dat"},
      {"http://127.0.0.1:" + std::to_string(refusing.port()), 0, "failed /c/1.dat"},
  };
  for (const Case& c : cases) {
    // The archive is shared by the cases, so the previous call must go, or the wait below would
    // end at once.
    archive->calls.clear();
    service.answer("/ios_v3/crash/", HTTPTestResponse::withStatus(c.status));
    CRRequest request(c.base, "/ios_v3/crash/", kCRRequestMultipart);
    request.addPart(std::make_shared<CRDataPart>("binary_crash_log", "binary_crash_log.crash_data", Data()));
    std::make_shared<CRCrashConnectionHandler>(engine, archive, "/c/1.dat")->sendRequest(request.getURLRequest());
    ASSERT_TRUE(crtest::pumpUntil([&] { return !archive->calls.empty(); })) << c.status;
    // Comparing the whole list also catches a report that is both deleted and marked as failed.
    EXPECT_EQ(archive->calls, std::vector<std::string>{c.call}) << c.status;
  }
}

TEST_F(TransportTest, UserMetadataIsCleanOnlyAfterAnAcceptedUpdateOrANonNetworkFailure) {
  testsupport::RefusingPort refusing;
  service.answer("/feedback/notification_response/", HTTPTestResponse::rawBytes("garbage"));
  struct Case {
    std::string url;
    // True where the engine is to be told that the metadata is clean. An unreadable answer clears
    // it because the request did reach a server; a refused connection or an error status leaves it
    // dirty for another try.
    bool cleared;
  } cases[] = {
      {service.baseURL(CrashService::Api) + "/feedback/update_user_metadata/", true},
      {service.baseURL(CrashService::Api) + "/feedback/unknown", false},                // a refused update goes again
      {service.baseURL(CrashService::Api) + "/feedback/notification_response/", true},  // -1011: not the network's
      {"http://127.0.0.1:" + std::to_string(refusing.port()), false},                   // -1004
  };
  for (const Case& c : cases) {
    // A fresh engine per case, so a late call from one cannot be counted for the next.
    auto probe = std::make_shared<crtest::RecordingEngine>();
    auto handler = std::make_shared<CRUserMetadataConnectionHandler>(probe);
    CRRequest request(c.url, "", kCRRequestForm);
    request.setPayload(Dictionary{{"did", "x"}});
    handler->sendRequest(request.getURLRequest());
    // Done when the engine heard, or the failure left it alone.
    if (c.cleared) {
      ASSERT_TRUE(crtest::pumpUntil([&] { return probe->count() > 0; })) << c.url;
      EXPECT_EQ(probe->calls(), std::vector<std::string>{"metadata clean"});
    } else {
      // Nothing is called when the metadata stays dirty, so there is no event to wait for. The end
      // shows in the handler's release instead: the test drops its own reference, and the weak
      // pointer expires when the connection drops the last.
      std::weak_ptr<CRUserMetadataConnectionHandler> weak = handler;
      handler.reset();
      ASSERT_TRUE(crtest::pumpUntil([&] { return weak.expired(); })) << c.url;  // the connection let it go
      EXPECT_EQ(probe->count(), 0u);
    }
  }
  // A time-out leaves it dirty as well.
  service.answer("/feedback/update_user_metadata/", HTTPTestResponse::silent());
  auto clock = platform::VirtualClock::create();
  auto probe = std::make_shared<crtest::RecordingEngine>();
  auto handler = std::make_shared<CRUserMetadataConnectionHandler>(probe);
  handler->setClock(clock);
  CRRequest request(service.baseURL(CrashService::Api), "/feedback/update_user_metadata/", kCRRequestForm);
  request.setPayload(Dictionary{});
  // The cases above have already reached this service, so the arrival is counted from here.
  size_t before = service.requests().size();
  handler->sendRequest(request.getURLRequest());
  std::weak_ptr<CRUserMetadataConnectionHandler> weak = handler;
  handler.reset();
  ASSERT_TRUE(crtest::pumpUntil([&] { return service.requests().size() == before + 1; }));
  clock->advance(5.1);
  ASSERT_TRUE(crtest::pumpUntil([&] { return weak.expired(); }));
  EXPECT_EQ(probe->count(), 0u);
}

TEST_F(TransportTest, AppLoadAnswersBecomeSettingsOrFallBackToStoredOnes) {
  testsupport::RefusingPort refusing;
  // The padding alone is as long as the limit, and the 10 characters around it push the body over.
  // It is valid JSON, so its size is the sole reason to refuse it.
  const std::string big = "{\"pad\":\"" + std::string(CRConnectionHandler::kMaxResponseBytes, 'x') + "\"}";
  struct Case {
    HTTPTestResponse answer;
    // Expected engine calls, in order. A null member makes no call of its own, as with
    // "rateMyApp", while 0 for "internalExceptionReporting" reads as off. Status 201 is accepted
    // here, unlike for crash uploads; 304 falls back even though its body is given as an object.
    std::vector<std::string> calls;
  } cases[] = {
      {HTTPTestResponse::text(R"({"internalExceptionReporting":true,"apm":null,"rateMyApp":{"storeID":5}})"),
       {"internal on", "settings", "rate"}},
      {HTTPTestResponse::text(R"({"internalExceptionReporting":null,"rateMyApp":null})"), {"settings"}},
      {HTTPTestResponse::text(R"({"internalExceptionReporting":0})", "application/json", 201),
       {"internal off", "settings"}},
      {HTTPTestResponse::text("[1,2]"), {"stored settings"}},
      {HTTPTestResponse::text("<html>garbage</html>"), {"stored settings"}},
      {HTTPTestResponse::text(""), {"stored settings"}},
      {HTTPTestResponse::text("{}", "application/json", 304), {"stored settings"}},
      {HTTPTestResponse::text("{}", "application/json", 500), {"stored settings"}},
      {HTTPTestResponse::text(big), {"stored settings"}},
      {HTTPTestResponse::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cut"), {"stored settings"}},
  };
  for (Case& c : cases) {
    // Shortened so that the oversized body does not flood the output of a failure.
    SCOPED_TRACE(c.answer.body.substr(0, 80));
    service.answer("/v0/appload", c.answer);
    auto probe = std::make_shared<crtest::RecordingEngine>();
    auto handler = std::make_shared<CRAppLoadedHandler>(probe);
    CRRequest request(service.baseURL(CrashService::AppLoad), "/v0/appload", kCRRequestJSON);
    request.setPayload(Array{});
    handler->sendRequest(request.getURLRequest());
    // Waiting for the handler's release rather than for a first engine call lets the whole
    // sequence finish, such as "internal on", "settings", "rate".
    std::weak_ptr<CRAppLoadedHandler> weak = handler;
    handler.reset();
    ASSERT_TRUE(crtest::pumpUntil([&] { return weak.expired(); }));  // the connection is done with it
    EXPECT_EQ(probe->calls(), c.calls);
    if (probe->count() > 0 && probe->calls().back() != "stored settings") {
      // The engine gets the whole answer, null members included, not just the ones that caused
      // calls.
      EXPECT_EQ(probe->settings, crtest::readJSON(c.answer.body));
    }
    // Nil when the answer had no usable "rateMyApp"; otherwise that member alone was passed on.
    if (!probe->rate.isNil()) {
      EXPECT_EQ(probe->rate, Value(Dictionary{{"storeID", 5}}));
    }
  }
  // A failure falls back too.
  auto probe = std::make_shared<crtest::RecordingEngine>();
  auto handler = std::make_shared<CRAppLoadedHandler>(probe);
  CRRequest request("http://127.0.0.1:" + std::to_string(refusing.port()), "/v0/appload", kCRRequestJSON);
  request.setPayload(Array{});
  handler->sendRequest(request.getURLRequest());
  ASSERT_TRUE(crtest::pumpUntil([&] { return probe->count() > 0; }));
  EXPECT_EQ(probe->calls(), std::vector<std::string>{"stored settings"});
}

TEST_F(TransportTest, AnExceptionInAHookGoesToTheEngine) {
  class Throwing : public CRConnectionHandler {
   public:
    using CRConnectionHandler::CRConnectionHandler;
    // One hook throws the platform's named exception and the other a standard one, so both ways of
    // turning an exception into a report are covered.
    void handleResponse(int64_t, const Data&) override { throw platform::NamedException("Oops", "in a hook"); }
    void handleError(const platform::ErrorPtr&) override { throw std::runtime_error("plain"); }
  };
  testsupport::RefusingPort refusing;
  CRRequest good(service.baseURL(CrashService::Api), "/v1/errors", kCRRequestJSON);
  good.setPayload(Array{});
  std::make_shared<Throwing>(engine)->sendRequest(good.getURLRequest());
  CRRequest bad("http://127.0.0.1:" + std::to_string(refusing.port()), "/v1/errors", kCRRequestJSON);
  bad.setPayload(Array{});
  std::make_shared<Throwing>(engine)->sendRequest(bad.getURLRequest());
  // Neither exception may leave the loop: pumping goes on until both have been reported.
  ASSERT_TRUE(crtest::pumpUntil([&] { return engine->count() == 2; }));
  auto calls = engine->calls();
  // The two transfers may finish in either order, so the calls are sorted before comparing;
  // "NSGenericException" comes before "Oops".
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"error NSGenericException: plain", "error Oops: in a hook"}));
}
