#pragma once
// Touches, the events that carry them, and the responder chain.
//
// A touch is one finger on the screen from the moment it comes down to the
// moment it lifts (or the system cancels it). The window gives it to the
// deepest view under it (hit testing, View.h), and while it lasts the touch
// keeps that view, its gesture recognisers and its positions in window
// coordinates. Views, view controllers and the window are responders: a
// responder that does not handle a touch passes it to its next responder
// (a view's view controller when it is that controller's view, else its
// superview; a controller's view's superview; the window last).
// Main thread.

#include <memory>
#include <vector>

#include "platform/core/Object.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class View;
class Window;
class GestureRecognizer;
class Touch;
class Event;

using TouchPtr = std::shared_ptr<Touch>;
using TouchSet = std::vector<TouchPtr>;

enum class TouchPhase { Began = 0, Moved = 1, Stationary = 2, Ended = 3, Cancelled = 4 };

class Touch final : public Object {
  PLATFORM_OBJECT(Touch)

 public:
  /// The finger's number, as the window was given it.
  int identifier() const { return identifier_; }
  TouchPhase phase() const { return phase_; }
  /// Media time of the latest change (seconds, MediaTiming.h).
  double timestamp() const { return timestamp_; }
  /// Taps in quick succession at about the same place, this one included.
  int tapCount() const { return tapCount_; }
  /// The view the touch came down in.
  std::shared_ptr<View> view() const { return view_.lock(); }
  std::shared_ptr<Window> window() const { return window_.lock(); }
  /// Where the finger is (was before the latest change), in the view's
  /// coordinates; null: the window's.
  Point locationInView(const View* view) const;
  Point previousLocationInView(const View* view) const;
  /// The recognisers that take part in this touch.
  std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers() const;

  /// Only windows make touches.
  class Passkey {
    Passkey() = default;
    friend class Window;
  };
  Touch(const Passkey&, int identifier, const std::shared_ptr<Window>& window, const std::shared_ptr<View>& view,
        Point location, double timestamp, int tapCount);

 private:
  friend class Window;
  friend class GestureRecognizer;
  friend struct GestureArena;
  Point convert(Point inWindow, const View* view) const;

  int identifier_;
  TouchPhase phase_ = TouchPhase::Began;
  double timestamp_;
  int tapCount_;
  std::weak_ptr<Window> window_;
  std::weak_ptr<View> view_;
  Point location_;
  Point previousLocation_;
  std::vector<std::weak_ptr<GestureRecognizer>> recognizers_;
  // A recogniser that cancels touches in views took this one: its view has
  // heard touchesCancelled and hears nothing more.
  bool cancelledForView_ = false;
  // The view has heard touchesBegan.
  bool deliveredToView_ = false;
};

/// The touches of one moment: those that changed and those that did not.
class Event {
 public:
  Event(double timestamp, TouchSet touches) : timestamp_(timestamp), touches_(std::move(touches)) {}
  double timestamp() const { return timestamp_; }
  const TouchSet& allTouches() const { return touches_; }
  /// The touches whose view is this view.
  TouchSet touchesForView(const View* view) const;
  TouchSet touchesForGestureRecognizer(const GestureRecognizer* recognizer) const;

 private:
  double timestamp_;
  TouchSet touches_;
};

class Responder : public Object {
  PLATFORM_OBJECT(Responder)

 public:
  /// The responder that gets what this one does not handle; none by default.
  virtual std::shared_ptr<Responder> nextResponder() const { return nullptr; }

  // --- The first responder: the one responder that takes the keyboard's
  // text (KeyInput.h). There is one for the process (the key window's).
  virtual bool canBecomeFirstResponder() const { return false; }
  virtual bool canResignFirstResponder() const { return true; }
  /// Takes over from the first responder (which must resign); false when it
  /// cannot. Subclasses that override call the base and go on only on true.
  virtual bool becomeFirstResponder();
  /// Stops being the first responder; false when it may not.
  virtual bool resignFirstResponder();
  bool isFirstResponder() const;
  static std::shared_ptr<Responder> firstResponder();

  /// By default each passes the touches on to the next responder.
  virtual void touchesBegan(const TouchSet& touches, const Event& event);
  virtual void touchesMoved(const TouchSet& touches, const Event& event);
  virtual void touchesEnded(const TouchSet& touches, const Event& event);
  virtual void touchesCancelled(const TouchSet& touches, const Event& event);
};

}  // namespace platform
