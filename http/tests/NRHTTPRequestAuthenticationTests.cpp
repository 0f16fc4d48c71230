// Logins on the loopback test server: where a request finds its login, the
// session stores, answering 401 challenges (Basic, Digest with a stale
// nonce), asking the delegate, failures with their codes and messages, the
// credential storage, and clearing the session.

#include <gtest/gtest.h>

#include <atomic>

#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/crypto/Base64.h"
#include "platform/net/HTTPAuthentication.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using platform::HTTPAuthentication;
using platform::HTTPMessage;
using platform::URL;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + platform::base64Encode(platform::Data::fromString(user + ":" + password));
}

/// Answers 200 to the login, else 401 with a Basic challenge.
HTTPTestServer::Handler basicGate(std::string user, std::string password, std::string realm = "Hut") {
  return [=](const HTTPTestRequest& r) {
    if (r.header("Authorization") == basic(user, password)) return HTTPTestResponse::text("inside");
    return HTTPTestResponse::text("who?", "text/plain", 401)
        .header("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  };
}

/// The object a 401 (or 407) with these challenges makes.
platform::HTTPAuthenticationPtr authenticationFor(const std::string& challenge, int status = 401) {
  auto m = HTTPMessage::createResponse(status, "Unauthorized");
  m->setHeaderField(status == 401 ? "WWW-Authenticate" : "Proxy-Authenticate", challenge);
  return HTTPAuthentication::create(*m);
}

std::optional<std::string> field(const NRCredentials& c, std::string_view key) {
  if (!c) return std::nullopt;
  const std::string* s = (*c)[key].asString();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

NRCredentials login(const std::string& user, const std::string& password) {
  return std::make_shared<const platform::Dictionary>(
      platform::Dictionary{{std::string(platform::kHTTPAuthenticationUsername), platform::Value(user)},
                           {std::string(platform::kHTTPAuthenticationPassword), platform::Value(password)}});
}

/// Reaches the request's look-ups.
struct LookupRequest : NRHTTPRequest {
  using NRHTTPRequest::findCredentials;
  using NRHTTPRequest::findProxyCredentials;
  using NRHTTPRequest::findSessionAuthenticationCredentials;
  using NRHTTPRequest::NRHTTPRequest;
  using NRHTTPRequest::setProxyAuthentication;
  using NRHTTPRequest::setRequestAuthentication;
};

/// Answers each question for a login from its list, then cancels.
class LoginDelegate : public RecordingDelegate {
 public:
  std::vector<std::pair<std::string, std::string>> answers;
  size_t asked = 0;

  bool implements(Callback c) const override {
    return c == Callback::AuthenticationNeeded || c == Callback::ProxyAuthenticationNeeded ||
           RecordingDelegate::implements(c);
  }
  void authenticationNeededForRequest(NRHTTPRequest& r) override {
    note("asked");
    if (asked < answers.size()) {
      r.setUsername(answers[asked].first);
      r.setPassword(answers[asked].second);
      ++asked;
      r.retryUsingSuppliedCredentials();
    } else {
      ++asked;
      r.cancelAuthentication();
    }
  }
};

void clearStores() {
  NRHTTPRequest::clearSession();
  for (const auto& e : NRHTTPRequest::sessionProxyCredentialsStore())
    NRHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(e.credentials);
}

class NRHTTPRequestAuthenticationTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    clearStores();
  }
  void TearDown() override {
    clearStores();
    nrtest::RequestTest::TearDown();
  }

  size_t requestsWithLogin() const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.header("Authorization") ? 1 : 0;
    return n;
  }

  HTTPTestServer server;
};

}  // namespace

