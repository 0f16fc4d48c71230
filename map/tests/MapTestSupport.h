#pragma once
// Helpers of the map engine's tests: tiles as PNG bytes, a web source over
// the loopback test server, a tile cache that records what it is asked, and
// a recorder of the tile notifications.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "map/KMAbstractWebMapSource.h"
#include "map/KMTileCacheProtocol.h"
#include "platform/core/Color.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/HTTPTestServer.h"

namespace maptest {

/// A square tile of one colour, as PNG bytes.
inline std::string tilePNG(const platform::Color& color, int side = 16) {
  auto image = platform::GraphicsContext::imageWithDrawing({double(side), double(side)}, false, 1,
                                                           [&](platform::GraphicsContext& c) {
                                                             c.setFillColor(color);
                                                             c.fillRect({{0, 0}, {double(side), double(side)}});
                                                           });
  return std::string(image->PNGRepresentation().view());
}

inline testsupport::HTTPTestResponse pngResponse(const std::string& png, int status = 200) {
  testsupport::HTTPTestResponse r = testsupport::HTTPTestResponse::text(png, "image/png", status);
  return r;
}

/// A web source whose tiles live at <server>/<prefix>/<zoom>/<x>/<y>.png, or
/// at the addresses a function gives.
class TestWebSource : public KMAbstractWebMapSource {
 public:
  TestWebSource(std::string base, std::string key = "Test") : base_(std::move(base)), key_(std::move(key)) {}

  std::optional<platform::URL> URLForTile(KMTileAddress t) override {
    return platform::URL::parse(platform::format("%@/tiles/%d/%d/%d.png", base_, t.zoom, t.x, t.y));
  }
  std::vector<platform::URL> URLsForTile(KMTileAddress t) override {
    if (urls) return urls(t);
    return KMAbstractWebMapSource::URLsForTile(t);
  }
  bool tileSourceHasTile(KMTileAddress t) override { return hasTile ? hasTile(t) : true; }
  std::string uniqueTilecacheKey() const override { return key_; }
  std::string shortName() const override { return "Test " + key_; }
  std::string shortAttribution() const override { return "test tiles"; }

  std::function<std::vector<platform::URL>(KMTileAddress)> urls;
  std::function<bool(KMTileAddress)> hasTile;

 private:
  std::string base_;
  std::string key_;
};

/// A tile cache that keeps images by tile and key and counts its calls.
class RecordingCache : public KMTileCacheProtocol {
 public:
  platform::ImagePtr cachedImage(KMTileAddress tile, const std::string& key) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++lookups;
    auto it = images.find({KMTileAddressKey(tile), key});
    return it == images.end() ? nullptr : it->second;
  }
  void addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& key) override {
    std::lock_guard<std::mutex> g(mutex_);
    ++adds;
    images[{KMTileAddressKey(tile), key}] = image;
  }
  void didReceiveMemoryWarning() override {}
  void removeAllCachedImages() override {}
  void removeAllCachedImagesForCacheKey(const std::string&) override {}

  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return images.size();
  }

  int lookups = 0;
  int adds = 0;
  std::map<std::pair<uint64_t, std::string>, platform::ImagePtr> images;

 private:
  std::mutex mutex_;
};

/// Records "KMTileRequested" and "KMTileRetrieved" as they reach the main
/// thread, from those posted after it was made on (what was posted before,
/// by earlier tests of the process, is delivered first).
class TileNotifications {
 public:
  TileNotifications() {
    auto drained = std::make_shared<bool>(false);
    platform::DispatchQueue::main()->async([drained] { *drained = true; });
    platform::RunLoop::main().runUntil([&] { return *drained; }, std::chrono::seconds(10));
    for (const char* name : {kKMTileRequestedNotification, kKMTileRetrievedNotification}) {
      tokens_.push_back(
          platform::NotificationCenter::defaultCenter().addObserver(name, {}, [this](const platform::Notification& n) {
            const platform::Number* key = n.object.asNumber();
            seen.emplace_back(n.name, key ? key->uint64Value() : 0, key && key->typeCode() == 'Q');
          }));
    }
  }
  struct Seen {
    Seen(std::string n, uint64_t k, bool u) : name(std::move(n)), key(k), unsigned64(u) {}
    std::string name;
    uint64_t key;
    bool unsigned64;
  };
  /// Pumps the main run loop until `n` have arrived (or a while has passed).
  bool waitFor(size_t n) {
    return platform::RunLoop::main().runUntil([&] { return seen.size() >= n; }, std::chrono::seconds(10));
  }
  /// Pumps the main run loop briefly, for notifications that must not come.
  void settle() {
    platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  }

  std::vector<Seen> seen;

 private:
  std::vector<platform::ObserverToken> tokens_;
};

}  // namespace maptest
