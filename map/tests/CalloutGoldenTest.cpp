// Pictures of the whole map view over the fixture tile file with a callout
// open over a marker, at screen scale 2: the flat callout with a title, a
// subtitle, accessories, highlighted, opening below a marker near the top
// edge and scrolled into view; the classic callout; and the map's own
// snapshot against the window's.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "map/KMAnnotation.h"
#include "map/KMMarker.h"
#include "map/callout/CVCalloutView.h"
#include "map/callout/CVClassicCalloutView.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/ImageView.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

using platform::Color;
using platform::GraphicsContext;
using platform::Point;
using platform::Rect;

// A filled disc with a white rim. The rim is 2 points wide and centred on the disc's edge, so it
// reaches 1 point further out and still fits in the 24-point square.
platform::ImagePtr pin(Color fill) {
  return GraphicsContext::imageWithDrawing({24, 24}, false, 2, [&](GraphicsContext& c) {
    c.setFillColor(fill);
    c.fillEllipseInRect({2, 2, 20, 20});
    c.setStrokeColor(Color::white());
    c.setLineWidth(2);
    c.strokeEllipseInRect({2, 2, 20, 20});
  });
}

/// Red pins that can show a callout; accessories for annotations of type "accessories".
class PinDelegate : public KMMapViewDelegate {
 public:
  // True for the one callback this class overrides, false for the others.
  bool implements(Callback c) const override { return c == Callback::LayerForAnnotation; }
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    // A new marker is made on each call, so annotations never share a layer.
    auto marker = std::make_shared<KMMarker>(pin(Color{0.85F, 0.15F, 0.1F, 1}));
    marker->setCanShowCallout(true);
    if (a->annotationType() == std::string("accessories")) {
      auto photo = std::make_shared<platform::ImageView>(
          Rect(0, 0, 32, 32), GraphicsContext::imageWithDrawing({32, 32}, true, 2, [](GraphicsContext& c) {
            c.setFillColor(Color{0.35F, 0.55F, 0.8F, 1});
            c.fillRect({0, 0, 32, 32});
            c.setFillColor(Color{0.25F, 0.45F, 0.2F, 1});
            // A ridge with peaks at (12, 12) and (32, 14) and a dip at (22, 24), closed along the
            // bottom edge.
            c.moveToPoint({0, 32});
            c.addLineToPoint({12, 12});
            c.addLineToPoint({22, 24});
            c.addLineToPoint({32, 14});
            c.addLineToPoint({32, 32});
            c.fillPath();
          }));
      marker->setLeftCalloutAccessoryView(photo);
      // Decided when the marker is made, so a test that wants the classic button sets the version
      // before it places its annotation.
      const bool classic = platform::foundationVersionNumber() <= 993;
      marker->setRightCalloutAccessoryView(
          platform::Button::buttonWithType(classic ? platform::ButtonType::InfoLight : platform::ButtonType::InfoDark));
    }
    return marker;
  }
};

// Holds a 320 by 240 point map in the test window. At screen scale 2 that is the 640 by 480 pixels
// cropped from each window snapshot.
class CalloutGoldenTest : public maptest::MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    // Set before the map is made, so that everything in it is drawn for this scale.
    platform::Screen::mainScreen().setScale(2);
    // The fixture's test picture fills the view at its deepest zoom.
    map = makeMap({0, 0, 320, 240}, rasterFile(), {64, 15}, 4);
    // A fatal failure in SetUp keeps the test body from running, so the tests use the map without
    // checking it.
    ASSERT_NE(map, nullptr);
    map->setDelegate(delegate);
  }
  void TearDown() override {
    // The version number is shared by the whole process and ClassicLook lowers it; left at 993,
    // later tests would get the classic look.
    platform::setFoundationVersionNumber(1047.25);
    MapViewTest::TearDown();
  }

  // Adds an annotation at a point of the view. The point becomes a coordinate through the map's
  // present position, so it holds only until the map scrolls. A null subtitle or type is left
  // unset.
  KMAnnotation::Ptr place(Point p, const char* title, const char* subtitle = nullptr, const char* type = nullptr) {
    auto a = KMAnnotation::annotationWithMapView(map, map->pixelToCoordinate(p), title);
    if (subtitle) a->setSubtitle(std::string(subtitle));
    if (type) a->setAnnotationType(std::string(type));
    map->addAnnotation(a);
    map->correctPositionOfAllAnnotations();
    return a;
  }
  /// Lets the animations and the tiles finish.
  void settle(double seconds = 1) {
    // The order matters: changes are committed before the clock jumps, so that their animations
    // can run out, and what finished tiles leave on the main queue runs before the last flush
    // shows it.
    platform::Transaction::flush();
    platform::TouchInjector::settle();
    clock->advance(seconds);
    platform::TouchInjector::settle();
    for (const auto& v : map->tiledLayerViews()) v->tiledLayer()->waitForPendingTiles(std::chrono::seconds(10));
    settleMain();
    platform::Transaction::flush();
  }
  ::testing::AssertionResult looksLike(const std::string& name) {
    // Settles by itself, so callers may compare straight after a change.
    settle();
    return testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 640, 480}),
                                      "tests/golden/" + name + ".png");
  }

  std::shared_ptr<KMMapView> map;
  std::shared_ptr<PinDelegate> delegate = std::make_shared<PinDelegate>();
};

