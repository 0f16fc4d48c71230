#pragma once
// Internal to map/: the loads of tiles that squares of a map view missed in
// the cache (KMMapTiledLayerView), for every map view of the process, one
// load per tile and source however many squares wait for it.
//
// A web source's load never holds a thread: its transfers run on the map's
// network thread (internal/TileFetcher.h, the newest first, a few kept-alive
// connections per host) and its answers are decoded on the pool's workers.
// While it runs, the loads are swept now and then (and whenever a load is
// asked for): a load whose squares have all left the view is cancelled, its
// transfers stopped. An answer that is no image gives the error tile.
//
// A failed load (time-outs, refused connections, error answers), and one
// that brought a stack short of a layer that failed (shown meanwhile), waits out a
// back-off that doubles with each failure of its tile (kFirstBackOff to
// kLastBackOff on the source's clock). Its squares are asked for again at
// once (retry), so that they show what the caches have in the tile's place,
// and again when the back-off has passed, in view or not (one that comes
// back into view is then drawn, and its tile loaded). Meanwhile the
// tile is not loaded: a square that asks for it waits with it, and only its
// `wanted` and `retry` are kept (what `loaded` and `dropped` hold, such as a
// layer's busy token, is let go). The back-offs of a host's tiles end at
// once when that host answers a transfer as a working server does (any
// tile's, TileFetcher::setAnsweredObserver) and all of them when the network
// becomes reachable again; and kProbe after a failure one tile of each host
// it asked is tried again, whatever its back-off, so that a host that comes
// back is seen within about kProbe even while nothing else asks it.
//
// Any other source's loads queue here and run on at most concurrency()
// workers of the shared pool at once, a number sized from the machine: the
// newest first (the squares in view now). A load whose squares have all left
// the view before it starts is dropped unrun. Such a load blocks its worker
// on the source and the tile cache's queues; it takes no lock that a thread
// waiting for pool work may hold (see platform/runtime/DispatchQueue.h).
// Nobody waits on the loads: load() and sweep() return at once.

#include <cstddef>
#include <functional>
#include <memory>

#include "map/KMTileSource.h"

class KMTileCacheProtocol;

namespace map_detail {

class TileLoads {
 public:
  /// One square waiting for the tile.
  struct Square {
    /// Whether the square is still wanted when the load is about to start (any thread).
    std::function<bool()> wanted;
    /// After the load, with its image (null when none), on the load's thread.
    std::function<void(const platform::ImagePtr&)> loaded;
    /// When the load was dropped unrun or cancelled, on the thread that dropped it.
    std::function<void()> dropped;
    /// Marks the square to be drawn again (on a worker; drawn once in view):
    /// right after a failed load, and once the tile's back-off has passed or
    /// been ended. It holds nothing of the view.
    std::function<void()> retry;
  };

  /// The first back-off after a failed load, and the longest.
  static constexpr double kFirstBackOff = 1;
  static constexpr double kLastBackOff = 30;
  /// After a failure, the time until one tile of each host it asked is tried
  /// again whatever its back-off (one such try at a time per host).
  static constexpr double kProbe = 1;

  /// The process's tile loads.
  static TileLoads& shared();
  /// Loads at once at most: twice the processors the process may run on
  /// (HostInfo::usableCPUCount), within 4 and 16.
  static size_t concurrency();

  /// Queues a load of the tile from the source through the cache (or adds the
  /// square to the one queued or running for that tile and source).
  void load(const KMTileSourcePtr& source, const std::shared_ptr<KMTileCacheProtocol>& cache, KMTileAddress tile,
            Square square);

  /// Cancels the web sources' loads whose squares have all left the view
  /// (the squares hear dropped). Any thread.
  void sweep();

  /// Loads queued and running (for tests and diagnostics).
  size_t count() const;
  /// Tiles waiting out a back-off (for tests and diagnostics).
  size_t backingOff() const;

  TileLoads(const TileLoads&) = delete;
  TileLoads& operator=(const TileLoads&) = delete;

 private:
  TileLoads() = default;
  struct State;
  State& state() const;
};

}  // namespace map_detail
