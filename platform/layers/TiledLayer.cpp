#include "platform/layers/TiledLayer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/HostInfo.h"

namespace platform {

struct TiledLayer::TileStore {
  struct Key {
    size_t level;
    long long column;
    long long row;
    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.level, a.column, a.row) < std::tie(b.level, b.column, b.row);
    }
    friend bool operator==(const Key& a, const Key& b) {
      return std::tie(a.level, a.column, a.row) == std::tie(b.level, b.column, b.row);
    }
  };
  struct Tile {
    Rect rect;             // in the layer's coordinates
    ImagePtr image;        // null when drawn empty
    bool drawn = false;    // image holds a drawing (maybe stale)
    bool pending = false;  // being drawn in the background
    bool stale = false;    // asked for again since drawn
    uint64_t epoch = 0;    // counts the requests to draw again
  };

  using Provider = std::shared_ptr<const TiledLayer::TileImageProvider>;

  std::mutex m;
  std::condition_variable changed;
  Provider provider;
  Provider ready;
  std::map<Key, Tile> tiles;
  uint64_t generation = 0;  // counts the times every tile was dropped
  int pending = 0;
  // The jobs not started yet, the newest frame's new ones first (one still
  // waiting keeps its place when a later frame shows its tile again), and the tile queue's
  // jobs drawing them (each draws one, then hands on to the next). A
  // snapshot (drawNow) waits for a pending tile whose job may still be here;
  // the drawers never wait for the thread that draws frames.
  std::deque<std::function<void()>> waitingJobs;
  int drawers = 0;
  // Starts the next waiting job on the tile queue, or lets a drawer go when
  // none waits; with the lock held.
  static void drawNextLocked(const std::shared_ptr<TileStore>& store);
  // The frames drawn for a window, and the last one's level and visible part.
  uint64_t frames = 0;
  Size lastSide;
  Rect lastVisible;

  Provider currentProvider() {
    std::lock_guard<std::mutex> g(m);
    return provider;
  }
  Provider currentReadyProvider() {
    std::lock_guard<std::mutex> g(m);
    return ready;
  }
  // With the lock held: whether the last frame, if one came after the
  // `frame`th, showed the tile no more.
  bool leftOutLocked(uint64_t frame, const Rect& tile) const;

  // --- Drawing a frame (drawComposited), phase by phase

  // The level chosen for the context and its tiles over the visible part of
  // the layer.
  struct Wanted {
    Key key;
    Rect rect;
  };
  struct InView {
    size_t level;
    double scale;  // the level's pixels a point
    Rect visible;
    std::vector<Wanted> tiles;
  };
  // None where nothing is to be drawn (or too many tiles would be).
  static std::optional<InView> chooseLevel(const TiledLayer& layer, const GraphicsContext& ctx);

  // Where a tile goes on the device's pixels; set up once a frame (it may
  // move the context's transform by under half a pixel).
  struct OnPixels {
    AffineTransform m;
    bool snapped;
    Rect operator()(const Rect& r) const;
  };
  static OnPixels alignToPixels(GraphicsContext& ctx, double levelScale);

  // A snapshot: every tile in view, those missing drawn in the call.
  void drawNow(GraphicsContext& ctx, Layer& model, LayerDelegate* delegate, const Provider& provider,
               const InView& view, const OnPixels& onPixels);

  // A window's frame: the tiles ready, those missing, those to draw in the
  // background (now pending); tiles far from view are let go.
  struct Job {
    Key key;
    Rect rect;
    uint64_t epoch;
  };
  struct Stock {
    std::vector<std::pair<Rect, ImagePtr>> ready;
    std::vector<Rect> missing;
    std::vector<Job> jobs;
    uint64_t generation = 0;
    uint64_t frame = 0;
  };
  Stock takeStock(const InView& view, bool canDraw);
  // The jobs whose pictures the ready provider has are done at once: their
  // tiles join the ready ones.
  void takeReady(Stock& stock, const Provider& ready, double levelScale);
  // A job has ended (drawn, or not when `drawn` is false); with the lock held.
  void jobEndedLocked(const Job& job, uint64_t generation, bool drawn, ImagePtr image);
  // With the lock held: keeps the tiles in view and some more.
  void keepInView(const InView& view);
  // Where tiles are missing, the tiles of other levels already drawn.
  void drawFallbacks(GraphicsContext& ctx, const InView& view, size_t levels, const std::vector<Rect>& missing,
                     const OnPixels& onPixels);
  // The stock's jobs, ahead of those of earlier frames, drawn on the tile
  // queue by at most kDrawersAtOnce jobs of this layer at once; each tells
  // the layer on this thread when its tile has arrived.
  static void dispatch(const std::shared_ptr<TileStore>& store, Layer& model,
                       const std::shared_ptr<LayerDelegate>& delegate, const Provider& provider, double levelScale,
                       const Stock& stock);
};

