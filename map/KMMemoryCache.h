#pragma once
// The tile images recently drawn, in memory, in front of the database cache:
// at most `capacity` tiles, the least recently used evicted first, one entry
// per tile address whatever the source (an image of the same tile from
// another source replaces it; a lookup with another cache key misses and
// drops the entry).
//
// Everything goes through the concurrent queue "kartmap.memoryCacheQueue":
// lookups run side by side, every change is a barrier the caller does not
// wait for; a lookup made after a change sees it.

#include <cstdint>
#include <memory>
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
  void makeSpaceOnQueue();

  const uint64_t capacity_;
  const platform::ClockPtr clock_;
  const platform::DispatchQueuePtr queue_;
  // Read by plain blocks of queue_, changed by its barriers only.
  std::unordered_map<uint64_t, std::shared_ptr<KMCacheObject>> memoryCache_;
};
