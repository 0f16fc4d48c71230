#include "map/internal/TileLoads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "map/KMAbstractWebMapSource.h"
#include "map/KMTileCacheProtocol.h"
#include "map/KMTileImage.h"
#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/ScopeExit.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/HostInfo.h"

namespace map_detail {

struct TileLoads::State {
  // Source, cache and tile.
  using Key = std::tuple<const void*, const void*, uint64_t>;
  struct Load {
    KMTileSourcePtr source;
    std::shared_ptr<KMTileCacheProtocol> cache;
    KMTileAddress tile;
    std::vector<Square> squares;  // waiting; taken when the load starts and when it ends
    // A web source's load under way (it holds no worker).
    KMAbstractWebMapSource::LoadingPtr fetching;
    uint64_t added = 0;  // squares added so far
  };

  mutable std::mutex m;
  std::map<Key, std::shared_ptr<Load>> loads;  // queued and running
  std::vector<std::shared_ptr<Load>> queued;   // newest last
  size_t running = 0;                          // workers taking loads
  // Failures in a row by source and tile, which set the next back-off.
  std::map<std::pair<const void*, uint64_t>, unsigned> failures;
  platform::Clock::TimePoint lastSweep{};
  bool sweepQueued = false;

  static Key keyOf(const Load& load) { return Key{load.source.get(), load.cache.get(), KMTileAddressKey(load.tile)}; }
  void work();
  void run(const std::shared_ptr<Load>& load, std::vector<Square> squares);
  void fetch(const std::shared_ptr<KMAbstractWebMapSource>& web, const std::shared_ptr<Load>& load);
  void fetched(const std::shared_ptr<Load>& load, const KMAbstractWebMapSource::FetchResult& result);
  void backOff(const std::shared_ptr<KMAbstractWebMapSource>& web, KMTileAddress tile, std::vector<Square> squares);
  void sweep();
  void sweepLater();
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
  static const size_t n = std::clamp<size_t>(2 * static_cast<size_t>(platform::HostInfo::usableCPUCount()), 4, 16);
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
  auto web = std::dynamic_pointer_cast<KMAbstractWebMapSource>(source);
  bool startWorker = false;
  std::shared_ptr<State::Load> startFetch;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto& load = s.loads[State::Key{source.get(), cache.get(), KMTileAddressKey(tile)}];
    if (!load) {
      load = std::make_shared<State::Load>(State::Load{source, cache, tile, {}, nullptr, 0});
      if (web) {
        startFetch = load;
      } else {
        s.queued.push_back(load);
        if (s.running < concurrency()) {
          ++s.running;
          startWorker = true;
        }
      }
    }
    load->squares.push_back(std::move(square));
    ++load->added;
  }
  if (startWorker) platform::DispatchQueue::global()->async([&s] { s.work(); });
  if (startFetch) s.fetch(web, startFetch);
  if (web) s.sweepLater();
}

void TileLoads::sweep() { state().sweep(); }

void TileLoads::State::fetch(const std::shared_ptr<KMAbstractWebMapSource>& web, const std::shared_ptr<Load>& load) {
  std::weak_ptr<Load> weak = load;
  auto loading = KMAbstractWebMapSource::fetchTile(web, load->tile, load->cache,
                                                   [this, weak](const KMAbstractWebMapSource::FetchResult& result) {
                                                     if (auto l = weak.lock()) fetched(l, result);
                                                   });
  std::lock_guard<std::mutex> g(m);
  // Swept before it was even under way: stop it at once.
  if (loads.count(keyOf(*load)) && loads[keyOf(*load)] == load) {
    load->fetching = loading;
    return;
  }
  KMAbstractWebMapSource::cancelFetch(loading);
}

void TileLoads::State::fetched(const std::shared_ptr<Load>& load, const KMAbstractWebMapSource::FetchResult& result) {
  using Outcome = KMAbstractWebMapSource::FetchOutcome;
  std::vector<Square> squares;
  {
    std::lock_guard<std::mutex> g(m);
    auto it = loads.find(keyOf(*load));
    if (it == loads.end() || it->second != load) return;  // cancelled meanwhile
    loads.erase(it);
    squares.swap(load->squares);
    load->fetching = nullptr;
    const auto failure = std::make_pair(static_cast<const void*>(load->source.get()), KMTileAddressKey(load->tile));
    if (result.outcome == Outcome::Failed) {
      if (failures.size() > 4096) failures.clear();
    } else {
      failures.erase(failure);
    }
  }
  platform::ImagePtr image = result.image;
  if (!image && result.outcome == Outcome::Undecodable) image = KMTileImage::errorTile();
  for (const Square& q : squares)
    if (q.loaded) q.loaded(image);
  if (result.outcome == Outcome::Failed)
    backOff(std::static_pointer_cast<KMAbstractWebMapSource>(load->source), load->tile, std::move(squares));
}

