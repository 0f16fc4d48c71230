// Redirects on the loopback test server: what method, body and headers each
// status keeps, logins and cookies that must not follow the request to
// another origin, relative locations, the limit, refused locations, and the
// delegate's confirmation.

#include <gtest/gtest.h>

#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/net/HTTPCookieStorage.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Gives each test its own loopback server and empties the session logins afterwards. A test sets
// routes, runs a request, then compares what the request reports with what the server recorded,
// which requestsFor() picks out by path.
class NRHTTPRequestRedirectTest : public nrtest::RequestTest {
 protected:
  void TearDown() override {
    NRHTTPRequest::clearSession();
    nrtest::RequestTest::TearDown();
  }

  // The requests the server saw for the path.
  static std::vector<HTTPTestRequest> requestsFor(const HTTPTestServer& s, std::string_view path) {
    // Copies keep the order of arrival, so back() is the latest request for the path. Tests that
    // loop over cases rely on this, since the server keeps recording across the rounds.
    std::vector<HTTPTestRequest> out;
    for (auto& r : s.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // A new fixture object is built for each test, so routes and recorded requests do not carry over
  // from one test to the next.
  HTTPTestServer server;
};

// Hears the redirect callbacks too.
class RedirectDelegate : public RecordingDelegate {
 public:
  // Decides whether implements() claims the WillRedirect callback. While false, redirects are
  // followed without asking this delegate.
  bool confirms = false;
  std::vector<std::string> asked;
  // Gives the delegate's reply by calling redirectToURL on the request. Left unset, the question
  // stays unanswered and the request waits, which the cancelling test uses.
  std::function<void(NRHTTPRequest&, const platform::URL&)> answer;

  // Just WillRedirect is decided here; the other callbacks keep the recording delegate's answer.
  bool implements(Callback c) const override {
    return c == Callback::WillRedirect ? confirms : RecordingDelegate::implements(c);
  }
  void requestRedirected(NRHTTPRequest&) override { note("redirected"); }
  // Notes the target before answering, so a test can wait on asked to know that the request has
  // reached this point.
  void requestWillRedirectToURL(NRHTTPRequest& r, const platform::URL& url) override {
    asked.push_back(url.absoluteString());
    if (answer) answer(r, url);
  }
};

}  // namespace

TEST_F(NRHTTPRequestRedirectTest, StatusMethodAndFlagDecideWhatTheNextRequestKeeps) {
  // Echoes what arrived, so the final response shows it as well: a kept POST gives
  // "POST:trail=42", one turned into a GET gives "GET:".
  server.route("/to", [](const HTTPTestRequest& r) { return HTTPTestResponse::text(r.method + ":" + r.body); });
  // A 307 keeps everything with or without the flag, and a 303 turns into a GET even with it; the
  // flag matters for 301 and 302. The last row is a GET before and after, but keeps is false
  // because X-Trail is still dropped.
  struct Case {
    int status;
    std::string method;
    bool rfc;
    bool keeps;  // method, body and headers
  } cases[] = {
      {301, "POST", false, false}, {302, "POST", false, false}, {303, "POST", false, false},
      {307, "POST", false, true},  {301, "POST", true, true},   {302, "PUT", true, true},
      {303, "PUT", true, false},   {307, "PUT", true, true},    {302, "GET", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (c.rfc ? " rfc" : ""));
    // Replaces the route of the round before, so /from always answers with this case's status.
    server.route("/from", HTTPTestResponse::redirect(c.status, "/to"));
    auto request = NRHTTPRequest::requestWithURL(server.url("/from"));
    request->setRequestMethod(c.method);
    if (c.method != "GET") request->appendPostData(std::string("trail=42"));
    request->setShouldUseRFC2616RedirectBehaviour(c.rfc);
    request->addRequestHeader("X-Trail", "Besseggen");
    request->addRequestHeader("Accept", "text/plain");
    request->addRequestHeader("User-Agent", "Walker/1");
    auto delegate = std::make_shared<RedirectDelegate>();
    run(request, delegate);
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
    // Taken by value because requestsFor() returns a temporary, and a reference into it would
    // dangle after this line.
    const HTTPTestRequest sent = requestsFor(server, "/to").back();
    // A GET carries no body whatever the case keeps, so the body is judged apart from the headers.
    bool body = c.keeps && c.method != "GET";
    EXPECT_EQ(sent.method, c.keeps ? c.method : "GET");
    EXPECT_EQ(sent.body, body ? "trail=42" : "");
    // A dropped body must take its Content-Length along; a GET announcing 8 bytes that never come
    // would leave the server waiting.
    EXPECT_EQ(sent.header("Content-Length").has_value(), body);
    EXPECT_EQ(sent.header("X-Trail").has_value(), c.keeps);
    // These two always stay.
    EXPECT_EQ(sent.header("Accept"), "text/plain");
    EXPECT_EQ(sent.header("User-Agent"), "Walker/1");
    EXPECT_EQ(request->responseString(), (c.keeps ? c.method : "GET") + ":" + (body ? "trail=42" : ""));
    // The url moves on to the target while originalURL stays at the address first asked for.
    EXPECT_EQ(request->url(), server.url("/to"));
    EXPECT_EQ(request->originalURL(), server.url("/from"));
    EXPECT_EQ(request->redirectCount(), 1);
    EXPECT_EQ(delegate->count("redirected"), 1u);
  }
}

TEST_F(NRHTTPRequestRedirectTest, ABodyStreamedFromAFileDoesNotFollowAGET) {
  server.route("/from", HTTPTestResponse::redirect(303, "/to"));
  server.route("/to", [](const HTTPTestRequest& r) { return HTTPTestResponse::text(r.method + ":" + r.body); });
  auto request = NRHTTPRequest::requestWithURL(server.url("/from"));
  // With this flag the body goes through a file instead of memory, so the redirect has a stream to
  // drop and a temporary file to tidy up.
  request->setShouldStreamPostDataFromDisk(true);
  request->appendPostData(std::string("a body on disk"));
  run(request, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(request->responseString(), "GET:");
  // The GET must not inherit the transfer coding of the streamed upload either.
  EXPECT_FALSE(requestsFor(server, "/to").back().chunked);
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
}

TEST_F(NRHTTPRequestRedirectTest, LoginsAndCookiesStayWithTheirOrigin) {
  HTTPTestServer other;  // another port: another origin
  auto& storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  // Cookies do not tell ports apart, so the path has to: /a covers /a/go and /a/land but not /land
  // on the other server. A Cookie header arriving at /land could thus only have been carried over
  // from the first request.
  auto pathCookie =
      platform::HTTPCookie::create({{"Name", "hut"}, {"Value", "key"}, {"Domain", "127.0.0.1"}, {"Path", "/a"}});
  storage.setCookie(pathCookie);
  other.route("/land", HTTPTestResponse::text("landed"));
  server.route("/a/land", HTTPTestResponse::text("landed"));

  // The 307 to the other origin is the hard case, as that status otherwise keeps the headers. The
  // same status within one origin shows that they are dropped for the change of origin and not for
  // the redirect.
  struct Case {
    int status;
    bool sameOrigin;
  } cases[] = {{307, false}, {302, false}, {307, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.sameOrigin ? " same origin" : " other origin"));
    platform::URL target = c.sameOrigin ? server.url("/a/land") : other.url("/land");
    server.route("/a/go", HTTPTestResponse::redirect(c.status, target.absoluteString()));
    auto request = NRHTTPRequest::requestWithURL(server.url("/a/go"));
    request->setRequestMethod("PUT");
    request->appendPostData(std::string("x"));
    request->setUsername("walker");
    request->setPassword("secret");
    request->setAuthenticationScheme("Basic");  // sent before any challenge
    // The explicit header wins over the Basic login set above. With both present, the check at the
    // other origin covers two mistakes: passing the token on, and filling its place with the
    // login.
    request->addRequestHeader("Authorization", "Bearer trail-token");
    run(request, std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription();

    const HTTPTestRequest first = requestsFor(server, "/a/go").back();
    EXPECT_EQ(first.header("Authorization"), "Bearer trail-token");
    EXPECT_EQ(first.header("Cookie"), "hut=key");
    const HTTPTestRequest landed = c.sameOrigin ? requestsFor(server, "/a/land").back() : other.requests().back();
    if (c.sameOrigin) {
      // 307 keeps the headers; the cookie header is made for the new path.
      EXPECT_EQ(landed.header("Authorization"), "Bearer trail-token");
      EXPECT_EQ(landed.header("Cookie"), "hut=key");
    } else {
      EXPECT_FALSE(landed.header("Authorization")) << *landed.header("Authorization");
      EXPECT_FALSE(landed.header("Cookie"));
    }
  }
  // The shared storage outlives this test, and the cookie would match paths under /a on later
  // servers at 127.0.0.1.
  storage.deleteCookie(*pathCookie);
}

TEST_F(NRHTTPRequestRedirectTest, APasswordGivenForHTTPSNeverReachesPlainHTTP) {
  HTTPTestServer secure(HTTPTestServer::Options::withTLS());
  platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
  // The plain server asks for a login; the request's own is not for it.
  server.route("/plain",
               HTTPTestResponse::text("who?", "text/plain", 401).header("WWW-Authenticate", "Basic realm=\"Hut\""));
  // The step down from https to http is also a change of origin, made here with a login that was
  // set for the https address.
  secure.route("/start", HTTPTestResponse::redirect(302, server.url("/plain").absoluteString()));
  for (bool preemptive : {true, false}) {
    SCOPED_TRACE(preemptive ? "sent before a challenge" : "asked for by the challenge");
    auto request = NRHTTPRequest::requestWithURL(secure.url("/start"));
    request->setUsername("walker");
    request->setPassword("secret");
    // With the scheme set, the login goes out with the first request. Without it, /start never
    // asks, so the first challenge the request meets is the one from the plain server.
    if (preemptive) request->setAuthenticationScheme("Basic");
    run(request, std::make_shared<RecordingDelegate>());
    // Having no login it may use for /plain, the request must end on the 401 with an
    // authentication error.
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), kNRAuthenticationErrorType);
    // The server's list grows over both rounds, so the second pass checks the first round's
    // requests again.
    for (const auto& sent : server.requests()) EXPECT_FALSE(sent.header("Authorization"));
  }
  // Holds for an empty store too: what matters is that no login was filed under the plain address.
  for (const auto& entry : NRHTTPRequest::sessionCredentialsStore()) EXPECT_EQ(entry.url->scheme(), "https");
  platform::HTTPReadStream::setDefaultCAFile("");
}

