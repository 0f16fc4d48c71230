// Logins end to end against real servers started on 127.0.0.1: lighttpd with
// Digest (MD5 and SHA-256), nginx with Basic, and squid as the proxy with
// Basic and NTLM, for http and for https through CONNECT; a wrong password
// then the right one through the login sheet.

#include <gtest/gtest.h>

#include "http/NRAuthenticationDialog.h"
#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/crypto/Digest.h"
#include "platform/ui/AlertView.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/RealServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;
using testsupport::RealServer;

namespace {

// GTEST_SKIP returns from the function it stands in, so this works just in a test body, and it has
// to come before the RealServer is built. The do/while makes the macro a single statement that
// takes a semicolon.
#define REQUIRE_SERVER(kind)                                            \
  do {                                                                  \
    if (auto why = RealServer::unavailable(kind)) GTEST_SKIP() << *why; \
  } while (0)

// The login stores are static and outlive a test, so the fixture empties them both before and
// after. Its tests start a server, send requests with get(), or start one by hand and play the
// user with answerSheet() while the request waits for a login.
class NRHTTPRequestRealServerAuthTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    clearStores();
  }
  void TearDown() override {
    // A failed ASSERT can end a test with a sheet still up. Left there, it would be taken by the
    // next test's answerSheet(nullptr, ...), which accepts whatever sheet is showing.
    NRAuthenticationDialog::dismiss();
    clearStores();
    // Undoes the squid test's setting here rather than in its body, so it also happens when an
    // ASSERT ends that test early.
    platform::HTTPReadStream::setDefaultCAFile("");
    nrtest::RequestTest::TearDown();
  }
  // Drops server and proxy logins alike. A leftover would answer a challenge the tests mean to
  // see, and would upset the checks on the stores' size and on the number of exchanges.
  static void clearStores() {
    NRHTTPRequest::clearSession();
    for (const auto& e : NRHTTPRequest::sessionProxyCredentialsStore())
      NRHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(e.credentials);
  }

  // Runs a request to its end. Without a user or password those properties stay unset, so a
  // protected path can then be reached just with a login kept in the session store.
  NRHTTPRequestPtr get(const platform::URL& url, const char* user = nullptr, const char* password = nullptr) {
    auto request = NRHTTPRequest::requestWithURL(url);
    if (user) request->setUsername(user);
    if (password) request->setPassword(password);
    run(request, std::make_shared<RecordingDelegate>());
    return request;
  }

  /// Answers the sheet that is (or comes) on screen.
  static void answerSheet(const std::shared_ptr<NRAuthenticationDialog>& previous, const std::string& user,
                          const std::string& password) {
    // With a null previous the first sheet is taken, even one already showing; otherwise the wait
    // goes on until a different sheet replaces it. A failing ASSERT here returns from this helper
    // alone, and the calling test carries on.
    ASSERT_TRUE(waitFor([&] {
      auto s = NRAuthenticationDialog::currentDialog();
      return s && s != previous;
    }));
    // No window here: the sheet stands alone, its fields filled in directly.
    auto sheet = NRAuthenticationDialog::currentDialog();
    ASSERT_TRUE(sheet->usernameField() && sheet->passwordField());
    sheet->usernameField()->setText(user);
    sheet->passwordField()->setText(password);
    sheet->loginWithCredentialsFromDialog();
  }
};

}  // namespace

