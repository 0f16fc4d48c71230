// The map view: set-up and camera, tile sources on the view, the event
// bursts told to the delegate, constraints and layout, and the coordinate
// conversions. The views live in a window on a virtual media clock, as the
// screens do; touches come from a TouchInjector.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MapTestSupport.h"
#include "MapViewTestSupport.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMMapView.h"
#include "map/KMTileCache.h"
#include "platform/core/ClassRegistry.h"
#include "platform/core/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ViewController.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using maptest::MapViewTest;
using maptest::PaintedSource;

namespace {

// --- Set-up and camera

TEST_F(MapViewTest, WithoutATileSourceThereIsNoView) {
  // The factory answers a null source with a null map instead of a half-made one, so a caller has
  // to check what it gets. The constructor has no such rule: a map made with it may get its
  // sources later, or never.
  EXPECT_EQ(KMMapView::create({0, 0, 320, 480}, nullptr), nullptr);
}

// No camera is given here, so each number checked is a default. The ranges come from two places:
// the set-up would allow zoom 25, the painted source ends at 18, and the lower of the two is what
// the map reports.
TEST_F(MapViewTest, TheShortCreationShowsTheDefaultCameraWithTheLooksOfItsSetUp) {
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"));
  EXPECT_FLOAT_EQ(map->zoom(), 11);
  EXPECT_FLOAT_EQ(map->maxZoom(), 18);  // the source's maximum wins over 25
  EXPECT_NEAR(map->centerCoordinate().latitude, 38.913175, 1e-6);
  EXPECT_NEAR(map->centerCoordinate().longitude, -77.032458, 1e-6);
  EXPECT_EQ(map->backgroundColor(), (Color{0.97f, 0.952f, 0.912f, 1}));
  EXPECT_TRUE(map->clipsToBounds());
  EXPECT_EQ(map->decelerationMode(), KMMapView::kDecelerationFast);
  // The deceleration mode is the map's own value and the rate belongs to the scroll view. Both are
  // checked, because a mode that is stored but not passed on would change nothing in how a pan
  // glides.
  EXPECT_DOUBLE_EQ(map->mapScrollView()->decelerationRate(), kScrollViewDecelerationRateFast);
  EXPECT_EQ(map->missingTilesDepth(), 1u);
  EXPECT_TRUE(map->showLogoBug());
  EXPECT_TRUE(map->displayHeadingCalibration());
  EXPECT_TRUE(map->draggingEnabled());
  EXPECT_FALSE(map->bouncingEnabled());
  // Asserted, not expected, since the following lines reach through the pointer; the same goes for
  // the compass container below.
  ASSERT_NE(map->logoBug(), nullptr);
  ASSERT_NE(map->logoBug()->image(), nullptr) << "the logo comes from the resource bundle";
  ASSERT_NE(map->compassContainer(), nullptr);
  // The compass is in place from the start but wholly transparent, as the map is not turned.
  EXPECT_EQ(map->compassButton()->alpha(), 0);
  const Size compass = map->compassContainer()->bounds().size;
  // No view controller holds this map, so the controls are placed against the map's own edges: the
  // compass 5 points from the top and right, the logo 8 from the left and 4 from the bottom. Under
  // a controller the layout guides count as well.
  EXPECT_EQ(map->compassContainer()->frame().origin, (Point{320 - compass.width - 5, 5}));
  EXPECT_EQ(map->logoBug()->frame().origin, (Point{8, 480 - map->logoBug()->bounds().height() - 4}));
  EXPECT_EQ(map->description(), "MapView at {0,0}-{320x480}");
  // The four recognisers of the map: double tap, single tap, long press, two-finger tap.
  auto recognizers = map->mapGestureRecognizers();
  // The order of the recognisers matters as well as their number, because the long press is picked
  // out by its index, 2.
  ASSERT_EQ(recognizers.size(), 4u);
  auto longPress = std::dynamic_pointer_cast<LongPressGestureRecognizer>(recognizers[2]);
  ASSERT_NE(longPress, nullptr);
  EXPECT_DOUBLE_EQ(longPress->minimumPressDuration(), 0.25);
}

// The version number is global and is put back as soon as the map exists. The checks run after
// that, so they also show that the look is chosen while the map is made and does not follow the
// number later.
TEST_F(MapViewTest, OlderLooksHaveNoCompassAndAGreyBackground) {
  setFoundationVersionNumber(881);
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"));
  setFoundationVersionNumber(1047.25);
  EXPECT_EQ(map->compassContainer(), nullptr);
  EXPECT_EQ(map->backgroundColor(), Color::withWhite(0.5f, 1));
}

// The lowest zoom is the one at which the world still fills the longer side of the view: log2(1024
// / 256) = 2 here, while the 400 point height alone would give about 0.64. A lower minimum is
// raised to that floor; a higher one is taken as it is.
TEST_F(MapViewTest, CameraRulesFromTheEdgeCases) {
  // A view 1024 points wide with 256-point tiles never shows less than zoom 2.
  auto wide = makeMap({0, 0, 1024, 400}, std::make_shared<PaintedSource>("base"), {60, 10}, 5, 25, 0);
  EXPECT_FLOAT_EQ(wide->minZoom(), 2);
  wide->setMinZoom(0.5f);
  EXPECT_FLOAT_EQ(wide->minZoom(), 2);
  // The zoom is held to the same floor, so asking for 1 gives 2.
  wide->setZoom(1);
  EXPECT_FLOAT_EQ(wide->zoom(), 2);
  wide->setMinZoom(3.5f);
  EXPECT_FLOAT_EQ(wide->minZoom(), 3.5f);

  // This source reaches zoom 25, so the limit met below is 25 and not the 18 of the default
  // painted source.
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base", 0, 25), {60, 10}, 11, 25, 0);
  EXPECT_FLOAT_EQ(map->zoom(), 11) << "set up with zoom 11, the view shows 11";
  // The scroll view's scale is two to the power of the zoom, so zoom 11 is a scale of 2048. Code
  // that sets one of them has to keep this relation to the other.
  EXPECT_NEAR(std::log2(map->mapScrollView()->zoomScale()), 11, 1e-9);
  map->setZoom(30);
  EXPECT_FLOAT_EQ(map->zoom(), 25);
  // Neither value may reach the scale. Not even infinity counts as "as far as possible": the call
  // is dropped and the zoom stays at 25.
  map->setZoom(std::nanf(""));
  map->setZoom(INFINITY);
  EXPECT_FLOAT_EQ(map->zoom(), 25);
  // Metres per pixel follow the content: the planet's width over 256 × 2^zoom.
  EXPECT_NEAR(map->metersPerPixel(), 40075016.68 / (256 * std::exp2(25)), 1e-9);
  EXPECT_NEAR(map->scaledMetersPerPixel(), map->metersPerPixel(), 1e-12);
  EXPECT_NEAR(map->scaleDenominator(), map->metersPerPixel() * 1000 / 0.1558282, 1e-6);
  // The native zoom steps.
  map->setZoom(10.5f);
  // A native step leads to a whole zoom. From 10.5 the next one is 11, a factor of 2^0.5; the
  // previous one is 9, not 10, a factor of 2^-1.5, so stepping out from between two levels goes
  // below the level just beneath.
  EXPECT_FLOAT_EQ(map->nextNativeZoomFactor(), std::exp2(0.5f));
  EXPECT_FLOAT_EQ(map->previousNativeZoomFactor(), std::exp2(-1.5f));
}

// The centre is read back first as a coordinate and then as a projected point. That second value,
// p, is the reference for the bad input that follows.
TEST_F(MapViewTest, CentringConvertsThroughTheProjectionAndIgnoresWhatIsNotANumber) {
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {61.6, 8.3}, 12, 18, 0);
  EXPECT_NEAR(map->centerCoordinate().latitude, 61.6, 1e-7);
  EXPECT_NEAR(map->centerCoordinate().longitude, 8.3, 1e-7);
  const KMMercatorPoint p = map->coordinateToProjectedPoint({61.64, 8.31});
  map->setCenterProjectedPoint(p);
  EXPECT_NEAR(map->centerProjectedPoint().x, p.x, 1e-6);
  EXPECT_NEAR(map->centerProjectedPoint().y, p.y, 1e-6);
  // Six calls with a value that cannot be used, one for each way in: coordinate, projected point,
  // offset, factor, pivot and metres per pixel. One bad component is enough to drop the call, so
  // the valid 3 in the moveBy does not shift the map either. Zero metres per pixel would mean an
  // endless zoom.
  map->setCenterCoordinate({NAN, 8});
  map->setCenterProjectedPoint({INFINITY, 0});
  map->moveBy({NAN, 3});
  map->zoomByFactor(NAN, {10, 10}, false);
  map->zoomByFactor(2, {NAN, 10}, false);
  map->setMetersPerPixel(0);
  EXPECT_NEAR(map->centerProjectedPoint().x, p.x, 1e-6);
  EXPECT_FLOAT_EQ(map->zoom(), 12);
  // moveBy shifts the content offset by points.
  const Point before = map->mapScrollView()->contentOffset();
  map->moveBy({30, -20});
  EXPECT_EQ(map->mapScrollView()->contentOffset(), (Point{before.x + 30, before.y - 20}));
  // The projected bounds span the view at the metres per pixel.
  const KMMercatorRect b = map->projectedBounds();
  EXPECT_NEAR(b.size.width, 320 * map->metersPerPixel(), 1e-6);
  EXPECT_NEAR(b.size.height, 480 * map->metersPerPixel(), 1e-6);
  const KMMercatorPoint c = map->centerProjectedPoint();
  // The rectangle's origin is a corner of the view, so the centre lies half the size away from it
  // on both axes.
  EXPECT_NEAR(b.origin.x + b.size.width / 2, c.x, 1e-6);
  EXPECT_NEAR(b.origin.y + b.size.height / 2, c.y, 1e-6);
}