TEST_F(NRHTTPRequestRedirectTest, RelativeLocationsResolveAgainstTheCurrentURL) {
  server.route("/a/b", HTTPTestResponse::redirect(302, "/next"));
  server.route("/a/c", HTTPTestResponse::redirect(302, "sibling?x=1"));
  server.route("/next", HTTPTestResponse::text("next"));
  server.route("/a/sibling", HTTPTestResponse::text("sibling"));
  // A location with a leading slash replaces the whole path, so /a/b leads to /next. One without
  // replaces the last segment and brings its own query, so /a/c leads to /a/sibling?x=1.
  for (auto [from, to] : {std::pair{"/a/b", "/next"}, std::pair{"/a/c", "/a/sibling?x=1"}}) {
    auto request = NRHTTPRequest::requestWithURL(server.url(from));
    run(request, std::make_shared<RecordingDelegate>());
    EXPECT_EQ(request->url(), server.url(to));
    EXPECT_FALSE(request->error());
  }
}

TEST_F(NRHTTPRequestRedirectTest, FiveRedirectsAreFollowedTheSixthFails) {
  // Each /rN points to the next, up to /r7, so the starting point sets the number of redirects:
  // five from /r2, six from /r1.
  for (int i = 1; i <= 6; ++i)
    server.route("/r" + std::to_string(i), HTTPTestResponse::redirect(302, "/r" + std::to_string(i + 1)));
  server.route("/r7", HTTPTestResponse::text("end"));
  server.route("/loop", HTTPTestResponse::redirect(301, "/loop"));

  auto five = NRHTTPRequest::requestWithURL(server.url("/r2"));
  run(five, std::make_shared<RecordingDelegate>());
  EXPECT_FALSE(five->error());
  EXPECT_EQ(five->responseString(), "end");
  EXPECT_EQ(five->redirectCount(), 5);

  for (const char* start : {"/r1", "/loop"}) {
    SCOPED_TRACE(start);
    // The server counts requests over the whole test, so each round measures from its own start.
    size_t before = server.requestCount();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto six = NRHTTPRequest::requestWithURL(server.url(start));
    run(six, delegate);
    ASSERT_TRUE(six->error());
    EXPECT_EQ(six->error()->code(), kNRTooMuchRedirectionErrorType);
    EXPECT_EQ(six->error()->localizedDescription(), "The request failed because it redirected too many times");
    // From /r1 the requests are /r1 to /r6. The redirect in the sixth answer is over the limit, so
    // /r7 is never fetched.
    EXPECT_EQ(server.requestCount() - before, 6u);  // the sixth answer ends it
    // Lets callbacks still queued on the main loop run first; a second failure report would
    // otherwise slip past the count.
    nrtest::drainMainLoop();
    EXPECT_EQ(delegate->count("failed"), 1u);
  }
}

