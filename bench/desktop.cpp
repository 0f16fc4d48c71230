// The desktop window against GTK alone, under a virtual X server (Xvfb,
// started here unless DISPLAY names a display), both driven through the main
// run loop: presenting a frame of the window (a view changed, the frame
// rendered before the loop waits and painted by the drawing area), against a
// drawing area that paints a surface of the same size, changed the same way,
// straight. Each iteration ends when the desktop has painted the frame.
// And the start-up to the first map frame against a bare GTK window's (below).
// Run on a Release build with
//   bench_desktop --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "localservices/LocalServices.h"
#include "platform/core/Color.h"
#include "platform/files/Sandbox.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/TiledLayer.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/DesktopWindow.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"
#include "testsupport/TempDir.h"
#include "testsupport/VirtualDisplay.h"

using namespace platform;

namespace {

constexpr int kWidth = 320, kHeight = 568;
constexpr auto kPatience = std::chrono::seconds(10);

struct Desktop {
  std::unique_ptr<testsupport::VirtualDisplay> display;
  bool ready = false;
  std::string why;
};

// Made once; at exit the virtual display it started stops.
Desktop& desktop() {
  static Desktop d = [] {
    Desktop made;
    const char* x = ::getenv("DISPLAY");
    if (!x || !*x) {
      made.display = std::make_unique<testsupport::VirtualDisplay>();
      if (!made.display->started()) {
        made.why = made.display->whyNot();
        return made;
      }
      for (const std::string& e : made.display->environment()) {
        std::string name = e.substr(0, e.find('='));
        ::setenv(name.c_str(), e.substr(name.size() + 1).c_str(), 1);
      }
    }
    ::setenv("GSK_RENDERER", "cairo", 0);
    ::setenv("GTK_A11Y", "none", 0);
    made.ready = DesktopWindow::initialize(&made.why);
    Screen::mainScreen().setScale(1);
    return made;
  }();
  return d;
}

Color shade(int i) { return Color{i % 2 ? 0.7F : 0.2F, 0.4F, 0.3F, 1}; }

void BM_PresentWindowFrame(benchmark::State& state) {
  if (!desktop().ready) {
    state.SkipWithError(desktop().why.c_str());
    return;
  }
  auto clock = VirtualClock::create();
  setMediaClock(clock);
  auto window = std::make_shared<Window>(Rect(0, 0, kWidth, kHeight));
  auto view = std::make_shared<View>(Rect(0, 0, kWidth, kHeight));
  window->addSubview(view);
  window->makeKeyAndVisible();
  {
    DesktopWindow shown(window);
    RunLoop::main().runUntil([&] { return shown.framesPainted() >= 1; }, kPatience);
    int i = 0;
    for (auto _ : state) {
      view->setBackgroundColor(shade(++i));
      clock->advance(1.0 / 60);  // frames are never held back by their pace here
      const auto target = shown.framesPainted() + 1;
      if (!RunLoop::main().runUntil([&] { return shown.framesPainted() >= target; }, kPatience)) {
        state.SkipWithError("no frame painted");
        break;
      }
    }
  }
  setMediaClock(nullptr);
}
BENCHMARK(BM_PresentWindowFrame)->Unit(benchmark::kMicrosecond);

struct Peer {
  cairo_surface_t* surface = nullptr;
  unsigned long painted = 0;
};

void BM_PresentSurfaceStraight(benchmark::State& state) {
  if (!desktop().ready) {
    state.SkipWithError(desktop().why.c_str());
    return;
  }
  Peer peer;
  peer.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  GtkWidget* gtkWindow = gtk_window_new();
  gtk_window_set_default_size(GTK_WINDOW(gtkWindow), kWidth, kHeight);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_drawing_area_set_draw_func(
      GTK_DRAWING_AREA(area),
      [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
        auto* p = static_cast<Peer*>(data);
        cairo_set_source_surface(cr, p->surface, 0, 0);
        cairo_paint(cr);
        ++p->painted;
      },
      &peer, nullptr);
  gtk_window_set_child(GTK_WINDOW(gtkWindow), area);
  gtk_window_present(GTK_WINDOW(gtkWindow));
  RunLoop::main().runUntil([&] { return peer.painted >= 1; }, kPatience);
  int i = 0;
  for (auto _ : state) {
    // The same change: the surface filled with the view's next colour.
    cairo_t* cr = cairo_create(peer.surface);
    Color c = shade(++i);
    cairo_set_source_rgb(cr, c.red, c.green, c.blue);
    cairo_paint(cr);
    cairo_destroy(cr);
    const auto target = peer.painted + 1;
    gtk_widget_queue_draw(area);
    if (!RunLoop::main().runUntil([&] { return peer.painted >= target; }, kPatience)) {
      state.SkipWithError("no frame painted");
      break;
    }
  }
  gtk_window_destroy(GTK_WINDOW(gtkWindow));
  cairo_surface_destroy(peer.surface);
}
BENCHMARK(BM_PresentSurfaceStraight)->Unit(benchmark::kMicrosecond);

// --- Start-up to the first map frame ---------------------------------------
//
// BM_StartUpToFirstMapFrame: what ysportal does from its start to the map:
// the local services started, the application launched (the start-up
// sequence), its desktop window opened, the map screen opened from the front
// page, until a frame is painted on the desktop with the map's objects and
// tiles loaded (nothing loading, animating or drawing tiles after it). Each
// run in a new home, so no tile comes from an earlier run's cache. Against
// BM_GtkWindowFirstFrame: a GTK window of the same size whose drawing area
// paints one cairo surface, opened until its first frame is painted.
// (Both after the display's connection; the crash client starts once per
// process, as in every later run of this loop.)

bool anyTileDrawing(const Layer& layer) {
  if (auto* tiled = dynamic_cast<const TiledLayer*>(&layer); tiled && !tiled->waitForPendingTiles(Clock::Duration(0)))
    return true;
  for (const auto& s : layer.sublayers())
    if (anyTileDrawing(*s)) return true;
  return false;
}

void BM_StartUpToFirstMapFrame(benchmark::State& state) {
  if (!desktop().ready) {
    state.SkipWithError(desktop().why.c_str());
    return;
  }
  setMediaClock(nullptr);
  Bundle::setMainBundlePath(YS_APP_BUNDLE_DIR);
  Screen::mainScreen().setBounds({0, 0, kWidth, kHeight});
  // Every run's home stays until the end: the analytics store, made once
  // per process, keeps the first one's database open.
  static std::vector<std::unique_ptr<testsupport::TempDir>> homes;
  for (auto _ : state) {
    state.PauseTiming();
    auto& home = homes.emplace_back(std::make_unique<testsupport::TempDir>());
    Sandbox::setHome(home->path().string());
    UserDefaults::resetStandardUserDefaults();
    auto app = Application::sharedApplication();
    app->reset();
    state.ResumeTiming();

    auto services = std::make_shared<localservices::LocalServices>();
    const localservices::LocalServices::Hosts hosts = services->start();
    ORXAppDelegate::Options options;
    options.hosts = hosts.guide;
    options.sink = hosts.sink;
    options.caFile = hosts.caFile;
    options.home = home->path().string();
    auto delegate = std::make_shared<ORXAppDelegate>(options);
    app->setDelegate(delegate);
    app->launch();
    auto window = Window::keyWindow();
    auto navigation = std::dynamic_pointer_cast<NavigationController>(window->rootViewController());
    DesktopWindow shown(window);
    navigation->topViewController()->performSegueWithIdentifier("showMap", Value());
    bool mapShown = false;
    shown.setPaintedHandler([&] {
      mapShown = navigation->topViewController()->className() == "ORXLayeredMapViewController" &&
                 !app->isNetworkActivityIndicatorVisible() && !window->layer()->hasAnimations() &&
                 !anyTileDrawing(*window->layer());
    });
    if (!RunLoop::main().runUntil([&] { return mapShown; }, kPatience)) {
      state.SkipWithError("the map was never shown loaded");
      break;
    }

    state.PauseTiming();
    shown.setPaintedHandler({});
    window->setRootViewController(nullptr);
    app->reset();
    delegate.reset();
    services->stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUpToFirstMapFrame)->Unit(benchmark::kMillisecond);

void BM_GtkWindowFirstFrame(benchmark::State& state) {
  if (!desktop().ready) {
    state.SkipWithError(desktop().why.c_str());
    return;
  }
  for (auto _ : state) {
    Peer peer;
    peer.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
    GtkWidget* gtkWindow = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(gtkWindow), kWidth, kHeight);
    GtkWidget* area = gtk_drawing_area_new();
    gtk_drawing_area_set_draw_func(
        GTK_DRAWING_AREA(area),
        [](GtkDrawingArea*, cairo_t* cr, int, int, gpointer data) {
          auto* p = static_cast<Peer*>(data);
          cairo_set_source_surface(cr, p->surface, 0, 0);
          cairo_paint(cr);
          ++p->painted;
        },
        &peer, nullptr);
    gtk_window_set_child(GTK_WINDOW(gtkWindow), area);
    gtk_window_present(GTK_WINDOW(gtkWindow));
    if (!RunLoop::main().runUntil([&] { return peer.painted >= 1; }, kPatience)) {
      state.SkipWithError("no frame painted");
      break;
    }
    state.PauseTiming();
    gtk_window_destroy(GTK_WINDOW(gtkWindow));
    cairo_surface_destroy(peer.surface);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GtkWindowFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace
