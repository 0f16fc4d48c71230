/*
 * Holds one cached value or image together with its tile, source key and time of last use.
 * Everything but the timestamp is const after construction, so threads can share a record without
 * a lock; the timestamp is atomic. The factories only forward to the matching constructor.
 */
#include "map/KMCacheObject.h"

#include "platform/core/Format.h"

platform::ClassInfo& KMCacheObject::staticClassInfo() {
  static platform::ClassInfo info("KMCacheObject", &platform::Object::staticClassInfo());
  return info;
}

std::shared_ptr<KMCacheObject> KMCacheObject::cacheObject(platform::Value object, KMTileAddress tile,
                                                          std::string cacheKey, platform::ClockPtr clock) {
  return std::make_shared<KMCacheObject>(std::move(object), tile, std::move(cacheKey), std::move(clock));
}

std::shared_ptr<KMCacheObject> KMCacheObject::cacheObject(platform::ImagePtr image, KMTileAddress tile,
                                                          std::string cacheKey, platform::ClockPtr clock) {
  return std::make_shared<KMCacheObject>(std::move(image), tile, std::move(cacheKey), std::move(clock));
}

// A null clock is replaced by the real one. The timestamp must be read through clock_, since the
// parameter has been moved from by then, and clock_ must stay declared before timestamp_ because
// members are initialised in declaration order.
KMCacheObject::KMCacheObject(platform::ImagePtr image, KMTileAddress tile, std::string cacheKey,
                             platform::ClockPtr clock)
    : image_(std::move(image)),
      cacheKey_(std::move(cacheKey)),
      tile_(tile),
      clock_(clock ? std::move(clock) : platform::Clock::real()),
      timestamp_(clock_->date().secondsSince1970()) {}

KMCacheObject::KMCacheObject(platform::Value object, KMTileAddress tile, std::string cacheKey, platform::ClockPtr clock)
    : cachedObject_(std::move(object)),
      cacheKey_(std::move(cacheKey)),
      tile_(tile),
      clock_(clock ? std::move(clock) : platform::Clock::real()),
      timestamp_(clock_->date().secondsSince1970()) {}

// Relaxed order is enough because the timestamp publishes no other data.
platform::Date KMCacheObject::timestamp() const { return platform::Date(timestamp_.load(std::memory_order_relaxed)); }

void KMCacheObject::touch() { touch(clock_->date()); }

// Dates are compared for equality only, so an earlier date also replaces a later one, and among
// concurrent calls the last store wins.
void KMCacheObject::touch(platform::Date date) {
  // Hits on many threads read the record: it is written only when the date moved.
  const double seconds = date.secondsSince1970();
  if (timestamp_.load(std::memory_order_relaxed) != seconds) timestamp_.store(seconds, std::memory_order_relaxed);
}

// A coordinate above 2147483647 therefore prints as negative: 4294967295 appears as -1.
std::string KMCacheObject::description() const {
  // The numbers print as signed 32-bit values; the key is the tile's 64-bit key.
  return platform::format("<%@: tile='%d %d %d (%@)', cache key='%@'>", className(), static_cast<int32_t>(tile_.x),
                          static_cast<int32_t>(tile_.y), static_cast<int32_t>(tile_.zoom),
                          platform::Value(KMTileAddressKey(tile_)), cacheKey_);
}