TEST_F(CalloutGoldenTest, FlatCallouts) {
  struct Case {
    std::string name;
    const char* title;
    const char* subtitle;
    const char* type;
    bool highlighted;
  };
  // The highlighted case repeats the subtitle case's texts, so the two pictures differ only by the
  // highlight.
  const Case cases[] = {
      {"callout-map-title", "Fløyen", nullptr, nullptr, false},
      {"callout-map-subtitle", "Fløyen", "Utsiktspunkt, 320 m", nullptr, false},
      {"callout-map-accessories", "Ulriken", "Fjelltopp, 643 m", "accessories", false},
      {"callout-map-highlighted", "Fløyen", "Utsiktspunkt, 320 m", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Centred across the map and below its middle, which leaves room for the callout above the
    // marker. Each round removes its annotation again, as one map serves all cases.
    auto a = place({160, 150}, c.title, c.subtitle, c.type);
    map->selectAnnotation(a, true);
    auto callout = std::dynamic_pointer_cast<CVCalloutView>(map->currentCallout());
    ASSERT_NE(callout, nullptr);
    // The cast above could succeed for a classic callout too, so that kind is ruled out here.
    EXPECT_EQ(std::dynamic_pointer_cast<CVClassicCalloutView>(callout), nullptr);
    if (c.highlighted) callout->backgroundView()->setHighlighted(true);
    EXPECT_TRUE(looksLike(c.name));
    map->removeAnnotation(a);
  }
}

TEST_F(CalloutGoldenTest, NearTheTopEdge) {
  // Opened below the marker when it may point either way.
  auto a = place({90, 30}, "Sandviksfjellet", "Fjelltopp, 417 m");
  // Made by hand because the map's own callout, tried further down, points only one way.
  auto callout = std::make_shared<CVCalloutView>();
  callout->setTitle(a->title());
  callout->setSubtitle(a->subtitle());
  callout->setPermittedArrowDirection(kCVCalloutArrowDirectionAny);
  const auto layer = a->currentLayer();
  // The rectangle is the marker's own bounds, so the marker's layer goes along to say where they
  // are measured.
  callout->presentCalloutFromRect(layer->bounds(), layer, map->layer(), false);
  EXPECT_TRUE(looksLike("callout-map-arrow-up"));
  EXPECT_EQ(callout->currentArrowDirection(), unsigned(kCVCalloutArrowDirectionUp));
  // Closed without animation, so that it is out of the way before the map opens its own callout.
  callout->dismissCalloutAnimated(false);

  // The map view's callout points down: the map scrolls it into view.
  const Point before = map->coordinateToPixel(a->coordinate());
  map->selectAnnotation(a, true);
  EXPECT_TRUE(looksLike("callout-map-scrolled"));
  const Point after = map->coordinateToPixel(a->coordinate());
  // Pixels count downwards, so a larger y means the map moved down and made room above the marker.
  EXPECT_GT(after.y, before.y);
  ASSERT_NE(map->currentCallout(), nullptr);
  // Measured in the map view's coordinates: the callout's top must stay at least 10 points below
  // the map's.
  EXPECT_GE(map->currentCallout()->convertRectToView(map->currentCallout()->bounds(), map.get()).minY(), 10);
}

TEST_F(CalloutGoldenTest, ClassicLook) {
  // Comes before the annotation is placed and selected, as the accessory button depends on it.
  platform::setFoundationVersionNumber(993);
  auto a = place({160, 150}, "Fløyen", "Utsiktspunkt, 320 m", "accessories");
  map->selectAnnotation(a, true);
  ASSERT_NE(std::dynamic_pointer_cast<CVClassicCalloutView>(map->currentCallout()), nullptr);
  EXPECT_TRUE(looksLike("callout-map-classic"));
}

TEST_F(CalloutGoldenTest, TheMapsSnapshotIsWhatTheWindowShows) {
  auto a = place({160, 150}, "Fløyen");
  map->selectAnnotation(a, false);
  settle();
  // The reference picture for all three comparisons, taken before any map snapshot could disturb
  // the screen.
  auto window_ = window->snapshot()->imageByCropping({0, 0, 640, 480});
  auto own = map->takeSnapshot();
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->scale(), 2);
  const auto difference = testsupport::compareImages(*own, *window_, 2);
  EXPECT_TRUE(difference.sameSize);
  EXPECT_EQ(difference.differingPixels, 0U) << "largest channel difference " << difference.largestChannelDifference;

  // Without the overlay: the marker and callout are gone from the picture,
  // and back on the screen afterwards.
  auto bare = map->takeSnapshotAndIncludeOverlay(false);
  ASSERT_NE(bare, nullptr);
  // The marker's disc with its rim is 22 pixels in radius and covers about 1500 pixels on its own,
  // so losing it and the callout changes well over 1000.
  EXPECT_GT(testsupport::compareImages(*bare, *window_, 2).differingPixels, 1000U);
  settle();
  EXPECT_EQ(
      testsupport::compareImages(*window->snapshot()->imageByCropping({0, 0, 640, 480}), *window_, 2).differingPixels,
      0U);
}

}  // namespace
