#include "platform/ui/gtk/DesktopWindow.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/graphics/PixelStore.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/system/Allocator.h"
#include "platform/system/Pasteboard.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/internal/GLibMainContext.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/PointerInput.h"
#include "platform/ui/views/Screen.h"

namespace platform {

namespace {

constexpr double kFrameInterval = 1.0 / 60;
// Memory the drawing of a burst of frames left free in the allocator's
// arenas (pictures decoded and drawn, then dropped) is given back once the
// frames have stopped for a second, and every few seconds while they go on,
// when there is more of it than is worth the walk.
constexpr double kSettledAfter = 1;
constexpr double kGiveBackEvery = 5;
constexpr size_t kGiveBackAbove = size_t{16} << 20;

struct Desktop {
  bool tried = false;
  bool connected = false;
  std::string error;
  detail::GLibMainContext* glib = nullptr;  // lives as long as the process
};

Desktop& desktop() {
  static Desktop* d = new Desktop();
  return *d;
}

#ifdef GDK_WINDOWING_X11
// A lost X connection cannot be survived (Xlib ends the process when this
// returns); it is said plainly first.
int onXIOError(Display* display) {
  const char* name = display ? DisplayString(display) : "";
  ::fprintf(stderr, "%s: the connection to the display %s was lost; ending (status 1)\n", program_invocation_short_name,
            name ? name : "");
  ::fflush(stderr);
  ::_exit(1);
}

// GDK's handler of protocol errors, which the one below hands on to.
XErrorHandler gGdkErrorHandler = nullptr;

// The X windows of the open desktop windows (main thread, where GDK makes
// every X request).
std::vector<unsigned long>& openXWindows() {
  static auto* windows = new std::vector<unsigned long>();
  return *windows;
}

// A window of ours that the server no longer knows has been destroyed by
// another X client (a tool or a window manager that kills windows): GDK's
// next request on it fails, and GDK would end the process with its raw
// protocol error. Nothing can be shown any more, so the end is said plainly,
// as for a lost connection. Every other error goes to GDK (which traps
// those it expects).
int onXError(Display* display, XErrorEvent* error) {
  const auto& windows = openXWindows();
  if ((error->error_code == BadWindow || error->error_code == BadDrawable) &&
      std::find(windows.begin(), windows.end(), error->resourceid) != windows.end()) {
    const char* name = display ? DisplayString(display) : "";
    ::fprintf(stderr, "%s: the window on the display %s was closed by another program; ending (status 1)\n",
              program_invocation_short_name, name ? name : "");
    ::fflush(stderr);
    ::_exit(1);
  }
  return gGdkErrorHandler ? gGdkErrorHandler(display, error) : 0;
}
#endif

// The window only shows frames drawn by the CPU (one cairo image each), so
// GDK need not start GL: its probing of the drivers when it connects to the
// display is most of GTK's start (a third of a second of CPU with a software
// GL). GDK then presents through cairo, which the renderer is told at once
// (else it tries GL first and says that GL is off). Before gtk_init, added to
// what the environment asks.
void disableGL() {
  if (const char* renderer = ::getenv("GSK_RENDERER"); !renderer || !*renderer) ::setenv("GSK_RENDERER", "cairo", 1);
  std::string flags = "gl-disable";
  if (const char* given = ::getenv("GDK_DEBUG"); given && *given) {
    if (std::strstr(given, "gl-disable")) return;
    flags = std::string(given) + "," + flags;
  }
  ::setenv("GDK_DEBUG", flags.c_str(), 1);
}

// The window needs nothing of a session bus, but GDK asks for one when it
// connects to the display; with none named, GLib would start a bus of its own
// ("autolaunch": a fork of this process and a bus daemon left behind, or a
// search of PATH for a launcher that is not there), which the window would
// wait for. A bus that is named or found in the user's runtime folder is
// still used. Without one there is no accessibility bus either (it is found
// through the session bus), so GTK is told not to look for it (else it says
// it found no session bus). Before gtk_init.
void noBusAutolaunch() {
  if (const char* given = ::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) return;
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string bus = std::string(runtime) + "/bus";
    if (::access(bus.c_str(), F_OK) == 0) return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  if (const char* a11y = ::getenv("GTK_A11Y"); !a11y || !*a11y) ::setenv("GTK_A11Y", "none", 1);
}

// The topmost navigation bar showing in the view tree, or null.
std::shared_ptr<NavigationBar> visibleNavigationBar(const std::shared_ptr<View>& view) {
  if (!view || view->isHidden()) return nullptr;
  const auto& subviews = view->subviews();
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
    if (auto bar = visibleNavigationBar(*it)) return bar;
  return std::dynamic_pointer_cast<NavigationBar>(view);
}

}  // namespace

struct DesktopWindow::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<Window> window;
  PointerInput input;
  GtkWidget* gtkWindow = nullptr;
  GtkWidget* area = nullptr;
  GtkIMContext* im = nullptr;

