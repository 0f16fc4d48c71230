// Composing a map frame with the layer tree against the same drawing written
// straight in cairo, in one run. The frame is 1024 x 768 points at scale 1:
//   - 48 tiles: four tiled layers (an opaque base map and three translucent
//     overlays) of 256-pixel tiles, 12 in view each, drawn before timing;
//   - 200 marker layers: a 24 x 32 pin image anchored at its bottom centre;
//   - 5 shape layers: three trails of 240 points (two dashed), an accuracy
//     circle (filled and stroked) and a filled area with a hole.
// The cairo peer holds its images as surfaces made once and paints the same
// images, rectangles and paths with the same settings.
//
// A frame in which only a spinner turned a step (the status bar's, while a
// request waits) over that map: the window's frame (Window::renderFrame on
// the media clock, a step each time) against cairo repainting the spinner's
// square alone: the tiles under it and the turned spokes.
// Run on a Release build with
//   bench_layers --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Layer.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/ShapeLayer.h"
#include "platform/layers/TiledLayer.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/Clock.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"

using namespace platform;

namespace {

// Times one drawing made twice, through a layer tree and with direct cairo calls, and does the
// same for a frame in which a spinner turns. Both sides read one Scene, built on first use by
// scene(): Tree turns it into layers, while the cairo loops wrap its images as surfaces and replay
// its paths. Set-up and teardown stay outside the timed loops. The frame holds 4 x 3 tiles of 256,
// a layout that tileOrigin, TileSource and the literal sizes of the cairo targets also rely on, so
// they change together.
constexpr Size kFrame{1024, 768};

// A base-map tile (opaque: ground, a lake, contours) or an overlay tile
// (translucent trail lines only).
ImagePtr drawTile(int seed, bool opaque) {
  return GraphicsContext::imageWithDrawing({256, 256}, opaque, 1, [&](GraphicsContext& c) {
    if (opaque) {
      c.setFillColor(Color{0.9f, 0.93f, 0.85f, 1});
      c.fillRect({0, 0, 256, 256});
      c.setFillColor(Color{0.55f, 0.75f, 0.95f, 1});
      // The seed moves the lake in five steps: seed 7 gives 7 % 5 * 20 = 40, so x is 70. The
      // furthest is x 110, which with a width of 90 still ends inside the tile.
      c.fillEllipseInRect({30.0 + seed % 5 * 20, 150, 90, 60});
      c.setStrokeColor(Color{0.7f, 0.55f, 0.35f, 0.6f});
      c.setLineWidth(1);
      // Every ring keeps its centre at (128, 90), because the origin moves back by half of what
      // the size grows: r = 5 gives origin (18, 20) and size 220 x 140.
      for (int r = 1; r <= 5; ++r) c.strokeEllipseInRect({128.0 - 22 * r, 90.0 - 14 * r, 44.0 * r, 28.0 * r});
      // Leaving here keeps the trail lines off the base map. An overlay gets no background fill,
      // so the layers below show between its lines.
      return;
    }
    c.setStrokeColor(Color{0.85f, 0.1f, 0.2f, 0.75f});
    c.setLineWidth(3);
    for (int i = 0; i < 3; ++i) {
      c.moveToPoint({0, 40.0 + 80 * i + seed % 17});
      c.addQuadCurveToPoint({256, 60.0 + 70 * i}, {128, 10.0 + 90 * i});
    }
    c.strokePath();
  });
}

ImagePtr drawPin() {
  return GraphicsContext::imageWithDrawing({24, 32}, false, 1, [](GraphicsContext& c) {
    c.setFillColor(Color{0.85f, 0.2f, 0.15f, 1});
    c.moveToPoint({12, 32});
    c.addCurveToPoint({2, 12}, {8, 24}, {2, 18});
    // acos(-1) is pi, so the arc begins at (2, 12), where the curve before it ended, and stops at
    // (22, 12), from which the next curve returns to the tip at (12, 32).
    c.addArc({12, 12}, 10, std::acos(-1.0), 0, true);
    c.addCurveToPoint({12, 32}, {22, 18}, {16, 24});
    c.fillPath();
    c.setFillColor(Color::white());
    c.fillEllipseInRect({7, 7, 10, 10});
  });
}

// The picture's content, shared by both sides.
struct Scene {
  std::vector<ImagePtr> tiles;  // 4 x 12, base map first
  ImagePtr pin = drawPin();
  std::vector<Point> markers;  // bottom centres
  struct Shape {
    Path path;
    std::optional<Color> fill;
    FillRule rule = FillRule::NonZero;
    std::optional<Color> stroke;
    double width = 0;
    std::vector<double> dash;
  };
  std::vector<Shape> shapes;

