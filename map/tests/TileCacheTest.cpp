/*
 * Checks how KMTileCache builds, reads and fills a chain of caches: an optional memory cache in
 * front of an ordered list of others. The first tests build it from a configuration and look at
 * its parts, its lookups and its tile counts. The later ones let it fetch a region in the
 * background and compare what a recording delegate was told with the server's requests and the
 * database. Database writes go through a queue, so a test waits for that queue before it reads the
 * database. The end of a background run is reported on the main run loop, so the test has to pump
 * that loop to see it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "map/KMDatabaseCache.h"
#include "map/KMTileCache.h"
#include "map/tests/MapTestSupport.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLError.h"
#include "testsupport/ScopedSandbox.h"

namespace {

using maptest::pngResponse;
using maptest::RecordingCache;
using maptest::TestWebSource;
using maptest::tilePNG;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

// The picture is decoded once and shared, so a test can compare pointers and tell that a lookup
// returned the very image that was added.
platform::ImagePtr tileImage() {
  static const platform::ImagePtr image =
      platform::Image::imageWithData(platform::Data::fromString(tilePNG({0, 0, 1, 1})));
  return image;
}

// list({}) is an empty list, which is not the same as an empty platform::Value: the latter means
// no configuration and brings the default caches.
platform::Value list(std::initializer_list<platform::Value> entries) { return platform::Array(entries); }

// Null when the index is past the end or when the cache there is of another type. The pointer
// returned shares ownership, so it outlives the local copy of the list.
std::shared_ptr<KMDatabaseCache> databaseCacheOf(const KMTileCache& cache, size_t index = 0) {
  auto caches = cache.tileCaches();
  return index < caches.size() ? std::dynamic_pointer_cast<KMDatabaseCache>(caches[index]) : nullptr;
}

// Each test gets its own sandbox, so database files do not carry over. The device is global and
// one test replaces it, hence the reset after every test.
struct TileCacheTest : ::testing::Test {
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  void TearDown() override { platform::Device::reset(); }
};

TEST_F(TileCacheTest, WithoutAConfigurationAMemoryCacheFrontsOneDatabaseCache) {
  // An empty value instead of a list selects the defaults checked below. The minimal purge is a
  // tenth of the capacity, 1000 / 10 = 100.
  auto cache = KMTileCache::create(0, platform::Value(), clock);
  ASSERT_TRUE(cache->memoryCache());
  EXPECT_EQ(cache->memoryCache()->capacity(), 32u);
  ASSERT_EQ(cache->tileCaches().size(), 1u);
  auto db = databaseCacheOf(*cache);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->databasePath(), platform::Sandbox::documentsDirectory() + "/KMTileCache.db");
  EXPECT_EQ(db->capacity(), 1000u);
  EXPECT_EQ(db->minimalPurge(), 100u);
  EXPECT_EQ(db->purgeStrategy(), KMDatabaseCache::kPurgeStrategyFIFO);
  EXPECT_EQ(db->expiryPeriod(), 0);

  const KMTileAddress tile = KMTileAddressMake(4, 5, 6);
  EXPECT_FALSE(cache->cachedImage(tile, "Topo"));
  cache->addImage(tileImage(), tile, "Topo");
  // addImage() only queues the database write. Without this wait the lookup in db below could run
  // before the tile is stored.
  db->writeQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(cache->memoryCache()->cachedImage(tile, "Topo"));
  EXPECT_TRUE(db->cachedImage(tile, "Topo"));

  // From the database, and into memory again.
  cache->memoryCache()->removeAllCachedImages();
  // With true as the last argument the memory cache is left out: the tile comes from the database
  // and is not put into memory, as the next line shows. The plain lookup after it does put it
  // there.
  EXPECT_TRUE(cache->cachedImage(tile, "Topo", true));
  EXPECT_FALSE(cache->memoryCache()->cachedImage(tile, "Topo"));
  EXPECT_TRUE(cache->cachedImage(tile, "Topo"));
  EXPECT_TRUE(cache->memoryCache()->cachedImage(tile, "Topo"));

  cache->removeAllCachedImages();
  db->writeQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(cache->cachedImage(tile, "Topo"));
}

TEST_F(TileCacheTest, DatabaseEntriesAreReadAsTheirKeysSay) {
  using platform::Dictionary;
  // Without a usable minimal purge it is a tenth of the capacity, rounded down but at least 1: 35
  // gives 3, and 5 gives 0 and so 1. Values of 0 or above the capacity count as unusable. A
  // negative capacity falls back to 1000. In the strategy column 0 is LRU and 1 FIFO; case does
  // not matter, and an unknown name leaves FIFO.
  const struct {
    const char* name;
    Dictionary entry;
    uint64_t capacity, minimalPurge;
    int16_t strategy;
  } cases[] = {
      {"capacity 5", {{"capacity", 5}}, 5, 1, 1},
      {"capacity 35", {{"capacity", 35}}, 35, 3, 1},
      {"negative capacity", {{"capacity", -1}}, 1000, 100, 1},
      {"capacity as text", {{"capacity", "200"}}, 200, 20, 1},
      {"minimal purge 0", {{"capacity", 100}, {"minimalPurge", 0}}, 100, 10, 1},
      {"minimal purge above capacity", {{"capacity", 100}, {"minimalPurge", 101}}, 100, 10, 1},
      {"minimal purge", {{"capacity", 100}, {"minimalPurge", 50}}, 100, 50, 1},
      {"strategy lru", {{"strategy", "lru"}}, 1000, 100, 0},
      {"strategy LRU", {{"strategy", "LRU"}}, 1000, 100, 0},
      {"strategy fifo", {{"strategy", "fifo"}}, 1000, 100, 1},
      {"strategy random", {{"strategy", "random"}}, 1000, 100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = KMTileCache::create(0, list({}), clock);
    // The entry is read directly, so the test sees the cache made from it alone, apart from any
    // chain.
    auto db = cache->databaseCacheWithConfig(platform::Value(c.entry));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->capacity(), c.capacity);
    EXPECT_EQ(db->minimalPurge(), c.minimalPurge);
    EXPECT_EQ(db->purgeStrategy(), c.strategy);
  }
}

TEST_F(TileCacheTest, TheChainFollowsTheListAndLaterEntriesInheritTheExpiry) {
  using platform::Dictionary;
  // Only database caches: no memory layer.
  auto cache =
      KMTileCache::create(5,
                          list({Dictionary{{"type", "db-cache"}},
                                Dictionary{{"type", "db-cache"}, {"expiryPeriod", 3600}, {"useCachesDirectory", true}},
                                Dictionary{{"type", "unknown"}}, Dictionary{{"type", "db-cache"}}}),
                          clock);
  EXPECT_FALSE(cache->memoryCache());
  // The unknown type is skipped and leaves no gap, so index 2 below is the fourth entry of the
  // list.
  ASSERT_EQ(cache->tileCaches().size(), 3u);
  EXPECT_EQ(databaseCacheOf(*cache, 0)->expiryPeriod(), 5);
  EXPECT_EQ(databaseCacheOf(*cache, 1)->expiryPeriod(), 3600);
  EXPECT_EQ(databaseCacheOf(*cache, 1)->databasePath(), platform::Sandbox::cachesDirectory() + "/KMTileCache.db");
  // An expiry set in one entry holds for those after it: the first keeps the 5 passed to create(),
  // the second sets 3600, and the last, which names none, takes 3600 and not 5.
  EXPECT_EQ(databaseCacheOf(*cache, 2)->expiryPeriod(), 3600);
  EXPECT_FALSE(cache->cachedImage(KMTileAddressMake(1, 1, 1), "Topo"));

  // A later memory-cache entry replaces an earlier one.
  auto memory = KMTileCache::create(0, list({Dictionary{{"type", "memory-cache"}, {"capacity", 4}},
                                             Dictionary{{"type", "memory-cache"}, {"capacity", 8}}}));
  EXPECT_EQ(memory->memoryCache()->capacity(), 8u);
  EXPECT_TRUE(memory->tileCaches().empty());
}

TEST_F(TileCacheTest, LookupsGoMemoryFirstThenDownTheChainInOrder) {
  auto cache = KMTileCache::create(0, list({platform::Dictionary{{"type", "memory-cache"}}}), clock);
  auto first = std::make_shared<RecordingCache>(), second = std::make_shared<RecordingCache>(),
       last = std::make_shared<RecordingCache>();
  // The chain grows from second to second, last and then first, second, last. Index 7 is beyond
  // the one cache present at that point, so last goes to the end.
  cache->addCache(second);
  cache->insertCache(last, 7);  // past the end: appended
  cache->insertCache(first, 0);
  auto chain = cache->tileCaches();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], first);
  EXPECT_EQ(chain[1], second);
  EXPECT_EQ(chain[2], last);

  const KMTileAddress tile = KMTileAddressMake(2, 2, 2);
  // Stored past the front cache, so the middle one alone has the tile. The lookup asks first,
  // misses, finds it in second and stops there, leaving last at 0.
  second->addImage(tileImage(), tile, "Topo");
  EXPECT_EQ(cache->cachedImage(tile, "Topo"), tileImage());
  EXPECT_EQ(first->lookups, 1);
  EXPECT_EQ(second->lookups, 1);
  EXPECT_EQ(last->lookups, 0);
  // Now in memory: the chain is not asked.
  EXPECT_TRUE(cache->cachedImage(tile, "Topo"));
  EXPECT_EQ(first->lookups, 1);

  // Writes go everywhere; encoded bytes only to the chain.
  cache->addImage(tileImage(), KMTileAddressMake(3, 3, 3), "Topo");
  // One add each for the new tile. The sum would be higher if the earlier hit in second had been
  // copied to its neighbours; a hit goes to memory only.
  EXPECT_EQ(first->adds + last->adds, 2);
  cache->addDiskCachedImageData(platform::Data(), KMTileAddressMake(3, 3, 3), "Topo");
  cache->addImage(nullptr, KMTileAddressMake(3, 3, 3), "Topo");
  // Still 1: neither the empty data nor the null image raised the count of added images.
  EXPECT_EQ(first->adds, 1);
}

TEST_F(TileCacheTest, PredicatesOverrideEntriesForTheDevice) {
  using platform::Dictionary;
  platform::DeviceInfo pad = platform::Device::current();
  pad.userInterfaceIdiom = platform::UserInterfaceIdiom::Pad;
  pad.machine = "iPad4,2";
  pad.systemVersion = "7.1.2";
  platform::Device::setCurrent(pad);

  // On the tablet the first predicate holds and gives 64; the second fails, as 4.2 is not below 4,
  // and the third cannot be parsed. On the phone the first fails and the second holds, giving 2.
  // For the database, capacity-ipad replaces 500 with 2000 on the tablet, and the predicate
  // changes only the keys it names.
  const platform::Value config = list({
      Dictionary{{"type", "memory-cache"},
                 {"capacity", 16},
                 {"predicates", platform::Array{Dictionary{{"predicate", "userInterfaceIdiom == 1"}, {"capacity", 64}},
                                                Dictionary{{"predicate", "machineNumber < 4"}, {"capacity", 2}},
                                                Dictionary{{"predicate", "capacity >>> 3"}, {"capacity", 3}}}}},
      Dictionary{
          {"type", "db-cache"},
          {"capacity", 500},
          {"capacity-ipad", 2000},
          {"predicates", platform::Array{Dictionary{{"predicate", "systemVersion >= 7 AND machine BEGINSWITH 'iPad'"},
                                                    {"strategy", "LRU"},
                                                    {"minimalPurge", 7}}}}},
  });
  // The messages are written while the chain is built, so the capture has to be in place before
  // create().
  platform::LogCapture log(false);
  auto cache = KMTileCache::create(0, config, clock);
  // Numbers are taken from the leading two parts: "iPad4,2" becomes 4.2, and "7.1.2" becomes 7.1
  // with the last part dropped.
  EXPECT_EQ(cache->predicateValues()["machineNumber"], platform::Value(4.2f));
  EXPECT_EQ(cache->predicateValues()["systemVersion"], platform::Value(7.1f));
  EXPECT_EQ(cache->predicateValues()["userInterfaceIdiom"], platform::Value(1));
  EXPECT_EQ(cache->memoryCache()->capacity(), 64u);
  auto db = databaseCacheOf(*cache);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->capacity(), 2000u);
  EXPECT_EQ(db->minimalPurge(), 7u);
  EXPECT_EQ(db->purgeStrategy(), KMDatabaseCache::kPurgeStrategyLRU);
  EXPECT_TRUE(log.contains(platform::format(
      "***** WARNING: deprecated config option capacity-ipad, use a predicate instead: -[%@ databaseCacheWithConfig:] "
      "(line 545)",
      cache->description())));
  // A predicate that cannot be parsed is logged and passed over; the rest of its entry still
  // counts.
  EXPECT_TRUE(log.contains("ignoring the cache predicate 'capacity >>> 3'"));

  // On a phone "capacity-ipad" and the tablet's predicate do nothing.
  platform::DeviceInfo phone = pad;
  // The copy keeps system version 7.1.2, so the database predicate now fails on the machine name
  // alone. "x86_64" yields machine number 0, despite its digits, and that is what makes
  // "machineNumber < 4" hold.
  phone.userInterfaceIdiom = platform::UserInterfaceIdiom::Phone;
  phone.machine = "x86_64";
  platform::Device::setCurrent(phone);
  auto onPhone = KMTileCache::create(0, config, clock);
  EXPECT_EQ(onPhone->predicateValues()["machineNumber"], platform::Value(0.0f));
  EXPECT_EQ(onPhone->memoryCache()->capacity(), 2u);
  EXPECT_EQ(databaseCacheOf(*onPhone)->capacity(), 500u);
}

TEST_F(TileCacheTest, TileCountsStayInsideTheGrid) {
  auto cache = KMTileCache::create(0, list({}), clock);
  const platform::Coordinate worldSW{-90, -180}, worldNE{90, 180};
  // The count is columns times rows, summed over the zooms. Near Oslo at zoom 12 the columns run
  // from 2169 to 2170 and the rows from 1189 to 1191, so 2 * 3 = 6. Longitude 180 and latitude 90
  // are held to the last column and the first row: at zoom 3 that leaves columns 4 to 7 in row 0.
  // A western edge east of the eastern one gives 0, with no wrap across the date line.
  const struct {
    const char* name;
    platform::Coordinate sw, ne;
    unsigned minZoom, maxZoom;
    uint64_t count;
  } cases[] = {
      {"one tile at zoom 0", {-10, -10}, {10, 10}, 0, 0, 1},
      {"zooms the wrong way round", {-10, -10}, {10, 10}, 3, 2, 0},
      {"the world from pole to pole", worldSW, worldNE, 0, 2, 1 + 4 + 16},
      {"near Oslo", {59.9, 10.7}, {60.0, 10.8}, 10, 12, 1 + 4 + 6},
      {"up to latitude 90", {85, 0}, {90, 180}, 3, 3, 1 * 4},
      {"west of east the wrong way", {0, 10}, {10, -10}, 4, 4, 0},
      {"the world at zoom 32 does not fit", worldSW, worldNE, 0, 32, 0},
      {"zoom 40 is beyond the grid", {59.9, 10.7}, {59.9, 10.7}, 40, 40, 0},
      {"not a coordinate", {NAN, 0}, {10, 10}, 1, 1, 0},
  };
  platform::LogCapture log(false);
  for (const auto& c : cases)
    EXPECT_EQ(cache->tileCountForSouthWest(c.sw, c.ne, c.minZoom, c.maxZoom), c.count) << c.name;
  // The whole world at zoom 31 still fits (single-precision rows may miss a few at the poles).
  const uint64_t zoom31 = cache->tileCountForSouthWest(worldSW, worldNE, 31, 31);
  EXPECT_LE(zoom31, uint64_t{1} << 62);
  EXPECT_GT(zoom31, uint64_t{1} << 61);
  // Zoom 32, zoom 40 and the NAN corner are refused with a message. Ranges that are merely the
  // wrong way round also give 0, but silently.
  EXPECT_EQ(log.count("KMTileCache: no tile count for this region"), 3u);
}

// --- Background caching

class RecordingDelegate : public KMTileCacheBackgroundDelegate {
 public:
  void tileCacheDidBeginBackgroundCacheWithCount(KMTileCache&, uint64_t count, const KMTileSourcePtr&) override {
    std::lock_guard<std::mutex> g(mutex);
    begins.push_back(count);
  }
  void tileCacheDidBackgroundCacheTile(KMTileCache&, KMTileAddress tile, uint64_t index, uint64_t total) override {
    std::lock_guard<std::mutex> g(mutex);
    cached.push_back(tile);
    indices.push_back(index);
    totals.push_back(total);
  }
  void tileCacheDidReceiveError(KMTileCache&, const platform::ErrorPtr& error, KMTileAddress tile) override {
    std::lock_guard<std::mutex> g(mutex);
    failed.push_back(tile);
    errors.push_back(error);
  }
  // The end must be reported on the main loop, and only after the run's state has been cleared, so
  // isBackgroundCaching() is already false inside the callback.
  void tileCacheDidFinishBackgroundCache(KMTileCache& cache) override {
    EXPECT_TRUE(platform::RunLoop::main().isCurrent());
    EXPECT_FALSE(cache.isBackgroundCaching());
    ++finishes;
  }
  void tileCacheDidCancelBackgroundCache(KMTileCache& cache) override {
    EXPECT_TRUE(platform::RunLoop::main().isCurrent());
    EXPECT_FALSE(cache.isBackgroundCaching());
    ++cancels;
  }
  size_t ended() {
    std::lock_guard<std::mutex> g(mutex);
    return cached.size() + failed.size();
  }

  // Guards the vectors, should callbacks come from several threads. The two counters are atomic,
  // so a wait can poll them without the lock.
  std::mutex mutex;
  std::vector<uint64_t> begins;
  std::vector<KMTileAddress> cached, failed;
  std::vector<uint64_t> indices, totals;
  // Runs in step with failed. An entry is null for a tile that was cancelled and not refused.
  std::vector<platform::ErrorPtr> errors;
  std::atomic<int> finishes{0}, cancels{0};
};

bool pumpUntil(const std::function<bool()>& done) {
  return platform::RunLoop::main().runUntil(done, std::chrono::seconds(20));
}
// Lets the main queue run what is due, for events that must not come.
void settle() {
  // The condition is never true, so the loop runs for the whole 100 milliseconds.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
}

TEST_F(TileCacheTest, ABackgroundRunEndsWhenEveryTileHasEndedFailuresIncluded) {
  HTTPTestServer server;
  // Zoom 1, the whole world: four tiles, two good, two bad.
  server.route("/tiles/1/0/0.png", pngResponse(tilePNG({0, 0, 1, 1})));
  server.route("/tiles/1/1/1.png", pngResponse(tilePNG({0, 1, 0, 1})));
  // The two bad tiles fail in different ways: this one by its status, the next with status 200 and
  // a body that is no picture. Both must reach the delegate as URL errors.
  server.route("/tiles/1/0/1.png", HTTPTestResponse::text("<html>oops</html>", "text/html", 500));
  server.route("/tiles/1/1/0.png", HTTPTestResponse::text("<html>not a tile</html>", "text/html", 200));

  auto cache = KMTileCache::create(0, platform::Value(), clock);
  auto delegate = std::make_shared<RecordingDelegate>();
  cache->setBackgroundCacheDelegate(delegate);
  auto source = std::make_shared<TestWebSource>(server.baseURL(), "Topo");
  cache->beginBackgroundCacheForTileSource(source, {-90, -180}, {90, 180}, 1, 1);
  EXPECT_TRUE(cache->isBackgroundCaching());
  // The run works on while the loop is pumped, and the finish comes only after all four tiles have
  // ended, so the vectors can be compared from here on.
  ASSERT_TRUE(pumpUntil([&] { return delegate->finishes == 1; }));
  EXPECT_FALSE(cache->isBackgroundCaching());

  EXPECT_EQ(delegate->begins, std::vector<uint64_t>{4});
  EXPECT_EQ(delegate->cached.size(), 2u);
  // The index counts the tiles cached so far, not those tried: two successes give 1 and 2 whatever
  // the order of the failures. The total remains the full 4.
  EXPECT_EQ(delegate->indices, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(delegate->totals, (std::vector<uint64_t>{4, 4}));
  ASSERT_EQ(delegate->failed.size(), 2u);
  for (const auto& error : delegate->errors) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::kURLErrorDomain);
  }
  EXPECT_EQ(server.requestCount(), 4u);

  // Stored in the database only, and only the tiles.
  auto db = databaseCacheOf(*cache);
  db->writeQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(db->countTiles(), 2u);
  EXPECT_TRUE(db->cachedImage(KMTileAddressMake(1, 1, 1), "Topo"));
  // A background run leaves the memory cache alone, so a large region does not push out the tiles
  // on screen.
  EXPECT_FALSE(cache->memoryCache()->cachedImage(KMTileAddressMake(1, 1, 1), "Topo"));

  // Again, with everything that could be had already there: those count as cached without a request.
  auto again = std::make_shared<RecordingDelegate>();
  // A fresh delegate starts with empty records, so the second run can be counted by itself.
  cache->setBackgroundCacheDelegate(again);
  server.route("/tiles/1/0/1.png", pngResponse(tilePNG({1, 0, 0, 1})));
  server.route("/tiles/1/1/0.png", pngResponse(tilePNG({1, 0, 0, 1})));
  cache->beginBackgroundCacheForTileSource(source, {-90, -180}, {90, 180}, 1, 1);
  ASSERT_TRUE(pumpUntil([&] { return again->finishes == 1; }));
  EXPECT_EQ(again->cached.size(), 4u);
  EXPECT_TRUE(again->failed.empty());
  // Four requests from the first run plus two now, for the tiles that had failed. The two in the
  // database were not fetched again.
  EXPECT_EQ(server.requestCount(), 6u);
}

TEST_F(TileCacheTest, RunsThatCannotStartOrHaveNothingToFetch) {
  auto cache = KMTileCache::create(0, list({}), clock);
  auto delegate = std::make_shared<RecordingDelegate>();
  cache->setBackgroundCacheDelegate(delegate);
  auto source = std::make_shared<TestWebSource>("http://127.0.0.1:9", "Topo");

  // Nothing to fetch: a beginning with count 0, then the end.
  cache->beginBackgroundCacheForTileSource(source, {0, 0}, {1, 1}, 5, 4);
  ASSERT_TRUE(pumpUntil([&] { return delegate->finishes == 1; }));
  // The minimum zoom 5 is above the maximum 4, so the region is empty. That still counts as a run,
  // and the delegate hears of both its beginning and its end.
  EXPECT_EQ(delegate->begins, std::vector<uint64_t>{0});

  // A range refused: no run, a log line.
  platform::LogCapture log(false);
  cache->beginBackgroundCacheForTileSource(source, {-90, -180}, {90, 180}, 0, 40);
  EXPECT_FALSE(cache->isBackgroundCaching());
  EXPECT_TRUE(log.contains("KMTileCache: not caching this region"));
  // A refused region, unlike an empty one, is not announced to the delegate at all: the single
  // beginning is the one from before.
  EXPECT_EQ(delegate->begins.size(), 1u);

  // Cancelling with no run says nothing.
  cache->cancelBackgroundCache();
  settle();
  EXPECT_EQ(delegate->cancels, 0);
}

TEST_F(TileCacheTest, CancellingStopsTheRunAndASecondRunWaitsForIt) {
  HTTPTestServer server;
  HTTPTestResponse slow = pngResponse(tilePNG({0, 0, 1, 1}));
  // The delay keeps the run going long enough to be cancelled halfway; with instant answers all 64
  // tiles might be done first.
  slow.delay = std::chrono::milliseconds(100);
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 8; ++y) server.route(platform::format("/tiles/3/%d/%d.png", x, y), slow);

  auto cache = KMTileCache::create(0, list({platform::Dictionary{{"type", "db-cache"}}}), clock);
  auto delegate = std::make_shared<RecordingDelegate>();
  cache->setBackgroundCacheDelegate(delegate);
  auto source = std::make_shared<TestWebSource>(server.baseURL(), "Topo");
  // At zoom 3 the latitudes -85 to 85 reach from the last row to the first, so the region is the
  // whole grid of 8 * 8 = 64 tiles.
  cache->beginBackgroundCacheForTileSource(source, {-85, -180}, {85, 180}, 3, 3);
  // Waiting for a request makes sure that the second start and the cancel meet a run that is
  // already fetching.
  ASSERT_TRUE(server.waitForRequests(1));
  cache->beginBackgroundCacheForTileSource(source, {-85, -180}, {85, 180}, 3, 3);  // changes nothing
  EXPECT_EQ(delegate->begins, std::vector<uint64_t>{64});

  cache->cancelBackgroundCache();
  // Cancelling is not complete when cancelBackgroundCache() returns; the delegate hears of it
  // later on the main loop. Only then is the run over and a new one possible.
  ASSERT_TRUE(pumpUntil([&] { return delegate->cancels == 1; }));
  EXPECT_FALSE(cache->isBackgroundCaching());
  EXPECT_EQ(delegate->finishes, 0);
  EXPECT_LT(server.requestCount(), 64u);
  // Every tile that had been queued ended one way or the other; the cancelled ones without an error.
  EXPECT_GT(delegate->failed.size(), 0u);
  // Cancelled tiles are reported through the error callback with a null error, so a delegate has
  // to check the pointer before it reads the error.
  EXPECT_FALSE(delegate->errors.back());
  settle();
  EXPECT_EQ(delegate->finishes, 0);

  // A new run may start, and the cache may go while it runs.
  cache->beginBackgroundCacheForTileSource(source, {-85, -180}, {85, 180}, 3, 3);
  EXPECT_TRUE(cache->isBackgroundCaching());
  // Counted from the present total, so that requests left from the cancelled run do not satisfy
  // the wait.
  ASSERT_TRUE(server.waitForRequests(server.requestCount() + 1));
  // Drops the test's only pointer to the cache in the middle of a run. The delegate must not hear
  // of a second cancel, so the count stays at the 1 from before.
  cache.reset();
  EXPECT_EQ(delegate->cancels, 1);
}

}  // namespace
