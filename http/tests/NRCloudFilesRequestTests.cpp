// The cloud-files requests against loopback servers: authentication over
// TLS, the token on every request, URLs with escaped names, the XML
// listings, and the answers of the info requests and of a single object.

#include <gtest/gtest.h>

#include "http/CloudFiles/NRCloudFilesCDNRequest.h"
#include "http/CloudFiles/NRCloudFilesContainerRequest.h"
#include "http/CloudFiles/NRCloudFilesObjectRequest.h"
#include "http/internal/NRStoreEndpoints.h"
#include "http/tests/NRTestSupport.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/text/DateFormatter.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using platform::Data;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Runs cloud-files requests against two loopback servers. The auth server, over TLS, checks the
// login and hands out a token and service URLs that point at the plain store server, which then
// receives the storage and CDN requests. Tests call authenticate first, pass requests to send, and
// check either what the store received or the records parsed from its answers. The login, token
// and service URLs are class-wide, so a request depends on the last successful authentication.
std::string fixture(const std::string& name) { return nrtest::readFile("tests/fixtures/cloudfiles/" + name); }

HTTPTestResponse xml(std::string body) { return HTTPTestResponse::text(std::move(body), "application/xml"); }

// Fixture that joins the two servers to the library. The user name and key are set afresh for each
// test, because one test replaces the key with a wrong one.
class NRCloudFilesRequestTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    // The auth server's certificate is accepted only through this CA file, so it must be set
    // before authenticate is called.
    platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
    nr_internal::setCloudFilesAuthenticationURLOverride(auth.url("/v1.0").absoluteString());
    NRCloudFilesRequest::setUsername("tindeklubben");
    NRCloudFilesRequest::setApiKey("a898393b343d3c7ad56168be41a747b2");
    // Captures the fixture because the answer needs the store's address, which is read when a
    // request comes in.
    auth.route("/v1.0", [this](const HTTPTestRequest& r) {
      // Both headers have to match; the wrong key test relies on the 401.
      if (r.header("X-Auth-User") != "tindeklubben" || r.header("X-Auth-Key") != "a898393b343d3c7ad56168be41a747b2")
        return HTTPTestResponse::withStatus(401);
      // The whole answer is in the headers, with status 204 and no body. Both service URLs lead to
      // the store, told apart by their /v1 and /cdn paths.
      return HTTPTestResponse::withStatus(204)
          .header("X-Auth-Token", "tok-8c1f")
          .header("X-Storage-Url", store.baseURL() + "/v1/AUTH_tinde")
          .header("X-Cdn-Management-Url", store.baseURL() + "/cdn/AUTH_tinde");
    });
  }
  void TearDown() override {
    // Both settings are process-wide, and left in place they would point later tests at a server
    // that is gone.
    nr_internal::setCloudFilesAuthenticationURLOverride(std::nullopt);
    platform::HTTPReadStream::setDefaultCAFile("");
    nrtest::RequestTest::TearDown();
  }

  // Runs the request and answers the last request the store saw.
  HTTPTestRequest send(const NRHTTPRequestPtr& request) {
    request->setDelegate(std::make_shared<RecordingDelegate>());
    // Synchronous, so the store has recorded the request by the time this returns.
    request->startSynchronous();
    // The message is built only on failure, so a missing error is not dereferenced.
    EXPECT_FALSE(request->error()) << request->error()->description();
    auto requests = store.requests();
    // An empty record stands in when nothing arrived, as back() on an empty vector is undefined.
    return requests.empty() ? HTTPTestRequest{} : requests.back();
  }

  HTTPTestServer auth{HTTPTestServer::Options::withTLS()};
  HTTPTestServer store;
};

