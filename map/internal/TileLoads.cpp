#include "map/internal/TileLoads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "map/KMAbstractWebMapSource.h"
#include "map/KMTileCacheProtocol.h"
#include "map/KMTileImage.h"
#include "map/internal/TileFetcher.h"
#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/core/ScopeExit.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/HostInfo.h"
#include "platform/system/NetworkReachability.h"

namespace map_detail {

struct TileLoads::State {
  // Source, cache and tile.
  using Key = std::tuple<const void*, const void*, uint64_t>;
  // Source and tile.
  using TileKey = std::pair<const void*, uint64_t>;
  struct Load {
    KMTileSourcePtr source;
    std::shared_ptr<KMTileCacheProtocol> cache;
    KMTileAddress tile;
    std::vector<Square> squares;  // waiting; taken when the load starts and when it ends
    // A web source's load under way (it holds no worker).
    KMAbstractWebMapSource::LoadingPtr fetching;
    uint64_t added = 0;  // squares added so far
  };
  // A web source's tile waiting out its back-off after a failed load. Its
  // squares keep only `wanted` and `retry`: nothing of the view is held
  // meanwhile, and a square that asks for the tile joins them unloaded.
  struct Waiting {
    KMTileSourcePtr source;          // holds the key's source (and so its address)
    std::vector<std::string> hosts;  // those the failed load asked
    std::vector<Square> squares;
    platform::TimerPtr timer;
    platform::Clock::TimePoint due{};  // on the source's clock
    uint64_t id = 0;
  };
  // Failures in a row of a tile, which set its next back-off.
  struct Failures {
    unsigned count = 0;
    std::vector<std::string> hosts;
  };

  // Taken from any thread (the fetcher's, the pool's workers, the frame's)
  // for short reads and writes of the tables below, never while calling out
  // (a square's functions, a source, a timer, the fetcher) or letting go of
  // what a square or a source holds.
  mutable std::mutex m;
  std::map<Key, std::shared_ptr<Load>> loads;  // queued and running
  std::vector<std::shared_ptr<Load>> queued;   // newest last
  size_t running = 0;                          // workers taking loads
  std::map<TileKey, Failures> failures;
  std::map<TileKey, Waiting> backingOff;
  std::set<std::string> failedHosts;  // hosts of the failures recorded
  std::set<std::string> probing;      // hosts whose probe is on its way
  std::set<std::string> resetQueued;  // hosts answered, their back-offs about to be reset
  uint64_t lastWaitingId = 0;
  std::set<uint64_t> reserved;     // ids of back-offs whose tile is not shown as waiting yet
  std::set<uint64_t> passedEarly;  // of those, the back-offs that have passed
  // Watched while tiles wait out back-offs: a network that comes back ends them.
  std::shared_ptr<platform::NetworkReachability> network;
  bool watchingNetwork = false;
  std::weak_ptr<platform::ReachabilityProvider> watchedProvider;  // where `network` reads its flags
  std::once_flag observingHosts;
  platform::Clock::TimePoint lastSweep{};
  bool sweepQueued = false;

