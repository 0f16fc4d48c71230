#pragma once
// The base of every tile source whose tiles come from a tile server over
// HTTP. A subclass says where a tile lives and names itself; this class
// fetches the tile (waiting for it, or without waiting: fetchTile) with a
// number of tries and a time budget,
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
// Transfers run on the map's network thread (internal/TileFetcher.h), a few
// kept-alive connections per host for the whole process; no thread is
// blocked on the network but a caller of imageForTile, which waits on a
// condition for its own tile (it decodes the answers itself, needing no
// worker of the pool).
//
// Only a tile that came whole is cached: a single image answered with status
// 200, or every layer of a stacked tile answered with 200 and decoded. Other
// answers that still give an image (an image sent with an error status, a
// stack missing a layer) are shown but not kept; a stack missing a layer that
// failed is marked incomplete (FetchResult::incomplete), to be asked again.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  /// up to about requestTimeoutSeconds() once its transfers run; a try queued
  /// behind other transfers to its host waits about its own time-out at most
  /// before it runs (internal/TileFetcher.h).
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;

  /// How a fetch ended.
  enum class FetchOutcome {
    Image,        ///< an image (maybe not whole: then shown but not cached)
    Absent,       ///< no such tile: off the grid, no address, a 404, or no tries at all
    Undecodable,  ///< an answer came but is no image
    Failed,       ///< time-outs, refused connections, error answers: worth asking again later
  };
  struct FetchResult {
    platform::ImagePtr image;
    FetchOutcome outcome = FetchOutcome::Absent;
    /// The hosts asked, one per layer's host ("scheme://host:port"); none
    /// when no request was made.
    std::vector<std::string> hosts;
    /// An image of a stack that a layer failed to come to (a time-out, a
    /// refused connection, an error answer): shown, and worth asking again
    /// later as a failure is.
    bool incomplete = false;
  };
  /// A fetch under way (see fetchTile).
  class Loading;
  using LoadingPtr = std::shared_ptr<Loading>;

  /// The tile as imageForTile gets it (normalised, the cache first, the
  /// tries and time-outs, the notifications, a whole tile stored) without
  /// blocking the caller: the cache is read and the answers decoded on the
  /// pool's workers, and `done` is called once on one of them, unless the
  /// fetch was cancelled first.
  static LoadingPtr fetchTile(const std::shared_ptr<KMAbstractWebMapSource>& source, KMTileAddress tile,
                              const std::shared_ptr<KMTileCacheProtocol>& cache,
                              std::function<void(const FetchResult&)> done);
  /// Stops the fetch: its transfers end (a running one's connection closed),
  /// nothing is stored, `done` is not called. Any thread.
  static void cancelFetch(const LoadingPtr& loading);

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
  using Run = std::function<void(std::function<void()>)>;
  static LoadingPtr startFetch(const std::shared_ptr<KMAbstractWebMapSource>& source, KMTileAddress tile,
                               const std::shared_ptr<KMTileCacheProtocol>& cache,
                               std::function<void(const FetchResult&)> done, Run run, bool waited = false);
  static void begin(const LoadingPtr& loading, KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache);

  std::atomic<unsigned> retryCount_{3};
  std::atomic<double> requestTimeoutSeconds_{15};
  mutable std::mutex clockMutex_;
  platform::ClockPtr clock_;
};
