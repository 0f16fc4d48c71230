// The object-store requests: their URLs and canonical resources, signatures
// worked out by hand from the canonical strings (HMAC-SHA1 by python3's
// hmac module), what goes out to the loopback server (each bucket a
// subdomain of "localhost"), the XML listings and error answers, and bucket
// names that are no host labels.

#include <gtest/gtest.h>

#include <atomic>

#include "http/S3/NRS3BucketRequest.h"
#include "http/S3/NRS3ObjectRequest.h"
#include "http/S3/NRS3ServiceRequest.h"
#include "http/internal/NRStoreEndpoints.h"
#include "http/tests/NRTestSupport.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using platform::Data;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Drives the three kinds of store request against a server inside the test process and compares
// what they build, sign, send and parse with fixed expectations. The fixture points the store's
// host at that server and sets the shared keys; both are global settings, so set-up and tear-down
// must stay paired. Some tests stop at buildURL() and never send, the others go through send(),
// which blocks until the request is over and hands back what the server recorded. Signatures
// depend on the date, so they hold only while the virtual clock stands at its starting time.
constexpr const char* kAccessKey = "AKIDEXAMPLE24";
constexpr const char* kSecretKey = "hemmelig/nokkel+Fjell";
// The virtual clock's date, 2026-01-01 00:00:00 UTC.
constexpr const char* kDate = "Thu, 1 Jan 2026 00:00:00 +0000";

// The path is relative, so the tests must run from the directory that holds "tests/". A file that
// can't be opened reads as an empty string and shows up later as a parsing or comparison failure.
std::string fixture(const std::string& name) { return nrtest::readFile("tests/fixtures/objectstore/" + name); }

// The content type carries no parameters on purpose: ListingsBecomeRecords shows that a listing
// with a charset added is not parsed.
HTTPTestResponse xml(std::string body, int status = 200) {
  return HTTPTestResponse::text(std::move(body), "application/xml", status);
}

class NRS3RequestTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    // The port is known only once the server exists, so the host is put together here. It goes
    // into URLs and the Host header but not into the signed strings, which name the bucket
    // instead; that is why the signatures below can be constants.
    host = "localhost:" + std::to_string(server.port());
    nr_internal::setS3HostOverride(host);
    NRS3Request::setSharedAccessKey(kAccessKey);
    NRS3Request::setSharedSecretAccessKey(kSecretKey);
  }
  void TearDown() override {
    // These settings outlive the fixture object, so leaving them set would send later tests in the
    // same process to a server that is gone, signed with these keys.
    nr_internal::setS3HostOverride(std::nullopt);
    NRS3Request::setSharedAccessKey(std::nullopt);
    NRS3Request::setSharedSecretAccessKey(std::nullopt);
    nrtest::RequestTest::TearDown();
  }

  // Runs the request and answers the last request the server saw.
  HTTPTestRequest send(const NRHTTPRequestPtr& request, const std::shared_ptr<RecordingDelegate>& delegate = nullptr) {
    // Even without a delegate of the caller's own a recording one is attached, because it also
    // checks that each callback it notes arrives on the main thread.
    request->setDelegate(delegate ? delegate : std::make_shared<RecordingDelegate>());
    request->startSynchronous();
    // The server's record grows through the whole test. A request that fails before it is sent
    // therefore yields an earlier request, or an empty one if there was none, so check error()
    // before relying on the result.
    auto requests = server.requests();
    return requests.empty() ? HTTPTestRequest{} : requests.back();
  }

  // As a member it is running before SetUp() asks for its port, and it is still there while the
  // base TearDown() drains the main loop.
  HTTPTestServer server;
  std::string host;
};

