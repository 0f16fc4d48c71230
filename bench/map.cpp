// Map engine: projecting points forward and back through KMProjection against
// calling PROJ's proj_trans directly on the same points, and the rate of
// tile-key computation (projected point → tile → normalised tile → key).
// Tile caches: database-cache hits (KMDatabaseCache::cachedImage) against a
// plain sqlite3 SELECT of the same rows plus the same PNG decode, and
// memory-cache hits from 8 threads against a hash map under one mutex.
// Tile files: tiles read and decoded by KMMBTilesSource::imageForTile (its
// notifications delivered by the main run loop every 64 tiles) against a plain
// sqlite3 SELECT of the same rows plus the same PNG decode.
//
// Map view: frames (Window::renderFrame) of a scripted pan and pinch over a
// 1024 x 768 map whose tiles are in the memory cache, against the same tiles
// composited at the same offsets and scales straight in cairo; and
// coordinateToPixel with pixelToCoordinate against the spherical Mercator
// and pixel formulas written inline.
//
// Hosted-map tile addresses built by the source against a plain replacement of
// the three placeholders.
//
// Interactivity: what lies under points of a map over a tile file with grids
// (KMMapView::formattedOutputOfType: grid query, inflate, JSON parse, grid
// decode, grid_data query, template render) against the same steps written
// directly with sqlite3, zlib's uncompress, the JSON parser and the Mustache
// engine on the same tiles and pixels.
//
// Annotations: frames of a pan over 500 annotations with clustering on (the
// annotation pass every frame, the layers and the composition) against the
// same tiles, marker and cluster images and cluster titles drawn straight in
// cairo at the places the view put them, the tiles on whole pixels as the
// view copies them.
//
// Clustering: a quad tree of 100,000 annotations built (no peer), then one
// clustered query on a fresh tree for a 1024 x 768 view around Bergen at zooms
// 5, 9 and 13 (the annotation pass's rectangle, cluster and marker sizes)
// against one plain pass over the same points that bins those in the
// rectangle into cells of the cluster size, counting them and summing their
// positions; and the query again on a tree that answered it once.
//
//   build/map-release/bench/bench_map --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//   (--benchmark_filter=TileFileRead for the tile-file pair alone)

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <proj.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "json/JsonParser.h"
#include "map/KMAbstractMercatorTileSource.h"
#include "map/KMDatabaseCache.h"
#include "map/KMFractalTileProjection.h"
#include "map/KMInteractivity.h"
#include "map/KMKartmapSource.h"
#include "map/KMMBTilesSource.h"
#include "map/KMMapLayer.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMMemoryCache.h"
#include "map/KMProjection.h"
#include "map/KMQuadTree.h"
#include "map/KMTileAddress.h"
#include "map/KMTileCache.h"
#include "map/KMUserLocation.h"
#include "map/callout/CVCalloutView.h"
#include "mustache/MustacheTemplate.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

