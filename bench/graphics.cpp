// Platform graphics against the libraries it is built on, in one run:
//   - decoding a 256 x 256 PNG tile (/0 a translucent overlay tile, /1 an
//     opaque base-map tile): Image::imageWithData against libpng called
//     directly into the same pixel layout (without premultiplying, without an
//     image object);
//   - compositing 48 tiles into a 1024 x 768 frame (a 4 x 3 grid of an opaque
//     base map and three translucent overlays): GraphicsContext::drawImage
//     against the same drawing written straight in cairo.
// And each of the drawing context's fast paths against its plain path (the
// same drawing on a context made with GraphicsContext::setUsesFastPaths(false)):
//   - pictures on whole device pixels: the 48 tiles above;
//   - pictures drawn again between device pixels: a frame of 60 icons at a
//     third of a point (scale 2), the same places every frame;
//   - blurred shadows kept: three shadowed shapes (a card, a bubble, a round
//     button) drawn every frame.
// Run on a Release build with
//   bench_graphics --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"

using namespace platform;

namespace {

// A map-like tile: a coloured ground, roads, a lake, a contour and a label.
ImagePtr drawTile(int seed, bool opaque) {
  return GraphicsContext::imageWithDrawing({256, 256}, opaque, 1, [&](GraphicsContext& c) {
    if (opaque) {
      c.setFillColor(Color{0.93f, 0.92f, 0.86f, 1});
      c.fillRect({0, 0, 256, 256});
      c.setFillColor(Color{0.6f, 0.8f, 0.95f, 1});
      c.fillEllipseInRect({40.0 + seed * 7 % 60, 120, 120, 70});
    }
    c.setStrokeColor(opaque ? Color{0.8f, 0.5f, 0.3f, 1} : Color{0.9f, 0.1f, 0.1f, 0.8f});
    c.setLineWidth(opaque ? 4 : 3);
    for (int i = 0; i < 6; ++i) {
      c.moveToPoint({0, 20.0 + 40 * i + seed % 13});
      c.addCurveToPoint({256, 30.0 + 37 * i}, {90, 10.0 * i}, {170, 200 - 10.0 * i});
    }
    c.strokePath();
    drawTextAtPoint("Fjellstue", {20, 20}, Font::boldSystemFont(12), Color{0.2f, 0.2f, 0.2f, 1});
  });
}

// Argument 0: a translucent overlay tile (RGBA, premultiplied on decoding);
// 1: an opaque base-map tile (RGB).
const Data& pngInput(int64_t kind) {
  static const Data overlay = drawTile(3, false)->PNGRepresentation();
  static const Data base = drawTile(3, true)->PNGRepresentation();
  return kind == 0 ? overlay : base;
}

// --- libpng directly: the same transforms into one buffer of BGRA rows.

struct Reader {
  const uint8_t* data;
  size_t size, pos;
};

void readFn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->size - r->pos < n) png_error(png, "short");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

