#include "map/KMMapTiledLayerView.h"

#include <array>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "map/KMAbstractWebMapSource.h"
#include "map/KMDatabaseCache.h"
#include "map/KMMapView.h"
#include "map/KMTileCache.h"
#include "map/KMTileImage.h"
#include "map/internal/KMMapViewDrawingState.h"
#include "map/internal/TileLoads.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/Allocator.h"

using platform::GraphicsContext;
using platform::ImagePtr;
using platform::Rect;

// Tiles that background loads brought, by the square that asked, kept until
// the square is drawn again: a tile the cache did not keep (a stack short of
// a layer is shown, not cached) would otherwise be missed there once more and
// loaded again, and again, for as long as the square is in view.
class map_detail::LoadedTiles {
 public:
  void put(KMTileAddress square, ImagePtr image) {
    std::lock_guard<std::mutex> g(m_);
    const uint64_t key = KMTileAddressKey(square);
    if (images_.insert_or_assign(key, std::move(image)).second) order_.push_back(key);
    // Squares that left the view before they were drawn again leave their tiles behind.
    while (order_.size() > kKept) {
      images_.erase(order_.front());
      order_.pop_front();
    }
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    images_.clear();
    order_.clear();
  }
  /// The tile a load brought for the square, once.
  ImagePtr take(KMTileAddress square) {
    std::lock_guard<std::mutex> g(m_);
    auto it = images_.find(KMTileAddressKey(square));
    if (it == images_.end()) return nullptr;
    ImagePtr image = std::move(it->second);
    images_.erase(it);
    std::erase(order_, KMTileAddressKey(square));
    return image;
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex m_;
  std::map<uint64_t, ImagePtr> images_;
  std::deque<uint64_t> order_;
};

namespace {

// The image with the debug frame and the level and address written on it.
ImagePtr debugImage(const ImagePtr& image, int z, uint32_t x, uint32_t y) {
  const platform::Size size = image->size();
  return GraphicsContext::imageWithDrawing(size, false, image->scale(), [&](GraphicsContext& c) {
    c.drawImage(*image, {0, 0, size.width, size.height});
    c.saveGState();
    c.setStrokeColor(platform::Color::white());
    c.setLineWidth(2);
    c.setShadowWithColor({0, 0}, 5, platform::Color::black());
    c.strokeRect({0, 0, size.width, size.height});
    c.restoreGState();
    const platform::Font font = platform::Font::systemFont(32);
    const std::string zoom = platform::format("Zoom %d", z);
    platform::drawTextAtPoint(zoom, {5, 5}, font, platform::Color::white());
    const double below = 5 + platform::sizeWithFont(zoom, font).height + 5;
    platform::drawTextAtPoint(platform::format("(%d, %d)", int(x), int(y)), {5, below}, font, platform::Color::white());
  });
}

bool isImage(const KMTileResult& result) { return result.image() != nullptr; }

// What drawing a square reads (the tiled layer's tile image provider holds it
// too, and may outlive the view).
struct Squares {
  KMTileSourcePtr source;
  std::shared_ptr<const KMMapViewDrawingState> state;
  double side;
  std::weak_ptr<platform::Layer> layer;  // asked for the square again after a download
  std::shared_ptr<map_detail::LoadedTiles> loaded;
  std::shared_ptr<std::atomic<bool>> leftWindow;  // loads for a view that left its window are let go
};

// Where a square is on the tile grid.
struct SquareTile {
  KMTileAddress square;  // the square's own address
  KMTileAddress tile;    // the tile that covers it (of the zoom below when tiles are split)
  bool split = false;
};

std::optional<SquareTile> squareTileOf(const Squares& squares, const Rect& k) {
  const double x0 = k.minX(), y0 = k.minY(), w = k.width(), h = k.height();
  // The tile of the square: its zoom from the square's size, its column and row.
  const double level = std::trunc(std::log2(squares.side / w));
  if (!(std::fabs(level) < 32)) return std::nullopt;
  int z = static_cast<int16_t>(level);
  auto x = static_cast<int64_t>(std::floor(x0 / w));
  auto y = static_cast<int64_t>(std::floor(std::fabs(y0 / h)));
  if (x < 0 || y < 0) return std::nullopt;
  SquareTile t;
  t.square = KMTileAddressMake(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<int16_t>(z));
  // Split tiles: each tile of the zoom below covers four squares.
  t.split = squares.state->splitsTiles();
  if (t.split) {
    x >>= 1;
    y >>= 1;
    z -= 1;
  }
  t.tile = KMTileAddressMake(static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<int16_t>(z));
  return t;
}

// Of a split tile, the quarter the square k shows; the debug overlay over it.
ImagePtr finished(const Squares& squares, const Rect& k, const SquareTile& at, ImagePtr image, KMTileAddress drawn) {
  if (!image) return nullptr;
  if (at.split) {
    const double iw = image->pixelWidth(), ih = image->pixelHeight();
    image = image->imageByCropping({(std::floor(k.minX() / k.width()) * 0.5 - at.tile.x) * iw,
                                    (std::floor(k.minY() / k.height()) * 0.5 - at.tile.y) * ih, iw * 0.5, ih * 0.5});
    if (!image) return nullptr;
  }
  // The tile's address drawn over it while debugging.
  if (squares.state->debugTiles.load()) image = debugImage(image, drawn.zoom, drawn.x, drawn.y);
  return image;
}

// A web source whose tiles the view loads in the background: it has a
// database cache (the tile cache's chain holds one that keeps tiles).
bool loadsInBackground(const Squares& squares, const std::shared_ptr<KMTileCache>& cache) {
  if (!cache || !std::dynamic_pointer_cast<KMAbstractWebMapSource>(squares.source)) return false;
  for (const auto& c : cache->tileCaches())
    if (auto d = std::dynamic_pointer_cast<KMDatabaseCache>(c); d && d->capacity() != 0) return true;
  return false;
}

// Loads the tile in the background (TileLoads), then asks for the square
// again, which draws what the load brought; the tiled layer counts the tile
// as on its way until then. A load dropped because the square left the view
// first asks for the square again too, so that it is drawn (and its tile
// loaded) when it comes back into view.
void startBackgroundLoad(const Squares& squares, KMTileAddress tile, KMTileAddress square, const Rect& clip) {
  if (!squares.source->isCacheable()) return;
  std::weak_ptr<platform::Layer> weak = squares.layer;
  auto tiled = std::dynamic_pointer_cast<platform::TiledLayer>(weak.lock());
  if (!tiled) return;
  std::shared_ptr<void> held = tiled->tileOnItsWay();
  const uint64_t frame = tiled->framesDrawn();
  auto askAgain = [weak, clip, held] {
    platform::DispatchQueue::main()->async([weak, clip, held] {
      if (auto layer = weak.lock()) layer->setNeedsDisplayInRect(clip);
    });
  };
  map_detail::TileLoads::Square waiting;
  waiting.wanted = [weak, frame, clip, leftWindow = squares.leftWindow] {
    auto layer = std::dynamic_pointer_cast<platform::TiledLayer>(weak.lock());
    return layer && !leftWindow->load() && !layer->leftTileOutSince(frame, clip);
  };
  // Asked again after a failure: nothing of the view is held meanwhile.
  waiting.retry = [weak, clip] {
    platform::DispatchQueue::main()->async([weak, clip] {
      if (auto layer = weak.lock()) layer->setNeedsDisplayInRect(clip);
    });
  };
  waiting.loaded = [loaded = squares.loaded, square, askAgain](const ImagePtr& image) {
    if (!image) return;
    loaded->put(square, image);
    askAgain();
  };
  waiting.dropped = askAgain;
  map_detail::TileLoads::shared().load(squares.source, squares.state->tileCache(), tile, std::move(waiting));
}

// The picture of the square k that can be had at once, from memory: what a
// load brought for it, or the memory cache's tile. Only for a web source
// that loads in the background; nothing else is asked here (the frame's
// thread calls this).
std::optional<ImagePtr> readySquareImage(const Squares& squares, const Rect& k) {
  auto web = std::dynamic_pointer_cast<KMAbstractWebMapSource>(squares.source);
  if (!web || !web->isCacheable()) return std::nullopt;
  const auto at = squareTileOf(squares, k);
  if (!at || at->tile.zoom < web->minZoom() || at->tile.zoom > web->maxZoom()) return std::nullopt;
  const auto cache = squares.state->tileCache();
  ImagePtr image = squares.loaded->take(at->square);
  if (!image && cache && cache->memoryCache())
    image = cache->memoryCache()->cachedImage(at->tile, web->uniqueTilecacheKey());
  if (!image) return std::nullopt;
  if (ImagePtr done = finished(squares, k, *at, std::move(image), at->tile)) return done;
  return std::nullopt;
}

// The picture drawn into the square k (null for none), on a worker.
ImagePtr squareImage(const Squares& squares, const Rect& k) {
  const KMTileSourcePtr& source = squares.source;
  const auto& state = squares.state;
  const auto at = squareTileOf(squares, k);
  if (!at) return nullptr;
  const KMTileAddress tile = at->tile;
  const int z = tile.zoom;
  const uint32_t tx = tile.x, ty = tile.y;
  auto cache = state->tileCache();
  const bool inBackground = loadsInBackground(squares, cache);
  ImagePtr image;
  bool fetched = false;
  // Only zooms the source has are asked of it.
  if (z >= source->minZoom() && z <= source->maxZoom()) {
    if (inBackground) {
      // From the caches, else a load in the background: never wait for the network here.
      // What a load brought for the square first: it may be a tile the cache did not keep.
      image = squares.loaded->take(at->square);
      if (!image && source->isCacheable()) image = cache->cachedImage(tile, source->uniqueTilecacheKey());
      if (!image) startBackgroundLoad(squares, tile, at->square, k);
    } else {
      // Any other source answers at once.
      const KMTileResult result = source->imageForTile(tile, cache);
      if (isImage(result)) image = result.image();
    }
    fetched = image != nullptr;
  }
  KMTileAddress drawn = tile;
  // A missing tile: the error tile, or a part of the nearest ancestor within
  // the depth (for a source that loads in the background and keeps its
  // tiles, one the caches hold: the network is for the tiles in view).
  if (!fetched) {
    const uint64_t depth = state->missingTilesDepth.load();
    if (depth == 0) {
      image = KMTileImage::errorTile();
    } else if (z - 1 >= source->minZoom()) {
      for (uint64_t j = 1; j <= state->missingTilesDepth.load() && j < 32; ++j) {
        const auto scale = static_cast<float>(std::exp2(double(j)));
        const auto ax = static_cast<uint32_t>(std::floor(static_cast<float>(tx) / scale));
        const auto ay = static_cast<uint32_t>(std::floor(static_cast<float>(ty) / scale));
        const int az = z - static_cast<int>(j);
        const KMTileAddress a = KMTileAddressMake(ax, ay, static_cast<int16_t>(az));
        ImagePtr ancestor;
        if (inBackground && source->isCacheable()) {
          // Read without being put into the memory cache, which holds the tiles in view.
          if (cache->memoryCache()) ancestor = cache->memoryCache()->cachedImage(a, source->uniqueTilecacheKey());
          if (!ancestor) ancestor = cache->cachedImage(a, source->uniqueTilecacheKey(), true);
        } else {
          // A source that keeps nothing in the caches is asked (it may wait).
          ancestor = source->imageForTile(a, cache).image();
        }
        if (ancestor) {
          const auto iw = static_cast<float>(ancestor->pixelWidth());
          const auto ih = static_cast<float>(ancestor->pixelHeight());
          const float fx = static_cast<float>(tx) / scale - std::floor(static_cast<float>(tx) / scale);
          const float fy = static_cast<float>(ty) / scale - std::floor(static_cast<float>(ty) / scale);
          image = ancestor->imageByCropping({fx * iw, fy * ih, iw / scale, ih / scale});
          drawn = a;
          break;
        }
        if (z - static_cast<int>(j) - 1 < source->minZoom()) break;
      }
    }
  }
  return finished(squares, k, *at, std::move(image), drawn);
}

}  // namespace

platform::ClassInfo& KMMapTiledLayerView::staticClassInfo() {
  static platform::ClassInfo info("KMMapTiledLayerView", &platform::View::staticClassInfo());
  return info;
}

KMMapTiledLayerView::KMMapTiledLayerView(const Rect& frame, const std::shared_ptr<KMMapView>& mapView,
                                         KMTileSourcePtr tileSource)
    : platform::View(frame, std::make_shared<platform::TiledLayer>()),
      mapView_(mapView),
      state_(mapView ? mapView->drawingState() : std::make_shared<KMMapViewDrawingState>()),
      tileSource_(std::move(tileSource)),
      side_(frame.width()),
      loadedTiles_(std::make_shared<map_detail::LoadedTiles>()) {
  setOpaque(false);
  const float maxZoom = mapView ? mapView->tileSourcesMaxZoom() : 0;
  size_t levels = std::isfinite(maxZoom) && maxZoom > 0 ? static_cast<size_t>(maxZoom) : 0;
  if (state_->splitsTiles()) ++levels;
  tiledLayer()->setLevelsOfDetail(levels > 0 ? levels : 1);
  tiledLayer()->setLevelsOfDetailBias(levels);
  // Squares drawn as the tile source's pictures are kept as they are; those
  // in memory are drawn in the frame that asks for them.
  const Squares squares{tileSource_, state_, side_, layer(), loadedTiles_, leftWindow_};
  tiledLayer()->setReadyImageProvider(
      [squares, snapshot = useSnapshotRenderer_](const Rect& tile, double) -> std::optional<ImagePtr> {
        if (snapshot->load() || !squares.source || !tile.isFinite() || !(tile.width() > 0) || !(tile.height() > 0) ||
            !(squares.side > 0))
          return std::nullopt;
        try {
          return readySquareImage(squares, tile);
        } catch (const std::exception& e) {
          platform::log("KMMapTiledLayerView: a tile of '%@' could not be drawn: %@", squares.source->shortName(),
                        e.what());
        }
        return std::nullopt;
      });
  tiledLayer()->setTileImageProvider(
      [squares, snapshot = useSnapshotRenderer_](const Rect& tile, double) -> std::optional<ImagePtr> {
        if (snapshot->load()) return std::nullopt;
        if (!squares.source || !tile.isFinite() || !(tile.width() > 0) || !(tile.height() > 0) || !(squares.side > 0))
          return ImagePtr();
        try {
          return squareImage(squares, tile);
        } catch (const std::exception& e) {
          platform::log("KMMapTiledLayerView: a tile of '%@' could not be drawn: %@", squares.source->shortName(),
                        e.what());
        } catch (...) {
          platform::log("KMMapTiledLayerView: a tile could not be drawn");
        }
        return ImagePtr();
      });
}

KMMapTiledLayerView::~KMMapTiledLayerView() {
  if (tileSource_) tileSource_->cancelAllDownloads();
  leftWindow_->store(true);
  tiledLayer()->setTileImageProvider(nullptr);
  tiledLayer()->setReadyImageProvider(nullptr);
  layer()->setContents(nullptr);
  map_detail::TileLoads::shared().sweep();
}

std::shared_ptr<platform::TiledLayer> KMMapTiledLayerView::tiledLayer() const {
  return std::static_pointer_cast<platform::TiledLayer>(layer());
}

void KMMapTiledLayerView::didMoveToWindow() {
  setContentScaleFactor(1.0);
  const bool left = window() == nullptr;
  if (leftWindow_->exchange(left) == left || !left) return;
  // Out of its window (the map screen left): the drawn squares and the tiles
  // loads brought go, and so do the loads for them; the caches stay.
  layer()->setContents(nullptr);
  loadedTiles_->clear();
  map_detail::TileLoads::shared().sweep();
  // What was freed goes back to the system, off this thread (where the
  // allocator is the C library's: a sanitizer's has no arenas to walk).
  platform::DispatchQueue::global()->async([] { (void)platform::giveBackFreeMemory(); });
}

void KMMapTiledLayerView::drawLayer(platform::Layer&, GraphicsContext& context) {
  const Rect clip = context.clipBoundingBox();
  if (!tileSource_ || !clip.isFinite() || !(clip.width() > 0) || !(clip.height() > 0) || !(side_ > 0)) return;
  // The layer owns the context for the call; the stack entry does not.
  GraphicsContext::push(std::shared_ptr<GraphicsContext>(std::shared_ptr<void>(), &context));
  try {
    if (useSnapshotRenderer()) {
      drawSnapshot(context, clip);
    } else {
      drawSquare(context, clip);
    }
  } catch (const std::exception& e) {
    platform::log("KMMapTiledLayerView: a tile of '%@' could not be drawn: %@", tileSource_->shortName(), e.what());
  } catch (...) {
    platform::log("KMMapTiledLayerView: a tile could not be drawn");
  }
  GraphicsContext::pop();
}

void KMMapTiledLayerView::drawSquare(GraphicsContext& context, const Rect& k) {
  // The square's picture, scaled into the square.
  if (ImagePtr image = squareImage({tileSource_, state_, side_, layer(), loadedTiles_, leftWindow_}, k))
    context.drawImage(*image, k);
}

void KMMapTiledLayerView::drawSnapshot(GraphicsContext& context, const Rect& k) {
  const double x0 = k.minX(), y0 = k.minY(), w = k.width(), h = k.height();
  const auto z = static_cast<int>(std::ceil(state_->adjustedZoomForRetinaDisplay.load()));
  if (z < tileSource_->minZoom() || z > tileSource_->maxZoom() || z < 0 || z > 31) return;
  const double s = side_ / std::exp2(double(z));
  auto cache = state_->tileCache();
  const auto lastColumn = static_cast<int64_t>(std::floor((x0 + w) / s));
  const auto lastRow = static_cast<int64_t>(std::floor(std::fabs((y0 + h) / s)));
  for (auto column = static_cast<int64_t>(std::floor(x0 / s)); column <= lastColumn; ++column) {
    for (auto row = static_cast<int64_t>(std::floor(std::fabs(y0 / s))); row <= lastRow; ++row) {
      if (column < 0 || row < 0) continue;
      const KMTileResult result = tileSource_->imageForTile(
          KMTileAddressMake(static_cast<uint32_t>(column), static_cast<uint32_t>(row), static_cast<int16_t>(z)), cache);
      if (result.image()) context.drawImage(*result.image(), {double(column) * s, double(row) * s, s, s});
    }
  }
}
