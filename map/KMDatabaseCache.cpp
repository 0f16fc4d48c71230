/*
 * Keeps tile images in an SQLite table: reads run on the caller's thread, while inserts, touches
 * and removals wait on a serial operation queue. A create function builds the object and then
 * calls open(), which makes queue_, sets up the schema and counts the rows; the methods that run
 * statements need that to have succeeded. From then on the statements here go through underLock,
 * whose mutex also guards the counting and cancelling of waiting writes. tileCount_ spares a row
 * count on each insert: inserts raise it, deletions set it afresh. Purging and expiry run on the
 * thread that triggers them.
 */
#include "map/KMDatabaseCache.h"

#include <algorithm>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/text/Path.h"

namespace {

constexpr const char* kSelect = "SELECT data FROM ZCACHE WHERE tile_hash = ? AND cache_key = ?";
// OR IGNORE relies on the unique index main_index: a second insert for the same tile and cache key
// breaks that index, so it is skipped and the first row stays.
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO ZCACHE (tile_hash, cache_key, last_used, data) VALUES (?, ?, ?, ?)";
constexpr const char* kTouch = "UPDATE ZCACHE SET last_used = ? WHERE tile_hash = ? AND cache_key = ?";
// The limit applies to the rows of the inner SELECT, but the DELETE goes by tile_hash alone. A
// tile stored under two cache keys therefore loses both rows, even if only one of them was old.
// Without touches last_used stays the insert time, which is what makes the same statement serve
// FIFO.
constexpr const char* kPurge =
    "DELETE FROM ZCACHE WHERE tile_hash IN (SELECT tile_hash FROM ZCACHE ORDER BY last_used LIMIT ?)";
constexpr const char* kExpire = "DELETE FROM ZCACHE WHERE last_used < ?";
constexpr const char* kCount = "SELECT COUNT(*) FROM ZCACHE";

// The tile as the database names it: its 64-bit key, bound with its bit pattern.
platform::Value tileHash(KMTileAddress tile) { return platform::Value(KMTileAddressKey(tile)); }

// The database file with the journal files SQLite may have left beside it
// (files only: a folder at the path is nobody's cache).
void removeDatabaseFiles(const std::string& path) {
  // The journal files have to go together with the database, since SQLite would take a leftover
  // journal for that of a new file at the same path.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    bool isDirectory = false;
    if (platform::FileManager::fileExists(path + suffix, &isDirectory) && !isDirectory)
      platform::FileManager::removeItem(path + suffix);
  }
}

}  // namespace

// One unit of work on writeQueue_. The kind is kept beside the work so that
// didReceiveMemoryWarning can tell removals from writes that may be dropped.
class KMDatabaseCache::WriteOperation final : public platform::Operation {
 public:
  WriteOperation(WriteKind kind, std::function<void()> work) : kind_(kind), work_(std::move(work)) {}
  WriteKind kind() const { return kind_; }
  void main() override { work_(); }

 private:
  const WriteKind kind_;
  const std::function<void()> work_;
};

platform::ClassInfo& KMDatabaseCache::staticClassInfo() {
  // A function-local static is built on first use, so the base class's info is ready whatever
  // order the source files are initialised in.
  static platform::ClassInfo info("KMDatabaseCache", &platform::Object::staticClassInfo());
  return info;
}

std::optional<std::string> KMDatabaseCache::dbPathUsingCacheDir(bool useCacheDir) {
  const std::string folder =
      useCacheDir ? platform::Sandbox::cachesDirectory() : platform::Sandbox::documentsDirectory();
  // The result of making the folder is not looked at here; if it fails, opening the database in it
  // fails and the create function answers null.
  if (folder.empty()) return std::nullopt;
  if (!platform::FileManager::fileExists(folder)) platform::FileManager::createDirectory(folder, false);
  return platform::appendingPathComponent(folder, kDatabaseFileName);
}