  // The last finished frame (the area's snapshot shows only this).
  std::shared_ptr<GraphicsContext> frame;
  const uint8_t* pixels = nullptr;
  // The frame handed to GTK as tiles, each a render node kept while its
  // pixels stay the same: GTK's renderer compares the nodes of one paint
  // with the last paint's and repaints only where they differ, so a frame
  // that changed a few pixels (a spinner's step) costs the tiles that hold
  // them, not the window. A frame shown scaled (a window resized to
  // another size) is one tile, so that no seams show between tiles.
  struct Tile {
    GskRenderNode* node = nullptr;
    bool stale = true;
  };
  std::vector<Tile> tiles;
  const GraphicsContext* tiledFrame = nullptr;
  int tileSide = 0, tileColumns = 0, tileRows = 0;
  double lastFrameTime = 0;
  bool haveFrame = false;
  TimerPtr nextFrame;
  double nextFrameAt = 0;  // media time
  // Frames rendered since free memory was last given back, the media time
  // it was, and when the frames stopped (negative while they go on).
  bool framedSinceGiveBack = false;
  double lastGiveBack = 0, idleSince = -1;
  const bool logsMemory = [] {
    const char* given = ::getenv("YS_LOG_MEMORY");
    return given && *given;
  }();
  unsigned long rendered = 0, painted = 0;
  std::function<void()> paintedHandler;
  // Paints the handler has not heard of yet. It hears of each once: from the
  // loop's next pass before anything else is rendered, or from the perform
  // queued with the paint, whichever comes first.
  unsigned long paintsToTell = 0;

  std::shared_ptr<Pasteboard> general;
  long pasteboardChanges = 0;

  Point pointer;  // the last pointer position over the area, in points
  Point dragStart;
  ObserverToken frameObserver;

  explicit Impl(std::shared_ptr<Window> w) : window(w), input(std::move(w)) {}

  // --- Geometry: the frame fills the area as far as its shape allows, centred.
  struct Fit {
    double factor = 0, x = 0, y = 0;
  };
  Fit fit(double width, double height) const {
    const Size size = window->bounds().size;
    Fit f;
    if (size.width <= 0 || size.height <= 0 || width <= 0 || height <= 0) return f;
    f.factor = std::min(width / size.width, height / size.height);
    f.x = (width - size.width * f.factor) / 2;
    f.y = (height - size.height * f.factor) / 2;
    return f;
  }
  Point toPoints(double x, double y) const {
    Fit f = fit(gtk_widget_get_width(area), gtk_widget_get_height(area));
    if (f.factor <= 0) return {0, 0};
    return {(x - f.x) / f.factor, (y - f.y) / f.factor};
  }
  double unitsPerPoint() const {
    Fit f = fit(gtk_widget_get_width(area), gtk_widget_get_height(area));
    return f.factor > 0 ? f.factor : 1;
  }