// Each step starts from the zoom the one before it left, so the order counts: 10, 11, 12, 11, 12
// and at last 10.
TEST_F(MapViewTest, ZoomingByAFactorKeepsThePivotAndStopsAtTheLimits) {
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {60, 10}, 10, 25, 0);
  map->setMaxZoom(12);  // the source's limits replace those of the set-up
  const Point pivot{100, 300};
  // The projected point under the pivot before the zoom. Afterwards it has to be under the same
  // pixel, which is what keeping the pivot means.
  const KMMercatorPoint under = map->pixelToProjectedPoint(pivot);
  map->zoomByFactor(2, pivot, false);
  EXPECT_FLOAT_EQ(map->zoom(), 11);
  const Point after = map->projectedPointToPixel(under);
  EXPECT_NEAR(after.x, pivot.x, 1e-6);
  EXPECT_NEAR(after.y, pivot.y, 1e-6);
  // A factor of 8 is three levels and would lead from 11 to 14. The maximum of 12 cuts it to one
  // level; the call is shortened, not refused.
  map->zoomByFactor(8, pivot, false);
  EXPECT_FLOAT_EQ(map->zoom(), 12);
  map->zoomOutToNextNativeZoomAt(pivot);
  EXPECT_FLOAT_EQ(map->zoom(), 11);
  map->zoomInToNextNativeZoomAt(pivot);
  EXPECT_FLOAT_EQ(map->zoom(), 12);
  // Four times the metres per pixel is two levels out, since each level doubles them: 12 - 2 = 10.
  map->setMetersPerPixel(map->metersPerPixel() * 4, false);
  EXPECT_FLOAT_EQ(map->zoom(), 10);
}

// --- Tile sources

TEST_F(MapViewTest, SourcesAndTheirTiledLayersStayInStep) {
  // The map keeps its sources in a container and shows one tiled layer view for each. Both lists
  // have to hold the same sources in the same order after every change, or a layer would be
  // hidden, moved or removed in place of another.
  auto first = std::make_shared<PaintedSource>("first");
  auto second = std::make_shared<PaintedSource>("second");
  auto third = std::make_shared<PaintedSource>("third");
  auto map = makeMap({0, 0, 320, 480}, first, {60, 10}, 6, 18, 0);
  map->addTileSource(second);
  map->addTileSource(third);
  // Lists the keys of the sources, a bar, and then the keys behind the layer views. One comparison
  // thus covers both lists, and a difference shows on which side of the bar it is.
  auto order = [&] {
    std::vector<std::string> names;
    for (const auto& s : map->tileSources()) names.push_back(s->uniqueTilecacheKey());
    names.emplace_back("|");
    for (const auto& v : map->tiledLayerViews()) names.push_back(v->tileSource()->uniqueTilecacheKey());
    return names;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"first", "second", "third", "|", "first", "second", "third"}));
  // The target index counts in the list as it is after the move: taking index 0 to 2 puts "first"
  // at the end of three.
  map->moveTileSourceAtIndex(0, 2);
  EXPECT_EQ(order(), (std::vector<std::string>{"second", "third", "first", "|", "second", "third", "first"}));
  // An index beyond the list and a move onto itself both leave the order alone.
  map->moveTileSourceAtIndex(5, 0);
  map->moveTileSourceAtIndex(1, 1);
  EXPECT_EQ(order(), (std::vector<std::string>{"second", "third", "first", "|", "second", "third", "first"}));
  // A source can be on the map only once, so adding it again does nothing and does not move it to
  // the top. The new source given index 0 goes below all the others.
  map->addTileSource(third);  // already there
  map->addTileSource(std::make_shared<PaintedSource>("zeroth"), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"zeroth", "second", "third", "first", "|", "zeroth", "second", "third",
                                               "first"}));
  // Removal by index, by an index out of range, which is ignored, and by the source itself.
  // "zeroth" and "third" are gone afterwards.
  map->removeTileSourceAtIndex(0);
  map->removeTileSourceAtIndex(9);
  map->removeTileSource(third);
  EXPECT_EQ(order(), (std::vector<std::string>{"second", "first", "|", "second", "first"}));
  // The order is now second, first. Hiding by source therefore shows at view 1 and the alpha set
  // by index at view 0, so a mix-up of the two would be seen. Index 7 does not exist and is
  // ignored.
  map->setHiddenForTileSource(true, first);
  map->setAlphaForTileSourceAtIndex(0.5, 0);
  map->setHiddenForTileSourceAtIndex(true, 7);
  EXPECT_TRUE(map->tiledLayerViews()[1]->isHidden());
  EXPECT_DOUBLE_EQ(map->tiledLayerViews()[0]->alpha(), 0.5);
  // The same source again: the map is built anew with that one source.
  auto oldScroll = map->mapScrollView();
  // Setting the one source is not a shortcut even when it is already on the map: the other source
  // goes, and the scroll view is replaced. A pointer to the scroll view kept from before is no
  // longer the map's.
  map->setTileSource(first);
  EXPECT_EQ(order(), (std::vector<std::string>{"first", "|", "first"}));
  EXPECT_NE(map->mapScrollView(), oldScroll);
  EXPECT_EQ(map->tileSource(), first);
}

// The file supplies what the painted source does not: a box to stay in and a maximum of 4, which
// wins over the 25 asked for.
TEST_F(MapViewTest, TheViewFollowsTheContainersBoxAndZoomsAndRefusedSourcesChangeNothing) {
  auto file = rasterFile();
  ASSERT_NE(file, nullptr);
  // Zoom 3 is only a request. The view has to fit into the file's box, so the map may open further
  // in.
  auto map = makeMap({0, 0, 320, 480}, file, {65, 20}, 3, 25, 0);
  EXPECT_TRUE(map->constrainMovement()) << "the file covers part of the world";
  EXPECT_FLOAT_EQ(map->maxZoom(), 4);
  EXPECT_GE(map->zoom(), 3) << "zoomed in as far as the view fits the box";
  // A source of another tile side is refused, and the container says why.
  auto big = std::make_shared<PaintedSource>("big");
  // The container takes the tile side from the sources it has, 256 here, and all of them have to
  // share it. The 512 is set before the source is added, as the check is made on adding.
  big->side = 512;
  {
    LogCapture log(false);
    map->addTileSource(big);
    EXPECT_EQ(log.count("has a different tile side length than the tilesource container"), 1u);
  }
  // The refusal has to hold for both lists; a layer view without its source would break their
  // order.
  EXPECT_EQ(map->tileSources().size(), 1u);
  EXPECT_EQ(map->tiledLayerViews().size(), 1u);
  // Removing the last source lifts the constraint.
  const KMMercatorPoint center = map->centerProjectedPoint();
  // The box came from the file, so it goes with the file. The centre must survive this, although
  // no source is left to give the map a tile size.
  map->removeTileSource(file);
  EXPECT_FALSE(map->constrainMovement());
  EXPECT_TRUE(map->tiledLayerViews().empty());
  EXPECT_NEAR(map->centerProjectedPoint().x, center.x, 1e-6);
}