namespace {

// Tiles a single rendering may ask for, and tiles kept beyond those in view.
constexpr long long kMaxTilesInView = 4096;
constexpr size_t kMaxTilesKept = 192;

const DispatchQueuePtr& tileQueue() {
  static const DispatchQueuePtr queue = DispatchQueue::concurrent("platform.tiledLayer");
  return queue;
}

// Tiles a layer draws in the background at once: as many as the cores the
// process may run on, and a few more for a provider that waits. More would
// only take threads and memory from the tiles in view, which come first.
int drawersAtOnce() {
  static const int n = std::max(static_cast<int>(HostInfo::usableCPUCount()), 4);
  return n;
}

using Provider = std::shared_ptr<const TiledLayer::TileImageProvider>;

// One tile: the provider's picture when it is one of the tile's pixels, else
// a context of the tile's pixels whose transform lets the delegate draw in
// the layer's coordinates, clipped to the tile (the provider's picture drawn
// into it as the delegate would).
ImagePtr drawTile(Layer& layer, LayerDelegate& delegate, const Provider& provider, const Rect& tile, double scale) {
  std::optional<ImagePtr> picture;
  if (provider) picture = (*provider)(tile, scale);
  if (picture && (!*picture || ((*picture)->pixelWidth() == tile.width() * scale &&
                                (*picture)->pixelHeight() == tile.height() * scale && !(*picture)->capInsets())))
    return *picture;
  auto context = GraphicsContext::createBitmap(tile.size, scale);
  if (!context) return nullptr;
  context->translateCTM(-tile.minX(), -tile.minY());
  context->clipToRect(tile);
  if (picture)
    context->drawImage(**picture, tile);
  else
    delegate.drawLayer(layer, *context);
  return GraphicsContext::takeImage(std::move(context));
}

}  // namespace

ClassInfo& TiledLayer::staticClassInfo() {
  static ClassInfo info("TiledLayer", &Layer::staticClassInfo());
  return info;
}

TiledLayer::TiledLayer() : tiles_(std::make_shared<TileStore>()) {}
TiledLayer::~TiledLayer() = default;

void TiledLayer::setTileSize(Size size) {
  if (!size.isFinite() || !(size.width >= 1) || !(size.height >= 1)) {
    refuse("a tile size below one pixel");
    return;
  }
  if (size == tileSize_) return;
  tileSize_ = size;
  setContents(nullptr);
}

void TiledLayer::setLevelsOfDetail(size_t levels) {
  levelsOfDetail_ = std::clamp<size_t>(levels, 1, 64);
  didChange();
}

void TiledLayer::setLevelsOfDetailBias(size_t bias) {
  levelsOfDetailBias_ = std::min<size_t>(bias, 64);
  didChange();
}

void TiledLayer::setTileImageProvider(TileImageProvider provider) {
  auto shared = provider ? std::make_shared<const TileImageProvider>(std::move(provider)) : nullptr;
  std::lock_guard<std::mutex> g(tiles_->m);
  tiles_->provider = std::move(shared);
}

