#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "LayerTestSupport.h"
#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/TiledLayer.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/HostInfo.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using Tile = std::tuple<int, long, long>;  // zoom, column, row

// Draws each tile as the map does: the clip box says which tile it is. Zoom
// 3 tiles are red, zoom 4 tiles blue.
struct TileDrawer : LayerDelegate {
  std::mutex m;
  std::map<Tile, int> draws;
  waiting::Gate* hold = nullptr;
  int finished = 0;
  int running = 0;  // drawings under way, and the most at once
  int most = 0;
  waiting::Counter started;

  void drawLayer(Layer& layer, GraphicsContext& c) override {
    {
      std::lock_guard<std::mutex> g(m);
      most = std::max(most, ++running);
    }
    started.add();
    if (hold) hold->wait();
    Rect k = c.clipBoundingBox();
    int zoom = static_cast<int>(std::log2(layer.bounds().width() / k.width()));
    Tile t{zoom, std::lround(std::floor(k.minX() / k.width())), std::lround(std::floor(k.minY() / k.height()))};
    c.setFillColor(zoom == 3 ? Color{0.8f, 0.1f, 0.1f, 1} : Color{0.1f, 0.1f, 0.8f, 1});
    c.fillRect(k);
    std::lock_guard<std::mutex> g(m);
    ++draws[t];
    ++finished;
    --running;
  }
  std::set<Tile> drawn() {
    std::lock_guard<std::mutex> g(m);
    std::set<Tile> s;
    for (auto& [t, n] : draws) s.insert(t);
    return s;
  }
  int total() {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& [t, count] : draws) n += count;
    return n;
  }
};

std::set<Tile> tiles(int zoom, long columns, long rows, long firstColumn = 0, long firstRow = 0) {
  std::set<Tile> s;
  for (long r = firstRow; r < firstRow + rows; ++r)
    for (long c = firstColumn; c < firstColumn + columns; ++c) s.insert({zoom, c, r});
  return s;
}

class TiledLayers : public layertest::VirtualTime {
 protected:
  void SetUp() override {
    VirtualTime::SetUp();
    // A map-like layer: one 256-point side, 64-pixel tiles, levels drawing at
    // 16, 8, 4 and 2 pixels a point (zooms 6 to 3).
    tiled->setBounds({0, 0, 256, 256});
    tiled->setAnchorPoint({0, 0});
    tiled->setTileSize({64, 64});
    tiled->setLevelsOfDetail(4);
    tiled->setLevelsOfDetailBias(4);
    tiled->setDelegate(drawer);
    root->setBounds({0, 0, 128, 96});
    root->addSublayer(tiled);
    Transaction::flush();
  }
  void TearDown() override {
    EXPECT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
    VirtualTime::TearDown();
  }
  ImagePtr renderFrame(RenderOptions::Tiles mode) {
    auto context = GraphicsContext::createBitmap({128, 96}, 1);
    root->renderInContext(*context, {mode});
    return context->makeImage();
  }

  std::shared_ptr<TileDrawer> drawer = std::make_shared<TileDrawer>();
  std::shared_ptr<TiledLayer> tiled = std::make_shared<TiledLayer>();
  std::shared_ptr<Layer> root = std::make_shared<Layer>();
};

TEST_F(TiledLayers, TwoLevelsOfDetailDrawExactlyTheVisibleTilesOnce) {
  // At scale 1 the coarsest level (2 pixels a point) serves: 32-point tiles,
  // 4 x 3 of them in view.
  renderFrame(RenderOptions::Tiles::DrawInBackground);
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  auto shown = renderFrame(RenderOptions::Tiles::DrawInBackground);
  EXPECT_EQ(drawer->drawn(), tiles(3, 4, 3));
  EXPECT_EQ(drawer->total(), 12);
  EXPECT_EQ(shown->pixelAt(127, 95), (Image::Pixel{204, 25, 25, 255}));

  // Zoomed in 4 times about (48, 32) of the layer: 16-point tiles at zoom 4,
  // the view covering (48, 32)-(80, 56), so columns 3-4 and rows 2-3.
  Transaction::begin();
  Transaction::setDisableActions(true);
  tiled->setPosition({-48 * 4, -32 * 4});
  tiled->setAffineTransform(AffineTransform::scale(4, 4));
  Transaction::commit();
  auto meanwhile = renderFrame(RenderOptions::Tiles::DrawInBackground);
  // Until they come, the coarser tiles stand in.
  EXPECT_EQ(meanwhile->pixelAt(64, 48).red, 204);
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  settle();
  auto after = renderFrame(RenderOptions::Tiles::DrawInBackground);
  EXPECT_EQ(after->pixelAt(64, 48), (Image::Pixel{25, 25, 204, 255}));
  auto expected = tiles(3, 4, 3);
  auto zoomed = tiles(4, 2, 2, 3, 2);
  expected.insert(zoomed.begin(), zoomed.end());
  EXPECT_EQ(drawer->drawn(), expected);
  EXPECT_EQ(drawer->total(), 16);
}

// Shown 65536 times its size (a map at its closest zoom), the layer's corners
// lie millions of pixels outside the picture: the tiles in view still show,
// in frames and snapshots alike.
TEST_F(TiledLayers, ALayerShownMillionsOfPixelsLargeStillShowsTheTilesInView) {
  Transaction::begin();
  Transaction::setDisableActions(true);
  tiled->setPosition({-200 * 65536.0, -200 * 65536.0});
  tiled->setAffineTransform(AffineTransform::scale(65536, 65536));
  Transaction::commit();
  const Image::Pixel blue{25, 25, 204, 255};
  EXPECT_EQ(renderFrame(RenderOptions::Tiles::DrawNow)->pixelAt(64, 48), blue);
  tiled->setContents(nullptr);
  renderFrame(RenderOptions::Tiles::DrawInBackground);
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  EXPECT_EQ(renderFrame(RenderOptions::Tiles::DrawInBackground)->pixelAt(64, 48), blue);
  EXPECT_EQ(drawer->drawn(), (std::set<Tile>{{6, 50, 50}}));
}

TEST_F(TiledLayers, BackgroundDrawingNeverWaitsAndSnapshotsAreComplete) {
  waiting::Gate gate;
  drawer->hold = &gate;
  auto first = renderFrame(RenderOptions::Tiles::DrawInBackground);
  {
    std::lock_guard<std::mutex> g(drawer->m);
    EXPECT_EQ(drawer->finished, 0);  // the call returned with every tile still held
  }
  EXPECT_EQ(first->pixelAt(10, 10), (Image::Pixel{}));  // nothing to show yet
  const uint64_t before = Layer::changeCount();
  gate.open();
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  // A window learns that tiles came (on its own thread).
  EXPECT_TRUE(runUntil([&] { return Layer::changeCount() > before; }));
  drawer->hold = nullptr;

  // A snapshot of a new view draws its missing tiles in the call.
  Transaction::begin();
  Transaction::setDisableActions(true);
  tiled->setPosition({-160, 0});  // columns 5-7 and empty space
  Transaction::commit();
  auto snapshot = renderFrame(RenderOptions::Tiles::DrawNow);
  EXPECT_TRUE(tiled->waitForPendingTiles(std::chrono::milliseconds(0)));
  EXPECT_EQ(snapshot->pixelAt(0, 0), (Image::Pixel{204, 25, 25, 255}));
  EXPECT_EQ(snapshot->pixelAt(127, 95), (Image::Pixel{}));  // beyond the layer's right edge
  EXPECT_EQ(drawer->total(), 12 + 3 * 3);

  // Asking again for a part redraws the tiles there; the old ones show until then.
  drawer->draws.clear();
  tiled->setNeedsDisplayInRect({256 - 40, 40, 8, 8});  // within tile column 6, row 1
  auto stale = renderFrame(RenderOptions::Tiles::DrawInBackground);
  EXPECT_EQ(stale->pixelAt(40, 40), (Image::Pixel{204, 25, 25, 255}));
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  EXPECT_EQ(drawer->drawn(), (std::set<Tile>{{3, 6, 1}}));
  // Dropping the contents drops every tile.
  drawer->draws.clear();
  tiled->setContents(nullptr);
  renderFrame(RenderOptions::Tiles::DrawNow);
  EXPECT_EQ(drawer->drawn(), tiles(3, 3, 3, 5, 0));
}

