// Logins end to end against real servers started on 127.0.0.1: nginx with
// Basic, lighttpd with Digest, squid as a proxy with Basic and NTLM over
// plain HTTP and through CONNECT for https.

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Digest.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/HTTPReadStream.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/RealServer.h"
#include "testsupport/Waiting.h"

using namespace platform;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;
using testsupport::RealServer;

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test body; inside a helper it would end only the helper, and the test would run on.
#define REQUIRE_SERVER(kind)                                            \
  do {                                                                  \
    if (auto why = RealServer::unavailable(kind)) GTEST_SKIP() << *why; \
  } while (0)

struct Answer {
  int status = 0;
  std::shared_ptr<const HTTPMessage> header;
  std::string body;
  ErrorPtr error;
};

// Sends one request and turns the main run loop until the stream ends or fails, so callers get a
// finished answer from an asynchronous stream.
Answer fetch(const HTTPMessage& message, std::optional<HTTPReadStream::Proxy> proxy = std::nullopt) {
  auto stream = HTTPReadStream::create(message);
  // NTLM logs in a connection rather than a single request, so its handshake needs the connection
  // kept open between messages.
  stream->setAttemptPersistentConnection(true);
  stream->setProxy(proxy);
  Answer a;
  bool done = false;
  stream->setClient(
      HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
      [&](HTTPReadStream& s, unsigned event) {
        if (event == HTTPReadStream::kHasBytesAvailable) a.body += s.readAvailable().view();
        if (event == HTTPReadStream::kErrorOccurred) a.error = s.error();
        if (event != HTTPReadStream::kHasBytesAvailable) done = true;
      });
  stream->scheduleInRunLoop(RunLoop::main());
  stream->open();
  // ASSERT_TRUE cannot be used in a function that returns a value. After a timeout the failure is
  // recorded and whatever has arrived is still returned.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return done; }, waiting::kTimeout));
  a.header = stream->responseHeader();
  if (a.header) a.status = a.header->responseStatusCode();
  return a;
}

HTTPMessage get(const URL& url) { return *HTTPMessage::createRequest("GET", url); }

Dictionary login(const char* user, const char* password, const char* domain = "") {
  return Dictionary{{std::string(kHTTPAuthenticationUsername), Value(user)},
                    {std::string(kHTTPAuthenticationPassword), Value(password)},
                    {std::string(kHTTPAuthenticationAccountDomain), Value(domain)}};
}

// Asks without a login, answers the challenge with `credentials`, and asks again.
struct Exchange {
  Answer challenge;
  // Stays null when the first answer has no header or nothing can be made from its challenge;
  // answer then keeps status 0. Check it before use.
  std::shared_ptr<HTTPAuthentication> auth;
  Answer answer;
};
Exchange loginExchange(const URL& url, const Dictionary& credentials,
                       std::optional<HTTPReadStream::Proxy> proxy = std::nullopt) {
  Exchange e;
  e.challenge = fetch(get(url), proxy);
  if (!e.challenge.header) return e;
  e.auth = HTTPAuthentication::create(*e.challenge.header);
  if (!e.auth) return e;
  auto message = get(url);
  ErrorPtr error;
  EXPECT_TRUE(e.auth->applyCredentials(message, credentials, &error)) << (error ? error->description() : "");
  // auth is not handed this answer, yet the tests read isValid() for the verdict on the login, so
  // this fetch has to finish first.
  e.answer = fetch(message, proxy);
  return e;
}

// An http and an https origin, and squid in front of them with a login scheme.
struct ProxiedOrigins {
  HTTPTestServer plain;
  HTTPTestServer secure{HTTPTestServer::Options::withTLS()};
  RealServer squid;
  // Declared after squid because members are initialized in this order and the proxy address needs
  // squid.port(). The tests also unpack the members by position, so reordering them would change
  // what those names refer to.
  HTTPReadStream::Proxy proxy;

  // authLines is placed directly in front of the acl line, so it must end with a line break.
  explicit ProxiedOrigins(const std::string& authLines)
      : squid(RealServer::Kind::Squid, {.config = authLines + "acl login proxy_auth REQUIRED\n"
                                                              "http_access allow login\n"}),
        proxy{HTTPReadStream::ProxyType::HTTP, "127.0.0.1", squid.port()} {
    plain.route("/a", HTTPTestResponse::text("plain origin"));
    secure.route("/a", HTTPTestResponse::text("secure origin"));
    // The CA file is a static setting, not one per stream. It has to be in place before the first
    // https fetch, and the destructor sets it again so that this CA does not stay for later tests.
    HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
  }
  ~ProxiedOrigins() { HTTPReadStream::setDefaultCAFile(""); }
};

}  // namespace