void TiledLayer::setReadyImageProvider(TileImageProvider provider) {
  auto shared = provider ? std::make_shared<const TileImageProvider>(std::move(provider)) : nullptr;
  std::lock_guard<std::mutex> g(tiles_->m);
  tiles_->ready = std::move(shared);
}

void TiledLayer::setNeedsDisplayInRect(const Rect& rect) {
  if (isPresentationCopy()) return;
  Rect r = rect.standardized();
  {
    std::lock_guard<std::mutex> g(tiles_->m);
    for (auto& [key, tile] : tiles_->tiles)
      if (tile.rect.intersects(r)) {
        ++tile.epoch;
        tile.stale = true;
      }
  }
  didChange();
}

void TiledLayer::setContents(ImagePtr image) {
  if (!image && !isPresentationCopy()) {
    std::lock_guard<std::mutex> g(tiles_->m);
    ++tiles_->generation;
    tiles_->tiles.clear();
  }
  Layer::setContents(std::move(image));
  didChange();
}

std::shared_ptr<void> TiledLayer::tileOnItsWay() const {
  auto store = tiles_;
  {
    std::lock_guard<std::mutex> g(store->m);
    ++store->pending;
  }
  return {nullptr, [store](void*) {
            {
              std::lock_guard<std::mutex> g(store->m);
              --store->pending;
            }
            store->changed.notify_all();
          }};
}

uint64_t TiledLayer::framesDrawn() const {
  std::lock_guard<std::mutex> g(tiles_->m);
  return tiles_->frames;
}

bool TiledLayer::leftTileOutSince(uint64_t frame, const Rect& tile) const {
  std::lock_guard<std::mutex> g(tiles_->m);
  return tiles_->leftOutLocked(frame, tile);
}

bool TiledLayer::TileStore::leftOutLocked(uint64_t frame, const Rect& tile) const {
  if (frames <= frame) return false;
  // Of another level, or outside the part in view.
  const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b)); };
  const Rect r = tile.standardized();
  if (!near(r.width(), lastSide.width) || !near(r.height(), lastSide.height)) return true;
  return !r.intersects(lastVisible);
}

bool TiledLayer::waitForPendingTiles(Clock::Duration timeout) const {
  std::unique_lock<std::mutex> lock(tiles_->m);
  auto none = [&] { return tiles_->pending == 0; };
  if (timeout == Clock::kForever) {
    tiles_->changed.wait(lock, none);
    return true;
  }
  return tiles_->changed.wait_for(lock, timeout, none);
}

// --- Drawing a frame, phase by phase

std::optional<TiledLayer::TileStore::InView> TiledLayer::TileStore::chooseLevel(const TiledLayer& layer,
                                                                                const GraphicsContext& ctx) {
  const Rect b = layer.bounds().standardized();
  if (!(b.width() > 0 && b.height() > 0)) return std::nullopt;
  const Rect visible = b.intersection(ctx.clipBoundingBox());
  if (visible.isNull() || visible.isEmpty()) return std::nullopt;
  const double deviceScale = std::sqrt(std::fabs(ctx.ctm().determinant()));
  if (!(deviceScale > 0) || !std::isfinite(deviceScale)) return std::nullopt;

  // The coarsest level whose pixels are at least as dense as the context's.
  const double cs = layer.contentsScale();
  const long long levels = static_cast<long long>(layer.levelsOfDetail_);
  const long long bias = static_cast<long long>(layer.levelsOfDetailBias_);
  const size_t level = static_cast<size_t>(
      std::clamp(static_cast<long long>(std::floor(bias - std::log2(deviceScale / cs) + 1e-9)), 0LL, levels - 1));
  const double levelScale = std::ldexp(cs, static_cast<int>(bias - static_cast<long long>(level)));
  const Size side{layer.tileSize_.width / levelScale, layer.tileSize_.height / levelScale};
  const double c0 = std::floor(visible.minX() / side.width), c1 = std::ceil(visible.maxX() / side.width);
  const double r0 = std::floor(visible.minY() / side.height), r1 = std::ceil(visible.maxY() / side.height);
  if (!((c1 - c0) * (r1 - r0) <= kMaxTilesInView)) {
    layer.refuse("to draw more tiles at once than a tiled layer may");
    return std::nullopt;
  }

  InView view{level, levelScale, visible, {}};
  // Counted in whole steps (at most kMaxTilesInView of them, as checked above).
  const auto rows = static_cast<long long>(r1 - r0), columns = static_cast<long long>(c1 - c0);
  for (long long i = 0; columns > 0 && i < rows; ++i) {
    const double r = r0 + static_cast<double>(i);
    for (long long j = 0; j < columns; ++j) {
      const double c = c0 + static_cast<double>(j);
      view.tiles.push_back({{level, static_cast<long long>(c), static_cast<long long>(r)},
                            Rect(c * side.width, r * side.height, side.width, side.height)});
    }
  }
  return view;
}