namespace {

/// Lets a map scene go in the order the platform needs: the map and its
/// window, their last changes committed, then the clock and the screen.
template <class Map, class Win>
void releaseScene(Map& map, Win& window) {
  map.reset();
  window.reset();
  platform::Transaction::flush();
  platform::setMediaClock(nullptr);
  platform::Screen::mainScreen().reset();
}

constexpr size_t kPoints = 1000000;

const std::vector<platform::Coordinate>& coordinates() {
  static const std::vector<platform::Coordinate> points = [] {
    std::mt19937_64 random(27);
    std::uniform_real_distribution<double> latitude(-85, 85), longitude(-180, 180);
    std::vector<platform::Coordinate> v(kPoints);
    for (auto& c : v) c = {latitude(random), longitude(random)};
    return v;
  }();
  return points;
}

void BM_ProjectForwardAndBack_KMProjection(benchmark::State& state) {
  const auto& points = coordinates();
  const KMProjection& mercator = *KMProjection::webMercatorProjection();
  double sum = 0;
  for (auto _ : state) {
    for (const auto& c : points) {
      const KMMercatorPoint p = mercator.coordinateToProjectedPoint(c);
      const platform::Coordinate back = mercator.projectedPointToCoordinate(p);
      sum += back.latitude;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_ProjectForwardAndBack_KMProjection)->Unit(benchmark::kMillisecond);

// The peer: one PROJ object on its own context, degrees to radians and back done the same way.
void BM_ProjectForwardAndBack_proj_trans(benchmark::State& state) {
  const auto& points = coordinates();
  PJ_CONTEXT* context = proj_context_create();
  proj_log_level(context, PJ_LOG_NONE);
  PJ* pj = proj_create(context, std::string(KMProjection::kWebMercatorDefinition).c_str());
  constexpr double toRadians = 0.017453292519943295, toDegrees = 57.29577951308232;
  double sum = 0;
  for (auto _ : state) {
    for (const auto& c : points) {
      const PJ_COORD p = proj_trans(pj, PJ_FWD, proj_coord(c.longitude * toRadians, c.latitude * toRadians, 0, 0));
      const PJ_COORD back = proj_trans(pj, PJ_INV, proj_coord(p.xy.x, p.xy.y, 0, 0));
      sum += back.lp.phi * toDegrees;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
  proj_destroy(pj);
  proj_context_destroy(context);
}
BENCHMARK(BM_ProjectForwardAndBack_proj_trans)->Unit(benchmark::kMillisecond);

void BM_TileKeyOfProjectedPoint(benchmark::State& state) {
  const KMProjection& mercator = *KMProjection::webMercatorProjection();
  static const std::vector<KMMercatorPoint> projected = [&] {
    std::vector<KMMercatorPoint> v;
    for (size_t i = 0; i < 65536; ++i) v.push_back(mercator.coordinateToProjectedPoint(coordinates()[i]));
    return v;
  }();
  const KMFractalTileProjection grid(mercator, 256, 18, 0);
  uint64_t keys = 0;
  float zoom = 0;
  for (auto _ : state) {
    for (const auto& p : projected) {
      const KMTilePosition position = grid.project(p, zoom);
      keys ^= KMTileAddressKey(grid.normaliseTile(position.tile));
    }
    zoom = zoom >= 18 ? 0 : zoom + 1;
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * projected.size()));
}
BENCHMARK(BM_TileKeyOfProjectedPoint);

void BM_TileAddressKey(benchmark::State& state) {
  std::vector<KMTileAddress> tiles;
  for (uint32_t i = 0; i < 4096; ++i) tiles.push_back(KMTileAddressMake(i * 2654435761u, i * 40503u, int16_t(i % 20)));
  uint64_t keys = 0;
  for (auto _ : state) {
    for (const auto& t : tiles) {
      keys += KMTileAddressKey(t);
      benchmark::DoNotOptimize(keys);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tiles.size()));
}
BENCHMARK(BM_TileAddressKey);

// --- Tile caches

constexpr uint32_t kCachedTiles = 1000;

KMTileAddress cachedTile(uint32_t i) { return KMTileAddressMake(i % 40, i / 40, 14); }

// A 256-pixel tile with gradients and lines, about the size of a real map tile.
const platform::Data& tilePNG() {
  static const platform::Data png = [] {
    std::mt19937 random(6);
    std::uniform_real_distribution<double> at(0, 256);
    auto image = platform::GraphicsContext::imageWithDrawing({256, 256}, true, 1, [&](platform::GraphicsContext& c) {
      c.drawLinearGradient({{{0.93f, 0.92f, 0.86f, 1}, {0.80f, 0.88f, 0.78f, 1}}, {}}, {0, 0}, {256, 256});
      c.setLineWidth(2);
      for (int i = 0; i < 40; ++i) {
        c.setStrokeColor({float(i % 3) / 3, 0.4f, float(i % 5) / 5, 1});
        c.moveToPoint({at(random), at(random)});
        for (int j = 0; j < 4; ++j) c.addLineToPoint({at(random), at(random)});
        c.strokePath();
      }
    });
    return image->PNGRepresentation();
  }();
  return png;
}

// The peers' read: the first row of the bound SELECT, its blob decoded as the engine decodes tiles.
platform::ImagePtr stepAndDecode(sqlite3_stmt* select) {
  platform::ImagePtr image;
  if (sqlite3_step(select) == SQLITE_ROW)
    image = platform::Image::imageWithData(
        platform::Data(sqlite3_column_blob(select, 0), static_cast<size_t>(sqlite3_column_bytes(select, 0))));
  sqlite3_reset(select);
  return image;
}

// This run's files, removed at exit.
const testsupport::TempDir& benchFolder() {
  static const testsupport::TempDir folder("bench-map");
  return folder;
}

// One database of kCachedTiles rows, made once for both sides.
const std::string& cacheFile() {
  static const std::string path = [] {
    std::string p = benchFolder().file("KMTileCache.db").string();
    auto cache = KMDatabaseCache::createWithDatabase(p);
    cache->setCapacity(uint64_t{kCachedTiles} * 2);
    for (uint32_t i = 0; i < kCachedTiles; ++i) {
      cache->addDiskCachedImageData(tilePNG(), cachedTile(i), "Topo");
      if (cache->writeQueue()->operationCount() > 8) cache->writeQueue()->waitUntilAllOperationsAreFinished();
    }
    cache->writeQueue()->waitUntilAllOperationsAreFinished();
    return p;
  }();
  return path;
}

void BM_DatabaseCacheHit_KMDatabaseCache(benchmark::State& state) {
  auto cache = KMDatabaseCache::createWithDatabase(cacheFile());
  cache->setCapacity(uint64_t{kCachedTiles} * 2);
  std::mt19937 random(14);
  int64_t pixels = 0;
  for (auto _ : state) {
    platform::ImagePtr image = cache->cachedImage(cachedTile(random() % kCachedTiles), "Topo");
    pixels += image->pixelWidth();
  }
  benchmark::DoNotOptimize(pixels);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatabaseCacheHit_KMDatabaseCache)->Unit(benchmark::kMicrosecond);

// The peer: the same SELECT prepared once on a plain connection, the blob decoded the same way.
void BM_DatabaseCacheHit_sqlite3(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(cacheFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM ZCACHE WHERE tile_hash = ? AND cache_key = ?", -1, &select, nullptr);
  std::mt19937 random(14);
  int64_t pixels = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, static_cast<sqlite3_int64>(KMTileAddressKey(cachedTile(random() % kCachedTiles))));
    sqlite3_bind_text(select, 2, "Topo", -1, SQLITE_STATIC);
    pixels += stepAndDecode(select)->pixelWidth();
  }
  benchmark::DoNotOptimize(pixels);
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_DatabaseCacheHit_sqlite3)->Unit(benchmark::kMicrosecond);

// --- Tile files

constexpr uint32_t kFileTiles = 1024;

// 32 x 32 tiles of zoom 14 over Oslo, rows counted from the south as tile files store them.
KMTileAddress fileTile(uint32_t i) { return KMTileAddressMake(8670 + i % 32, 4750 + i / 32, 14); }
int64_t fileRow(KMTileAddress tile) { return (int64_t{1} << tile.zoom) - tile.y - 1; }

// One tile file of kFileTiles tiles, made once for both sides.
const std::string& tileFile() {
  static const std::string path = [] {
    std::string p = benchFolder().file("tiles.mbtiles").string();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE metadata (name text, value text);"
                 "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
                 "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
                 "INSERT INTO metadata VALUES ('name', 'Oslo'); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (uint32_t i = 0; i < kFileTiles; ++i) {
      const KMTileAddress t = fileTile(i);
      sqlite3_bind_int(insert, 1, t.zoom);
      sqlite3_bind_int64(insert, 2, t.x);
      sqlite3_bind_int64(insert, 3, fileRow(t));
      sqlite3_bind_blob(insert, 4, tilePNG().bytes(), static_cast<int>(tilePNG().size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

void BM_TileFileRead_KMMBTilesSource(benchmark::State& state) {
  auto source = KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(tileFile()));
  std::mt19937 random(21);
  int64_t pixels = 0, read = 0;
  for (auto _ : state) {
    platform::ImagePtr image = source->imageForTile(fileTile(random() % kFileTiles), nullptr).image();
    pixels += image->pixelWidth();
    if (++read % 64 == 0)
      platform::RunLoop::main().runMode(platform::kDefaultRunLoopMode, platform::Clock::Duration(0));
  }
  platform::RunLoop::main().runMode(platform::kDefaultRunLoopMode, platform::Clock::Duration(0));
  benchmark::DoNotOptimize(pixels);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TileFileRead_KMMBTilesSource)->Unit(benchmark::kMicrosecond);

// The peer: the same SELECT prepared once on a plain read-only connection, the blob decoded the same way.
void BM_TileFileRead_sqlite3(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(tileFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "select tile_data from tiles where zoom_level = ? and tile_column = ? and tile_row = ?", -1,
                     &select, nullptr);
  std::mt19937 random(21);
  int64_t pixels = 0;
  for (auto _ : state) {
    const KMTileAddress tile = fileTile(random() % kFileTiles);
    sqlite3_bind_int64(select, 1, tile.zoom);
    sqlite3_bind_int64(select, 2, tile.x);
    sqlite3_bind_int64(select, 3, fileRow(tile));
    pixels += stepAndDecode(select)->pixelWidth();
  }
  benchmark::DoNotOptimize(pixels);
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_TileFileRead_sqlite3)->Unit(benchmark::kMicrosecond);

constexpr uint32_t kMemoryTiles = 512;

// Distinct images, one per tile, as a cache holds them (their pixels do not matter here).
const std::vector<platform::ImagePtr>& memoryTiles() {
  static const std::vector<platform::ImagePtr> images = [] {
    std::vector<platform::ImagePtr> v;
    std::vector<uint8_t> pixels(size_t{16} * 16 * 4, 0xFF);
    for (uint32_t i = 0; i < kMemoryTiles; ++i)
      v.push_back(platform::Image::imageWithPixels(pixels.data(), 16, 16, 64));
    return v;
  }();
  return images;
}

void BM_MemoryCacheHit_KMMemoryCache(benchmark::State& state) {
  static KMMemoryCache* cache = [] {
    auto* c = new KMMemoryCache(uint64_t{kMemoryTiles} * 2);
    for (uint32_t i = 0; i < kMemoryTiles; ++i) c->addImage(memoryTiles()[i], cachedTile(i), "Topo");
    return c;
  }();
  std::mt19937 random(static_cast<unsigned>(state.thread_index()));
  int64_t found = 0;
  for (auto _ : state) found += cache->cachedImage(cachedTile(random() % kMemoryTiles), "Topo") != nullptr;
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheHit_KMMemoryCache)->Threads(1)->Threads(8)->UseRealTime();

// The peer: the same entries (image and cache key) in a hash map under one mutex.
void BM_MemoryCacheHit_MutexHashMap(benchmark::State& state) {
  struct Entry {
    platform::ImagePtr image;
    std::string cacheKey;
  };
  static std::mutex mutex;
  static const std::unordered_map<uint64_t, Entry>* map = [] {
    auto* m = new std::unordered_map<uint64_t, Entry>();
    for (uint32_t i = 0; i < kMemoryTiles; ++i) (*m)[KMTileAddressKey(cachedTile(i))] = {memoryTiles()[i], "Topo"};
    return m;
  }();
  std::mt19937 random(static_cast<unsigned>(state.thread_index()));
  int64_t found = 0;
  for (auto _ : state) {
    const uint64_t key = KMTileAddressKey(cachedTile(random() % kMemoryTiles));
    platform::ImagePtr image;
    {
      std::lock_guard<std::mutex> g(mutex);
      auto it = map->find(key);
      if (it != map->end() && it->second.cacheKey == "Topo") image = it->second.image;
    }
    found += image != nullptr;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheHit_MutexHashMap)->Threads(1)->Threads(8)->UseRealTime();

// --- Map view frames

constexpr double kFrameWidth = 1024, kFrameHeight = 768;
constexpr int kScriptFrames = 120;

// A tile of zoom z: a colour of its address with a darker frame.
platform::ImagePtr paintedTile(KMTileAddress t) {
  return platform::GraphicsContext::imageWithDrawing({256, 256}, true, 1, [&](platform::GraphicsContext& c) {
    c.setFillColor(platform::Color{float((t.x * 37) % 255) / 255, float((t.y * 91) % 255) / 255,
                                   float((t.zoom * 53) % 255) / 255, 1});
    c.fillRect({0, 0, 256, 256});
    c.setStrokeColor(platform::Color{0, 0, 0, 0.5f});
    c.setLineWidth(4);
    c.strokeRect({2, 2, 252, 252});
  });
}

// Serves the tiles that the memory cache holds (the view's own tile cache).
class MemoryCachedSource : public KMAbstractMercatorTileSource {
 public:
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override {
    if (auto image = cache ? cache->cachedImage(tile, "bench") : nullptr) return KMTileResult(image);
    return {};
  }
  std::string uniqueTilecacheKey() const override { return "bench"; }
  std::string shortName() const override { return "bench"; }
  std::string shortAttribution() const override { return "bench"; }
};

// The script: offset and zoom scale of frame i, the same for both sides. A
// pan of 60 frames (8, 5 points a frame), then a pinch of 60 frames about the
// centre (zoom 12 to 12.9), from a start at zoom 12.
struct ScriptFrame {
  platform::Point offset;
  double zoomScale;
};

ScriptFrame scriptFrame(int i, platform::Point start) {
  const int k = i % kScriptFrames;
  constexpr int kHalf = kScriptFrames / 2;
  if (k < kHalf) return {{start.x + 8 * k, start.y + 5 * k}, std::exp2(12.0)};
  const double zoom = 12 + 0.9 * (k - kHalf) / kHalf;
  const double s = std::exp2(zoom) / std::exp2(12.0);
  const platform::Point panned{start.x + 8.0 * kHalf, start.y + 5.0 * kHalf};
  const platform::Point center{panned.x + kFrameWidth / 2, panned.y + kFrameHeight / 2};
  return {{center.x * s - kFrameWidth / 2, center.y * s - kFrameHeight / 2}, std::exp2(zoom)};
}

// Every tile the script shows, at zooms 12 and 13.
std::vector<KMTileAddress> scriptTiles(platform::Point start) {
  std::vector<KMTileAddress> tiles;
  for (int i = 0; i < kScriptFrames; ++i) {
    const ScriptFrame f = scriptFrame(i, start);
    const int level = std::min(13, static_cast<int>(std::ceil(std::log2(f.zoomScale) - 1e-9)));
    const double side = 256 * f.zoomScale / std::exp2(level);
    for (int x = int(std::floor(f.offset.x / side)); x <= int(std::floor((f.offset.x + kFrameWidth) / side)); ++x)
      for (int y = int(std::floor(f.offset.y / side)); y <= int(std::floor((f.offset.y + kFrameHeight) / side)); ++y)
        tiles.push_back(KMTileAddressMake(uint32_t(x), uint32_t(y), int16_t(level)));
  }
  std::sort(tiles.begin(), tiles.end(),
            [](KMTileAddress a, KMTileAddress b) { return KMTileAddressKey(a) < KMTileAddressKey(b); });
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
  return tiles;
}

// Frames `first` to `first + count - 1` of the script, over and over.
struct ScriptPart {
  int first = 0, count = kScriptFrames;
  int frame(int i) const { return first + i % count; }
};
constexpr ScriptPart kWholeScript{}, kPinchPart{kScriptFrames / 2, kScriptFrames / 2};

void mapFramesOnView(benchmark::State& state, ScriptPart part) {
  testsupport::ScopedSandbox sandbox;
  auto clock = platform::VirtualClock::create();
  platform::setMediaClock(clock);
  platform::Screen::mainScreen().setBounds({0, 0, kFrameWidth, kFrameHeight});
  platform::Screen::mainScreen().setScale(1);
  auto window = std::make_shared<platform::Window>();
  window->makeKeyAndVisible();
  auto source = std::make_shared<MemoryCachedSource>();
  auto map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, source, {59.91, 10.75}, 12, 18, 0, nullptr);
  map->setShowLogoBug(false);
  window->addSubview(map);
  const platform::Point start = map->mapScrollView()->contentOffset();
  // A memory cache that holds every tile of the script (and no database cache).
  auto cache = KMTileCache::create(
      0, platform::Array({platform::Value(platform::Dictionary{{"type", "memory-cache"}, {"capacity", 4096}})}));
  map->setTileCache(cache);
  for (KMTileAddress t : scriptTiles(start)) cache->memoryCache()->addImage(paintedTile(t), t, "bench");
  auto scroll = map->mapScrollView();
  auto layer = map->tiledLayerViews().at(0)->tiledLayer();
  int i = 0;
  for (auto _ : state) {
    const ScriptFrame f = scriptFrame(part.frame(i++), start);
    if (scroll->zoomScale() != f.zoomScale) scroll->setZoomScale(f.zoomScale);
    scroll->setContentOffset(f.offset);
    auto frame = window->renderFrame();
    layer->waitForPendingTiles();
    benchmark::DoNotOptimize(frame->pixels());
  }
  state.SetItemsProcessed(state.iterations());
  // The frames showed the tiles: the middle of the last one is a tile's colour, not the background.
  auto last = window->renderFrame();
  layer->waitForPendingTiles();
  last = window->renderFrame();
  const uint8_t* middle = last->pixels() + (384 * last->bytesPerRow()) + size_t{512} * 4;
  if (middle[2] == 247 && middle[1] == 243 && middle[0] == 233) state.SkipWithError("the tiles were not shown");
  releaseScene(map, window);
}

void mapFramesInCairo(benchmark::State& state, ScriptPart part) {
  // The same tiles as cairo surfaces, and the same frames drawn straight in cairo.
  const platform::Point start{0, 0};
  auto project = [](platform::Coordinate c) {
    return KMProjection::webMercatorProjection()->coordinateToProjectedPoint(c);
  };
  const KMMercatorPoint center = project({59.91, 10.75});
  const double half = 20037508.34, mpp = 2 * half / (256 * std::exp2(12.0));
  const platform::Point origin{(center.x + half) / mpp - kFrameWidth / 2,
                               256 * std::exp2(12.0) - ((center.y + half) / mpp + kFrameHeight / 2)};
  (void)start;
  std::map<uint64_t, std::pair<platform::ImagePtr, cairo_surface_t*>> tiles;
  for (KMTileAddress t : scriptTiles(origin)) {
    auto image = paintedTile(t);
    tiles[KMTileAddressKey(t)] = {
        image, cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->pixels()), CAIRO_FORMAT_RGB24,
                                                   image->pixelWidth(), image->pixelHeight(),
                                                   static_cast<int>(image->bytesPerRow()))};
  }
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kFrameWidth), int(kFrameHeight));
  cairo_t* cr = cairo_create(target);
  int i = 0;
  for (auto _ : state) {
    const ScriptFrame f = scriptFrame(part.frame(i++), origin);
    const int level = std::min(13, static_cast<int>(std::ceil(std::log2(f.zoomScale) - 1e-9)));
    const double side = 256 * f.zoomScale / std::exp2(level);
    cairo_set_source_rgb(cr, 0.97, 0.952, 0.912);
    cairo_paint(cr);
    for (int x = int(std::floor(f.offset.x / side)); x <= int(std::floor((f.offset.x + kFrameWidth) / side)); ++x) {
      for (int y = int(std::floor(f.offset.y / side)); y <= int(std::floor((f.offset.y + kFrameHeight) / side)); ++y) {
        auto it = tiles.find(KMTileAddressKey(KMTileAddressMake(uint32_t(x), uint32_t(y), int16_t(level))));
        if (it == tiles.end()) continue;
        cairo_save(cr);
        cairo_translate(cr, x * side - f.offset.x, y * side - f.offset.y);
        cairo_scale(cr, side / 256, side / 256);
        cairo_set_source_surface(cr, it->second.second, 0, 0);
        // As a careful cairo program draws tiles: nearest when pixel for pixel, else bilinear.
        cairo_pattern_set_filter(cairo_get_source(cr), side == 256 ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
        cairo_rectangle(cr, 0, 0, 256, 256);
        cairo_fill(cr);
        cairo_restore(cr);
      }
    }
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  for (auto& [key, tile] : tiles) cairo_surface_destroy(tile.second);
  state.SetItemsProcessed(state.iterations());
}

void BM_MapFrames_KMMapView(benchmark::State& state) { mapFramesOnView(state, kWholeScript); }
void BM_MapFrames_Cairo(benchmark::State& state) { mapFramesInCairo(state, kWholeScript); }
// The pinch alone (the script's second half), where tiles are scaled.
void BM_MapPinchFrames_KMMapView(benchmark::State& state) { mapFramesOnView(state, kPinchPart); }
void BM_MapPinchFrames_Cairo(benchmark::State& state) { mapFramesInCairo(state, kPinchPart); }

// --- Conversions on the map view

void BM_CoordinateToPixelAndBack_KMMapView(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  auto map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, std::make_shared<MemoryCachedSource>(),
                               {59.91, 10.75}, 6, 18, 0, nullptr);
  const auto& points = coordinates();
  for (auto _ : state) {
    double sum = 0;
    for (size_t k = 0; k < 100000; ++k) {
      const platform::Point p = map->coordinateToPixel(points[k]);
      const platform::Coordinate c = map->pixelToCoordinate(p);
      sum += c.latitude + c.longitude + p.x;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_CoordinateToPixelAndBack_Inline(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  auto map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, std::make_shared<MemoryCachedSource>(),
                               {59.91, 10.75}, 6, 18, 0, nullptr);
  // The map's state, read once, then the formulas written out (degrees to
  // radians and back by one factor each, as a careful hand would).
  const double r = 6378137, half = 20037508.34, mpp = map->metersPerPixel();
  constexpr double kToRadians = M_PI / 180, kToDegrees = 180 / M_PI;
  const platform::Point offset = map->mapScrollView()->contentOffset();
  const double height = map->mapScrollView()->contentSize().height;
  const auto& points = coordinates();
  for (auto _ : state) {
    double sum = 0;
    for (size_t k = 0; k < 100000; ++k) {
      const double lat = points[k].latitude * kToRadians, lon = points[k].longitude * kToRadians;
      const double x = r * lon, y = r * std::log(std::tan(M_PI / 4 + lat / 2));
      const platform::Point p{(x + half) / mpp - offset.x, height - (y + half) / mpp - offset.y};
      const double bx = (p.x + offset.x) * mpp - half, by = mpp * (height - offset.y - p.y) - half;
      const double back = (2 * std::atan(std::exp(by / r)) - M_PI / 2) * kToDegrees;
      sum += back + bx / r * kToDegrees + p.x;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}

}  // namespace
BENCHMARK(BM_MapFrames_KMMapView)->Unit(benchmark::kMillisecond)->Iterations(480);
BENCHMARK(BM_MapFrames_Cairo)->Unit(benchmark::kMillisecond)->Iterations(480);
BENCHMARK(BM_MapPinchFrames_KMMapView)->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_MapPinchFrames_Cairo)->Unit(benchmark::kMillisecond)->Iterations(240);
BENCHMARK(BM_CoordinateToPixelAndBack_KMMapView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoordinateToPixelAndBack_Inline)->Unit(benchmark::kMillisecond);

// Hosted-map tile addresses: KMKartmapSource::URLForTile (a "tms" row and
// an image-quality suffix) against the three placeholders replaced in a plain
// string and the same parse into a URL.
namespace {

constexpr const char* kHostedTemplate = "https://tiles.example.invalid/v4/fjell.turer/{z}/{x}/{y}.png";

std::vector<KMTileAddress> hostedTiles() {
  std::vector<KMTileAddress> tiles;
  std::mt19937 random(7);
  for (int i = 0; i < 4096; ++i) {
    const auto zoom = static_cast<int16_t>(random() % 18);
    const uint32_t side = 1u << zoom;
    tiles.push_back({static_cast<uint32_t>(random() % side), static_cast<uint32_t>(random() % side), zoom});
  }
  return tiles;
}

void BM_HostedTileAddress_KMKartmapSource(benchmark::State& state) {
  auto source = KMKartmapSource::createWithTileJSON(
      platform::format(R"({"id": "fjell.turer", "scheme": "tms", "tiles": ["%@"]})", kHostedTemplate));
  source->setImageQuality(5);
  const auto tiles = hostedTiles();
  size_t i = 0;
  for (auto _ : state) {
    auto url = source->URLForTile(tiles[i++ % tiles.size()]);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostedTileAddress_KMKartmapSource);

void BM_HostedTileAddress_PlainReplace(benchmark::State& state) {
  const std::string pattern = kHostedTemplate;
  const auto tiles = hostedTiles();
  size_t i = 0;
  for (auto _ : state) {
    const KMTileAddress t = tiles[i++ % tiles.size()];
    std::string address = pattern;
    const auto put = [&](std::string_view key, const std::string& value) {
      const size_t at = address.find(key);
      if (at != std::string::npos) address.replace(at, key.size(), value);
    };
    put("{z}", std::to_string(t.zoom));
    put("{x}", std::to_string(t.x));
    put("{y}", std::to_string((1u << t.zoom) - t.y - 1));
    address.replace(address.size() - 4, 4, ".jpg70");
    auto url = platform::URL::parse(address);
    benchmark::DoNotOptimize(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostedTileAddress_PlainReplace);

// --- A pan over annotations

// A map over the memory-cached tiles with 500 annotations around Oslo,
// clustering on, whose delegate gives markers a 12-point dot and clusters a
// 30-point disk with their count as the label.
constexpr int kPanFrames = 60;
constexpr int kPanAnnotations = 500;

platform::ImagePtr benchDisk(double side, platform::Color fill) {
  return platform::GraphicsContext::imageWithDrawing({side, side}, false, 1, [&](platform::GraphicsContext& c) {
    c.setFillColor(fill);
    c.fillEllipseInRect({1, 1, side - 2, side - 2});
  });
}

class BenchLayers : public KMMapViewDelegate {
 public:
  bool implements(Callback c) const override { return c == Callback::LayerForAnnotation; }
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    if (!a->isClusterAnnotation()) return std::make_shared<KMMarker>(dot);
    auto marker = std::make_shared<KMMarker>(disk);
    marker->changeLabelUsingText(a->title().value_or(""), {6, 6});
    return marker;
  }
  platform::ImagePtr dot = benchDisk(12, platform::Color{0.05f, 0.55f, 0.55f, 1});
  platform::ImagePtr disk = benchDisk(30, platform::Color{0.95f, 0.5f, 0.1f, 1});
};

struct AnnotatedPan {
  AnnotatedPan() {
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, kFrameWidth, kFrameHeight});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, std::make_shared<MemoryCachedSource>(), {59.91, 10.75},
                            12, 18, 0, nullptr);
    map->setShowLogoBug(false);
    window->addSubview(map);
    start = map->mapScrollView()->contentOffset();
    auto cache = KMTileCache::create(
        0, platform::Array({platform::Value(platform::Dictionary{{"type", "memory-cache"}, {"capacity", 4096}})}));
    map->setTileCache(cache);
    for (KMTileAddress t : scriptTiles(start)) cache->memoryCache()->addImage(paintedTile(t), t, "bench");
    map->setDelegate(layers);
    std::mt19937 random(5);
    std::normal_distribution<double> near(0, 0.04);
    std::vector<KMAnnotation::Ptr> annotations;
    annotations.reserve(kPanAnnotations);
    for (int i = 0; i < kPanAnnotations; ++i) {
      annotations.push_back(
          KMAnnotation::annotationWithMapView(map, {59.93 + near(random), 10.85 + 2 * near(random)}, std::nullopt));
    }
    map->setClusteringEnabled(true);
    map->addAnnotations(annotations);
  }
  ~AnnotatedPan() { releaseScene(map, window); }
  AnnotatedPan(const AnnotatedPan&) = delete;
  AnnotatedPan& operator=(const AnnotatedPan&) = delete;

  /// Moves to pan frame i and runs the annotation pass there.
  void moveTo(int i) {
    const int k = i % kPanFrames;
    map->mapScrollView()->setContentOffset({start.x + 8 * k, start.y + 5 * k});
    map->correctPositionOfAllAnnotations();
  }

  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<KMMapView> map;
  std::shared_ptr<BenchLayers> layers = std::make_shared<BenchLayers>();
  platform::Point start;
};

void BM_AnnotatedPan_KMMapView(benchmark::State& state) {
  AnnotatedPan pan;
  auto layer = pan.map->tiledLayerViews().at(0)->tiledLayer();
  int i = 0;
  size_t shown = 0;
  for (auto _ : state) {
    pan.moveTo(i++);
    auto frame = pan.window->renderFrame();
    layer->waitForPendingTiles();
    shown = pan.map->visibleAnnotations().size();
    benchmark::DoNotOptimize(frame->pixels());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["shown"] = double(shown);
}
BENCHMARK(BM_AnnotatedPan_KMMapView)->Unit(benchmark::kMillisecond)->Iterations(240);

void BM_AnnotatedPan_Cairo(benchmark::State& state) {
  // What the view shows in each frame, taken from it outside the timing:
  // the offset, and each marker's and cluster's place and title.
  struct Mark {
    double x, y;
    bool cluster;
    std::string title;
  };
  std::vector<std::vector<Mark>> marks(kPanFrames);
  std::vector<platform::Point> offsets(kPanFrames);
  platform::ImagePtr dotImage, diskImage;
  {
    AnnotatedPan pan;
    dotImage = pan.layers->dot;
    diskImage = pan.layers->disk;
    for (int k = 0; k < kPanFrames; ++k) {
      pan.moveTo(k);
      offsets[k] = pan.map->mapScrollView()->contentOffset();
      for (const auto& a : pan.map->visibleAnnotations()) {
        const platform::Point p = a->position();
        marks[k].push_back({p.x, p.y, a->isClusterAnnotation(), a->title().value_or("")});
      }
    }
  }
  std::map<uint64_t, std::pair<platform::ImagePtr, cairo_surface_t*>> tiles;
  const auto surfaceOf = [](const platform::ImagePtr& image, cairo_format_t format) {
    return cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->pixels()), format, image->pixelWidth(),
                                               image->pixelHeight(), static_cast<int>(image->bytesPerRow()));
  };
  for (KMTileAddress t : scriptTiles(offsets[0])) {
    auto image = paintedTile(t);
    tiles[KMTileAddressKey(t)] = {image, surfaceOf(image, CAIRO_FORMAT_RGB24)};
  }
  cairo_surface_t* dot = surfaceOf(dotImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* disk = surfaceOf(diskImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kFrameWidth), int(kFrameHeight));
  cairo_t* cr = cairo_create(target);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 15);
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kPanFrames;
    const platform::Point o = offsets[k];
    // The tiles placed as the view places them: the whole layer moved onto
    // whole pixels (by under half a pixel), so each tile is copied, not
    // resampled.
    const double left = std::round(-o.x), top = std::round(-o.y);
    cairo_set_source_rgb(cr, 0.97, 0.952, 0.912);
    cairo_paint(cr);
    for (int x = int(std::floor(o.x / 256)); x <= int(std::floor((o.x + kFrameWidth) / 256)); ++x) {
      for (int y = int(std::floor(o.y / 256)); y <= int(std::floor((o.y + kFrameHeight) / 256)); ++y) {
        auto it = tiles.find(KMTileAddressKey(KMTileAddressMake(uint32_t(x), uint32_t(y), 12)));
        if (it == tiles.end()) continue;
        cairo_set_source_surface(cr, it->second.second, x * 256 + left, y * 256 + top);
        cairo_paint(cr);
      }
    }
    for (const Mark& m : marks[k]) {
      const double half = m.cluster ? 15 : 6;
      cairo_set_source_surface(cr, m.cluster ? disk : dot, m.x - half, m.y - half);
      cairo_paint(cr);
      if (m.cluster) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, m.x - half + 6, m.y - half + 21);
        cairo_show_text(cr, m.title.c_str());
      }
    }
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  cairo_surface_destroy(dot);
  cairo_surface_destroy(disk);
  for (auto& [key, tile] : tiles) cairo_surface_destroy(tile.second);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnnotatedPan_Cairo)->Unit(benchmark::kMillisecond)->Iterations(240);

// --- Clustering

constexpr int kClusterPoints = 100000;

// A 1024 x 768 view around Bergen at the zoom, and 100,000 annotations made
// for it: half spread over southern Norway, half crowded around five towns.
struct ClusterScene {
  explicit ClusterScene(float zoom) {
    map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, std::make_shared<MemoryCachedSource>(), {60.39, 5.32},
                            zoom, 18, 0, nullptr);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0, 1);
    std::normal_distribution<double> near(0, 0.15);
    const platform::Coordinate towns[] = {{60.39, 5.32}, {59.91, 10.75}, {63.43, 10.39}, {58.97, 5.73}, {61.12, 10.47}};
    annotations.reserve(kClusterPoints);
    for (int i = 0; i < kClusterPoints; ++i) {
      platform::Coordinate c;
      if (i % 2 == 0) {
        c = {58 + 6 * unit(random), 4.5 + 8 * unit(random)};
      } else {
        const platform::Coordinate& t = towns[i % 5];
        c = {t.latitude + near(random), t.longitude + 2 * near(random)};
      }
      annotations.push_back(KMAnnotation::annotationWithMapView(map, c, std::nullopt));
    }
    const double mpp = map->metersPerPixel();
    rect = map->projectedBounds();
    rect.origin.x -= 150 * mpp;
    rect.origin.y -= 150 * mpp;
    rect.size.width += 300 * mpp;
    rect.size.height += 300 * mpp;
    clusterSize = {150 * mpp, 150 * mpp};
    markerSize = {100 * mpp, 100 * mpp};
  }
  std::shared_ptr<KMQuadTree> build() const {
    auto tree = std::make_shared<KMQuadTree>(map);
    tree->addAnnotations(annotations);
    return tree;
  }

  std::shared_ptr<KMMapView> map;
  std::vector<KMAnnotation::Ptr> annotations;
  KMMercatorRect rect{};
  KMMercatorSize clusterSize{}, markerSize{};
};

