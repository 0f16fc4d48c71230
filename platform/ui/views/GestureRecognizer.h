#pragma once
// Gesture recognisers: objects attached to a view that watch the touches
// coming down in it (or in views below it) and tell their targets when they
// recognise a gesture: taps, long presses, pans, pinches and rotations.
//
//   auto doubleTap = std::make_shared<TapGestureRecognizer>();
//   doubleTap->setNumberOfTapsRequired(2);
//   doubleTap->addTarget(mapView, &MapView::handleDoubleTap);   // held weakly
//   auto singleTap = std::make_shared<TapGestureRecognizer>();
//   singleTap->requireGestureRecognizerToFail(doubleTap);
//   mapView->addGestureRecognizer(doubleTap);
//   mapView->addGestureRecognizer(singleTap);
//
// States: a recogniser starts Possible. A discrete one (tap) goes to Ended
// (recognised) or Failed; a continuous one goes to Began, then Changed any
// number of times, then Ended or Cancelled, or it fails before it began. Its
// actions run at each of Began, Changed, Ended and Cancelled (a discrete one:
// once, at Ended). When all its touches have lifted after it ended, was
// cancelled or failed, it goes back to Possible.
//
// Recognisers see the touches before the views do. When one recognises, every
// other that shares a touch with it fails (or is cancelled, when it had begun)
// unless one of the two may recognise simultaneously with the other (their
// delegates say); a recogniser that must wait for another to fail recognises
// only once that one has failed, and fails when that one recognises. A
// recogniser that cancels touches in views (the default) takes the touches
// from their view when it recognises: the view hears touchesCancelled.
//
// Time is the media clock's (MediaTiming.h; a VirtualClock in tests): long
// presses begin, and taps that wait for another tap fail, on timers of that
// clock run by the main run loop. Main thread.

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Object.h"
#include "platform/graphics/Geometry.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Touch.h"

namespace platform {

class GestureRecognizer;
class View;
struct GestureArena;

enum class GestureRecognizerState {
  Possible = 0,
  Began = 1,
  Changed = 2,
  Ended = 3,
  Cancelled = 4,
  Failed = 5,
  Recognized = Ended,
};

/// Every method is optional.
class GestureRecognizerDelegate {
 public:
  virtual ~GestureRecognizerDelegate() = default;
  /// Asked when the recogniser is about to begin (or, a discrete one, to
  /// recognise); false makes it fail.
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
    (void)recognizer;
    return true;
  }
  /// Asked when a touch comes down in the recogniser's view (or below it);
  /// false keeps the touch from the recogniser.
  virtual bool gestureRecognizerShouldReceiveTouch(GestureRecognizer& recognizer, const Touch& touch) {
    (void)recognizer, (void)touch;
    return true;
  }
  virtual bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer& recognizer,
                                                                                   GestureRecognizer& other) {
    (void)recognizer, (void)other;
    return false;
  }
};

class GestureRecognizer : public Object {
  PLATFORM_OBJECT(GestureRecognizer)

 public:
  using Action = std::function<void(GestureRecognizer&)>;

  ~GestureRecognizer() override;
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  // --- Targets and actions
  void addAction(Action action);
  /// The target's member function, called while the target lives (held
  /// weakly), with the recogniser as its subclass.
  template <class T, class R>
  void addTarget(const std::shared_ptr<T>& target, void (T::*action)(R&)) {
    std::weak_ptr<T> weak = target;
    addAction([weak, action](GestureRecognizer& r) {
      auto t = weak.lock();
      if (!t) return;
      if (auto* as = dynamic_cast<R*>(&r)) {
        ((*t).*action)(*as);
      } else {
        log("*** GestureRecognizer: an action takes another kind of recogniser");
      }
    });
  }
  template <class T>
  void addTarget(const std::shared_ptr<T>& target, void (T::*action)()) {
    std::weak_ptr<T> weak = target;
    addAction([weak, action](GestureRecognizer&) {
      if (auto t = weak.lock()) ((*t).*action)();
    });
  }
  void removeAllActions() { actions_.clear(); }