TEST(RealServerAuthentication, NginxBasic) {
  REQUIRE_SERVER(RealServer::Kind::Nginx);
  // The password holds a non-ASCII letter. Basic carries it as base64 of its bytes, so the login
  // passes only if the client sends the same UTF-8 bytes as the users file holds.
  RealServer nginx(RealServer::Kind::Nginx,
                   {.config = R"(location /hut/ { auth_basic "Hut"; auth_basic_user_file ${PREFIX}/users; })",
                    .files = {{"users", "walker:{PLAIN}sécret\n"}, {"html/hut/index.html", "inside"}}});

  auto ok = loginExchange(nginx.url("/hut/index.html"), login("walker", "sécret"));
  EXPECT_EQ(ok.challenge.status, 401);
  ASSERT_TRUE(ok.auth);
  EXPECT_EQ(ok.auth->method(), "Basic");
  EXPECT_EQ(ok.auth->realm(), "Hut");
  EXPECT_EQ(ok.answer.status, 200);
  EXPECT_EQ(ok.answer.body, "inside");
  EXPECT_TRUE(ok.auth->isValid());

  auto refused = loginExchange(nginx.url("/hut/index.html"), login("walker", "wrong"));
  EXPECT_EQ(refused.answer.status, 401);
  ErrorPtr error;
  EXPECT_FALSE(refused.auth->isValid(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kHTTPStreamErrorDomain);
  EXPECT_EQ(error->code(), kHTTPAuthenticationBadPassword);
  EXPECT_TRUE(nginx.waitForLog("access.log", "\"GET /hut/index.html HTTP/1.1\" 401"));
}

TEST(RealServerAuthentication, LighttpdDigest) {
  REQUIRE_SERVER(RealServer::Kind::Lighttpd);
  // htdigest lines: user:realm:H(user:realm:password), MD5 for one realm and SHA-256 for the other.
  std::string md5Line = "walker:Hut:" + hexString(md5(std::string_view("walker:Hut:secret")));
  // The realm is part of the hash, so the same user and password give different entries for Hut
  // and Cabin, and one file can serve both paths.
  std::string shaLine = "walker:Cabin:" + hexString(sha256(std::string_view("walker:Cabin:secret")));
  RealServer lighttpd(RealServer::Kind::Lighttpd, {.config = R"(auth.backend = "htdigest"
auth.backend.htdigest.userfile = "${PREFIX}/users"
auth.require = ( "/md5/" => ( "method" => "digest", "realm" => "Hut", "require" => "valid-user" ),
                 "/sha/" => ( "method" => "digest", "realm" => "Cabin", "algorithm" => "SHA-256",
                              "require" => "valid-user" ) )
)",
                                                   .files = {{"users", md5Line + "\n" + shaLine + "\n"},
                                                             {"html/md5/a.txt", "md5 inside"},
                                                             {"html/sha/a.txt", "sha inside"}}});

  for (const char* path : {"/md5/a.txt", "/sha/a.txt"}) {
    SCOPED_TRACE(path);
    auto ok = loginExchange(lighttpd.url(path), login("walker", "secret"));
    EXPECT_EQ(ok.challenge.status, 401);
    ASSERT_TRUE(ok.auth);
    EXPECT_EQ(ok.auth->method(), "Digest");
    EXPECT_EQ(ok.answer.status, 200);
    // path[1] is the letter after the slash: 'm' in /md5/a.txt expects "md5 inside", 's' in
    // /sha/a.txt expects "sha inside".
    EXPECT_EQ(ok.answer.body, std::string(path[1] == 'm' ? "md5" : "sha") + " inside");
    // The same object again: the next nonce count.
    auto again = get(lighttpd.url(path));
    ASSERT_TRUE(ok.auth->applyCredentials(again, login("walker", "secret")));
    // loginExchange() used count 1 with this nonce, so this is 2, written as eight hex digits. A
    // server may refuse a count it has already seen, so a reused nonce must count up.
    EXPECT_NE(again.headerField("Authorization")->find("nc=00000002"), std::string::npos);
    EXPECT_EQ(fetch(again).status, 200);
    if (path[1] == 's') continue;  // lighttpd holds each refusal back a second: one is enough

    auto refused = loginExchange(lighttpd.url(path), login("walker", "wrong"));
    EXPECT_EQ(refused.answer.status, 401);
    ErrorPtr error;
    EXPECT_FALSE(refused.auth->isValid(&error));
    EXPECT_EQ(error->code(), kHTTPAuthenticationBadPassword);
  }
}