void BM_ClusterBuild_KMQuadTree(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  const ClusterScene scene(9);
  for (auto _ : state) {
    auto tree = scene.build();
    benchmark::DoNotOptimize(tree->rootNode());
    state.PauseTiming();
    tree.reset();  // releasing is not building
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kClusterPoints);
}
BENCHMARK(BM_ClusterBuild_KMQuadTree)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_ClusterQuery_KMQuadTree(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  const ClusterScene scene(static_cast<float>(state.range(0)));
  size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = scene.build();  // a fresh tree: no cluster cached yet
    state.ResumeTiming();
    auto shown = tree->annotationsInProjectedRect(scene.rect, true, scene.clusterSize, scene.markerSize, true);
    found = shown.size();
    benchmark::DoNotOptimize(shown.data());
    state.PauseTiming();
    shown.clear();
    tree.reset();
    state.ResumeTiming();
  }
  state.counters["shown"] = double(found);
}
BENCHMARK(BM_ClusterQuery_KMQuadTree)->Arg(5)->Arg(9)->Arg(13)->Unit(benchmark::kMicrosecond)->Iterations(12);

// The same query again on a tree that has answered it once (what a pan
// asks): the clusters and lists are cached.
void BM_ClusterQueryAgain_KMQuadTree(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  const ClusterScene scene(static_cast<float>(state.range(0)));
  auto tree = scene.build();
  (void)tree->annotationsInProjectedRect(scene.rect, true, scene.clusterSize, scene.markerSize, true);
  size_t found = 0;
  for (auto _ : state) {
    auto shown = tree->annotationsInProjectedRect(scene.rect, true, scene.clusterSize, scene.markerSize, true);
    found = shown.size();
    benchmark::DoNotOptimize(shown.data());
  }
  state.counters["shown"] = double(found);
}
BENCHMARK(BM_ClusterQueryAgain_KMQuadTree)->Arg(5)->Arg(9)->Arg(13)->Unit(benchmark::kMicrosecond);