TiledLayer::TileStore::OnPixels TiledLayer::TileStore::alignToPixels(GraphicsContext& ctx, double levelScale) {
  // In frames and snapshots alike, an upright layer's tiles are drawn on
  // whole pixels. Tiles whose pixels are the device's but lie between whole
  // pixels are copied, not resampled: the whole layer moves by the same
  // fraction (under half a pixel). At any other scale each tile's edges go to
  // the nearest whole pixels, so that neighbours share their edge pixels: no
  // seam where two partly covered edges would let the background through,
  // and each tile is one plain rectangle to scale into.
  const AffineTransform m = ctx.ctm();
  const bool upright = m.b == 0 && m.c == 0 && m.a > 0 && m.d > 0 && m.isFinite();
  const bool copied = upright && m.a == levelScale && m.d == levelScale;
  if (copied) ctx.translateCTM((std::round(m.tx) - m.tx) / m.a, (std::round(m.ty) - m.ty) / m.d);
  return OnPixels{m, upright && !copied};
}

Rect TiledLayer::TileStore::OnPixels::operator()(const Rect& r) const {
  if (!snapped) return r;
  const double x0 = std::round(m.a * r.minX() + m.tx), x1 = std::round(m.a * r.maxX() + m.tx);
  const double y0 = std::round(m.d * r.minY() + m.ty), y1 = std::round(m.d * r.maxY() + m.ty);
  return Rect((x0 - m.tx) / m.a, (y0 - m.ty) / m.d, (x1 - x0) / m.a, (y1 - y0) / m.d);
}

void TiledLayer::TileStore::drawNow(GraphicsContext& ctx, Layer& model, LayerDelegate* delegate,
                                    const Provider& provider, const InView& view, const OnPixels& onPixels) {
  for (const auto& w : view.tiles) {
    ImagePtr image;
    bool draw = false;
    {
      std::unique_lock<std::mutex> lock(m);
      changed.wait(lock, [&] {
        auto it = tiles.find(w.key);
        return it == tiles.end() || !it->second.pending;
      });
      auto& tile = tiles[w.key];
      tile.rect = w.rect;
      if (tile.drawn && !tile.stale)
        image = tile.image;
      else
        draw = delegate != nullptr;
    }
    if (draw) {
      image = drawTile(model, *delegate, provider, w.rect, view.scale);
      std::lock_guard<std::mutex> g(m);
      auto& tile = tiles[w.key];
      tile.image = image;
      tile.drawn = true;
      tile.stale = false;
    }
    if (image) ctx.drawImage(*image, onPixels(w.rect));
  }
}

