// The screen kit against the libraries it is built on, in one run: a table
// of 1,000 subtitle rows scrolled frame by frame on a 390 x 844 point screen
// at scale 2. One frame of the kit is a scroll step and Window::renderFrame
// (layout, reused cells, their labels and separators, compositing); one frame
// of the peer draws the same visible rows' two texts and separators straight
// with pango and cairo into a surface of the same size. The counter
// "cells_made" shows that no cell is made after the first screen.
//
// The web view against the libraries under it: a 100 KB saved page (text and
// 20 pictures as data: addresses) laid out and drawn whole in bands, against
// one Text.h layout per paragraph, each band drawing the paragraphs it meets,
// with the pictures drawn straight in cairo;
// a 2 MB saved page opened (parsed, laid out, finished), against libxml2's
// HTML parse of the same bytes alone; a page answered from the URL cache on
// disk, against reading the same page's file.
// Run on a Release build with
//   bench_ui --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <libxml/HTMLparser.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/crypto/Base64.h"
#include "platform/files/FileManager.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"
#include "platform/layers/MediaTiming.h"
#include "platform/net/URLCache.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TableViewController.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/Window.h"

using namespace platform;

namespace {

constexpr int kRows = 1000;
constexpr double kWidth = 390, kHeight = 844, kScale = 2, kRowHeight = 56, kStep = 23;

const std::vector<std::string>& titles() {
  static const auto* t = [] {
    auto* v = new std::vector<std::string>;
    const char* names[] = {"Besseggen", "Romsdalseggen", "Preikestolen", "Trolltunga", "Galdhøpiggen", "Snøhetta"};
    for (int i = 0; i < kRows; ++i) v->push_back(std::string(names[i % 6]) + " " + std::to_string(i + 1));
    return v;
  }();
  return *t;
}

std::string subtitle(int row) { return "Fottur, " + std::to_string(3 + row % 20) + " km fra deg, nordøst"; }

class Rows : public TableViewController {
 public:
  long tableViewNumberOfRowsInSection(TableView&, long) override { return kRows; }
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& table, const IndexPath& p) override {
    auto cell = table.dequeueReusableCellWithIdentifier("row");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "row");
    cell->textLabel()->setText(titles()[static_cast<size_t>(p.row)]);
    cell->detailTextLabel()->setText(subtitle(static_cast<int>(p.row)));
    return cell;
  }
  std::optional<double> tableViewHeightForRowAtIndexPath(TableView&, const IndexPath&) override { return kRowHeight; }
};

double nextOffset(double y) {
  y += kStep;
  return y > kRows * kRowHeight - kHeight ? 0 : y;
}

