#pragma once
// Pointer and keyboard input of a desktop (a mouse, a touchpad, a keyboard)
// turned into the window's touches and key input, for the desktop front end
// and for scripted tours alike.
//
//   PointerInput input(window);
//   input.press({100, 200});  input.move({100, 150});  input.release({100, 150});
//   input.wheel({160, 240}, 1);        // a notch away from the user
//   input.pinchBegin({160, 240});  input.pinchUpdate(1.5);  input.pinchEnd();
//   input.insertText("Bessegg");  input.deleteBackward();
//
// - The pointer is one finger: down while its button is held, moved with it,
//   lifted on release. A pointer that leaves the window (leave()) cancels it.
// - A wheel notch over a view inside a zooming scroll view (one whose
//   maximum zoom scale lies above its minimum, as inside the map) is a
//   two-finger pinch about the pointer, zooming in by kNotchZoom per notch
//   away from the user and out towards them. Over another scroll view a notch
//   is a drag of kNotchDistance points from the pointer, down for a notch away
//   from the user (the content follows the finger, showing what lies above),
//   and sideways for horizontal notches (right for positive ones).
// - Smooth scrolling (a touchpad's two-finger scroll) is one finger put
//   down where the pointer is and moved by each delta; scrollEnd() lifts it.
// - A touchpad pinch is two fingers about the pointer whose distance follows
//   the pinch's scale from its beginning. The fingers land on the axis with
//   more room inside the zooming scroll view (at most kPinchSpan apart),
//   spread a little and come back at once, so that the pinch is recognised
//   even where they land close together, near the view's edges.
// - Wheels and touchpads only scroll and zoom: where nothing under the
//   pointer scrolls (a notch or a smooth scroll) or zooms (a pinch) they put
//   no finger down, so that a button there (a bar's) is never taken to be
//   tapped by a finger that lands on it and lifts within its reach.
// - Keys: text goes to Window::insertText ("\n" is the return key),
//   backspace to Window::deleteBackward.
//
// A notch's gesture is sent whole, all its events at the media time of the
// call: the scroll view moves by exactly that much and does not glide. Any
// new input first ends a smooth scroll or touchpad pinch still under way.
// Points are in window coordinates. Main thread.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/ui/views/Window.h"

namespace platform {

class ScrollView;

class PointerInput {
 public:
  /// The zoom of one wheel notch over a zooming scroll view.
  static constexpr double kNotchZoom = 1.25;
  /// The drag of one wheel notch elsewhere, in points.
  static constexpr double kNotchDistance = 40;
  /// The fingers' distance when a pinch begins, in points.
  static constexpr double kPinchSpan = 200;
  /// The finger identifiers the mapper uses.
  enum Finger : int { kPointerFinger = 1, kScrollFinger = 11, kPinchFingerA = 21, kPinchFingerB = 22 };

  explicit PointerInput(std::shared_ptr<Window> window);
  ~PointerInput();
  PointerInput(const PointerInput&) = delete;
  PointerInput& operator=(const PointerInput&) = delete;

  // --- The pointer
  void press(Point location);
  /// Moves the held pointer's finger; a pointer moving with no button held
  /// touches nothing.
  void move(Point location);
  void release(Point location);
  /// The pointer left the window: its finger, if down, is cancelled.
  void leave();
  bool isPressed() const { return pressed_.has_value(); }

  // --- Wheels and touchpads
  /// Notches at the pointer: positive `notches` away from the user,
  /// positive `horizontal` to the right (see above).
  void wheel(Point location, double notches, double horizontal = 0);
  /// A smooth scroll's delta in points: the finger moves by it.
  void scroll(Point location, Point delta);
  void scrollEnd();
  /// A touchpad pinch about the pointer; the scale is counted from the begin.
  void pinchBegin(Point location);
  void pinchUpdate(double scale);
  void pinchEnd();

  // --- Keys
  void insertText(std::string_view text);
  void deleteBackward();

  /// The zooming scroll view at the point (the deepest one holding the view
  /// hit there), or null.
  std::shared_ptr<ScrollView> zoomingScrollViewAt(Point location) const;

 private:
  /// The deepest scroll view holding the view hit at the point (only a
  /// zooming one where `zooming`), or null.
  std::shared_ptr<ScrollView> scrollViewAt(Point location, bool zooming) const;
  void send(const std::vector<TouchInput>& touches);
  void endContinuous();
  void pinchGesture(Point center, double scale);
  void dragGesture(Point from, Point by);

  std::shared_ptr<Window> window_;
  std::optional<Point> pressed_;
  std::optional<Point> scrollAt_;
  std::optional<Point> pinchCenter_;
  double pinchScale_ = 1;
  double pinchSpan_ = kPinchSpan;
  bool pinchVertical_ = false;
};

}  // namespace platform