void BM_ClusterQuery_Binning(benchmark::State& state) {
  testsupport::ScopedSandbox sandbox;
  const ClusterScene scene(static_cast<float>(state.range(0)));
  std::vector<KMMercatorPoint> points;
  points.reserve(scene.annotations.size());
  for (const auto& a : scene.annotations) points.push_back(a->projectedLocation());
  struct Cell {
    size_t count = 0;
    double sumX = 0, sumY = 0;
  };
  const KMMercatorRect r = scene.rect;
  const double side = scene.clusterSize.width;
  size_t found = 0;
  for (auto _ : state) {
    std::unordered_map<uint64_t, Cell> cells;
    for (const KMMercatorPoint& p : points) {
      if (p.x < r.origin.x || p.y < r.origin.y || p.x > r.origin.x + r.size.width || p.y > r.origin.y + r.size.height)
        continue;
      const auto cx = static_cast<uint64_t>((p.x - r.origin.x) / side);
      const auto cy = static_cast<uint64_t>((p.y - r.origin.y) / side);
      Cell& cell = cells[(cx << 32) | cy];
      ++cell.count;
      cell.sumX += p.x;
      cell.sumY += p.y;
    }
    found = cells.size();
    benchmark::DoNotOptimize(cells);
  }
  state.counters["shown"] = double(found);
}
BENCHMARK(BM_ClusterQuery_Binning)->Arg(5)->Arg(9)->Arg(13)->Unit(benchmark::kMicrosecond);

