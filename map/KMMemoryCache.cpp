#include "map/KMMemoryCache.h"

#include <time.h>

#include <algorithm>

platform::ClassInfo& KMMemoryCache::staticClassInfo() {
  static platform::ClassInfo info("KMMemoryCache", &platform::Object::staticClassInfo());
  return info;
}

KMMemoryCache::KMMemoryCache(uint64_t capacity, platform::ClockPtr clock)
    : capacity_(capacity == 0 ? 1 : capacity),
      clock_(clock ? std::move(clock) : platform::Clock::real()),
      queue_(platform::DispatchQueue::concurrent("kartmap.memoryCacheQueue")) {
  for (Shard& shard : shards_) shard.entries.reserve(std::min<uint64_t>(capacity_ / kShards + 1, 1024));
}

KMMemoryCache::~KMMemoryCache() {
  // Barriers still queued refer to this cache: wait for them, then empty it.
  queue_->syncBarrier([this] {
    for (Shard& shard : shards_) {
      std::unique_lock<std::mutex> lock(shard.mutex);
      shard.entries.clear();
    }
  });
}

platform::Date KMMemoryCache::useDate() const {
  // Hits are frequent and the order of use needs no fine resolution: the
  // real clock is read through the kernel's coarse clock (a few milliseconds).
  if (clock_ == platform::Clock::real()) {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) == 0) return platform::Date(double(ts.tv_sec) + ts.tv_nsec * 1e-9);
  }
  return clock_->date();
}

size_t KMMemoryCache::shardIndex(uint64_t hash) {
  // Zoom, column and row all take part.
  return ((hash ^ (hash >> 28) ^ (hash >> 56)) * 0x9E3779B97F4A7C15ull) >> 60;
}

void KMMemoryCache::change(std::function<void()> fn) {
  pendingChanges_.fetch_add(1, std::memory_order_acq_rel);
  queue_->asyncBarrier([this, fn = std::move(fn)] {
    {
      std::array<std::unique_lock<std::mutex>, kShards> locks;
      for (size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock<std::mutex>(shards_[i].mutex);
      fn();
    }
    pendingChanges_.fetch_sub(1, std::memory_order_release);
  });
}

platform::ImagePtr KMMemoryCache::cachedImage(KMTileAddress tile, const std::string& cacheKey) {
  const uint64_t hash = KMTileAddressKey(tile);
  Shard& shard = shardOf(hash);
  platform::ImagePtr image;
  std::shared_ptr<KMCacheObject> stranger;
  const platform::Date now = useDate();  // read outside the lock
  auto lookUp = [&] {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.entries.find(hash);
    if (it == shard.entries.end()) return;
    if (it->second->cacheKey() == cacheKey) {
      it->second->touch(now);
      image = it->second->image();
    } else {
      stranger = it->second;
    }
  };
  // With changes queued, the lookup waits for them on the queue.
  if (pendingChanges_.load(std::memory_order_acquire) == 0) {
    lookUp();
  } else {
    queue_->sync(lookUp);
  }
  if (stranger) {
    // Another source's image of this tile: drop it (unless it was replaced meanwhile).
    change([this, hash, stranger] {
      Entries& entries = shardOf(hash).entries;
      auto it = entries.find(hash);
      if (it != entries.end() && it->second == stranger) entries.erase(it);
    });
  }
  return image;
}

void KMMemoryCache::addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) {
  if (!image) return;
  auto record = KMCacheObject::cacheObject(image, tile, cacheKey, clock_);
  // Room and entry in one barrier, so that adds on several threads never pass the capacity.
  change([this, record = std::move(record)] {
    makeSpaceOnQueue();
    putOnQueue(KMTileAddressKey(record->tile()), record);
  });
}

void KMMemoryCache::removeTile(KMTileAddress tile) {
  change([this, hash = KMTileAddressKey(tile)] { eraseOnQueue(hash); });
}

void KMMemoryCache::removeAllCachedImages() {
  change([this] {
    for (Shard& shard : shards_) shard.entries.clear();
  });
}

void KMMemoryCache::didReceiveMemoryWarning() { removeAllCachedImages(); }

void KMMemoryCache::removeAllCachedImagesForCacheKey(const std::string& cacheKey) {
  change([this, cacheKey] {
    for (Shard& shard : shards_)
      std::erase_if(shard.entries, [&](const auto& e) { return e.second->cacheKey() == cacheKey; });
  });
}

void KMMemoryCache::makeSpaceInCache() {
  change([this] { makeSpaceOnQueue(); });
}

size_t KMMemoryCache::countOnQueue() const {
  size_t n = 0;
  for (const Shard& shard : shards_) n += shard.entries.size();
  return n;
}

void KMMemoryCache::eraseOnQueue(uint64_t hash) { shardOf(hash).entries.erase(hash); }

void KMMemoryCache::putOnQueue(uint64_t hash, std::shared_ptr<KMCacheObject> record) {
  shardOf(hash).entries[hash] = std::move(record);
}

void KMMemoryCache::makeSpaceOnQueue() {
  // The entry used longest ago goes (the first met of equal ones), until there is room.
  for (size_t count = countOnQueue(); count > 0 && count >= capacity_; --count) {
    Entries* oldestShard = nullptr;
    Entries::iterator oldest;
    platform::Date oldestDate;
    for (Shard& shard : shards_) {
      for (auto it = shard.entries.begin(); it != shard.entries.end(); ++it) {
        const platform::Date date = it->second->timestamp();
        if (!oldestShard || date < oldestDate) {
          oldestShard = &shard.entries;
          oldest = it;
          oldestDate = date;
        }
      }
    }
    oldestShard->erase(oldest);
  }
}
