/*
 * Looks map tiles up in a memory cache and then in an ordered chain of further caches, and can
 * download a region's tiles ahead of use. Both levels are built from configuration entries, which
 * may be adjusted by predicates on the device. The chain is read and changed through a concurrent
 * queue, with changes as barriers, while the memory cache is called directly. A background run
 * lists its tiles as ranges per zoom; feed() queues a few downloads, and the end of each one
 * reports to the delegate and queues the next. Finishing and cancelling both take the run out
 * through markCachingComplete(), so only one of them is announced.
 */
#include "map/KMTileCache.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "map/KMAbstractWebMapSource.h"
#include "map/KMConfiguration.h"
#include "map/KMDatabaseCache.h"
#include "map/KMUserAgent.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"
#include "platform/store/Predicate.h"

namespace {

// --- Reading configuration values, which may come as numbers or as texts.

std::optional<double> doubleOf(const platform::Value& v) {
  if (const platform::Number* n = v.asNumber()) return n->doubleValue();
  if (const std::string* s = v.asString()) {
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are removed first.
    std::string_view text = *s;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // What follows the number is ignored, so "12 tiles" gives 12. A text without a number gives 0,
    // not nothing; nothing is kept for values that are neither number nor text.
    return ec == std::errc() ? d : 0.0;
  }
  return std::nullopt;
}

std::optional<int64_t> integerOf(const platform::Value& v) {
  if (const platform::Number* n = v.asNumber()) return n->int64Value();
  if (auto d = doubleOf(v)) {
    if (!std::isfinite(*d)) return 0;
    // Casting a double beyond the int64 range is undefined, so it is clamped just inside: "1e30"
    // becomes 9.2e18.
    return static_cast<int64_t>(std::clamp(*d, -9.2e18, 9.2e18));
  }
  return std::nullopt;
}

// A text is true when its first non-blank character is Y, T or a digit 1-9.
std::optional<bool> boolOf(const platform::Value& v) {
  if (const platform::Number* n = v.asNumber()) return n->boolValue();
  if (const std::string* s = v.asString()) {
    for (char c : *s) {
      if (c == ' ' || c == '\t') continue;
      // The first non-blank character decides alone: " yes" is true, while "01" and "-1" are
      // false.
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return false;
  }
  return std::nullopt;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The float a text starts with ("6.1.0" gives 6.1), 0 when none.
float leadingFloat(std::string_view text) {
  float f = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  return ec == std::errc() ? f : 0.0f;
}

platform::Dictionary describeDevice() {
  const platform::DeviceInfo device = platform::Device::current();
  float machineNumber = 0;
  // These two names carry no model number, so the machine number stays 0 for them.
  if (device.machine != "i386" && device.machine != "x86_64") {
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::string_view m = device.machine;
    while (!m.empty() && isLetter(m.front())) m.remove_prefix(1);
    while (!m.empty() && isLetter(m.back())) m.remove_suffix(1);
    std::string number(m);
    // With the letters stripped from both ends, a name such as "iPad4,1" leaves "4,1", which reads
    // as 4.1 once the comma is a point.
    std::replace(number.begin(), number.end(), ',', '.');
    machineNumber = leadingFloat(number);
  }
  // The keys are the names a predicate in the configuration can refer to; versions are numbers so
  // that they compare by size and not as text.
  return platform::Dictionary{
      {"model", device.model},
      {"machine", device.machine},
      {"systemName", device.systemName},
      {"systemVersion", leadingFloat(device.systemVersion)},
      {"userInterfaceIdiom", static_cast<int>(device.userInterfaceIdiom == platform::UserInterfaceIdiom::Pad)},
      {"machineNumber", machineNumber},
  };
}

// --- The tiles of a region.

constexpr double kMaximumMercatorLatitude = 85.0511287798;
// Columns and rows must fit the tile address's 32 bits.
constexpr unsigned kMaximumCachingZoom = 32;

// Both ends of each range are inclusive. Rows count from the north, so minY comes from the
// northern edge of the region.
struct ZoomRange {
  int16_t zoom;
  uint32_t minX, maxX, minY, maxY;
};

// The Mercator ordinate of a latitude in degrees, in single precision.
float mercatorOrdinate(double latitude) {
  // ln(tan phi + 1 / cos phi) is 0 at the equator and about pi at the maximum latitude, so
  // dividing by pi maps the square world to -1..1.
  const float phi = static_cast<float>(latitude * std::numbers::pi / 180.0);
  return std::log(std::tan(phi) + 1.0f / std::cos(phi));
}

uint32_t clampedIndex(double value, uint64_t n) {
  // Written as a negation so that NaN ends here too, along with values west or north of the grid.
  if (!(value > 0)) return 0;
  // Longitude 180 falls one past the end: at zoom 3 it gives 360 / 360 * 8 = 8, which becomes
  // column 7.
  return static_cast<uint32_t>(std::min(std::floor(value), static_cast<double>(n - 1)));
}

// The tile ranges of the region per zoom (empty when maxZoom is below
// minZoom), with their count; nothing, and why, for a range refused.
std::optional<std::vector<ZoomRange>> tileRanges(platform::Coordinate sw, platform::Coordinate ne, unsigned minZoom,
                                                 unsigned maxZoom, uint64_t& total, std::string& why) {
  total = 0;
  std::vector<ZoomRange> ranges;
  // An empty list is a valid answer with a total of 0, unlike nullopt, which means refused.
  if (maxZoom < minZoom) return ranges;
  if (!std::isfinite(sw.latitude) || !std::isfinite(sw.longitude) || !std::isfinite(ne.latitude) ||
      !std::isfinite(ne.longitude)) {
    why = "a corner is not a coordinate";
    return std::nullopt;
  }
  if (maxZoom > kMaximumCachingZoom) {
    why = platform::format("zoom %u is beyond the tile grid's %u", maxZoom, kMaximumCachingZoom);
    return std::nullopt;
  }
  // The projection runs to infinity at the poles, so latitudes are first held to the square map's
  // edges.
  const double south = std::clamp(sw.latitude, -kMaximumMercatorLatitude, kMaximumMercatorLatitude);
  const double north = std::clamp(ne.latitude, -kMaximumMercatorLatitude, kMaximumMercatorLatitude);
  const float northOrdinate = mercatorOrdinate(north), southOrdinate = mercatorOrdinate(south);
  const float pi = std::numbers::pi_v<float>;
  for (unsigned z = minZoom; z <= maxZoom; ++z) {
    // 64 bits, because 2^32 at the highest zoom does not fit 32.
    const uint64_t n = uint64_t{1} << z;
    const double nd = static_cast<double>(n);
    // For the south-west corner at 0, 0 and the north-east at latitude 60, longitude 90, zoom 1
    // gives columns 1 to 1 (1.0 and 1.5 floored) and rows 0 to 1 (0.58 and 1.0 floored), so two
    // tiles.
    ZoomRange r{static_cast<int16_t>(z), clampedIndex((sw.longitude + 180) / 360 * nd, n),
                clampedIndex((ne.longitude + 180) / 360 * nd, n), clampedIndex((1 - northOrdinate / pi) / 2 * nd, n),
                clampedIndex((1 - southOrdinate / pi) / 2 * nd, n)};
    if (r.maxX < r.minX || r.maxY < r.minY) continue;  // an inverted region has no tiles
    uint64_t count = 0;
    // Widened to 64 bits before adding 1, as a full 32-bit range would wrap to 0. The product can
    // still overflow: 2^32 columns by 2^32 rows at zoom 32 are 2^64 tiles.
    if (__builtin_mul_overflow(uint64_t{r.maxY} - r.minY + 1, uint64_t{r.maxX} - r.minX + 1, &count) ||
        __builtin_add_overflow(total, count, &total)) {
      why = platform::format("the tiles of zooms %u to %u do not fit 64 bits", minZoom, maxZoom);
      // A partial sum must not be taken for the region's count.
      total = 0;
      return std::nullopt;
    }
    ranges.push_back(r);
  }
  return ranges;
}

}  // namespace

// ---------------------------------------------------------------------------

// One background run: its source and download queue, its counters, and where
// the enumeration of its tiles stands (operations are made as the queue
// drains, not all at once).
struct KMTileCache::Run {
  // Operations queued when a run starts. Each one that ends is replaced by one more, so a run of
  // millions of tiles never has millions of operations waiting.
  static constexpr size_t kQueuedAhead = 64;

  // Held strongly, since the download operations hold the source only weakly and need it until the
  // run is over.
  KMTileSourcePtr source;
  platform::OperationQueuePtr queue;
  uint64_t total = 0;
  // Counts the tiles that did not fail, the index given to the delegate; `ended` also counts
  // failed ones and decides when the run is over.
  std::atomic<uint64_t> progress{0};
  std::atomic<uint64_t> ended{0};
  std::atomic<bool> cancelled{false};

  // Guards the position below, because downloads that end on different threads each ask for the
  // next tile.
  std::mutex feedMutex;
  std::vector<ZoomRange> ranges;
  size_t rangeIndex = 0;
  // Wider than the tile address: at zoom 32 the last row can be 0xFFFFFFFF, where a 32-bit ++y
  // would wrap to 0 and never pass maxY.
  uint64_t x = 0, y = 0;
  bool positioned = false;

  // The next tile: zoom by zoom, column by column, row by row from the north.
  std::optional<KMTileAddress> next() {
    // With columns 1 to 1 and rows 0 to 1 this yields (1, 0) and (1, 1); then y passes maxY, x
    // passes maxX, and the loop moves to the next zoom.
    while (rangeIndex < ranges.size()) {
      const ZoomRange& r = ranges[rangeIndex];
      if (!positioned) {
        x = r.minX;
        y = r.minY;
        positioned = true;
      } else if (++y > r.maxY) {
        y = r.minY;
        if (++x > r.maxX) {
          ++rangeIndex;
          positioned = false;
          continue;
        }
      }
      return KMTileAddressMake(static_cast<uint32_t>(x), static_cast<uint32_t>(y), r.zoom);
    }
    return std::nullopt;
  }
};

platform::ClassInfo& KMTileCache::staticClassInfo() {
  static platform::ClassInfo info("KMTileCache", &platform::Object::staticClassInfo());
  return info;
}

std::shared_ptr<KMTileCache> KMTileCache::create(double expiryPeriod) {
  return create(expiryPeriod, KMConfiguration::sharedInstance()->cacheConfiguration());
}

std::shared_ptr<KMTileCache> KMTileCache::create(double expiryPeriod, const platform::Value& cacheConfiguration,
                                                 const platform::ClockPtr& clock) {
  auto cache = std::make_shared<KMTileCache>(Passkey{}, expiryPeriod, clock);
  // The chain is filled directly and not through the queue, which holds because no one else has
  // the cache yet.
  cache->build(cacheConfiguration);
  return cache;
}

KMTileCache::KMTileCache(Passkey, double expiryPeriod, const platform::ClockPtr& clock)
    : clock_(clock ? clock : platform::Clock::real()),
      expiryPeriod_(expiryPeriod),
      predicateValues_(describeDevice()),
      tileCacheQueue_(platform::DispatchQueue::concurrent("kartmap.tileCacheQueue")) {}

KMTileCache::~KMTileCache() {
  // Downloads hold this cache weakly and end at once without it; wait for
  // those under way (unless this is one of them).
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> g(runMutex_);
    // Taking the run out under the lock and waiting outside it keeps the mutex free during the
    // wait.
    run = std::move(run_);
  }
  if (run) {
    run->cancelled = true;
    run->queue->cancelAllOperations();
    // An operation locks the cache while it works and may drop the last reference, which brings
    // the destructor onto the run's own queue; waiting there would be waiting for itself.
    if (platform::OperationQueue::current() != run->queue) run->queue->waitUntilAllOperationsAreFinished();
  }
  // Also waits for changes queued by addCache and insertCache, whose blocks hold a bare `this`.
  tileCacheQueue_->syncBarrier([this] { tileCaches_.clear(); });
}

void KMTileCache::build(const platform::Value& cacheConfiguration) {
  platform::Array defaults;
  // Only a configuration that is not an array gets the defaults; an empty array gives a cache with
  // neither memory cache nor chain.
  if (!cacheConfiguration.isArray()) {
    defaults =
        platform::Array{platform::Dictionary{{"type", "memory-cache"}}, platform::Dictionary{{"type", "db-cache"}}};
  }
  const platform::Array& entries = cacheConfiguration.isArray() ? *cacheConfiguration.asArray() : defaults;
  for (const platform::Value& entry : entries) {
    // Order matters: database caches join the chain as listed, whereas a later memory cache
    // replaces an earlier one. Entries of other types are skipped.
    const std::string_view type = entry["type"].stringView();
    if (type == "memory-cache") {
      memoryCache_ = memoryCacheWithConfig(entry);
    } else if (type == "db-cache") {
      if (auto cache = databaseCacheWithConfig(entry)) tileCaches_.push_back(std::move(cache));
    }
  }
}

namespace {

// The "predicates" of a configuration entry whose "predicate" holds for the device.
std::vector<const platform::Value*> matchingPredicates(const platform::Value& config,
                                                       const platform::Dictionary& device) {
  // The pointers lead into `config`, so they are good only as long as it is. They keep the list's
  // order, which lets later matches override earlier ones.
  std::vector<const platform::Value*> matches;
  const platform::Array* list = config["predicates"].asArray();
  if (!list) return matches;
  for (const platform::Value& entry : *list) {
    const std::string* format = entry["predicate"].asString();
    if (!format) continue;
    platform::ErrorPtr error;
    auto predicate = platform::Predicate::predicateWithFormat(*format, {}, &error);
    if (!predicate) {
      // A predicate that cannot be parsed costs only its own entry; the others still count.
      platform::log("KMTileCache: ignoring the cache predicate '%@': %@", *format,
                    error ? error->localizedDescription() : std::string());
      continue;
    }
    if (predicate->evaluateWithObject(platform::Value(device))) matches.push_back(&entry);
  }
  return matches;
}

}  // namespace

std::shared_ptr<KMMemoryCache> KMTileCache::memoryCacheWithConfig(const platform::Value& config) const {
  uint64_t capacity = KMMemoryCache::kDefaultCapacity;
  auto take = [&](const platform::Value& v) {
    // Negative numbers and values that are neither number nor text leave the capacity as it was; 0
    // is taken.
    if (auto n = integerOf(v); n && *n >= 0) capacity = static_cast<uint64_t>(*n);
  };
  take(config["capacity"]);
  for (const platform::Value* match : matchingPredicates(config, predicateValues_)) take((*match)["capacity"]);
  return std::make_shared<KMMemoryCache>(capacity, clock_);
}

// Options are settled in layers: the entry's own values, then the tablet's capacity, then the
// matching predicates in order. Null when the database cache cannot be made, and build() then
// leaves it out.
std::shared_ptr<KMDatabaseCache> KMTileCache::databaseCacheWithConfig(const platform::Value& config) {
  platform::Value capacityOption = config["capacity"];
  if (platform::Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Pad &&
      !config["capacity-ipad"].isNil()) {
    platform::log(kCapacityIpadWarning, description(), "databaseCacheWithConfig:", 545);
    capacityOption = config["capacity-ipad"];
  }
  platform::Value strategyOption = config["strategy"];
  platform::Value cachesDirectoryOption = config["useCachesDirectory"];
  platform::Value minimalPurgeOption = config["minimalPurge"];
  platform::Value expiryOption = config["expiryPeriod"];
  for (const platform::Value* match : matchingPredicates(config, predicateValues_)) {
    const platform::Value& m = *match;
    if (!m["capacity"].isNil()) capacityOption = m["capacity"];
    if (!m["strategy"].isNil()) strategyOption = m["strategy"];
    if (!m["useCachesDirectory"].isNil()) cachesDirectoryOption = m["useCachesDirectory"];
    if (!m["minimalPurge"].isNil()) minimalPurgeOption = m["minimalPurge"];
    if (!m["expiryPeriod"].isNil()) expiryOption = m["expiryPeriod"];
  }

  uint64_t capacity = 1000, minimalPurge = 100;
  if (auto n = integerOf(capacityOption); n && *n >= 0) {
    capacity = static_cast<uint64_t>(*n);
    // A tenth of the capacity but at least 1: 5000 gives 500, and 5 gives 1. This replaces the
    // default of 100, which might exceed a small capacity.
    minimalPurge = std::max<uint64_t>(capacity / 10, 1);
  }
  // Anything but "LRU", in whatever case, means first in, first out.
  const int16_t strategy = equalsIgnoringCase(strategyOption.stringView(), "LRU") ? KMDatabaseCache::kPurgeStrategyLRU
                                                                                  : KMDatabaseCache::kPurgeStrategyFIFO;
  const bool useCachesDirectory = boolOf(cachesDirectoryOption).value_or(false);
  if (!minimalPurgeOption.isNil() && capacity != 0) {
    // An explicit value counts only from 1 up to the capacity; otherwise the derived one stays.
    if (auto m = integerOf(minimalPurgeOption); m && *m > 0 && static_cast<uint64_t>(*m) <= capacity)
      minimalPurge = static_cast<uint64_t>(*m);
  }
  // Replaces the period passed to create(), also for database entries built after this one. A
  // value that is neither number nor text gives 0.
  if (!expiryOption.isNil()) expiryPeriod_ = doubleOf(expiryOption).value_or(0);

  auto cache = KMDatabaseCache::createUsingCacheDir(useCachesDirectory, clock_);
  if (!cache) return nullptr;
  cache->setCapacity(capacity);
  cache->setPurgeStrategy(strategy);
  cache->setMinimalPurge(minimalPurge);
  cache->setExpiryPeriod(expiryPeriod_);
  return cache;
}

// --- The chain

bool KMTileCache::onChain(const std::function<void()>& fn) const {
  // A thread inside the queue's own work (a change of the chain whose cache
  // calls back here) has the chain already: the function runs at once.
  if (tileCacheQueue_->syncReentrant(fn)) return true;
  // The methods below do not look at the result, so for their callers an unreachable chain is the
  // same as one without the tile.
  platform::log("KMTileCache: the cache chain could not be reached");
  return false;
}

// A copy, so the caller can go through it while the chain changes.
std::vector<std::shared_ptr<KMTileCacheProtocol>> KMTileCache::tileCaches() const {
  std::vector<std::shared_ptr<KMTileCacheProtocol>> copy;
  onChain([&] { copy = tileCaches_; });
  return copy;
}

void KMTileCache::addCache(std::shared_ptr<KMTileCacheProtocol> cache) {
  if (!cache) return;
  // Returns before the cache is in place. As a barrier it waits for running lookups and keeps
  // later ones out until the vector has changed.
  tileCacheQueue_->asyncBarrier([this, cache = std::move(cache)] { tileCaches_.push_back(cache); });
}

void KMTileCache::insertCache(std::shared_ptr<KMTileCacheProtocol> cache, size_t index) {
  if (!cache) return;
  tileCacheQueue_->asyncBarrier([this, cache = std::move(cache), index] {
    // An index past the end appends: 9 on a chain of two becomes 2.
    tileCaches_.insert(tileCaches_.begin() + static_cast<ptrdiff_t>(std::min(index, tileCaches_.size())), cache);
  });
}

platform::ImagePtr KMTileCache::cachedImage(KMTileAddress tile, const std::string& cacheKey,
                                            bool bypassingMemoryCache) {
  if (!bypassingMemoryCache && memoryCache_) {
    if (auto image = memoryCache_->cachedImage(tile, cacheKey)) return image;
  }
  platform::ImagePtr image;
  onChain([&] {
    for (const auto& cache : tileCaches_) {
      // The first cache with the tile wins, so the order of the chain is the order of preference.
      if ((image = cache->cachedImage(tile, cacheKey))) break;
    }
  });
  // A hit further down is copied to memory, so the next request for the tile ends there. Bypassing
  // skips this as well as the lookup, which keeps background caching from filling memory.
  if (image && !bypassingMemoryCache && memoryCache_) memoryCache_->addImage(image, tile, cacheKey);
  return image;
}

void KMTileCache::addImage(const platform::ImagePtr& image, KMTileAddress tile, const std::string& cacheKey) {
  if (!image) return;
  if (memoryCache_) memoryCache_->addImage(image, tile, cacheKey);
  onChain([&] {
    for (const auto& cache : tileCaches_) cache->addImage(image, tile, cacheKey);
  });
}

// Takes the encoded bytes and offers them to the chain only; the memory cache is left out.
void KMTileCache::addDiskCachedImageData(const platform::Data& data, KMTileAddress tile, const std::string& cacheKey) {
  if (data.empty()) return;
  onChain([&] {
    for (const auto& cache : tileCaches_) cache->addDiskCachedImageData(data, tile, cacheKey);
  });
}

void KMTileCache::didReceiveMemoryWarning() {
  if (memoryCache_) memoryCache_->didReceiveMemoryWarning();
  onChain([&] {
    for (const auto& cache : tileCaches_) cache->didReceiveMemoryWarning();
  });
}

void KMTileCache::removeAllCachedImages() {
  if (memoryCache_) memoryCache_->removeAllCachedImages();
  onChain([&] {
    for (const auto& cache : tileCaches_) cache->removeAllCachedImages();
  });
}

void KMTileCache::removeAllCachedImagesForCacheKey(const std::string& cacheKey) {
  if (memoryCache_) memoryCache_->removeAllCachedImagesForCacheKey(cacheKey);
  onChain([&] {
    for (const auto& cache : tileCaches_) cache->removeAllCachedImagesForCacheKey(cacheKey);
  });
}

// --- Background caching

uint64_t KMTileCache::tileCountForSouthWest(platform::Coordinate southWest, platform::Coordinate northEast,
                                            unsigned minZoom, unsigned maxZoom) const {
  uint64_t total = 0;
  std::string why;
  if (!tileRanges(southWest, northEast, minZoom, maxZoom, total, why)) {
    platform::log("KMTileCache: no tile count for this region: %@", why);
    // A refused region and one without tiles both give 0; only the log tells them apart.
    return 0;
  }
  return total;
}

std::shared_ptr<KMTileCacheBackgroundDelegate> KMTileCache::backgroundCacheDelegate() const {
  std::lock_guard<std::mutex> g(runMutex_);
  return delegate_.lock();
}

void KMTileCache::setBackgroundCacheDelegate(std::weak_ptr<KMTileCacheBackgroundDelegate> delegate) {
  std::lock_guard<std::mutex> g(runMutex_);
  delegate_ = std::move(delegate);
}

// The returned reference keeps the run alive even if it is taken out of run_ meanwhile.
std::shared_ptr<KMTileCache::Run> KMTileCache::currentRun() const {
  std::lock_guard<std::mutex> g(runMutex_);
  return run_;
}

bool KMTileCache::isBackgroundCaching() const { return currentRun() != nullptr; }

// The run is moved out under the lock, so of several callers only one gets true, and that one
// tells the delegate.
bool KMTileCache::markCachingComplete() {
  std::shared_ptr<Run> ended;
  {
    std::lock_guard<std::mutex> g(runMutex_);
    ended = std::move(run_);
  }
  return ended != nullptr;
}

void KMTileCache::beginBackgroundCacheForTileSource(const KMTileSourcePtr& tileSource, platform::Coordinate southWest,
                                                    platform::Coordinate northEast, unsigned minZoom,
                                                    unsigned maxZoom) {
  if (!tileSource || isBackgroundCaching()) return;
  auto run = std::make_shared<Run>();
  std::string why;
  auto ranges = tileRanges(southWest, northEast, minZoom, maxZoom, run->total, why);
  if (!ranges) {
    platform::log("KMTileCache: not caching this region: %@", why);
    return;
  }
  run->ranges = std::move(*ranges);
  run->source = tileSource;
  run->queue = platform::OperationQueue::create("KMTileCache background caching");
  run->queue->setMaxConcurrentOperationCount(kMaximumConcurrentDownloads);
  {
    std::lock_guard<std::mutex> g(runMutex_);
    // Checked again, as another thread may have started a run since the check at the top, which
    // did not hold the lock until here.
    if (run_) return;
    run_ = run;
  }

  // Outside the lock, since backgroundCacheDelegate() takes the same mutex, and before feed(), so
  // the delegate hears of the beginning ahead of any tile.
  if (auto delegate = backgroundCacheDelegate())
    delegate->tileCacheDidBeginBackgroundCacheWithCount(*this, run->total, tileSource);
  if (run->total == 0) {
    // Nothing to fetch: the run has ended already.
    downloadEnded(run, nullptr);
    return;
  }
  feed(run, Run::kQueuedAhead);
}

void KMTileCache::feed(const std::shared_ptr<Run>& run, size_t count) {
  auto self = std::static_pointer_cast<KMTileCache>(shared_from_this());
  // Held while operations are created, so that two ended downloads cannot be given the same tile.
  std::lock_guard<std::mutex> g(run->feedMutex);
  for (size_t i = 0; i < count && !run->cancelled; ++i) {
    auto tile = run->next();
    if (!tile) return;
    auto operation = std::make_shared<KMTileCacheDownloadOperation>(*tile, run->source, self);
    std::weak_ptr<KMTileCache> weakSelf = self;
    std::weak_ptr<Run> weakRun = run;
    // The operation owns its completion block; a strong reference to itself in there would keep it
    // alive for good.
    std::weak_ptr<KMTileCacheDownloadOperation> weakOperation = operation;
    operation->setCompletionBlock([weakSelf, weakRun, weakOperation] {
      auto cache = weakSelf.lock();
      auto run = weakRun.lock();
      auto operation = weakOperation.lock();
      if (cache && run && operation) cache->downloadEnded(run, operation.get());
    });
    run->queue->addOperation(operation);
  }
}

// Runs after each download, and once with null for a run without tiles. With 100 tiles, 64 are
// queued at the start, the first 36 ends add the rest, and the 100th posts the finish.
void KMTileCache::downloadEnded(const std::shared_ptr<Run>& run, KMTileCacheDownloadOperation* operation) {
  if (operation) {
    auto delegate = backgroundCacheDelegate();
    // Failure is told by cancellation: main() stores the error and then cancels its operation. The
    // error can be null when it was cancelled from outside.
    if (operation->isCancelled()) {
      if (delegate) delegate->tileCacheDidReceiveError(*this, operation->error(), operation->tile());
    } else {
      const uint64_t index = ++run->progress;
      if (delegate) delegate->tileCacheDidBackgroundCacheTile(*this, operation->tile(), index, run->total);
    }
  }
  // The atomic increment gives each download its own number, so exactly one of them reaches the
  // total and posts the finish.
  const uint64_t ended = operation ? ++run->ended : run->ended.load();
  // A cancelled run feeds no more tiles and leaves the announcement to cancelBackgroundCache().
  if (run->cancelled) return;
  if (ended < run->total) {
    feed(run, 1);
    return;
  }
  // Every tile has ended, failed ones included.
  std::weak_ptr<KMTileCache> weakSelf = std::static_pointer_cast<KMTileCache>(shared_from_this());
  std::weak_ptr<Run> weakRun = run;
  platform::DispatchQueue::main()->async([weakSelf, weakRun] {
    auto self = weakSelf.lock();
    auto run = weakRun.lock();
    // By the time this runs, the run may have been cancelled or a new one begun; comparing them
    // keeps a late block from ending the wrong run.
    if (!self || !run || self->currentRun() != run) return;
    if (self->markCachingComplete()) {
      if (auto delegate = self->backgroundCacheDelegate()) delegate->tileCacheDidFinishBackgroundCache(*self);
    }
  });
}

void KMTileCache::cancelBackgroundCache() {
  auto self = std::static_pointer_cast<KMTileCache>(shared_from_this());
  // Going through a global queue lets this be called on the main thread, where a direct sync to
  // the main queue would deadlock. The call returns at once, and the strong `self` keeps the cache
  // alive until the work is done.
  platform::DispatchQueue::global()->async([self] {
    (void)platform::DispatchQueue::main()->sync([&self] {
      if (auto run = self->currentRun()) {
        // Set before the operations are cancelled, so that their completions do not feed new ones.
        run->cancelled = true;
        run->queue->cancelAllOperations();
        run->queue->waitUntilAllOperationsAreFinished();
      }
      // False when no run was there, so the delegate hears nothing then.
      if (self->markCachingComplete()) {
        if (auto delegate = self->backgroundCacheDelegate()) delegate->tileCacheDidCancelBackgroundCache(*self);
      }
    });
  });
}

// ---------------------------------------------------------------------------

KMTileCacheDownloadOperation::KMTileCacheDownloadOperation(KMTileAddress tile, const KMTileSourcePtr& source,
                                                           const std::shared_ptr<KMTileCache>& cache)
    : tile_(tile), source_(source), cache_(cache) {}

// Locked because the download sets the error on its own thread while others may read it.
platform::ErrorPtr KMTileCacheDownloadOperation::error() const {
  std::lock_guard<std::mutex> g(mutex_);
  return error_;
}

void KMTileCacheDownloadOperation::setError(platform::ErrorPtr error) {
  std::lock_guard<std::mutex> g(mutex_);
  error_ = std::move(error);
}

void KMTileCacheDownloadOperation::main() {
  auto source = source_.lock();
  auto cache = cache_.lock();
  // Ends without an error of its own, as there is nothing left to download from or store into.
  if (!source || !cache) cancel();
  if (isCancelled()) return;

  const std::string cacheKey = source->uniqueTilecacheKey();
  // A tile the chain already has counts as a success and is not fetched again. Memory is bypassed,
  // because a tile held only there would not yet be stored in the chain.
  if (cache->cachedImage(tile_, cacheKey, true) || isCancelled()) return;

  auto fail = [this](platform::ErrorPtr error) {
    // The error goes in before cancel(), so whoever sees the operation cancelled can already read
    // the reason.
    setError(std::move(error));
    cancel();
  };
  std::optional<platform::URL> url;
  // Only web sources can name an address; for others the URL stays empty and the tile fails below.
  if (auto web = std::dynamic_pointer_cast<KMAbstractWebMapSource>(source)) {
    try {
      url = web->URLForTile(tile_);
    } catch (const platform::NamedException& e) {
      // The exception is turned into an error here, so one bad address fails one tile and does not
      // escape from the operation.
      return fail(platform::Error::make(std::string(platform::kURLErrorDomain), platform::kURLErrorBadURL, e.reason()));
    }
  }
  if (!url)
    return fail(platform::Error::make(std::string(platform::kURLErrorDomain), platform::kURLErrorBadURL,
                                      "The tile source has no address for the tile."));

  // Skips the local URL cache, so the bytes stored come from the server.
  platform::URLRequest request(*url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  std::shared_ptr<platform::URLResponse> response;
  platform::ErrorPtr error;
  auto data = sendBrandedSynchronousRequest(request, &response, &error, cache->clock(),
                                            KMAbstractWebMapSource::kMaximumTileDataLength);
  if (!data || error)
    return fail(error ? error
                      : platform::Error::make(std::string(platform::kURLErrorDomain), platform::kURLErrorUnknown));

  // Only a tile is stored: an error page, or any answer but a 200, is a failure.
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response);
  // A response that is not HTTP counts as status 0 and so fails as well.
  const int status = http ? http->statusCode() : 0;
  if (status != 200)
    return fail(platform::makeNetworkError(platform::kURLErrorDomain, platform::kURLErrorBadServerResponse, *url,
                                           nullptr,
                                           platform::format("The tile server answered with status %d.", status)));
  // Decoded only as a test; the bytes are stored as received.
  if (!platform::Image::imageWithData(*data))
    return fail(platform::makeNetworkError(platform::kURLErrorDomain, platform::kURLErrorCannotParseResponse, *url,
                                           nullptr, "The tile server's answer is not an image."));
  cache->addDiskCachedImageData(*data, tile_, cacheKey);
}
