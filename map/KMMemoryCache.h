#pragma once
// The tile images recently drawn, in memory, in front of the database cache:
// at most `capacity` tiles and at most kMaximumBytes of pixels, the least
// recently used evicted first, one entry per tile address whatever the source
// (an image of the same tile from another source replaces it; a lookup with
// another cache key misses and drops the entry).
//
// A lookup never waits for anything but one shard's lock, held only for
// the look-up itself or for a change: the map draws from here in its frame.
// The entries are spread over a few shards, so that readers on many threads
// rarely meet; a change (add, eviction, removal) takes every shard's lock in
// their order on the calling thread, so a lookup made after a change sees it.
// Nothing here waits on another thread or queue: any thread may call.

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

class KMMemoryCache final : public platform::Object, public KMTileCacheProtocol {
  PLATFORM_OBJECT(KMMemoryCache)

 public:
  static constexpr uint64_t kDefaultCapacity = 32;
  /// The pixels kept at most (4 bytes a pixel), whatever the capacity: a
  /// configuration's large capacity of large tiles stays within this.
  static constexpr size_t kMaximumBytes = 64u << 20;

  /// A capacity of 0 keeps one tile. Records are stamped by `clock`.
  explicit KMMemoryCache(uint64_t capacity = kDefaultCapacity,
                         const platform::ClockPtr& clock = platform::Clock::real());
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
  /// The bytes of the images held (for tests and diagnostics).
  size_t byteCount() const;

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
  /// Runs the change with every shard held.
  void change(const std::function<void()>& fn);
  /// With every shard held: evicts until `incoming` more bytes and one more entry fit.
  void makeSpaceLocked(size_t incoming);
  size_t countLocked() const;
  void eraseLocked(uint64_t hash);
  void putLocked(uint64_t hash, std::shared_ptr<KMCacheObject> record);
  static size_t bytesOf(const KMCacheObject& record);

  const uint64_t capacity_;
  const platform::ClockPtr clock_;
  // Changed only with every shard's lock held.
  std::array<Shard, kShards> shards_;
  std::atomic<size_t> bytes_{0};  // read by byteCount() without the locks
};