  // --- Input: only queued on the main loop.
  void queue(std::function<void(Impl&)> fn) {
    std::weak_ptr<Impl> weak = weak_from_this();
    RunLoop::main().perform([weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self || Application::sharedApplication()->isTerminating()) return;
      fn(*self);
    });
  }

  void tapNavigationBarLeftItem() {
    auto bar = visibleNavigationBar(window);
    if (!bar) return;
    for (const auto& item : bar->itemViews()) {
      Rect r = item->convertRectToView(item->bounds(), window.get());
      Rect inBar = item->convertRectToView(item->bounds(), bar.get());
      if (item->isHidden() || inBar.origin.x + inBar.size.width / 2 > bar->bounds().size.width / 2) continue;
      Point centre{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
      input.press(centre);
      input.release(centre);
      return;
    }
  }

  void tellPaints() {
    while (paintsToTell > 0) {
      --paintsToTell;
      if (paintedHandler) paintedHandler();
    }
  }

  // --- Frames: before the loop waits, after GLib's iteration began.
  void beforeWaiting() {
    // A frame GTK painted during GLib's dispatch is told before the next one
    // is rendered (rendering can take a while).
    tellPaints();
    copyPasteboard();
    if (!area) return;
    if (!window->needsFrame()) {
      // Nothing to show now: come back when the picture changes by itself
      // (the status bar's clock), not only on the next input.
      if (auto due = window->secondsUntilChange()) wakeAfter(*due);
      settle();
      return;
    }
    const double now = currentMediaTime();
    idleSince = -1;
    framedSinceGiveBack = true;
    if (now - lastGiveBack >= kGiveBackEvery) giveBack(now);
    if (haveFrame && now - lastFrameTime < kFrameInterval) {
      wakeAfter(lastFrameTime + kFrameInterval - now);
      return;
    }
    frame = window->renderFrame();
    pixels = frame ? frame->pixels() : nullptr;
    lastFrameTime = now;
    haveFrame = true;
    ++rendered;
    // While animations run the window keeps needing frames: come back then
    // (or at the next step of those that move in steps).
    if (auto due = window->secondsUntilChange())
      wakeAfter(std::max(*due, kFrameInterval));
    else
      wakeAfter(kFrameInterval);
    if (!frame || window->frameDamage().empty()) return;  // nothing shown changed
    markStale(window->frameDamage());
    gtk_widget_queue_draw(area);
    // GTK's paint was scheduled after GLib's iteration began: a new one takes it up.
    g_main_context_wakeup(nullptr);
  }

  // --- Tiles: the frame's pixels as GTK's render nodes.
  static constexpr int kTileSide = 64;  // pixels

  void dropTiles() {
    for (Tile& t : tiles)
      if (t.node) gsk_render_node_unref(t.node);
    tiles.clear();
    tiledFrame = nullptr;
  }

  // Lays the tiles out anew for the frame shown, all stale, when it is
  // another buffer or shown at another size.
  void layOutTiles(int side) {
    if (tiledFrame == frame.get() && tileSide == side) return;
    dropTiles();
    tiledFrame = frame.get();
    tileSide = side;
    tileColumns = (frame->pixelWidth() + side - 1) / side;
    tileRows = (frame->pixelHeight() + side - 1) / side;
    tiles.resize(static_cast<size_t>(tileColumns) * static_cast<size_t>(tileRows));
  }

  void markStale(const std::vector<GraphicsContext::DeviceRect>& damage) {
    if (tiledFrame != frame.get() || tileSide <= 0) return;  // laid out anew at the next paint
    for (const auto& r : damage) {
      const int c0 = std::max(0, r.x / tileSide), r0 = std::max(0, r.y / tileSide);
      const int c1 = std::min(tileColumns - 1, (r.x + r.width - 1) / tileSide);
      const int r1 = std::min(tileRows - 1, (r.y + r.height - 1) / tileSide);
      for (int row = r0; row <= r1; ++row)
        for (int column = c0; column <= c1; ++column)
          tiles[static_cast<size_t>(row) * static_cast<size_t>(tileColumns) + static_cast<size_t>(column)].stale = true;
    }
  }

  // A render node holding a copy of the frame's pixels in the rectangle.
  GskRenderNode* tileNode(int x, int y, int w, int h) const {
    const graphene_rect_t bounds = GRAPHENE_RECT_INIT(float(x), float(y), float(w), float(h));
    GskRenderNode* node = gsk_cairo_node_new(&bounds);
    cairo_t* cr = gsk_cairo_node_get_draw_context(node);
    // The frame is opaque: its alpha byte is left out (RGB24). The node
    // keeps a copy of the pixels, taken when the surface over them goes.
    cairo_surface_t* part = cairo_image_surface_create_for_data(
        const_cast<unsigned char*>(pixels) + static_cast<size_t>(y) * frame->bytesPerRow() + static_cast<size_t>(x) * 4,
        CAIRO_FORMAT_RGB24, w, h, static_cast<int>(frame->bytesPerRow()));
    cairo_set_source_surface(cr, part, x, y);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_finish(part);
    cairo_surface_destroy(part);
    return node;
  }

  void snapshot(GtkSnapshot* snapshot, int width, int height) {
    const graphene_rect_t all = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    const GdkRGBA black{0, 0, 0, 1};
    gtk_snapshot_append_color(snapshot, &black, &all);
    if (!frame || !pixels) return;
    Fit f = fit(width, height);
    if (f.factor <= 0) return;
    const double unitsPerPixel = f.factor / frame->scale();
    layOutTiles(unitsPerPixel == 1 ? kTileSide : std::max(frame->pixelWidth(), frame->pixelHeight()));
    for (int row = 0; row < tileRows; ++row)
      for (int column = 0; column < tileColumns; ++column) {
        Tile& t = tiles[static_cast<size_t>(row) * static_cast<size_t>(tileColumns) + static_cast<size_t>(column)];
        if (!t.stale && t.node) continue;
        if (t.node) gsk_render_node_unref(t.node);
        const int x = column * tileSide, y = row * tileSide;
        t.node =
            tileNode(x, y, std::min(tileSide, frame->pixelWidth() - x), std::min(tileSide, frame->pixelHeight() - y));
        t.stale = false;
      }
    gtk_snapshot_save(snapshot);
    const graphene_point_t at = GRAPHENE_POINT_INIT(float(f.x), float(f.y));
    gtk_snapshot_translate(snapshot, &at);
    if (unitsPerPixel != 1) gtk_snapshot_scale(snapshot, float(unitsPerPixel), float(unitsPerPixel));
    for (const Tile& t : tiles) gtk_snapshot_append_node(snapshot, t.node);
    gtk_snapshot_restore(snapshot);
    ++painted;
    if (paintedHandler) {
      ++paintsToTell;
      std::weak_ptr<Impl> weak = weak_from_this();
      RunLoop::main().perform([weak] {
        if (auto self = weak.lock()) self->tellPaints();
      });
    }
  }
  // Frames have stopped: once they have for a while, what their drawing
  // left free goes back to the system.
  void settle() {
    if (!framedSinceGiveBack) return;
    const double now = currentMediaTime();
    if (idleSince < 0) idleSince = now;
    if (now - idleSince < kSettledAfter) {
      wakeAfter(idleSince + kSettledAfter - now);
      return;
    }
    // The pixel blocks kept for the next pictures too: none are coming.
    giveBackPixels();
    giveBack(now);
    framedSinceGiveBack = false;
  }
  void giveBack(double now) {
    lastGiveBack = now;
    giveBackFreeMemory(kGiveBackAbove);
    if (logsMemory) logMemory();
  }
  // With YS_LOG_MEMORY set: the memory's figures at each give-back, for
  // measuring (in use against free and held, the heap's and the pixels').
  static void logMemory() {
    constexpr double kMB = 1 << 20;
    const PixelStoreFigures pixels = pixelStoreFigures();
    char line[320];
    if (const auto heap = allocatorFigures())
      std::snprintf(line, sizeof line,
                    "memory: heap %.1f MB in use, %.1f MB free held, %zu arenas; pixels %.1f MB in use, %.1f MB kept "
                    "free, %.1f MB given back",
                    double(heap->inUse) / kMB, double(heap->freeHeld) / kMB, heap->arenas, double(pixels.inUse) / kMB,
                    double(pixels.keptFree) / kMB, double(pixels.givenBack) / kMB);
    else
      std::snprintf(line, sizeof line, "memory: pixels %.1f MB in use, %.1f MB kept free, %.1f MB given back",
                    double(pixels.inUse) / kMB, double(pixels.keptFree) / kMB, double(pixels.givenBack) / kMB);
    logLine(line);
  }

  // The loop wakes at the earliest time asked for.
  void wakeAfter(double seconds) {
    seconds = std::max(seconds, 0.0);
    const double at = currentMediaTime() + seconds;
    if (nextFrame && nextFrame->isValid()) {
      if (nextFrameAt <= at) return;
      nextFrame->invalidate();
    }
    nextFrameAt = at;
    nextFrame = Timer::create(
        Clock::seconds(seconds), false, [](Timer&) {}, mediaClock());
    RunLoop::main().addTimer(nextFrame, kCommonRunLoopModes);
  }

  void copyPasteboard() {
    if (!general) return;
    const long changes = general->changeCount();
    if (changes == pasteboardChanges) return;
    pasteboardChanges = changes;
    Value text = general->valueForType(kPasteboardTypePlainText);
    if (const std::string* s = text.asString(); s && gtkWindow)
      gdk_clipboard_set_text(gtk_widget_get_clipboard(gtkWindow), s->c_str());
  }
};

