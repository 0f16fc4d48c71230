/*
 * Tests the two-part URL cache, memory and disk, for eviction, storing rules, expiry and recovery
 * from damaged files. The fixture gives each test a fresh folder and a virtual clock, so expiry is
 * tested by moving that clock and not by sleeping. Opening a second cache on the same folder shows
 * what really reached the disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/files/FileManager.h"
#include "platform/net/URLCache.h"
#include "platform/text/DateFormatter.h"
#include "platform/text/Path.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

URL url(int n) { return *URL::parse("http://127.0.0.1/side/" + std::to_string(n)); }

class URLCacheTest : public ::testing::Test {
 protected:
  std::string folder() const { return (dir.path() / "URLCache").string(); }

  static void store(URLCache& cache, int n, size_t bodySize, HTTPHeaderFields fields = {}, int status = 200,
                    std::string method = "GET") {
    URLRequest request(url(n));
    request.setHTTPMethod(std::move(method));
    auto response = HTTPURLResponse::create(url(n), status, "HTTP/1.1", std::move(fields));
    cache.storeCachedResponse(response, Data::fromString(std::string(bodySize, 'x')), request);
  }
  // A lookup counts as a use, so asking also protects an entry from being the next to go.
  static bool has(URLCache& cache, int n) { return cache.cachedResponseForRequest(URLRequest(url(n))).has_value(); }

  testsupport::TempDir dir;
  // Stands still until a test advances it.
  std::shared_ptr<VirtualClock> clock = VirtualClock::create();
};

TEST_F(URLCacheTest, EntriesPastTheCapacitiesGoOldestFirst) {
  // Entries up to 1000 bytes in memory (a twentieth of 20000), up to 2000 on disk.
  URLCache cache(20000, 40000, folder(), clock);
  // Sixty bodies of 900 bytes make 54000, more than either part holds: at most 22 fit in memory
  // and 44 on disk.
  for (int n = 1; n <= 60; ++n) {
    store(cache, n, 900);
    if (n > 2) {
      // Entry 1 is refreshed on each round while entry 2 is left alone, so of these two only the
      // older-used one is pushed out.
      ASSERT_TRUE(has(cache, 1)) << n;  // used again: kept
    }
  }
  EXPECT_LE(cache.currentMemoryUsage(), 20000U);
  EXPECT_LE(cache.currentDiskUsage(), 40000U);
  // A lower bound as well, so that a cache which throws away far more than it must would fail.
  EXPECT_GT(cache.currentDiskUsage(), 30000U);
  EXPECT_TRUE(has(cache, 1));
  EXPECT_FALSE(has(cache, 2));
  EXPECT_TRUE(has(cache, 60));
  // On disk: what the capacity holds, the oldest gone.
  URLCache reopened(0, 40000, folder(), clock);
  // With no memory capacity the reopened cache answers from disk, and its usage must come from the
  // files it finds.
  EXPECT_EQ(reopened.currentDiskUsage(), cache.currentDiskUsage());
  EXPECT_TRUE(has(reopened, 60));
  EXPECT_FALSE(has(reopened, 2));
}

TEST_F(URLCacheTest, TooLargeEntriesAndAnswersThatMayNotBeKeptAreNot) {
  URLCache cache(20000, 40000, folder(), clock);
  store(cache, 1, 2500);  // above both parts' limit
  HTTPHeaderFields noStore;
  ASSERT_TRUE(noStore.set("Cache-Control", "no-store"));
  store(cache, 2, 10, noStore);
  store(cache, 3, 10, {}, 404);
  store(cache, 4, 10, {}, 200, "POST");
  // Over the memory limit of 1000 but under the disk limit of 2000, which is why memory use is
  // still 0 below.
  store(cache, 5, 1500);  // on disk only
  for (int n : {1, 2, 3, 4}) EXPECT_FALSE(has(cache, n)) << n;
  EXPECT_EQ(cache.currentMemoryUsage(), 0U);
  EXPECT_TRUE(has(cache, 5));
}

TEST_F(URLCacheTest, PoliciesAndExpiryOnTheCachesClock) {
  // No disk capacity and no folder, so this cache lives in memory alone.
  URLCache cache(100000, 0, "", clock);
  HTTPHeaderFields maxAge, expires, none, noCache;
  ASSERT_TRUE(maxAge.set("Cache-Control", "public, max-age=60"));
  ASSERT_TRUE(expires.set("Expires", formatHTTPDate(clock->date().addingSeconds(120))));
  ASSERT_TRUE(noCache.set("Cache-Control", "no-cache, max-age=600"));
  store(cache, 1, 10, maxAge);
  store(cache, 2, 10, expires);
  store(cache, 3, 10, none);
  // Carries max-age=600 as well, yet no-cache wins and the entry is not served under the protocol
  // policy.
  store(cache, 4, 10, noCache);
  auto with = [&](int n, URLRequestCachePolicy policy) {
    // Applies the request's policy and the entry's age, unlike the has helper, which asks only
    // whether something is stored.
    return cache.responseForRequest(URLRequest(url(n), policy, 60)).has_value();
  };
  using P = URLRequestCachePolicy;
  EXPECT_TRUE(with(1, P::UseProtocolCachePolicy));
  EXPECT_TRUE(with(2, P::UseProtocolCachePolicy));
  EXPECT_FALSE(with(3, P::UseProtocolCachePolicy));
  EXPECT_FALSE(with(4, P::UseProtocolCachePolicy));
  // Now 61 seconds in: past the max-age of 60 but still before the Expires time at 120.
  clock->advance(61);
  EXPECT_FALSE(with(1, P::UseProtocolCachePolicy));
  EXPECT_TRUE(with(2, P::UseProtocolCachePolicy));
  // 121 seconds in total, so the second entry has expired as well.
  clock->advance(60);
  EXPECT_FALSE(with(2, P::UseProtocolCachePolicy));
  // Expired entries are still stored: the two policies that accept cached data of any age find all
  // four, and the reloading policy finds none.
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(with(n, P::ReturnCacheDataElseLoad));
    EXPECT_TRUE(with(n, P::ReturnCacheDataDontLoad));
    EXPECT_FALSE(with(n, P::ReloadIgnoringLocalCacheData));
  }
  auto hit = cache.cachedResponseForRequest(URLRequest(url(1)));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->response->valueForHTTPHeaderField("Cache-Control"), "public, max-age=60");
  EXPECT_EQ(hit->data.size(), 10U);
}

TEST_F(URLCacheTest, GarbageAndHalfWrittenFilesAreDroppedWhenTheCacheOpens) {
  {
    URLCache cache(0, 100000, folder(), clock);
    store(cache, 1, 100);
    store(cache, 2, 100);
  }
  auto names = FileManager::contentsOfDirectory(folder()).value_or(std::vector<std::string>{});
  // The first cache is closed by now, and each entry is one file in the folder.
  ASSERT_EQ(names.size(), 2U);
  // One entry overwritten with garbage, and a temporary file left behind.
  ASSERT_TRUE(
      FileManager::writeFile(appendingPathComponent(folder(), names[0]), std::string_view("\x01garbage"), false));
  ASSERT_TRUE(
      FileManager::writeFile(appendingPathComponent(folder(), "." + names[1] + ".tmp"), std::string_view("x"), false));
  URLCache cache(0, 100000, folder(), clock);
  // Which request names[0] belongs to is not known, so the test counts the survivors instead of
  // naming one.
  int found = 0;
  for (int n : {1, 2}) found += has(cache, n) ? 1 : 0;
  EXPECT_EQ(found, 1);
  // Both the damaged entry and the temporary file have been deleted, leaving the one good entry.
  EXPECT_EQ(FileManager::contentsOfDirectory(folder()).value_or(std::vector<std::string>{}).size(), 1U);
}

TEST_F(URLCacheTest, AWriterKilledMidEntryLeavesACacheThatOpens) {
  for (int stopAt : {1, 3, 6}) {
    SCOPED_TRACE(stopAt);
    // Each round starts without the files of the previous one.
    FileManager::removeItem(folder());
    // The writer is a separate program, killed once it has announced stopAt entries. It may get
    // further before the kill lands, so the count returned can be higher, and each announced entry
    // must be readable.
    const int announced = testsupport::killAfterAnnounced({PLATFORM_URL_CACHE_WRITER, folder(), "1000"}, stopAt);
    ASSERT_GE(announced, stopAt);

    // A gigabyte is far more than these entries need, so a missing one cannot be blamed on
    // eviction.
    URLCache cache(0, size_t{1} << 30, folder(), clock);
    for (int n = 1; n <= announced; ++n) {
      auto hit = cache.cachedResponseForRequest(URLRequest(url(n)));
      ASSERT_TRUE(hit) << n;
      EXPECT_EQ(hit->data.size(), 256U * 1024U);
    }
    // Only whole entries are left.
    for (const auto& name : FileManager::contentsOfDirectory(folder()).value_or(std::vector<std::string>{}))
      EXPECT_TRUE(name.ends_with(".entry")) << name;
  }
}

}  // namespace
