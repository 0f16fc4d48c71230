#pragma once
// The one tile cache a map view owns: a memory cache (KMMemoryCache) in front
// of an ordered chain of persistent caches (KMDatabaseCache), both built from
// the engine configuration's cache list. Lookups ask the memory cache, then
// the chain in order; writes, clears and memory warnings go to all of them.
//
//   auto tileCache = KMTileCache::create();        // from KMConfiguration's "caches"
//   KMTileResult r = source->imageForTile(tile, tileCache);
//
// The configuration is a list of dictionaries, each with a "type":
//   "memory-cache": "capacity" (tiles, default 32), "predicates"
//   "db-cache":     "capacity" (default 1000), "strategy" ("LRU" or "FIFO", the
//                   default), "useCachesDirectory", "minimalPurge",
//                   "expiryPeriod" (seconds), "capacity-ipad", "predicates"
// Each entry of "predicates" is a dictionary whose "predicate" (the
// platform's predicate language) is tested against the device description
// (predicateValues(): "model", "machine", "systemName", "systemVersion",
// "userInterfaceIdiom", "machineNumber"); when it holds, the dictionary's
// other keys replace the entry's (later matches win). Without a list: one
// memory cache and one database cache with their defaults.
//
// Background caching fills the persistent caches ahead of time for a region
// and a range of zooms: every tile of the region is downloaded (at most 6 at
// a time, tiles the chain already has skipped) and reported to a weakly held
// delegate. A run ends when every tile has ended, failed ones included
// (tileCacheDidFinishBackgroundCache), or when it is cancelled
// (tileCacheDidCancelBackgroundCache). Only answers with status 200 whose
// body is an image are stored; any other answer is a failed tile.
//
// Latitudes are taken within the Mercator limit (±85.0511287798°), tiles
// within the grid; a region must have its south-west corner west of and south
// of its north-east corner. A range of zooms whose tile count does not fit 64
// bits, or that goes above zoom 32 (tiles the grid cannot address), is
// refused: its count is 0 and no run starts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "map/KMMemoryCache.h"
#include "map/KMTileCacheProtocol.h"
#include "map/KMTileSource.h"
#include "platform/core/Object.h"
#include "platform/location/Location.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/OperationQueue.h"

class KMDatabaseCache;
class KMTileCache;

/// Hears a background run; every method is optional. The begin event comes
/// on the caller's thread, the per-tile events on the download threads, the
/// finish and cancel events on the main thread.
class KMTileCacheBackgroundDelegate {
 public:
  virtual ~KMTileCacheBackgroundDelegate() = default;

  /// Once, after counting, before any download is queued.
  virtual void tileCacheDidBeginBackgroundCacheWithCount(KMTileCache& tileCache, uint64_t tileCount,
                                                         const KMTileSourcePtr& tileSource) {
    (void)tileCache, (void)tileCount, (void)tileSource;
  }
  /// A tile was cached (or was there already); the index counts these from 1.
  virtual void tileCacheDidBackgroundCacheTile(KMTileCache& tileCache, KMTileAddress tile, uint64_t tileIndex,
                                               uint64_t totalTileCount) {
    (void)tileCache, (void)tile, (void)tileIndex, (void)totalTileCount;
  }
  /// A tile failed (the download's error), or was cancelled (no error).
  virtual void tileCacheDidReceiveError(KMTileCache& tileCache, const platform::ErrorPtr& error, KMTileAddress tile) {
    (void)tileCache, (void)error, (void)tile;
  }
  virtual void tileCacheDidFinishBackgroundCache(KMTileCache& tileCache) { (void)tileCache; }
  virtual void tileCacheDidCancelBackgroundCache(KMTileCache& tileCache) { (void)tileCache; }
};

/// Downloads one tile of a background run into the tile cache's chain.
class KMTileCacheDownloadOperation final : public platform::Operation {
 public:
  /// Keeps the source and the cache weakly.
  KMTileCacheDownloadOperation(KMTileAddress tile, const KMTileSourcePtr& source,
                               const std::shared_ptr<KMTileCache>& cache);

  KMTileAddress tile() const { return tile_; }
  /// Why the download failed (nil when the source or cache went away).
  platform::ErrorPtr error() const;
  void setError(platform::ErrorPtr error);

  /// Skips a tile the chain has; otherwise fetches the source's URL for it
  /// and stores an image answered with status 200. A failure sets the error
  /// and cancels the operation.
  void main() override;

 private:
  const KMTileAddress tile_;
  const std::weak_ptr<KMTileSource> source_;
  const std::weak_ptr<KMTileCache> cache_;
  mutable std::mutex mutex_;
  platform::ErrorPtr error_;
};

class KMTileCache final : public platform::Object, public KMTileCacheProtocol {
  PLATFORM_OBJECT(KMTileCache)
  struct Passkey {};

 public:
  /// Downloads of one background run at a time.
  static constexpr int kMaximumConcurrentDownloads = 6;
  /// The log line of the deprecated "capacity-ipad" key.
  static constexpr const char* kCapacityIpadWarning =
      "***** WARNING: deprecated config option capacity-ipad, use a predicate instead: -[%@ %@] (line %d)";