// --- Heading-up tracking

// Frames of a 1024 x 768 map in tracking mode 2 over the memory-cached tiles:
// a fix at the centre (the halo pulsing), 200 markers around it and a new
// heading every frame, each frame 1/60 s later on the virtual clock, so that
// the map turns, the markers are turned back upright and the halo animates.
// The peer draws the same tiles turned by the angle the view showed in that
// frame, the markers upright at their turned places, the halo at its scale
// and opacity, the dot and the heading cone, straight in cairo.
constexpr int kHeadingMarkers = 200;
constexpr int kHeadingFrames = 120;
constexpr double kHeadingFrameSeconds = 1.0 / 60;

// A 12 x 18 pin standing on its point, so that a turned marker would show.
platform::ImagePtr benchPin() {
  return platform::GraphicsContext::imageWithDrawing({12, 18}, false, 1, [](platform::GraphicsContext& c) {
    c.setFillColor(platform::Color{0.6f, 0.1f, 0.5f, 1});
    c.fillEllipseInRect({0, 0, 12, 12});
    c.fillRect({5, 8, 2, 10});
  });
}

// Pins for the markers; the user's own annotation draws its dot.
class HeadingLayers : public KMMapViewDelegate {
 public:
  bool implements(Callback c) const override { return c == Callback::LayerForAnnotation; }
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    if (a->isUserLocationAnnotation()) return nullptr;
    return std::make_shared<KMMarker>(pin, platform::Point{0.5, 1});
  }
  platform::ImagePtr pin = benchPin();
};

// The tiles of zoom 12 that a view turned about its centre can show.
std::vector<KMTileAddress> turnedTiles(platform::Point offset) {
  const double reach = std::hypot(kFrameWidth, kFrameHeight) / 2;
  const platform::Point c{offset.x + kFrameWidth / 2, offset.y + kFrameHeight / 2};
  std::vector<KMTileAddress> tiles;
  for (int x = int(std::floor((c.x - reach) / 256)); x <= int(std::floor((c.x + reach) / 256)); ++x)
    for (int y = int(std::floor((c.y - reach) / 256)); y <= int(std::floor((c.y + reach) / 256)); ++y)
      tiles.push_back(KMTileAddressMake(uint32_t(x), uint32_t(y), 12));
  return tiles;
}

