// The screen kit against the libraries it is built on, in one run: a table
// of 1,000 subtitle rows scrolled frame by frame on a 390 x 844 point screen
// at scale 2. One frame of the kit is a scroll step and Window::renderFrame
// (layout, reused cells, their labels and separators, compositing); one frame
// of the peer draws the same visible rows' two texts and separators straight
// with pango and cairo into a surface of the same size. The counter
// "cells_made" shows that no cell is made after the first screen.
// Run on a Release build with
//   bench_ui --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/layers/MediaTiming.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TableViewController.h"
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

}  // namespace