// The scale is set before the map is made, because the map reads it for its limits and for its
// layers.
TEST_F(MapViewTest, ARetinaScreenKeepsTheSourcesMaximumAndTheTileLevels) {
  Screen::mainScreen().setScale(2);
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {60, 10}, 8, 25, 0);
  EXPECT_FLOAT_EQ(map->screenScale(), 2);
  EXPECT_FLOAT_EQ(map->maxZoom(), 18) << "large tiles on every screen above scale 1: never shifted";
  EXPECT_FLOAT_EQ(map->adjustedZoomForRetinaDisplay(), map->zoom());
  EXPECT_FLOAT_EQ(map->tileSourcesZoom(), 8);
  // Without the adjustment the layer has as many levels as the source's maximum zoom. With it, a
  // square at one level shows a quarter of a tile of the level above it in the pyramid, so the
  // tiles of zoom 18 are drawn at level 19 and the layer needs one more.
  EXPECT_EQ(map->tiledLayerViews()[0]->tiledLayer()->levelsOfDetail(), 18u);
  map->setAdjustTilesForRetinaDisplay(true);
  EXPECT_EQ(map->tiledLayerViews()[0]->tiledLayer()->levelsOfDetail(), 19u);
  EXPECT_EQ(map->tiledLayerViews()[0]->tiledLayer()->levelsOfDetailBias(), 19u);
  // Switching the adjustment changes the layers, and the camera must not move with them.
  EXPECT_NEAR(map->centerCoordinate().latitude, 60, 1e-7);
}

// A map made by its constructor has no scroll view until its first layout in a window. What is
// added before that is kept in the container, and the set-up then builds the layer views from it.
TEST_F(MapViewTest, SourcesAddedBeforeSetUpAreShownBottomToTop) {
  auto map = std::make_shared<KMMapView>(Rect(0, 0, 320, 480));  // as a storyboard makes it
  EXPECT_EQ(map->mapScrollView(), nullptr);
  auto a = std::make_shared<PaintedSource>("a");
  auto b = std::make_shared<PaintedSource>("b");
  auto c = std::make_shared<PaintedSource>("c");
  map->addTileSource(a);
  map->addTileSource(c);
  // Index 1 puts b between a and c, so the order in which the sources were added differs from the
  // order wanted. A set-up that went by the former would fail here.
  map->addTileSource(b, 1);
  map->moveBy({10, 10});  // nothing to move yet
  window->addSubview(map);
  // The layout pass does the set-up. Nothing gave a camera, so the default zoom of 11 applies, as
  // it does with the short creation.
  map->layoutIfNeeded();
  ASSERT_NE(map->mapScrollView(), nullptr);
  std::vector<KMTileSourcePtr> expected{a, b, c};
  EXPECT_EQ(map->tileSources(), expected);
  ASSERT_EQ(map->tiledLayerViews().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(map->tiledLayerViews()[i]->tileSource(), expected[i]);
  EXPECT_FLOAT_EQ(map->zoom(), 11);
}

// --- Tiled drawing

namespace tiles {

// Draws the square of a tiled layer at level z, column x and row y into a
// context of 64 pixels a side, as the tiled layer asks for it.
std::shared_ptr<GraphicsContext> drawSquare(KMMapTiledLayerView& view, int z, int x, int y) {
  // The side of one square in the layer's own points: the width of the view halved once per level.
  // The scale of 64 / w makes the bitmap 64 pixels wide at any level. In a view 256 points wide,
  // level 5 gives w = 8 and a scale of 8.
  const double w = view.bounds().width() / std::exp2(z);
  auto context = GraphicsContext::createBitmap({w, w}, 64 / w);
  // The shift brings the square's corner to the corner of the bitmap, and the clip is then given
  // in the layer's coordinates. The order matters: clipped before the shift, the same rectangle
  // would lie outside the bitmap for all but the first squares. The drawing gets just the layer
  // and the context, so level, column and row can come only from the context's transform and clip.
  context->translateCTM(-x * w, -y * w);
  context->clipToRect({x * w, y * w, w, w});
  view.drawLayer(*view.layer(), *context);
  return context;
}

// The colour (0-255, unpremultiplied alpha left out) of a pixel of the context.
std::array<int, 4> pixel(GraphicsContext& c, int px, int py) {
  // Rows are stepped by bytesPerRow and not by width times 4, because a bitmap may pad its rows.
  const uint8_t* p = c.pixels() + static_cast<size_t>(py) * c.bytesPerRow() + static_cast<size_t>(px) * 4;
  // Blue comes first in memory, so bytes 2 and 0 change places to give red, green, blue, alpha,
  // the order rgba() returns.
  return {p[2], p[1], p[0], p[3]};  // BGRA in memory
}

// Rounds to the nearest step instead of cutting off, so 0.5 becomes 128 (127.5 rounded) and not
// 127.
std::array<int, 4> rgba(const Color& c) {
  return {int(std::lround(c.red * 255)), int(std::lround(c.green * 255)), int(std::lround(c.blue * 255)),
          int(std::lround(c.alpha * 255))};
}

// Allows two steps of 255 on each channel, alpha included, for the rounding that scaling and
// blending bring.
MATCHER_P(Near, expected, "") {
  for (size_t i = 0; i < 4; ++i)
    if (std::abs(arg[i] - expected[i]) > 2) return false;
  return true;
}

const Color kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1};

}  // namespace tiles

// Three cases of how a square finds its picture: the quarter of a tile, the part of an ancestor,
// and the error tile. Each has its own map and source, so the tiles asked for in one are not
// counted in another.
TEST_F(MapViewTest, TiledDrawingPicksTheTileTheRetinaQuarterAndTheAncestors) {
  using namespace tiles;
  {
    SCOPED_TRACE("retina with adjustment: level 5, column 7 is the right half of column 3 at level 4");
    Screen::mainScreen().setScale(2);
    auto source = std::make_shared<PaintedSource>("halves");
    source->paint = [](GraphicsContext& c, KMTileAddress) {
      c.setFillColor(kRed);
      c.fillRect({0, 0, 128, 256});
      c.setFillColor(kBlue);
      c.fillRect({128, 0, 128, 256});
    };
    auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 5, 18, 0);
    map->setAdjustTilesForRetinaDisplay(true);
    auto view = map->tiledLayerViews().at(0);
    // Making the map and switching the adjustment may already have asked for tiles. The list is
    // emptied so that it holds the drawing's own requests alone.
    source->clearAsked();
    // Halving column 7 and row 2 gives tile (3, 1) at level 4. The remainder of 1 in the column
    // picks the right half, which is blue.
    auto right = drawSquare(*view, 5, 7, 2);
    // Blue near the left edge as well as near the right shows that the half was stretched over the
    // whole square. Had the whole tile been drawn, pixel 10 would be red.
    EXPECT_THAT(pixel(*right, 10, 32), Near(rgba(kBlue)));
    EXPECT_THAT(pixel(*right, 54, 32), Near(rgba(kBlue)));
    EXPECT_EQ(source->asked(), (std::vector<KMTileAddress>{{3, 1, 4}}));
    // Column 6 halves to the same tile 3 with no remainder, so the left half is drawn.
    auto left = drawSquare(*view, 5, 6, 2);
    EXPECT_THAT(pixel(*left, 32, 32), Near(rgba(kRed)));
    // Put back here, since the blocks below expect squares and tiles of the same level.
    Screen::mainScreen().setScale(1);
  }
  {
    SCOPED_TRACE("missingTilesDepth 2: level 9, then the quarter of a quarter of level 8");
    auto source = std::make_shared<PaintedSource>("grid");
    // Every tile from zoom 9 on is missing, so a drawing at level 10 has to go two levels back to
    // find one.
    source->missing = [](KMTileAddress t) { return t.zoom >= 9; };
    // Sixteen cells of 64 pixels, where red tells the column and green the row. The colour found
    // in a square thus names the cell that was cut out.
    source->paint = [](GraphicsContext& c, KMTileAddress) {
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          c.setFillColor(Color{i / 3.0f, j / 3.0f, 0.5f, 1});
          c.fillRect({i * 64.0, j * 64.0, 64, 64});
        }
    };
    auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 10, 18, 0);
    // The depth is the number of ancestor levels that may be tried after the tile itself; two is
    // just enough to reach zoom 8.
    map->setMissingTilesDepth(2);
    auto view = map->tiledLayerViews().at(0);
    source->clearAsked();
    auto square = drawSquare(*view, 10, 5, 6);
    // The tile itself comes first, then its ancestors from the nearest outwards: (5, 6) halves to
    // (2, 3) and that to (1, 1). Two levels up, the square is one of 4 x 4 cells: 5 mod 4 = 1 and
    // 6 mod 4 = 2, so column 1 and row 2, with a red of 1/3 and a green of 2/3.
    EXPECT_EQ(source->asked(), (std::vector<KMTileAddress>{{5, 6, 10}, {2, 3, 9}, {1, 1, 8}}));
    EXPECT_THAT(pixel(*square, 32, 32), Near(rgba(Color{1 / 3.0f, 2 / 3.0f, 0.5f, 1})));
    // At the source's minimum zoom no ancestor is tried.
    source->setMinZoom(10);
    source->clearAsked();
    auto alone = drawSquare(*view, 10, 5, 6);
    EXPECT_EQ(source->asked(), (std::vector<KMTileAddress>{{5, 6, 10}}));
    EXPECT_EQ(pixel(*alone, 32, 32)[3], 0) << "nothing drawn";
  }
  {
    SCOPED_TRACE("missingTilesDepth 0: the error tile");
    auto errorTile = Image::imageWithContentsOfFile(maptest::resourcesDir() + "/error.png");
    ASSERT_NE(errorTile, nullptr);
    // The error tile belongs to the class and not to one map, so it is set without reference to
    // the map made below.
    KMTileImage::setErrorTile(errorTile);
    auto source = std::make_shared<PaintedSource>("none");
    source->missing = [](KMTileAddress) { return true; };
    auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 6, 18, 0);
    // With a depth of 0 no ancestor is asked for, and the missing tile is replaced by the error
    // picture. The single request checked at the end shows that the search stopped at once.
    map->setMissingTilesDepth(0);
    auto square = drawSquare(*map->tiledLayerViews().at(0), 6, 33, 18);
    EXPECT_THAT(pixel(*square, 3, 3), Near(rgba(Color{0.93f, 0.92f, 0.9f, 1})));
    EXPECT_EQ(source->asked().size(), 1u);
  }
}

