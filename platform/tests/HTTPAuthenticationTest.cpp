#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/crypto/Digest.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/URLCredentialStorage.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

std::shared_ptr<HTTPMessage> response(int status, std::initializer_list<std::pair<const char*, const char*>> fields) {
  auto r = HTTPMessage::createResponse(status, "");
  for (const auto& [n, v] : fields) r->addHeaderField(n, v);
  return r;
}

HTTPMessage request(const char* url, const char* method = "GET") {
  return *HTTPMessage::createRequest(method, *URL::parse(url));
}

Dictionary login(const char* user, const char* password, const char* domain = nullptr) {
  DictionaryBuilder b;
  if (user) b.set(std::string(kHTTPAuthenticationUsername), Value(user));
  if (password) b.set(std::string(kHTTPAuthenticationPassword), Value(password));
  if (domain) b.set(std::string(kHTTPAuthenticationAccountDomain), Value(domain));
  return b.build();
}

// Parameters of a Digest answer, unquoted.
std::string param(std::string_view header, std::string_view name) {
  auto challenges = AuthenticationChallenge::parse(header);
  if (challenges.empty()) return {};
  const std::string* v = challenges[0].parameter(name);
  return v ? *v : std::string("<none>");
}

}  // namespace

TEST(AuthenticationChallenge, ParsesSeveralChallengesQuotedStringsAndCommas) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;  // "scheme|token68|name=value|..."
  };
  const Case cases[] = {
      {"Basic realm=\"Hut\"", {"Basic||realm=Hut"}},
      {"Basic realm=\"a, b\", Digest realm=\"x\", nonce=\"n,1\", qop=\"auth,auth-int\"",
       {"Basic||realm=a, b", "Digest||realm=x|nonce=n,1|qop=auth,auth-int"}},
      {"NTLM, Basic realm=Hut", {"NTLM||", "Basic||realm=Hut"}},
      {"NTLM TlRMTVNTUAACAAAA==, Negotiate", {"NTLM|TlRMTVNTUAACAAAA==|", "Negotiate||"}},
      {"Digest realm=\"q\\\"uote\", nonce=abc ,  , stale=TRUE", {"Digest||realm=q\"uote|nonce=abc|stale=TRUE"}},
      {"Bearer abc=, Basic", {"Bearer|abc=|", "Basic||"}},
      {"  ,Basic  realm = \"spaced\"  ", {"Basic||realm=spaced"}},
      // Malformed: what came before stays, the rest goes.
      {"Basic realm=\"open", {}},
      {"Basic realm=\"ok\", Digest realm", {"Basic||realm=ok", "Digest|realm|"}},  // a blob, not a parameter
      {"Basic realm=\"ok\", \"junk\"", {"Basic||realm=ok"}},
      {"Digest realm=\"bell\x07\"", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> got;
    for (const auto& ch : AuthenticationChallenge::parse(c.value)) {
      std::string s = ch.scheme + "|" + ch.token68 + "|";
      for (size_t i = 0; i < ch.parameters.size(); ++i)
        s += (i ? "|" : "") + ch.parameters[i].first + "=" + ch.parameters[i].second;
      got.push_back(s);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DigestAuthorization, PublishedExamples) {
  // The SHA-256 and MD5 examples of RFC 7616 section 3.9.1.
  AuthenticationChallenge challenge{"Digest",
                                    "",
                                    {{"realm", "http-auth@example.org"},
                                     {"qop", "auth, auth-int"},
                                     {"algorithm", "SHA-256"},
                                     {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                                     {"opaque", "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"}}};
  DigestAnswer answer{
      "GET", "/dir/index.html", "Mufasa", "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", 1};
  auto sha = digestAuthorization(challenge, answer);
  ASSERT_TRUE(sha);
  EXPECT_EQ(param(*sha, "response"), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  EXPECT_EQ(param(*sha, "nc"), "00000001");
  EXPECT_EQ(param(*sha, "qop"), "auth");
  EXPECT_EQ(param(*sha, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
  EXPECT_EQ(param(*sha, "algorithm"), "SHA-256");

  challenge.parameters[2].second = "MD5";
  auto md5 = digestAuthorization(challenge, answer);
  ASSERT_TRUE(md5);
  EXPECT_EQ(param(*md5, "response"), "8ca523f5e9506fed4657c9700eebdbec");

  // RFC 2617's example, without qop's counters (the old form) and with them.
  AuthenticationChallenge old{"Digest",
                              "",
                              {{"realm", "testrealm@host.com"},
                               {"qop", "auth,auth-int"},
                               {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                               {"opaque", "5ccc069c403ebaf9f0171e9517f40e41"}}};
  DigestAnswer oldAnswer{"GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b", 1};
  auto rfc2617 = digestAuthorization(old, oldAnswer);
  ASSERT_TRUE(rfc2617);
  EXPECT_EQ(param(*rfc2617, "response"), "6629fae49393a05397450978507c4ef1");

  // The user name hashed when asked; a user name that cannot be sent; a scheme we cannot answer.
  challenge.parameters.emplace_back("userhash", "true");
  EXPECT_EQ(param(*digestAuthorization(challenge, answer), "username"),
            hexString(platform::md5(std::string_view("Mufasa:http-auth@example.org"))));
  ErrorPtr error;
  DigestAnswer badUser = answer;
  badUser.user = "a\nb";
  EXPECT_FALSE(digestAuthorization(challenge, badUser, &error));
  EXPECT_EQ(error->code(), kHTTPAuthenticationBadUserName);
  AuthenticationChallenge intOnly{"Digest", "", {{"realm", "r"}, {"nonce", "n"}, {"qop", "auth-int"}}};
  EXPECT_FALSE(digestAuthorization(intOnly, answer, &error));
  EXPECT_EQ(error->code(), kHTTPAuthenticationTypeUnsupported);
}

TEST(HTTPAuthentication, MadeFromTheStrongestChallenge) {
  struct Case {
    int status;
    std::vector<std::pair<const char*, const char*>> fields;
    const char* method;  // null: no object; "!": an object that is not valid
    const char* realm;
  };
  const Case cases[] = {
      {401, {{"WWW-Authenticate", "Basic realm=\"Hut\""}}, "Basic", "Hut"},
      {401,
       {{"WWW-Authenticate", "Basic realm=\"Hut\""},
        {"WWW-Authenticate", "Digest realm=\"D\", nonce=\"n\", algorithm=MD5"},
        {"WWW-Authenticate", "Digest realm=\"S\", nonce=\"n\", algorithm=SHA-256"}},
       "Digest",
       "S"},
      {401, {{"WWW-Authenticate", "Basic realm=\"B\", NTLM"}}, "NTLM", ""},
      {401, {{"WWW-Authenticate", "Digest realm=\"D\", nonce=\"n\", algorithm=SHA-512-256"}}, "!", ""},
      {401, {{"WWW-Authenticate", "Digest realm=\"D\""}}, "!", ""},  // no nonce
      {401, {{"WWW-Authenticate", "Negotiate"}}, "!", ""},
      {407, {{"Proxy-Authenticate", "Basic realm=\"Proxy\""}}, "Basic", "Proxy"},
      {407, {{"WWW-Authenticate", "Basic realm=\"Wrong field\""}}, nullptr, ""},
      {401, {}, nullptr, ""},
      {200, {{"WWW-Authenticate", "Basic realm=\"x\""}}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = HTTPMessage::createResponse(c.status, "");
    for (const auto& [n, v] : c.fields) r->addHeaderField(n, v);
    auto auth = HTTPAuthentication::create(*r);
    if (!c.method) {
      EXPECT_EQ(auth, nullptr);
      continue;
    }
    ASSERT_NE(auth, nullptr);
    ErrorPtr error;
    if (std::string_view(c.method) == "!") {
      EXPECT_FALSE(auth->isValid(&error));
      EXPECT_EQ(error->domain(), kHTTPStreamErrorDomain);
      EXPECT_EQ(error->code(), kHTTPAuthenticationTypeUnsupported);
      continue;
    }
    EXPECT_TRUE(auth->isValid(&error));
    EXPECT_EQ(auth->method(), c.method);
    EXPECT_EQ(auth->realm(), c.realm);
    EXPECT_EQ(auth->isProxy(), c.status == 407);
    EXPECT_EQ(auth->requiresAccountDomain(), std::string_view(c.method) == "NTLM");
  }
}

TEST(HTTPAuthentication, AppliesBasicAndRefusesBadLogins) {
  auto auth = HTTPAuthentication::create(*response(401, {{"WWW-Authenticate", "Basic realm=\"Hut\""}}));
  auto message = request("http://127.0.0.1/a");
  ASSERT_TRUE(auth->applyCredentials(message, login("walker", "sécret")));
  EXPECT_EQ(message.headerField("Authorization"), "Basic d2Fsa2VyOnPDqWNyZXQ=");
  EXPECT_EQ(message.appliedAuthentication(false), auth);

  struct Refusal {
    Dictionary credentials;
    long code;
  };
  const Refusal refusals[] = {
      {login("wal:ker", "x"), kHTTPAuthenticationBadUserName},  // Basic cannot carry a colon in the user
      {login("", "x"), kHTTPAuthenticationBadUserName},
      {login(nullptr, "x"), kHTTPAuthenticationBadUserName},
      {login("a\r\nX-Injected: 1", "x"), kHTTPAuthenticationBadUserName},
      {login("walker", nullptr), kHTTPAuthenticationBadPassword},
      {login("walker", "a\nb"), kHTTPAuthenticationBadPassword},
  };
  for (const auto& r : refusals) {
    auto m = request("http://127.0.0.1/a");
    ErrorPtr error;
    EXPECT_FALSE(auth->applyCredentials(m, r.credentials, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), r.code);
    EXPECT_FALSE(m.headerField("Authorization"));
  }

  // The server answers 401 again: the login was refused.
  auth->responseReceived(*response(200, {}));
  EXPECT_TRUE(auth->isValid());
  auth->responseReceived(*response(401, {{"WWW-Authenticate", "Basic realm=\"Hut\""}}));
  ErrorPtr error;
  EXPECT_FALSE(auth->isValid(&error));
  EXPECT_EQ(error->domain(), kHTTPStreamErrorDomain);
  EXPECT_EQ(error->code(), kHTTPAuthenticationBadPassword);
  auto m = request("http://127.0.0.1/a");
  EXPECT_FALSE(auth->applyCredentials(m, login("walker", "other")));
}

TEST(HTTPAuthentication, DigestCountsNoncesAndSurvivesAStaleNonce) {
  auto auth = HTTPAuthentication::create(
      *response(401, {{"WWW-Authenticate", "Digest realm=\"Hut\", nonce=\"one\", qop=\"auth\", opaque=\"o\""}}));
  auto first = request("http://127.0.0.1/dir/file?x=1", "POST");
  ASSERT_TRUE(auth->applyCredentials(first, login("walker", "secret")));
  std::string a = *first.headerField("Authorization");
  EXPECT_EQ(param(a, "uri"), "/dir/file?x=1");
  EXPECT_EQ(param(a, "nc"), "00000001");
  EXPECT_EQ(param(a, "nonce"), "one");
  // The answer checks out against the same computation on the server's side.
  DigestAnswer check{"POST", "/dir/file?x=1", "walker", "secret", param(a, "cnonce"), 1};
  AuthenticationChallenge ch{"Digest", "", {{"realm", "Hut"}, {"nonce", "one"}, {"qop", "auth"}}};
  EXPECT_EQ(param(*digestAuthorization(ch, check), "response"), param(a, "response"));

  auto second = request("http://127.0.0.1/dir/file");
  ASSERT_TRUE(auth->applyCredentials(second, login("walker", "secret")));
  EXPECT_EQ(param(*second.headerField("Authorization"), "nc"), "00000002");

  auth->responseReceived(
      *response(401, {{"WWW-Authenticate", "Digest realm=\"Hut\", nonce=\"two\", qop=\"auth\", stale=true"}}));
  EXPECT_TRUE(auth->isValid());
  auto third = request("http://127.0.0.1/dir/file");
  ASSERT_TRUE(auth->applyCredentials(third, login("walker", "secret")));
  EXPECT_EQ(param(*third.headerField("Authorization"), "nonce"), "two");
  EXPECT_EQ(param(*third.headerField("Authorization"), "nc"), "00000001");

  auth->responseReceived(*response(401, {{"WWW-Authenticate", "Digest realm=\"Hut\", nonce=\"three\""}}));
  ErrorPtr error;
  EXPECT_FALSE(auth->isValid(&error));
  EXPECT_EQ(error->code(), kHTTPAuthenticationBadPassword);
}

TEST(HTTPAuthentication, ProxyLoginsGoOnTheTunnelForHTTPS) {
  auto auth = HTTPAuthentication::create(
      *response(407, {{"Proxy-Authenticate", "Digest realm=\"Proxy\", nonce=\"n\", qop=auth"}}));
  auto tunnelled = request("https://example.no/a?b");
  ASSERT_TRUE(auth->applyCredentials(tunnelled, login("walker", "secret")));
  std::string v = *tunnelled.headerField("Proxy-Authorization");
  EXPECT_EQ(param(v, "uri"), "example.no:443");
  EXPECT_EQ(tunnelled.appliedAuthentication(true), auth);
  EXPECT_EQ(tunnelled.appliedAuthentication(false), nullptr);
  auto plain = request("http://example.no:8080/a?b");
  ASSERT_TRUE(auth->applyCredentials(plain, login("walker", "secret")));
  EXPECT_EQ(param(*plain.headerField("Proxy-Authorization"), "uri"), "http://example.no:8080/a?b");
}

TEST(HTTPAuthentication, NTLMHandsTheLoginToTheConnection) {
  auto auth = HTTPAuthentication::create(*response(401, {{"WWW-Authenticate", "NTLM"}}));
  auto message = request("http://127.0.0.1/a");
  message.setHeaderField("Authorization", "stale");
  EXPECT_FALSE(auth->connectionLogin());
  ASSERT_TRUE(auth->applyCredentials(message, login("walker", "secret", "FJELL")));
  EXPECT_FALSE(message.headerField("Authorization"));
  ASSERT_TRUE(auth->connectionLogin());
  EXPECT_EQ(auth->connectionLogin()->user, "FJELL\\walker");
  EXPECT_EQ(auth->connectionLogin()->password, "secret");
  EXPECT_EQ(message.appliedAuthentication(false), auth);
}

TEST(URLCredentialStorage, PersistenceAndDefaults) {
  testsupport::ScopedSandbox sandbox;
  std::string path = (sandbox.home() / "Library/Credentials.plist").string();
  URLProtectionSpace hut("Example.no", 443, kURLProtectionSpaceHTTPS, "Hut");
  auto proxy = URLProtectionSpace::proxy("127.0.0.1", 3128, kURLProtectionSpaceHTTPProxy, "");
  {
    URLCredentialStorage store(path);
    store.setDefaultCredential(URLCredential("walker", "secret", URLCredentialPersistence::Permanent), hut);
    store.setCredential(URLCredential("guest", "g", URLCredentialPersistence::ForSession), hut);
    store.setCredential(URLCredential("nobody", "n", URLCredentialPersistence::None), hut);
    store.setDefaultCredential(URLCredential("p", "q", URLCredentialPersistence::ForSession), proxy);
    EXPECT_EQ(store.credentials(hut).size(), 2u);
    EXPECT_EQ(store.defaultCredential(proxy)->user(), "p");
    EXPECT_EQ(store.defaultCredential(URLProtectionSpace("example.no", 443, "https", "Hut"))->user(), "walker");
    EXPECT_FALSE(store.defaultCredential(URLProtectionSpace("example.no", 443, "https", "Other")));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  URLCredentialStorage again(path);
  auto creds = again.credentials(hut);
  ASSERT_EQ(creds.size(), 1u);  // only the permanent one survives
  EXPECT_EQ(creds.begin()->second.password(), "secret");
  EXPECT_EQ(again.defaultCredential(hut)->user(), "walker");
  EXPECT_FALSE(again.defaultCredential(proxy));
  again.removeCredential(URLCredential("walker", "", URLCredentialPersistence::Permanent), hut);
  EXPECT_FALSE(again.defaultCredential(hut));
  EXPECT_TRUE(URLCredentialStorage(path).allSpaces().empty());

  // The shared storage lives in the home's Library.
  auto& shared = URLCredentialStorage::sharedCredentialStorage();
  shared.setDefaultCredential(URLCredential("s", "t", URLCredentialPersistence::Permanent), hut);
  EXPECT_EQ(shared.path(), path);
  EXPECT_EQ(URLCredentialStorage(path).defaultCredential(hut)->user(), "s");
}
