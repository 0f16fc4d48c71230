#include "map/KMAbstractWebMapSource.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "map/KMFractalTileProjection.h"
#include "map/KMTileCacheProtocol.h"
#include "map/KMUserAgent.h"
#include "map/internal/ImageStacking.h"
#include "map/internal/TileFetcher.h"
#include "map/internal/TileNotifications.h"
#include "platform/core/Log.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/DispatchQueue.h"

namespace {

// A wait of that many seconds; without end when the number is not a sensible duration.
platform::Clock::Duration waitOf(double seconds) {
  if (!(seconds >= 0) || seconds > 1e9) return platform::Clock::kForever;
  return platform::Clock::seconds(seconds);
}

platform::ImagePtr decode(const std::optional<platform::Data>& data) {
  if (!data || data->empty()) return nullptr;
  return platform::Image::imageWithData(*data);
}

int tileStatusOf(const KMBrandedAnswer& answer) {
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(answer.response);
  return http ? http->statusCode() : 0;
}

}  // namespace

// One tile's fetch: its layers' tries, one transfer each on the network
// thread, then the stack. `run` takes each answer to where it is decoded (a
// pool worker).
class KMAbstractWebMapSource::Loading {
 public:
  // One layer and its last try.
  struct Layer {
    platform::URL url;
    unsigned triesLeft = 0;
    map_detail::TileFetcher::TicketPtr ticket;  // the try on its way
    bool ended = false;
    bool answered = false;  // a body came
    int status = 0;
    platform::ImagePtr image;            // a single tile's, decoded as it came
    std::optional<platform::Data> data;  // a stack's layer, as it came
  };

  std::shared_ptr<KMAbstractWebMapSource> source;
  KMTileAddress tile{};
  std::shared_ptr<KMTileCacheProtocol> cache;
  std::string cacheKey;
  bool single = true;
  double tryTimeout = 0;
  platform::ClockPtr clock;
  Run run;
  // A caller waits for it (imageForTile): it hears a subclass's exception
  // (else the fetch fails), and a stack's layers still out when the tile's
  // time is up go on with their tries (else they are stopped).
  bool waited = false;

  std::mutex m;
  bool cancelled = false;  // cancelFetch: nothing more happens
  bool delivered = false;  // the result is out
  bool stopTries = false;  // no more tries
  bool requested = false;  // KMTileRequested posted (KMTileRetrieved owed)
  platform::Clock::TimePoint deadline = platform::Clock::TimePoint::max();  // a stack's time on `clock`
  std::vector<Layer> layers;
  std::function<void(const FetchResult&)> done;

  void tryLayer(const std::shared_ptr<Loading>& self, size_t i);
  void answered(const std::shared_ptr<Loading>& self, size_t i, const KMBrandedAnswer& answer);
  /// The tile from the layers that have come: once every layer has ended,
  /// or when a stack's time is up.
  void finish();
  /// Hands the result out unless it is out already (or the fetch was cancelled).
  void deliver(const FetchResult& result);
  void end(const FetchResult& result);
};

void KMAbstractWebMapSource::Loading::tryLayer(const std::shared_ptr<Loading>& self, size_t i) {
  std::lock_guard<std::mutex> g(m);
  if (cancelled || stopTries) return;
  Layer& layer = layers[i];
  --layer.triesLeft;
  // The fetch lives while a try of it is on its way (the fetcher lets go of
  // the call once it has made it, or when the try is cancelled).
  layer.ticket = map_detail::TileFetcher::shared().fetch(
      layer.url, tryTimeout, clock, kMaximumTileDataLength, [self, i](KMBrandedAnswer answer) {
        self->run([self, i, answer = std::move(answer)] { self->answered(self, i, answer); });
      });
}