void BM_KitScrollsTable(benchmark::State& state) {
  auto clock = VirtualClock::create();
  setMediaClock(clock);
  Screen::mainScreen().setBounds({0, 0, kWidth, kHeight});
  Screen::mainScreen().setScale(kScale);
  auto window = std::make_shared<Window>();
  auto rows = std::make_shared<Rows>();
  window->setRootViewController(rows);
  window->makeKeyAndVisible();
  auto table = rows->tableView();
  window->renderFrame();
  const size_t firstScreen = table->cellsCreated();
  double y = 0;
  for (auto _ : state) {
    y = nextOffset(y);
    table->setContentOffset({0, y});
    benchmark::DoNotOptimize(window->renderFrame());
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cells_made"] = static_cast<double>(table->cellsCreated());
  state.counters["cells_after_first_screen"] = static_cast<double>(table->cellsCreated() - firstScreen);
  window.reset();
  rows.reset();
  setMediaClock(nullptr);
  Screen::mainScreen().reset();
}
BENCHMARK(BM_KitScrollsTable)->Unit(benchmark::kMillisecond);

// The same rows drawn straight: white ground, two lines of text, a separator.
void BM_PangoCairoDrawsRows(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth * kScale),
                                                        static_cast<int>(kHeight * kScale));
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, kScale, kScale);
  PangoFontDescription* titleFont = pango_font_description_from_string("Sans 17px");
  PangoFontDescription* detailFont = pango_font_description_from_string("Sans 12px");
  double y = 0;
  for (auto _ : state) {
    y = nextOffset(y);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const int first = static_cast<int>(std::floor(y / kRowHeight));
    for (int row = first; row < kRows && row * kRowHeight < y + kHeight; ++row) {
      const double top = row * kRowHeight - y;
      cairo_set_source_rgb(cr, 0, 0, 0);
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_width(layout, static_cast<int>((kWidth - 30) * PANGO_SCALE));
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_font_description(layout, titleFont);
      pango_layout_set_text(layout, titles()[static_cast<size_t>(row)].c_str(), -1);
      cairo_move_to(cr, 15, top + 8);
      pango_cairo_show_layout(cr, layout);
      const std::string detail = subtitle(row);
      pango_layout_set_font_description(layout, detailFont);
      pango_layout_set_text(layout, detail.c_str(), -1);
      cairo_move_to(cr, 15, top + 30);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
      cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
      cairo_rectangle(cr, 15, top + kRowHeight - 0.5, kWidth - 15, 0.5);
      cairo_fill(cr);
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  pango_font_description_free(titleFont);
  pango_font_description_free(detailFont);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_PangoCairoDrawsRows)->Unit(benchmark::kMillisecond);

// --- The web view -------------------------------------------------------------

constexpr double kPageWidth = 320;

// A picture of a few kilobytes as PNG: bands of colour with a gradient.
Data picture(int n) {
  auto image = GraphicsContext::imageWithDrawing({160, 90}, true, 1, [n](GraphicsContext& c) {
    for (int x = 0; x < 160; x += 4) {
      c.setFillColor(Color{static_cast<float>((x * 3 + n * 40) % 255) / 255,
                           static_cast<float>((x + n * 9) % 255) / 255, 0.6f, 1});
      c.fillRect(Rect(x, 0, 4, 90 - (x + n) % 30));
    }
  });
  return image->PNGRepresentation();
}

// A photograph-like picture: noise, so that it compresses about as badly as a photo (some 70 KB as PNG).
Data photo(int n) {
  const int w = 200, h = 120;
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  uint32_t seed = 2463534242U + static_cast<uint32_t>(n);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    pixels[i] = static_cast<uint8_t>(seed);
    pixels[i + 1] = static_cast<uint8_t>(seed >> 8);
    pixels[i + 2] = static_cast<uint8_t>(seed >> 16);
    pixels[i + 3] = 255;
  }
  return Image::imageWithPixels(pixels.data(), w, h, static_cast<size_t>(w) * 4, 1, true)->PNGRepresentation();
}

const std::string& paragraph(int n) {
  static const std::string text =
      "Stien går langs vatnet og opp lia mot skaret, der den deler seg. Den merkede ruten fortsetter over "
      "ryggen til hytta, mens en umerket sti tar av mot toppen. Regn med fire til fem timer, og ta med "
      "varme klær: været skifter fort i fjellet, også om sommeren. ";
  static const std::string other =
      "Fra parkeringen følger du grusveien et par hundre meter før stien tar av til venstre ved skiltet. "
      "Her er det bratt et stykke, så flater det ut over myrene med klopper. ";
  return n % 2 ? text : other;
}

// A saved page of about `bytes` bytes with `pictures` data: pictures spread through the text.
struct SavedPage {
  std::string html;
  std::vector<std::string> paragraphs;  // the paragraphs' texts, for the peer's layouts
  std::vector<size_t> picturesAfter;    // how many paragraphs come before each picture
  std::vector<ImagePtr> images;
};

SavedPage savedPage(size_t bytes, int pictures, bool photos = false) {
  SavedPage page;
  page.html = "<html><head><meta charset=\"utf-8\"><title>Turbeskrivelse</title></head><body><h1>Turbeskrivelse</h1>";
  std::vector<std::string> sources;
  for (int i = 0; i < pictures; ++i) {
    Data png = photos ? photo(i) : picture(i);
    page.images.push_back(Image::imageWithData(png));
    sources.push_back("data:image/png;base64," + base64Encode(png));
  }
  size_t pictureBytes = 0;
  for (const auto& s : sources) pictureBytes += s.size();
  const size_t textBytes = bytes > pictureBytes ? bytes - pictureBytes : 0;
  size_t perPicture = textBytes / static_cast<size_t>(std::max(1, pictures));
  int n = 0;
  for (int i = 0; i < std::max(1, pictures); ++i) {
    size_t written = 0;
    while (written < perPicture) {
      const std::string& p = paragraph(n++);
      page.html += "<p>" + p + "</p>";
      page.paragraphs.push_back(p);
      written += p.size() + 7;
    }
    if (i < pictures) {
      page.html += "<img src=\"" + sources[static_cast<size_t>(i)] + "\" width=\"160\" height=\"90\">";
      page.picturesAfter.push_back(page.paragraphs.size());
    }
  }
  page.html += "</body></html>";
  return page;
}

