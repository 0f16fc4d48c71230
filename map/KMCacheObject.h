#pragma once
// An entry of the in-memory tile cache: the cached object (a tile image), the
// tile it belongs to, the cache key of the source that made it, and when it
// was last used, by which the memory cache orders its purges.
//
// The cached object is a value, or an image (image(); the memory cache keeps
// tile images this way, as images are not values).

#include <atomic>
#include <memory>
#include <string>

#include "map/KMTileAddress.h"
#include "platform/core/Object.h"
#include "platform/core/Value.h"
#include "platform/graphics/Image.h"
#include "platform/runtime/Clock.h"

class KMCacheObject : public platform::Object {
  PLATFORM_OBJECT(KMCacheObject)

 public:
  static std::shared_ptr<KMCacheObject> cacheObject(platform::Value object, KMTileAddress tile, std::string cacheKey,
                                                    platform::ClockPtr clock = platform::Clock::real());

  static std::shared_ptr<KMCacheObject> cacheObject(platform::ImagePtr image, KMTileAddress tile, std::string cacheKey,
                                                    platform::ClockPtr clock = platform::Clock::real());

  /// The timestamp is the clock's date now.
  KMCacheObject(platform::Value object, KMTileAddress tile, std::string cacheKey,
                platform::ClockPtr clock = platform::Clock::real());
  /// A record whose cached object is the image (cachedObject() is nil).
  KMCacheObject(platform::ImagePtr image, KMTileAddress tile, std::string cacheKey,
                platform::ClockPtr clock = platform::Clock::real());

  const platform::Value& cachedObject() const { return cachedObject_; }
  const platform::ImagePtr& image() const { return image_; }
  const std::string& cacheKey() const { return cacheKey_; }
  KMTileAddress tile() const { return tile_; }
  /// The time of creation or of the last touch(). Thread-safe.
  platform::Date timestamp() const;
  /// Sets the timestamp to now; from any thread.
  void touch();
  /// Sets the timestamp to the date (read by the caller from the same clock).
  void touch(platform::Date date);

  /// "<KMCacheObject: tile='x y zoom (key)', cache key='...'>".
  std::string description() const override;

 private:
  const platform::Value cachedObject_;
  const platform::ImagePtr image_;
  const std::string cacheKey_;
  const KMTileAddress tile_;
  const platform::ClockPtr clock_;
  std::atomic<double> timestamp_;  // seconds since 1970
};
