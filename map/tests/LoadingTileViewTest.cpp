// The loading pattern behind the map's tiles: its middle-third offsets, its
// hiding during pinches, and how it follows the map.

#include <gtest/gtest.h>

#include "map/KMLoadingTileView.h"
#include "map/tests/MapViewTestSupport.h"
#include "testsupport/graphics/ImageComparison.h"

using maptest::MapViewTest;
using maptest::PaintedSource;
using platform::Point;
using platform::Rect;

namespace {

using LoadingTileViewTest = MapViewTest;

TEST_F(LoadingTileViewTest, OffsetsStayInTheMiddleThird) {
  // The content is three times the view in both directions, 3 * 320 = 960 by 3 * 480 = 1440. The
  // middle third therefore runs from 320 to 640 across and from 480 to 960 down, and the view
  // starts at its upper left corner.
  auto view = KMLoadingTileView::create({0, 0, 320, 480});
  EXPECT_EQ(view->contentSize(), (platform::Size{960, 1440}));
  EXPECT_EQ(view->contentView()->frame(), (Rect{0, 0, 960, 1440}));
  EXPECT_EQ(view->contentView()->superview(), view);
  EXPECT_EQ(view->contentOffset(), (Point{320, 480}));
  EXPECT_FALSE(view->isUserInteractionEnabled());
  // The axes are treated separately. A value past one edge goes to the opposite edge, however far
  // out it is: 700 is beyond 640 and becomes 320, 200 is below 320 and becomes 640. The edges
  // themselves are kept, so 640 stays while 641 becomes 320.
  struct Case {
    Point asked, kept;
  } cases[] = {
      {{700, 700}, {320, 700}},  {{200, 700}, {640, 700}}, {{500, 700}, {500, 700}},
      {{320, 480}, {320, 480}},  {{640, 960}, {640, 960}}, {{641, 961}, {320, 480}},
      {{500, 1000}, {500, 480}}, {{500, 300}, {500, 960}}, {{-1e9, 1e9}, {640, 480}},
  };
  for (const auto& c : cases) {
    view->setContentOffset(c.asked);
    EXPECT_EQ(view->contentOffset(), c.kept) << c.asked.x << ", " << c.asked.y;
  }
}

TEST_F(LoadingTileViewTest, APinchHidesThePatternAndItsEndRecentresIt) {
  auto view = KMLoadingTileView::create({0, 0, 64, 64});
  window->addSubview(view);
  const platform::Color pattern = view->contentView()->backgroundColor();
  EXPECT_EQ(pattern.space, platform::Color::Space::Pattern);
  ASSERT_NE(pattern.patternImage, nullptr);
  EXPECT_EQ(pattern.patternImage->size(), (platform::Size{32, 32}));
  const platform::Rect shown{0, 0, 64, 64};
  // Taken before zooming begins, for comparison with the same area once the pattern is hidden.
  auto patterned = window->snapshot()->imageByCropping(shown);
  view->setMapZooming(true);
  EXPECT_TRUE(view->mapZooming());
  EXPECT_EQ(view->contentView()->backgroundColor(), platform::Color::clear());
  auto plain = window->snapshot()->imageByCropping(shown);
  EXPECT_GT(testsupport::compareImages(*patterned, *plain, 0).differingPixels, 64u);
  // Offset and frame both change during the pinch. Its end works from the new frame: 100 by 50
  // gives a content of 300 by 150 and the offset {100, 50}, not the one set here.
  view->setContentOffset({70, 100});
  view->setFrame({0, 0, 100, 50});
  view->setMapZooming(false);
  EXPECT_FALSE(view->mapZooming());
  EXPECT_EQ(view->contentView()->backgroundColor().space, platform::Color::Space::Pattern);
  EXPECT_EQ(view->contentSize(), (platform::Size{300, 150}));
  EXPECT_EQ(view->contentOffset(), (Point{100, 50}));
}

TEST_F(LoadingTileViewTest, ThePatternShowsBehindUndrawnTilesAndMovesWithTheMap) {
  // Tiles drawn only in their upper left quarter: the pattern shows elsewhere.
  auto source = std::make_shared<PaintedSource>("quarters");
  source->paint = [](platform::GraphicsContext& c, KMTileAddress) {
    c.setFillColor(platform::Color{0.3f, 0.5f, 0.7f, 1});
    c.fillRect({0, 0, 128, 128});
  };
  auto map = makeMap({0, 0, 320, 240}, source, {0, 0}, 2, 18, 0);
  ASSERT_NE(map, nullptr);
  auto loading = std::dynamic_pointer_cast<KMLoadingTileView>(map->loadingTileView());
  ASSERT_NE(loading, nullptr);
  EXPECT_EQ(map->backgroundView(), loading);
  // The first subview is drawn first, so the pattern lies behind the tiles.
  EXPECT_EQ(map->subviews().front(), loading);
  EXPECT_EQ(loading->frame(), (Rect{0, 0, 320, 240}));
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 320, 240}),
                                         "tests/golden/loading-pattern.png"));
  const Point before = loading->contentOffset();
  map->moveBy({-5, 3});
  // The offset follows the move exactly only while it stays in the middle third, here 320 to 640
  // by 240 to 480. A longer move could jump to the opposite edge.
  EXPECT_EQ(loading->contentOffset(), (Point{before.x - 5, before.y + 3}));
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 320, 240}),
                                         "tests/golden/loading-pattern-moved.png"));
  // A pinch hides the pattern until it ends.
  map->scrollViewWillBeginZooming(*map->mapScrollView(), nullptr);
  EXPECT_TRUE(loading->mapZooming());
  map->scrollViewDidEndZooming(*map->mapScrollView(), nullptr, map->mapScrollView()->zoomScale());
  EXPECT_FALSE(loading->mapZooming());
  EXPECT_EQ(loading->contentOffset(), (Point{320, 240}));
  // A background of the caller's replaces it.
  map->setBackgroundView(std::make_shared<platform::View>());
  EXPECT_EQ(map->loadingTileView(), nullptr);
}

}  // namespace