const SavedPage& page100KB() {
  static const SavedPage* p = new SavedPage(savedPage(size_t{100} * 1024, 20));
  return *p;
}

// A web view showing the page (loaded through the main run loop).
std::shared_ptr<WebView> showing(const std::string& html) {
  auto web = std::make_shared<WebView>(Rect(0, 0, kPageWidth, 480));
  web->loadHTMLString(html, std::nullopt);
  RunLoop::main().runUntil([&] { return !web->isLoading(); }, std::chrono::seconds(60));
  return web;
}

// Pages taller than a bitmap may be are drawn in bands of this height, by both.
constexpr double kBand = 8192;

void BM_WebViewLaysOutAndDrawsPage(benchmark::State& state) {
  auto web = showing(page100KB().html);
  double width = kPageWidth;
  auto context = GraphicsContext::createBitmap({kPageWidth, kBand}, true, 1);
  for (auto _ : state) {
    // A new width lays the page out again.
    width = width == kPageWidth ? kPageWidth - 1 : kPageWidth;
    web->setFrame(Rect(0, 0, width, 480));
    web->layoutIfNeeded();
    GraphicsContext::push(context);
    for (int band = 0; band * kBand < web->contentHeight(); ++band) {
      const double top = band * kBand;
      context->setFillColor(Color::white());
      context->fillRect(Rect(0, 0, kPageWidth, kBand));
      web->drawPage(Rect(0, top, kPageWidth, kBand));
    }
    GraphicsContext::pop();
    benchmark::DoNotOptimize(context->pixels());
  }
  state.counters["page_height"] = web->contentHeight();
}
BENCHMARK(BM_WebViewLaysOutAndDrawsPage)->Unit(benchmark::kMillisecond);

// The peer: the heading and each paragraph as a layout of its own, laid out
// anew each time as the view's page is, stacked with the pictures between
// them where the page has them; each band draws only the paragraphs and
// pictures it meets, the pictures straight with cairo.
void BM_TextLayoutAndCairoDrawPage(benchmark::State& state) {
  const SavedPage& page = page100KB();
  std::vector<cairo_surface_t*> surfaces;
  for (const ImagePtr& image : page.images)
    surfaces.push_back(cairo_image_surface_create_for_data(const_cast<uint8_t*>(image->pixels()), CAIRO_FORMAT_RGB24,
                                                           image->pixelWidth(), image->pixelHeight(),
                                                           static_cast<int>(image->bytesPerRow())));
  TextAttributes heading, body;
  heading.font = Font::boldSystemFont(32);
  body.font = Font::systemFont(16);
  constexpr double kMargin = 8, kGap = 16, kPictureHeight = 90;
  auto context = GraphicsContext::createBitmap({kPageWidth, kBand}, true, 1);
  cairo_surface_t* target = cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(context->pixels()), CAIRO_FORMAT_RGB24, context->pixelWidth(), context->pixelHeight(),
      static_cast<int>(context->bytesPerRow()));
  struct Placed {
    std::unique_ptr<TextLayout> text;  // or a picture
    size_t picture = 0;
    double top = 0, height = 0;
  };
  double height = 0;
  for (auto _ : state) {
    std::vector<Placed> blocks;
    blocks.reserve(page.paragraphs.size() + surfaces.size() + 1);
    double y = kMargin;
    const auto addText = [&](const std::string& text, const TextAttributes& attributes) {
      auto layout = std::make_unique<TextLayout>(AttributedString(text, attributes), kPageWidth - 2 * kMargin);
      const double h = layout->size().height;
      blocks.push_back({std::move(layout), 0, y, h});
      y += h + kGap;
    };
    addText("Turbeskrivelse", heading);
    size_t picture = 0;
    for (size_t i = 0; i <= page.paragraphs.size(); ++i) {
      for (; picture < page.picturesAfter.size() && page.picturesAfter[picture] == i; ++picture) {
        blocks.push_back({nullptr, picture, y, kPictureHeight});
        y += kPictureHeight;
      }
      if (i < page.paragraphs.size()) addText(page.paragraphs[i], body);
    }
    height = y + kMargin;
    for (int band = 0; band * kBand < height; ++band) {
      const double top = band * kBand;
      context->setFillColor(Color::white());
      context->fillRect(Rect(0, 0, kPageWidth, kBand));
      cairo_t* cr = cairo_create(target);
      for (const Placed& b : blocks) {
        if (b.top + b.height < top || b.top > top + kBand) continue;
        if (b.text) {
          context->drawText(*b.text, {kMargin, b.top - top});
        } else {
          cairo_set_source_surface(cr, surfaces[b.picture], kMargin, b.top - top);
          cairo_paint(cr);
        }
      }
      cairo_destroy(cr);
      cairo_surface_flush(target);
    }
    benchmark::DoNotOptimize(context->pixels());
  }
  cairo_surface_destroy(target);
  for (auto* s : surfaces) cairo_surface_destroy(s);
  state.counters["page_height"] = height;
}
BENCHMARK(BM_TextLayoutAndCairoDrawPage)->Unit(benchmark::kMillisecond);