TEST_F(MapViewTest, AWebSourceWithTheDatabaseCacheNeverWaitsForTheNetwork) {
  using namespace tiles;
  // Tile (16, 10) at zoom 5 is red and its parent (8, 5) at zoom 4 is blue. The colour of the
  // square tells which of the two was drawn.
  testsupport::HTTPTestServer server;
  server.route("/tiles/4/8/5.png", maptest::pngResponse(maptest::tilePNG(kBlue, 256)));
  server.route("/tiles/5/16/10.png", maptest::pngResponse(maptest::tilePNG(kRed, 256)));
  {
    SCOPED_TRACE("not cacheable: only ancestors");
    auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "uncached");
    // A tile that may not be cached has nowhere to go once it is loaded. The square is therefore
    // drawn from the blue parent, and the server must not see a request for the tile itself.
    source->setCacheable(false);
    auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 5, 18, 0);
    ASSERT_NE(map->tileCache(), nullptr);
    auto square = drawSquare(*map->tiledLayerViews().at(0), 5, 16, 10);
    EXPECT_THAT(pixel(*square, 32, 32), Near(rgba(kBlue)));
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/tiles/4/8/5.png");
  }
  {
    SCOPED_TRACE("cacheable: nothing at first, the tile once downloaded");
    // Made before the map, because it first empties the main queue of earlier notifications and
    // only then starts to listen. Made later, it could miss the request that the first drawing
    // causes.
    maptest::TileNotifications notifications;
    auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "cached");
    source->setMinZoom(5);  // no ancestors to fetch
    auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 5, 18, 0);
    auto view = map->tiledLayerViews().at(0);
    // This drawing starts the load and returns without its result, so the square is transparent.
    auto first = drawSquare(*view, 5, 16, 10);
    EXPECT_EQ(pixel(*first, 32, 32)[3], 0) << "the first pass draws nothing";
    // Both notifications have to arrive before seen is read by index. Their order is part of the
    // check: requested first, retrieved after.
    ASSERT_TRUE(notifications.waitFor(2));
    EXPECT_EQ(notifications.seen[0].name, "KMTileRequested");
    EXPECT_EQ(notifications.seen[1].name, "KMTileRetrieved");
    EXPECT_EQ(notifications.seen[0].key, KMTileAddressKey({16, 10, 5}));
    // The notification alone does not prove that the picture is in the cache, so the main loop
    // runs until a lookup finds it under the source's key.
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] {
          return map->tileCache()->cachedImage({16, 10, 5}, "cached") != nullptr;
        },
        std::chrono::seconds(10)));
    // Lets the layer finish its own loads before the second drawing, which must show the red tile
    // and not a square still on its way.
    view->tiledLayer()->waitForPendingTiles(std::chrono::seconds(10));
    auto second = drawSquare(*view, 5, 16, 10);
    EXPECT_THAT(pixel(*second, 32, 32), Near(rgba(kRed)));
  }
}

// A tile the cache does not keep (a stack short of a layer) is drawn from
// what its load brought, not loaded again each time its square is drawn.
TEST_F(MapViewTest, ATileTheCacheDoesNotKeepIsDrawnFromItsLoadNotLoadedAgain) {
  using namespace tiles;
  // Every tile here is a stack of two pictures, a base and an overlay. At zoom 5 the overlay
  // answers 503, so the stack is incomplete: good enough to draw, but not to keep.
  testsupport::HTTPTestServer server;
  server.route("/tiles/4/8/5.png", maptest::pngResponse(maptest::tilePNG(kBlue, 256)));
  server.route("/tiles/5/16/10.png", maptest::pngResponse(maptest::tilePNG(kRed, 256)));
  server.route("/over/4/8/5.png", maptest::pngResponse(maptest::tilePNG(Color{0, 0, 0, 0}, 256)));
  server.route("/over/5/16/10.png", testsupport::HTTPTestResponse::text("busy", "text/plain", 503));
  // Counts the requests for one path. The list is copied first, so that both ends of the count
  // belong to the same vector.
  const auto asked = [&](const std::string& path) {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.path == path; });
  };
  auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "stacked");
  // Holds its own copy of the base address, since the function stays with the source. The
  // addresses go from the bottom layer to the top one.
  source->urls = [base = server.baseURL()](KMTileAddress t) {
    std::vector<URL> urls;
    for (const char* layer : {"tiles", "over"})
      urls.push_back(*URL::parse(format("%@/%s/%d/%d/%d.png", base, layer, t.zoom, t.x, t.y)));
    return urls;
  };
  auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 5, 18, 0);
  auto view = map->tiledLayerViews().at(0);
  // Draws the square until no load is on its way.
  const auto drawSettled = [&] {
    // The square is drawn before the loop runs, so it shows what was there before the load. What
    // the load brings is seen in the square of the next call.
    auto square = drawSquare(*view, 5, 16, 10);
    // The load hands its square back on the main queue.
    EXPECT_TRUE(
        RunLoop::main().runUntil([&] { return view->tiledLayer()->waitForPendingTiles(std::chrono::milliseconds(0)); },
                                 std::chrono::seconds(20)));
    return square;
  };
  // The first drawing has nothing to show (the tile below is in no cache,
  // and the drawing never waits for the network); the second, asked for by
  // the load, shows the base it brought while the overlay failed.
  EXPECT_EQ(pixel(*drawSettled(), 32, 32)[3], 0);
  // The second drawing is red: the base that did arrive is shown although the overlay failed.
  EXPECT_THAT(pixel(*drawSettled(), 32, 32), Near(rgba(kRed)));
  // Two drawings and one request. Without the load's result at hand, each drawing would ask the
  // server again, because the cache never gets this tile.
  EXPECT_EQ(asked("/tiles/5/16/10.png"), 1);
  EXPECT_EQ(asked("/tiles/4/8/5.png"), 0) << "the tile below was fetched for the drawing";
  EXPECT_EQ(map->tileCache()->cachedImage({16, 10, 5}, "stacked"), nullptr) << "a stack short of a layer is not kept";
}

// --- The picture against GDAL

namespace gdal {

// Exit status 0 means that the tool was found and ran, so a machine without it skips the test
// instead of failing it.
bool haveGdal() { return testsupport::runCommand("gdal_translate --version").second == 0; }

// GDAL's reading of the map's window at the zoom, as a picture of the view's size.
ImagePtr gdalWindow(const KMMercatorRect& r, int zoom, int width, int height, const std::filesystem::path& out) {
  // -projwin wants the upper left corner and then the lower right. The rectangle's origin is its
  // lower left, so the top edge, origin.y plus the height, goes first. Seventeen digits carry a
  // double without loss, and 2>&1 puts the tool's errors into the text reported on failure.
  const std::string command = format(
      "gdal_translate -q -of PNG -oo ZOOM_LEVEL=%d -projwin %.17g %.17g %.17g %.17g "
      "-outsize %d %d '%@' '%@' 2>&1",
      zoom, r.origin.x, r.origin.y + r.size.height, r.origin.x + r.size.width, r.origin.y, width, height,
      maptest::rasterPath().string(), out.string());
  auto [output, status] = testsupport::runCommand(command);
  // The failure is recorded here with the full command, and null tells the caller to stop.
  if (status != 0) {
    ADD_FAILURE() << command << ": " << output;
    return nullptr;
  }
  return Image::imageWithContentsOfFile(out.string());
}

}  // namespace gdal

