// Pictures of the whole map view with its annotations, at screen scale 2:
// clustered markers, trails, a polygon with a hole, a circle, a labelled
// marker and a great circle over the antimeridian.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "map/KMCircleAnnotation.h"
#include "map/KMCoordinateGridSource.h"
#include "map/KMGreatCircleAnnotation.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMarker.h"
#include "map/KMShapeAnnotations.h"
#include "map/tests/MapTestSupport.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/graphics/Text.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

using platform::Color;
using platform::GraphicsContext;

// The ellipse is inset by 1 point because half of the 1.5-point rim, 0.75, lies outside it;
// without the inset the image's edge would cut the rim.
platform::ImagePtr disk(double side, Color fill) {
  return GraphicsContext::imageWithDrawing({side, side}, false, 2, [&](GraphicsContext& c) {
    c.setFillColor(fill);
    c.fillEllipseInRect({1, 1, side - 2, side - 2});
    c.setStrokeColor(Color{1, 1, 1, 1});
    c.setLineWidth(1.5);
    c.strokeEllipseInRect({1, 1, side - 2, side - 2});
  });
}

/// Small teal dots for markers; orange disks with their count for clusters.
class PictureDelegate : public KMMapViewDelegate {
 public:
  bool implements(Callback c) const override { return c == Callback::LayerForAnnotation; }
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView&, const AnnotationPtr& a) override {
    if (!a->isClusterAnnotation()) return std::make_shared<KMMarker>(dot);
    auto marker = std::make_shared<KMMarker>(cluster);
    const std::string title = a->title().value_or("");
    const platform::Font font = platform::Font::boldSystemFont(12);
    const platform::Size size = platform::sizeWithFont(title, font);
    // The 15s are half the side of the cluster disk, so they must change with its 30. The text is
    // centred on them and then moved 2 points left and up: a title measuring 14 by 14 is placed at
    // (6, 6).
    marker->changeLabelUsingText(title, {15 - size.width / 2 - 2, 15 - size.height / 2 - 2}, font, Color::white(),
                                 Color::clear());
    return marker;
  }
  // Drawn once for each delegate and handed to every marker of its kind, always at scale 2
  // whatever the screen's scale is at that time.
  platform::ImagePtr dot = disk(12, Color{0.05f, 0.55f, 0.55f, 1});
  platform::ImagePtr cluster = disk(30, Color{0.95f, 0.5f, 0.1f, 1});
};

// Its pictures are compared in pixels, so the scale of 2 set here, the height given to gridMap and
// the height given to looksLike must agree.
class AnnotationGoldenTest : public maptest::MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    platform::Screen::mainScreen().setScale(2);
  }
  /// Bergen over the fixture tile file with the coordinate grid on top.
  std::shared_ptr<KMMapView> gridMap(platform::Coordinate center, float zoom, double height = 240) {
    auto map = makeMap({0, 0, 320, height}, rasterFile(), center, zoom, 18, 0);
    if (!map) return nullptr;
    map->addTileSource(std::make_shared<KMCoordinateGridSource>());
    map->setZoom(zoom);  // beyond the first source's deepest zoom
    // Set again after the zoom, so that the picture is centred here whatever the zoom change did
    // to the centre.
    map->setCenterCoordinate(center);
    map->setDelegate(delegate);
    return map;
  }
  ::testing::AssertionResult looksLike(const std::string& name, double height = 240) {
    platform::Transaction::flush();
    // The crop is in pixels: a view of 320 by 240 points gives 640 by 480, one 480 points high
    // gives 640 by 960.
    return testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 640, 2 * height}),
                                      "tests/golden/" + name + ".png");
  }

  std::shared_ptr<PictureDelegate> delegate = std::make_shared<PictureDelegate>();
};

TEST_F(AnnotationGoldenTest, FiveHundredMarkersClusteredAtThreeZooms) {
  auto map = gridMap({60.39, 5.32}, 6, 480);
  ASSERT_NE(map, nullptr);
  // Invented places around Bergen: thick in the middle, thinning outwards.
  // (Nodes one to two cluster sizes wide cluster whatever two or more they
  // hold, so at every zoom the crowded middle is a cluster.)
  std::mt19937 random(2026);
  // The seed fixes the generator's numbers, but the standard leaves the distribution's algorithm
  // to the library, so another standard library may scatter the markers differently and miss the
  // golden pictures.
  std::uniform_real_distribution<double> unit(-1, 1);
  std::vector<KMAnnotation::Ptr> markers;
  for (int i = 0; i < 500; ++i) {
    const double spread = i < 150 ? 0.02 : 1.0;
    // The sum of two draws lies in [-2, 2] and favours the middle. The first 150 places stay
    // within 0.02° of latitude and 0.04° of longitude, the others within 1° and 2°. Latitude is
    // halved because a degree of longitude is about half as long at 60°N. The braces make the
    // latitude's draws come before the longitude's; a call in parentheses would not promise that
    // order.
    const platform::Coordinate c{60.39 + spread * 0.5 * (unit(random) + unit(random)),
                                 5.32 + spread * (unit(random) + unit(random))};
    markers.push_back(KMAnnotation::annotationWithMapView(map, c, "sted " + std::to_string(i)));
  }
  // Four cabins near the corners of the view at zoom 12, apart from the rest.
  map->setZoom(12);
  map->setCenterCoordinate({60.39, 5.32});
  // Pixels are turned into coordinates with the camera as it stands, so the zoom and centre above
  // must be set first.
  for (const platform::Point p : {platform::Point{30, 30}, {290, 40}, {20, 450}, {300, 440}})
    markers.push_back(KMAnnotation::annotationWithMapView(map, map->pixelToCoordinate(p), "hytte"));
  map->setClusteringEnabled(true);
  map->addAnnotations(markers);
  for (float zoom : {6.0f, 9.0f, 12.0f}) {
    map->setZoom(zoom);
    map->setCenterCoordinate({60.39, 5.32});
    map->correctPositionOfAllAnnotations();
    EXPECT_TRUE(looksLike("annotations-clusters-z" + std::to_string(int(zoom)), 480));
  }
}

