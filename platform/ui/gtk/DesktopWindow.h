#pragma once
// A window on the desktop (GTK 4, on X11 or Wayland) that shows a Window:
// its frames, painted as they are, and the user's mouse, touchpad and
// keyboard turned into its touches and keys (PointerInput.h).
//
//   std::string error;
//   if (!DesktopWindow::initialize(&error)) { ... no display: say so ... }
//   std::shared_ptr<DesktopWindow> desktop;
//   auto opener = DesktopWindow::openOnLaunch(desktop);  // for Window::keyWindow()
//   int status = applicationMain(argc, argv, delegate);
//   desktop.reset();                                     // the window goes
//
// One loop: GTK's events run inside RunLoop::main() (no second loop, no
// thread). Frames: when the window needsFrame() and 1/60 s of the media clock
// has passed since the last frame, the loop renders one before it waits (a
// stepped animation, the status bar's spinner, only at its steps); the
// desktop's drawing then only shows the last finished frame, scaled to fit
// the window and letterboxed in black when the window has another shape. It
// hands GTK the frame as tiles of pixels, new ones only where the frame
// changed (Window::frameDamage()), so that GTK repaints only those. Once
// frames stop for a second (and every five seconds while they go on), what
// their drawing left free in the allocator goes back to the system
// (giveBackFreeMemory, Allocator.h).
// Input is only queued on the main loop from GTK's handlers. Closing the
// window asks the application to terminate (Application::terminate()) and
// leaves the window to its owner. A link copied to the "general" pasteboard
// goes to the desktop's clipboard. Main thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/Window.h"

namespace platform {

struct DesktopWindowOptions {
  std::string title = "Ysportal";
};

class DesktopWindow {
 public:
  using Options = DesktopWindowOptions;

  /// Connects to the desktop once per process (later calls answer the first
  /// answer) and lets the main run loop carry its events; false, with a
  /// message in *error, when there is no display to connect to. A display
  /// that goes away later, or a desktop window that another X client
  /// destroys, ends the process with status 1 after a line on the standard
  /// error.
  static bool initialize(std::string* error = nullptr);
  /// The desktop's integer scale (pixels per unit of its windows), 1 when it
  /// tells none. Only after initialize().
  static int displayScale();

  /// Opens a window showing `window`, its client area the window's size in
  /// points at the main screen's scale. Only after initialize().
  explicit DesktopWindow(std::shared_ptr<Window> window, const Options& options = {});
  /// The desktop window goes (the Window stays).
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  /// When "UIApplicationDidFinishLaunchingNotification" is posted, opens a
  /// desktop window for Window::keyWindow() into `holder` (nothing when
  /// there is no key window then), then calls `opened` with it. The
  /// registration ends with the token.
  [[nodiscard]] static ObserverToken openOnLaunch(std::shared_ptr<DesktopWindow>& holder, const Options& options = {},
                                                  std::function<void(DesktopWindow&)> opened = {});

  const std::shared_ptr<Window>& window() const { return window_; }
  /// Frames rendered and frames painted on the desktop so far.
  unsigned long framesRendered() const;
  unsigned long framesPainted() const;
  /// Runs (on the main thread) after each frame painted on the desktop.
  void setPaintedHandler(std::function<void()> handler);
  /// The X11 window of the client area, 0 on other desktops.
  unsigned long nativeWindowId() const;

  struct Impl;

 private:
  std::shared_ptr<Window> window_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform
