#include "map/internal/TileLoads.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "map/KMTileCacheProtocol.h"
#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/DispatchQueue.h"

namespace map_detail {

struct TileLoads::State {
  // Source, cache and tile.
  using Key = std::tuple<const void*, const void*, uint64_t>;
  struct Load {
    KMTileSourcePtr source;
    std::shared_ptr<KMTileCacheProtocol> cache;
    KMTileAddress tile;
    std::vector<Square> squares;  // waiting; taken when the load starts and when it ends
  };

  mutable std::mutex m;
  std::map<Key, std::shared_ptr<Load>> loads;  // queued and running
  std::vector<std::shared_ptr<Load>> queued;   // newest last
  size_t running = 0;                          // workers taking loads

  void work();
  void run(const std::shared_ptr<Load>& load, std::vector<Square> squares);
};

TileLoads& TileLoads::shared() {
  static TileLoads loads;
  return loads;
}

TileLoads::State& TileLoads::state() const {
  // Never destroyed: a load may still run while the process ends.
  static platform::NeverDestroyed<State> s;
  return *s;
}

size_t TileLoads::concurrency() {
  static const size_t n = std::clamp<size_t>(2 * static_cast<size_t>(std::thread::hardware_concurrency()), 4, 16);
  return n;
}

size_t TileLoads::count() const {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.loads.size();
}

void TileLoads::load(const KMTileSourcePtr& source, const std::shared_ptr<KMTileCacheProtocol>& cache,
                     KMTileAddress tile, Square square) {
  if (!source) return;
  State& s = state();
  bool startWorker = false;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto& load = s.loads[State::Key{source.get(), cache.get(), KMTileAddressKey(tile)}];
    if (!load) {
      load = std::make_shared<State::Load>(State::Load{source, cache, tile, {}});
      s.queued.push_back(load);
      if (s.running < concurrency()) {
        ++s.running;
        startWorker = true;
      }
    }
    load->squares.push_back(std::move(square));
  }
  if (startWorker) platform::DispatchQueue::global()->async([&s] { s.work(); });
}

void TileLoads::State::work() {
  for (;;) {
    std::shared_ptr<Load> load;
    std::vector<Square> squares;
    {
      std::lock_guard<std::mutex> g(m);
      if (queued.empty()) {
        --running;
        return;
      }
      load = std::move(queued.back());
      queued.pop_back();
      squares.swap(load->squares);
    }
    // Asked outside the lock: the squares' layers have locks of their own.
    const bool wanted =
        std::any_of(squares.begin(), squares.end(), [](const Square& q) { return !q.wanted || q.wanted(); });
    if (!wanted) {
      bool drop = false;
      {
        std::lock_guard<std::mutex> g(m);
        // A square that came meanwhile was just asked for: it is in view.
        if (load->squares.empty()) {
          loads.erase(Key{load->source.get(), load->cache.get(), KMTileAddressKey(load->tile)});
          drop = true;
        }
      }
      if (drop) {
        for (const Square& q : squares)
          if (q.dropped) q.dropped();
        continue;
      }
    }
    run(load, std::move(squares));
  }
}

void TileLoads::State::run(const std::shared_ptr<Load>& load, std::vector<Square> squares) {
  platform::ImagePtr image;
  try {
    image = load->source->imageForTile(load->tile, load->cache).image();
  } catch (const std::exception& e) {
    platform::log("KMMapTiledLayerView: a tile could not be loaded: %@", e.what());
  } catch (...) {
    platform::log("KMMapTiledLayerView: a tile could not be loaded");
  }
  {
    std::lock_guard<std::mutex> g(m);
    loads.erase(Key{load->source.get(), load->cache.get(), KMTileAddressKey(load->tile)});
    for (Square& q : load->squares) squares.push_back(std::move(q));
    load->squares.clear();
  }
  for (const Square& q : squares)
    if (q.loaded) q.loaded(image);
}

}  // namespace map_detail