  static Key keyOf(const Load& load) { return Key{load.source.get(), load.cache.get(), KMTileAddressKey(load.tile)}; }
  void work();
  void run(const std::shared_ptr<Load>& load, std::vector<Square> squares);
  void fetch(const std::shared_ptr<KMAbstractWebMapSource>& web, const std::shared_ptr<Load>& load);
  void fetched(const std::shared_ptr<Load>& load, const KMAbstractWebMapSource::FetchResult& result);
  // The tile waits out a back-off; its squares are drawn again now when
  // `redraw` (none was given a picture).
  void backOff(const std::shared_ptr<Load>& load, const std::vector<std::string>& hosts,
               const std::vector<Square>& squares, bool redraw);
  // The back-off of the tile (its id) has passed.
  void expired(const TileKey& key, uint64_t id);
  // One tile of the host waiting out its back-off is asked now.
  void probe(const std::string& host);
  // The host answered (on the fetcher's thread).
  void hostAnswered(const std::string& host);
  // The back-offs of the host's tiles (every tile's when `host` is null) end
  // now: their squares in view are asked at once.
  void reset(const std::string* host);
  void watchNetwork();
  // With the lock held: the waiting entry leaves; its squares go to
  // `squares`, its timer to `timers` (to be invalidated), and what it held
  // (with the network's watch, when no tile waits any more) to `released`,
  // all dealt with once the lock is let go.
  void leaveLocked(std::map<TileKey, Waiting>::iterator it, std::vector<std::shared_ptr<void>>& released,
                   std::vector<platform::TimerPtr>& timers, std::vector<Square>& squares);
  void sweep();
  void sweepLater();
};

namespace {

// The squares are asked for again, in view or not: a square is only marked
// to be drawn again, which its layer does once it is in view (a square that
// left the view and comes back would otherwise keep what it showed).
void askAgain(const std::vector<TileLoads::Square>& squares) {
  for (const TileLoads::Square& q : squares)
    if (q.retry) q.retry();
}

// The square without what holds the view: its wanted and retry only.
TileLoads::Square unloaded(const TileLoads::Square& q) { return {q.wanted, nullptr, nullptr, q.retry}; }

bool hasHost(const std::vector<std::string>& hosts, const std::string& host) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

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

size_t TileLoads::backingOff() const {
  State& s = state();
  std::lock_guard<std::mutex> g(s.m);
  return s.backingOff.size();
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
    // A tile waiting out its back-off is not loaded: the square waits with
    // it, holding nothing of the view (what it holds is let go below, outside the lock).
    auto waiting = web ? s.backingOff.find(State::TileKey{source.get(), KMTileAddressKey(tile)}) : s.backingOff.end();
    if (waiting != s.backingOff.end()) {
      if (square.retry) waiting->second.squares.push_back(unloaded(square));
      return;
    }
    {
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
    if (result.outcome != Outcome::Failed && !result.incomplete)
      failures.erase({load->source.get(), KMTileAddressKey(load->tile)});
  }
  platform::ImagePtr image = result.image;
  if (!image && result.outcome == Outcome::Undecodable) image = KMTileImage::errorTile();
  for (const Square& q : squares)
    if (q.loaded) q.loaded(image);
  // A stack short of a layer that failed is shown (just above) and asked
  // again as a failed tile is, once its back-off has passed.
  if (result.outcome == Outcome::Failed || result.incomplete)
    backOff(load, result.hosts, squares, result.outcome == Outcome::Failed);
}

void TileLoads::State::backOff(const std::shared_ptr<Load>& load, const std::vector<std::string>& hosts,
                               const std::vector<Square>& squares, bool redraw) {
  std::call_once(observingHosts, [this] {
    TileFetcher::shared().setAnsweredObserver([this](const std::string& host) { hostAnswered(host); });
  });
  auto web = std::static_pointer_cast<KMAbstractWebMapSource>(load->source);
  const platform::ClockPtr clock = web->clock();
  const TileKey key{web.get(), KMTileAddressKey(load->tile)};
  std::vector<Square> kept;
  for (const Square& q : squares)
    if (q.retry) kept.push_back(unloaded(q));
  double seconds = 0;
  uint64_t id = 0;
  std::vector<std::string> probes;
  {
    std::lock_guard<std::mutex> g(m);
    if (failures.size() > 4096) failures.clear();
    Failures& f = failures[key];
    ++f.count;
    f.hosts = hosts;
    seconds = std::min(kLastBackOff, kFirstBackOff * std::exp2(std::min(f.count - 1, 16u)));
    id = ++lastWaitingId;
    reserved.insert(id);
    for (const std::string& host : hosts) {
      failedHosts.insert(host);
      // A host that may be back is asked with one tile soon, whatever the
      // back-offs of its tiles: its answer ends them all.
      if (seconds > kProbe && probing.insert(host).second) probes.push_back(host);
    }
  }
  // The timers are set before the tile shows as waiting (a waiting tile has
  // its timer running); one that fires first finds nothing to do.
  platform::TimerPtr timer = platform::DispatchQueue::global()->after(
      platform::Clock::seconds(seconds), [this, key, id] { expired(key, id); }, clock);
  for (const std::string& host : probes)
    (void)platform::DispatchQueue::global()->after(
        platform::Clock::seconds(kProbe), [this, host] { probe(host); }, clock);
  platform::TimerPtr replaced;
  bool watch = false;
  bool passed = false;
  {
    std::lock_guard<std::mutex> g(m);
    reserved.erase(id);
    // A back-off that passed before the tile was shown as waiting (a test's
    // clock moved on meanwhile) has passed: the squares are asked below.
    passed = passedEarly.erase(id) != 0;
    if (!passed) {
      Waiting& w = backingOff[key];
      w.source = load->source;
      w.hosts = hosts;
      w.due = clock->now() + platform::Clock::seconds(seconds);
      w.id = id;
      replaced = std::move(w.timer);
      w.timer = std::move(timer);
      for (Square& q : kept) w.squares.push_back(q);
      // Watched afresh when the flags come from elsewhere now (a test's provider).
      if (!watchingNetwork || watchedProvider.lock() != platform::NetworkReachability::provider())
        watch = watchingNetwork = true;
    }
  }
  if (replaced) replaced->invalidate();
  if (passed) {
    askAgain(kept);
    return;
  }
  if (watch) watchNetwork();
  // Drawn again now, with what the caches have in its place (the tile
  // itself waits out its back-off); a square given a picture is drawn with it.
  if (redraw) askAgain(kept);
}

void TileLoads::State::leaveLocked(std::map<TileKey, Waiting>::iterator it,
                                   std::vector<std::shared_ptr<void>>& released,
                                   std::vector<platform::TimerPtr>& timers, std::vector<Square>& squares) {
  if (it->second.timer) timers.push_back(std::move(it->second.timer));
  for (Square& q : it->second.squares) squares.push_back(std::move(q));
  released.push_back(std::move(it->second.source));
  backingOff.erase(it);
  if (backingOff.empty()) {
    released.push_back(std::move(network));
    watchingNetwork = false;
  }
}

void TileLoads::State::expired(const TileKey& key, uint64_t id) {
  std::vector<std::shared_ptr<void>> released;
  std::vector<platform::TimerPtr> timers;
  std::vector<Square> squares;
  {
    std::lock_guard<std::mutex> g(m);
    auto it = backingOff.find(key);
    if (it == backingOff.end() || it->second.id != id) {
      if (reserved.count(id)) passedEarly.insert(id);
      return;
    }
    it->second.timer = nullptr;  // this one: it has fired
    leaveLocked(it, released, timers, squares);
  }
  askAgain(squares);
}

void TileLoads::State::probe(const std::string& host) {
  // The host's tiles, the one whose back-off ends first first; the first
  // with a square in view is asked now (a tile whose squares have all left
  // the view would ask nothing).
  struct Candidate {
    TileKey key;
    uint64_t id;
    platform::Clock::TimePoint due;
    std::vector<std::function<bool()>> wanted;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> g(m);
    for (const auto& [key, waiting] : backingOff) {
      if (!hasHost(waiting.hosts, host)) continue;
      Candidate c{key, waiting.id, waiting.due, {}};
      for (const Square& q : waiting.squares) c.wanted.push_back(q.wanted);
      candidates.push_back(std::move(c));
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.due < b.due; });
  for (const Candidate& c : candidates) {
    // Asked outside the lock: the squares' layers have locks of their own.
    if (!std::any_of(c.wanted.begin(), c.wanted.end(), [](const auto& w) { return !w || w(); })) continue;
    std::vector<std::shared_ptr<void>> released;
    std::vector<platform::TimerPtr> timers;
    std::vector<Square> squares;
    {
      std::lock_guard<std::mutex> g(m);
      auto it = backingOff.find(c.key);
      if (it == backingOff.end() || it->second.id != c.id) continue;
      leaveLocked(it, released, timers, squares);
      // Its load's failure, if it fails again, asks for the next probe.
      probing.erase(host);
    }
    for (const auto& timer : timers) timer->invalidate();
    askAgain(squares);
    return;
  }
  std::lock_guard<std::mutex> g(m);
  probing.erase(host);
}

void TileLoads::State::hostAnswered(const std::string& host) {
  {
    std::lock_guard<std::mutex> g(m);
    if (!failedHosts.count(host) || !resetQueued.insert(host).second) return;
  }
  // Off the fetcher's thread, which only moves bytes.
  platform::DispatchQueue::global()->async([this, host] {
    {
      std::lock_guard<std::mutex> g(m);
      resetQueued.erase(host);
    }
    reset(&host);
  });
}

void TileLoads::State::reset(const std::string* host) {
  std::vector<std::shared_ptr<void>> released;
  std::vector<platform::TimerPtr> timers;
  std::vector<Square> squares;
  {
    std::lock_guard<std::mutex> g(m);
    std::erase_if(failures, [&](const auto& f) { return !host || hasHost(f.second.hosts, *host); });
    if (host) {
      failedHosts.erase(*host);
    } else {
      failedHosts.clear();
    }
    for (auto it = backingOff.begin(); it != backingOff.end();) {
      auto next = std::next(it);
      if (!host || hasHost(it->second.hosts, *host)) leaveLocked(it, released, timers, squares);
      it = next;
    }
  }
  for (const auto& timer : timers) timer->invalidate();
  // The network's watch may be the caller: let go elsewhere.
  if (!host) platform::DispatchQueue::global()->async([released = std::move(released)] { (void)released; });
  askAgain(squares);
}

void TileLoads::State::watchNetwork() {
  auto provider = platform::NetworkReachability::provider();
  auto network = platform::NetworkReachability::createWithAddress("0.0.0.0");
  if (!network) return;
  (void)network->setCallback([this](platform::NetworkReachability&, uint32_t flags) {
    if (flags & platform::kReachabilityReachable) reset(nullptr);
  });
  (void)network->setDispatchQueue(platform::DispatchQueue::global());
  {
    std::lock_guard<std::mutex> g(m);
    // Kept while tiles still wait (else let go below, outside the lock).
    if (watchingNetwork) {
      this->network.swap(network);
      watchedProvider = provider;
    }
  }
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