// A picture the ready provider has shows in the very frame that asks for its
// tile; the delegate draws, in the background, only the tiles it has none for.
TEST_F(TiledLayers, ReadyPicturesShowInTheFrameThatAsksForThem) {
  const ImagePtr green = GraphicsContext::imageWithDrawing({64, 64}, false, 1, [](GraphicsContext& c) {
    c.setFillColor(Color{0, 1, 0, 1});
    c.fillRect({0, 0, 64, 64});
  });
  tiled->setReadyImageProvider([&](const Rect& tile, double) -> std::optional<ImagePtr> {
    if (tile.minX() == 0) return green;  // the first column
    return std::nullopt;
  });
  waiting::Gate gate;
  drawer->hold = &gate;
  auto first = renderFrame(RenderOptions::Tiles::DrawInBackground);
  EXPECT_EQ(first->pixelAt(10, 10), (Image::Pixel{0, 255, 0, 255}));
  EXPECT_EQ(first->pixelAt(40, 10), (Image::Pixel{}));  // on its way
  gate.open();
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  EXPECT_EQ(drawer->drawn(), tiles(3, 3, 3, 1, 0));
  auto second = renderFrame(RenderOptions::Tiles::DrawInBackground);
  EXPECT_EQ(second->pixelAt(10, 10), (Image::Pixel{0, 255, 0, 255}));
  EXPECT_EQ(second->pixelAt(40, 10), (Image::Pixel{204, 25, 25, 255}));
  drawer->hold = nullptr;
}

// A tile's picture given whole shows as a delegate drawing that picture into
// the tile shows it: one of the tile's pixels as it is, another size scaled,
// none empty, and the delegate draws where the provider answers nothing.
TEST_F(TiledLayers, TilePicturesGivenWholeShowAsTheirDrawings) {
  auto picture = [](long column, long row, int side) {
    return GraphicsContext::imageWithDrawing({double(side), double(side)}, false, 1, [&](GraphicsContext& c) {
      c.setFillColor(Color{0.2f * float(column % 5), 0.3f * float(row % 3), 0.6f, 1});
      c.fillRect({0, 0, side / 2.0, double(side)});
      c.setFillColor(Color{0.9f, 0.8f, 0.1f, 0.5f});
      c.fillEllipseInRect({side / 4.0, side / 4.0, side / 2.0, side / 2.0});
    });
  };
  auto provide = [&](const Rect& tile, double scale) -> std::optional<ImagePtr> {
    const long column = std::lround(std::floor(tile.minX() / tile.width()));
    const long row = std::lround(std::floor(tile.minY() / tile.height()));
    if (row == 2) return std::nullopt;
    if (column == 3) return ImagePtr();
    return picture(column, row, column % 2 == 0 ? static_cast<int>(std::lround(tile.width() * scale)) : 16);
  };
  struct PictureDrawer : LayerDelegate {
    std::function<std::optional<ImagePtr>(const Rect&, double)> provide;
    std::shared_ptr<TileDrawer> fallback;
    void drawLayer(Layer& layer, GraphicsContext& c) override {
      const Rect k = c.clipBoundingBox();
      auto p = provide(k, c.ctm().a);
      if (!p)
        fallback->drawLayer(layer, c);
      else if (*p)
        c.drawImage(**p, k);
    }
  };
  tiled->setTileImageProvider(provide);
  // Zoomed a little, so that every tile is scaled when composited.
  Transaction::begin();
  Transaction::setDisableActions(true);
  tiled->setAffineTransform(AffineTransform::scale(1.3, 1.3));
  Transaction::commit();
  const ImagePtr given = renderFrame(RenderOptions::Tiles::DrawNow);
  EXPECT_EQ(drawer->drawn(), tiles(3, 4, 1, 0, 2)) << "only the row the provider leaves to the delegate";

  auto drawing = std::make_shared<PictureDrawer>();
  drawing->provide = provide;
  drawing->fallback = drawer;
  tiled->setTileImageProvider(nullptr);
  tiled->setDelegate(drawing);
  tiled->setContents(nullptr);
  const ImagePtr drawn = renderFrame(RenderOptions::Tiles::DrawNow);
  const auto difference = testsupport::compareImages(*given, *drawn, 0);
  EXPECT_TRUE(difference.sameSize);
  EXPECT_EQ(difference.differingPixels, 0u);
  EXPECT_NE(given->pixelAt(5, 5), (Image::Pixel{})) << "the pictures show";
}