std::shared_ptr<KMDatabaseCache> KMDatabaseCache::createUsingCacheDir(bool useCacheDir, platform::ClockPtr clock) {
  auto path = dbPathUsingCacheDir(useCacheDir);
  if (!path) return nullptr;
  return createWithDatabase(*path, std::move(clock));
}

std::shared_ptr<KMDatabaseCache> KMDatabaseCache::createWithDatabase(const std::string& path,
                                                                     platform::ClockPtr clock) {
  // Opening is a separate step because a constructor cannot return a failure; a cache that did not
  // open is dropped here and never reaches the caller.
  auto cache = std::make_shared<KMDatabaseCache>(Passkey{}, path, std::move(clock));
  if (!cache->open()) return nullptr;
  return cache;
}

KMDatabaseCache::KMDatabaseCache(Passkey, std::string path, platform::ClockPtr clock)
    : databasePath_(std::move(path)),
      clock_(clock ? std::move(clock) : platform::ClockPtr(platform::Clock::real())),
      writeQueue_(platform::OperationQueue::create("KMDatabaseCache writes")) {
  // One operation at a time keeps the writes in sequence, so a removal does not run beside an
  // insert queued before it.
  writeQueue_->setMaxConcurrentOperationCount(1);
}

KMDatabaseCache::~KMDatabaseCache() {
  // The queued writes refer to this cache.
  if (platform::OperationQueue::current() != writeQueue_) writeQueue_->waitUntilAllOperationsAreFinished();
}

bool KMDatabaseCache::open() {
  const std::string path = databasePath();
  queue_ = SQDatabaseQueue::databaseQueueWithPath(path);
  if (!queue_) {
    removeDatabaseFiles(path);
    platform::log("KMDatabaseCache: the tile cache '%@' cannot be opened; tiles are not kept on disk", path);
    return false;
  }
  int code = SQLITE_OK;
  std::string message;
  if (configureDBForFirstUse(&code, &message)) return true;

  // Opening reads nothing: a file that is not a database, or is damaged,
  // shows with the first statement. Such a file holds nothing worth keeping.
  if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
    platform::log("KMDatabaseCache: the tile cache '%@' is damaged (%@); it is made anew", path, message);
    // The connection is closed before its files are deleted, so that the new queue does not share
    // the path with a handle on the old file.
    queue_->close();
    queue_.reset();
    removeDatabaseFiles(path);
    queue_ = SQDatabaseQueue::databaseQueueWithPath(path);
    if (queue_ && configureDBForFirstUse(&code, &message)) return true;
  }
  platform::log("KMDatabaseCache: the tile cache '%@' cannot be used (%@); tiles are not kept on disk", path, message);
  queue_.reset();
  return false;
}

// Runs straight on queue_ without underLock, as open() finishes before the cache is handed out. It
// can run twice in one opening, the second time on a fresh file, and IF NOT EXISTS lets it pass
// over a schema that is already there.
bool KMDatabaseCache::configureDBForFirstUse(int* errorCode, std::string* errorMessage) {
  bool ok = false;
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    db->setCrashOnErrors(false);
    db->setShouldCacheStatements(true);
    // No synchronous writes (a tile lost to a power cut is fetched again) and
    // a small page cache. The rollback journal stays on: without it a process
    // killed in the middle of a write could leave a damaged file behind.
    for (const char* pragma : {"PRAGMA synchronous=OFF", "PRAGMA cache_size=100", "PRAGMA count_changes=OFF"}) {
      if (auto rs = db->executeQuery(pragma)) {
        (void)rs->next();
        rs->close();
      }
    }
    // The && chain stops at the first statement that fails, so the error code read below belongs
    // to that statement and open() can judge the file by it.
    ok = db->executeUpdate(
             "CREATE TABLE IF NOT EXISTS ZCACHE (tile_hash INTEGER NOT NULL, cache_key VARCHAR(25) NOT NULL, "
             "last_used DOUBLE NOT NULL, data BLOB NOT NULL)") &&
         db->executeUpdate("CREATE UNIQUE INDEX IF NOT EXISTS main_index ON ZCACHE(tile_hash, cache_key)") &&
         db->executeUpdate("CREATE INDEX IF NOT EXISTS last_used_index ON ZCACHE(last_used)");
    if (!ok) {
      *errorCode = db->lastErrorCode();
      *errorMessage = db->lastErrorMessage();
    }
  });
  // Rows from earlier runs have to count against the capacity, so the counter starts from the
  // table and not from 0.
  if (ok) tileCount_ = countTiles();
  return ok;
}