struct HeadingUp {
  HeadingUp() {
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, kFrameWidth, kFrameHeight});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, std::make_shared<MemoryCachedSource>(), here, 12, 18, 0,
                            nullptr);
    map->setShowLogoBug(false);
    window->addSubview(map);
    offset = map->mapScrollView()->contentOffset();
    auto cache = KMTileCache::create(
        0, platform::Array({platform::Value(platform::Dictionary{{"type", "memory-cache"}, {"capacity", 4096}})}));
    map->setTileCache(cache);
    for (KMTileAddress t : turnedTiles(offset)) cache->memoryCache()->addImage(paintedTile(t), t, "bench");
    map->setDelegate(layers);
    std::mt19937 random(9);
    std::uniform_real_distribution<double> across(-0.5, 0.5);
    std::vector<KMAnnotation::Ptr> annotations;
    for (int i = 0; i < kHeadingMarkers; ++i) {
      auto a = KMAnnotation::annotationWithMapView(
          map, {here.latitude + 0.08 * across(random), here.longitude + 0.25 * across(random)}, std::nullopt);
      a->setClusteringEnabled(false);
      annotations.push_back(std::move(a));
    }
    map->addAnnotations(annotations);
    map->setShowsUserLocation(true);
    map->locationManagerDidUpdateToLocation(
        *map->locationManager(), platform::Location(here, 0, 5, -1, -1, -1, platform::Date(0)), std::nullopt);
    map->setUserTrackingMode(2, false);
    clock->advance(1.0);
  }
  ~HeadingUp() { releaseScene(map, window); }
  HeadingUp(const HeadingUp&) = delete;
  HeadingUp& operator=(const HeadingUp&) = delete;

  /// Frame i: the next heading (two degrees further), 1/60 s later.
  void step(int i) {
    const double degrees = 1 + (2 * i) % 358;
    map->locationManagerDidUpdateHeading(*map->locationManager(), platform::Heading{degrees, degrees, 5, {}});
    clock->advance(kHeadingFrameSeconds);
  }

  static constexpr platform::Coordinate here{59.91, 10.75};
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<KMMapView> map;
  std::shared_ptr<HeadingLayers> layers = std::make_shared<HeadingLayers>();
  platform::Point offset;
};

void BM_HeadingUp_KMMapView(benchmark::State& state) {
  HeadingUp scene;
  auto layer = scene.map->tiledLayerViews().at(0)->tiledLayer();
  int i = 0;
  for (auto _ : state) {
    scene.step(i++);
    auto frame = scene.window->renderFrame();
    layer->waitForPendingTiles();
    benchmark::DoNotOptimize(frame->pixels());
  }
  state.SetItemsProcessed(state.iterations());
  // The markers stood upright on the turned map.
  const auto& shown = scene.map->visibleAnnotations();
  state.counters["shown"] = double(shown.size());
  if (scene.map->mapTransform().isIdentity()) state.SkipWithError("the map did not turn");
}
BENCHMARK(BM_HeadingUp_KMMapView)->Unit(benchmark::kMillisecond)->Iterations(240);