// --- GTK's handlers (they only queue work) ----------------------------------

namespace {

using Impl = DesktopWindow::Impl;

constexpr const char* kImplKey = "ysportal-desktop-window";

void onSnapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
  if (auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), kImplKey)))
    impl->snapshot(snapshot, gtk_widget_get_width(widget), gtk_widget_get_height(widget));
}

void frameAreaClassInit(gpointer klass, gpointer) { GTK_WIDGET_CLASS(klass)->snapshot = onSnapshot; }

// The widget that shows the frames: a plain widget whose snapshot hands GTK
// the frame's tiles.
GType frameAreaType() {
  static const GType type =
      g_type_register_static_simple(GTK_TYPE_WIDGET, "YsportalFrameArea", sizeof(GtkWidgetClass), frameAreaClassInit,
                                    sizeof(GtkWidget), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

gboolean onCloseRequest(GtkWindow*, gpointer) {
  RunLoop::main().perform([] { Application::sharedApplication()->terminate(); });
  return TRUE;  // the window stays until its owner lets it go
}

void onDragBegin(GtkGestureDrag*, double x, double y, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Point p = impl->toPoints(x, y);
  impl->dragStart = {x, y};
  impl->queue([p](Impl& i) { i.input.press(p); });
}

void onDragUpdate(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Point p = impl->toPoints(impl->dragStart.x + dx, impl->dragStart.y + dy);
  impl->queue([p](Impl& i) { i.input.move(p); });
}

void onDragEnd(GtkGestureDrag*, double dx, double dy, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Point p = impl->toPoints(impl->dragStart.x + dx, impl->dragStart.y + dy);
  impl->queue([p](Impl& i) { i.input.release(p); });
}

void onCancel(GtkGesture*, GdkEventSequence*, gpointer data) {
  static_cast<Impl*>(data)->queue([](Impl& i) { i.input.leave(); });
}

void onMotion(GtkEventControllerMotion*, double x, double y, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  impl->pointer = impl->toPoints(x, y);
}

void onLeave(GtkEventControllerMotion*, gpointer data) {
  static_cast<Impl*>(data)->queue([](Impl& i) { i.input.leave(); });
}

void onZoomBegin(GtkGesture* gesture, GdkEventSequence*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  double x = 0, y = 0;
  if (!gtk_gesture_get_bounding_box_center(gesture, &x, &y)) return;
  Point p = impl->toPoints(x, y);
  impl->queue([p](Impl& i) { i.input.pinchBegin(p); });
}

void onZoomScale(GtkGestureZoom*, double scale, gpointer data) {
  static_cast<Impl*>(data)->queue([scale](Impl& i) { i.input.pinchUpdate(scale); });
}

void onZoomEnd(GtkGesture*, GdkEventSequence*, gpointer data) {
  static_cast<Impl*>(data)->queue([](Impl& i) { i.input.pinchEnd(); });
}

gboolean onScroll(GtkEventControllerScroll* controller, double dx, double dy, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  Point at = impl->pointer;
  if (gtk_event_controller_scroll_get_unit(controller) == GDK_SCROLL_UNIT_WHEEL) {
    // Positive dy is a notch towards the user.
    impl->queue([at, dx, dy](Impl& i) { i.input.wheel(at, -dy, dx); });
  } else {
    // Smooth scrolling moves the content by the delta: the finger goes the other way.
    const double k = impl->unitsPerPoint();
    Point by{-dx / k, -dy / k};
    impl->queue([at, by](Impl& i) { i.input.scroll(at, by); });
  }
  return TRUE;
}

void onScrollEnd(GtkEventControllerScroll*, gpointer data) {
  static_cast<Impl*>(data)->queue([](Impl& i) { i.input.scrollEnd(); });
}

void onCommit(GtkIMContext*, const char* text, gpointer data) {
  std::string committed = text ? text : "";
  static_cast<Impl*>(data)->queue([committed](Impl& i) { i.input.insertText(committed); });
}

gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  switch (keyval) {
    case GDK_KEY_BackSpace: impl->queue([](Impl& i) { i.input.deleteBackward(); }); return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: impl->queue([](Impl& i) { i.input.insertText("\n"); }); return TRUE;
    case GDK_KEY_Left:
      if ((state & GDK_ALT_MASK) == 0) return FALSE;
      impl->queue([](Impl& i) { i.tapNavigationBarLeftItem(); });
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

// --- DesktopWindow ------------------------------------------------------------

bool DesktopWindow::initialize(std::string* error) {
  Desktop& d = desktop();
  if (!d.tried) {
    d.tried = true;
    const char* x = ::getenv("DISPLAY");
    const char* wayland = ::getenv("WAYLAND_DISPLAY");
    disableGL();
    noBusAutolaunch();
    if (!gtk_init_check()) {
      if ((!x || !*x) && (!wayland || !*wayland))
        d.error = "no display to open a window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
      else
        d.error = std::string("cannot connect to the display ") + (x && *x ? x : wayland);
    } else {
      d.connected = true;
#ifdef GDK_WINDOWING_X11
      if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        XSetIOErrorHandler(onXIOError);
        gGdkErrorHandler = XSetErrorHandler(onXError);
      }
#endif
      // GTK reads its theme when the first window is made (a tenth of a
      // second or more): here, while the program may still be waiting for
      // other work, rather than when the window opens.
      gtk_window_destroy(GTK_WINDOW(gtk_window_new()));
      d.glib = new detail::GLibMainContext();
      if (!d.glib->isDriving()) {
        d.connected = false;
        d.error = "the desktop's event loop is owned by another thread";
      }
    }
  }
  if (!d.connected && error) *error = d.error;
  return d.connected;
}

int DesktopWindow::displayScale() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 1;
  GListModel* monitors = gdk_display_get_monitors(display);
  if (!monitors || g_list_model_get_n_items(monitors) == 0) return 1;
  auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
  int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  if (monitor) g_object_unref(monitor);
  return scale > 0 ? scale : 1;
}

DesktopWindow::DesktopWindow(std::shared_ptr<Window> window, const Options& options)
    : window_(std::move(window)), impl_(std::make_shared<Impl>(window_)) {
  if (!desktop().connected) {
    log("*** DesktopWindow: made before the desktop was connected (DesktopWindow::initialize)");
    return;
  }
  Impl& impl = *impl_;
  impl.general = Pasteboard::withName(std::string(kGeneralPasteboardName), true);
  impl.pasteboardChanges = impl.general ? impl.general->changeCount() : 0;

  impl.gtkWindow = gtk_window_new();
  g_object_ref_sink(impl.gtkWindow);
  gtk_window_set_title(GTK_WINDOW(impl.gtkWindow), options.title.c_str());
  const Size size = window_->bounds().size;
  const double units = Screen::mainScreen().scale() / displayScale();
  gtk_window_set_default_size(GTK_WINDOW(impl.gtkWindow), static_cast<int>(std::lround(size.width * units)),
                              static_cast<int>(std::lround(size.height * units)));
  g_signal_connect(impl.gtkWindow, "close-request", G_CALLBACK(onCloseRequest), nullptr);

  impl.area = GTK_WIDGET(g_object_new(frameAreaType(), nullptr));
  g_object_set_data(G_OBJECT(impl.area), kImplKey, &impl);
  gtk_widget_set_focusable(impl.area, TRUE);
  gtk_window_set_child(GTK_WINDOW(impl.gtkWindow), impl.area);

  GtkGesture* drag = gtk_gesture_drag_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag), GDK_BUTTON_PRIMARY);
  g_signal_connect(drag, "drag-begin", G_CALLBACK(onDragBegin), &impl);
  g_signal_connect(drag, "drag-update", G_CALLBACK(onDragUpdate), &impl);
  g_signal_connect(drag, "drag-end", G_CALLBACK(onDragEnd), &impl);
  g_signal_connect(drag, "cancel", G_CALLBACK(onCancel), &impl);
  gtk_widget_add_controller(impl.area, GTK_EVENT_CONTROLLER(drag));

  GtkEventController* motion = gtk_event_controller_motion_new();
  g_signal_connect(motion, "motion", G_CALLBACK(onMotion), &impl);
  g_signal_connect(motion, "leave", G_CALLBACK(onLeave), &impl);
  gtk_widget_add_controller(impl.area, motion);

  GtkGesture* zoom = gtk_gesture_zoom_new();
  g_signal_connect(zoom, "begin", G_CALLBACK(onZoomBegin), &impl);
  g_signal_connect(zoom, "scale-changed", G_CALLBACK(onZoomScale), &impl);
  g_signal_connect(zoom, "end", G_CALLBACK(onZoomEnd), &impl);
  gtk_widget_add_controller(impl.area, GTK_EVENT_CONTROLLER(zoom));

  GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  g_signal_connect(scroll, "scroll", G_CALLBACK(onScroll), &impl);
  g_signal_connect(scroll, "scroll-end", G_CALLBACK(onScrollEnd), &impl);
  gtk_widget_add_controller(impl.area, scroll);

  GtkEventController* keys = gtk_event_controller_key_new();
  impl.im = gtk_im_multicontext_new();
  gtk_im_context_set_client_widget(impl.im, impl.area);
  g_signal_connect(impl.im, "commit", G_CALLBACK(onCommit), &impl);
  gtk_event_controller_key_set_im_context(GTK_EVENT_CONTROLLER_KEY(keys), impl.im);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), &impl);
  gtk_widget_add_controller(impl.gtkWindow, keys);

  impl.frameObserver = RunLoop::main().addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting),
                                                   [&impl](RunLoopActivity) { impl.beforeWaiting(); });
  gtk_window_present(GTK_WINDOW(impl.gtkWindow));
  gtk_widget_grab_focus(impl.area);
  gtk_im_context_focus_in(impl.im);
