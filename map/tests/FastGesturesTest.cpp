// Flings in real time over a web source with the map's memory and database
// caches: the tiles load on real threads while the next fling already moves
// the map, as under a user's fast hands. The map must settle with every
// square drawn, on a bounded number of threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "MapTestSupport.h"
#include "MapViewTestSupport.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMMapView.h"
#include "map/KMTileCache.h"
#include "map/internal/TileLoads.h"
#include "testsupport/Threads.h"
#include "testsupport/Waiting.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Tiles of even zooms are green, of odd zooms blue: a square drawn from its
// ancestor (the next zoom out) shows in the other colour.
const Color kTiles[2] = {{0.2f, 0.6f, 0.3f, 1}, {0.2f, 0.3f, 0.7f, 1}};

}  // namespace

class FastGesturesTest : public maptest::MapViewTest {
 protected:
  // A window of a desktop's size: many squares to a fling.
  void SetUp() override {
    maptest::MapViewTest::SetUp();
    platform::Screen::mainScreen().setBounds({0, 0, 1024, 768});
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    fingers = std::make_unique<platform::TouchInjector>(window, clock);
  }

  // One frame of real time: what is due on the media clock, the main loop's
  // work for a sixtieth of a second (tiles arriving), and the frame.
  std::shared_ptr<GraphicsContext> frame() {
    fingers->wait(1.0 / 60);
    (void)RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(16));
    auto picture = window->renderFrame();
    peakThreads = std::max(peakThreads, testsupport::threadCount());
    return picture;
  }

  // A fling: down, one fast move, up, and the frames of its glide.
  void fling(Point from, Point to) {
    fingers->down(1, from);
    frame();
    fingers->move(1, {(from.x + to.x) / 2, (from.y + to.y) / 2});
    frame();
    fingers->move(1, to);
    frame();
    fingers->up(1);
    for (int i = 0; i < 12; ++i) frame();
  }

  // Every sampled pixel of the frame (the logo's corner aside) shows the colour.
  static bool allOf(GraphicsContext& c, const Color& colour) {
    const auto near = [](int a, float b) { return std::abs(a - int(std::lround(b * 255))) <= 3; };
    for (int y = 4; y < c.pixelHeight(); y += 16)
      for (int x = 4; x < c.pixelWidth(); x += 16) {
        if (y > c.pixelHeight() - 48 && x < 160) continue;
        const uint8_t* p = c.pixels() + static_cast<size_t>(y) * c.bytesPerRow() + static_cast<size_t>(x) * 4;
        if (!near(p[2], colour.red) || !near(p[1], colour.green) || !near(p[0], colour.blue)) return false;
      }
    return true;
  }

  int peakThreads = 0;
};