void KMAbstractWebMapSource::Loading::answered(const std::shared_ptr<Loading>& self, size_t i,
                                               const KMBrandedAnswer& answer) {
  // A single tile is decoded as it comes (outside the lock), for it is tried
  // again until it decodes. A stack's layers are kept as they came and
  // decoded one at a time as the stack is drawn: a layer that waits for the
  // others holds its few compressed kilobytes, not a picture's pixels.
  platform::ImagePtr image = single ? decode(answer.data) : nullptr;
  const int status = tileStatusOf(answer);
  bool again = false, all = false;
  {
    std::lock_guard<std::mutex> g(m);
    if (cancelled) return;
    Layer& layer = layers[i];
    layer.ticket = nullptr;
    layer.answered = answer.data.has_value();
    layer.status = status;
    layer.image = std::move(image);
    if (!single) layer.data = answer.data;
    // A single tile is tried until it decodes or is not there; a layer of a
    // stack until any body comes.
    const bool settled = single ? (status == 404 || layer.image) : layer.answered;
    again = !settled && layer.triesLeft > 0;
    if (!again) {
      layer.ended = true;
      all = std::all_of(layers.begin(), layers.end(), [](const Layer& l) { return l.ended; });
    }
  }
  if (again) tryLayer(self, i);
  if (all) finish();
}

void KMAbstractWebMapSource::Loading::deliver(const FetchResult& result) {
  {
    std::lock_guard<std::mutex> g(m);
    if (cancelled || delivered) return;
    delivered = true;
  }
  end(result);
}

void KMAbstractWebMapSource::Loading::finish() {
  struct Part {
    platform::ImagePtr image;
    std::optional<platform::Data> data;
    int status = 0;
    bool answered = false;
  };
  std::vector<Part> parts;
  std::vector<map_detail::TileFetcher::TicketPtr> leftOver;
  std::vector<std::string> hosts;
  {
    std::lock_guard<std::mutex> g(m);
    if (cancelled || delivered) return;
    delivered = true;
    for (Layer& layer : layers) {
      std::string host = map_detail::TileFetcher::hostOf(layer.url);
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
      // A layer still out is left out of the tile.
      if (layer.ended) parts.push_back({std::move(layer.image), std::move(layer.data), layer.status, layer.answered});
      if (!layer.ended && !waited && layer.ticket) leftOver.push_back(std::move(layer.ticket));
    }
    stopTries = !waited;
  }
  for (const auto& ticket : leftOver) map_detail::TileFetcher::shared().cancel(ticket);

  // The first decodable layer sets the size; each later one is drawn over it.
  FetchResult result;
  result.hosts = std::move(hosts);
  bool whole = parts.size() == layers.size(), absent = false, undecodable = false;
  // A layer still out, or one that came to nothing but a missing or an
  // undecodable tile (a time-out, a refused connection, an error answer).
  bool layerFailed = parts.size() != layers.size();
  // Each layer's picture is dropped once drawn onto the stack.
  map_detail::ImageStack stack;
  for (Part& part : parts) {
    const platform::ImagePtr image = part.image ? std::move(part.image) : decode(part.data);
    part.data.reset();
    if (part.status == 404) absent = true;
    if (part.answered && !image && part.status == 200) undecodable = true;
    if (!image && part.status != 404 && part.status != 200) layerFailed = true;
    if (!image) {
      whole = false;
      continue;
    }
    if (part.status != 200) whole = false;
    if (!stack.add(image)) whole = false;
  }
  parts.clear();
  result.image = stack.take();
  if (result.image) {
    result.outcome = FetchOutcome::Image;
    result.incomplete = layerFailed;
    if (whole && cache) cache->addImage(result.image, tile, cacheKey);
  } else {
    result.outcome = absent ? FetchOutcome::Absent : undecodable ? FetchOutcome::Undecodable : FetchOutcome::Failed;
  }
  end(result);
}

void KMAbstractWebMapSource::Loading::end(const FetchResult& result) {
  std::function<void(const FetchResult&)> call;
  {
    std::lock_guard<std::mutex> g(m);
    // Delivered: a cancel that comes now posts no "retrieved" of its own.
    if (requested) map_detail::postTileNotification(kKMTileRetrievedNotification, tile);
    if (!cancelled) call = std::move(done);
    done = nullptr;
  }
  if (call) call(result);
}

KMAbstractWebMapSource::KMAbstractWebMapSource() : clock_(platform::Clock::real()) {}
platform::ClockPtr KMAbstractWebMapSource::clock() const {
  std::lock_guard<std::mutex> g(clockMutex_);
  return clock_;
}

