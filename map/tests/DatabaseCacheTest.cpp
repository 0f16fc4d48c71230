/*
 * Exercises the on-disk tile cache through its own interface and, beside it, through the sqlite3
 * command line, which shows what really is in the file. Inserts, touches and removals go through a
 * write queue, while reads are answered at once, so a test waits for the queue before it looks at
 * the file or the counts. Suspending the queue lets a test see which writes are waiting. A virtual
 * clock sets the age of each tile, which decides purging and expiry. The last test kills a
 * separate writer process and checks that its file can still be used.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "map/KMDatabaseCache.h"
#include "map/tests/MapTestSupport.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "testsupport/Command.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

namespace {

// Encoded once and shared by the tests. The colour matters: its half green is what tells this tile
// from a red one when both are written to the same place.
const std::string& png() {
  static const std::string bytes = maptest::tilePNG({0, 0.5, 0, 1});
  return bytes;
}
platform::Data pngData() { return platform::Data::fromString(png()); }

// The number becomes the tile's column, which rows() reads back out of the stored key.
KMTileAddress tileNumber(uint32_t i) { return KMTileAddressMake(i, 7, 12); }

/// What the sqlite3 command line prints for the SQL (lines without headers, trailing newline removed).
std::string sqlite3(const std::string& path, const std::string& sql) {
  // The path stands in single quotes and the SQL in double quotes for the shell, so SQL passed
  // here may use single quotes but no double quotes, dollar signs or backticks. Error output is
  // merged in, so a failed command shows up in the comparison.
  const std::string command = "sqlite3 -batch '" + path + "' \"" + sql + "\" 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "(sqlite3 did not start)";
  std::string out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Blocks until the queue is empty. Waiting operations do not start while the queue is suspended,
// so it has to be resumed before this is called.
void finishWrites(const KMDatabaseCache& cache) { cache.writeQueue()->waitUntilAllOperationsAreFinished(); }

struct DatabaseCacheTest : ::testing::Test {
  // Declared before path, whose initialiser uses it; members are initialised in the order of
  // declaration.
  testsupport::TempDir dir{"map-db-cache"};
  std::string path = dir.file("KMTileCache.db").string();
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();

  std::shared_ptr<KMDatabaseCache> open(uint64_t capacity = 100) {
    auto cache = KMDatabaseCache::createWithDatabase(path, clock);
    // Capacity is set after the file is opened. A failed open is passed on as null for the test to
    // check.
    if (cache) cache->setCapacity(capacity);
    return cache;
  }
  // Tiles 0..n-1 under the key, one second apart.
  void fill(KMDatabaseCache& cache, uint32_t n, const std::string& key = "Topo") {
    for (uint32_t i = 0; i < n; ++i) {
      // Waiting after each tile keeps the queue short enough that no insert is refused, and the
      // write is done before the clock moves, so every row gets its own last_used and the purge
      // order is fixed.
      cache.addDiskCachedImageData(pngData(), tileNumber(i), key);
      finishWrites(cache);
      clock->advance(1);
    }
  }
  std::string rows(const std::string& where = "1") {
    // Takes the column out of the 64-bit key: shifted right by 28 bits and masked with 2^28 - 1.
    // Rows come oldest first.
    return sqlite3(path, "SELECT (tile_hash >> 28) & 268435455, cache_key FROM ZCACHE WHERE " + where +
                             " ORDER BY last_used, cache_key");
  }
};

TEST_F(DatabaseCacheTest, TheFileAsTheCommandLineSeesIt) {
  auto cache = open();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->databasePath(), path);
  cache->addImage(platform::Image::imageWithData(pngData()), KMTileAddressMake(1, 2, 3), "Topo");
  finishWrites(*cache);

  EXPECT_EQ(sqlite3(path, ".schema"),
            "CREATE TABLE ZCACHE (tile_hash INTEGER NOT NULL, cache_key VARCHAR(25) NOT NULL, last_used DOUBLE NOT "
            "NULL, data BLOB NOT NULL);\n"
            "CREATE UNIQUE INDEX main_index ON ZCACHE(tile_hash, cache_key);\n"
            "CREATE INDEX last_used_index ON ZCACHE(last_used);");
  // The tile's 64-bit key, the source's key, the date as seconds since 1970, the PNG bytes as they came.
  std::string hex;
  // Upper-case digits, because SQLite's hex() prints them that way.
  for (unsigned char b : png()) hex += platform::format("%02X", b);
  // The key packs zoom, column and row as zoom * 2^56 + column * 2^28 + row. For tile 1, 2 at zoom
  // 3 that is 216172782113783808 + 268435456 + 2 = 216172782382219266.
  EXPECT_EQ(sqlite3(path, "SELECT tile_hash, cache_key, last_used, hex(data) FROM ZCACHE"),
            platform::format("216172782382219266|Topo|%.1f|%@", clock->date().secondsSince1970(), hex));
  EXPECT_EQ(cache->count(), 1u);
  EXPECT_EQ(cache->countTiles(), 1u);
  EXPECT_GT(cache->fileSize(), 0u);

  auto image = cache->cachedImage(KMTileAddressMake(1, 2, 3), "Topo");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 16);
  EXPECT_FALSE(cache->cachedImage(KMTileAddressMake(1, 2, 3), "Aerial"));
  // Column and row swapped: the key keeps them apart.
  EXPECT_FALSE(cache->cachedImage(KMTileAddressMake(2, 1, 3), "Topo"));
}

TEST_F(DatabaseCacheTest, CapacityZeroWritesNothingAndStillReads) {
  auto cache = open(10);
  fill(*cache, 2);
  cache->setCapacity(0);
  cache->addDiskCachedImageData(pngData(), tileNumber(5), "Topo");
  finishWrites(*cache);
  EXPECT_EQ(cache->countTiles(), 2u);
  EXPECT_TRUE(cache->cachedImage(tileNumber(1), "Topo"));
}

TEST_F(DatabaseCacheTest, AFullCachePurgesTheOldestTileNumbersFirst) {
  // count: rows counted when the write comes; purged: tile numbers deleted before its insert.
  const struct {
    uint64_t capacity, minimalPurge;
    uint32_t count;
    uint32_t purged;
  } cases[] = {
      {10, 3, 10, 3},  // full: the minimal purge
      {10, 3, 13, 4},  // over: count - capacity + 1 when that is more
      {10, 3, 9, 0},   // room left
      {10, 0, 10, 1},  // at least one goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Each case needs a new file. The cache of the previous round has gone out of scope by now, so
    // nothing holds the old one open.
    platform::FileManager::removeItem(path);
    auto cache = open(100);
    fill(*cache, c.count - 1);
    // The oldest tile number also stored by another source: that row goes with it.
    cache->addDiskCachedImageData(pngData(), tileNumber(0), "Aerial");
    finishWrites(*cache);
    ASSERT_EQ(cache->count(), c.count);

    // Lowered only after filling, or the fill itself would already purge.
    cache->setCapacity(c.capacity);
    cache->setMinimalPurge(c.minimalPurge);
    cache->addDiskCachedImageData(pngData(), tileNumber(99), "Topo");
    finishWrites(*cache);
    // The purge counts tile numbers, not rows. With 10 rows, tiles 0 to 8 and a second row for
    // tile 0, purging 3 numbers deletes 4 rows; the insert adds one back, leaving 7 = 10 - 3. With
    // 13 rows the purge is 13 - 10 + 1 = 4 numbers, 5 rows go, and 9 remain.
    EXPECT_EQ(cache->countTiles(), c.purged ? c.count - c.purged : c.count + 1);
    // Tile numbers start at 0, so the smallest one left equals the number purged.
    EXPECT_EQ(sqlite3(path, "SELECT min((tile_hash >> 28) & 268435455) FROM ZCACHE WHERE cache_key = 'Topo'"),
              std::to_string(c.purged));
    EXPECT_EQ(cache->count(), cache->countTiles());
  }
}

TEST_F(DatabaseCacheTest, TheSameTileTwiceKeepsTheFirstBytesAndCountsAheadUntilARecount) {
  auto cache = open();
  cache->addDiskCachedImageData(pngData(), tileNumber(1), "Topo");
  cache->addDiskCachedImageData(platform::Data::fromString(maptest::tilePNG({1, 0, 0, 1})), tileNumber(1), "Topo");
  finishWrites(*cache);
  // count() is a running tally that rises with the second write as well, while the unique index on
  // tile and key admits one row. countTiles() asks the table.
  EXPECT_EQ(cache->count(), 2u);
  EXPECT_EQ(cache->countTiles(), 1u);
  auto image = cache->cachedImage(tileNumber(1), "Topo");
  ASSERT_TRUE(image);
  // Half green is stored as 128; the refused second tile would show red here.
  EXPECT_EQ(image->pixelAt(0, 0).green, 128);
  EXPECT_EQ(image->pixelAt(0, 0).red, 0);
}

TEST_F(DatabaseCacheTest, LeastRecentlyUsedReadsTouchAndFirstInFirstOutReadsDoNot) {
  for (int16_t strategy : {KMDatabaseCache::kPurgeStrategyLRU, KMDatabaseCache::kPurgeStrategyFIFO}) {
    SCOPED_TRACE(strategy);
    platform::FileManager::removeItem(path);
    auto cache = open();
    cache->setPurgeStrategy(strategy);
    fill(*cache, 1);
    const double written = std::stod(sqlite3(path, "SELECT last_used FROM ZCACHE"));
    clock->advance(100);
    const double read = clock->date().secondsSince1970();

    // Held back so that the touches can be counted before they run. Reads do not need the queue
    // and still answer.
    cache->writeQueue()->setSuspended(true);
    EXPECT_TRUE(cache->cachedImage(tileNumber(0), "Topo"));
    EXPECT_FALSE(cache->cachedImage(tileNumber(3), "Topo"));  // a miss touches too
    const bool lru = strategy == KMDatabaseCache::kPurgeStrategyLRU;
    EXPECT_EQ(cache->writeQueue()->operationCount(), lru ? 2u : 0u);
    cache->writeQueue()->setSuspended(false);
    finishWrites(*cache);
    // The tile was written at t; fill() moves the clock by 1 and the test by 100, so a touched row
    // reads t + 101 and an untouched one still t. The touch for the missing tile changes no row.
    EXPECT_DOUBLE_EQ(std::stod(sqlite3(path, "SELECT last_used FROM ZCACHE")), lru ? read : written);
  }
}

TEST_F(DatabaseCacheTest, TilesExpireOnlyWhenASampledReadRunsTheExpiry) {
  auto cache = open();
  cache->setExpiryPeriod(60);
  fill(*cache, 3);
  // The three tiles are now 123, 122 and 121 seconds old, well past the period of 60. Tile 50 is
  // written at this moment, and as the clock then stands still it never expires.
  clock->advance(120);
  cache->addDiskCachedImageData(pngData(), tileNumber(50), "Topo");
  finishWrites(*cache);
  EXPECT_EQ(cache->countTiles(), 4u);  // old, but nothing has read yet

  int reads = 0;
  // A read starts the expiry only now and then, so the test keeps reading until the count drops.
  // The limit ends the loop should that never happen.
  while (cache->count() == 4 && reads < 5000) {
    (void)cache->cachedImage(tileNumber(50), "Topo");
    ++reads;
  }
  EXPECT_LT(reads, 5000);
  EXPECT_EQ(cache->count(), 1u);
  EXPECT_EQ(rows(), "50|Topo");

  // A full cache with an expiry period is not purged by count.
  cache->setCapacity(1);
  // One row at capacity 1 is a full cache, yet the insert leaves both tiles in place.
  cache->addDiskCachedImageData(pngData(), tileNumber(51), "Topo");
  finishWrites(*cache);
  EXPECT_EQ(cache->countTiles(), 2u);
}

TEST_F(DatabaseCacheTest, MoreThanFifteenWaitingWritesRefuseNewTiles) {
  auto cache = open();
  cache->writeQueue()->setSuspended(true);
  for (uint32_t i = 0; i < 20; ++i) cache->addDiskCachedImageData(pngData(), tileNumber(i), "Topo");
  // An insert is refused when more than 15 operations wait. The sixteenth finds 15 and is let in;
  // the seventeenth finds 16 and is dropped, as are the rest.
  EXPECT_EQ(cache->writeQueue()->operationCount(), 16u);
  cache->touchTile(tileNumber(0), "Topo");  // touches are not refused
  EXPECT_EQ(cache->writeQueue()->operationCount(), 17u);
  cache->writeQueue()->setSuspended(false);
  finishWrites(*cache);
  EXPECT_EQ(cache->countTiles(), 16u);
}

TEST_F(DatabaseCacheTest, AMemoryWarningDropsWaitingInsertsAndTouchesButNotRemovals) {
  auto cache = open();
  fill(*cache, 2, "Old");
  fill(*cache, 1, "Kept");
  cache->writeQueue()->setSuspended(true);
  // Queued ahead of the inserts and the touch, so the warning has to pick by kind of operation and
  // not by position. Losing a removal would bring back tiles the caller believes are gone.
  cache->removeAllCachedImagesForCacheKey("Old");
  cache->addDiskCachedImageData(pngData(), tileNumber(10), "New");
  cache->touchTile(tileNumber(0), "Kept");
  cache->addDiskCachedImageData(pngData(), tileNumber(11), "New");
  cache->didReceiveMemoryWarning();
  cache->writeQueue()->setSuspended(false);
  finishWrites(*cache);
  EXPECT_EQ(rows(), "0|Kept");
  EXPECT_EQ(cache->count(), 1u);

  // Then everything.
  cache->writeQueue()->setSuspended(true);
  cache->removeAllCachedImages();
  cache->didReceiveMemoryWarning();
  cache->writeQueue()->setSuspended(false);
  finishWrites(*cache);
  EXPECT_EQ(cache->countTiles(), 0u);
}

TEST_F(DatabaseCacheTest, ADamagedFileIsMadeAnewOnce) {
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"not a database", [&] { std::ofstream(path) << "<html>not a database</html>"; }},
      {"damaged header",
       [&] {
         auto cache = open();
         fill(*cache, 3);
         // Closes the database before its file is overwritten from outside.
         cache.reset();
         // Opened for reading as well as writing, because a stream opened for output alone would
         // cut the file to nothing. The text then covers the 16-byte signature at the start of an
         // SQLite file, and the pages further on stay.
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f << "garbage garbage garbage garbage garbage garbage garbage garbage garbage garbage";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileManager::removeItem(path);
    c.damage();
    platform::LogCapture log(false);
    auto cache = open();
    ASSERT_TRUE(cache);
    // The log line tells a file that was replaced from one that was merely empty; the count below
    // would be 0 for both.
    EXPECT_TRUE(log.contains("is damaged")) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(cache->count(), 0u);
    fill(*cache, 1);
    EXPECT_TRUE(cache->cachedImage(tileNumber(0), "Topo"));
    EXPECT_EQ(sqlite3(path, "PRAGMA integrity_check"), "ok");
  }

  // A place where no database can be: no cache, and a log line.
  platform::LogCapture log(false);
  EXPECT_FALSE(KMDatabaseCache::createWithDatabase(dir.file("missing/folder/KMTileCache.db").string(), clock));
  std::filesystem::create_directory(dir.file("a-folder"));
  EXPECT_FALSE(KMDatabaseCache::createWithDatabase(dir.file("a-folder").string(), clock));
  EXPECT_TRUE(log.contains("tiles are not kept on disk")) << ::testing::PrintToString(log.lines());
}

TEST(DatabaseCachePathTest, DocumentsOrCachesOfTheSandbox) {
  // Set up before any path is asked for, so the database lands in a temporary sandbox.
  testsupport::ScopedSandbox sandbox;
  EXPECT_EQ(KMDatabaseCache::dbPathUsingCacheDir(false), platform::Sandbox::documentsDirectory() + "/KMTileCache.db");
  EXPECT_EQ(KMDatabaseCache::dbPathUsingCacheDir(true), platform::Sandbox::cachesDirectory() + "/KMTileCache.db");
  auto cache = KMDatabaseCache::createUsingCacheDir(true);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(platform::FileManager::fileExists(platform::Sandbox::cachesDirectory() + "/KMTileCache.db"));
}

// --- A writer killed in the middle of its work

TEST_F(DatabaseCacheTest, KillDuringCachingLeavesAUsableCache) {
  // The writer (map_tile_writer) fills a small cache, so that it purges and vacuums all the time.
  testsupport::PipedProcess writer({MAP_TILE_WRITER, path});
  // MAP_TILE_WRITER is a macro that the build has to define as the path of the writer program.
  ASSERT_TRUE(writer.started());

  // Let it write a few hundred tiles (purging every few), then kill it mid-stride.
  int written = 0;
  // Each line starts with the writer's running number. The loop also ends when the output does, so
  // a writer that stops early fails the check on 300 below instead of hanging the test.
  for (std::optional<std::string> line; written < 300 && (line = writer.readLine());)
    written = static_cast<int>(std::strtol(line->c_str(), nullptr, 10));
  const int status = writer.kill();
  // The writer must have died from the signal. Had it ended by itself, nothing would have been
  // interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(written, 300);

  // Opening the file lets SQLite roll back a transaction the kill cut short, so the check sees the
  // last complete state.
  EXPECT_EQ(sqlite3(path, "PRAGMA integrity_check"), "ok");
  platform::LogCapture log(false);
  auto cache = open();
  ASSERT_TRUE(cache);
  // A damaged file would be made anew on opening and seem to work, so the log has to show that
  // this did not happen.
  EXPECT_FALSE(log.contains("is damaged"));
  EXPECT_GT(cache->count(), 0u);
  EXPECT_LE(cache->count(), 40u + 16u);
  cache->addDiskCachedImageData(pngData(), tileNumber(100000), "Topo");
  finishWrites(*cache);
  EXPECT_TRUE(cache->cachedImage(tileNumber(100000), "Topo"));
}

}  // namespace