TEST_F(NRHTTPRequestRealServerAuthTest, LighttpdDigest) {
  REQUIRE_SERVER(RealServer::Kind::Lighttpd);
  // An htdigest line is user:realm:hash, with the hash taken over user:realm:password. The realm
  // is therefore part of the hash: renaming "Hut" here means renaming it in auth.require too, or
  // the right password is refused.
  std::string md5Line = "walker:Hut:" + platform::hexString(platform::md5(std::string_view("walker:Hut:secret")));
  std::string shaLine =
      "walker:Cabin:" + platform::hexString(platform::sha256(std::string_view("walker:Cabin:secret")));
  // The first rule names no algorithm and goes with the MD5 line, the second asks for SHA-256.
  // Different realms let both lines for walker share one users file. Documents under html/ are
  // fetched without that prefix, as /md5/a.txt.
  RealServer lighttpd(RealServer::Kind::Lighttpd, {.config = R"(auth.backend = "htdigest"
auth.backend.htdigest.userfile = "${PREFIX}/users"
auth.require = ( "/md5/" => ( "method" => "digest", "realm" => "Hut", "require" => "valid-user" ),
                 "/sha/" => ( "method" => "digest", "realm" => "Cabin", "algorithm" => "SHA-256",
                              "require" => "valid-user" ) )
)",
                                                   .files = {{"users", md5Line + "\n" + shaLine + "\n"},
                                                             {"html/md5/a.txt", "md5 inside"},
                                                             {"html/md5/b.txt", "md5 b"},
                                                             {"html/md5/c.txt", "md5 c"},
                                                             {"html/sha/a.txt", "sha inside"}}});

  for (const char* dir : {"md5", "sha"}) {
    SCOPED_TRACE(dir);
    std::string path = std::string("/") + dir + "/a.txt";
    // The one request in each round that carries a login. Those after it pass none and depend on
    // what this one left in the session store.
    auto first = get(lighttpd.url(path), "walker", "secret");
    ASSERT_FALSE(first->error()) << first->error()->localizedDescription();
    EXPECT_EQ(first->responseString(), std::string(dir) + " inside");
    EXPECT_EQ(first->authenticationScheme(), "Digest");
    // Later requests answer the challenge before it comes: one exchange each.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get(lighttpd.url(path))->responseString(), std::string(dir) + " inside");
    // Another path of the same server and realm: the session login fits it too.
    if (dir[0] == 'm') {
      EXPECT_EQ(get(lighttpd.url("/md5/b.txt"))->responseString(), "md5 b");
    }
  }
  // A wrong password, then the right one, through the login sheet.
  clearStores();
  // With the stores just emptied, nothing can answer the challenge for c.txt, so the request has
  // to bring up the sheet. The login for "Hut" used above would otherwise have fitted.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(lighttpd.url("/md5/c.txt"));
  request->setShouldPresentAuthenticationDialog(true);
  request->setDelegate(delegate);
  request->startAsynchronous();
  answerSheet(nullptr, "walker", "wrong");
  // The current sheet is read right after the first answer. If the old one is still up it is
  // passed over, and if it is already gone the next one to appear is taken.
  answerSheet(NRAuthenticationDialog::currentDialog(), "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
  EXPECT_EQ(request->responseString(), "md5 c");

  // The server writes its log out when it stops: the first request took two
  // exchanges, the three after it one each.
  lighttpd.stop();
  EXPECT_EQ(lighttpd.countInAccessLog("GET /md5/a.txt"), 5u) << lighttpd.accessLog();
  // Three exchanges: one without a login, one with the wrong password, one with the right one.
  EXPECT_EQ(lighttpd.countInAccessLog("GET /md5/c.txt"), 3u) << lighttpd.accessLog();
}

TEST_F(NRHTTPRequestRealServerAuthTest, NginxBasic) {
  REQUIRE_SERVER(RealServer::Kind::Nginx);
  // {PLAIN} stores the password unhashed, so the é in it must reach nginx as the same bytes that
  // stand in the users file. This checks how the request encodes a Basic login beyond ASCII.
  RealServer nginx(RealServer::Kind::Nginx,
                   {.config = R"(location /hut/ { auth_basic "Hut"; auth_basic_user_file ${PREFIX}/users; })",
                    .files = {{"users", "walker:{PLAIN}sécret\n"}, {"html/hut/index.html", "inside"}}});
  auto ok = get(nginx.url("/hut/index.html"), "walker", "sécret");
  ASSERT_FALSE(ok->error()) << ok->error()->localizedDescription();
  EXPECT_EQ(ok->responseString(), "inside");
  EXPECT_EQ(ok->authenticationRealm(), "Hut");

  // The login accepted above must go first, because the check below expects an empty store: a
  // refused login may not be kept.
  clearStores();
  auto refused = get(nginx.url("/hut/index.html"), "walker", "wrong");
  // This request did not ask for the sheet, so the refusal ends it with an error while the 401
  // status stays readable.
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->code(), kNRAuthenticationErrorType);
  EXPECT_EQ(refused->responseStatusCode(), 401);
  EXPECT_TRUE(NRHTTPRequest::sessionCredentialsStore().empty());
  ASSERT_TRUE(nginx.waitForLog("access.log", "\"GET /hut/index.html HTTP/1.1\" 401"));

  // The sheet: wrong, then right.
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(nginx.url("/hut/index.html"));
  // No clearing is needed before this part, as the store was just found empty.
  request->setShouldPresentAuthenticationDialog(true);
  request->setDelegate(delegate);
  request->startAsynchronous();
  answerSheet(nullptr, "walker", "wrong");
  answerSheet(NRAuthenticationDialog::currentDialog(), "walker", "sécret");
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(request->responseString(), "inside");
}