TiledLayer::TileStore::Stock TiledLayer::TileStore::takeStock(const InView& view, bool canDraw) {
  Stock stock;
  std::lock_guard<std::mutex> g(m);
  stock.generation = generation;
  stock.frame = ++frames;
  lastVisible = view.visible;
  lastSide = view.tiles.empty() ? Size{} : view.tiles.front().rect.size;
  for (const auto& w : view.tiles) {
    auto& tile = tiles[w.key];
    tile.rect = w.rect;
    if (tile.drawn && tile.image) stock.ready.emplace_back(w.rect, tile.image);
    if (!tile.drawn) stock.missing.push_back(w.rect);
    if ((!tile.drawn || tile.stale) && !tile.pending && canDraw) {
      tile.pending = true;
      ++pending;
      stock.jobs.push_back({w.key, w.rect, tile.epoch});
    }
  }
  keepInView(view);
  return stock;
}

void TiledLayer::TileStore::keepInView(const InView& view) {
  // The tiles in view and some more.
  if (tiles.size() <= std::max(kMaxTilesKept, 2 * view.tiles.size())) return;
  for (auto it = tiles.begin(); it != tiles.end();) {
    const bool inView = it->first.level == view.level && it->second.rect.intersects(view.visible);
    if (!inView && !it->second.pending)
      it = tiles.erase(it);
    else
      ++it;
  }
}

void TiledLayer::TileStore::drawFallbacks(GraphicsContext& ctx, const InView& view, size_t levels,
                                          const std::vector<Rect>& missing, const OnPixels& onPixels) {
  // Where tiles are missing, the tiles of other levels already drawn, coarse first.
  if (missing.empty()) return;
  for (size_t k = levels; k-- > 0;) {
    if (k == view.level) continue;
    std::vector<std::pair<Rect, ImagePtr>> others;
    {
      std::lock_guard<std::mutex> g(m);
      for (const auto& [key, tile] : tiles)
        if (key.level == k && tile.drawn && tile.image)
          for (const auto& gap : missing)
            if (tile.rect.intersects(gap)) {
              others.emplace_back(tile.rect, tile.image);
              break;
            }
    }
    for (const auto& [rect, image] : others)
      for (const auto& gap : missing)
        if (rect.intersects(gap)) {
          ctx.saveGState();
          ctx.clipToRect(onPixels(gap));
          ctx.drawImage(*image, onPixels(rect));
          ctx.restoreGState();
        }
  }
}

void TiledLayer::TileStore::jobEndedLocked(const Job& job, uint64_t jobGeneration, bool drawn, ImagePtr image) {
  auto it = tiles.find(job.key);
  if (generation == jobGeneration && it != tiles.end()) {
    it->second.pending = false;
    if (drawn) {
      it->second.image = std::move(image);
      it->second.drawn = true;
      it->second.stale = it->second.epoch != job.epoch;
    }
  }
  --pending;
}

void TiledLayer::TileStore::takeReady(Stock& stock, const Provider& ready, double levelScale) {
  if (!ready || stock.jobs.empty()) return;
  std::vector<std::pair<Job, ImagePtr>> answered;
  std::vector<Job> rest;
  for (const Job& job : stock.jobs) {
    std::optional<ImagePtr> picture = (*ready)(job.rect, levelScale);
    if (picture && (!*picture || !(*picture)->capInsets()))
      answered.emplace_back(job, std::move(*picture));
    else
      rest.push_back(job);
  }
  if (answered.empty()) return;
  {
    std::lock_guard<std::mutex> g(m);
    for (auto& [job, image] : answered) jobEndedLocked(job, stock.generation, true, image);
  }
  changed.notify_all();
  for (auto& answer : answered) {
    const Rect rect = answer.first.rect;
    std::erase_if(stock.missing, [&](const Rect& r) { return r == rect; });
    if (answer.second) stock.ready.emplace_back(rect, std::move(answer.second));
  }
  stock.jobs = std::move(rest);
}

