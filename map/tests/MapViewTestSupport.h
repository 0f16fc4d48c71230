/*
 * Gives map tests deterministic input, time and observation. The fixture installs process-wide
 * state (main bundle path, media clock, screen, version number) before it builds a window, and
 * maps made through it are remembered so that teardown can wait for their tile work before
 * dropping them. Tiles come from a source that logs each request under a lock, since tile layers
 * may ask from other threads than the test's. A delegate turns callbacks into strings and counters
 * that a test compares after driving touches or time.
 */
#pragma once
// Helpers of the map view's tests: a window on a virtual media clock with a
// touch injector, in a sandbox of its own, with the generated resource
// bundle as the main bundle; tile sources painted in code; the tile file of
// the fixtures; and a delegate that records the events it hears.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "map/KMAbstractMercatorTileSource.h"
#include "map/KMMBTilesSource.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMMapView.h"
#include "map/KMTileImage.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/Bundle.h"
#include "platform/text/URL.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/Window.h"
#include "testsupport/ScopedSandbox.h"

namespace maptest {

/// Tiles painted in code: every tile of one colour, or as `paint` draws it;
/// tiles for which `missing` holds are not there. Records what it is asked.
class PaintedSource : public KMAbstractMercatorTileSource {
 public:
  // The key doubles as cache key, short name and attribution, so two sources built with the same
  // key can't be told apart by any of the three.
  explicit PaintedSource(std::string key, float minZoom = 0, float maxZoom = 18,
                         platform::Color color = platform::Color{0.3f, 0.5f, 0.7f, 1})
      : key_(std::move(key)), color_(color) {
    setMinZoom(minZoom);
    setMaxZoom(maxZoom);
  }

  // Logs the request first, then throws, answers with an empty result or paints, in that order.
  // With both `throws` and `missing` set, the exception wins.
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>&) override {
    {
      // The lock covers the log entry alone; `missing` and `paint` run outside it, so callbacks
      // that touch shared state need their own protection if tiles are requested concurrently.
      std::lock_guard<std::mutex> g(mutex_);
      asked_.push_back(tile);
    }
    if (throws) throw std::runtime_error("no tiles today");
    if (missing && missing(tile)) return {};
    // The image is drawn at scale 1, so a side of 256 gives 256 by 256 pixels whatever the
    // screen's scale.
    const double s = side;
    return KMTileResult(
        platform::GraphicsContext::imageWithDrawing({s, s}, false, 1, [&](platform::GraphicsContext& c) {
          if (paint) {
            paint(c, tile);
          } else {
            c.setFillColor(color_);
            c.fillRect({0, 0, s, s});
          }
        }));
  }
  void didReceiveMemoryWarning() override { ++memoryWarnings; }
  unsigned tileSideLength() const override { return side; }
  KMLatLonBox latitudeLongitudeBoundingBox() const override { return box; }
  std::string uniqueTilecacheKey() const override { return key_; }
  std::string shortName() const override { return key_; }
  std::string shortAttribution() const override { return key_; }

  // Hands out a copy made under the lock, so a test can walk through it while further requests are
  // still being logged.
  std::vector<KMTileAddress> asked() {
    std::lock_guard<std::mutex> g(mutex_);
    return asked_;
  }
  void clearAsked() {
    std::lock_guard<std::mutex> g(mutex_);
    asked_.clear();
  }

  // This field and the plain ones below are read without the lock. Set them before the source goes
  // to a map, or while no tile is being fetched.
  unsigned side = 256;
  bool throws = false;
  std::atomic<int> memoryWarnings{0};
  KMLatLonBox box{{-90, -180}, {90, 180}};
  std::function<bool(KMTileAddress)> missing;
  std::function<void(platform::GraphicsContext&, KMTileAddress)> paint;

 private:
  std::string key_;
  platform::Color color_;
  std::mutex mutex_;
  std::vector<KMTileAddress> asked_;
};