TEST_F(NRS3RequestTest, URLsAndCanonicalResources) {
  struct Case {
    NRHTTPRequestPtr request;
    std::string url, resource;
  };
  // Prefix, marker and count belong to the URL's query but not to the canonical resource, which
  // stays "/hytter/". A sub-resource such as "versions" appears in both.
  auto listing = NRS3BucketRequest::requestWithBucket("hytter");
  listing->setPrefix("2025/");
  listing->setMarker("turer/a b");
  listing->setMaxResultCount(100);
  auto versions = NRS3BucketRequest::requestWithBucket("hytter", "versions");
  // Unescaped, this prefix would add a max-keys parameter of its own. Escaped, it stays a single
  // value: "a%26max-keys%3D1".
  versions->setPrefix("a&max-keys=1");
  versions->setDelimiter("/");
  auto bare = NRS3ObjectRequest::requestWithBucket("hytter", "notat.txt");
  bare->setRequestScheme("https");
  Case cases[] = {
      {NRS3ServiceRequest::serviceRequest(), "http://" + host, "/"},
      {NRS3BucketRequest::requestWithBucket("hytter"), "http://hytter." + host, "/hytter/"},
      {listing, "http://hytter." + host + "?prefix=2025%2F&marker=turer%2Fa%20b&max-keys=100", "/hytter/"},
      {versions, "http://hytter." + host + "/?versions&prefix=a%26max-keys%3D1&delimiter=%2F", "/hytter/?versions"},
      {NRS3ObjectRequest::requestWithBucket("hytter", "turer/vinter 2026.txt"),
       "http://hytter." + host + "/turer/vinter%202026.txt", "/hytter/turer/vinter%202026.txt"},
      {NRS3ObjectRequest::requestWithBucket("hytter", "/kart.png", "acl"), "http://hytter." + host + "/kart.png?acl",
       "/hytter/kart.png?acl"},
      {bare, "https://hytter." + host + "/notat.txt", "/hytter/notat.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto* s3 = dynamic_cast<NRS3Request*>(c.request.get());
    // Nothing is started in this test, so the URL has to be built by hand before it can be read.
    s3->buildURL();
    ASSERT_TRUE(c.request->url());
    EXPECT_EQ(c.request->url()->absoluteString(), c.url);
    EXPECT_EQ(s3->canonicalizedResource(), c.resource);
  }
}

TEST_F(NRS3RequestTest, KeysBecomePaths) {
  struct Case {
    // No key and an empty key both give the root path. A leading slash is not doubled, slashes
    // inside the key stay separators, and other text is escaped byte by byte in UTF-8, so "å"
    // becomes "%C3%A5".
    std::optional<std::string> key;
    const char* path;
  } cases[] = {
      {std::nullopt, "/"},
      {"", "/"},
      {"notat.txt", "/notat.txt"},
      {"/turer/vinter 2026.txt", "/turer/vinter%202026.txt"},
      {"blåbær", "/bl%C3%A5b%C3%A6r"},
      {":?#[]@!$&'()*+,;=\"<>%{}|\\^~`",
       "/%3A%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%22%3C%3E%25%7B%7D%7C%5C%5E%7E%60"},
  };
  for (const auto& c : cases) EXPECT_EQ(NRS3Request::stringByURLEncodingForS3Path(c.key), c.path);
}

TEST_F(NRS3RequestTest, SignaturesOverTheCanonicalStrings) {
  std::string pngPath = tmpFile("kart.png");
  // The PUT of this file is expected to carry "image/png", while the PUT from memory below, which
  // has no such file, carries "application/octet-stream".
  nrtest::writeFile(pngPath, "\x89PNG fjell");
  auto withPolicy = NRS3ObjectRequest::PUTRequestForData(Data::fromString("notat"), "hytter", "notat.txt");
  withPolicy->setAccessPolicy("public-read");
  withPolicy->setStorageClass("REDUCED_REDUNDANCY");
  auto ownKeys = NRS3ObjectRequest::DELETERequestWithBucket("hytter", "gammel.txt");
  // Only the access key is replaced; the secret remains the shared one. The access key is no part
  // of the string to sign and shows up just in the Authorization header.
  ownKeys->setAccessKey("AKIDOWN");

  struct Case {
    NRHTTPRequestPtr request;
    // The string to sign holds the method, an empty line for the body's MD5, the content type, the
    // date, then any x-amz headers in alphabetical order, one a line, and last the canonical
    // resource.
    std::string method, target, stringToSign, signature;
    std::vector<std::pair<std::string, std::string>> headers = {};
  } cases[] = {
      {NRS3ServiceRequest::serviceRequest(), "GET", "/", std::string("GET\n\n\n") + kDate + "\n/",
       "B1oTgxLhyRO8CrwgjdvzdSeNBGA="},
      {NRS3BucketRequest::requestWithBucket("hytter"), "GET", "/", std::string("GET\n\n\n") + kDate + "\n/hytter/",
       "2mDtwd3TUMfMSJG69lxrpYNfaMk="},
      {NRS3BucketRequest::requestWithBucket("hytter", "acl"), "GET", "/?acl",
       std::string("GET\n\n\n") + kDate + "\n/hytter/?acl", "WLNIhWBWCaCv4N1y4GmvNppcXIA="},
      {NRS3ObjectRequest::requestWithBucket("hytter", "turer/vinter 2026.txt"), "GET", "/turer/vinter%202026.txt",
       std::string("GET\n\n\n") + kDate + "\n/hytter/turer/vinter%202026.txt", "DpLJ6NXXrS9bX5DvaEAxmAoFoGo="},
      {NRS3ObjectRequest::PUTRequestForFile(pngPath, "hytter", "kart.png"),
       "PUT",
       "/kart.png",
       std::string("PUT\n\nimage/png\n") + kDate + "\n/hytter/kart.png",
       "UflJzN2QvvE1n0/f0WYKgI58B5U=",
       {{"Content-Type", "image/png"}}},
      // A copy signs no content type.
      {NRS3ObjectRequest::COPYRequestFromBucket("kilde", "gammel.txt", "hytter", "ny.txt"),
       "PUT",
       "/ny.txt",
       std::string("PUT\n\n\n") + kDate + "\nx-amz-copy-source:kilde/gammel.txt\n/hytter/ny.txt",
       "elADz9xhSIBDMNBmKs2mSEBEyiQ=",
       {{"x-amz-copy-source", "kilde/gammel.txt"}}},
      {withPolicy,
       "PUT",
       "/notat.txt",
       std::string("PUT\n\napplication/octet-stream\n") + kDate +
           "\nx-amz-acl:public-read\nx-amz-storage-class:REDUCED_REDUNDANCY\n/hytter/notat.txt",
       "YPaoanV7sVADXxQWFqPbiM/4TbA=",
       {{"x-amz-acl", "public-read"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"Content-Type", "application/octet-stream"}}},
      {ownKeys, "DELETE", "/gammel.txt", std::string("DELETE\n\n\n") + kDate + "\n/hytter/gammel.txt",
       "JReCei6iKfG4IZtQwi6RbxS2NlA="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stringToSign);
    // Routes are registered by path alone, so the query is cut off: "/?acl" becomes "/". Without a
    // "?" find() gives npos and substr() keeps the whole target.
    server.route(c.target.substr(0, c.target.find('?')), HTTPTestResponse::text("", "text/plain"));
    auto* s3 = dynamic_cast<NRS3Request*>(c.request.get());
    std::string accessKey = s3->accessKey().value_or(kAccessKey);
    auto received = send(c.request);
    ASSERT_FALSE(c.request->error()) << c.request->error()->description();
    EXPECT_EQ(received.method, c.method);
    EXPECT_EQ(received.target, c.target);
    EXPECT_EQ(received.header("Date"), kDate);
    EXPECT_EQ(received.header("Authorization"), "AWS " + accessKey + ":" + c.signature);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(received.header(name), value) << name;
    // The string to sign, worked out again from the request's own parts.
    std::string headerText;
    // Each header ends in its own newline, so the resource can follow directly, and a request
    // without such headers contributes an empty text. If this comparison holds but the
    // Authorization check fails, look at the keys or the HMAC step rather than the string.
    for (const auto& [name, value] : s3->S3Headers()) headerText += name + ":" + value + "\n";
    EXPECT_EQ(s3->stringToSignForHeaders(headerText, s3->canonicalizedResource()), c.stringToSign);
  }
  // Each bucket is the first label of the host.
  for (const auto& r : server.requests()) {
    // Service requests use the bare host. The copy's source bucket "kilde" must appear only in its
    // header, never as a host, since the request goes to the destination bucket.
    auto hostHeader = r.header("Host").value_or("");
    EXPECT_TRUE(hostHeader == host || hostHeader == "hytter." + host) << hostHeader;
  }
}

TEST_F(NRS3RequestTest, ListingsBecomeRecords) {
  // Both listings are fetched from the path "/", so the Host header is all that tells a service
  // request from a bucket request.
  server.route("/", [&](const HTTPTestRequest& r) {
    return xml(fixture(r.header("Host") == host ? "service-listing.xml" : "bucket-listing.xml"));
  });
  auto service = NRS3ServiceRequest::serviceRequest();
  send(service);
  ASSERT_FALSE(service->error());
  EXPECT_EQ(service->ownerID(), "8f2b6c0e1d4a");
  EXPECT_EQ(service->ownerName(), "tindeklubben");
  auto buckets = service->buckets();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].name, "hytter");
  EXPECT_EQ(buckets[1].name, "turkart");
  EXPECT_EQ(buckets[1].ownerName, "tindeklubben");
  ASSERT_TRUE(buckets[1].creationDate);
  // 2025-12-31 23:59:59 UTC, one second before the virtual clock's start.
  EXPECT_EQ(buckets[1].creationDate->secondsSince1970(), 1767225599.0);

  auto listing = NRS3BucketRequest::requestWithBucket("hytter");
  listing->setPrefix("turer/");
  listing->setDelimiter("/");
  send(listing);
  ASSERT_FALSE(listing->error());
  EXPECT_TRUE(listing->isTruncated());
  EXPECT_EQ(listing->commonPrefixes(), (std::vector<std::string>{"turer/sommer/", "turer/vinter/"}));
  auto objects = listing->objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].bucket, "hytter");
  EXPECT_EQ(objects[0].key, "turer/Besseggen.gpx");
  // The quotation marks are part of the ETag and are kept.
  EXPECT_EQ(objects[0].ETag, "\"9b2cf535f27731c974343645a3985328\"");
  EXPECT_EQ(objects[0].size, 48213u);
  EXPECT_EQ(objects[0].ownerID, "8f2b6c0e1d4a");
  ASSERT_TRUE(objects[0].lastModified);
  // 2025-11-03 08:15:30 UTC.
  EXPECT_EQ(objects[0].lastModified->secondsSince1970(), 1762157730.0);
  EXPECT_EQ(objects[1].key, "turer/Hardangervidda & Finse.mbtiles");
  // Five times 2^30; cut to 32 bits it would read 1073741824.
  EXPECT_EQ(objects[1].size, 5368709120u);  // beyond 32 bits
  EXPECT_EQ(objects[1].GETRequest()->key(), objects[1].key);

  // Only an answer of exactly "application/xml" is read.
  server.route("/", HTTPTestResponse::text(fixture("bucket-listing.xml"), "application/xml; charset=utf-8"));
  auto unread = NRS3BucketRequest::requestWithBucket("hytter");
  send(unread);
  // An answer of another content type is no failure: the request finishes normally and its listing
  // is simply empty.
  EXPECT_FALSE(unread->error());
  EXPECT_TRUE(unread->objects().empty());
}

