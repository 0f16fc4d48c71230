#pragma once
// The base of every tile source whose tiles come from a tile server over
// HTTP. A subclass says where a tile lives and names itself; this class
// fetches the tile synchronously with a number of tries and a time budget,
// stacks the images of a tile made of several layers, keeps the tile cache in
// step, and posts "KMTileRequested" and "KMTileRetrieved" (on the main queue,
// the object the tile's KMTileAddressKey as an unsigned 64-bit number) when a
// download begins and ends.
//
//   class TrailSource : public KMAbstractWebMapSource {
//    public:
//     TrailSource() { setMinZoom(5); setMaxZoom(16); setRequestTimeoutSeconds(30); }
//     std::optional<platform::URL> URLForTile(KMTileAddress t) override {
//       return platform::URL::parse(platform::format("https://%@/%d/%d/%d.png", host, t.zoom, t.x, t.y));
//     }
//     std::string uniqueTilecacheKey() const override { return "Trails"; }
//     std::string shortName() const override { return "Trails"; }
//     std::string shortAttribution() const override { return "..."; }
//   };
//
// A source of several layers overrides URLsForTile instead (bottom first):
// the layers are fetched in parallel and drawn over one another.
//
// Only a tile that came whole is cached: a single image answered with status
// 200, or every layer of a stacked tile answered with 200 and decoded. Other
// answers that still give an image (an image sent with an error status, a
// stack missing a layer) are shown but not kept.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "map/KMAbstractMercatorTileSource.h"
#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"

class KMAbstractWebMapSource : public KMAbstractMercatorTileSource {
 public:
  /// Bodies above this many bytes are not tiles: such an answer ends its
  /// try without data, however long the server would go on sending.
  static constexpr size_t kMaximumTileDataLength = 16u << 20;

  /// Zoom 0 to 18, cacheable, opaque; 3 tries and 15 seconds per tile.
  KMAbstractWebMapSource();

  /// The address of one tile. Abstract: throws "KMAbstractMethodInvocation".
  virtual std::optional<platform::URL> URLForTile(KMTileAddress tile);
  /// The layers of the tile, bottom first: by default the one of URLForTile
  /// (none when it has none).
  virtual std::vector<platform::URL> URLsForTile(KMTileAddress tile);

  /// The tile normalised by the tile grid (columns wrap; a row outside the
  /// grid, or a tile the source does not have, answers noSuchTile with no
  /// request); then the cache (when cacheable), then the network. Blocks for
  /// up to about requestTimeoutSeconds().
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;

  /// Tries per URL; 0 makes no request at all.
  unsigned retryCount() const { return retryCount_.load(std::memory_order_relaxed); }
  void setRetryCount(unsigned count) { retryCount_.store(count, std::memory_order_relaxed); }
  /// Seconds for one tile; each try of a single URL gets requestTimeoutSeconds / retryCount.
  double requestTimeoutSeconds() const { return requestTimeoutSeconds_.load(std::memory_order_relaxed); }
  void setRequestTimeoutSeconds(double seconds) { requestTimeoutSeconds_.store(seconds, std::memory_order_relaxed); }

  /// The clock of the time-outs (the real clock unless set).
  platform::ClockPtr clock() const;
  void setClock(platform::ClockPtr clock);

 private:
  struct Fetched;
  Fetched fetchSingle(const platform::URL& url, unsigned tries, double tryTimeout) const;
  Fetched fetchLayers(const std::vector<platform::URL>& urls, unsigned tries, double tryTimeout) const;

  std::atomic<unsigned> retryCount_{3};
  std::atomic<double> requestTimeoutSeconds_{15};
  mutable std::mutex clockMutex_;
  platform::ClockPtr clock_;
};