void TileLoads::State::backOff(const std::shared_ptr<KMAbstractWebMapSource>& web, KMTileAddress tile,
                               std::vector<Square> squares) {
  unsigned failed = 0;
  {
    std::lock_guard<std::mutex> g(m);
    failed = ++failures[{web.get(), KMTileAddressKey(tile)}];
  }
  const double seconds = std::min(kLastBackOff, kFirstBackOff * std::exp2(std::min(failed - 1, 16u)));
  // The squares are asked for again once the back-off has passed, if still
  // wanted. Only `wanted` and `retry` wait with them: what `loaded` and
  // `dropped` hold (a layer's busy token) is let go now, so that nothing
  // waits on a load that waits out its back-off.
  std::vector<Square> kept;
  for (const Square& q : squares)
    if (q.retry) kept.push_back({q.wanted, nullptr, nullptr, q.retry});
  squares.clear();
  if (kept.empty()) return;
  (void)platform::DispatchQueue::global()->after(
      platform::Clock::seconds(seconds),
      [kept = std::move(kept)] {
        for (const Square& q : kept)
          if (!q.wanted || q.wanted()) q.retry();
      },
      web->clock());
}

void TileLoads::State::sweepLater() {
  {
    std::lock_guard<std::mutex> g(m);
    if (sweepQueued) return;
    sweepQueued = true;
  }
  // Soon after a load was asked for (gestures ask for many in a row), and
  // again while loads are under way.
  (void)platform::DispatchQueue::global()->after(std::chrono::milliseconds(100), [this] {
    bool more = false;
    {
      std::lock_guard<std::mutex> g(m);
      sweepQueued = false;
    }
    sweep();
    {
      std::lock_guard<std::mutex> g(m);
      more = std::any_of(loads.begin(), loads.end(), [](const auto& l) { return l.second->fetching != nullptr; });
    }
    if (more) sweepLater();
  });
}

void TileLoads::State::sweep() {
  struct Candidate {
    std::shared_ptr<Load> load;
    std::vector<std::function<bool()>> wanted;
    uint64_t added;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> g(m);
    for (const auto& [key, load] : loads) {
      if (!load->fetching) continue;
      Candidate c{load, {}, load->added};
      for (const Square& q : load->squares) c.wanted.push_back(q.wanted);
      candidates.push_back(std::move(c));
    }
  }
  // Asked outside the lock: the squares' layers have locks of their own.
  for (Candidate& c : candidates) {
    const bool wanted = std::any_of(c.wanted.begin(), c.wanted.end(), [](const auto& w) { return !w || w(); });
    if (wanted) continue;
    std::vector<Square> squares;
    KMAbstractWebMapSource::LoadingPtr loading;
    {
      std::lock_guard<std::mutex> g(m);
      auto it = loads.find(keyOf(*c.load));
      // A square that came meanwhile was just asked for: it is in view.
      if (it == loads.end() || it->second != c.load || c.load->added != c.added) continue;
      loads.erase(it);
      squares.swap(c.load->squares);
      loading = std::move(c.load->fetching);
    }
    KMAbstractWebMapSource::cancelFetch(loading);
    for (const Square& q : squares)
      if (q.dropped) q.dropped();
  }
}

void TileLoads::State::work() {
  // The worker's place is given back on every way out, a throw included.
  platform::ScopeExit leave([this] {
    std::lock_guard<std::mutex> g(m);
    --running;
  });
  for (;;) {
    std::shared_ptr<Load> load;
    std::vector<Square> squares;
    {
      std::lock_guard<std::mutex> g(m);
      if (queued.empty()) {
        // In the same hold of the lock that found nothing: a load queued
        // after it starts a worker of its own.
        --running;
        leave.dismiss();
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
          loads.erase(keyOf(*load));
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
    loads.erase(keyOf(*load));
    for (Square& q : load->squares) squares.push_back(std::move(q));
    load->squares.clear();
  }
  for (const Square& q : squares)
    if (q.loaded) q.loaded(image);
}

}  // namespace map_detail