/// What a delegate heard, one line per event ("before move user", "after zoom code").
class RecordingDelegate : public KMMapViewDelegate {
 public:
  // Counts each question, including those answered with no. RegionDidChange follows
  // `regionChanges` as it stands at the moment of asking; the four move and zoom callbacks are
  // always claimed.
  bool implements(Callback c) const override {
    ++probes;
    return c == Callback::BeforeMapMove || c == Callback::AfterMapMove || c == Callback::BeforeMapZoom ||
           c == Callback::AfterMapZoom || (regionChanges && c == Callback::RegionDidChange);
  }
  void beforeMapMove(KMMapView&, bool byUser) override { note("before move", byUser); }
  void afterMapMove(KMMapView&, bool byUser) override { note("after move", byUser); }
  void beforeMapZoom(KMMapView&, bool byUser) override { note("before zoom", byUser); }
  void afterMapZoom(KMMapView&, bool byUser) override { note("after zoom", byUser); }
  void mapViewRegionDidChange(KMMapView&) override { ++regions; }

  void note(const std::string& what, bool byUser) { events.push_back(what + (byUser ? " user" : " code")); }
  // Matches by substring and keeps the order of arrival: "zoom" picks both the before and after
  // events, "before zoom" just the first kind, and "user" those made by touch.
  std::vector<std::string> only(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.find(kind) != std::string::npos) out.push_back(e);
    return out;
  }

  mutable int probes = 0;
  bool regionChanges = false;
  int regions = 0;
  std::vector<std::string> events;
};

inline std::string resourcesDir() { return YS_MAP_RESOURCES_DIR; }
inline std::filesystem::path rasterPath() {
  // The relative path is resolved against the current working directory, so the tests have to be
  // started from the directory that contains tests/fixtures.
  return std::filesystem::absolute("tests/fixtures/tilefiles/raster.mbtiles");
}

class MapViewTest : public ::testing::Test {
 protected:
  // The order matters: clock and screen are in place before the window exists, and the injector
  // comes last because it needs both the window and the clock.
  void SetUp() override {
    platform::Bundle::setMainBundlePath(resourcesDir());
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, 320, 480});
    platform::Screen::mainScreen().setScale(1);
    platform::setFoundationVersionNumber(1047.25);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    fingers = std::make_unique<platform::TouchInjector>(window, clock);
  }
  void TearDown() override {
    // Ends touches still down, then commits pending layer changes and settles the injector, so
    // that no gesture is left halfway when the maps are released.
    window->cancelAllTouches();
    platform::Transaction::flush();
    platform::TouchInjector::settle();
    for (const auto& map : maps_) {
      // Waits up to ten seconds per tile layer while the maps are still held, so fetches in flight
      // don't run on into the next test.
      for (const auto& v : map->tiledLayerViews()) v->tiledLayer()->waitForPendingTiles(std::chrono::seconds(10));
    }
    maps_.clear();
    fingers.reset();
    window.reset();
    // Runs what the released maps and window may have posted to the main queue while the virtual
    // clock is still installed. Only afterwards are the process-wide settings put back.
    settleMain();
    platform::setMediaClock(nullptr);
    platform::Screen::mainScreen().reset();
    platform::Bundle::setMainBundlePath("");
  }

  /// A map in the window.
  std::shared_ptr<KMMapView> makeMap(const platform::Rect& frame, KMTileSourcePtr source,
                                     platform::Coordinate center = KMMapView::kDefaultCenter,
                                     float zoom = KMMapView::kDefaultZoom, float maxZoom = KMMapView::kDefaultMaxZoom,
                                     float minZoom = KMMapView::kDefaultMinZoom) {
    auto map = KMMapView::create(frame, std::move(source), center, zoom, maxZoom, minZoom, nullptr);
    // A failed creation is passed on as null and nothing is added to the window, so callers
    // expecting failure can test for it.
    if (!map) return nullptr;
    window->addSubview(map);
    // Keeps the map alive beyond the test's own pointer, which is gone by the time TearDown looks
    // for pending tiles.
    maps_.push_back(map);
    return map;
  }

  std::shared_ptr<KMTileSource> rasterFile() {
    return KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(rasterPath().string()));
  }

  /// Runs the main loop until what was posted to the main queue so far has run.
  static void settleMain() {
    // The flag is shared with the posted block rather than captured by reference: if the ten
    // seconds run out, the block may still run after this function has returned.
    auto drained = std::make_shared<bool>(false);
    platform::DispatchQueue::main()->async([drained] { *drained = true; });
    platform::RunLoop::main().runUntil([&] { return *drained; }, std::chrono::seconds(10));
  }

  // Declared first, so it is set up before the other members and destroyed after them; files they
  // use stay available until they are gone.
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::TouchInjector> fingers;

 private:
  std::vector<std::shared_ptr<KMMapView>> maps_;
};

}  // namespace maptest