TEST_F(NRS3RequestTest, ErrorAnswersFailTheRequestOrTryAgain) {
  struct Case {
    std::string body;
    long code;
    std::string description;
  } cases[] = {
      {fixture("error-denied.xml"), 2, "Access Denied"},
      {fixture("truncated-listing.xml"), 1, "Parsing the resposnse failed"},
      {"<Error><Code>RequestTimeout</Code><Message>Slow</Message></Error>", 2, "Slow"},  // tried once only
  };
  // Code 2 stands for an error document from the store, whose Message becomes the description;
  // code 1 for XML that could not be parsed, which keeps the parser's error underneath. The last
  // body asks for another try each time, so the request gives up after the second answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    server.route("/notat.txt", xml(c.body, 400));
    auto request = NRS3ObjectRequest::requestWithBucket("hytter", "notat.txt");
    auto delegate = std::make_shared<RecordingDelegate>();
    send(request, delegate);
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->domain(), "NRHTTPRequestErrorDomain");
    EXPECT_EQ(request->error()->code(), c.code);
    EXPECT_EQ(request->error()->localizedDescription(), c.description);
    EXPECT_EQ(delegate->count("failed"), 1u);
    EXPECT_EQ(delegate->count("finished"), 0u);
    if (c.code == 1) {
      EXPECT_TRUE(request->error()->underlyingError());
    }
  }

  // "RequestTimeout" is tried once more (as signed before); the second answer counts.
  std::atomic<int> calls{0};
  // This replaces the loop's route for the same path. The handler refers to the local counter, so
  // no request may reach it after the test returns; the synchronous send() sees to that.
  server.route("/notat.txt", [&](const HTTPTestRequest&) {
    return ++calls == 1 ? xml(fixture("error-timeout.xml"), 400) : HTTPTestResponse::text("notat", "text/plain");
  });
  auto request = NRS3ObjectRequest::requestWithBucket("hytter", "notat.txt");
  auto delegate = std::make_shared<RecordingDelegate>();
  // The loop's requests are still in the server's record, so the two new ones sit at the indexes
  // before and before + 1.
  size_t before = server.requestCount();
  send(request, delegate);
  EXPECT_FALSE(request->error());
  EXPECT_EQ(request->responseString(), "notat");
  // The first, failed try stays hidden from the delegate, which hears of a single end.
  EXPECT_EQ(delegate->count("finished"), 1u);
  EXPECT_EQ(delegate->count("failed"), 0u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before].header("Authorization"), requests[before + 1].header("Authorization"));
}

