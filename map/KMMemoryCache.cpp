#include "map/KMMemoryCache.h"

#include <time.h>

#include <algorithm>

platform::ClassInfo& KMMemoryCache::staticClassInfo() {
  static platform::ClassInfo info("KMMemoryCache", &platform::Object::staticClassInfo());
  return info;
}

KMMemoryCache::KMMemoryCache(uint64_t capacity, const platform::ClockPtr& clock)
    : capacity_(capacity == 0 ? 1 : capacity), clock_(clock ? clock : platform::Clock::real()) {
  for (Shard& shard : shards_) shard.entries.reserve(std::min<uint64_t>(capacity_ / kShards + 1, 1024));
}

KMMemoryCache::~KMMemoryCache() = default;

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

void KMMemoryCache::change(const std::function<void()>& fn) {
  // Always in the shards' order: two changes never hold each other's locks.
  std::array<std::unique_lock<std::mutex>, kShards> locks;
  for (size_t i = 0; i < kShards; ++i) locks[i] = std::unique_lock<std::mutex>(shards_[i].mutex);
  fn();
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
  lookUp();
  if (stranger) {
    // Another source's image of this tile: drop it (unless it was replaced meanwhile).
    change([this, hash, &stranger] {
      auto it = shardOf(hash).entries.find(hash);
      if (it != shardOf(hash).entries.end() && it->second == stranger) eraseLocked(hash);
    });
  }
  return image;
}

void KMMemoryCache::addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) {
  if (!image) return;
  auto record = KMCacheObject::cacheObject(image, tile, cacheKey, clock_);
  // Room and entry in one change, so that adds on several threads never pass the bounds.
  const uint64_t hash = KMTileAddressKey(record->tile());
  change([&] {
    eraseLocked(hash);
    makeSpaceLocked(bytesOf(*record));
    putLocked(hash, std::move(record));
  });
}

void KMMemoryCache::removeTile(KMTileAddress tile) {
  change([this, hash = KMTileAddressKey(tile)] { eraseLocked(hash); });
}

void KMMemoryCache::removeAllCachedImages() {
  change([this] {
    for (Shard& shard : shards_) shard.entries.clear();
    bytes_ = 0;
  });
}

void KMMemoryCache::didReceiveMemoryWarning() { removeAllCachedImages(); }

void KMMemoryCache::removeAllCachedImagesForCacheKey(const std::string& cacheKey) {
  change([&] {
    for (Shard& shard : shards_)
      std::erase_if(shard.entries, [&](const auto& e) {
        if (e.second->cacheKey() != cacheKey) return false;
        bytes_ -= bytesOf(*e.second);
        return true;
      });
  });
}

void KMMemoryCache::makeSpaceInCache() {
  change([this] { makeSpaceLocked(0); });
}

size_t KMMemoryCache::byteCount() const { return bytes_.load(std::memory_order_relaxed); }

size_t KMMemoryCache::bytesOf(const KMCacheObject& record) {
  const platform::ImagePtr& image = record.image();
  if (!image) return 0;
  return static_cast<size_t>(std::max(image->pixelWidth(), 0)) *
         static_cast<size_t>(std::max(image->pixelHeight(), 0)) * 4;
}

size_t KMMemoryCache::countLocked() const {
  size_t n = 0;
  for (const Shard& shard : shards_) n += shard.entries.size();
  return n;
}

void KMMemoryCache::eraseLocked(uint64_t hash) {
  Entries& entries = shardOf(hash).entries;
  auto it = entries.find(hash);
  if (it == entries.end()) return;
  bytes_ -= bytesOf(*it->second);
  entries.erase(it);
}

void KMMemoryCache::putLocked(uint64_t hash, std::shared_ptr<KMCacheObject> record) {
  eraseLocked(hash);
  bytes_ += bytesOf(*record);
  shardOf(hash).entries.emplace(hash, std::move(record));
}

void KMMemoryCache::makeSpaceLocked(size_t incoming) {
  // The entry used longest ago goes (the first met of equal ones), until
  // there is room for one more entry of `incoming` bytes.
  for (size_t count = countLocked(); count > 0 && (count >= capacity_ || bytes_ + incoming > kMaximumBytes); --count) {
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
    if (!oldestShard) break;
    bytes_ -= bytesOf(*oldest->second);
    oldestShard->erase(oldest);
  }
}