#ifdef GDK_WINDOWING_X11
  if (const unsigned long id = nativeWindowId()) openXWindows().push_back(id);
#endif
}

DesktopWindow::~DesktopWindow() {
  Impl& impl = *impl_;
  impl.frameObserver.remove();
  if (impl.nextFrame) impl.nextFrame->invalidate();
  if (impl.im) {
    g_signal_handlers_disconnect_by_data(impl.im, &impl);
    gtk_im_context_set_client_widget(impl.im, nullptr);
    g_object_unref(impl.im);
    impl.im = nullptr;
  }
  if (impl.area) g_object_set_data(G_OBJECT(impl.area), kImplKey, nullptr);
  impl.dropTiles();
  if (impl.gtkWindow) {
#ifdef GDK_WINDOWING_X11
    // Destroyed by its owner from here on.
    auto& windows = openXWindows();
    windows.erase(std::remove(windows.begin(), windows.end(), nativeWindowId()), windows.end());
#endif
    gtk_window_destroy(GTK_WINDOW(impl.gtkWindow));
    g_object_unref(impl.gtkWindow);
    impl.gtkWindow = nullptr;
    impl.area = nullptr;
    // The X server hears of it before the process goes on.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }
}

ObserverToken DesktopWindow::openOnLaunch(std::shared_ptr<DesktopWindow>& holder, const Options& options,
                                          std::function<void(DesktopWindow&)> opened) {
  return NotificationCenter::defaultCenter().addObserver(
      std::string(kApplicationDidFinishLaunchingNotification), Value(),
      [&holder, options, opened = std::move(opened)](const Notification&) {
        if (holder) return;
        auto key = Window::keyWindow();
        if (!key) return;
        holder = std::make_shared<DesktopWindow>(key, options);
        if (opened) opened(*holder);
      });
}

unsigned long DesktopWindow::framesRendered() const { return impl_->rendered; }
unsigned long DesktopWindow::framesPainted() const { return impl_->painted; }
void DesktopWindow::setPaintedHandler(std::function<void()> handler) { impl_->paintedHandler = std::move(handler); }

unsigned long DesktopWindow::nativeWindowId() const {
#ifdef GDK_WINDOWING_X11
  if (!impl_->gtkWindow) return 0;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(impl_->gtkWindow));
  if (surface && GDK_IS_X11_SURFACE(surface)) return gdk_x11_surface_get_xid(surface);
#endif
  return 0;
}

}  // namespace platform