TEST_F(NRS3RequestTest, BucketNamesThatAreNoHostLabelsAreRefused) {
  // The bucket becomes the front of the host, so these characters would change what the URL means:
  // "a/b" would end the host at "a", "a:80" would start a port and "tinde@" would turn into user
  // info. Empty labels and a label of 64 characters are refused as well, one more than DNS allows.
  for (std::string bucket : std::vector<std::string>{"", "a/b", "tinde@evil.example", "a:80", "a b", "a?x", "a#y", "..",
                                                     "a..b", ".a", "a.", "blåbær", std::string(64, 'a')}) {
    SCOPED_TRACE(bucket);
    // The casts give both elements one type, which a loop over a braced list requires.
    for (const NRHTTPRequestPtr& request :
         {NRHTTPRequestPtr(NRS3BucketRequest::requestWithBucket(bucket)),
          NRHTTPRequestPtr(NRS3ObjectRequest::requestWithBucket(bucket, "notat.txt"))}) {
      send(request);
      ASSERT_TRUE(request->error());
      EXPECT_EQ(request->error()->code(), 5);
      // The refusal leaves no URL behind, and the count after the loop confirms that nothing
      // reached the server.
      EXPECT_FALSE(request->url());
    }
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // The accepted side of the same limits: dots may separate non-empty labels, hyphens may stand
  // inside them, and 63 characters still fit.
  for (std::string bucket : std::vector<std::string>{"hytter", "tur-kart-2026", "kart.hytter", std::string(63, 'a')})
    EXPECT_TRUE(NRS3Request::isValidBucketName(bucket)) << bucket;
}

TEST_F(NRS3RequestTest, CopiesKeepTheirKindAndSettings) {
  auto listing = NRS3BucketRequest::requestWithBucket("hytter", "versions");
  listing->setPrefix("turer/");
  listing->setMarker("m");
  listing->setMaxResultCount(7);
  listing->setDelimiter("/");
  listing->setAccessKey("AKIDOWN");
  listing->setAccessPolicy("private");
  // The cast yields null if copy() answers a plain base request, so this checks the kind before
  // the settings. Each setting differs from an unset one, so a field left out of the copy shows
  // up.
  auto copy = std::dynamic_pointer_cast<NRS3BucketRequest>(listing->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->bucket(), "hytter");
  EXPECT_EQ(copy->subResource(), "versions");
  EXPECT_EQ(copy->prefix(), "turer/");
  EXPECT_EQ(copy->marker(), "m");
  EXPECT_EQ(copy->maxResultCount(), 7);
  EXPECT_EQ(copy->delimiter(), "/");
  EXPECT_EQ(copy->accessKey(), "AKIDOWN");
  EXPECT_EQ(copy->accessPolicy(), "private");

  auto object = NRS3ObjectRequest::COPYRequestFromBucket("kilde", "a.txt", "hytter", "b.txt");
  object->setStorageClass("STANDARD");
  auto objectCopy = std::dynamic_pointer_cast<NRS3ObjectRequest>(object->copy());
  ASSERT_TRUE(objectCopy);
  EXPECT_EQ(objectCopy->sourceBucket(), "kilde");
  EXPECT_EQ(objectCopy->sourceKey(), "a.txt");
  EXPECT_EQ(objectCopy->storageClass(), "STANDARD");
  EXPECT_EQ(objectCopy->requestMethod(), "PUT");
  // Unlike copy(), which keeps the PUT and its source, HEADRequest() changes the method and asks
  // about the destination, "hytter" and "b.txt", not the object copied from.
  auto head = std::dynamic_pointer_cast<NRS3ObjectRequest>(object->HEADRequest());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->requestMethod(), "HEAD");
  EXPECT_EQ(head->bucket(), "hytter");
  EXPECT_EQ(head->key(), "b.txt");
}

}  // namespace