// Covers a request made too early, a good login, a refused one and an unreachable server. The last
// two must leave the token and URLs of the good login in place.
TEST_F(NRCloudFilesRequestTest, AuthenticationKeepsTheTokenAndTheServiceURLs) {
  // Before it, requests have no URL and no token.
  auto early = NRCloudFilesContainerRequest::listRequest();
  early->startSynchronous();
  ASSERT_TRUE(early->error());
  EXPECT_EQ(early->error()->code(), 5);

  // authenticate returns its error, so an empty result means success.
  ASSERT_FALSE(NRCloudFilesRequest::authenticate());
  EXPECT_EQ(NRCloudFilesRequest::authToken(), "tok-8c1f");
  EXPECT_EQ(NRCloudFilesRequest::storageURL(), store.baseURL() + "/v1/AUTH_tinde");
  EXPECT_EQ(NRCloudFilesRequest::cdnManagementURL(), store.baseURL() + "/cdn/AUTH_tinde");  // the second spelling
  EXPECT_EQ(auth.requests().back().method, "GET");

  // A failed authentication changes nothing.
  NRCloudFilesRequest::setApiKey("wrong");
  ASSERT_TRUE(NRCloudFilesRequest::authenticate());
  testsupport::RefusingPort refusing;
  // This attempt fails while connecting, before any key is looked at, and so reports a different
  // kind of failure from the 401 above.
  nr_internal::setCloudFilesAuthenticationURLOverride("https://127.0.0.1:" + std::to_string(refusing.port()) + "/v1.0");
  auto error = NRCloudFilesRequest::authenticate();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(NRCloudFilesRequest::authToken(), "tok-8c1f");
  EXPECT_EQ(NRCloudFilesRequest::storageURL(), store.baseURL() + "/v1/AUTH_tinde");
}

// Checks method, target, token and chosen headers for a request of each kind. The requests are
// built after authenticate, since before it they have no URL.
TEST_F(NRCloudFilesRequestTest, RequestsGoToEscapedURLsWithTheToken) {
  ASSERT_FALSE(NRCloudFilesRequest::authenticate());
  using Object = NRCloudFilesObjectRequest;
  using Container = NRCloudFilesContainerRequest;
  using CDN = NRCloudFilesCDNRequest;
  struct Case {
    NRHTTPRequestPtr request;
    // Slashes are treated by place. Container "a/b?c" becomes a%2Fb%3Fc and query values escape
    // them as %2F, while an object name keeps them, as in turer/vinter%202026/kart%231.png. In the
    // object listing the "ignored" argument is left out, as a path is given.
    std::string method, target;
    // Only the headers listed are compared; one that is sent but not listed goes unnoticed.
    std::vector<std::pair<std::string, std::string>> headers = {};
  } cases[] = {
      {Container::accountInfoRequest(), "HEAD", "/v1/AUTH_tinde"},
      {Container::listRequest(), "GET", "/v1/AUTH_tinde?format=xml"},
      {Container::listRequestWithLimit(20, std::string("hytter & kart")), "GET",
       "/v1/AUTH_tinde?format=xml&limit=20&marker=hytter%20%26%20kart"},
      {Container::createContainerRequest("turer og kart"), "PUT", "/v1/AUTH_tinde/turer%20og%20kart"},
      {Container::deleteContainerRequest("a/b?c"), "DELETE", "/v1/AUTH_tinde/a%2Fb%3Fc"},
      {Object::containerInfoRequest("hytter"), "HEAD", "/v1/AUTH_tinde/hytter"},
      {Object::listRequestWithContainer("hytter", 10, std::string("turer/a b"), std::string("ignored"),
                                        std::string("turer/")),
       "GET", "/v1/AUTH_tinde/hytter?format=xml&limit=10&marker=turer%2Fa%20b&path=turer%2F"},
      {Object::getObjectRequestWithContainer("hytter", "turer/vinter 2026/kart#1.png"), "GET",
       "/v1/AUTH_tinde/hytter/turer/vinter%202026/kart%231.png"},
      {Object::putObjectRequestWithContainer("hytter", "notat.txt", "text/plain", Data::fromString("notat"),
                                             {{"Hoyde", "1469"}, {"Sted", "Jotunheimen"}}, std::string("etag")),
       "PUT",
       "/v1/AUTH_tinde/hytter/notat.txt",
       {{"Content-Type", "text/plain"}, {"X-Object-Meta-Hoyde", "1469"}, {"X-Object-Meta-Sted", "Jotunheimen"}}},
      {Object::postObjectRequestWithContainer("hytter", "notat.txt", {{"Sted", "Rondane"}}),
       "POST",
       "/v1/AUTH_tinde/hytter/notat.txt",
       {{"X-Object-Meta-Sted", "Rondane"}}},
      {Object::deleteObjectRequestWithContainer("hytter", "notat.txt"), "DELETE", "/v1/AUTH_tinde/hytter/notat.txt"},
      {CDN::listRequestWithLimit(5, std::nullopt, true), "GET", "/cdn/AUTH_tinde?format=xml&limit=5"},
      {CDN::containerInfoRequest("hytter"), "HEAD", "/cdn/AUTH_tinde/hytter"},
      {CDN::putRequestWithContainer("hytter", 86400), "PUT", "/cdn/AUTH_tinde/hytter", {{"X-Ttl", "86400"}}},
      {CDN::postRequestWithContainer("hytter", false, 0),
       "POST",
       "/cdn/AUTH_tinde/hytter",
       {{"X-CDN-Enabled", "False"}}},
      {CDN::postRequestWithContainer("hytter", true, 600),
       "POST",
       "/cdn/AUTH_tinde/hytter",
       {{"X-Ttl", "600"}, {"X-CDN-Enabled", "True"}}},
  };
  // The store has no routes in this test: whatever it answers, the request is recorded and ends
  // without an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto received = send(c.request);
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.target, c.target);
    EXPECT_EQ(received.header("X-Auth-Token"), "tok-8c1f");
    for (const auto& [name, value] : c.headers) EXPECT_EQ(received.header(name), value) << name;
  }
  // A limit of 0 and absent options add nothing to the query.
  EXPECT_EQ(NRCloudFilesObjectRequest::queryStringWithContainer("hytter", 0, std::nullopt, std::nullopt, std::nullopt),
            "?format=xml");
}