TEST_F(NRHTTPRequestRealServerAuthTest, SquidWithBasicAndNTLMOverHTTPAndThroughCONNECT) {
  REQUIRE_SERVER(RealServer::Kind::Squid);
  HTTPTestServer plain;
  HTTPTestServer secure{HTTPTestServer::Options::withTLS()};
  plain.route("/a", HTTPTestResponse::text("plain origin"));
  secure.route("/a", HTTPTestResponse::text("secure origin"));
  platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());

  // The name is also the scheme the request must report. The helpers come with squid and accept a
  // login without checking its password, so this covers the exchange and not a refusal. A realm is
  // set for Basic alone, where it is checked below.
  struct Scheme {
    const char* name;
    std::string lines;
  } schemes[] = {
      {"Basic", "auth_param basic program " + RealServer::squidHelperDirectory() +
                    "/basic_fake_auth\nauth_param basic realm Trail proxy\n"},
      {"NTLM", "auth_param ntlm program " + RealServer::squidHelperDirectory() + "/ntlm_fake_auth\n"},
  };
  for (const auto& scheme : schemes) {
    SCOPED_TRACE(scheme.name);
    // Each scheme gets its own squid, so the proxy offers one scheme at a time and the request
    // cannot pick the other.
    RealServer squid(RealServer::Kind::Squid, {.config = scheme.lines + "acl login proxy_auth REQUIRED\n"
                                                                        "http_access allow login\n"});
    for (const HTTPTestServer* origin : {&plain, &secure}) {
      bool tls = origin == &secure;
      SCOPED_TRACE(tls ? "https through CONNECT" : "http");
      // Emptied for each origin, so the https round is challenged afresh; the retry count of 1 and
      // the single stored login below depend on it.
      clearStores();
      auto request = NRHTTPRequest::requestWithURL(origin->url("/a"));
      request->setProxyHost("127.0.0.1");
      request->setProxyPort(squid.port());
      // The NTLM user carries a domain in front: the escaped literal is FJELL\walker. Both forms
      // contain "walker", which the log check looks for.
      request->setProxyUsername(std::string(scheme.name) == "NTLM" ? "FJELL\\walker" : "walker");
      request->setProxyPassword("secret");
      run(request, std::make_shared<RecordingDelegate>());
      ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
      EXPECT_EQ(request->responseString(), tls ? "secure origin" : "plain origin");
      EXPECT_EQ(request->proxyAuthenticationScheme(), scheme.name);
      // Expected to be 1 for NTLM too, although its handshake takes more messages than Basic.
      EXPECT_EQ(request->proxyAuthenticationRetryCount(), 1);
      if (std::string(scheme.name) == "Basic") {
        EXPECT_EQ(request->proxyAuthenticationRealm(), "Trail proxy");
      }
      // The proxy's login never reaches the origin.
      ASSERT_FALSE(origin->requests().empty());
      EXPECT_FALSE(origin->requests().back().header("Proxy-Authorization"));
      ASSERT_EQ(NRHTTPRequest::sessionProxyCredentialsStore().size(), 1u);
    }
    EXPECT_TRUE(squid.waitForLog("access.log", "walker")) << squid.accessLog();
    if (std::string(scheme.name) != "Basic") continue;

    // A proxy login asked for on the sheet (the default for proxies).
    clearStores();
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = NRHTTPRequest::requestWithURL(secure.url("/a"));
    request->setProxyHost("127.0.0.1");
    request->setProxyPort(squid.port());
    // The secure origin came last in the loop above, so its tunnel could still be there to reuse,
    // and then no sheet would appear.
    request->setShouldAttemptPersistentConnection(false);  // an open tunnel is past the proxy's login
    request->setDelegate(delegate);
    request->startAsynchronous();
    // Also stops waiting when the request ends, so that a failure is reported with its status and
    // error instead of as a timeout.
    ASSERT_TRUE(waitFor([&] { return NRAuthenticationDialog::currentDialog() != nullptr || delegate->ended(); }));
    ASSERT_FALSE(delegate->ended()) << request->responseStatusCode() << " "
                                    << (request->error() ? request->error()->localizedDescription() : "");
    auto sheet = NRAuthenticationDialog::currentDialog();
    EXPECT_EQ(sheet->type(), NRAuthenticationDialog::kProxyLogin);
    // The warning applies although the target is https: the login goes to the proxy with CONNECT,
    // before TLS to the origin starts.
    EXPECT_EQ(sheet->tableViewTitleForFooterInSection(*sheet->tableView(), 0), "Password will be sent in the clear.");
    answerSheet(nullptr, "walker", "secret");
    ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
    EXPECT_EQ(request->responseString(), "secure origin");
  }
}