void KMAbstractWebMapSource::setClock(platform::ClockPtr clock) {
  if (!clock) clock = platform::Clock::real();
  std::lock_guard<std::mutex> g(clockMutex_);
  clock_ = std::move(clock);
}

std::optional<platform::URL> KMAbstractWebMapSource::URLForTile(KMTileAddress) {
  abstractMethodInvoked("URLForTile:", "KMAbstractWebMapSource");
}

std::vector<platform::URL> KMAbstractWebMapSource::URLsForTile(KMTileAddress tile) {
  auto url = URLForTile(tile);
  if (!url) return {};
  return {std::move(*url)};
}

KMAbstractWebMapSource::LoadingPtr KMAbstractWebMapSource::startFetch(
    const std::shared_ptr<KMAbstractWebMapSource>& source, KMTileAddress tile,
    const std::shared_ptr<KMTileCacheProtocol>& cache, std::function<void(const FetchResult&)> done, Run run,
    bool waited) {
  auto loading = std::make_shared<Loading>();
  loading->source = source;
  loading->waited = waited;
  loading->done = std::move(done);
  loading->run = std::move(run);
  loading->run([loading, tile, cache] {
    try {
      begin(loading, tile, cache);
    } catch (const std::exception& e) {
      if (loading->waited) throw;
      platform::log("KMAbstractWebMapSource: a tile of '%@' could not be fetched: %@", loading->source->shortName(),
                    e.what());
      loading->deliver({nullptr, FetchOutcome::Failed, {}, false});
    }
  });
  return loading;
}

void KMAbstractWebMapSource::begin(const LoadingPtr& loading, KMTileAddress tile,
                                   const std::shared_ptr<KMTileCacheProtocol>& cache) {
  {
    KMAbstractWebMapSource& s = *loading->source;
    const KMTileAddress normalised = s.mercatorToTileProjection()->normaliseTile(tile);
    // A row outside the grid normalises to the dummy tile, which no server has.
    if (normalised == KMTileAddressDummy() || !s.tileSourceHasTile(normalised)) return loading->deliver({});
    loading->tile = normalised;
    if (cache && s.isCacheable()) {
      loading->cache = cache;
      loading->cacheKey = s.uniqueTilecacheKey();
      if (auto image = cache->cachedImage(normalised, loading->cacheKey))
        return loading->deliver({std::move(image), FetchOutcome::Image, {}, false});
    }
    std::vector<platform::URL> urls = s.URLsForTile(normalised);
    const unsigned tries = s.retryCount();
    {
      // Posted under the lock: a cancel's "retrieved" always comes after it.
      std::lock_guard<std::mutex> g(loading->m);
      if (loading->cancelled) return;
      loading->requested = true;
      map_detail::postTileNotification(kKMTileRequestedNotification, normalised);
    }
    if (urls.empty() || tries == 0) return loading->deliver({});
    loading->single = urls.size() == 1;
    loading->tryTimeout = s.requestTimeoutSeconds() / tries;
    loading->clock = s.clock();
    // A stack has the tile's time in all: what has come by then is the tile.
    const platform::Clock::Duration budget = waitOf(s.requestTimeoutSeconds());
    if (!loading->single && !loading->waited && budget != platform::Clock::kForever)
      (void)platform::DispatchQueue::global()->after(
          budget, [loading] { loading->finish(); }, loading->clock);
    {
      std::lock_guard<std::mutex> g(loading->m);
      if (!loading->single) loading->deadline = loading->clock->deadlineAfter(budget);
      for (auto& url : urls) {
        Loading::Layer layer;
        layer.url = std::move(url);
        layer.triesLeft = tries;
        loading->layers.push_back(std::move(layer));
      }
    }
    for (size_t i = 0; i < urls.size(); ++i) loading->tryLayer(loading, i);
  }
}