  /// Built from KMConfiguration::sharedInstance()'s cache configuration.
  static std::shared_ptr<KMTileCache> create(double expiryPeriod = 0);
  /// Built from the given list (nil: the default list). `clock` dates the
  /// caches' records and times the downloads.
  static std::shared_ptr<KMTileCache> create(double expiryPeriod, const platform::Value& cacheConfiguration,
                                             const platform::ClockPtr& clock = platform::Clock::real());

  KMTileCache(Passkey, double expiryPeriod, const platform::ClockPtr& clock);
  /// Cancels a background run and waits for its downloads; tells no delegate.
  ~KMTileCache() override;

  /// The tile's key as a number (unsigned 64-bit).
  static platform::Value tileHash(KMTileAddress tile) { return platform::Value(KMTileAddressKey(tile)); }

  /// The memory cache; null when the configuration has none.
  const std::shared_ptr<KMMemoryCache>& memoryCache() const { return memoryCache_; }
  /// A copy of the chain (never the memory cache).
  std::vector<std::shared_ptr<KMTileCacheProtocol>> tileCaches() const;
  /// Appends to the chain (the change is queued; later calls see it).
  void addCache(std::shared_ptr<KMTileCacheProtocol> cache);
  /// Inserts at the index, or appends when the index is not below the chain's length.
  void insertCache(std::shared_ptr<KMTileCacheProtocol> cache, size_t index);

  platform::ImagePtr cachedImage(KMTileAddress tile, const std::string& cacheKey) override {
    return cachedImage(tile, cacheKey, false);
  }
  /// The memory cache first (unless bypassed), then the chain in order; an
  /// image found in the chain is also put into the memory cache (unless bypassed).
  platform::ImagePtr cachedImage(KMTileAddress tile, const std::string& cacheKey, bool bypassingMemoryCache);
  /// The memory cache, then every chain cache.
  void addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) override;
  /// Every chain cache (not the memory cache); nothing for empty data.
  void addDiskCachedImageData(const platform::Data& data, KMTileAddress tile, const std::string& cacheKey) override;
  void didReceiveMemoryWarning() override;
  void removeAllCachedImages() override;
  void removeAllCachedImagesForCacheKey(const std::string& cacheKey) override;

  /// The device description that configuration predicates are tested against.
  const platform::Dictionary& predicateValues() const { return predicateValues_; }
  /// A memory cache as the configuration entry describes it.
  std::shared_ptr<KMMemoryCache> memoryCacheWithConfig(const platform::Value& config) const;
  /// A database cache as the entry describes it (null when it cannot be
  /// made); its "expiryPeriod" becomes this cache's own, which later entries inherit.
  std::shared_ptr<KMDatabaseCache> databaseCacheWithConfig(const platform::Value& config);

  // --- Background caching
  /// The tiles of the region over the zooms (see the file comment).
  uint64_t tileCountForSouthWest(platform::Coordinate southWest, platform::Coordinate northEast, unsigned minZoom,
                                 unsigned maxZoom) const;
  /// Starts a run, unless one is active or the range is refused.
  void beginBackgroundCacheForTileSource(const KMTileSourcePtr& tileSource, platform::Coordinate southWest,
                                         platform::Coordinate northEast, unsigned minZoom, unsigned maxZoom);
  /// Later, on the main thread: cancels the downloads, waits for them, ends
  /// the run and tells the delegate when one was active.
  void cancelBackgroundCache();
  bool isBackgroundCaching() const;
  /// Whether a run was active; then ends it.
  bool markCachingComplete();

  std::shared_ptr<KMTileCacheBackgroundDelegate> backgroundCacheDelegate() const;
  void setBackgroundCacheDelegate(std::weak_ptr<KMTileCacheBackgroundDelegate> delegate);

  const platform::ClockPtr& clock() const { return clock_; }

 private:
  struct Run;
  struct Region;
  void build(const platform::Value& cacheConfiguration);
  /// Runs `fn` with the chain held for reading (the queue's sync); answers
  /// whether it ran (it is logged when it could not).
  bool onChain(const std::function<void()>& fn) const;
  void feed(const std::shared_ptr<Run>& run, size_t count);
  /// After a download ended (none: for a run with nothing to fetch).
  void downloadEnded(const std::shared_ptr<Run>& run, KMTileCacheDownloadOperation* operation);
  std::shared_ptr<Run> currentRun() const;

  const platform::ClockPtr clock_;
  double expiryPeriod_;
  const platform::Dictionary predicateValues_;
  std::shared_ptr<KMMemoryCache> memoryCache_;
  // Guards the chain: readers sync on it from any thread but the one drawing
  // a frame (the pool's workers included: a sync waits only for a change
  // running on another thread), changes are barriers that nobody waits for.
  const platform::DispatchQueuePtr tileCacheQueue_;
  std::vector<std::shared_ptr<KMTileCacheProtocol>> tileCaches_;  // guarded by tileCacheQueue_

  mutable std::mutex runMutex_;
  std::shared_ptr<Run> run_;  // the active run: its source and download queue
  std::weak_ptr<KMTileCacheBackgroundDelegate> delegate_;
};