bool decodeWithLibpng(const Data& data, std::vector<uint8_t>& pixels, std::vector<png_bytep>& rows) {
  Reader reader{data.bytes(), data.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, readFn);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_bgr(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  pixels.resize(static_cast<size_t>(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void BM_DecodePNG_Image(benchmark::State& state) {
  const Data& data = pngInput(state.range(0));
  for (auto _ : state) {
    ImagePtr image = Image::imageWithData(data);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(state.iterations() * 256 * 256 * 4);
}

void BM_DecodePNG_Libpng(benchmark::State& state) {
  const Data& data = pngInput(state.range(0));
  for (auto _ : state) {
    std::vector<uint8_t> pixels;
    std::vector<png_bytep> rows;
    bool ok = decodeWithLibpng(data, pixels, rows);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * 256 * 256 * 4);
}

// --- Compositing

struct Tiles {
  std::vector<ImagePtr> images;  // 4 layers x 12 positions
  Tiles() {
    for (int layer = 0; layer < 4; ++layer)
      for (int i = 0; i < 12; ++i) images.push_back(drawTile(i + 12 * layer, layer == 0));
  }
};

const Tiles& tiles() {
  static Tiles t;
  return t;
}

Point tilePosition(int i) {
  const int column = i % 4, row = i / 4;
  return {static_cast<double>(column) * 256, static_cast<double>(row) * 256};
}

void BM_Composite48_GraphicsContext(benchmark::State& state) {
  const Tiles& t = tiles();
  auto frame = GraphicsContext::createBitmap({1024, 768}, 1, true);
  for (auto _ : state) {
    for (size_t k = 0; k < t.images.size(); ++k)
      frame->drawImage(*t.images[k], Rect(tilePosition(static_cast<int>(k % 12)), {256, 256}));
    benchmark::DoNotOptimize(frame->pixels());
  }
  state.SetItemsProcessed(state.iterations() * 48);
}

void BM_Composite48_Cairo(benchmark::State& state) {
  const Tiles& t = tiles();
  // The same pixels as cairo surfaces, made once, as a program written
  // straight in cairo would hold its tiles.
  std::vector<cairo_surface_t*> surfaces;
  for (const ImagePtr& image : t.images)
    surfaces.push_back(cairo_image_surface_create_for_data(
        const_cast<uint8_t*>(image->pixels()), image->isOpaque() ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
        image->pixelWidth(), image->pixelHeight(), static_cast<int>(image->bytesPerRow())));
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1024, 768);
  cairo_t* cr = cairo_create(target);
  for (auto _ : state) {
    for (size_t k = 0; k < surfaces.size(); ++k) {
      Point p = tilePosition(static_cast<int>(k % 12));
      cairo_set_source_surface(cr, surfaces[k], p.x, p.y);
      cairo_rectangle(cr, p.x, p.y, 256, 256);
      cairo_fill(cr);
    }
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
  state.SetItemsProcessed(state.iterations() * 48);
}

// --- The fast paths against the plain path

// Contexts made while it lives take the plain path.
struct PlainDrawing {
  explicit PlainDrawing(bool plain) : plain_(plain) {
    if (plain_) GraphicsContext::setUsesFastPaths(false);
  }
  ~PlainDrawing() {
    if (plain_) GraphicsContext::setUsesFastPaths(true);
  }
  PlainDrawing(const PlainDrawing&) = delete;
  PlainDrawing& operator=(const PlainDrawing&) = delete;

 private:
  bool plain_;
};

void BM_Composite48_GraphicsContextPlain(benchmark::State& state) {
  PlainDrawing plain(true);
  BM_Composite48_GraphicsContext(state);
}

// A 20-point glyph of a bar at scale 2: a translucent disc with a mark.
ImagePtr drawIcon(int seed) {
  return GraphicsContext::imageWithDrawing({20, 20}, false, 2, [&](GraphicsContext& c) {
    c.setFillColor(Color{0.1f + 0.1f * static_cast<float>(seed % 5), 0.4f, 0.8f, 0.85f});
    c.fillEllipseInRect({1, 1, 18, 18});
    c.setFillColor(Color::white());
    c.fillRect({9, 4, 2, 12});
  });
}

void iconsBetweenPixels(benchmark::State& state, bool plain) {
  static const std::vector<ImagePtr> icons = [] {
    std::vector<ImagePtr> v(60);
    for (size_t i = 0; i < v.size(); ++i) v[i] = drawIcon(static_cast<int>(i));
    return v;
  }();
  PlainDrawing drawing(plain);
  auto frame = GraphicsContext::createBitmap({390, 844}, 2, true);
  for (auto _ : state) {
    for (size_t i = 0; i < icons.size(); ++i) {
      const size_t column = i % 6, row = i / 6;
      const double x = 8 + static_cast<double>(column) * 62 + 1.0 / 3, y = 40 + static_cast<double>(row) * 78 + 1.0 / 3;
      frame->drawImage(*icons[i], {x, y, 20, 20});
    }
    benchmark::DoNotOptimize(frame->pixels());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(icons.size()));
}

void BM_IconsBetweenPixels(benchmark::State& state) { iconsBetweenPixels(state, false); }
void BM_IconsBetweenPixelsPlain(benchmark::State& state) { iconsBetweenPixels(state, true); }

void shadowedShapes(benchmark::State& state, bool plain) {
  PlainDrawing drawing(plain);
  auto frame = GraphicsContext::createBitmap({390, 844}, 2, true);
  for (auto _ : state) {
    frame->saveGState();
    frame->setShadow({0, 2}, 6);
    frame->setFillColor(Color::white());
    frame->addPath(Path::roundedRect({16, 100, 358, 120}, 8));
    frame->fillPath();
    frame->setFillColor(Color{0.98f, 0.97f, 0.9f, 1});
    frame->addPath(Path::roundedRect({60, 300, 200, 64}, 12));
    frame->fillPath();
    frame->setFillColor(Color{0.2f, 0.5f, 0.9f, 1});
    frame->fillEllipseInRect({300, 720, 56, 56});
    frame->restoreGState();
    benchmark::DoNotOptimize(frame->pixels());
  }
  state.SetItemsProcessed(state.iterations() * 3);
}

void BM_ShadowedShapes(benchmark::State& state) { shadowedShapes(state, false); }
void BM_ShadowedShapesPlain(benchmark::State& state) { shadowedShapes(state, true); }

}  // namespace

BENCHMARK(BM_DecodePNG_Image)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodePNG_Libpng)->Arg(0)->Arg(1);
BENCHMARK(BM_Composite48_GraphicsContext);
BENCHMARK(BM_Composite48_Cairo);
BENCHMARK(BM_Composite48_GraphicsContextPlain);
BENCHMARK(BM_IconsBetweenPixels);
BENCHMARK(BM_IconsBetweenPixelsPlain);
BENCHMARK(BM_ShadowedShapes);
BENCHMARK(BM_ShadowedShapesPlain);
