// Choosing the proxy: the caller's, the system settings', and a proxy script's
// per URL, fetched over HTTP or read from a file (Latin-1 too); scripts that
// fail or never arrive leave the request direct; the shared queue's limit
// while scripts download; proxy challenges that cannot be answered. The
// loopback test server stands in for the proxy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/net/ProxySettings.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using platform::URL;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Three loopback servers play the origin, the proxy and the host of the proxy scripts, and the
// text of a response tells which way it came: the proxy echoes the target it was asked for, the
// origin says "direct". Tests set a proxy or script on the request or in the system settings, run
// it, then check the response, the proxy recorded on the request and the servers' request counts.
// The system settings and the shared queue outlive a single request, so the tests also check that
// the queue's limit returns to 4.
class NRHTTPRequestProxyTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    auto echo = [](const HTTPTestRequest& r) { return HTTPTestResponse::text("via " + r.target); };
    proxy.route("/a", echo);
    server.route("/b", HTTPTestResponse::text("direct"));
  }

  /// Sends hytte.example through the proxy, everything else direct.
  std::string script() const {
    // The port is known only once the proxy server exists, so the script is put together at the
    // time of the call.
    return "function FindProxyForURL(url, host) {\n"
           "  if (host == 'hytte.example') return 'PROXY 127.0.0.1:" +
           std::to_string(proxy.port()) +
           "';\n"
           "  return 'DIRECT';\n"
           "}\n";
  }

  /// Both URLs, each with a request that `prepare` sets up: one through the proxy, one direct.
  void expectRoutedByScript(const std::function<void(NRHTTPRequest&)>& prepare, bool synchronous = false) {
    auto through = NRHTTPRequest::requestWithURL(URL::parse("http://hytte.example/a"));
    auto direct = NRHTTPRequest::requestWithURL(server.url("/b"));
    for (const auto& r : {through, direct}) {
      prepare(*r);
      if (synchronous) {
        r->startSynchronous();
      } else {
        run(r, std::make_shared<RecordingDelegate>());
      }
      // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
      ASSERT_FALSE(r->error()) << r->error()->localizedDescription();
    }
    EXPECT_EQ(through->responseString(), "via http://hytte.example/a");
    EXPECT_EQ(through->proxyHost(), "127.0.0.1");
    EXPECT_EQ(through->proxyPort(), proxy.port());
    EXPECT_EQ(through->proxyType(), platform::kProxyTypeHTTP);
    EXPECT_EQ(direct->responseString(), "direct");
    EXPECT_EQ(direct->proxyHost(), "");
    // Each script download may raise the limit for a while, so after both requests it must be back
    // at 4.
    EXPECT_EQ(NRHTTPRequest::sharedQueue()->maxConcurrentOperationCount(), 4);
  }

  HTTPTestServer server;
  HTTPTestServer proxy;
  HTTPTestServer scripts;
};

}  // namespace

