#pragma once
// The window: the root of a view tree on the screen. It takes the touches of
// the screen and hands them to its views and gesture recognisers, shows its
// root view controller's view, and makes the frames that show the tree.
//
//   auto window = std::make_shared<Window>();          // the main screen's bounds
//   window->setRootViewController(screen);
//   window->makeKeyAndVisible();
//   window->sendTouches({{1, TouchPhase::Began, {100, 200}}});
//
// Frames: one frame source serves every front end. renderFrame() commits
// the pending layer changes (layout and display included) and brings the
// window's frame buffer up to the tree as shown at this moment of the media
// clock: a bitmap context of the window's size at the main screen's scale,
// opaque (what no view covers is black), whose pixels (premultiplied BGRA,
// GraphicsContext.h) a desktop front end copies into its own window. Only
// the areas where something shown changed since the last frame are drawn
// again (FrameDamage.h); frameDamage() names them, so that a front end
// hands on only those pixels. needsFrame() tells it when something changed
// or an animation shows something new: continuous animations at every
// frame, stepped ones (a spinner's) only at their steps, which
// secondsUntilChange() tells ahead. snapshot() draws a complete picture
// (tiles drawn in the call) for PNG files and tests.
//
// Touches come in window coordinates (points) with an identifier per finger,
// from a front end or from a TouchInjector (TouchInjector.h). A touch that
// comes down where no view takes it (outside the window, on a hidden window,
// or on views that take no touches) is ignored until it lifts. Changes not
// laid out yet (a screen pushed since the last frame) are laid out before a
// touch that comes down is hit-tested, so that it lands where they put the
// views, however many touches come before the next frame.
// Main thread.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/View.h"

namespace platform {

class FrameDamage;
class ViewController;
class GestureRecognizer;

/// One finger's change, in window coordinates.
struct TouchInput {
  int identifier = 0;
  TouchPhase phase = TouchPhase::Began;
  Point location;
};

class Window : public View {
  PLATFORM_OBJECT(Window)

 public:
  /// A hidden window (makeKeyAndVisible shows it) covering the rectangle.
  explicit Window(const Rect& frame = Screen::mainScreen().bounds());
  ~Window() override;

  /// The window that takes the keyboard and shows the application, or null.
  static std::shared_ptr<Window> keyWindow();
  void makeKeyWindow();
  /// Shows the window (and its root view controller's view) and makes it key.
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  const std::shared_ptr<ViewController>& rootViewController() const { return rootViewController_; }
  /// The controller's view fills the window below every other subview; the
  /// old root's view leaves. On a visible window both hear of their
  /// appearing and disappearing.
  void setRootViewController(std::shared_ptr<ViewController> controller);

  // --- Touches
  /// Hands the fingers' changes to the views and recognisers, as one event at
  /// the media time (now when not given).
  void sendTouches(const std::vector<TouchInput>& touches);
  void sendTouches(const std::vector<TouchInput>& touches, double timestamp);
  /// The touches down now.
  TouchSet activeTouches() const;
  /// Cancels every touch down now (as the system does when it takes over the screen).
  void cancelAllTouches();

  // --- Keys
  /// Text typed on the keyboard, for the first responder when it lies in
  /// this window and takes key input (KeyInput.h); "\n" is the return key.
  /// Ignored otherwise.
  void insertText(std::string_view text);
  /// The backspace key, likewise.
  void deleteBackward();

  // --- Alerts
  /// Shows the alert presenter's visible alert over the tree (AlertOverlay.h)
  /// when this is the key window, or takes the one shown away; frames and
  /// touches do it first.
  void syncAlert();
  /// The overlay shown now, or null.
  const std::shared_ptr<View>& alertOverlay() const { return alertOverlay_; }

  // --- Status bar
  /// Whether the key window draws the status bar (StatusBarOverlay.h) over
  /// its tree and under the alert while the application does not hide it.
  /// Off unless switched on.
  bool showsStatusBar() const { return showsStatusBar_; }
  void setShowsStatusBar(bool shows);
  /// Shows, updates or takes away the status bar; frames, snapshots and
  /// touches do it first.
  void syncStatusBar();
  /// The status bar shown now, or null.
  const std::shared_ptr<View>& statusBarOverlay() const { return statusBarOverlay_; }

  // --- Frames
  /// Brings the frame buffer up to the tree (see the file comment) and answers it.
  std::shared_ptr<GraphicsContext> renderFrame();
  /// The areas of the frame buffer, in its pixels, that the last
  /// renderFrame() drew again (the whole buffer when it was made anew;
  /// none when nothing shown had changed). They do not overlap.
  const std::vector<GraphicsContext::DeviceRect>& frameDamage() const { return frameDamage_; }
  /// Something shown changed since the last frame, or an animation shows
  /// something new by now (pending layer changes are committed first).
  bool needsFrame();
  /// Seconds of the media clock until something shown changes by itself,
  /// with no input and no work of the application (the next step of a
  /// stepped animation, the status bar's next minute); nothing when nothing
  /// is due. A front end that waits for input asks for a frame then.
  std::optional<double> secondsUntilChange() const;
  /// A complete picture of the tree as shown now.
  ImagePtr snapshot();
  /// The snapshot as a PNG file; false, with *error set, when it cannot be written.
  bool writePNG(const std::string& path, ErrorPtr* error = nullptr);

 private:
  struct TapMemory {
    double time = -1;
    Point location;
    int count = 0;
  };
  /// Lays out pending changes before touches that come down are hit-tested.
  void layOutForHitTests(const std::vector<TouchInput>& inputs);
  std::vector<std::shared_ptr<GestureRecognizer>> joinRecognizers(const TouchPtr& touch);
  void deliverToViews(const TouchSet& touches, TouchPhase phase, const Event& event);
  void showRoot(bool appearing);
  void syncOverlays();

  std::shared_ptr<ViewController> rootViewController_;
  std::shared_ptr<View> alertOverlay_;
  std::shared_ptr<View> statusBarOverlay_;
  bool showsStatusBar_ = false;
  bool visible_ = false;
  std::map<int, TouchPtr> touches_;
  std::set<int> ignored_;
  TapMemory lastTap_;
  std::shared_ptr<GraphicsContext> frame_;
  std::unique_ptr<FrameDamage> damage_;
  std::vector<GraphicsContext::DeviceRect> frameDamage_;
  uint64_t frameChangeCount_ = 0;
  // The media time at which the animations shown in the last frame show
  // something new (infinity when none will).
  double nextAnimationFrame_ = 0;
  bool framed_ = false;
};

}  // namespace platform