TEST_F(FastGesturesTest, FlingAfterFlingTheMapSettlesWithEverySquareDrawnOnBoundedThreads) {
  // A tile server that answers after a small delay, as a loaded one does.
  testsupport::HTTPTestServer server(testsupport::HTTPTestServer::Options{.recordRequests = false});
  const std::string pngs[2] = {maptest::tilePNG(kTiles[0], 256), maptest::tilePNG(kTiles[1], 256)};
  server.route("/tile", [&](const testsupport::HTTPTestRequest& request) {
    const long zoom = std::strtol(request.query.c_str(), nullptr, 10);
    testsupport::HTTPTestResponse r = testsupport::HTTPTestResponse::text(pngs[zoom % 2], "image/png");
    r.delay = 200ms;
    return r;
  });
  auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "flings");
  source->urls = [base = server.baseURL()](KMTileAddress t) {
    return std::vector<URL>{*URL::parse(format("%@/tile?%d/%d/%d", base, t.zoom, t.x, t.y))};
  };
  auto map = makeMap(window->bounds(), source, {61, 9}, 9, 18, 0);
  ASSERT_NE(map, nullptr);
  ASSERT_NE(map->tileCache()->memoryCache(), nullptr);
  ASSERT_FALSE(map->tileCache()->tileCaches().empty()) << "the database cache";

  const int before = testsupport::threadCount();
  for (int i = 0; i < 24; ++i) {
    // Both ways, and a zoom now and then.
    if (i % 2 == 0)
      fling({700, 400}, {560, 400});
    else
      fling({300, 300}, {440, 420});
    if (i % 4 == 3) map->setZoom(map->zoom() + (i % 8 == 3 ? 1 : -1));
  }

  // Idle within a bounded time: no load left, every square in view drawn.
  // Bounded in real time, not in frames: a frame under the sanitizers takes
  // many times a sixtieth of a second, and the test must fail (with its
  // picture) well within the test runner's own time-out.
  bool settled = false;
  std::shared_ptr<GraphicsContext> picture;
  const auto settleBy = std::chrono::steady_clock::now() + 60s;
  while (!settled && std::chrono::steady_clock::now() < settleBy) {
    picture = frame();
    settled = map_detail::TileLoads::shared().count() == 0 &&
              map->tiledLayerViews().at(0)->tiledLayer()->waitForPendingTiles(0ms) &&
              allOf(*picture, kTiles[std::lround(map->zoom()) % 2]);
  }
  if (!settled && picture) {
    const std::string png(picture->makeImage()->PNGRepresentation().view());
    std::ofstream(testing::TempDir() + "/fast-gestures.png", std::ios::binary) << png;
  }
  EXPECT_TRUE(settled) << "the map did not settle (last frame: " << testing::TempDir()
                       << "/fast-gestures.png): " << map_detail::TileLoads::shared().count() << " tile loads left";

  // The workers the pool may run, the server's serving threads, and the
  // process's own few (main, timers, network, the server's accept thread).
  const int bound = before + platform::DispatchQueue::maximumWorkerThreads() + 32 + 8;
  EXPECT_LT(peakThreads, bound) << "threads before the flings: " << before;
  RecordProperty("peakThreads", peakThreads);
  std::printf("threads: %d before the flings, %d at most during them (bound %d)\n", before, peakThreads, bound);
}

TEST(TileLoadsTest, AtMostTheFixedNumberAtOnceOnePerTileAndThoseNoLongerWantedDropped) {
  // A source that holds each load until released and counts them.
  struct HeldSource : maptest::PaintedSource {
    HeldSource() : PaintedSource("held") {}
    KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override {
      const int now = ++running;
      int most = mostAtOnce.load();
      while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
      }
      started.add();
      go.wait();
      --running;
      return PaintedSource::imageForTile(tile, cache);
    }
    std::atomic<int> running{0}, mostAtOnce{0};
    waiting::Counter started;
    waiting::Gate go;
  };
  auto source = std::make_shared<HeldSource>();
  auto& loads = map_detail::TileLoads::shared();
  const int n = static_cast<int>(map_detail::TileLoads::concurrency());
  waiting::Counter loaded, dropped;
  std::atomic<bool> wanted{true};
  auto square = [&](bool alwaysWanted) {
    map_detail::TileLoads::Square q;
    q.wanted = [&, alwaysWanted] { return alwaysWanted || wanted.load(); };
    q.loaded = [&](const ImagePtr& image) { loaded.add(image ? 1 : 1000); };
    q.dropped = [&] { dropped.add(); };
    return q;
  };
  // The first n start at once and hold every worker of the loads.
  for (int i = 0; i < n; ++i) loads.load(source, nullptr, {uint32_t(i), 0, 5}, square(true));
  ASSERT_TRUE(source->started.waitAtLeast(n));
  // Queued behind them: three squares of one tile, and tiles whose squares then leave the view.
  for (int k = 0; k < 3; ++k) loads.load(source, nullptr, {0, 1, 5}, square(true));
  for (int i = 0; i < 5; ++i) loads.load(source, nullptr, {uint32_t(i), 2, 5}, square(false));
  wanted = false;
  source->go.open();
  ASSERT_TRUE(loaded.waitAtLeast(n + 3));
  ASSERT_TRUE(dropped.waitAtLeast(5));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return loads.count() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(loaded.value(), n + 3) << "every image arrived, once per square";
  EXPECT_EQ(dropped.value(), 5);
  EXPECT_EQ(source->asked().size(), size_t(n + 1)) << "one load for the tile of three squares, none for those dropped";
  EXPECT_EQ(source->mostAtOnce.load(), n);
}