  Scene() {
    // The seed equals the tile's index in the vector, 12 * layer + i, which TileSource computes
    // again to find the image.
    for (int layer = 0; layer < 4; ++layer)
      for (int i = 0; i < 12; ++i) tiles.push_back(drawTile(i + 12 * layer, layer == 0));
    // The factors 97 and 61 share no divisor with 980 and 720, so the 200 points scatter without
    // repeating an x or a y. Marker 11 lands at (20 + 1067 % 980, 40 + 671) = (107, 711). The
    // ranges, x 20 to 999 and y 40 to 759, keep whole pins inside the frame.
    for (int i = 0; i < 200; ++i)
      markers.push_back({static_cast<double>(20 + (i * 97) % 980), static_cast<double>(40 + (i * 61) % 720)});
    for (int t = 0; t < 3; ++t) {
      Path trail;
      for (int i = 0; i < 240; ++i) {
        // Trails swing 60 points about y 150, 350 and 550, and x runs from 10 to 1013.8, nearly
        // the frame's width. Adding t shifts the phase, so the three curves differ.
        Point p{10 + i * 4.2, 150 + 200 * t + 60 * std::sin(i * 0.07 + t)};
        if (i == 0)
          trail.moveTo(p);
        else
          trail.lineTo(p);
      }
      shapes.push_back({trail, std::nullopt, FillRule::NonZero, Color{0.1f, 0.2f, 0.8f, 0.9f}, 4,
                        t == 0 ? std::vector<double>{} : std::vector<double>{8, 6}});
    }
    shapes.push_back({Path::ellipse({412, 284, 200, 200}),
                      Color{0.378f, 0.552f, 0.827f, 0.15f},
                      FillRule::NonZero,
                      Color{0.378f, 0.552f, 0.827f, 0.7f},
                      2,
                      {}});
    // The ellipse lies wholly inside the rectangle. Under the even-odd rule its inside is enclosed
    // twice and stays empty, whichever way the two outlines run.
    Path area = Path::rect({700, 80, 260, 180});
    area.addEllipse({760, 120, 120, 90});
    shapes.push_back({area, Color{0, 0, 1, 0.2f}, FillRule::EvenOdd, std::nullopt, 0, {}});
  }
};

// Built on the first call and kept until the program exits. The benchmarks call it before their
// timed loops, so drawing the images is not measured, and the cairo surfaces can point into its
// pixels.
const Scene& scene() {
  static Scene s;
  return s;
}

// Row by row, four to a row: index 7 gives column 3, row 1, so (768, 256).
Point tileOrigin(int i) { return {static_cast<double>(i % 4) * 256, static_cast<double>(i / 4) * 256}; }

// --- The layer tree

struct TileSource : LayerDelegate {
  int layer;
  explicit TileSource(int l) : layer(l) {}
  void drawLayer(Layer&, GraphicsContext& c) override {
    Rect k = c.clipBoundingBox();
    // The inverse of tileOrigin, relying on the clip box being the square of one tile: a corner at
    // (768, 256) gives 1 * 4 + 3 = 7. For layer 2 the image is then number 12 * 2 + 7 = 31. A clip
    // spanning several tiles would stretch one image over them.
    int i = static_cast<int>(k.minY() / 256) * 4 + static_cast<int>(k.minX() / 256);
    c.drawImage(*scene().tiles[static_cast<size_t>(12 * layer + i)], k);
  }
};

// Sublayers are added in the order the cairo loop paints: tiles, then markers, then shapes. Keep
// the two orders equal, or the translucent parts blend differently and the pictures no longer
// match.
struct Tree {
  LayerPtr root = std::make_shared<Layer>();
  std::vector<std::shared_ptr<TileSource>> sources;
  std::vector<std::shared_ptr<TiledLayer>> tiled;

