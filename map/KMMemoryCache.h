#pragma once
// The tile images recently drawn, in memory, in front of the database cache:
// at most `capacity` tiles, the least recently used evicted first, one entry
// per tile address whatever the source (an image of the same tile from
// another source replaces it; a lookup with another cache key misses and
// drops the entry).
//
// Every change is a barrier on the concurrent queue "kartmap.memoryCacheQueue"
// that the caller does not wait for; lookups run side by side, and a lookup
// made after a change sees it: while changes are queued it waits for them on
// the queue, otherwise it reads at once (such a wait is only ever for a
// change running on another thread: one that no worker has taken yet the
// lookup runs itself, DispatchQueue.h; so lookups may come from the pool's
// workers, however busy the pool is). The entries are spread over a few
// shards, each under a lock of its own held only for the look-up itself, so
// that readers on many threads rarely meet; a change holds every shard.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "map/KMCacheObject.h"
#include "map/KMTileCacheProtocol.h"
#include "platform/core/Object.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/DispatchQueue.h"

class KMMemoryCache final : public platform::Object, public KMTileCacheProtocol {
  PLATFORM_OBJECT(KMMemoryCache)

 public:
  static constexpr uint64_t kDefaultCapacity = 32;

  /// A capacity of 0 keeps one tile. Records are stamped by `clock`.
  explicit KMMemoryCache(uint64_t capacity = kDefaultCapacity, platform::ClockPtr clock = platform::Clock::real());
  ~KMMemoryCache() override;

  uint64_t capacity() const { return capacity_; }

  /// The image cached for the tile under that key (touching its record), else null.
  platform::ImagePtr cachedImage(KMTileAddress tile, const std::string& cacheKey) override;
  /// Makes room, then keeps the image for the tile, replacing any entry of it.
  void addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) override;
  void removeTile(KMTileAddress tile);
  void removeAllCachedImages() override;
  void removeAllCachedImagesForCacheKey(const std::string& cacheKey) override;
  /// Empties the cache.
  void didReceiveMemoryWarning() override;
  /// Evicts the least recently used entries until fewer than `capacity` remain.
  void makeSpaceInCache();

 private:
  using Entries = std::unordered_map<uint64_t, std::shared_ptr<KMCacheObject>>;
  struct alignas(64) Shard {
    std::mutex mutex;
    Entries entries;
  };
  static constexpr size_t kShards = 16;
  static size_t shardIndex(uint64_t hash);
  Shard& shardOf(uint64_t hash) { return shards_[shardIndex(hash)]; }

  /// The date a hit stamps on its entry.
  platform::Date useDate() const;
  /// Queues the change as a barrier; it runs with every shard held.
  void change(std::function<void()> fn);
  void makeSpaceOnQueue();
  size_t countOnQueue() const;
  void eraseOnQueue(uint64_t hash);
  void putOnQueue(uint64_t hash, std::shared_ptr<KMCacheObject> record);

  const uint64_t capacity_;
  const platform::ClockPtr clock_;
  const platform::DispatchQueuePtr queue_;
  std::atomic<uint64_t> pendingChanges_{0};
  // Changed by barriers of queue_ only, with every shard's lock held exclusively.
  std::array<Shard, kShards> shards_;
};