TEST_F(NRHTTPRequestRedirectTest, LocationsOtherThanHTTPAreRefused) {
  // Four schemes other than http and https, then an http address without a host, which must be
  // refused as well.
  for (const char* location :
       {"file:///etc/passwd", "data:text/plain,hello", "javascript:alert(1)", "ftp://127.0.0.1/x", "http://"}) {
    SCOPED_TRACE(location);
    server.route("/odd", HTTPTestResponse::redirect(302, location));
    size_t before = server.requestCount();
    auto request = NRHTTPRequest::requestWithURL(server.url("/odd"));
    run(request, std::make_shared<RecordingDelegate>());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), kNRUnableToCreateRequestErrorType);
    const platform::Value& reason = request->error()->userInfo()[platform::Error::kLocalizedFailureReasonKey];
    // Must hold before the next check, which dereferences the string.
    ASSERT_TRUE(reason.asString());
    EXPECT_NE(reason.asString()->find(location), std::string::npos);
    // One request, the one for /odd itself: the location is turned down before anything is sent to
    // it, and the request's url stays where it was.
    EXPECT_EQ(server.requestCount() - before, 1u);
    EXPECT_EQ(request->url(), server.url("/odd"));
  }
}

TEST_F(NRHTTPRequestRedirectTest, TheDelegateConfirmsEachRedirectAndMayChangeItsTarget) {
  server.route("/from", HTTPTestResponse::redirect(302, "/to"));
  server.route("/to", HTTPTestResponse::text("to"));
  server.route("/elsewhere", HTTPTestResponse::text("elsewhere"));
  auto delegate = std::make_shared<RedirectDelegate>();
  delegate->confirms = true;
  // Ignores the proposed target and names another. The second call comes while the redirect is
  // already decided and must change nothing.
  delegate->answer = [&](NRHTTPRequest& r, const platform::URL&) {
    r.redirectToURL(server.url("/elsewhere"));
    r.redirectToURL(server.url("/to"));  // only the first answer counts
  };
  auto request = NRHTTPRequest::requestWithURL(server.url("/from"));
  run(request, delegate);
  // One question in all: the proposed /to is asked about, the delegate's own choice is not put to
  // it again.
  EXPECT_EQ(delegate->asked, std::vector<std::string>{server.url("/to").absoluteString()});
  EXPECT_EQ(request->responseString(), "elsewhere");
  EXPECT_TRUE(requestsFor(server, "/to").empty());

  // A request waiting for the answer can still be cancelled: one failure, code 4.
  auto waiting = std::make_shared<RedirectDelegate>();
  // No answer is set on this delegate, so the request stays at the redirect until it is cancelled.
  waiting->confirms = true;
  auto cancelled = NRHTTPRequest::requestWithURL(server.url("/from"));
  cancelled->setDelegate(waiting);
  cancelled->startAsynchronous();
  // Cancelling before the question has come would test an ordinary running request instead of one
  // waiting for its answer.
  ASSERT_TRUE(waitFor([&] { return !waiting->asked.empty(); }));
  cancelled->cancel();
  ASSERT_TRUE(waitFor([&] { return waiting->ended(); }));
  // An answer that comes too late must not revive the cancelled request. The main loop is drained
  // next so that any effect would show in the checks below.
  cancelled->redirectToURL(server.url("/to"));
  nrtest::drainMainLoop();
  EXPECT_EQ(cancelled->error()->code(), kNRRequestCancelledErrorType);
  EXPECT_EQ(waiting->count("failed"), 1u);
  EXPECT_TRUE(requestsFor(server, "/to").empty());
}

TEST_F(NRHTTPRequestRedirectTest, ASynchronousRequestFollowsRedirectsToo) {
  server.route("/from", HTTPTestResponse::redirect(301, "/to"));
  server.route("/to", HTTPTestResponse::text("to"));
  auto request = NRHTTPRequest::requestWithURL(server.url("/from"));
  // Returns when the whole chain is done, so the results can be read at once without a delegate.
  request->startSynchronous();
  EXPECT_EQ(request->responseString(), "to");
  EXPECT_EQ(request->redirectCount(), 1);

  auto stays = NRHTTPRequest::requestWithURL(server.url("/from"));
  // With redirects turned off the 301 is itself the final response, with its own status and body.
  stays->setShouldRedirect(false);
  stays->startSynchronous();
  EXPECT_EQ(stays->responseStatusCode(), 301);
  EXPECT_EQ(stays->responseString(), "moved");
}