std::string KMDatabaseCache::databasePath() const {
  std::lock_guard<std::mutex> g(pathMutex_);
  return databasePath_;
}

// Changes the stored path only: queue_ stays on the file that open() used, while fileSize() asks
// about the new path.
void KMDatabaseCache::setDatabasePath(std::string path) {
  std::lock_guard<std::mutex> g(pathMutex_);
  databasePath_ = std::move(path);
}

void KMDatabaseCache::setExpiryPeriod(double seconds) {
  expiryPeriod_.store(seconds, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(randomMutex_);
  // Seeds from the clock, so a test clock with a fixed date gives a repeatable sequence of expiry
  // draws.
  random_.seed(static_cast<std::minstd_rand::result_type>(clock_->date().secondsSince1970()));
}

// The mutex is not recursive: a block must not call a method that comes back here, such as
// countTiles or purgeTiles. That is why the methods below recount after underLock has returned.
void KMDatabaseCache::underLock(const DatabaseBlock& block) {
  std::lock_guard<std::mutex> lock(writeQueueLock_);
  queue_->inDatabase(block);
}

// Takes no lock itself, because addDiskCachedImageData calls it while holding writeQueueLock_.
void KMDatabaseCache::addWrite(WriteKind kind, std::function<void()> work) {
  writeQueue_->addOperation(std::make_shared<WriteOperation>(kind, std::move(work)));
}

platform::ImagePtr KMDatabaseCache::cachedImage(KMTileAddress tile, const std::string& cacheKey) {
  std::optional<platform::Data> data;
  underLock([&](const std::shared_ptr<SQDatabase>& db) {
    auto rs = db->executeQuery(kSelect, tileHash(tile), cacheKey);
    if (!rs) return;
    if (rs->next()) data = rs->dataForColumnIndex(0);
    rs->close();
  });
  // Decoded outside the lock, so that readers decode side by side.
  platform::ImagePtr image = data && !data->empty() ? platform::Image::imageWithData(*data) : nullptr;

  // The touch is queued after the read, so a hit does not wait for the UPDATE. On a miss the
  // UPDATE matches no row and does nothing.
  if (capacity() != 0 && purgeStrategy() == kPurgeStrategyLRU) touchTile(tile, cacheKey);
  // Expiry comes after the read, so this call can still return a tile that the expiry then
  // deletes.
  if (expiryPeriod() > 0 && sampleExpiry()) expire();
  return image;
}

bool KMDatabaseCache::sampleExpiry() {
  // The generator changes its state with each draw and readers may come from several threads,
  // hence the mutex.
  std::lock_guard<std::mutex> g(randomMutex_);
  return random_() % 100 == 0;
}

void KMDatabaseCache::expire() {
  // With a period of 3600 s and a clock at 10000 s the limit is 6400 s: a row last used at 6399
  // goes, one at exactly 6400 stays.
  const platform::Date limit = clock_->date().addingSeconds(-expiryPeriod());
  underLock([&](const std::shared_ptr<SQDatabase>& db) {
    // A DELETE only marks pages as free inside the file; VACUUM rewrites the database so that the
    // file shrinks.
    if (db->executeUpdate(kExpire, limit)) db->executeUpdate("VACUUM");
  });
  tileCount_ = countTiles();
}

void KMDatabaseCache::addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) {
  if (!image) return;
  addDiskCachedImageData(image->PNGRepresentation(), tile, cacheKey);
}

