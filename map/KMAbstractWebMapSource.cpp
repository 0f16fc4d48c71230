#include "map/KMAbstractWebMapSource.h"

#include <cmath>
#include <condition_variable>

#include "map/KMFractalTileProjection.h"
#include "map/KMTileCacheProtocol.h"
#include "map/KMUserAgent.h"
#include "map/internal/ImageStacking.h"
#include "map/internal/TileNotifications.h"
#include "platform/core/ScopeExit.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/DispatchQueue.h"

namespace {

// One try's outcome: the body (none when the load failed) and the HTTP status (0 without a response).
struct Answer {
  std::optional<platform::Data> data;
  int status = 0;
};

Answer sendTry(const platform::URL& url, double timeout, const platform::ClockPtr& clock) {
  platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
  std::shared_ptr<platform::URLResponse> response;
  Answer answer;
  answer.data =
      sendBrandedSynchronousRequest(request, &response, nullptr, clock, KMAbstractWebMapSource::kMaximumTileDataLength);
  if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response)) answer.status = http->statusCode();
  return answer;
}

platform::ImagePtr decode(const std::optional<platform::Data>& data) {
  if (!data || data->empty()) return nullptr;
  return platform::Image::imageWithData(*data);
}

// A wait of that many seconds; without end when the number is not a sensible duration.
platform::Clock::Duration waitOf(double seconds) {
  if (!(seconds >= 0) || seconds > 1e9) return platform::Clock::kForever;
  return platform::Clock::seconds(seconds);
}

}  // namespace

struct KMAbstractWebMapSource::Fetched {
  platform::ImagePtr image;
  bool whole = false;  // every part came with status 200 and decoded: fit to be cached
};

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

KMTileResult KMAbstractWebMapSource::imageForTile(KMTileAddress tile,
                                                  const std::shared_ptr<KMTileCacheProtocol>& cache) {
  tile = mercatorToTileProjection()->normaliseTile(tile);
  // A row outside the grid normalises to the dummy tile, which no server has.
  if (tile == KMTileAddressDummy() || !tileSourceHasTile(tile)) return KMTileResult::noSuchTile();

  const bool useCache = cache && isCacheable();
  std::string cacheKey;
  if (useCache) {
    cacheKey = uniqueTilecacheKey();
    if (auto image = cache->cachedImage(tile, cacheKey)) return image;
  }

  map_detail::postTileNotification(kKMTileRequestedNotification, tile);
  platform::ScopeExit retrieved([tile] { map_detail::postTileNotification(kKMTileRetrievedNotification, tile); });

  const std::vector<platform::URL> urls = URLsForTile(tile);
  if (urls.empty()) return {};

  const unsigned tries = retryCount();
  const double tryTimeout = tries ? requestTimeoutSeconds() / tries : 0;
  const Fetched fetched =
      urls.size() > 1 ? fetchLayers(urls, tries, tryTimeout) : fetchSingle(urls[0], tries, tryTimeout);

  if (fetched.image && fetched.whole && useCache) cache->addImage(fetched.image, tile, cacheKey);
  return fetched.image;
}

KMAbstractWebMapSource::Fetched KMAbstractWebMapSource::fetchSingle(const platform::URL& url, unsigned tries,
                                                                    double tryTimeout) const {
  const platform::ClockPtr clock = this->clock();
  Fetched fetched;
  for (unsigned i = 0; i < tries; ++i) {
    const Answer answer = sendTry(url, tryTimeout, clock);
    fetched.image = decode(answer.data);
    fetched.whole = fetched.image && answer.status == 200;
    if (answer.status == 404 || fetched.image) break;
  }
  return fetched;
}

KMAbstractWebMapSource::Fetched KMAbstractWebMapSource::fetchLayers(const std::vector<platform::URL>& urls,
                                                                    unsigned tries, double tryTimeout) const {
  // The layers are fetched side by side: each is offered to the pool, and
  // the caller fetches those no worker has taken (its own first), then waits
  // only for those running on other threads. So the wait never needs a
  // worker, and a caller on a worker holds its place in the pool rather than
  // letting it start another thread. The layers' fetches write into this
  // until the caller closes it; a fetch that ends after the wait finds it
  // closed and its data goes unused.
  struct Layers {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::optional<Answer>> answers;
    std::vector<bool> taken;
    size_t running = 0;
    bool closed = false;
  };
  auto layers = std::make_shared<Layers>();
  layers->answers.resize(urls.size());
  layers->taken.resize(urls.size());

  const platform::ClockPtr clock = this->clock();
  const auto deadline = clock->deadlineAfter(waitOf(requestTimeoutSeconds()));
  auto fetch = [layers, urls, tries, tryTimeout, clock](size_t i) {
    {
      std::lock_guard<std::mutex> g(layers->mutex);
      if (layers->taken[i] || layers->closed) return;
      layers->taken[i] = true;
      ++layers->running;
    }
    std::optional<Answer> answer;
    for (unsigned t = 0; t < tries && !answer; ++t) {
      Answer a = sendTry(urls[i], tryTimeout, clock);
      if (a.data) answer = std::move(a);
    }
    {
      std::lock_guard<std::mutex> g(layers->mutex);
      if (!layers->closed && answer) layers->answers[i] = std::move(answer);
      --layers->running;
    }
    layers->ended.notify_all();
  };
  for (size_t i = 1; i < urls.size(); ++i) platform::DispatchQueue::global()->async([fetch, i] { fetch(i); });
  for (size_t i = 0; i < urls.size() && clock->now() < deadline; ++i) fetch(i);

  std::vector<std::optional<Answer>> answers;
  {
    std::unique_lock<std::mutex> lock(layers->mutex);
    (void)clock->waitUntil(lock, layers->ended, deadline, [&] { return layers->running == 0; });
    layers->closed = true;
    answers = std::move(layers->answers);
  }

  // The first decodable layer sets the size; each later one is drawn over it.
  Fetched fetched;
  fetched.whole = true;
  for (const auto& answer : answers) {
    platform::ImagePtr layer = answer ? decode(answer->data) : nullptr;
    if (!layer) {
      fetched.whole = false;
      continue;
    }
    if (answer->status != 200) fetched.whole = false;
    if (!fetched.image) {
      fetched.image = std::move(layer);
      continue;
    }
    if (auto stacked = map_detail::drawOver(fetched.image, layer)) {
      fetched.image = std::move(stacked);
    } else {
      fetched.whole = false;
    }
  }
  if (!fetched.image) fetched.whole = false;
  return fetched;
}