// An outside reader of the same file serves as the reference, so the tile choice, the placing and
// the projection are all tested by pixels and not by the map's own figures.
TEST_F(MapViewTest, TheMapShowsWhatGdalReadsOfTheSameWindow) {
  if (!gdal::haveGdal()) GTEST_SKIP() << "gdal_translate (Debian package gdal-bin) is not installed; run scripts/setup";
  testsupport::TempDir dir;
  const double side = 96;
  auto map = makeMap({0, 0, side, side}, rasterFile(), {65, 20}, 3, 25, 0);
  ASSERT_NE(map, nullptr);
  // The logo lies over the map and has no counterpart in GDAL's picture.
  map->setShowLogoBug(false);
  for (int zoom : {2, 3, 4}) {
    map->setZoom(static_cast<float>(zoom));
    ASSERT_FLOAT_EQ(map->zoom(), static_cast<float>(zoom));
    // The picture lies on tiles 8-9 x 3-4 of zoom 4: 512 pixels there, halved per zoom below.
    const double scale = std::exp2(zoom - 4);
    // Tile 8 starts at 8 x 256 = 2048 points and tile 3 at 768, both at zoom 4. At zoom 2 the
    // scale is 1/4, which gives (512, 192).
    const Point picture{2048 * scale, 768 * scale};
    // The room the window has to move within the picture. At zoom 2 the picture is 128 points
    // wide, so 128 - 96 = 32 are left.
    const double free = 512 * scale - side;
    for (Point f : {Point{0.1, 0.1}, Point{0.5, 0.3}, Point{0.9, 0.75}}) {
      SCOPED_TRACE(format("zoom %d, window at (%g, %g) of the picture", zoom, f.x, f.y));
      // Whole points inside the movement constraint (which the box's midpoint
      // latitude places a little off the picture).
      const KMMercatorRect c = map->constrainingProjectedBounds();
      // The offset is in points from the top left of the world, while the constraint is in metres
      // from its middle. Adding half the world and dividing by the metres per pixel turns one into
      // the other.
      const double mpp = map->metersPerPixel(), half = 20037508.34, height = map->mapScrollView()->contentSize().height;
      // Rounded inwards on both sides, up for the lowest offset and down for the highest, so that
      // neither limit falls outside the box. The side is taken off the right limit because the
      // offset marks the window's left edge.
      const double x0 = std::ceil((half + c.origin.x) / mpp),
                   x1 = std::floor((half + c.origin.x + c.size.width) / mpp - side);
      // Content grows downwards and projected y upwards, so each edge is subtracted from the
      // content height. The top of the box gives the smallest offset and its bottom, less the
      // window's side, the largest.
      const double y0 = std::ceil(height - (half + c.origin.y + c.size.height) / mpp);
      const double y1 = std::floor(height - ((half + c.origin.y) / mpp + side));
      // A whole offset puts the tile pixels exactly on the screen pixels; between them the map
      // would blend neighbours and differ from GDAL's plain reading.
      const Point offset{std::clamp(std::round(picture.x + f.x * free), x0, x1),
                         std::clamp(std::round(picture.y + f.y * free), y0, y1)};
      map->mapScrollView()->setContentOffset(offset);
      // Had the scroll view moved the offset to meet the constraint, the comparison would run on
      // another window than planned, so the test stops here.
      ASSERT_EQ(map->mapScrollView()->contentOffset(), offset);
      ImagePtr shown = window->snapshot()->imageByCropping({0, 0, side, side});
      // The window is read back from the map, so the map's own conversion from offset to metres is
      // tested along with the picture.
      ImagePtr expected = gdal::gdalWindow(map->projectedBounds(), zoom, int(side), int(side),
                                           dir.path() / format("window-%d-%g-%g.png", zoom, offset.x, offset.y));
      ASSERT_NE(shown, nullptr);
      ASSERT_NE(expected, nullptr);
      const auto d = testsupport::compareImages(*shown, *expected, 2);
      EXPECT_TRUE(d.sameSize);
      EXPECT_EQ(d.differingPixels, 0u) << "largest difference " << d.largestChannelDifference;
    }
  }
}

// Between two levels the tiles are scaled, and there is no plain reading to compare with, so
// stored pictures are the reference.
TEST_F(MapViewTest, FractionalZoomsAndTheDebugOverlayLookRight) {
  auto map = makeMap({0, 0, 320, 240}, rasterFile(), {65, 22}, 3, 25, 0);
  ASSERT_NE(map, nullptr);
  // The zoom is set first and the centre after it, since a constraint may shift the centre while
  // the zoom changes.
  map->setZoom(3.5f);
  map->setCenterCoordinate({65, 22});
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 320, 240}),
                                         "tests/golden/mapview-zoom-3.5.png"));
  map->setZoom(3);
  // The overlay is drawn at a whole zoom, and the zoom comes down from 3.5 on the same map, so the
  // second picture depends on the step before it.
  map->setDebugTiles(true);
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 320, 240}),
                                         "tests/golden/mapview-debug-tiles.png"));
}

// --- Delegate and event bursts

class MapEventsTest : public MapViewTest {
 protected:
  // The delegate is set after the map is made, so the lists the tests compare hold what they did
  // themselves. The map starts at zoom 8, and the zooms expected below count from there.
  void SetUp() override {
    MapViewTest::SetUp();
    map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {60, 10}, 8, 18, 0);
    map->setDelegate(delegate);
  }
  // Runs the main loop until the delegate has heard `n` events of the kind.
  bool heard(const std::string& kind, size_t n) {
    // A burst's end is told through the main loop, not by the call that caused it, so tests have
    // to run the loop before they read the events. Ten seconds is only the limit; it returns as
    // soon as enough have come.
    return RunLoop::main().runUntil([&] { return delegate->only(kind).size() >= n; }, std::chrono::seconds(10));
  }
  using Events = std::vector<std::string>;

  std::shared_ptr<KMMapView> map;
  std::shared_ptr<maptest::RecordingDelegate> delegate = std::make_shared<maptest::RecordingDelegate>();
};

TEST_F(MapEventsTest, APinchOfManyStepsIsOneZoomByTheUser) {
  // Twenty-four steps, and each of them changes the zoom. They have to be joined into one pair of
  // events.
  fingers->pinch({160, 240}, 100, 220, 0.6, 24);
  fingers->wait(1);
  ASSERT_TRUE(heard("zoom", 2));
  // The whole list is compared, so a third zoom event would fail the test. Only zoom events are
  // looked at, because a pinch may shift the map too.
  EXPECT_EQ(delegate->only("zoom"), (Events{"before zoom user", "after zoom user"}));
  EXPECT_GT(map->zoom(), 8.5f);
}

TEST_F(MapEventsTest, ADragIsOneMoveByTheUserAndCodeReportsItsOwn) {
  fingers->drag({200, 300}, {120, 200}, 0.5, 10, 0.2);
  ASSERT_TRUE(heard("move", 2));
  // All events are compared here and not just the moves, so the drag must not report a zoom
  // either.
  EXPECT_EQ(delegate->events, (Events{"before move user", "after move user"}));
  delegate->events.clear();
  map->setZoom(9);
  ASSERT_TRUE(heard("zoom", 2));
  EXPECT_EQ(delegate->only("zoom"), (Events{"before zoom code", "after zoom code"}));
  // The current zoom and the current centre are no change at all.
  delegate->events.clear();
  // The first two calls ask for what is already so and must open no burst. The moveBy gives the
  // loop something to wait for, and its single pair of events shows that nothing came from the
  // calls before it.
  map->setZoom(9);
  map->setCenterProjectedPoint(map->centerProjectedPoint());
  map->moveBy({5, 0});
  ASSERT_TRUE(heard("move", 2));
  EXPECT_EQ(delegate->events, (Events{"before move code", "after move code"}));
}