// Feeds XML fixtures through the three listing requests and checks the records, including sizes
// above 4294967295 and a document that ends early.
TEST_F(NRCloudFilesRequestTest, ListingsBecomeRecords) {
  ASSERT_FALSE(NRCloudFilesRequest::authenticate());
  // The route is given without the query, though the listing asks for ?format=xml.
  store.route("/v1/AUTH_tinde", xml(fixture("containers.xml")));
  auto containers = NRCloudFilesContainerRequest::listRequest();
  send(containers);
  auto list = containers->containers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "hytter");
  EXPECT_EQ(list[0].count, 42u);
  EXPECT_EQ(list[0].bytes, 5368709120u);  // beyond 32 bits
  EXPECT_EQ(list[1].name, "turer og kart");

  store.route("/cdn/AUTH_tinde", xml(fixture("cdn-containers.xml")));
  auto cdn = NRCloudFilesCDNRequest::listRequest();
  send(cdn);
  auto served = cdn->containers();
  ASSERT_EQ(served.size(), 2u);
  // The two records have opposite flags, so a parser that mixed up the two fields or the two
  // records would be caught.
  EXPECT_TRUE(served[0].cdnEnabled);
  EXPECT_FALSE(served[0].logRetention);
  EXPECT_EQ(served[0].ttl, 86400u);
  EXPECT_EQ(served[0].cdnURL, "http://cdn.example.com/c1a2b3");
  EXPECT_EQ(served[0].referrerACL, ".tindeklubben.example");
  EXPECT_FALSE(served[1].cdnEnabled);
  EXPECT_TRUE(served[1].logRetention);

  store.route("/v1/AUTH_tinde/hytter", xml(fixture("objects.xml")));
  auto objects = NRCloudFilesObjectRequest::listRequestWithContainer("hytter");
  send(objects);
  auto records = objects->objects();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "turer/Besseggen.gpx");
  EXPECT_EQ(records[0].hash, "9b2cf535f27731c974343645a3985328");
  EXPECT_EQ(records[0].bytes, 48213u);
  EXPECT_EQ(records[0].contentType, "application/gpx+xml");
  // The expected dates are read by a formatter rather than written as fixed instants. Its pattern
  // stops at whole seconds, so the quarter second is added separately.
  platform::DateFormatter local("yyyy-MM-dd'T'HH:mm:ss", "en_US_POSIX", "");
  EXPECT_EQ(records[0].lastModified, local.date("2025-11-03T08:15:30")->addingSeconds(0.25));
  EXPECT_EQ(records[1].bytes, 5368709120u);
  EXPECT_EQ(records[1].lastModified, local.date("2025-12-01T07:05:00"));

  // A listing that breaks off keeps what came before.
  store.route("/v1/AUTH_tinde/hytter", xml(fixture("objects-truncated.xml")));
  auto broken = NRCloudFilesObjectRequest::listRequestWithContainer("hytter");
  // send expects no error here either: broken XML shortens the list but does not fail the request.
  send(broken);
  records = broken->objects();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "turer/Besseggen.gpx");
}