  // --- State
  GestureRecognizerState state() const { return state_; }
  std::shared_ptr<View> view() const { return view_.lock(); }
  bool isEnabled() const { return enabled_; }
  /// Disabling cancels a gesture under way (or makes it fail) and keeps new
  /// touches away.
  void setEnabled(bool enabled);
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { delegate_ = std::move(delegate); }
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  /// This recogniser recognises only after `other` failed (held weakly).
  void requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>& other);
  /// This recogniser and `other` may always recognise together (used by
  /// views that own both, as a scroll view its pan and pinch).
  void allowSimultaneousRecognition(const std::shared_ptr<GestureRecognizer>& other);

  /// The centre of the touches (of the last ones, once they lifted) in the
  /// view's coordinates; null: the window's.
  Point locationInView(const View* view) const;
  size_t numberOfTouches() const { return touches_.size(); }
  Point locationOfTouch(size_t index, const View* view) const;

 protected:
  GestureRecognizer() = default;

  // What the recogniser kinds implement.
  virtual void touchesBegan(const TouchSet& touches, const Event& event);
  virtual void touchesMoved(const TouchSet& touches, const Event& event);
  virtual void touchesEnded(const TouchSet& touches, const Event& event);
  virtual void touchesCancelled(const TouchSet& touches, const Event& event);
  /// Back to the start, when the gesture is over.
  virtual void reset() {}
  /// Whether a touch coming down now may join (by default while Possible
  /// and not waiting for another recogniser to fail).
  virtual bool acceptsNewTouch() const { return state_ == GestureRecognizerState::Possible && !pending_; }
  /// Recognised, but waiting for the recognisers it requires to fail.
  bool isWaitingForFailure() const { return pending_.has_value(); }

  /// Moves the state (see the file comment): Began or Ended from Possible
  /// recognises, subject to failure requirements and the delegate.
  void setState(GestureRecognizerState state);
  /// The touches taking part now (lifted ones leave after the event).
  const TouchSet& touches() const { return touches_; }
  /// The centre of the given touches in window coordinates.
  static Point centroid(const TouchSet& touches);
  /// Runs `fn` after the seconds on the media clock, unless reset first (one
  /// timer at a time; a new one replaces it).
  void scheduleTimer(double seconds, std::function<void()> fn);
  void cancelTimer();
  /// The current media time.
  static double now();

 private:
  friend struct GestureArena;
  friend class View;
  friend class Window;
  void requestRecognition(GestureRecognizerState state);
  void commitRecognition(GestureRecognizerState state);
  void fail();
  void fire();
  void resetAll();
  void detachFromView();

  std::vector<Action> actions_;
  GestureRecognizerState state_ = GestureRecognizerState::Possible;
  // Recognised, waiting for the recognisers it requires to fail.
  std::optional<GestureRecognizerState> pending_;
  std::weak_ptr<View> view_;
  std::weak_ptr<GestureRecognizerDelegate> delegate_;
  std::vector<std::weak_ptr<GestureRecognizer>> requiredToFail_;
  std::vector<std::weak_ptr<GestureRecognizer>> simultaneous_;
  TouchSet touches_;
  Point lastLocation_;  // window coordinates
  bool enabled_ = true;
  bool cancelsTouchesInView_ = true;
  TimerPtr timer_;
};

/// Taps: the required number of fingers come down and lift without moving
/// more than 10 points, the required number of times, each tap within 0.35 s
/// of the one before and within 45 points of the first; a finger held more
/// than 0.75 s is no tap.
class TapGestureRecognizer : public GestureRecognizer {
  PLATFORM_OBJECT(TapGestureRecognizer)

 public:
  static constexpr double kAllowableMovement = 10;
  static constexpr double kMaximumTapInterval = 0.35;
  static constexpr double kMaximumTapDistance = 45;
  static constexpr double kMaximumPressDuration = 0.75;

  TapGestureRecognizer() = default;
  unsigned numberOfTapsRequired() const { return tapsRequired_; }
  void setNumberOfTapsRequired(unsigned taps) { tapsRequired_ = taps > 0 ? taps : 1; }
  unsigned numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(unsigned touches) { touchesRequired_ = touches > 0 ? touches : 1; }

 protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void touchesCancelled(const TouchSet& touches, const Event& event) override;
  void reset() override;

 private:
  struct Down {
    const Touch* touch;
    Point start;
  };
  unsigned tapsRequired_ = 1;
  unsigned touchesRequired_ = 1;
  unsigned taps_ = 0;
  size_t fingersThisTap_ = 0;
  std::vector<Down> down_;
  double tapStart_ = 0;
  std::optional<Point> firstTap_;
};

/// Long presses: the required fingers stay down for the minimum duration
/// (0.5 s by default) without moving beyond the allowable movement (10
/// points); then Began, Changed as they move, Ended when they lift.
class LongPressGestureRecognizer : public GestureRecognizer {
  PLATFORM_OBJECT(LongPressGestureRecognizer)

 public:
  LongPressGestureRecognizer() = default;
  double minimumPressDuration() const { return minimumPressDuration_; }
  void setMinimumPressDuration(double seconds) { minimumPressDuration_ = seconds; }
  double allowableMovement() const { return allowableMovement_; }
  void setAllowableMovement(double points) { allowableMovement_ = points; }
  unsigned numberOfTouchesRequired() const { return touchesRequired_; }
  void setNumberOfTouchesRequired(unsigned touches) { touchesRequired_ = touches > 0 ? touches : 1; }

 protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void touchesCancelled(const TouchSet& touches, const Event& event) override;
  void reset() override;

 private:
  double minimumPressDuration_ = 0.5;
  double allowableMovement_ = 10;
  unsigned touchesRequired_ = 1;
  Point start_;
  bool waiting_ = false;
};

/// Pans: Began once the centre of the fingers moved more than 10 points,
/// Changed as they move, Ended when fewer than the minimum stay down. The
/// translation counts from where the fingers came down.
class PanGestureRecognizer : public GestureRecognizer {
  PLATFORM_OBJECT(PanGestureRecognizer)

 public:
  static constexpr double kHysteresis = 10;

  PanGestureRecognizer() = default;
  unsigned minimumNumberOfTouches() const { return minimumTouches_; }
  void setMinimumNumberOfTouches(unsigned n) { minimumTouches_ = n > 0 ? n : 1; }
  unsigned maximumNumberOfTouches() const { return maximumTouches_; }
  void setMaximumNumberOfTouches(unsigned n) { maximumTouches_ = n > 0 ? n : 1; }

  /// The movement so far, in the view's coordinates (null: the window's).
  Point translationInView(const View* view) const;
  /// Makes the movement so far read `translation`.
  void setTranslation(Point translation, const View* view);
  /// Points per second over the last tenth of a second of movement.
  Point velocityInView(const View* view) const;

 protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void touchesCancelled(const TouchSet& touches, const Event& event) override;
  bool acceptsNewTouch() const override;
  void reset() override;

 private:
  struct Sample {
    double time;
    Point centroid;
  };
  void rebase(Point before);
  void sample(double time);
  unsigned minimumTouches_ = 1;
  unsigned maximumTouches_ = std::numeric_limits<unsigned>::max();
  Point start_;  // window coordinates
  std::vector<Sample> samples_;
};

/// Gestures of two fingers: a measure of the two touches (their distance,
/// the angle of the line between them) against its value when both came
/// down. Began once the measure moved beyond the kind's hysteresis, Changed
/// as it moves, Ended when a finger lifts.
class TwoFingerGestureRecognizer : public GestureRecognizer {
 public:
  /// The value's change per second.
  double velocity() const { return velocity_; }

 protected:
  /// The measure of two finger positions (window coordinates).
  virtual double measure(Point a, Point b) const = 0;
  /// The gesture's value for the measure now and at the start, over `base`.
  virtual double valueFor(double now, double start, double base) const = 0;
  /// The base that makes the value read `value` for these measures.
  virtual double baseFor(double value, double now, double start) const = 0;
  virtual bool beyondHysteresis(double now, double start) const = 0;
  virtual double initialValue() const = 0;

  /// The value now (the last one once the fingers lifted).
  double value() const;
  void setValue(double value);

  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void touchesCancelled(const TouchSet& touches, const Event& event) override;
  bool acceptsNewTouch() const override;
  void reset() override;

 private:
  /// The measure of the first two fingers down, while there are two.
  std::optional<double> current() const;
  std::optional<double> start_;
  std::optional<double> base_;
  double value_ = 0;
  double lastTime_ = 0;
  double velocity_ = 0;
};

/// Pinches: Began once the fingers' distance changed by more than 8 points;
/// scale is the distance now over the distance when both came down.
class PinchGestureRecognizer : public TwoFingerGestureRecognizer {
  PLATFORM_OBJECT(PinchGestureRecognizer)

 public:
  static constexpr double kHysteresis = 8;

  PinchGestureRecognizer() = default;
  double scale() const { return value(); }
  void setScale(double scale) { setValue(scale); }

 protected:
  double measure(Point a, Point b) const override;
  double valueFor(double now, double start, double base) const override { return base * now / start; }
  double baseFor(double value, double now, double start) const override { return value * start / now; }
  bool beyondHysteresis(double now, double start) const override;
  double initialValue() const override { return 1; }
};

/// Rotations: Began once the line between the fingers turned by more than
/// 0.07 radians; rotation in radians, clockwise on the screen.
class RotationGestureRecognizer : public TwoFingerGestureRecognizer {
  PLATFORM_OBJECT(RotationGestureRecognizer)

 public:
  static constexpr double kHysteresis = 0.07;

  RotationGestureRecognizer() = default;
  double rotation() const { return value(); }
  void setRotation(double rotation) { setValue(rotation); }

 protected:
  double measure(Point a, Point b) const override;
  double valueFor(double now, double start, double base) const override;
  double baseFor(double value, double now, double start) const override;
  bool beyondHysteresis(double now, double start) const override;
  double initialValue() const override { return 0; }
};

}  // namespace platform