// Tiles of the device's pixels, placed between pixels: frames and snapshots
// copy them onto the nearest whole pixels, meeting without a seam.
// Tiles in columns, red and blue in turn.
struct Columns : LayerDelegate {
  void drawLayer(Layer&, GraphicsContext& c) override {
    const Rect k = c.clipBoundingBox();
    const bool even = std::lround(k.minX() / k.width()) % 2 == 0;
    c.setFillColor(even ? Color{1, 0, 0, 1} : Color{0, 0, 1, 1});
    c.fillRect(k);
  }
};

// The tiled layer as red and blue columns of 32-pixel tiles at 1 pixel a
// point, one level, placed at `position` and shown through `transform`.
void showColumns(TiledLayer& tiled, const std::shared_ptr<Columns>& columns, Point position,
                 const AffineTransform& transform = {}) {
  tiled.setDelegate(columns);
  tiled.setTileSize({32, 32});
  tiled.setLevelsOfDetail(1);
  tiled.setLevelsOfDetailBias(0);
  Transaction::begin();
  Transaction::setDisableActions(true);
  tiled.setPosition(position);
  tiled.setAffineTransform(transform);
  Transaction::commit();
}

TEST_F(TiledLayers, FramesAndSnapshotsCopyTilesBetweenPixelsOntoWholePixels) {
  // Red and blue columns of 32-pixel tiles at 1 pixel a point.
  const Image::Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{};
  auto columns = std::make_shared<Columns>();
  showColumns(*tiled, columns, {10.3, 5.7});

  // Snapped, the layer starts at 10 across and 6 down, and its tiles meet at 42 and 74.
  const struct {
    int x;
    Image::Pixel expected;
  } cases[] = {{9, clear}, {10, red}, {41, red}, {42, blue}, {73, blue}, {74, red}};
  renderFrame(RenderOptions::Tiles::DrawInBackground);
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  const ImagePtr snapped = renderFrame(RenderOptions::Tiles::DrawInBackground);
  for (const auto& c : cases) {
    EXPECT_EQ(snapped->pixelAt(c.x, 50), c.expected) << c.x;
    EXPECT_EQ(snapped->pixelAt(c.x, 6).alpha, c.expected.alpha) << c.x;
  }
  EXPECT_EQ(snapped->pixelAt(20, 5), clear);
  // A snapshot (its tiles drawn afresh in the call) is the same picture.
  tiled->setNeedsDisplay();
  const ImagePtr snapshot = renderFrame(RenderOptions::Tiles::DrawNow);
  EXPECT_EQ(testsupport::compareImages(*snapshot, *snapped, 0).differingPixels, 0u);
}