// A 2 MB saved page: mostly text (200 small pictures), or mostly photos (20 of some 95 KB as data:).
const SavedPage& page2MB(bool photos) {
  static const SavedPage* text = new SavedPage(savedPage(size_t{2} * 1024 * 1024, 200));
  static const SavedPage* pictures = new SavedPage(savedPage(size_t{2} * 1024 * 1024, 20, true));
  return photos ? *pictures : *text;
}

void BM_WebViewOpensSavedPage(benchmark::State& state) {
  const std::string& html = page2MB(state.range(0) != 0).html;
  auto web = std::make_shared<WebView>(Rect(0, 0, kPageWidth, 480));
  for (auto _ : state) {
    web->loadHTMLString(html, std::nullopt);
    RunLoop::main().runUntil([&] { return !web->isLoading(); }, std::chrono::seconds(60));
  }
  state.counters["bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_WebViewOpensSavedPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LibxmlParsesSavedPage(benchmark::State& state) {
  const std::string& html = page2MB(state.range(0) != 0).html;
  for (auto _ : state) {
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                    HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.counters["bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_LibxmlParsesSavedPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A page of the cache on disk (nothing kept in memory), and the same page as a file.
struct CachedPage {
  std::string folder = FileManager::uniquePath("/tmp", "bench-urlcache");
  std::shared_ptr<URLCache> cache;
  URLRequest request{*URL::parse("https://tur.example.org/tur/besseggen-1/app/")};
  std::string file;
  CachedPage() {
    const std::string& html = page100KB().html;
    cache = std::make_shared<URLCache>(0, 100 * 1024 * 1024, folder);
    cache->storeCachedResponse(HTTPURLResponse::create(request.url(), 200), Data::fromString(html), request);
    file = folder + "/page.html";
    (void)FileManager::writeFile(file, html, true);
  }
  ~CachedPage() { FileManager::removeItem(folder); }
};

void BM_URLCacheAnswersPage(benchmark::State& state) {
  CachedPage page;
  for (auto _ : state) benchmark::DoNotOptimize(page.cache->cachedResponseForRequest(page.request));
}
BENCHMARK(BM_URLCacheAnswersPage)->Unit(benchmark::kMicrosecond);

void BM_ReadPageFile(benchmark::State& state) {
  CachedPage page;
  for (auto _ : state) benchmark::DoNotOptimize(FileManager::contentsOfFile(page.file));
}
BENCHMARK(BM_ReadPageFile)->Unit(benchmark::kMicrosecond);

}  // namespace