KMAbstractWebMapSource::LoadingPtr KMAbstractWebMapSource::fetchTile(
    const std::shared_ptr<KMAbstractWebMapSource>& source, KMTileAddress tile,
    const std::shared_ptr<KMTileCacheProtocol>& cache, std::function<void(const FetchResult&)> done) {
  if (!source) return nullptr;
  return startFetch(source, tile, cache, std::move(done),
                    [](std::function<void()> fn) { platform::DispatchQueue::global()->async(std::move(fn)); });
}

void KMAbstractWebMapSource::cancelFetch(const LoadingPtr& loading) {
  if (!loading) return;
  std::vector<map_detail::TileFetcher::TicketPtr> tickets;
  {
    std::lock_guard<std::mutex> g(loading->m);
    if (loading->cancelled) return;
    if (loading->requested && !loading->delivered)
      map_detail::postTileNotification(kKMTileRetrievedNotification, loading->tile);
    loading->cancelled = true;
    loading->done = nullptr;
    for (Loading::Layer& layer : loading->layers)
      if (layer.ticket) tickets.push_back(std::move(layer.ticket));
  }
  for (const auto& ticket : tickets) map_detail::TileFetcher::shared().cancel(ticket);
}

KMTileResult KMAbstractWebMapSource::imageForTile(KMTileAddress tile,
                                                  const std::shared_ptr<KMTileCacheProtocol>& cache) {
  {
    const KMTileAddress normalised = mercatorToTileProjection()->normaliseTile(tile);
    if (normalised == KMTileAddressDummy() || !tileSourceHasTile(normalised)) return KMTileResult::noSuchTile();
  }
  // The fetch's start (the subclass's answers, the cache) is the caller's
  // own and runs here, before the wait; the rest of its work (answers to
  // decode, tries again, the stack's end) runs on workers, never on the
  // waiting thread, where it would run inside whatever the caller holds. The
  // wait lets the pool start a thread for it beyond its limit. What a
  // subclass or cache throws there reaches the caller all the same.
  struct Waiting {
    std::mutex m;
    std::condition_variable changed;
    std::optional<FetchResult> result;
    std::exception_ptr thrown;
    std::thread::id caller = std::this_thread::get_id();
    bool begun = false;  // startFetch() has returned
  };
  auto waiting = std::make_shared<Waiting>();
  auto post = [waiting](std::function<void()> fn) {
    bool start = false;
    {
      std::lock_guard<std::mutex> g(waiting->m);
      start = !waiting->begun && std::this_thread::get_id() == waiting->caller;
    }
    if (start) return fn();  // the fetch's start, the caller's own
    platform::DispatchQueue::global()->async([waiting, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        {
          std::lock_guard<std::mutex> g(waiting->m);
          if (!waiting->thrown) waiting->thrown = std::current_exception();
        }
        waiting->changed.notify_all();
      }
    });
  };
  auto done = [waiting](const FetchResult& result) {
    {
      std::lock_guard<std::mutex> g(waiting->m);
      waiting->result = result;
    }
    waiting->changed.notify_all();
  };
  // The source outlives the call, which waits for the fetch's end.
  std::shared_ptr<KMAbstractWebMapSource> self(std::shared_ptr<void>(), this);
  const LoadingPtr loading = startFetch(self, tile, cache, done, post, true);
  platform::Clock::TimePoint deadline;
  {
    std::lock_guard<std::mutex> g(waiting->m);
    waiting->begun = true;
  }
  {
    // A stack's time, set as the fetch began.
    std::lock_guard<std::mutex> g(loading->m);
    deadline = loading->deadline;
  }
  const platform::ClockPtr clock = this->clock();
  platform::DispatchWait forTheFetch("a wait for a tile's fetch");
  std::unique_lock<std::mutex> lock(waiting->m);
  for (;;) {
    const bool woken =
        clock->waitUntil(lock, waiting->changed, deadline, [&] { return waiting->result || waiting->thrown; });
    if (waiting->thrown) std::rethrow_exception(waiting->thrown);
    if (waiting->result) break;
    if (!woken) {
      // A stack's time is up: the tile is made of the layers that came.
      deadline = platform::Clock::TimePoint::max();
      lock.unlock();
      post([loading] { loading->finish(); });
      lock.lock();
    }
  }
  // A stack's layers still out go on with their tries without the caller.
  return waiting->result->image;
}