// Tiles scaled to a size that is not whole pixels (as in a pinch): frames
// and snapshots put every tile edge on the nearest whole pixel, so that
// neighbours meet without a seam.
TEST_F(TiledLayers, FramesAndSnapshotsPutScaledTileEdgesOnWholePixels) {
  const Image::Pixel red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{};
  auto columns = std::make_shared<Columns>();
  showColumns(*tiled, columns, {10.2, 5.7}, AffineTransform::scale(1.3, 1.3));

  // Tiles 41.6 pixels wide from 10.2 across: edges at 51.8, 93.4 and 135,
  // drawn from 10, 52 and 93; from 6 down.
  const struct {
    int x;
    Image::Pixel expected;
  } cases[] = {{9, clear}, {10, red}, {51, red}, {52, blue}, {92, blue}, {93, red}, {127, red}};
  renderFrame(RenderOptions::Tiles::DrawInBackground);
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  const ImagePtr frame = renderFrame(RenderOptions::Tiles::DrawInBackground);
  for (const auto& c : cases) {
    EXPECT_EQ(frame->pixelAt(c.x, 50), c.expected) << c.x;
    EXPECT_EQ(frame->pixelAt(c.x, 6).alpha, c.expected.alpha) << c.x;
  }
  EXPECT_EQ(frame->pixelAt(20, 5), clear);
  // Every pixel of the layer is wholly one tile's.
  for (int x = 10; x < 128; ++x) {
    const Image::Pixel p = frame->pixelAt(x, 50);
    EXPECT_TRUE(p == red || p == blue) << x;
  }
  // A snapshot (its tiles drawn afresh in the call) is the same picture.
  tiled->setNeedsDisplay();
  const ImagePtr snapshot = renderFrame(RenderOptions::Tiles::DrawNow);
  EXPECT_EQ(testsupport::compareImages(*snapshot, *frame, 0).differingPixels, 0u);
}

// A download that will ask for its tile again holds the layer busy until it
// lets go, as a tile drawn in the background does.
// A frame of many missing tiles takes a few threads, not one a tile: the
// layer draws at most as many at once as the process has cores (four at
// least), and the rest when those are done.
TEST_F(TiledLayers, AFrameOfManyTilesIsDrawnAFewAtATime) {
  const int atOnce = std::max(static_cast<int>(HostInfo::usableCPUCount()), 4);
  root->setBounds({0, 0, 224, 224});  // 7 x 7 tiles at scale 1
  Transaction::flush();
  if (atOnce >= 49) GTEST_SKIP() << atOnce << " cores draw every tile of the frame at once";

  waiting::Gate gate;
  drawer->hold = &gate;
  auto context = GraphicsContext::createBitmap({224, 224}, 1);
  root->renderInContext(*context, {RenderOptions::Tiles::DrawInBackground});
  // Work given to the pool after the frame runs once the frame's drawings
  // that went to the pool before it have started.
  waiting::Gate after;
  DispatchQueue::global()->async([&] { after.open(); });
  ASSERT_TRUE(after.wait());
  ASSERT_TRUE(drawer->started.waitAtLeast(atOnce));
  EXPECT_EQ(drawer->started.value(), atOnce) << "drawings started with every one held";
  gate.open();
  ASSERT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  EXPECT_EQ(drawer->drawn(), tiles(3, 7, 7));
  std::lock_guard<std::mutex> g(drawer->m);
  EXPECT_LE(drawer->most, atOnce);
  drawer->hold = nullptr;
}

TEST_F(TiledLayers, ATileOnItsWayIsWaitedForLikeOneBeingDrawn) {
  EXPECT_TRUE(tiled->waitForPendingTiles(Clock::Duration(0)));
  auto download = tiled->tileOnItsWay();
  auto another = tiled->tileOnItsWay();
  EXPECT_FALSE(tiled->waitForPendingTiles(Clock::Duration(0)));
  download.reset();
  EXPECT_FALSE(tiled->waitForPendingTiles(Clock::Duration(0)));
  // Let go on another thread, while this one waits.
  std::thread later([&another] { another.reset(); });
  EXPECT_TRUE(tiled->waitForPendingTiles(waiting::kTimeout));
  later.join();
}

TEST_F(TiledLayers, BadSettingsAreRefused) {
  LogCapture log(false);
  tiled->setTileSize({0, 64});
  tiled->setTileSize({64, std::nan("")});
  EXPECT_EQ(tiled->tileSize(), (Size{64, 64}));
  tiled->setLevelsOfDetail(0);
  EXPECT_EQ(tiled->levelsOfDetail(), 1u);
  tiled->setLevelsOfDetail(4);
  // Tiles of one pixel would be far too many for one view.
  tiled->setTileSize({1, 1});
  renderFrame(RenderOptions::Tiles::DrawNow);
  EXPECT_EQ(drawer->total(), 0);
  EXPECT_EQ(log.count("refused"), 3u);
}

}  // namespace