// The same flick is made in both modes, so the mode is the only difference between the two runs.
TEST_F(MapEventsTest, WithDecelerationOffAFlickStopsWhereTheFingerLifts) {
  struct Case {
    uint64_t mode;
    bool glides;
  };
  for (const Case& c : {Case{KMMapView::kDecelerationFast, true}, Case{KMMapView::kDecelerationOff, false}}) {
    SCOPED_TRACE(c.mode);
    map->setDecelerationMode(c.mode);
    delegate->events.clear();
    // 160 points in a tenth of a second, fast enough to glide when gliding is allowed.
    fingers->drag({240, 240}, {80, 240}, 0.1, 5);
    // The offset at the moment the finger lifts. The finger moved left, so a glide would carry the
    // offset on to a larger x.
    const Point lifted = map->mapScrollView()->contentOffset();
    fingers->wait(2);
    EXPECT_EQ(map->mapScrollView()->contentOffset().x > lifted.x, c.glides);
    ASSERT_TRUE(heard("move", 2));
    // With or without a glide there is one pair of events: the glide belongs to the drag and is
    // not a move of its own.
    EXPECT_EQ(delegate->events, (Events{"before move user", "after move user"}));
  }
}

// Four ways for a change to end, each of which has to close its burst: the animation runs out, it
// never starts, another change stops it, or there was none.
TEST_F(MapEventsTest, AnAnimatedCentringEndsWithItsAnimationEvenWhenTheConstraintCancelsIt) {
  const KMMercatorPoint start = map->centerProjectedPoint();
  map->setCenterProjectedPoint({start.x + 5000, start.y}, true);
  // A tenth of a second is still within the animation, so only the opening event may have come;
  // the half second after it takes the animation past its end.
  fingers->wait(0.1);
  EXPECT_EQ(delegate->events, (Events{"before move code"})) << "no end while the animation runs";
  fingers->wait(0.5);
  ASSERT_TRUE(heard("move", 2));
  EXPECT_EQ(delegate->events, (Events{"before move code", "after move code"}));
  EXPECT_NEAR(map->centerProjectedPoint().x, start.x + 5000, 1e-3);

  // Held to where it is: the scroll view starts no animation, the view ends the move itself.
  delegate->events.clear();
  // The constraint is exactly what the view shows now, so there is no room to move. The target 1e5
  // metres to the west is then held to the present place.
  const KMMercatorRect here = map->projectedBounds();
  map->setProjectedConstraintsSouthWest(here.origin,
                                        {here.origin.x + here.size.width, here.origin.y + here.size.height});
  map->setCenterProjectedPoint({here.origin.x - 1e5, here.origin.y}, true);
  ASSERT_TRUE(heard("move", 2));
  EXPECT_EQ(delegate->events, (Events{"before move code", "after move code"}));
  // An animation stopped by another change ends too, and the next burst starts anew.
  delegate->events.clear();
  // Almost the whole world, which gives the map room to move again; otherwise the next centring
  // would be held as well.
  map->setProjectedConstraintsSouthWest({-2e7, -2e7}, {2e7, 2e7});
  map->setCenterProjectedPoint({start.x, start.y + 3000}, true);
  fingers->wait(0.05);
  // Comes 0.05 seconds into the animation and stops it. The move must still get its end and the
  // zoom a pair of its own.
  map->setZoom(10);
  ASSERT_TRUE(heard("move", 2));
  ASSERT_TRUE(heard("zoom", 2));
  EXPECT_EQ(delegate->only("move"), (Events{"before move code", "after move code"}));
  EXPECT_EQ(delegate->only("zoom"), (Events{"before zoom code", "after zoom code"}));
  // A zoom that is not animated ends at once.
  delegate->events.clear();
  map->zoomByFactor(2, {100, 100}, false);
  ASSERT_TRUE(heard("zoom", 2));
  EXPECT_EQ(delegate->only("zoom"), (Events{"before zoom code", "after zoom code"}));
}

// The map asks a delegate once which callbacks it has and keeps the answers, so it need not ask at
// every event. The count of probes tells when it asked.
TEST_F(MapEventsTest, TheDelegateIsProbedOncePerChange) {
  EXPECT_EQ(delegate->probes, 28);
  map->setDelegate(delegate);
  EXPECT_EQ(delegate->probes, 28);
  EXPECT_TRUE(map->delegateHas(KMMapViewDelegate::Callback::AfterMapZoom));
  EXPECT_FALSE(map->delegateHas(KMMapViewDelegate::Callback::RegionDidChange));
  // The delegate's answer changes, but the same delegate is set again, so the kept answers stay
  // and the new one goes unnoticed.
  delegate->regionChanges = true;
  map->setDelegate(delegate);
  EXPECT_FALSE(map->delegateHas(KMMapViewDelegate::Callback::RegionDidChange)) << "not asked again";
  // Clearing the delegate also drops the kept answers. Setting it after that asks everything
  // again: 28 + 28 = 56 probes, and now the region callback is found.
  map->setDelegate(std::weak_ptr<KMMapViewDelegate>());
  EXPECT_FALSE(map->delegateHas(KMMapViewDelegate::Callback::AfterMapZoom));
  map->setDelegate(delegate);
  EXPECT_EQ(delegate->probes, 56);
  EXPECT_TRUE(map->delegateHas(KMMapViewDelegate::Callback::RegionDidChange));
  map->moveBy({3, 4});
  EXPECT_EQ(delegate->regions, 1) << "told at every change of the offset";
}

// --- Constraints, scrolling and layout

TEST_F(MapViewTest, PansAndPinchesStayOnABoxSmallerThanTheView) {
  // At zoom 8 the world is 256 x 2^8 = 65536 points wide, so a box of 0.4 degrees takes up about
  // 73 points, far less than the view's 320. The map cannot lie inside it without zooming in.
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {61.5, 8.5}, 8, 18, 0);
  const KMMercatorPoint sw = map->coordinateToProjectedPoint({61.4, 8.3});
  const KMMercatorPoint ne = map->coordinateToProjectedPoint({61.6, 8.7});
  map->setProjectedConstraintsSouthWest(sw, ne);
  const KMMercatorRect box{sw, {ne.x - sw.x, ne.y - sw.y}};
  // The four edges are checked with a slack of a millionth of the box's width, enough for rounding
  // in the conversions and far below a point.
  auto inside = [&](const char* after) {
    const KMMercatorRect r = map->projectedBounds();
    const double slack = 1e-6 * box.size.width;
    EXPECT_GE(r.origin.x, box.origin.x - slack) << after;
    EXPECT_GE(r.origin.y, box.origin.y - slack) << after;
    EXPECT_LE(r.origin.x + r.size.width, box.origin.x + box.size.width + slack) << after;
    EXPECT_LE(r.origin.y + r.size.height, box.origin.y + box.size.height + slack) << after;
  };
  // A drag puts the view on the box: its lower left corner on the box's.
  fingers->drag({160, 240}, {300, 400}, 0.3, 10, 0.2);
  fingers->wait(2);
  EXPECT_NEAR(map->projectedBounds().origin.x, box.origin.x, 1e-6 * box.size.width);
  EXPECT_NEAR(map->projectedBounds().origin.y, box.origin.y, 1e-6 * box.size.width);
  // A pinch zooms in until the view fits the box, whichever way it goes.
  fingers->pinch({160, 240}, 200, 60, 0.5, 20);
  fingers->wait(2);
  inside("a pinch out");
  EXPECT_GT(map->zoom(), 8);
  fingers->drag({100, 100}, {20, 10}, 0.2, 8);
  fingers->wait(3);
  inside("a flick");
  // Bad constraints are refused with a log line.
  LogCapture log(false);
  // Corners the wrong way round, a box without size, and a value that is not a number. Each is
  // refused with its own log line, and the box set before stays in force.
  map->setProjectedConstraintsSouthWest(ne, sw);
  map->setProjectedConstraintsSouthWest(sw, sw);
  map->setConstraintsSouthWest({NAN, 8}, {61, 9});
  EXPECT_EQ(log.count("KMMapView: constraints"), 3u);
  EXPECT_EQ(map->constrainingProjectedBounds(), box);
}

// The file already constrains the map to its box. A new constraint that does not touch that box
// would leave nothing to show, so it is refused and the old one is kept.
TEST_F(MapViewTest, AConstraintOutsideTheSourcesIsRefused) {
  auto map = makeMap({0, 0, 320, 480}, rasterFile(), {65, 20}, 3, 25, 0);
  LogCapture log(false);
  const KMMercatorPoint sw = map->coordinateToProjectedPoint({-40, -60});
  const KMMercatorPoint ne = map->coordinateToProjectedPoint({-30, -50});
  const KMMercatorRect before = map->constrainingProjectedBounds();
  map->setProjectedConstraintsSouthWest(sw, ne);
  EXPECT_EQ(log.count("outside the tile sources' bounds"), 1u);
  EXPECT_EQ(map->constrainingProjectedBounds(), before);
}