TEST(RealServerAuthentication, SquidBasicOverHTTPAndThroughCONNECT) {
  REQUIRE_SERVER(RealServer::Kind::Squid);
  ProxiedOrigins setup("auth_param basic program " + RealServer::squidHelperDirectory() +
                       "/basic_fake_auth\n"
                       "auth_param basic realm Trail proxy\n");
  auto& [plain, secure, squid, proxy] = setup;

  for (const HTTPTestServer* origin : {&plain, &secure}) {
    // The origin's address tells the cases apart: https goes through a CONNECT tunnel, while squid
    // forwards http as a plain request.
    bool tls = origin == &secure;
    SCOPED_TRACE(tls ? "https through CONNECT" : "http");
    auto e = loginExchange(origin->url("/a"), login("walker", "secret"), proxy);
    // The 407 reaches the caller, also when it answers the CONNECT.
    EXPECT_FALSE(e.challenge.error);
    EXPECT_EQ(e.challenge.status, 407);
    ASSERT_TRUE(e.auth);
    // A 407 asks for a login to the proxy, a 401 for one to the origin; the credentials belong in
    // Proxy-Authorization for the first and in Authorization for the second.
    EXPECT_TRUE(e.auth->isProxy());
    EXPECT_EQ(e.auth->method(), "Basic");
    EXPECT_EQ(e.auth->realm(), "Trail proxy");
    EXPECT_FALSE(e.answer.error);
    EXPECT_EQ(e.answer.status, 200);
    EXPECT_EQ(e.answer.body, tls ? "secure origin" : "plain origin");
    // The proxy's login never reaches the origin through the tunnel.
    ASSERT_FALSE(origin->requests().empty());
    // The request without a login is stopped at squid, so the last one seen here was sent with it.
    // For plain http squid receives the header itself and has to drop it before forwarding.
    EXPECT_FALSE(origin->requests().back().header("Proxy-Authorization"));
  }
  // (A tunnel is logged when it closes; the plain request at once.)
  EXPECT_TRUE(squid.waitForLog("access.log", "GET http://127.0.0.1:" + std::to_string(plain.port()) + "/a walker"))
      << squid.accessLog();
}

TEST(RealServerAuthentication, SquidNTLMOnOneConnection) {
  REQUIRE_SERVER(RealServer::Kind::Squid);
  ProxiedOrigins setup("auth_param ntlm program " + RealServer::squidHelperDirectory() + "/ntlm_fake_auth\n");
  auto& [plain, secure, squid, proxy] = setup;

  for (const HTTPTestServer* origin : {&plain, &secure}) {
    bool tls = origin == &secure;
    SCOPED_TRACE(tls ? "https through CONNECT" : "http");
    // NTLM identifies a user by domain and name together, hence the third argument, which the
    // Basic and Digest tests leave out.
    auto e = loginExchange(origin->url("/a"), login("walker", "secret", "FJELL"), proxy);
    EXPECT_EQ(e.challenge.status, 407);
    ASSERT_TRUE(e.auth);
    EXPECT_EQ(e.auth->method(), "NTLM");
    EXPECT_TRUE(e.auth->requiresAccountDomain());
    EXPECT_FALSE(e.answer.error);
    // Only the final answer reaches the caller, not the handshake's 407.
    EXPECT_EQ(e.answer.status, 200);
    EXPECT_EQ(e.answer.body, tls ? "secure origin" : "plain origin");
    // The 407 within the handshake is a step and not a refusal, so the login still counts as valid
    // once the final answer is in.
    EXPECT_TRUE(e.auth->isValid());
  }
  EXPECT_TRUE(squid.waitForLog("access.log", "walker"));
}