void KMDatabaseCache::addDiskCachedImageData(const platform::Data& data, KMTileAddress tile,
                                             const std::string& cacheKey) {
  const uint64_t capacity = this->capacity();
  if (capacity == 0 || data.empty()) return;

  const uint64_t count = this->count();
  // Makes room for the new tile: capacity 1000 and count 1004 purge max(minimalPurge, 5) tiles.
  // With an expiry period set, nothing is purged here and age alone removes tiles. This has to
  // come before the lock below, which purgeTiles takes itself.
  if (count >= capacity && expiryPeriod() == 0) purgeTiles(std::max(minimalPurge(), count - capacity + 1));

  std::lock_guard<std::mutex> lock(writeQueueLock_);
  // The comparison is strict: with 15 operations counted the insert is still queued, with 16 the
  // tile is dropped. Holding the lock from the count to addWrite keeps two callers from both
  // taking the last place.
  if (writeQueue_->operationCount() > kMaximumWaitingWrites) return;
  // The bytes and key are captured by value, as the operation runs after this call has returned.
  addWrite(WriteKind::Insert, [this, tile, cacheKey, data] {
    bool inserted = false;
    underLock([&](const std::shared_ptr<SQDatabase>& db) {
      inserted = db->executeUpdate(kInsert, tileHash(tile), cacheKey, clock_->date(), data);
    });
    if (inserted) ++tileCount_;
  });
}

// A query that fails counts as 0 rows.
uint64_t KMDatabaseCache::countTiles() {
  int64_t n = 0;
  underLock([&](const std::shared_ptr<SQDatabase>& db) {
    auto rs = db->executeQuery(kCount);
    if (!rs) return;
    if (rs->next()) n = rs->longForColumnIndex(0);
    rs->close();
  });
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void KMDatabaseCache::purgeTiles(uint64_t count) {
  underLock([&](const std::shared_ptr<SQDatabase>& db) {
    if (db->executeUpdate(kPurge, count)) db->executeUpdate("VACUUM");
  });
  tileCount_ = countTiles();
}

void KMDatabaseCache::touchTile(KMTileAddress tile, const std::string& cacheKey) {
  addWrite(WriteKind::Touch, [this, tile, cacheKey] {
    underLock([&](const std::shared_ptr<SQDatabase>& db) {
      db->executeUpdate(kTouch, clock_->date(), tileHash(tile), cacheKey);
    });
  });
}

// The statement needs one placeholder when a cache key is given and none otherwise. The recount
// belongs to the same operation, so count() keeps its old value until the removal has run.
void KMDatabaseCache::removeRows(std::string sql, std::optional<std::string> cacheKey) {
  addWrite(WriteKind::Removal, [this, sql = std::move(sql), cacheKey = std::move(cacheKey)] {
    underLock([&](const std::shared_ptr<SQDatabase>& db) {
      const bool deleted = cacheKey ? db->executeUpdate(sql, *cacheKey) : db->executeUpdate(sql);
      if (deleted) db->executeUpdate("VACUUM");
    });
    tileCount_ = countTiles();
  });
}

void KMDatabaseCache::removeAllCachedImages() { removeRows("DELETE FROM ZCACHE", std::nullopt); }

void KMDatabaseCache::removeAllCachedImagesForCacheKey(const std::string& cacheKey) {
  removeRows("DELETE FROM ZCACHE WHERE cache_key = ?", cacheKey);
}

void KMDatabaseCache::didReceiveMemoryWarning() {
  std::lock_guard<std::mutex> lock(writeQueueLock_);
  for (const auto& op : writeQueue_->operations()) {
    // The cast is unchecked, so writeQueue_ may hold nothing but operations made by addWrite.
    auto write = std::static_pointer_cast<WriteOperation>(op);
    if (write->kind() != WriteKind::Removal && !write->isExecuting()) write->cancel();
  }
}

uint64_t KMDatabaseCache::fileSize() const { return platform::FileManager::fileSize(databasePath()).value_or(0); }