  Tree() {
    const Scene& s = scene();
    root->setBounds({0, 0, kFrame.width, kFrame.height});
    for (int l = 0; l < 4; ++l) {
      auto source = std::make_shared<TileSource>(l);
      auto layer = std::make_shared<TiledLayer>();
      layer->setFrame({0, 0, kFrame.width, kFrame.height});
      layer->setDelegate(source);
      root->addSublayer(layer);
      sources.push_back(source);
      tiled.push_back(layer);
    }
    for (const Point& p : s.markers) {
      auto marker = std::make_shared<Layer>();
      marker->setContents(s.pin);
      marker->setBounds({0, 0, 24, 32});
      // Half of 24 and the whole of 32 put the image's origin at (x - 12, y - 32), the offsets the
      // cairo loop writes out by hand.
      marker->setAnchorPoint({0.5, 1});
      marker->setPosition(p);
      root->addSublayer(marker);
    }
    for (const auto& shape : s.shapes) {
      auto layer = std::make_shared<ShapeLayer>();
      layer->setPath(shape.path);
      layer->setFillColor(shape.fill);
      layer->setFillRule(shape.rule);
      layer->setStrokeColor(shape.stroke);
      layer->setLineWidth(shape.width);
      layer->setLineJoin(LineJoin::Round);
      layer->setLineDashPattern(shape.dash);
      root->addSublayer(layer);
    }
    Transaction::flush();
  }
};

void BM_Frame_Layers(benchmark::State& state) {
  Tree tree;
  auto frame = GraphicsContext::createBitmap(kFrame, 1, true);
  tree.root->renderInContext(*frame);  // draws the tiles, once
  const RenderOptions live{RenderOptions::Tiles::DrawInBackground};
  for (auto _ : state) {
    tree.root->renderInContext(*frame, live);
    benchmark::DoNotOptimize(frame->pixels());
  }
  // The count is fixed by hand from Scene's contents and repeated in BM_Frame_Cairo; change both
  // when the scene changes, or the item rates stop being comparable.
  state.SetItemsProcessed(state.iterations() * (48 + 200 + 5));
}

// --- Straight cairo

cairo_surface_t* surfaceOf(const Image& image) {
  // Cairo does not copy the pixels, so the image must outlive the surface; Scene's images do. The
  // const_cast serves cairo's signature, as these surfaces are used just as sources. The caller
  // owns the result and must destroy it.
  return cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(image.pixels()), image.isOpaque() ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
      image.pixelWidth(), image.pixelHeight(), static_cast<int>(image.bytesPerRow()));
}

// Appends to the context's current path. Filling or stroking consumes that path, so a shape with
// both a fill and a stroke has to be added twice.
void addPath(cairo_t* cr, const Path& path) {
  for (const auto& e : path.elements()) {
    switch (e.kind) {
      case PathElement::Kind::MoveTo: cairo_move_to(cr, e.points[0].x, e.points[0].y); break;
      case PathElement::Kind::LineTo: cairo_line_to(cr, e.points[0].x, e.points[0].y); break;
      // Cairo has no quadratic curve, so it is raised to a cubic whose control points lie two
      // thirds of the way from each end to c. From (0, 0) with c (30, 0) and p (30, 30) they are
      // (20, 0) and (30, 10). The start is the context's current point, so it must be read before
      // the curve is added.
      case PathElement::Kind::QuadCurveTo: {
        double x0, y0;
        cairo_get_current_point(cr, &x0, &y0);
        Point c = e.points[0], p = e.points[1];
        cairo_curve_to(cr, x0 + 2.0 / 3 * (c.x - x0), y0 + 2.0 / 3 * (c.y - y0), p.x + 2.0 / 3 * (c.x - p.x),
                       p.y + 2.0 / 3 * (c.y - p.y), p.x, p.y);
        break;
      }
      case PathElement::Kind::CurveTo:
        cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
        break;
      case PathElement::Kind::Close: cairo_close_path(cr); break;
    }
  }
}

void setColor(cairo_t* cr, const Color& c) { cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha); }