TEST_F(NRHTTPRequestAuthenticationTest, WhereARequestFindsItsLogin) {
  auto hut = *URL::parse("http://hytte.example/a");
  NRHTTPRequest::saveCredentials(
      platform::URLCredential("keeper", "kept", platform::URLCredentialPersistence::Permanent), "hytte.example", 0,
      "http", std::string("Hut"));
  using Login = std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>;
  struct Case {
    const char* name;
    std::string url;
    Login mainRequest, own;
    bool keychain;
    std::string scheme;  // of the challenge
    std::string domain;  // the request's domain property
    std::optional<std::string> user, password, accountDomain;
  } cases[] = {
      {"the URL's",
       "http://walker:secret@hytte.example/a",
       {},
       Login({"skier", "snow"}),
       false,
       "Basic",
       "",
       "walker",
       "secret",
       ""},
      {"a URL without password",
       "http://walker@hytte.example/a",
       {},
       Login({"skier", "snow"}),
       false,
       "Basic",
       "",
       "skier",
       "snow",
       ""},
      {"the main request's", hut.absoluteString(), Login({"walker", "m"}), Login({"skier", "s"}), false, "Basic", "",
       "walker", "m", ""},
      {"half a main login", hut.absoluteString(), Login({"walker", std::nullopt}), Login({"skier", "s"}), false,
       "Basic", "", "skier", "s", ""},
      {"the request's own", hut.absoluteString(), {}, Login({"skier", "s"}), false, "Basic", "", "skier", "s", ""},
      {"an empty password is one", hut.absoluteString(), {}, Login({"skier", ""}), false, "Basic", "", "skier", "", ""},
      {"a user without password",
       hut.absoluteString(),
       {},
       Login({"skier", std::nullopt}),
       false,
       "Basic",
       "",
       {},
       {},
       {}},
      {"stored, not asked for", hut.absoluteString(), {}, {}, false, "Basic", "", {}, {}, {}},
      {"stored", hut.absoluteString(), {}, {}, true, "Basic", "", "keeper", "kept", ""},
      {"NTLM splits DOMAIN\\user",
       hut.absoluteString(),
       {},
       Login({"FJELL\\walker", "s"}),
       false,
       "NTLM",
       "",
       "walker",
       "s",
       "FJELL"},
      {"NTLM with a domain given",
       hut.absoluteString(),
       {},
       Login({"FJELL\\walker", "s"}),
       false,
       "NTLM",
       "DAL",
       "FJELL\\walker",
       "s",
       "DAL"},
      {"NTLM, two backslashes",
       hut.absoluteString(),
       {},
       Login({"A\\B\\walker", "s"}),
       false,
       "NTLM",
       "",
       "A\\B\\walker",
       "s",
       ""},
      {"Basic keeps the backslash",
       hut.absoluteString(),
       {},
       Login({"FJELL\\walker", "s"}),
       false,
       "Basic",
       "",
       "FJELL\\walker",
       "s",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_shared<LookupRequest>(URL::parse(c.url));
    request->setAuthenticationRealm(std::string("Hut"));
    request->setUseKeychainPersistence(c.keychain);
    request->setDomain(c.domain);
    if (c.own) {
      request->setUsername(c.own->first);
      request->setPassword(c.own->second);
    }
    std::shared_ptr<NRHTTPRequest> mainRequest;
    if (c.mainRequest) {
      mainRequest = NRHTTPRequest::requestWithURL(URL::parse(c.url));
      mainRequest->setUsername(c.mainRequest->first);
      mainRequest->setPassword(c.mainRequest->second);
      request->setMainRequest(mainRequest);
    }
    request->setRequestAuthentication(authenticationFor(c.scheme == "NTLM" ? "NTLM" : c.scheme + " realm=\"Hut\""));
    NRCredentials found = request->findCredentials();
    EXPECT_EQ(field(found, platform::kHTTPAuthenticationUsername), c.user);
    EXPECT_EQ(field(found, platform::kHTTPAuthenticationPassword), c.password);
    EXPECT_EQ(field(found, platform::kHTTPAuthenticationAccountDomain), c.accountDomain);
  }

  // A proxy: its own login, else the server login for NTLM, else the stored
  // one (whether or not the request keeps logins).
  auto proxied = std::make_shared<LookupRequest>(hut);
  proxied->setProxyHost("127.0.0.1");
  proxied->setProxyPort(3128);
  proxied->setUsername("FJELL\\walker");
  proxied->setPassword("s");
  proxied->setProxyAuthentication(authenticationFor("Basic realm=\"Gate\"", 407));
  proxied->setProxyAuthenticationScheme("Basic");
  EXPECT_FALSE(proxied->findProxyCredentials());
  NRHTTPRequest::saveCredentials(platform::URLCredential("porter", "p", platform::URLCredentialPersistence::Permanent),
                                 "127.0.0.1", 3128, std::string("Gate"));
  proxied->setProxyAuthenticationRealm(std::string("Gate"));
  EXPECT_EQ(field(proxied->findProxyCredentials(), platform::kHTTPAuthenticationUsername), "porter");
  proxied->setProxyAuthentication(authenticationFor("NTLM", 407));
  proxied->setProxyAuthenticationScheme("NTLM");
  NRCredentials ntlm = proxied->findProxyCredentials();
  EXPECT_EQ(field(ntlm, platform::kHTTPAuthenticationUsername), "walker");
  EXPECT_EQ(field(ntlm, platform::kHTTPAuthenticationAccountDomain), "FJELL");
}

TEST_F(NRHTTPRequestAuthenticationTest, SessionStoreLookupAndIdentity) {
  auto entry = [](const char* url, NRCredentials c, std::optional<std::string> realm) {
    NRSessionCredentials e;
    e.credentials = std::move(c);
    e.url = URL::parse(url);
    e.authenticationScheme = "Basic";
    e.authenticationRealm = std::move(realm);
    return e;
  };
  auto a = login("a", "1"), b = login("b", "2"), c = login("c", "3"), d = login("d", "4");
  NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(entry("http://hytte.example/a", a, "Hut"));
  NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(entry("http://hytte.example/b", b, std::nullopt));
  NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(entry("https://hytte.example/a", c, "Hut"));
  NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(entry("http://hytte.example:8080/a", d, "Hut"));
  struct Case {
    const char* url;
    std::optional<std::string> realm;
    std::optional<std::pair<std::string, std::string>> own;
    NRCredentials expected;
  } cases[] = {
      {"http://hytte.example/a", {}, {}, a},           {"http://hytte.example/b", {}, {}, b},
      {"http://hytte.example/c", {}, {}, a},           {"https://hytte.example/c", {}, {}, c},
      {"http://hytte.example:8080/c", {}, {}, d},      {"http://hytte.example/c", "Cabin", {}, b},
      {"http://hytte.example/a", {}, {{"b", "2"}}, b}, {"http://other.example/a", {}, {}, nullptr},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    auto request = std::make_shared<LookupRequest>(URL::parse(cs.url));
    request->setAuthenticationRealm(cs.realm);
    if (cs.own) {
      request->setUsername(cs.own->first);
      request->setPassword(cs.own->second);
    }
    auto found = request->findSessionAuthenticationCredentials();
    EXPECT_EQ(found ? found->credentials : nullptr, cs.expected);
  }

  // Entries are told apart by the login object, not by equal contents.
  NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(entry("http://hytte.example/z", a, std::nullopt));
  EXPECT_EQ(NRHTTPRequest::sessionCredentialsStore().size(), 4u);
  auto equal = login("a", "1");
  NRHTTPRequest::storeAuthenticationCredentialsInSessionStore(entry("http://hytte.example/a", equal, std::nullopt));
  EXPECT_EQ(NRHTTPRequest::sessionCredentialsStore().size(), 5u);
  NRHTTPRequest::removeAuthenticationCredentialsFromSessionStore(equal);
  auto store = NRHTTPRequest::sessionCredentialsStore();
  ASSERT_EQ(store.size(), 4u);
  EXPECT_EQ(store.back().credentials, a);  // moved to the end by its second storing
  EXPECT_EQ(store.back().url, URL::parse("http://hytte.example/z"));

  // clearSession forgets the server logins; proxy logins stay.
  NRSessionCredentials proxyEntry;
  proxyEntry.credentials = login("porter", "p");
  proxyEntry.host = "127.0.0.1";
  proxyEntry.port = 3128;
  NRHTTPRequest::storeProxyAuthenticationCredentialsInSessionStore(proxyEntry);
  NRHTTPRequest::clearSession();
  EXPECT_TRUE(NRHTTPRequest::sessionCredentialsStore().empty());
  EXPECT_EQ(NRHTTPRequest::sessionProxyCredentialsStore().size(), 1u);
}

TEST_F(NRHTTPRequestAuthenticationTest, AChallengeAnsweredOnceIsAnsweredBeforehandAfterwards) {
  server.route("/hut", basicGate("walker", "secret"));
  auto first = NRHTTPRequest::requestWithURL(server.url("/hut"));
  first->setUsername("walker");
  first->setPassword("secret");
  run(first, std::make_shared<RecordingDelegate>());
  ASSERT_FALSE(first->error()) << first->error()->localizedDescription();
  EXPECT_EQ(first->responseString(), "inside");
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_FALSE(server.requests()[0].header("Authorization"));  // nothing before the challenge
  EXPECT_EQ(first->authenticationScheme(), "Basic");
  EXPECT_EQ(first->authenticationRealm(), "Hut");
  EXPECT_EQ(first->authenticationRetryCount(), 1);
  EXPECT_EQ(field(first->requestCredentials(), platform::kHTTPAuthenticationUsername), "walker");

  // The same URL and login again: sent with the first request, from the session.
  auto second = NRHTTPRequest::requestWithURL(server.url("/hut"));
  second->setUsername("walker");
  second->setPassword("secret");
  run(second, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(second->responseString(), "inside");
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(server.requests()[2].header("Authorization"), basic("walker", "secret"));

  // Without a login of its own the session login is used too; without the
  // session (cleared) nothing is sent, and the challenge ends the request.
  auto third = NRHTTPRequest::requestWithURL(server.url("/hut"));
  run(third, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(third->responseString(), "inside");
  NRHTTPRequest::clearSession();
  auto fourth = NRHTTPRequest::requestWithURL(server.url("/hut"));
  run(fourth, std::make_shared<RecordingDelegate>());
  ASSERT_TRUE(fourth->error());
  EXPECT_EQ(fourth->error()->code(), kNRAuthenticationErrorType);
  EXPECT_EQ(fourth->error()->localizedDescription(), "Authentication needed");
  EXPECT_EQ(fourth->responseStatusCode(), 401);
}

TEST_F(NRHTTPRequestAuthenticationTest, ABasicLoginSentBeforeAnyChallengeIsRemembered) {
  server.route("/hut", basicGate("walker", "secret"));
  for (int i = 0; i < 3; ++i) {
    auto request = NRHTTPRequest::requestWithURL(server.url("/hut"));
    request->addBasicAuthenticationHeaderWithUsername("walker", "secret");
    request->setUsername("walker");
    request->setPassword("secret");
    EXPECT_EQ(request->authenticationScheme(), "Basic");
    run(request, std::make_shared<RecordingDelegate>());
    EXPECT_EQ(request->responseString(), "inside");
  }
  EXPECT_EQ(server.requestCount(), 3u);
  auto store = NRHTTPRequest::sessionCredentialsStore();
  ASSERT_EQ(store.size(), 1u);  // once, however often it is sent
  EXPECT_FALSE(store[0].authentication);
  EXPECT_EQ(store[0].authenticationScheme, "Basic");
  EXPECT_EQ(store[0].url, server.url("/hut"));
  // ... and sent before the challenge by a request that has no login.
  auto bare = NRHTTPRequest::requestWithURL(server.url("/hut"));
  run(bare, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(bare->responseString(), "inside");
  EXPECT_EQ(server.requestCount(), 4u);

  // With the header off before challenges, the login waits for the challenge.
  NRHTTPRequest::clearSession();
  auto polite = NRHTTPRequest::requestWithURL(server.url("/hut"));
  polite->setShouldPresentCredentialsBeforeChallenge(false);
  polite->setUsername("walker");
  polite->setPassword("secret");
  polite->setAuthenticationScheme("Basic");
  run(polite, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(polite->responseString(), "inside");
  EXPECT_EQ(server.requestCount(), 6u);
}

TEST_F(NRHTTPRequestAuthenticationTest, ChallengesThatCannotBeAnswered) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    long code;
    std::string message;
  } cases[] = {
      {"no challenge", {}, 7, "Failed to get authentication object from response headers"},
      {"unreadable challenge",
       {{"WWW-Authenticate", "=,=\"unterminated"}},
       7,
       "Failed to get authentication object from response headers"},
      {"a challenge for the proxy",
       {{"Proxy-Authenticate", "Basic realm=\"x\""}},
       7,
       "Failed to get authentication object from response headers"},
      {"only schemes we do not know",
       {{"WWW-Authenticate", "Negotiate, Bearer realm=\"x\""}},
       3,
       "Authentication needed"},
      {"Digest without a nonce", {{"WWW-Authenticate", "Digest realm=\"x\""}}, 3, "Authentication needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestResponse answer = HTTPTestResponse::text("no", "text/plain", 401);
    for (const auto& [n, v] : c.headers) answer.header(n, v);
    server.route("/gate", answer);
    size_t before = server.requestCount();
    auto request = NRHTTPRequest::requestWithURL(server.url("/gate"));
    request->setUsername("walker");
    request->setPassword("secret");
    run(request, std::make_shared<LoginDelegate>());
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), c.code);
    EXPECT_EQ(request->error()->localizedDescription(), c.message);
    EXPECT_EQ(server.requestCount() - before, 1u);  // no login went out
  }
  EXPECT_EQ(requestsWithLogin(), 0u);
}

TEST_F(NRHTTPRequestAuthenticationTest, TheDelegateIsAskedAgainAfterARefusedPassword) {
  server.route("/hut", basicGate("walker", "secret"));
  auto delegate = std::make_shared<LoginDelegate>();
  delegate->answers = {{"walker", "wrong"}, {"walker", "secret"}};
  auto request = NRHTTPRequest::requestWithURL(server.url("/hut"));
  run(request, delegate);
  ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
  EXPECT_EQ(delegate->count("asked"), 2u);
  EXPECT_EQ(request->responseString(), "inside");
  EXPECT_EQ(server.requestCount(), 3u);
  // The refused login is not kept; the right one is.
  auto store = NRHTTPRequest::sessionCredentialsStore();
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(field(store[0].credentials, platform::kHTTPAuthenticationPassword), "secret");

  // A delegate that cancels: code 3. A block stands in for a delegate without the method.
  clearStores();
  auto gives = std::make_shared<LoginDelegate>();
  auto cancelled = NRHTTPRequest::requestWithURL(server.url("/hut"));
  run(cancelled, gives);
  EXPECT_EQ(gives->count("asked"), 1u);
  EXPECT_EQ(cancelled->error()->code(), kNRAuthenticationErrorType);

  bool blockAsked = false;
  auto withBlock = NRHTTPRequest::requestWithURL(server.url("/hut"));
  withBlock->setAuthenticationNeededBlock([&] {
    blockAsked = true;
    withBlock->setUsername("walker");
    withBlock->setPassword("secret");
    withBlock->retryUsingSuppliedCredentials();
  });
  run(withBlock, std::make_shared<RecordingDelegate>());
  EXPECT_TRUE(blockAsked);
  EXPECT_EQ(withBlock->responseString(), "inside");
  withBlock->setAuthenticationNeededBlock(nullptr);
}

TEST_F(NRHTTPRequestAuthenticationTest, SynchronousRequestsNeverAskAndWaitingRequestsCanBeCancelled) {
  server.route("/hut", basicGate("walker", "secret"));
  auto delegate = std::make_shared<LoginDelegate>();
  delegate->answers = {{"walker", "secret"}};
  auto sync = NRHTTPRequest::requestWithURL(server.url("/hut"));
  sync->setDelegate(delegate);
  sync->setShouldPresentAuthenticationDialog(true);
  sync->startSynchronous();
  nrtest::drainMainLoop();
  EXPECT_EQ(delegate->count("asked"), 0u);
  EXPECT_EQ(sync->error()->code(), kNRAuthenticationErrorType);

  // Asked, and cancelled before it answers: one failure, code 4.
  struct Silent : RecordingDelegate {
    bool implements(Callback c) const override {
      return c == Callback::AuthenticationNeeded || RecordingDelegate::implements(c);
    }
    void authenticationNeededForRequest(NRHTTPRequest&) override { note("asked"); }
  };
  auto silent = std::make_shared<Silent>();
  auto waiting = NRHTTPRequest::requestWithURL(server.url("/hut"));
  waiting->setDelegate(silent);
  waiting->startAsynchronous();
  ASSERT_TRUE(waitFor([&] { return silent->count("asked") == 1; }));
  waiting->cancel();
  ASSERT_TRUE(waitFor([&] { return silent->ended(); }));
  waiting->retryUsingSuppliedCredentials();  // too late: nothing happens
  nrtest::drainMainLoop();
  EXPECT_EQ(waiting->error()->code(), kNRRequestCancelledErrorType);
  EXPECT_EQ(silent->count("failed"), 1u);
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(NRHTTPRequestAuthenticationTest, AStaleDigestNonceIsRenewedWithoutAskingAgain) {
  // The server takes nonce "n2" only, calling "n1" stale; with `alwaysStale`
  // it calls every nonce stale.
  struct Counters {
    std::atomic<bool> alwaysStale{false};
    std::atomic<int> nonces{0};
  };
  auto counters = std::make_shared<Counters>();
  std::atomic<bool>& alwaysStale = counters->alwaysStale;
  server.route("/digest", [counters](const HTTPTestRequest& r) {
    bool alwaysStale = counters->alwaysStale;
    auto challenge = [&](bool stale) {
      return HTTPTestResponse::text("no", "text/plain", 401)
          .header("WWW-Authenticate", "Digest realm=\"Hut\", qop=\"auth\", nonce=\"n" +
                                          std::to_string(++counters->nonces) + "\"" + (stale ? ", stale=true" : ""));
    };
    auto header = r.header("Authorization");
    if (!header) return challenge(false);
    auto answers = platform::AuthenticationChallenge::parse(*header);
    if (answers.empty() || !answers[0].parameter("nonce")) return challenge(false);
    const auto& a = answers[0];
    if (alwaysStale || *a.parameter("nonce") != "n2") return challenge(true);
    // The answer must be right for n2.
    platform::AuthenticationChallenge c =
        platform::AuthenticationChallenge::parse("Digest realm=\"Hut\", qop=\"auth\", nonce=\"n2\"")[0];
    platform::DigestAnswer expected{
        "GET",    *a.parameter("uri"),    "walker",
        "secret", *a.parameter("cnonce"), static_cast<unsigned>(std::stoul(*a.parameter("nc"), nullptr, 16))};
    auto right = platform::digestAuthorization(c, expected);
    auto rightParts = platform::AuthenticationChallenge::parse(*right);
    if (*rightParts[0].parameter("response") != *a.parameter("response")) return challenge(false);
    return HTTPTestResponse::text("inside");
  });
  auto delegate = std::make_shared<LoginDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/digest"));
  request->setUsername("walker");
  request->setPassword("secret");
  run(request, delegate);
  ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
  EXPECT_EQ(request->responseString(), "inside");
  EXPECT_EQ(request->authenticationScheme(), "Digest");
  EXPECT_EQ(delegate->count("asked"), 0u);
  EXPECT_EQ(server.requestCount(), 3u);

  // A server that calls every nonce stale does not keep the request going round.
  clearStores();
  alwaysStale = true;
  size_t before = server.requestCount();
  auto endless = NRHTTPRequest::requestWithURL(server.url("/digest"));
  endless->setUsername("walker");
  endless->setPassword("secret");
  run(endless, std::make_shared<LoginDelegate>());
  ASSERT_TRUE(endless->error());
  EXPECT_EQ(endless->error()->code(), kNRAuthenticationErrorType);
  EXPECT_LE(server.requestCount() - before, 8u);
}

TEST_F(NRHTTPRequestAuthenticationTest, LoginsKeptInTheCredentialStorage) {
  server.route("/hut", basicGate("walker", "secret"));
  auto request = NRHTTPRequest::requestWithURL(server.url("/hut"));
  request->setUseKeychainPersistence(true);
  request->setUsername("walker");
  request->setPassword("secret");
  run(request, std::make_shared<RecordingDelegate>());
  ASSERT_EQ(request->responseString(), "inside");
  auto saved = NRHTTPRequest::savedCredentialsForHost("127.0.0.1", server.port(), "http", std::string("Hut"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->user(), "walker");
  EXPECT_EQ(saved->persistence(), platform::URLCredentialPersistence::Permanent);

  // A later request (session cleared) finds it there, but only when it keeps logins.
  NRHTTPRequest::clearSession();
  for (bool keychain : {false, true}) {
    auto later = NRHTTPRequest::requestWithURL(server.url("/hut"));
    later->setUseKeychainPersistence(keychain);
    run(later, std::make_shared<RecordingDelegate>());
    EXPECT_EQ(later->error() == nullptr, keychain);
    NRHTTPRequest::clearSession();
  }

  NRHTTPRequest::removeCredentialsForHost("127.0.0.1", server.port(), "http", std::string("Hut"));
  EXPECT_FALSE(NRHTTPRequest::savedCredentialsForHost("127.0.0.1", server.port(), "http", std::string("Hut")));
  NRHTTPRequest::removeCredentialsForHost("127.0.0.1", server.port(), "http", std::string("Hut"));  // none: harmless

  NRHTTPRequest::saveCredentials(platform::URLCredential("porter", "p", platform::URLCredentialPersistence::Permanent),
                                 "127.0.0.1", 3128, std::string("Gate"));
  EXPECT_EQ(NRHTTPRequest::savedCredentialsForProxy("127.0.0.1", 3128, "ignored", std::string("Gate"))->user(),
            "porter");
  NRHTTPRequest::removeCredentialsForProxy("127.0.0.1", 3128, std::string("Gate"));
  EXPECT_FALSE(NRHTTPRequest::savedCredentialsForProxy("127.0.0.1", 3128, "", std::string("Gate")));
}

TEST_F(NRHTTPRequestAuthenticationTest, Base64OfData) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"walker:sécret", "d2Fsa2VyOnPDqWNyZXQ="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(NRHTTPRequest::base64forData(platform::Data::fromString(c.in)), c.out);
}