TEST_F(MapViewTest, AResizeKeepsTheCentreAndResetsTheMinimumZoom) {
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {61.5, 8.5}, 8, 18, 0);
  // A minimum set by hand does not last through a resize: the new frame gives log2(1024 / 256) = 2
  // again. Code that needs a higher minimum has to set it after the layout.
  map->setMinZoom(5);
  const KMMercatorPoint center = map->centerProjectedPoint();
  map->setFrame({0, 0, 1024, 300});
  EXPECT_NEAR(map->centerProjectedPoint().x, center.x, 1e-3);
  EXPECT_NEAR(map->centerProjectedPoint().y, center.y, 1e-3);
  EXPECT_FLOAT_EQ(map->minZoom(), 2);
  EXPECT_EQ(map->mapScrollView()->frame(), (Rect{0, 0, 1024, 300}));
  // An empty frame and a huge one would upset sums that divide by the size or multiply with it.
  // They are passed through on the way back to the first size, and the centre must still be the
  // same.
  map->setFrame({0, 0, 0, 0});
  map->setFrame({0, 0, 1e9, 1e9});
  map->setFrame({0, 0, 320, 480});
  EXPECT_NEAR(map->centerProjectedPoint().x, center.x, 1e-3);
}

// Under a controller the controls are pinned in the controller's view instead of the map's, so
// that they keep clear of its bars.
TEST_F(MapViewTest, CompassLogoAndAttributionButtonArePinnedInTheControllersView) {
  auto controller = std::make_shared<ViewController>();
  window->setRootViewController(controller);
  // Made directly and not by the fixture's helper, so that the test itself puts the map under the
  // controller's view.
  auto map = KMMapView::create({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"));
  controller->view()->addSubview(map);
  map->setNeedsUpdateConstraints();
  window->layoutIfNeeded();
  controller->view()->layoutIfNeeded();
  EXPECT_EQ(map->viewController(), controller);
  EXPECT_EQ(map->viewControllerPresentingAttribution(), controller);
  ASSERT_NE(map->attributionButton(), nullptr);
  // Three controls with one pin across and one down each. The number is checked again after a
  // second update, because pins added twice would pile up at every layout.
  EXPECT_EQ(controller->view()->constraints().size(), 6u);
  // The space the bars take at the top and the bottom. It is added to the margins, so the compass
  // sits at top + 5 and the logo ends 4 points above the bottom guide.
  const double top = controller->topLayoutGuide()->length();
  const double bottom = controller->bottomLayoutGuide()->length();
  const Rect compass = map->compassContainer()->frame();
  EXPECT_EQ(compass.origin, (Point{320 - compass.width() - 5, top + 5}));
  const Rect logo = map->logoBug()->frame();
  EXPECT_EQ(logo.origin, (Point{8, 480 - bottom - 4 - logo.height()}));
  const Rect button = map->attributionButton()->frame();
  EXPECT_EQ(button.origin, (Point{320 - 8 - button.width(), 480 - bottom - 8 - button.height()}));
  // Updating again adds nothing; hiding the attribution takes the button away.
  map->updateConstraints();
  EXPECT_EQ(controller->view()->constraints().size(), 6u);
  // Takes effect at once, without another layout, and the controller that would present the page
  // is let go along with the button.
  map->setHideAttribution(true);
  EXPECT_EQ(map->attributionButton(), nullptr);
  EXPECT_EQ(map->viewControllerPresentingAttribution(), nullptr);
}

// --- Conversions

TEST_F(MapViewTest, PixelsAndProjectedPointsConvertBothWays) {
  // Each point goes to the other system and back. This proves that the two directions fit
  // together, not that either is right on its own; the tests with GDAL and cs2cs cover that.
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {61.5, 8.5}, 3, 18, 0);
  for (float zoom : {2.0f, 3.3f, 11.0f, 17.75f}) {
    map->setZoom(zoom);
    // Two corners of the view, a fractional point inside it, and one well outside, as conversions
    // are not limited to what is shown.
    for (Point q : {Point{0, 0}, Point{123.5, 77.25}, Point{320, 480}, Point{-50, 900}}) {
      SCOPED_TRACE(format("zoom %g at (%g, %g)", zoom, q.x, q.y));
      const KMMercatorPoint p = map->pixelToProjectedPoint(q);
      const Point back = map->projectedPointToPixel(p);
      EXPECT_NEAR(back.x, q.x, 1e-6);
      EXPECT_NEAR(back.y, q.y, 1e-6);
      const Coordinate c = map->pixelToCoordinate(q);
      const Point again = map->coordinateToPixel(c);
      EXPECT_NEAR(again.x, q.x, 1e-5);
      EXPECT_NEAR(again.y, q.y, 1e-5);
    }
    // Sizes have no position, so they are converted by the metres per pixel alone.
    const KMMercatorSize s = map->viewSizeToProjectedSize({10, 20});
    EXPECT_NEAR(map->projectedSizeToViewSize(s).height, 20, 1e-9);
    // This origin is the top left corner of the view, while the origin of projectedBounds is the
    // lower left. The two must not be exchanged.
    const KMMercatorPoint origin = map->projectedOrigin();
    const KMMercatorPoint topLeft = map->pixelToProjectedPoint({0, 0});
    EXPECT_NEAR(origin.x, topLeft.x, 1e-6);
    EXPECT_NEAR(origin.y, topLeft.y, 1e-6);
    EXPECT_NEAR(map->projectedViewSize().width, 320 * map->metersPerPixel(), 1e-6);
  }
}

TEST(MapViewTilesTest, CoordinatesNormalizeIntoTheGrid) {
  // Two names for the same meridian: 190 degrees east is 170 west.
  const Coordinate a = KMMapView::normalizeCoordinate({10, 190});
  const Coordinate b = KMMapView::normalizeCoordinate({10, -170});
  EXPECT_DOUBLE_EQ(a.latitude, b.latitude);
  EXPECT_NEAR(a.longitude, b.longitude, 1e-12);
  struct Case {
    Coordinate c;
    int zoom;
    KMTileAddress tile;
  };
  // Columns divide 360 degrees evenly: at zoom 10, (8.5 + 180) / 360 x 1024 = 536.2, so column
  // 536. The east edge would give one column too many, so 180 at zoom 3 is held to 7. The poles
  // lie infinitely far off in this projection and are held to the first and last row, 0 and 15 at
  // zoom 4. A coordinate that is not a number, or a negative zoom, gives the dummy address.
  const Case cases[] = {
      {{10, 10}, 1, {1, 0, 1}},
      {{61.5, 8.5}, 0, {0, 0, 0}},
      {{90, 180}, 0, {0, 0, 0}},
      {{-90, -180}, 0, {0, 0, 0}},
      {{0, 540}, 0, {0, 0, 0}},
      {{90, 0}, 4, {8, 0, 4}},
      {{-90, 0}, 4, {8, 15, 4}},
      {{0, 180}, 3, {7, 4, 3}},
      {{0, -190}, 3, {0, 4, 3}},
      {{61.5, 8.5}, 10, {536, 288, 10}},
      {{NAN, 0}, 3, KMTileAddressDummy()},
      {{0, 0}, -1, KMTileAddressDummy()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format("(%g, %g) at %d", c.c.latitude, c.c.longitude, c.zoom));
    EXPECT_EQ(KMMapView::tileWithCoordinate(c.c, c.zoom), c.tile);
  }
}

TEST_F(MapViewTest, TileCornersAgreeWithCs2cs) {
  // The shell answers 127 when it finds no such command; any other status means that the tool is
  // there. The empty input keeps it from waiting for coordinates.
  if (testsupport::runCommand("cs2cs 2>&1 </dev/null").second == 127)
    GTEST_SKIP() << "cs2cs (Debian package proj-bin) is not installed; run scripts/setup";
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {61.5, 8.5}, 3, 18, 0);
  const double half = 20037508.34, planet = 2 * half;
  for (KMTileAddress tile : {KMTileAddress{0, 0, 0}, KMTileAddress{16, 8, 5}, KMTileAddress{2143, 1138, 12}}) {
    SCOPED_TRACE(format("tile %d/%d/%d", int(tile.zoom), int(tile.x), int(tile.y)));
    const KMLatLonBox box = map->latitudeLongitudeBoundingBoxForTile(tile);
    // n is the number of tiles along one side of the world and t the side of one tile in metres.
    const double n = std::exp2(tile.zoom), t = planet / n;
    // Tile rows count from the top and projected y from the bottom, so the lower edge of row y
    // lies n - y - 1 tiles up. For row 8 at zoom 5 that is 32 - 8 - 1 = 23 tiles above the bottom
    // of the world.
    const double x0 = tile.x * t - half, y0 = (n - tile.y - 1) * t - half;
    auto [out, status] = testsupport::runCommand("cs2cs -f %.12f EPSG:3857 EPSG:4326",
                                                 format("%.17g %.17g\n%.17g %.17g\n", x0, y0, x0 + t, y0 + t));
    ASSERT_EQ(status, 0) << out;
    double lat1 = 0, lon1 = 0, lat2 = 0, lon2 = 0, z = 0;
    std::istringstream lines(out);
    // EPSG:4326 puts the latitude first, and the tool prints a height as a third value, which is
    // read into z and not used.
    lines >> lat1 >> lon1 >> z >> lat2 >> lon2 >> z;
    EXPECT_NEAR(box.southWest.latitude, lat1, 1e-9);
    EXPECT_NEAR(box.southWest.longitude, lon1, 1e-9);
    EXPECT_NEAR(box.northEast.latitude, lat2, 1e-9);
    EXPECT_NEAR(box.northEast.longitude, lon2, 1e-9);
  }
}