void TiledLayer::TileStore::dispatch(const std::shared_ptr<TileStore>& store, Layer& model,
                                     const std::shared_ptr<LayerDelegate>& delegate, const Provider& provider,
                                     double levelScale, const Stock& stock) {
  if (stock.jobs.empty()) return;
  std::weak_ptr<Layer> weakLayer = std::static_pointer_cast<Layer>(model.weak_from_this().lock());
  std::weak_ptr<LayerDelegate> weakDelegate = delegate;
  auto owner = RunLoop::currentPtr();
  std::vector<std::function<void()>> jobs;
  jobs.reserve(stock.jobs.size());
  for (const auto& job : stock.jobs) {
    jobs.emplace_back([store, weakLayer, weakDelegate, provider, job, levelScale, generation = stock.generation,
                       frame = stock.frame, owner] {
      LayerPtr layer = weakLayer.lock();
      auto d = weakDelegate.lock();
      bool wanted = layer && d;
      if (wanted) {
        // A tile that has left the view meanwhile is drawn when it comes back.
        std::lock_guard<std::mutex> g(store->m);
        wanted = !store->leftOutLocked(frame, job.rect);
      }
      ImagePtr image;
      if (wanted) image = drawTile(*layer, *d, provider, job.rect, levelScale);
      {
        std::lock_guard<std::mutex> g(store->m);
        store->jobEndedLocked(job, generation, wanted, std::move(image));
      }
      store->changed.notify_all();
      // Tell the layer on its own thread (where it is also released).
      if (layer)
        owner->perform([layer]() mutable {
          static_cast<TiledLayer&>(*layer).tileArrived();
          layer.reset();
        });
    });
  }
  std::lock_guard<std::mutex> g(store->m);
  store->waitingJobs.insert(store->waitingJobs.begin(), std::make_move_iterator(jobs.begin()),
                            std::make_move_iterator(jobs.end()));
  while (store->drawers < drawersAtOnce() && !store->waitingJobs.empty()) {
    ++store->drawers;
    drawNextLocked(store);
  }
}

void TiledLayer::TileStore::drawNextLocked(const std::shared_ptr<TileStore>& store) {
  if (store->waitingJobs.empty()) {
    --store->drawers;
    return;
  }
  std::function<void()> job = std::move(store->waitingJobs.front());
  store->waitingJobs.pop_front();
  tileQueue()->async([store, job = std::move(job)] {
    // The next one starts however this one ends.
    struct Next {
      const std::shared_ptr<TileStore>& store;
      ~Next() {
        std::lock_guard<std::mutex> g(store->m);
        try {
          drawNextLocked(store);
        } catch (...) {
          // The next job could not be handed out (out of memory): it is lost
          // (its tile stays pending until the layer's tiles are renewed) and
          // this drawer ends. A throw from here would end the process.
          --store->drawers;
          log("*** TiledLayer: a tile's drawing could not be handed out; left for a later frame");
        }
      }
    } next{store};
    job();
  });
}

void TiledLayer::drawComposited(GraphicsContext& ctx, Layer& model, const RenderOptions& options) const {
  const std::optional<TileStore::InView> view = TileStore::chooseLevel(*this, ctx);
  if (!view) return;
  auto delegate = this->delegate().lock();
  const std::shared_ptr<TileStore> store = tiles_;
  const Provider provider = store->currentProvider();
  const TileStore::OnPixels onPixels = TileStore::alignToPixels(ctx, view->scale);
  ctx.clipToRect(onPixels(bounds().standardized()));
  if (options.tiles == RenderOptions::Tiles::DrawNow) {
    store->drawNow(ctx, model, delegate.get(), provider, *view, onPixels);
    return;
  }
  // In the background: draw what is there, ask for the rest.
  TileStore::Stock stock = store->takeStock(*view, delegate != nullptr);
  store->takeReady(stock, store->currentReadyProvider(), view->scale);
  store->drawFallbacks(ctx, *view, levelsOfDetail_, stock.missing, onPixels);
  for (const auto& [rect, image] : stock.ready) ctx.drawImage(*image, onPixels(rect));
  TileStore::dispatch(store, model, delegate, provider, view->scale, stock);
}

}  // namespace platform
