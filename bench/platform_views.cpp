// Views made and put into a window, against plain layers put into a tree.
//
// BM_ViewsIntoWindow: 100 plain views made (each with its layer, given a
// frame and a background colour) and added to a view eight levels down in a
// shown window, then taken out again; each round's changes committed.
// Against BM_PlainLayersIntoTree: 100 plain layers given the same frames and
// colour, added to a layer eight levels down in a tree and taken out,
// committed alike. The difference is what views add to their layers: the
// view and its layer's delegate, the window and tint walks of an insertion
// and a removal, the layout passes that ask the views.
// Run on a Release build with
//   bench_platform_views --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/layers/Layer.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"

using namespace platform;

namespace {

constexpr int kItems = 100;
constexpr int kDepth = 8;
const Color kColour{0.2f, 0.5f, 0.3f, 1};

Rect frameOf(int i) { return {8.0 + (i % 4) * 90, 4.0 + (i / 4) * 22, 84, 20}; }

void BM_ViewsIntoWindow(benchmark::State& state) {
  Screen::mainScreen().setBounds({0, 0, 390, 844});
  auto window = std::make_shared<Window>(Rect{0, 0, 390, 844});
  window->makeKeyAndVisible();
  ViewPtr container = window;
  for (int level = 0; level < kDepth; ++level) {
    auto v = std::make_shared<View>(Rect{0, 0, 390, 844});
    container->addSubview(v);
    container = v;
  }
  Transaction::flush();
  std::vector<ViewPtr> views;
  views.reserve(kItems);
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      auto view = std::make_shared<View>(frameOf(i));
      view->setBackgroundColor(kColour);
      container->addSubview(view);
      views.push_back(std::move(view));
    }
    Transaction::flush();
    for (const auto& v : views) v->removeFromSuperview();
    views.clear();
    Transaction::flush();
  }
  window.reset();
  Screen::mainScreen().reset();
}
BENCHMARK(BM_ViewsIntoWindow)->Unit(benchmark::kMicrosecond);

void BM_PlainLayersIntoTree(benchmark::State& state) {
  auto root = std::make_shared<Layer>();
  root->setBounds({0, 0, 390, 844});
  LayerPtr container = root;
  for (int level = 0; level < kDepth; ++level) {
    auto l = std::make_shared<Layer>();
    l->setFrame({0, 0, 390, 844});
    container->addSublayer(l);
    container = l;
  }
  Transaction::flush();
  std::vector<LayerPtr> layers;
  layers.reserve(kItems);
  for (auto _ : state) {
    for (int i = 0; i < kItems; ++i) {
      auto layer = std::make_shared<Layer>();
      layer->setFrame(frameOf(i));
      layer->setBackgroundColor(kColour);
      container->addSublayer(layer);
      layers.push_back(std::move(layer));
    }
    Transaction::flush();
    for (const auto& l : layers) l->removeFromSuperlayer();
    layers.clear();
    Transaction::flush();
  }
}
BENCHMARK(BM_PlainLayersIntoTree)->Unit(benchmark::kMicrosecond);

}  // namespace