TEST_F(MapViewTest, BoundingBoxesAcrossTheAntimeridianAndAroundOnePoint) {
  // At zoom 8 the view is about 1.76 degrees wide, so with its centre at 179.99 its east edge lies
  // past 180 and comes back as a negative longitude.
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("base"), {-17, 179.99}, 8, 18, 0);
  const KMLatLonBox across = map->latitudeLongitudeBoundingBox();
  EXPECT_GT(across.southWest.longitude, across.northEast.longitude) << "the west edge has the larger longitude";
  EXPECT_LT(across.southWest.latitude, across.northEast.latitude);
  // The same map moved away from the edge, to show that west is smaller than east in the usual
  // case.
  map->setCenterCoordinate({61.5, 8.5});
  const KMLatLonBox normal = map->latitudeLongitudeBoundingBox();
  EXPECT_LT(normal.southWest.longitude, 8.5);
  EXPECT_GT(normal.northEast.longitude, 8.5);
  EXPECT_LT(normal.southWest.latitude, 61.5);
  EXPECT_GT(normal.northEast.latitude, 61.5);
  // A box around one point: twice the view's size (points taken as metres).
  const KMMercatorRect one = map->projectedRectFromLatitudeLongitudeBounds({{61.5, 8.5}, {61.5, 8.5}});
  // A box with no size gives no scale to work from, so the rectangle gets twice the view's 320 x
  // 480, with the point in its middle: hence the origin at p.x - 320.
  EXPECT_EQ(one.size, (KMMercatorSize{640, 960}));
  const KMMercatorPoint p = map->coordinateToProjectedPoint({61.5, 8.5});
  EXPECT_NEAR(one.origin.x, p.x - 320, 1e-6);
  // A large box is shown whole with the view's shape.
  const KMMercatorRect large = map->projectedRectFromLatitudeLongitudeBounds({{58, 4}, {71, 31}});
  EXPECT_NEAR(large.size.width / large.size.height, 320.0 / 480.0, 1e-9);
}

// --- Faults mended, bad input, memory and rotation

TEST_F(MapViewTest, WithoutSourcesTheMinimumZoomHasNoFloorAndZoomsAreKept) {
  // The floor of the zoom is worked out from the tile side, which is 0 once the last source has
  // gone. Dividing by it would make the floor infinite, and with it the zoom.
  auto source = std::make_shared<PaintedSource>("base");
  auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 7, 18, 0);
  map->removeTileSource(source);
  EXPECT_EQ(map->tileSourcesContainer()->tileSideLength(), 0u);
  // The resize makes the map work out its minimum anew while it has no tile side.
  map->setFrame({0, 0, 400, 300});
  EXPECT_TRUE(std::isfinite(map->minZoom()));
  EXPECT_FLOAT_EQ(map->minZoom(), 0);
  map->setZoom(9);
  EXPECT_FLOAT_EQ(map->zoom(), 9);
  map->addTileSource(source);
  // With the source back the floor returns, from the longer side of the new frame: log2(400 /
  // 256), about 0.64. The zoom of 9 lies above it and stays.
  EXPECT_FLOAT_EQ(map->minZoom(), std::log2(400.0f / 256));
  EXPECT_FLOAT_EQ(map->zoom(), 9);
}

// Four kinds of trouble: a source that throws while it draws, a map without size, a map that was
// never set up, and the lookup of the class by its name.
TEST_F(MapViewTest, BadInputNeitherCrashesNorDrawsSomethingWrong) {
  using namespace tiles;
  auto source = std::make_shared<PaintedSource>("throwing");
  auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 6, 18, 0);
  // Set after the map is made, so that the exception comes from the drawing below. It must not
  // leave drawLayer: the square stays transparent, and one log line tells of it.
  source->throws = true;
  {
    LogCapture log(false);
    auto square = drawSquare(*map->tiledLayerViews().at(0), 6, 33, 18);
    EXPECT_EQ(pixel(*square, 32, 32)[3], 0);
    EXPECT_EQ(log.count("could not be drawn"), 1u);
  }
  source->throws = false;
  // A view without size has no shape, and dividing its width by its height would give no number.
  // The camera still has to take new values and give finite ones back.
  auto empty = makeMap({0, 0, 0, 0}, std::make_shared<PaintedSource>("empty"), {60, 10}, 6, 18, 0);
  ASSERT_NE(empty, nullptr);
  empty->setZoom(8);
  empty->setCenterCoordinate({61, 9});
  EXPECT_TRUE(std::isfinite(empty->centerProjectedPoint().x));
  const KMMercatorRect r = empty->projectedRectFromLatitudeLongitudeBounds({{60, 9}, {62, 11}});
  EXPECT_TRUE(std::isfinite(r.size.width));
  // A view made as a storyboard makes it, with no source at all, answers without a map.
  auto bare = std::make_shared<KMMapView>(Rect(0, 0, 100, 100));
  // There is no scroll view to act on, so the three calls do nothing and the bounds come back as
  // an empty rectangle.
  bare->setZoom(3);
  bare->setCenterCoordinate({1, 2});
  bare->zoomByFactor(2, {1, 1}, true);
  EXPECT_EQ(bare->projectedBounds(), KMMercatorRect{});
  EXPECT_EQ(bare->description(), "MapView at {0,0}-{100x100}");
  // The class is known by name, for the application's start-up.
  const ClassInfo* info = ClassRegistry::lookup("KMMapView");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isSubclassOf(View::staticClassInfo()));
}

TEST_F(MapEventsTest, ZoomsThatDoNotHappenOpenNoBurst) {
  const Rect b = map->bounds();
  // A factor of 1 and the zoom already shown change nothing. A burst opened for either would have
  // no animation to close it, so it would stay open or show up as an extra pair of events.
  map->zoomByFactor(1, {b.width() / 2, b.height() / 2}, true);
  map->setZoom(map->zoom());
  // The one real zoom, from 8 to 9. Its single pair of events is all that may have been reported.
  map->zoomByFactor(2, {b.width() / 2, b.height() / 2}, true);
  fingers->wait(1);
  ASSERT_TRUE(heard("zoom", 2));
  EXPECT_EQ(delegate->only("zoom"), (Events{"before zoom code", "after zoom code"}));
  EXPECT_FLOAT_EQ(map->zoom(), 9);
}

TEST_F(MapViewTest, MemoryWarningsReachTheSourcesAndRotationAtTheMinimumStaysThere) {
  auto source = std::make_shared<PaintedSource>("base");
  auto map = makeMap({0, 0, 320, 480}, source, {60, 10}, 6, 18, 0);
  // The warning goes to the application, and from there it has to reach each source on the map
  // once, not once per layer or per listener.
  Application::sharedApplication()->didReceiveMemoryWarning();
  EXPECT_EQ(source->memoryWarnings, 1);
  // A little above the minimum, close enough to count as being at it. After the rotation the map
  // has to sit on the minimum itself, not 0.05 above it.
  map->setZoom(map->minZoom() + 0.05f);
  Application::sharedApplication()->setStatusBarOrientation(InterfaceOrientation::LandscapeLeft);
  fingers->wait(1);
  EXPECT_NEAR(map->zoom(), map->minZoom(), 1e-4);
  // The application object is shared by the whole process, so the orientation is put back for the
  // tests that follow, and the wait lets that rotation finish as well.
  Application::sharedApplication()->setStatusBarOrientation(InterfaceOrientation::Portrait);
  fingers->wait(1);
}

}  // namespace