void BM_Frame_Cairo(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<cairo_surface_t*> tiles;
  for (const ImagePtr& image : s.tiles) tiles.push_back(surfaceOf(*image));
  cairo_surface_t* pin = surfaceOf(*s.pin);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1024, 768);
  cairo_t* cr = cairo_create(target);
  for (auto _ : state) {
    for (size_t k = 0; k < tiles.size(); ++k) {
      // The remainder starts the grid again for each layer: tiles 7, 19, 31 and 43 share one
      // square, painted from the base map upwards.
      Point p = tileOrigin(static_cast<int>(k % 12));
      cairo_set_source_surface(cr, tiles[k], p.x, p.y);
      cairo_rectangle(cr, p.x, p.y, 256, 256);
      cairo_fill(cr);
    }
    for (const Point& m : s.markers) {
      cairo_set_source_surface(cr, pin, m.x - 12, m.y - 32);
      cairo_rectangle(cr, m.x - 12, m.y - 32, 24, 32);
      cairo_fill(cr);
    }
    for (const auto& shape : s.shapes) {
      if (shape.fill) {
        setColor(cr, *shape.fill);
        cairo_set_fill_rule(cr, shape.rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
        addPath(cr, shape.path);
        cairo_fill(cr);
      }
      if (shape.stroke) {
        setColor(cr, *shape.stroke);
        cairo_set_line_width(cr, shape.width);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // The context keeps its dash from shape to shape, so it is set even when empty; a count of
        // 0 turns dashing off.
        cairo_set_dash(cr, shape.dash.data(), static_cast<int>(shape.dash.size()), 0);
        addPath(cr, shape.path);
        cairo_stroke(cr);
      }
    }
    // Cairo requires a flush before the pixels are read directly, so that pending drawing has
    // reached them.
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  cairo_surface_destroy(pin);
  for (cairo_surface_t* t : tiles) cairo_surface_destroy(t);
  state.SetItemsProcessed(state.iterations() * (48 + 200 + 5));
}

// The spinner: 20 points square, its centre at (30, 30) of the map.
constexpr Point kSpinnerCentre{30, 30};
constexpr double kSpinnerSide = 20;

void BM_SpinnerStepFrame_Window(benchmark::State& state) {
  auto clock = VirtualClock::create();
  // The media clock and the main screen's scale are shared by the whole program. They are set
  // before the tree and the spinner exist, and put back at the end so that benchmarks run later do
  // not inherit them.
  setMediaClock(clock);
  Screen::mainScreen().setScale(1);
  Tree tree;
  auto window = std::make_shared<Window>(Rect({0, 0}, kFrame));
  window->layer()->addSublayer(tree.root);
  auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  spinner->setFrame(
      {kSpinnerCentre.x - kSpinnerSide / 2, kSpinnerCentre.y - kSpinnerSide / 2, kSpinnerSide, kSpinnerSide});
  window->addSubview(spinner);
  window->makeKeyAndVisible();
  spinner->startAnimating();
  (void)window->snapshot();  // draws the tiles, once
  (void)window->renderFrame();
  for (auto _ : state) {
    // Time moves by a twelfth of a second per frame, however long the frame took to render, so the
    // spinner has a new step to show.
    clock->advance(Clock::seconds(1.0 / 12));
    benchmark::DoNotOptimize(window->renderFrame());
  }
  // The animation is stopped and the window released while the virtual clock is still installed;
  // the clock is taken away last.
  spinner->stopAnimating();
  window.reset();
  Transaction::flush();
  setMediaClock(nullptr);
  Screen::mainScreen().reset();
}

void BM_SpinnerStepFrame_Cairo(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<cairo_surface_t*> tiles;
  for (const ImagePtr& image : s.tiles) tiles.push_back(surfaceOf(*image));
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1024, 768);
  cairo_t* cr = cairo_create(target);
  // The spinner's square turned any way: its diagonal about the centre.
  const double reach = std::ceil(kSpinnerSide * std::numbers::sqrt2 / 2) + 1;
  int step = 0;
  for (auto _ : state) {
    // Save and restore undo the clip, the translation and the rotation after each step. Without
    // them the turns would add up and later tiles would land in the wrong place.
    cairo_save(cr);
    // For a side of 20, reach is ceil(14.14) + 1 = 16, so the clip runs from 14 to 46 both ways.
    // That lies within the first tile square, so one tile from each of the four layers shows.
    cairo_rectangle(cr, kSpinnerCentre.x - reach, kSpinnerCentre.y - reach, 2 * reach, 2 * reach);
    cairo_clip(cr);
    for (size_t k = 0; k < tiles.size(); ++k) {
      Point p = tileOrigin(static_cast<int>(k % 12));
      cairo_set_source_surface(cr, tiles[k], p.x, p.y);
      cairo_paint(cr);
    }
    // Must follow the tiles, which are placed in frame coordinates. Translating before rotating
    // makes the spokes turn about the spinner's centre.
    cairo_translate(cr, kSpinnerCentre.x, kSpinnerCentre.y);
    cairo_rotate(cr, 2 * std::numbers::pi * (++step % 12) / 12);
    const double r = kSpinnerSide / 2;
    cairo_set_line_width(cr, r * 0.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < 12; ++i) {
      // Subtracting a quarter turn points spoke 0 upwards. Opacity climbs from 0.3125 at i = 0 to
      // 1 at i = 11. With r = 10 a spoke runs from 4.5 to 9 and its round cap adds 1, just
      // reaching the radius.
      const double angle = 2 * std::numbers::pi * i / 12 - std::numbers::pi / 2;
      cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, 0.25 + 0.75 * (i + 1) / 12);
      cairo_move_to(cr, std::cos(angle) * r * 0.45, std::sin(angle) * r * 0.45);
      cairo_line_to(cr, std::cos(angle) * r * 0.9, std::sin(angle) * r * 0.9);
      cairo_stroke(cr);
    }
    cairo_restore(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  for (cairo_surface_t* t : tiles) cairo_surface_destroy(t);
}

}  // namespace

BENCHMARK(BM_Frame_Layers);
BENCHMARK(BM_Frame_Cairo);
BENCHMARK(BM_SpinnerStepFrame_Window);
BENCHMARK(BM_SpinnerStepFrame_Cairo);