// Checks values that come from response headers rather than a listing, with header names in mixed
// case and sizes that need more than 32 bits.
TEST_F(NRCloudFilesRequestTest, InfoAnswersAndSingleObjects) {
  ASSERT_FALSE(NRCloudFilesRequest::authenticate());
  store.route("/v1/AUTH_tinde", HTTPTestResponse::withStatus(204)
                                    .header("X-Account-Container-Count", "3")
                                    .header("x-account-bytes-used", "12884901888"));
  auto account = NRCloudFilesContainerRequest::accountInfoRequest();
  send(account);
  EXPECT_EQ(account->containerCount(), 3);
  // This is 3 times 2 to the 32nd, which would be 0 if cut to 32 bits.
  EXPECT_EQ(account->bytesUsed(), 12884901888);

  store.route("/cdn/AUTH_tinde/hytter", HTTPTestResponse::withStatus(204)
                                            .header("X-Cdn-Enabled", "  yes")
                                            .header("X-CDN-URI", "http://cdn.example.com/c1a2b3")
                                            .header("X-Cdn-Ssl-Uri", "https://ssl.cdn.example.com/c1a2b3")
                                            .header("X-Ttl", "259200"));
  auto cdn = NRCloudFilesCDNRequest::containerInfoRequest("hytter");
  send(cdn);
  // The flag arrived as "yes" after two blanks, so the reading must skip blanks and accept more
  // than "True".
  EXPECT_TRUE(cdn->cdnEnabled());
  EXPECT_EQ(cdn->cdnURI(), "http://cdn.example.com/c1a2b3");
  EXPECT_EQ(cdn->cdnSSLURI(), "https://ssl.cdn.example.com/c1a2b3");
  EXPECT_EQ(cdn->cdnTTL(), 259200);
  EXPECT_EQ(cdn->containerName(), "hytter");

  // The route uses the escaped path, while the object's name below comes back as it was given to
  // the request.
  store.route("/v1/AUTH_tinde/hytter/turer/vinter%202026.txt",
              HTTPTestResponse::text("Fra Gjendesheim til Memurubu", "text/plain; charset=utf-8")
                  .header("ETag", "c0ffee")
                  .header("Last-Modified", "Mon, 03 Nov 2025 08:15:30 GMT")
                  .header("X-Object-Meta-Hoyde", "1743")
                  .header("x-object-meta-sted", "Besseggen"));
  auto get = NRCloudFilesObjectRequest::getObjectRequestWithContainer("hytter", "turer/vinter 2026.txt");
  send(get);
  auto object = get->object();
  EXPECT_EQ(object.name, "turer/vinter 2026.txt");
  EXPECT_EQ(object.hash, "c0ffee");
  EXPECT_EQ(object.bytes, 28u);
  EXPECT_EQ(object.contentType, "text/plain; charset=utf-8");
  // The header's 08:15:30 is in GMT, so here a fixed count of seconds since 1970 is right on any
  // machine.
  EXPECT_EQ(object.lastModified, platform::Date(1762157730.0));
  // The X-Object-Meta- prefix is matched whatever its case and cut off, and the rest keeps the
  // spelling received: "Hoyde" but "sted".
  EXPECT_EQ(object.metadata, (std::map<std::string, std::string>{{"Hoyde", "1743"}, {"sted", "Besseggen"}}));
  EXPECT_EQ(object.data.view(), "Fra Gjendesheim til Memurubu");

  store.route("/v1/AUTH_tinde/hytter/kart.mbtiles",
              HTTPTestResponse::withStatus(200).header("Content-Length", "5368709120"));
  auto head = NRCloudFilesObjectRequest::objectInfoRequest("hytter", "kart.mbtiles");
  send(head);
  // A HEAD answer has no body, so the size has to come from Content-Length and not from the data
  // received.
  EXPECT_EQ(head->object().bytes, 5368709120u);
  EXPECT_EQ(head->object().name, "kart.mbtiles");
}

}  // namespace
