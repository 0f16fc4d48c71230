// The desktop window against GTK alone, under a virtual X server (Xvfb,
// started here unless DISPLAY names a display), both driven through the main
// run loop: presenting a frame of the window (a view changed, the frame
// rendered before the loop waits and painted by the drawing area), against a
// drawing area that paints a surface of the same size, changed the same way,
// straight. Each iteration ends when the desktop has painted the frame; both
// wait there for GTK's frame clock, so the time of an iteration is the
// display's pace (16.7 ms at 60 Hz) on both sides. What is timed instead is
// the work of a frame: the CPU time the process spent from the change to the
// painted frame (the wait costs none). The counter "paced_ms" is the time
// from one frame to the next, the pace both keep.
// And the start-up to the first map frame against a minimal GTK program's (below).
// Run on a Release build with
//   bench_desktop --benchmark_enable_random_interleaving=true --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Color.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/gtk/DesktopWindow.h"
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

// Seconds of CPU time of the whole process (every thread of it).
double processCPUSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each iteration's CPU time as its time, and the wall-clock time per frame.
class FrameWork {
 public:
  void begin() { cpu_ = processCPUSeconds(); }
  void end(benchmark::State& state) { state.SetIterationTime(processCPUSeconds() - cpu_); }
  void report(benchmark::State& state) const {
    const double frames = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["paced_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count() / frames;
  }

 private:
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
  double cpu_ = 0;
};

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
    FrameWork work;
    for (auto _ : state) {
      work.begin();
      view->setBackgroundColor(shade(++i));
      clock->advance(1.0 / 60);  // frames are never held back by their pace here
      const auto target = shown.framesPainted() + 1;
      if (!RunLoop::main().runUntil([&] { return shown.framesPainted() >= target; }, kPatience)) {
        state.SkipWithError("no frame painted");
        break;
      }
      work.end(state);
    }
    work.report(state);
  }
  setMediaClock(nullptr);
}
BENCHMARK(BM_PresentWindowFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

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
  FrameWork work;
  for (auto _ : state) {
    work.begin();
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
    work.end(state);
  }
  work.report(state);
  gtk_window_destroy(GTK_WINDOW(gtkWindow));
  cairo_surface_destroy(peer.surface);
}
BENCHMARK(BM_PresentSurfaceStraight)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- Start-up to the first map frame ---------------------------------------
//
// Both sides are programs started anew, each iteration, on the same display,
// and timed from their start (posix_spawn) to their word that the frame is
// painted, which they give once the frame has gone to the display (a round
// trip to the X server after GTK's paint); they end at once after it. So
// both include what any GTK program's start costs: loading the program and
// its libraries, GTK's initialisation with the display's connection, the
// window opened and its first frame painted.
//
// BM_StartUpToFirstMapFrame: ysportal (bench_desktop_ysportal: ysportalMain
// with ysportal's own options, in a new home each run) opening on its map:
// everything ysportal does before and around its window (the local
// services started on 127.0.0.1, the application launched with its start-up
// sequence, the desktop window opened), the map screen pushed without a
// transition as soon as the window is open, up to the first frame painted
// that shows the map screen: its bars, controls and map view laid out and
// drawn as they stand at that moment. That is the guide's first map frame,
// the one the goal is about; its tiles and objects arrive in later frames.
// Against BM_GtkProgramFirstFrame: a minimal GTK 4 program
// (bench_desktop_peer) opening a window of the same size whose drawing area
// paints one cairo surface, up to that first frame.
//
// Both run in this process's environment, which DesktopWindow::initialize
// gave GDK_DEBUG=gl-disable, as ysportal gives itself: neither starts GL,
// which neither needs (they paint cairo images), so the peer is as quick as
// a GTK program can be and the pair compares what ysportal adds. Likewise,
// where no session bus is named, DBUS_SESSION_BUS_ADDRESS=disabled: so that
// neither has GLib start one (a fork and a search for its launcher) when GDK
// connects to the display.
// BM_GtkProgramFirstFrameWithGL (for the record) is the peer as GTK starts
// by default, probing GL's drivers.
//
// BM_StartUpToLoadedMap (for the breakdown, no peer): the same run up to the
// first frame with the map loaded: nothing loading, animating or drawing tiles.
//
// Each run in a new home, so no tile comes from an earlier run's cache (the
// local services keep the tiles they draw in the build tree, as between two
// runs of ysportal).

// One run of a program: the seconds from its start to its "painted" line.
double timeToPainted(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     std::string* why) {
  const auto start = std::chrono::steady_clock::now();
  testsupport::ChildProcess program(argv, environment);
  if (!program.started()) {
    *why = "cannot start " + argv.front();
    return -1;
  }
  auto line = program.readUntil("painted");
  const auto end = std::chrono::steady_clock::now();
  if (!line) {
    *why = argv.front() + " painted no frame";
    return -1;
  }
  program.waitForExit();
  return std::chrono::duration<double>(end - start).count();
}

void runProgram(benchmark::State& state, const std::vector<std::string>& arguments, bool withHome,
                const std::vector<std::string>& environment = {}) {
  if (!desktop().ready) {
    state.SkipWithError(desktop().why.c_str());
    return;
  }
  for (auto _ : state) {
    testsupport::TempDir home;
    std::vector<std::string> argv = arguments;
    if (withHome) argv.insert(argv.end(), {"--home", home.path().string()});
    // A program ends at once once it has painted, without tidying up (the
    // local services' certificate folder stays): its temporary folder is
    // one of this run's, removed with it.
    testsupport::TempDir scratch;
    std::vector<std::string> env = environment;
    env.push_back("TMPDIR=" + scratch.path().string());
    std::string why;
    const double seconds = timeToPainted(argv, env, &why);
    if (seconds < 0) {
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_StartUpToFirstMapFrame(benchmark::State& state) {
  runProgram(state, {BENCH_DESKTOP_YSPORTAL, "--scale", "1"}, true);
}
BENCHMARK(BM_StartUpToFirstMapFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GtkProgramFirstFrame(benchmark::State& state) { runProgram(state, {BENCH_DESKTOP_PEER}, false); }
BENCHMARK(BM_GtkProgramFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GtkProgramFirstFrameWithGL(benchmark::State& state) {
  runProgram(state, {BENCH_DESKTOP_PEER}, false, {"GDK_DEBUG="});
}
BENCHMARK(BM_GtkProgramFirstFrameWithGL)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartUpToLoadedMap(benchmark::State& state) {
  runProgram(state, {BENCH_DESKTOP_YSPORTAL, "--loaded", "--scale", "1"}, true);
}
BENCHMARK(BM_StartUpToLoadedMap)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
