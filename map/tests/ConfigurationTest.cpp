/*
 * Runs the map configuration and the branded request helpers against a fixture bundle and a local
 * HTTP server that records what reaches it. The bundle path is set before the first test, because
 * the shared configuration is made once and then kept by the process. That shared object is the
 * state the tests have in common: the helpers take their user agent from it, so a test that
 * changes it relies on the teardown to put the usual text back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "map/KMConfiguration.h"
#include "map/KMUserAgent.h"
#include "platform/device/Device.h"
#include "platform/net/URLError.h"
#include "platform/system/Bundle.h"
#include "testsupport/HTTPTestServer.h"

namespace {

// Resolved against the working directory at static initialisation, so the test program has to be
// started from the folder that holds tests/fixtures.
const std::filesystem::path kFixtures = std::filesystem::absolute("tests/fixtures");

// The shared configuration is made once per process, by whichever test asks
// first: every test sees the fixture bundle.
class FixtureBundle : public testing::Environment {
 public:
  void SetUp() override { platform::Bundle::setMainBundlePath((kFixtures / "bundle").string()); }
  void TearDown() override { platform::Bundle::setMainBundlePath(""); }
};
// Registered during static initialisation, so it is in place before RUN_ALL_TESTS starts.
// GoogleTest owns the environment and deletes it; the pointer must not be deleted here.
const auto* const kFixtureBundle = testing::AddGlobalTestEnvironment(new FixtureBundle);

class ConfigurationTest : public testing::Test {
 protected:
  // Starts from the detected device and fixes just the two fields that show up in the expected
  // user agent, "iPhone/7.1", so the result does not depend on the host.
  void SetUp() override {
    platform::DeviceInfo device = platform::Device::detect();
    device.model = "iPhone";
    device.systemVersion = "7.1";
    platform::Device::setCurrent(device);
  }
  void TearDown() override {
    // The shared configuration outlives the test, and this may even be the call that first makes
    // it. By then the device override is gone, so the user agent is written out as a literal
    // instead of being derived again. The access token is not restored here.
    platform::Device::reset();
    KMConfiguration::sharedInstance()->setUserAgent("Kartmap iOS SDK (iPhone/7.1)");
  }
};

TEST_F(ConfigurationTest, WithoutAFileThereIsNoCacheConfiguration) {
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>((kFixtures / "missing.plist").string()),
        std::optional<std::string>((kFixtures / "broken.plist").string()),
        std::optional<std::string>((kFixtures / "array.plist").string())}) {
    KMConfiguration configuration(path);
    EXPECT_TRUE(configuration.cacheConfiguration().isNil()) << path.value_or("(none)");
    EXPECT_EQ(configuration.userAgent(), "Kartmap iOS SDK (iPhone/7.1)");
    EXPECT_FALSE(configuration.accessToken());
  }
  EXPECT_TRUE(KMConfiguration(std::nullopt).propertyList().isNil());
  // A list whose root is an array is still read and kept; it just has no cache configuration to
  // offer, as the loop above shows for the same file.
  EXPECT_TRUE(KMConfiguration((kFixtures / "array.plist").string()).propertyList().isArray());
}

TEST_F(ConfigurationTest, SharedConfigurationReadsTheBundlesCacheList) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes an
  // element of its own without a lock. The joins below have to come before the elements are read.
  std::vector<const KMConfiguration*> seen(4);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = KMConfiguration::sharedInstance().get(); });
  for (auto& t : threads) t.join();
  for (auto* c : seen) EXPECT_EQ(c, KMConfiguration::sharedInstance().get());
  EXPECT_EQ(KMConfiguration::configuration(), KMConfiguration::sharedInstance());

  const platform::Value caches = KMConfiguration::sharedInstance()->cacheConfiguration();
  ASSERT_TRUE(caches.isArray());
  // The index is written size_t{0} because a bare 0 also converts to a null pointer, and the same
  // operator takes text keys.
  EXPECT_EQ(caches[size_t{0}]["type"].stringView(), "memory-cache");
  EXPECT_EQ(caches[size_t{1}]["strategy"].stringView(), "LRU");
  EXPECT_TRUE(caches[size_t{1}]["useCachesDirectory"].boolValue());

  auto& shared = *KMConfiguration::sharedInstance();
  shared.setAccessToken("pk.test-token");
  EXPECT_EQ(shared.accessToken(), "pk.test-token");
  // Cleared by the test itself, since the teardown leaves the token alone.
  shared.setAccessToken(std::nullopt);
  EXPECT_FALSE(shared.accessToken());
}

TEST_F(ConfigurationTest, BrandedRequestCarriesOnlyURLCachePolicyTimeOutAndUserAgent) {
  testsupport::HTTPTestServer server;
  server.route("/tile", testsupport::HTTPTestResponse::text("tile bytes"));
  KMConfiguration::sharedInstance()->setUserAgent("Ysportal_iOS_2.4");

  // The request is loaded with things that must not get through: a foreign user agent, an Accept
  // header, POST and a body. The helper sends a request of its own, so the server sees a plain GET
  // with the branded user agent.
  platform::URLRequest request(server.url("/tile?z=3"), platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                               12);
  request.setValue("Somebody Else/1.0", "User-Agent");
  request.setValue("image/png", "Accept");
  request.setHTTPMethod("POST");
  request.setHTTPBody(platform::Data::fromString("body"));
  std::shared_ptr<platform::URLResponse> response;
  platform::ErrorPtr error;
  auto data = sendBrandedSynchronousRequest(request, &response, &error);
  ASSERT_TRUE(data) << (error ? error->description() : "");
  EXPECT_EQ(data->view(), "tile bytes");
  ASSERT_TRUE(response);
  EXPECT_FALSE(error);

  ASSERT_EQ(server.requestCount(), 1u);
  const auto sent = server.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/tile?z=3");
  EXPECT_EQ(sent.header("User-Agent"), "Ysportal_iOS_2.4");
  EXPECT_FALSE(sent.header("Accept"));
  EXPECT_EQ(sent.body, "");

  // Each request reads the user agent as it is built.
  KMConfiguration::sharedInstance()->setUserAgent("Ysportal_iOS_2.5");
  EXPECT_TRUE(brandedDataWithContentsOfURL(server.url("/tile")));
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].header("User-Agent"), "Ysportal_iOS_2.5");
}

TEST_F(ConfigurationTest, BrandedRequestPassesStatusAndFailuresThrough) {
  testsupport::HTTPTestServer server;
  server.route("/gone", testsupport::HTTPTestResponse::text("no such tile", "text/plain", 404));
  // The answer comes after 3 seconds while the request below waits 0.3, a tenfold margin that
  // keeps the time-out certain on a slow machine.
  server.route("/slow", [](const testsupport::HTTPTestRequest&) {
    auto r = testsupport::HTTPTestResponse::text("late");
    r.delay = std::chrono::milliseconds(3000);
    return r;
  });

  // The status is not examined: a 404 still hands back its body.
  std::shared_ptr<platform::URLResponse> response;
  auto data = sendBrandedSynchronousRequest(platform::URLRequest(server.url("/gone")), &response);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->view(), "no such tile");
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->statusCode(), 404);

  // The cache policy is carried over: "cache only" finds nothing and sends nothing.
  platform::ErrorPtr error;
  EXPECT_FALSE(sendBrandedSynchronousRequest(
      platform::URLRequest(server.url("/gone"), platform::URLRequestCachePolicy::ReturnCacheDataDontLoad), nullptr,
      &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kURLErrorResourceUnavailable);
  // Still the one request from the 404 check above, so the cache-only request never reached the
  // server.
  EXPECT_EQ(server.requestCount(), 1u);

  // So is the time-out.
  error.reset();
  EXPECT_FALSE(sendBrandedSynchronousRequest(
      platform::URLRequest(server.url("/slow"), platform::URLRequestCachePolicy::UseProtocolCachePolicy, 0.3), nullptr,
      &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(error->code(), platform::kURLErrorTimedOut);

  testsupport::RefusingPort refusing;
  const platform::URL closed = *platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/tile");
  // Called without an error argument, so failure shows only as an empty result. The string variant
  // below reports the reason for the same closed port.
  EXPECT_FALSE(brandedDataWithContentsOfURL(closed));
  error.reset();
  EXPECT_FALSE(brandedStringWithContentsOfURL(closed, platform::kUTF8StringEncoding, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kURLErrorCannotConnectToHost);
}

TEST_F(ConfigurationTest, BrandedStringDecodesInTheGivenEncoding) {
  testsupport::HTTPTestServer server;
  // The literal is split because a hex escape takes in every hex digit that follows: "\xe5b" would
  // be read as one escape with the value 0xE5B. In Latin-1 the two bytes are å and æ.
  server.route("/latin1", testsupport::HTTPTestResponse::text("Bl\xe5"
                                                              "b\xe6"
                                                              "rtoppen"));
  EXPECT_EQ(brandedStringWithContentsOfURL(server.url("/latin1"), platform::kISOLatin1StringEncoding),
            "Bl\u00e5b\u00e6rtoppen");
  platform::ErrorPtr error;
  // In UTF-8 the byte 0xE5 opens a three-byte sequence, and the "b" after it is no continuation
  // byte, so the same answer cannot be decoded.
  EXPECT_FALSE(brandedStringWithContentsOfURL(server.url("/latin1"), platform::kUTF8StringEncoding, &error));
  EXPECT_FALSE(error);  // the data came; it just is not UTF-8
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Kartmap iOS SDK (iPhone/7.1)");
}

}  // namespace
