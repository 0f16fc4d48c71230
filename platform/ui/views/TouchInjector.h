#pragma once
// Plays touches into a window at moments of a virtual media clock, for tests
// and scripted demos.
//
//   setMediaClock(clock);                          // a VirtualClock
//   TouchInjector fingers(window, clock);
//   fingers.down(1, {100, 100});
//   fingers.wait(0.1);                             // time passes; timers and animations run
//   fingers.move(1, {40, 100});
//   fingers.up(1);
//   fingers.pinch({160, 240}, 100, 200, 0.5);      // two fingers apart over half a second
//
// Every call sends one event (at the clock's current media time); wait()
// moves the clock on in steps of a sixtieth of a second and lets the main
// run loop run what fell due at each (timers, animation frames, commits).
// Points are in window coordinates. Main thread.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/runtime/Clock.h"
#include "platform/ui/views/Window.h"

namespace platform {

class TouchInjector {
 public:
  /// The clock must be the media clock (setMediaClock) for waits to reach
  /// animations and gesture timers.
  TouchInjector(std::shared_ptr<Window> window, std::shared_ptr<VirtualClock> clock);

  void down(int finger, Point location);
  void move(int finger, Point location);
  void up(int finger);
  void cancel(int finger);
  /// Several fingers' changes as one event.
  void send(const std::vector<TouchInput>& touches);

  /// Moves the clock on by the seconds, running the main loop at every frame.
  void wait(double seconds);
  /// Runs the main loop until nothing more is due now.
  static void settle();

  // --- Whole gestures
  /// Taps with the fingers (side by side, 20 points apart), each press lasting
  /// 0.05 s, 0.1 s between taps.
  void tap(Point location, int taps = 1, int fingers = 1);
  /// A finger held still for the seconds, then lifted.
  void longPress(Point location, double seconds);
  /// A finger moved in even steps from one point to the other over the
  /// seconds; it rests for `rest` seconds before it lifts (0: lifts moving).
  /// From beyond the window's edge (a finger sliding in from off screen) it
  /// comes down where its way enters the window, at that moment of the drag.
  void drag(Point from, Point to, double seconds, int steps = 10, double rest = 0);
  /// Two fingers on a horizontal line through the centre, moved from one
  /// distance apart to the other in even steps over the seconds, then lifted.
  void pinch(Point center, double fromDistance, double toDistance, double seconds, int steps = 10);

 private:
  std::shared_ptr<Window> window_;
  std::shared_ptr<VirtualClock> clock_;
  std::vector<std::pair<int, Point>> down_;
};

/// The keyboard's counterpart of the touch injector: types into the window's
/// first responder (Window::insertText), a character at a time on the
/// virtual clock. After each key the main loop runs until a turn finds
/// nothing to do and leaves nothing queued, due or uncommitted (else until
/// two such turns in a row; at most settle()'s eight turns).
///
///   KeyboardInjector keys(window, clock);
///   keys.type("Bessegg");                 // seven keys, 0.05 s apart
///   keys.deleteBackward();
///   keys.pressReturn();
class KeyboardInjector {
 public:
  KeyboardInjector(std::shared_ptr<Window> window, std::shared_ptr<VirtualClock> clock);

  /// One key per character (KeyInput.h: a letter with its marks, a whole
  /// emoji), `interval` seconds apart.
  void type(std::string_view text, double interval = 0.05);
  void deleteBackward(int times = 1, double interval = 0.05);
  void pressReturn();

 private:
  std::shared_ptr<Window> window_;
  TouchInjector clock_;
};

}  // namespace platform
