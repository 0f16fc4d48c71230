#pragma once
// Internal to map/: the loads of tiles that squares of a map view missed in
// the cache (KMMapTiledLayerView), for every map view of the process.
//
// Loads queue here and run on at most concurrency() workers of the shared
// pool at once, a number sized from the machine, however many squares a
// gesture asks for: the newest first (the squares in view now), one load per
// tile and source however many squares wait for it. A load whose squares
// have all left the view before it starts is dropped unrun. A load blocks its
// worker on the network and the tile cache's queues; it takes no lock that a
// thread waiting for pool work may hold (see platform/runtime/DispatchQueue.h).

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
    /// When the load was dropped unrun, on the thread that dropped it.
    std::function<void()> dropped;
  };

  /// The process's tile loads.
  static TileLoads& shared();
  /// Loads at once at most: twice the processors, within 4 and 16.
  static size_t concurrency();

  /// Queues a load of the tile from the source through the cache (or adds the
  /// square to the one queued or running for that tile and source).
  void load(const KMTileSourcePtr& source, const std::shared_ptr<KMTileCacheProtocol>& cache, KMTileAddress tile,
            Square square);

  /// Loads queued and running (for tests and diagnostics).
  size_t count() const;

  TileLoads(const TileLoads&) = delete;
  TileLoads& operator=(const TileLoads&) = delete;

 private:
  TileLoads() = default;
  struct State;
  State& state() const;
};

}  // namespace map_detail