TEST_F(AnnotationGoldenTest, ATrailAcrossTheViewAndScrolledHalfOut) {
  auto map = gridMap({60.39, 5.32}, 12);
  ASSERT_NE(map, nullptr);
  std::vector<platform::Coordinate> points;
  for (int i = 0; i <= 40; ++i) {
    const double t = i / 40.0;
    // x runs from -400 to 700 and y stays between 40 and 200, so both ends lie outside the
    // 320-point view while the line between them crosses it.
    points.push_back(map->pixelToCoordinate({-400 + 1100 * t, 120 + 80 * std::sin(t * 9)}));
  }
  auto trail = std::make_shared<KMPolylineAnnotation>(map, points);
  map->addAnnotation(trail);
  trail->setLineColor(Color{0.85f, 0.1f, 0.1f, 1});
  trail->setLineWidth(4);
  EXPECT_TRUE(looksLike("annotations-trail"));
  // The content moves 500 points to the left: the trail's right end goes from x = 700 to 200,
  // leaving the rest of the view without a trail.
  map->moveBy({500, 0});
  map->correctPositionOfAllAnnotations();
  EXPECT_TRUE(looksLike("annotations-trail-half-out"));
}

TEST_F(AnnotationGoldenTest, APolygonWithAHoleACircleAndALabelledMarker) {
  auto map = gridMap({60.39, 5.32}, 13);
  ASSERT_NE(map, nullptr);
  const auto c = [&](double x, double y) { return map->pixelToCoordinate({x, y}); };
  // The hole lies wholly inside the outer ring. It reaches the map only through the polygon and is
  // not added as an annotation itself.
  auto hole = std::make_shared<KMPolygonAnnotation>(
      map, std::vector<platform::Coordinate>{c(70, 80), c(110, 80), c(110, 150), c(70, 150)});
  auto polygon = std::make_shared<KMPolygonAnnotation>(
      map, std::vector<platform::Coordinate>{c(30, 40), c(150, 50), c(140, 200), c(40, 190)},
      std::vector<KMPolygonAnnotation::Ptr>{hole});
  map->addAnnotation(polygon);
  polygon->setLineColor(Color{0, 0, 0.6f, 1});
  EXPECT_TRUE(looksLike("annotations-polygon-hole"));
  // Taken away so that the next picture holds only the circle and the labelled marker.
  map->removeAnnotation(polygon);

  // 100 m at 60°N, at 10 m a pixel: 20 points across the radius.
  map->setZoom(static_cast<float>(std::log2(40075016.68557849 / 256 / 10)));
  // The 10 m a pixel hold at the equator. Mercator stretches by 1 / cos 60° = 2 here, so a point
  // covers 5 m of ground and 100 m take 20 points. At the latitude of the other tests the radius
  // would differ slightly.
  map->setCenterCoordinate({60, 5.32});
  auto circle = std::make_shared<KMCircleAnnotation>(map, platform::Coordinate{60, 5.32}, 100);
  map->addAnnotation(circle);
  auto pin = std::make_shared<KMMarker>(disk(40, Color{0.2f, 0.3f, 0.8f, 1}));
  // Converted only after the new zoom and centre are in place. The spot is 80 points right of and
  // 50 below the circle's centre at (160, 120), well clear of its 20-point radius.
  auto labelled = KMAnnotation::annotationWithMapView(map, map->pixelToCoordinate({240, 170}), "Ulriken");
  labelled->setLayer(pin);
  pin->changeLabelUsingText("Ulriken");
  map->addAnnotation(labelled);
  EXPECT_TRUE(looksLike("annotations-circle-and-label"));
}

TEST_F(AnnotationGoldenTest, AGreatCircleOverTheAntimeridianInTwoPieces) {
  testsupport::HTTPTestServer server;
  // Zoom 2 has 4 by 4 tiles. All 16 get the same flat colour, so only the arc stands out in the
  // picture.
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y)
      server.route(platform::format("/tiles/2/%d/%d.png", x, y),
                   maptest::pngResponse(maptest::tilePNG(Color{0.55f, 0.7f, 0.85f, 1}, 256)));
  auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "plain");
  source->setCacheable(false);
  source->setMinZoom(2);
  // The whole width of the world at zoom 2, both ends in view.
  window->setFrame({0, 0, 1024, 200});
  auto map = makeMap({0, 0, 1024, 200}, source, {0, 0}, 2, 18, 0);
  ASSERT_NE(map, nullptr);
  // The short way between the ends is 10° over the antimeridian, not 350° over Greenwich. With
  // 1024 points for 360°, the ends stand near x = 14 and x = 1010, so each piece is a short stroke
  // at one edge of the view.
  auto arc =
      std::make_shared<KMGreatCircleAnnotation>(map, platform::Coordinate{0, -175}, platform::Coordinate{0, 175});
  map->addAnnotation(arc);
  arc->setLineColor(Color{1, 0.9f, 0, 1});
  arc->setLineWidth(3);
  platform::Transaction::flush();
  // Compared directly because looksLike crops to 640 pixels in width; this view of 1024 by 200
  // points needs 2048 by 400.
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot()->imageByCropping({0, 0, 2048, 400}),
                                         "tests/golden/annotations-great-circle.png"));
}

}  // namespace