TEST_F(NRHTTPRequestProxyTest, TheCallersProxyComesFirstThenTheSystemSettings) {
  platform::ProxySettings settings;
  settings.http = {"127.0.0.1", proxy.port()};
  settings.exceptions = {"127.0.0.1"};
  platform::setSystemProxySettings(settings);
  auto through = NRHTTPRequest::requestWithURL(URL::parse("http://hytte.example/a"));
  auto direct = NRHTTPRequest::requestWithURL(server.url("/b"));  // an exception
  for (const auto& r : {through, direct}) run(r, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(through->responseString(), "via http://hytte.example/a");
  EXPECT_EQ(through->proxyType(), platform::kProxyTypeHTTP);
  EXPECT_EQ(direct->responseString(), "direct");

  // A caller's proxy is taken as it is: the settings (here a script) are not asked.
  scripts.route("/proxy.pac", HTTPTestResponse::text(script(), "application/x-ns-proxy-autoconfig"));
  platform::ProxySettings withScript;
  withScript.autoConfigURL = scripts.url("/proxy.pac").absoluteString();
  platform::setSystemProxySettings(withScript);
  auto own = NRHTTPRequest::requestWithURL(URL::parse("http://elsewhere.example/a"));
  own->setProxyHost("127.0.0.1");
  own->setProxyPort(proxy.port());
  run(own, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(own->responseString(), "via http://elsewhere.example/a");
  // The script would have sent elsewhere.example direct, and the count of zero shows that it was
  // not even fetched.
  EXPECT_EQ(scripts.requestCount(), 0u);
}

TEST_F(NRHTTPRequestProxyTest, AScriptFromTheSystemSettingsOrTheRequestChoosesPerURL) {
  scripts.route("/proxy.pac", HTTPTestResponse::text(script(), "application/x-ns-proxy-autoconfig"));
  platform::ProxySettings settings;
  settings.autoConfigURL = scripts.url("/proxy.pac").absoluteString();
  platform::setSystemProxySettings(settings);
  // The empty callback leaves the requests as they are, so the script can only come from the
  // system settings.
  expectRoutedByScript([](NRHTTPRequest&) {});
  EXPECT_EQ(scripts.requestCount(), 2u);  // fetched for each request
  expectRoutedByScript([](NRHTTPRequest&) {}, /*synchronous=*/true);
  EXPECT_EQ(scripts.requestCount(), 4u);

  // The request's own script address, without system settings.
  platform::setSystemProxySettings(platform::ProxySettings{});
  expectRoutedByScript([&](NRHTTPRequest& r) { r.setPACurl(scripts.url("/proxy.pac")); });
  EXPECT_EQ(scripts.requestCount(), 6u);
}

TEST_F(NRHTTPRequestProxyTest, AScriptFromAFileInUTF8OrLatin1) {
  std::string utf8 = tmpFile("proxy.pac");
  nrtest::writeFile(utf8, "// Fjellstue \xc3\xa6\xc3\xb8\n" + script());
  std::string latin1 = tmpFile("latin1.pac");
  // The byte e6 opens a three-byte UTF-8 sequence, but f8 cannot continue one, so strict decoding
  // fails and the file has to be read as Latin-1. The bytes sit in a script comment, so only the
  // decoding is tested, not the routing.
  nrtest::writeFile(latin1, "// Fjellstue \xe6\xf8\xe5 (not UTF-8)\n" + script());
  for (const auto& path : {utf8, latin1}) {
    SCOPED_TRACE(path);
    expectRoutedByScript([&](NRHTTPRequest& r) { r.setPACurl(URL::fileURL(path)); });
  }
  platform::ProxySettings settings;
  settings.autoConfigURL = URL::fileURL(utf8).absoluteString();
  platform::setSystemProxySettings(settings);
  expectRoutedByScript([](NRHTTPRequest&) {}, /*synchronous=*/true);
}

TEST_F(NRHTTPRequestProxyTest, ScriptsThatFailLeaveTheRequestDirect) {
  struct Case {
    const char* name;
    std::string body;
    // Only the 404 case sets another status. Its body is a working script that names port 1 as the
    // proxy, so using the body despite the status would show up in proxyHost.
    int status = 200;
  } cases[] = {
      {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }"},
      {"answers garbage", "function FindProxyForURL(url, host) { return 'TELEPORT somewhere'; }"},
      {"is no script", "<html>not a script</html>"},
      {"defines nothing", "var x = 1;"},
      {"is not found", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:1'; }", 404},
      {"never returns", "function FindProxyForURL(url, host) { for (;;) {} }"},
  };
  // The route is set anew on each pass, which works because run has finished the previous request
  // by then. The endless script must be cut short as well, or its pass would never end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripts.route("/proxy.pac", HTTPTestResponse::text(c.body, "application/x-ns-proxy-autoconfig", c.status));
    auto request = NRHTTPRequest::requestWithURL(server.url("/b"));
    request->setPACurl(scripts.url("/proxy.pac"));
    run(request, std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
    EXPECT_EQ(request->responseString(), "direct");
    EXPECT_EQ(request->proxyHost(), "");
  }
  // A script address of another scheme, a file that is not there, or a
  // server that is gone (the fetch fails): direct too.
  std::string gone;
  {
    // The server is destroyed at the end of the scope and only its address is kept, so the later
    // fetch finds nothing listening on that port.
    HTTPTestServer closed;
    gone = closed.url("/proxy.pac").absoluteString();
  }
  for (const std::string& pac :
       {std::string("ftp://127.0.0.1/proxy.pac"), std::string("file:///nonexistent/proxy.pac"), gone}) {
    auto request = NRHTTPRequest::requestWithURL(server.url("/b"));
    request->setPACurl(URL::parse(pac));
    run(request, std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(request->error()) << pac << ": " << request->error()->localizedDescription();
    EXPECT_EQ(request->responseString(), "direct") << pac;
  }
  EXPECT_EQ(NRHTTPRequest::sharedQueue()->maxConcurrentOperationCount(), 4);
}

TEST_F(NRHTTPRequestProxyTest, AScriptFileThatNeverDeliversTimesOutToDirect) {
  std::string fifo = tmpFile("slow.pac");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading and writing does not wait for a peer on Linux. While this
  // descriptor is open the FIFO has a writer, so the script's reader gets neither data nor an end
  // of file and has to run into the time-out.
  platform::UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // there, but silent
  ASSERT_TRUE(writer);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/b"));
  request->setPACurl(URL::fileURL(fifo));
  request->setTimeOutSeconds(5);
  request->setDelegate(delegate);
  request->startAsynchronous();
  // The read (and its time-out) begins on the network thread once the queue
  // has handed the request over.
  ASSERT_TRUE(waitFor([&] { return request->isExecuting(); }));
  nrtest::settleNetworkThread();
  // 4.5 of the 5 seconds pass, so nothing may have ended yet. The origin has not been contacted
  // either, since the request waits until its proxy is decided.
  clock->advance(4.5);
  nrtest::settleNetworkThread();
  nrtest::drainMainLoop();
  EXPECT_FALSE(delegate->ended());
  EXPECT_EQ(server.requestCount(), 0u);
  // Past the time-out; on a busy machine the read may have begun a moment
  // after the clock first moved, so the clock moves on until it ends.
  for (int i = 0; i < 10 && !delegate->ended(); ++i) {
    clock->advance(1.0);
    nrtest::settleNetworkThread();
    platform::RunLoop::main().runUntil([&] { return delegate->ended(); }, std::chrono::seconds(1));
  }
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  // The time-out belongs to reading the script. It must not become the request's own error, and
  // the request still has to fetch its content.
  EXPECT_FALSE(request->error());
  EXPECT_EQ(request->responseString(), "direct");
}

TEST_F(NRHTTPRequestProxyTest, TheQueueRunsOneMoreWhileAScriptDownloadsAndNotAfter) {
  const auto& queue = NRHTTPRequest::sharedQueue();
  ASSERT_EQ(queue->maxConcurrentOperationCount(), 4);
  // Four requests that each fetch a script fill the queue: their scripts still load.
  scripts.route("/slow.pac", [&](const HTTPTestRequest&) {
    HTTPTestResponse r = HTTPTestResponse::text(script(), "application/x-ns-proxy-autoconfig");
    // The delay keeps the four downloads under way long enough to overlap.
    r.delay = std::chrono::milliseconds(100);
    return r;
  });
  std::vector<std::shared_ptr<RecordingDelegate>> delegates;
  std::vector<NRHTTPRequestPtr> requests;
  // With a limit of 4, these parents take every place while each waits for a script request that
  // needs a place too. Without the extra one, no script could start and no parent could finish.
  for (int i = 0; i < 4; ++i) {
    delegates.push_back(std::make_shared<RecordingDelegate>());
    requests.push_back(NRHTTPRequest::requestWithURL(URL::parse("http://hytte.example/a")));
    requests.back()->setPACurl(scripts.url("/slow.pac"));
    requests.back()->setDelegate(delegates.back());
    requests.back()->startAsynchronous();
  }
  ASSERT_TRUE(waitFor(
      [&] { return std::all_of(delegates.begin(), delegates.end(), [](const auto& d) { return d->ended(); }); }));
  for (const auto& r : requests) EXPECT_EQ(r->responseString(), "via http://hytte.example/a");
  EXPECT_EQ(queue->maxConcurrentOperationCount(), 4);

  // A parent cancelled while its script is on the way: the limit is as before.
  scripts.route("/silent.pac", HTTPTestResponse::silent());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto parent = NRHTTPRequest::requestWithURL(server.url("/b"));
  parent->setPACurl(scripts.url("/silent.pac"));
  parent->setDelegate(delegate);
  parent->startAsynchronous();
  // The count covers all routes of this server: four fetches of /slow.pac and now the one of
  // /silent.pac.
  ASSERT_TRUE(scripts.waitForRequests(5));
  ASSERT_TRUE(waitFor([&] { return queue->maxConcurrentOperationCount() == 5; }));
  // The pointer is taken before the cancel because the parent drops its script request afterwards.
  // This copy keeps the object alive for the checks below.
  auto scriptRequest = parent->PACFileRequest();
  ASSERT_TRUE(scriptRequest);
  EXPECT_TRUE(scriptRequest->isPACFileRequest());
  parent->cancel();
  // Cancelling takes effect later and on both requests, so both ends are awaited before errors and
  // the limit are read.
  ASSERT_TRUE(waitFor([&] { return delegate->ended() && scriptRequest->isFinished(); }));
  EXPECT_EQ(parent->error()->code(), kNRRequestCancelledErrorType);
  EXPECT_EQ(scriptRequest->error()->code(), kNRRequestCancelledErrorType);
  EXPECT_FALSE(parent->PACFileRequest());
  EXPECT_EQ(queue->maxConcurrentOperationCount(), 4);
  // The parent was cancelled while still waiting for its proxy, so the origin must not have seen
  // it.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(NRHTTPRequestProxyTest, ProxyChallengesThatCannotBeAnswered) {
  // Code 7 is expected when no Proxy-Authenticate header can be read, which includes a 407 that
  // carries only WWW-Authenticate. Code 3 is expected when the challenge is readable but offers
  // nothing the request can answer.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    long code;
    std::string message;
  } cases[] = {
      {"no challenge", {}, 7, "Failed to get authentication object from response headers"},
      {"unreadable challenge",
       {{"Proxy-Authenticate", "=,=\"unterminated"}},
       7,
       "Failed to get authentication object from response headers"},
      {"a challenge for the server",
       {{"WWW-Authenticate", "Basic realm=\"x\""}},
       7,
       "Failed to get authentication object from response headers"},
      {"only schemes we do not know",
       {{"Proxy-Authenticate", "Negotiate, Bearer realm=\"x\""}},
       3,
       "Authentication needed"},
      {"Digest without a nonce", {{"Proxy-Authenticate", "Digest realm=\"x\""}}, 3, "Authentication needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestResponse answer = HTTPTestResponse::text("no", "text/plain", 407);
    for (const auto& [n, v] : c.headers) answer.header(n, v);
    proxy.route("/gate", answer);
    // The proxy's count runs on over the cases, so the difference is checked. Exactly 1 means the
    // request was not repeated after the 407.
    size_t before = proxy.requestCount();
    auto request = NRHTTPRequest::requestWithURL(URL::parse("http://hytte.example/gate"));
    request->setProxyHost("127.0.0.1");
    request->setProxyPort(proxy.port());
    // A name and password are supplied, so a failure comes from the challenge and not from missing
    // credentials.
    request->setProxyUsername("walker");
    request->setProxyPassword("secret");
    run(request, std::make_shared<RecordingDelegate>());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), c.code);
    EXPECT_EQ(request->error()->localizedDescription(), c.message);
    EXPECT_EQ(proxy.requestCount() - before, 1u);
  }
  // Across all cases the credentials must never have gone out, and none may be left in the session
  // store for later requests.
  for (const auto& sent : proxy.requests()) EXPECT_FALSE(sent.header("Proxy-Authorization"));
  EXPECT_TRUE(NRHTTPRequest::sessionProxyCredentialsStore().empty());
}
