#pragma once
// Tile images on disk in one SQLite database ("KMTileCache.db" in Documents,
// or in Caches), so that tiles once fetched outlive the application and show
// without a network. The table ZCACHE holds one row per tile and cache key
// (tile_hash, cache_key, last_used, data: the PNG bytes).
//
//   auto cache = KMDatabaseCache::createUsingCacheDir(false);   // null: no disk cache
//   cache->setCapacity(1000);
//   cache->setPurgeStrategy(KMDatabaseCache::kPurgeStrategyLRU);
//
// The size is bounded by a tile count: a write into a full cache first
// deletes the rows of the least recently used (LRU) or oldest (FIFO) tiles.
// Tiles can expire by age: one read in a hundred, on average, deletes the
// rows older than the expiry period. Writes never block the caller: inserts,
// touches and removals go to one background operation queue, which refuses
// new tiles while more than 15 operations wait.
//
// Every database access, from callers and from the write queue, takes one
// recursive lock and then passes through the SQDatabaseQueue. A file that is
// not a database, or whose schema cannot be read, is deleted and made anew
// once at opening; when that fails too there is no cache (create answers
// null, with a log line). Statement failures later are not reported: a
// failed read gives no image, a failed insert does not count.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "map/KMTileCacheProtocol.h"
#include "platform/core/Object.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/OperationQueue.h"
#include "sqlite/SQDatabaseQueue.h"

class KMDatabaseCache final : public platform::Object, public KMTileCacheProtocol {
  PLATFORM_OBJECT(KMDatabaseCache)
  struct Passkey {};

 public:
  static constexpr const char* kDatabaseFileName = "KMTileCache.db";
  enum PurgeStrategy : int16_t {
    kPurgeStrategyLRU = 0,   ///< least recently read first
    kPurgeStrategyFIFO = 1,  ///< first inserted first
  };
  /// Waiting write operations above which a new tile is refused.
  static constexpr size_t kMaximumWaitingWrites = 15;

  /// "KMTileCache.db" in the sandbox's Documents folder, or its Caches folder
  /// (made when missing).
  static std::optional<std::string> dbPathUsingCacheDir(bool useCacheDir);
  /// The cache on dbPathUsingCacheDir(useCacheDir); null when it cannot be used.
  static std::shared_ptr<KMDatabaseCache> createUsingCacheDir(bool useCacheDir,
                                                              platform::ClockPtr clock = platform::Clock::real());
  /// The cache on the file at `path` (made when missing); null when it cannot
  /// be used. `clock` gives the dates of last use and expiry.
  static std::shared_ptr<KMDatabaseCache> createWithDatabase(const std::string& path,
                                                             platform::ClockPtr clock = platform::Clock::real());

  KMDatabaseCache(Passkey, std::string path, platform::ClockPtr clock);
  /// Waits for the writes already queued.
  ~KMDatabaseCache() override;

  /// The most tiles to keep; 0 switches writing off. 0 until set.
  uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  void setCapacity(uint64_t capacity) { capacity_.store(capacity, std::memory_order_relaxed); }
  int16_t purgeStrategy() const { return purgeStrategy_.load(std::memory_order_relaxed); }
  void setPurgeStrategy(int16_t strategy) { purgeStrategy_.store(strategy, std::memory_order_relaxed); }
  /// The fewest tiles to delete when the cache is full.
  uint64_t minimalPurge() const { return minimalPurge_.load(std::memory_order_relaxed); }
  void setMinimalPurge(uint64_t count) { minimalPurge_.store(count, std::memory_order_relaxed); }
  /// Seconds after which tiles expire; 0: never.
  double expiryPeriod() const { return expiryPeriod_.load(std::memory_order_relaxed); }
  void setExpiryPeriod(double seconds);
  std::string databasePath() const;
  void setDatabasePath(std::string path);
  const std::shared_ptr<SQDatabaseQueue>& queue() const { return queue_; }
  /// The queue of inserts, touches and removals (one at a time).
  const platform::OperationQueuePtr& writeQueue() const { return writeQueue_; }

  /// The tile's image, or null. Under LRU (and a capacity) every read, hit or
  /// not, queues a touch; with an expiry period, one read in a hundred first
  /// runs the expiry.
  platform::ImagePtr cachedImage(KMTileAddress tile, const std::string& cacheKey) override;
  /// Stores the image's PNG bytes.
  void addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) override;
  /// Queues the insert of the bytes (an existing row keeps its data), after
  /// purging a full cache; nothing with capacity 0 or while the write queue is full.
  void addDiskCachedImageData(const platform::Data& data, KMTileAddress tile, const std::string& cacheKey) override;

  /// The rows as last counted, plus the inserts since (which may count rows
  /// the table already had, until the next recount).
  uint64_t count() const { return tileCount_.load(); }
  /// Counts the rows in the table.
  uint64_t countTiles();
  /// Deletes the rows of the n tile numbers used longest ago, then recounts.
  void purgeTiles(uint64_t count);
  /// Queues setting the row's last use to now.
  void touchTile(KMTileAddress tile, const std::string& cacheKey);
  /// Queues deleting every row.
  void removeAllCachedImages() override;
  void removeAllCachedImagesForCacheKey(const std::string& cacheKey) override;
  /// Drops the inserts and touches that have not started; removals asked for stay.
  void didReceiveMemoryWarning() override;
  /// The file's size in bytes (0 when it cannot be read).
  uint64_t fileSize() const;

 private:
  enum class WriteKind { Insert, Touch, Removal };
  class WriteOperation;
  using DatabaseBlock = std::function<void(const std::shared_ptr<SQDatabase>& db)>;

  bool open();
  bool configureDBForFirstUse(int* errorCode, std::string* errorMessage);
  void underLock(const DatabaseBlock& block);
  void addWrite(WriteKind kind, std::function<void()> work);
  void removeRows(std::string sql, std::optional<std::string> cacheKey);
  void expire();
  bool sampleExpiry();

  mutable std::mutex pathMutex_;
  std::string databasePath_;
  const platform::ClockPtr clock_;
  std::shared_ptr<SQDatabaseQueue> queue_;
  std::atomic<uint64_t> tileCount_{0};
  platform::OperationQueuePtr writeQueue_;
  /// One database statement at a time, and the write queue's waiting
  /// writes counted and cancelled as one step.
  std::mutex writeQueueLock_;
  std::atomic<int16_t> purgeStrategy_{kPurgeStrategyFIFO};
  std::atomic<uint64_t> capacity_{0};
  std::atomic<uint64_t> minimalPurge_{0};
  std::atomic<double> expiryPeriod_{0};
  std::mutex randomMutex_;
  std::minstd_rand random_;
};