void BM_HeadingUp_Cairo(benchmark::State& state) {
  // What the view showed in each frame, taken from it outside the timing:
  // the angle of the map, the halo's scale and opacity; and once the
  // markers' places on the upright map and the pictures.
  struct Frame {
    double cos, sin, haloScale, haloOpacity, coneOpacity;
  };
  std::vector<Frame> frames(kHeadingFrames);
  std::vector<platform::Point> marks;
  platform::Point offset, coneOrigin;
  platform::ImagePtr pinImage, haloImage, dotImage, centreImage, coneImage;
  {
    HeadingUp scene;
    offset = scene.offset;
    for (const auto& a : scene.map->visibleAnnotations()) {
      if (!a->isUserLocationAnnotation()) marks.push_back(scene.map->coordinateToPixel(a->coordinate()));
    }
    pinImage = scene.layers->pin;
    auto halo = scene.map->trackingHaloLayer();
    haloImage = halo->contents();
    auto dot = scene.map->userLocation()->currentLayer();
    dotImage = dot->contents();
    centreImage = dot->sublayers().empty() ? nullptr : dot->sublayers().front()->contents();
    coneImage = scene.map->userHeadingTrackingView()->image();
    coneOrigin = scene.map->userHeadingTrackingView()->frame().origin;
    for (int k = 0; k < kHeadingFrames; ++k) {
      scene.step(k);
      (void)scene.window->renderFrame();
      const platform::Transform3D t = scene.map->mapScrollView()->layer()->presentationLayer()->transform();
      const auto h = halo->presentationLayer();
      const double cone = scene.map->userHeadingTrackingView()->layer()->presentationLayer()->opacity();
      frames[k] = {t.m11, t.m12, h->transform().m11, h->opacity(), cone};
    }
  }
  const auto surfaceOf = [](const platform::ImagePtr& image, cairo_format_t format) -> cairo_surface_t* {
    if (!image) return nullptr;
    return cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->pixels()), format, image->pixelWidth(),
                                               image->pixelHeight(), static_cast<int>(image->bytesPerRow()));
  };
  std::vector<std::pair<platform::Point, cairo_surface_t*>> tiles;
  std::vector<platform::ImagePtr> tileImages;
  for (KMTileAddress t : turnedTiles(offset)) {
    tileImages.push_back(paintedTile(t));
    tiles.push_back({{t.x * 256 - offset.x, t.y * 256 - offset.y}, surfaceOf(tileImages.back(), CAIRO_FORMAT_RGB24)});
  }
  cairo_surface_t* pin = surfaceOf(pinImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* halo = surfaceOf(haloImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* dot = surfaceOf(dotImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* centre = surfaceOf(centreImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* cone = surfaceOf(coneImage, CAIRO_FORMAT_ARGB32);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kFrameWidth), int(kFrameHeight));
  cairo_t* cr = cairo_create(target);
  const platform::Point c{kFrameWidth / 2, kFrameHeight / 2};
  const auto paintAt = [&](cairo_surface_t* s, double x, double y) {
    if (!s) return;
    cairo_set_source_surface(cr, s, x, y);
    cairo_paint(cr);
  };
  int i = 0;
  for (auto _ : state) {
    const Frame& f = frames[size_t(i++ % kHeadingFrames)];
    const auto turned = [&](double x, double y) {
      return platform::Point{c.x + f.cos * (x - c.x) - f.sin * (y - c.y), c.y + f.sin * (x - c.x) + f.cos * (y - c.y)};
    };
    cairo_set_source_rgb(cr, 0.97, 0.952, 0.912);
    cairo_paint(cr);
    // The turned tiles, those that meet the view.
    cairo_save(cr);
    cairo_translate(cr, c.x, c.y);
    cairo_transform(cr, std::array<cairo_matrix_t, 1>{cairo_matrix_t{f.cos, f.sin, -f.sin, f.cos, 0, 0}}.data());
    cairo_translate(cr, -c.x, -c.y);
    for (const auto& [at, surface] : tiles) {
      double x0 = kFrameWidth, y0 = kFrameHeight, x1 = 0, y1 = 0;
      for (const platform::Point corner : {at, platform::Point{at.x + 256, at.y}, platform::Point{at.x, at.y + 256},
                                           platform::Point{at.x + 256, at.y + 256}}) {
        const platform::Point p = turned(corner.x, corner.y);
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
      }
      if (x1 < 0 || y1 < 0 || x0 > kFrameWidth || y0 > kFrameHeight) continue;
      cairo_set_source_surface(cr, surface, at.x, at.y);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
      cairo_rectangle(cr, at.x, at.y, 256, 256);
      cairo_fill(cr);
    }
    cairo_restore(cr);
    // The halo at its scale and opacity, the dot, the markers upright, the cone.
    if (halo && f.haloOpacity > 0) {
      cairo_save(cr);
      cairo_translate(cr, c.x, c.y);
      cairo_scale(cr, f.haloScale, f.haloScale);
      cairo_set_source_surface(cr, halo, -50, -50);
      cairo_paint_with_alpha(cr, std::min(1.0, f.haloOpacity));
      cairo_restore(cr);
    }
    paintAt(dot, c.x - 18, c.y - 18);
    paintAt(centre, c.x - 8.4, c.y - 8.4);
    for (const platform::Point& m : marks) {
      const platform::Point p = turned(m.x, m.y);
      paintAt(pin, p.x - 6, p.y - 18);
    }
    if (cone && f.coneOpacity > 0) {
      cairo_set_source_surface(cr, cone, coneOrigin.x, coneOrigin.y);
      cairo_paint_with_alpha(cr, std::min(1.0, f.coneOpacity));
    }
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  for (cairo_surface_t* s : {pin, halo, dot, centre, cone}) {
    if (s) cairo_surface_destroy(s);
  }
  for (auto& tile : tiles) cairo_surface_destroy(tile.second);
  state.SetItemsProcessed(state.iterations());
  state.counters["shown"] = double(marks.size() + 2);
}
BENCHMARK(BM_HeadingUp_Cairo)->Unit(benchmark::kMillisecond)->Iterations(240);

// --- Interactivity

constexpr int kGridZoom = 14;
constexpr uint32_t kGridColumn = 8670, kGridRowFromNorth = 4765;  // around Oslo
constexpr int kGridKeys = 40;
constexpr const char* kGridTemplate =
    "{{#__teaser__}}{{name}} ({{ele}} m){{/__teaser__}}"
    "{{#__full__}}<b>{{name}}</b>, {{kind}} of {{owner}}, {{ele}} m{{/__full__}}";

// The UTFGrid character of key index i (skipping '"' and '\\').
char gridCharacter(int i) {
  int c = i + 32;
  if (c >= 34) ++c;
  if (c >= 92) ++c;
  return static_cast<char>(c);
}

// A tile file whose 2 x 2 tiles around kGridColumn/kGridRowFromNorth carry
// 64-row grids of kGridKeys features (zlib-compressed) with their data.
const std::string& gridFile() {
  static const std::string path = [] {
    std::string p = benchFolder().file("grids.mbtiles").string();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    const char* const schema =
        "CREATE TABLE metadata (name text, value text);"
        "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
        "CREATE TABLE grids (zoom_level integer, tile_column integer, tile_row integer, grid blob);"
        "CREATE UNIQUE INDEX grid_index ON grids (zoom_level, tile_column, tile_row);"
        "CREATE TABLE grid_data (zoom_level integer, tile_column integer, tile_row integer, key_name text, "
        "key_json text);"
        "CREATE UNIQUE INDEX grid_data_index ON grid_data (zoom_level, tile_column, tile_row, key_name);"
        "INSERT INTO metadata VALUES ('name', 'Hytter'); BEGIN;";
    sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    // The file's zooms come from its tiles: one at each end of 10 to 16.
    sqlite3_stmt* tile = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, 0, 0, ?)", -1, &tile, nullptr);
    for (int zoom : {10, 16}) {
      sqlite3_bind_int(tile, 1, zoom);
      sqlite3_bind_blob(tile, 2, tilePNG().bytes(), static_cast<int>(tilePNG().size()), SQLITE_STATIC);
      sqlite3_step(tile);
      sqlite3_reset(tile);
    }
    sqlite3_finalize(tile);
    sqlite3_stmt* meta = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES ('template', ?)", -1, &meta, nullptr);
    sqlite3_bind_text(meta, 1, kGridTemplate, -1, SQLITE_STATIC);
    sqlite3_step(meta);
    sqlite3_finalize(meta);
    sqlite3_stmt* grid = nullptr;
    sqlite3_stmt* data = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO grids VALUES (?, ?, ?, ?)", -1, &grid, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO grid_data VALUES (?, ?, ?, ?, ?)", -1, &data, nullptr);
    for (uint32_t dx = 0; dx < 2; ++dx) {
      for (uint32_t dy = 0; dy < 2; ++dy) {
        const uint32_t column = kGridColumn + dx;
        const int64_t row = (int64_t{1} << kGridZoom) - (kGridRowFromNorth + dy) - 1;
        std::string json = R"({"grid":[)";
        for (int r = 0; r < 64; ++r) {
          json += r ? ",\"" : "\"";
          for (int c = 0; c < 64; ++c) json += gridCharacter(((r / 6) * 11 + (c / 5) * 7) % kGridKeys);
          json += "\"";
        }
        json += R"(],"keys":[)";
        for (int k = 0; k < kGridKeys; ++k) json += platform::format(R"(%@"h%d")", k ? "," : "", k);
        json += "]}";
        uLongf packedLength = compressBound(json.size());
        std::vector<Bytef> packed(packedLength);
        compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(json.data()), json.size(), 6);
        sqlite3_bind_int(grid, 1, kGridZoom);
        sqlite3_bind_int64(grid, 2, column);
        sqlite3_bind_int64(grid, 3, row);
        sqlite3_bind_blob(grid, 4, packed.data(), static_cast<int>(packedLength), SQLITE_TRANSIENT);
        sqlite3_step(grid);
        sqlite3_reset(grid);
        for (int k = 0; k < kGridKeys; ++k) {
          const std::string key = platform::format("h%d", k);
          const std::string value = platform::format(
              R"({"name": "Hytte %d", "ele": %d, "kind": "self-service cabin", "owner": "Turlaget Vest", "beds": %d})",
              k, 300 + 37 * k, 4 + k % 20);
          sqlite3_bind_int(data, 1, kGridZoom);
          sqlite3_bind_int64(data, 2, column);
          sqlite3_bind_int64(data, 3, row);
          sqlite3_bind_text(data, 4, key.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(data, 5, value.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_step(data);
          sqlite3_reset(data);
        }
      }
    }
    sqlite3_finalize(grid);
    sqlite3_finalize(data);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

// A 512-point map at zoom 14 whose four middle tiles are the grid tiles, and
// 256 points spread over it (with their grid positions, for the peer).
struct GridScene {
  std::shared_ptr<KMMapView> map;
  std::vector<platform::Point> points;
  std::vector<KMInteractivityTilePoint> where;
};

GridScene gridScene() {
  GridScene scene;
  platform::Screen::mainScreen().setScale(1);
  auto source = KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(gridFile()));
  // The corner the four tiles share, as the map's centre.
  const double n = std::exp2(kGridZoom);
  const double longitude = (kGridColumn + 1) / n * 360 - 180;
  const double latitude = std::atan(std::sinh(M_PI * (1 - 2 * (kGridRowFromNorth + 1) / n))) * 180 / M_PI;
  scene.map = KMMapView::create({0, 0, 512, 512}, source, {latitude, longitude}, kGridZoom, 16, 10, nullptr);
  for (int i = 0; i < 256; ++i) {
    const int column = i % 16, row = i / 16;
    const platform::Point p{2.0 + column * 31.7, 3.0 + row * 31.3};
    const auto w = KMInteractivityTilePointForPoint(*scene.map, p);
    if (!w) continue;
    scene.points.push_back(p);
    scene.where.push_back(*w);
  }
  return scene;
}

void BM_InteractivityLookup_KMMapView(benchmark::State& state) {
  GridScene scene = gridScene();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto text = scene.map->formattedOutputOfType(i % 2, scene.points[i % scene.points.size()]);
    found += text ? 1 : 0;
    benchmark::DoNotOptimize(text);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (found != i) state.SkipWithError("a point without its feature");
  scene.map.reset();
  platform::Transaction::flush();
  platform::Screen::mainScreen().reset();
}
BENCHMARK(BM_InteractivityLookup_KMMapView)->Unit(benchmark::kMicrosecond);

void BM_InteractivityLookup_Direct(benchmark::State& state) {
  GridScene scene = gridScene();
  sqlite3* db = nullptr;
  sqlite3_open_v2(gridFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* gridQuery = nullptr;
  sqlite3_stmt* dataQuery = nullptr;
  sqlite3_prepare_v2(db, "select grid from grids where zoom_level = ? and tile_column = ? and tile_row = ?", -1,
                     &gridQuery, nullptr);
  sqlite3_prepare_v2(db,
                     "select key_json from grid_data where zoom_level = ? and tile_column = ? and tile_row = ? and "
                     "key_name = ?",
                     -1, &dataQuery, nullptr);
  const std::string formatter = kGridTemplate;
  std::vector<Bytef> inflated(size_t{1} << 20);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const KMInteractivityTilePoint& w = scene.where[i % scene.where.size()];
    std::optional<std::string> text;
    sqlite3_bind_int(gridQuery, 1, w.tile.zoom);
    sqlite3_bind_int64(gridQuery, 2, w.tile.x);
    sqlite3_bind_int64(gridQuery, 3, w.tile.y);
    if (sqlite3_step(gridQuery) == SQLITE_ROW) {
      uLongf length = inflated.size();
      const int rc = uncompress(inflated.data(), &length, static_cast<const Bytef*>(sqlite3_column_blob(gridQuery, 0)),
                                static_cast<uLong>(sqlite3_column_bytes(gridQuery, 0)));
      sqlite3_reset(gridQuery);
      const platform::Value grid =
          rc == Z_OK
              ? JsonParser().objectWithString(std::string_view(reinterpret_cast<const char*>(inflated.data()), length))
              : platform::Value();
      const platform::Array* rows = grid["grid"].asArray();
      const platform::Array* keys = grid["keys"].asArray();
      if (rows && keys && !rows->empty()) {
        const size_t cell = 256 / rows->size();
        const std::string* line = (*rows)[static_cast<size_t>(w.point.y) / cell].asString();
        int code = static_cast<unsigned char>((*line)[static_cast<size_t>(w.point.x) / cell]);
        if (code >= 93) --code;
        if (code >= 35) --code;
        const std::string& key = *(*keys)[static_cast<size_t>(code - 32)].asString();
        sqlite3_bind_int(dataQuery, 1, w.tile.zoom);
        sqlite3_bind_int64(dataQuery, 2, w.tile.x);
        sqlite3_bind_int64(dataQuery, 3, w.tile.y);
        sqlite3_bind_text(dataQuery, 4, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (sqlite3_step(dataQuery) == SQLITE_ROW) {
          const platform::Value data = JsonParser().objectWithString(
              std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(dataQuery, 0)),
                               static_cast<size_t>(sqlite3_column_bytes(dataQuery, 0))));
          platform::DictionaryBuilder object(*data.asDictionary());
          object.set(i % 2 == 0 ? "__teaser__" : "__full__", true);
          text = MustacheTemplate::renderObject(object.build(), formatter, nullptr);
        }
        sqlite3_reset(dataQuery);
      }
    } else {
      sqlite3_reset(gridQuery);
    }
    found += text ? 1 : 0;
    benchmark::DoNotOptimize(text);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  if (found != i) state.SkipWithError("a point without its feature");
  sqlite3_finalize(gridQuery);
  sqlite3_finalize(dataQuery);
  sqlite3_close(db);
  scene.map.reset();
  platform::Transaction::flush();
  platform::Screen::mainScreen().reset();
}
BENCHMARK(BM_InteractivityLookup_Direct)->Unit(benchmark::kMicrosecond);

// --- Taps and callouts
//
// Taps classified over 500 shown markers, a tenth of them disabled: the
// overlay's hit test (disabled layers set aside for the moment) and the
// classification of what it hit, against a plain scan of the same 500 layer
// frames from the top of the z order down, skipping the disabled ones.
// A callout with title and subtitle presented without animation and the
// window's frame drawn, against the same bubble, arrow and texts measured and
// drawn straight in cairo.

constexpr int kTapMarkers = 500;
constexpr int kTapPoints = 1024;

struct TapScene {
  TapScene() {
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, kFrameWidth, kFrameHeight});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    map = KMMapView::create({0, 0, kFrameWidth, kFrameHeight}, std::make_shared<MemoryCachedSource>(), {59.91, 10.75},
                            12, 18, 0, nullptr);
    window->addSubview(map);
    map->setDelegate(layers);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> x(10, kFrameWidth - 10), y(10, kFrameHeight - 10);
    std::vector<KMAnnotation::Ptr> annotations;
    for (int i = 0; i < kTapMarkers; ++i) {
      auto a = KMAnnotation::annotationWithMapView(map, map->pixelToCoordinate({x(random), y(random)}), "sted");
      a->setEnabled(i % 10 != 0);
      annotations.push_back(a);
    }
    map->addAnnotations(annotations);
    map->correctPositionOfAllAnnotations();
    platform::Transaction::flush();
    for (int i = 0; i < kTapPoints; ++i) points.push_back({x(random), y(random)});
  }
  ~TapScene() { releaseScene(map, window); }
  TapScene(const TapScene&) = delete;
  TapScene& operator=(const TapScene&) = delete;

  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<KMMapView> map;
  std::shared_ptr<BenchLayers> layers = std::make_shared<BenchLayers>();
  std::vector<platform::Point> points;
};

