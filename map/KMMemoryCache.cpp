#include "map/KMMemoryCache.h"

#include <algorithm>

platform::ClassInfo& KMMemoryCache::staticClassInfo() {
  static platform::ClassInfo info("KMMemoryCache", &platform::Object::staticClassInfo());
  return info;
}

KMMemoryCache::KMMemoryCache(uint64_t capacity, platform::ClockPtr clock)
    : capacity_(capacity == 0 ? 1 : capacity),
      clock_(clock ? std::move(clock) : platform::Clock::real()),
      queue_(platform::DispatchQueue::concurrent("kartmap.memoryCacheQueue")) {
  memoryCache_.reserve(std::min<uint64_t>(capacity_, 4096));
}

KMMemoryCache::~KMMemoryCache() {
  // Barriers still queued refer to this cache: wait for them, then empty it.
  queue_->syncBarrier([this] { memoryCache_.clear(); });
}

platform::ImagePtr KMMemoryCache::cachedImage(KMTileAddress tile, const std::string& cacheKey) {
  const uint64_t hash = KMTileAddressKey(tile);
  std::shared_ptr<KMCacheObject> record;
  queue_->sync([&] {
    auto it = memoryCache_.find(hash);
    if (it != memoryCache_.end()) record = it->second;
  });
  if (!record) return nullptr;
  if (record->cacheKey() == cacheKey) {
    record->touch();
    return record->image();
  }
  // Another source's image of this tile: drop it (unless it was replaced meanwhile).
  queue_->asyncBarrier([this, hash, record] {
    auto it = memoryCache_.find(hash);
    if (it != memoryCache_.end() && it->second == record) memoryCache_.erase(it);
  });
  return nullptr;
}

void KMMemoryCache::addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) {
  if (!image) return;
  auto record = KMCacheObject::cacheObject(image, tile, cacheKey, clock_);
  // Room and entry in one barrier, so that adds on several threads never pass the capacity.
  queue_->asyncBarrier([this, record = std::move(record)] {
    makeSpaceOnQueue();
    memoryCache_[KMTileAddressKey(record->tile())] = record;
  });
}

void KMMemoryCache::removeTile(KMTileAddress tile) {
  queue_->asyncBarrier([this, hash = KMTileAddressKey(tile)] { memoryCache_.erase(hash); });
}

void KMMemoryCache::removeAllCachedImages() {
  queue_->asyncBarrier([this] { memoryCache_.clear(); });
}

void KMMemoryCache::didReceiveMemoryWarning() { removeAllCachedImages(); }

void KMMemoryCache::removeAllCachedImagesForCacheKey(const std::string& cacheKey) {
  queue_->asyncBarrier([this, cacheKey] {
    std::erase_if(memoryCache_, [&](const auto& e) { return e.second->cacheKey() == cacheKey; });
  });
}

void KMMemoryCache::makeSpaceInCache() {
  queue_->asyncBarrier([this] { makeSpaceOnQueue(); });
}

void KMMemoryCache::makeSpaceOnQueue() {
  while (!memoryCache_.empty() && memoryCache_.size() >= capacity_) {
    auto oldest = memoryCache_.begin();
    platform::Date oldestDate = oldest->second->timestamp();
    for (auto it = std::next(oldest); it != memoryCache_.end(); ++it) {
      const platform::Date date = it->second->timestamp();
      if (date < oldestDate) {
        oldest = it;
        oldestDate = date;
      }
    }
    memoryCache_.erase(oldest);
  }
}