void BM_TapClassify_KMMapView(benchmark::State& state) {
  TapScene scene;
  const auto overlay = scene.map->overlayView();
  size_t onMarkers = 0;
  int i = 0;
  for (auto _ : state) {
    const platform::Point p = scene.points[size_t(i++) % scene.points.size()];
    const platform::LayerPtr hit = overlay->overlayHitTest(overlay->convertPointFromView(p, scene.map.get()));
    // As the single tap reads it: an annotation's layer, a label's marker, or the map.
    KMAnnotation::Ptr tapped;
    if (auto* layer = dynamic_cast<KMMapLayer*>(hit.get())) {
      tapped = layer->annotation();
    } else if (auto parent = hit ? hit->superlayer() : nullptr) {
      if (auto* marker = dynamic_cast<KMMarker*>(parent.get())) tapped = marker->annotation();
    }
    onMarkers += tapped ? 1 : 0;
    benchmark::DoNotOptimize(tapped);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["on markers"] = double(onMarkers) / double(state.iterations());
}
BENCHMARK(BM_TapClassify_KMMapView);

void BM_TapClassify_ReverseScan(benchmark::State& state) {
  struct Frame {
    platform::Rect rect;
    double z;
    bool enabled;
  };
  std::vector<Frame> frames;
  std::vector<platform::Point> points;
  {
    TapScene scene;
    const auto overlay = scene.map->overlayView();
    for (const auto& a : scene.map->annotations()) {
      if (auto l = a->currentLayer(); l && l->superlayer())
        frames.push_back({l->frame(), l->zPosition(), a->isEnabled()});
    }
    points = scene.points;
    for (auto& p : points) p = overlay->convertPointFromView(p, scene.map.get());
  }
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.z < b.z; });
  size_t onMarkers = 0;
  int i = 0;
  for (auto _ : state) {
    const platform::Point p = points[size_t(i++) % points.size()];
    const Frame* hit = nullptr;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->enabled && it->rect.contains(p)) {
        hit = &*it;
        break;
      }
    }
    onMarkers += hit ? 1 : 0;
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["on markers"] = double(onMarkers) / double(state.iterations());
  state.counters["frames"] = double(frames.size());
}
BENCHMARK(BM_TapClassify_ReverseScan);

constexpr double kCalloutWindowWidth = 320, kCalloutWindowHeight = 160;
constexpr const char* kCalloutTitle = "Preikestolen";
constexpr const char* kCalloutSubtitle = "Fjellplatå, 604 moh.";

void BM_CalloutPresentAndRender_CVCalloutView(benchmark::State& state) {
  auto clock = platform::VirtualClock::create();
  platform::setMediaClock(clock);
  platform::Screen::mainScreen().setBounds({0, 0, kCalloutWindowWidth, kCalloutWindowHeight});
  platform::Screen::mainScreen().setScale(1);
  {
    auto window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    auto root = std::make_shared<platform::View>(platform::Rect(0, 0, kCalloutWindowWidth, kCalloutWindowHeight));
    root->setBackgroundColor(platform::Color{0.62f, 0.75f, 0.55f, 1});
    window->addSubview(root);
    auto callout = std::make_shared<CVCalloutView>();
    callout->setTitle(std::string(kCalloutTitle));
    callout->setSubtitle(std::string(kCalloutSubtitle));
    const platform::Rect target(155, 120, 10, 10);
    for (auto _ : state) {
      callout->presentCalloutFromRect(target, root.get(), root.get(), false);
      platform::Transaction::flush();
      clock->advance(0.001);
      platform::RunLoop::main().runMode(platform::kDefaultRunLoopMode, std::chrono::milliseconds(0));
      auto frame = window->renderFrame();
      benchmark::DoNotOptimize(frame->pixels());
    }
    if (callout->isHidden()) state.SkipWithError("the callout was never shown");
    callout->dismissCalloutAnimated(false);
    platform::Transaction::flush();
  }
  platform::setMediaClock(nullptr);
  platform::Screen::mainScreen().reset();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalloutPresentAndRender_CVCalloutView)->Unit(benchmark::kMicrosecond);

void BM_CalloutPresentAndRender_Cairo(benchmark::State& state) {
  cairo_surface_t* target =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kCalloutWindowWidth), int(kCalloutWindowHeight));
  cairo_t* cr = cairo_create(target);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  const double anchorX = 160, anchorY = 120;
  for (auto _ : state) {
    // Sized by its texts, above the anchor, as the callout is.
    cairo_text_extents_t title, subtitle;
    cairo_set_font_size(cr, 17);
    cairo_text_extents(cr, kCalloutTitle, &title);
    cairo_set_font_size(cr, 12);
    cairo_text_extents(cr, kCalloutSubtitle, &subtitle);
    const double width = std::max(61.0, std::ceil(std::max(title.x_advance, subtitle.x_advance)) + 26);
    const double x = std::round(anchorX - width / 2), y = anchorY - 57, h = 44, r = 8;
    cairo_set_source_rgb(cr, 0.62, 0.75, 0.55);
    cairo_paint(cr);
    cairo_new_path(cr);
    cairo_arc(cr, x + width - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + width - r, y + h - r, r, 0, M_PI / 2);
    cairo_line_to(cr, anchorX + 19.5, y + h);
    cairo_line_to(cr, anchorX, y + h + 13);
    cairo_line_to(cr, anchorX - 19.5, y + h);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.96);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.1);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 17);
    cairo_move_to(cr, x + 13, y + 3 + 17);
    cairo_show_text(cr, kCalloutTitle);
    cairo_set_font_size(cr, 12);
    cairo_move_to(cr, x + 13, y + 24 + 12);
    cairo_show_text(cr, kCalloutSubtitle);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalloutPresentAndRender_Cairo)->Unit(benchmark::kMicrosecond);

}  // namespace
