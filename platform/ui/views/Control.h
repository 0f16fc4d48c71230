#pragma once
// Controls: views that track touches and send actions to targets for control
// events (touch down, drags inside and outside, touch up inside and outside,
// cancel, value changed).
//
//   button->addTarget(mapView, &MapView::showAttribution, kControlEventTouchUpInside);
//
// Tracking: a touch that comes down in the control sends TouchDown (and
// TouchDownRepeat for a repeated tap) and highlights it; while the finger
// moves it sends TouchDragInside or TouchDragOutside, with TouchDragEnter and
// TouchDragExit when it crosses the edge, the control's bounds grown by 70
// points on every side counting as inside; lifting sends TouchUpInside or
// TouchUpOutside, and a cancelled touch TouchCancel. A disabled control (or
// one that takes no touches) sends nothing.
//
// Gesture recognisers of views above a control do not begin single taps that
// start in it, so that the control's own tracking wins.

#include <functional>
#include <memory>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/Observable.h"
#include "platform/ui/views/View.h"

namespace platform {

enum ControlEvents : unsigned {
  kControlEventTouchDown = 1 << 0,
  kControlEventTouchDownRepeat = 1 << 1,
  kControlEventTouchDragInside = 1 << 2,
  kControlEventTouchDragOutside = 1 << 3,
  kControlEventTouchDragEnter = 1 << 4,
  kControlEventTouchDragExit = 1 << 5,
  kControlEventTouchUpInside = 1 << 6,
  kControlEventTouchUpOutside = 1 << 7,
  kControlEventTouchCancel = 1 << 8,
  kControlEventValueChanged = 1 << 12,
  kControlEventEditingDidBegin = 1 << 16,
  kControlEventEditingChanged = 1 << 17,
  kControlEventEditingDidEnd = 1 << 18,
  kControlEventEditingDidEndOnExit = 1 << 19,
  kControlEventAllTouchEvents = 0x0FFF,
  kControlEventAllEvents = 0xFFFFFFFF,
};

enum ControlState : unsigned {
  kControlStateNormal = 0,
  kControlStateHighlighted = 1 << 0,
  kControlStateDisabled = 1 << 1,
  kControlStateSelected = 1 << 2,
};

class Control : public View {
  PLATFORM_OBJECT(Control)

 public:
  using Action = std::function<void(Control& sender)>;

  explicit Control(const Rect& frame = {}, LayerPtr layer = nullptr);

  // --- Targets and actions
  /// Runs `action` for each of the events. Answers an identifier for removeAction.
  size_t addAction(Action action, unsigned events);
  /// The target's member function (with the control as its subclass, or
  /// without arguments), while the target lives (held weakly).
  template <class T, class R>
  void addTarget(const std::shared_ptr<T>& target, void (T::*action)(R&), unsigned events) {
    std::weak_ptr<T> weak = target;
    addTargetAction(
        target.get(),
        [weak, action](Control& sender) {
          auto t = weak.lock();
          if (!t) return;
          if (auto* as = dynamic_cast<R*>(&sender)) {
            ((*t).*action)(*as);
          } else {
            log("*** Control: an action takes another kind of sender");
          }
        },
        events);
  }
  template <class T>
  void addTarget(const std::shared_ptr<T>& target, void (T::*action)(), unsigned events) {
    std::weak_ptr<T> weak = target;
    addTargetAction(
        target.get(),
        [weak, action](Control&) {
          if (auto t = weak.lock()) ((*t).*action)();
        },
        events);
  }
  void removeAction(size_t identifier);
  /// Removes every action of the target (all of them: null) for the events.
  void removeTarget(const void* target, unsigned events);
  /// The events some action listens to.
  unsigned allControlEvents() const;
  /// Runs the actions of these events now.
  void sendActionsForControlEvents(unsigned events);

  // --- State
  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted);
  /// kControlState flags of the three above.
  unsigned state() const;
  /// "enabled", "selected" and "highlighted" are observable; observers hear
  /// of each change (old and new values as booleans).
  KeyValueObservers& observers() { return observers_; }
  bool isTracking() const { return tracking_; }
  bool isTouchInside() const { return touchInside_; }

  // --- Tracking, for subclasses
  /// A touch came down; false stops tracking it.
  virtual bool beginTrackingWithTouch(const Touch& touch, const Event& event);
  virtual bool continueTrackingWithTouch(const Touch& touch, const Event& event);
  virtual void endTrackingWithTouch(const Touch& touch, const Event& event);
  virtual void cancelTrackingWithEvent(const Event& event);

  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void touchesCancelled(const TouchSet& touches, const Event& event) override;
  bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) override;

 protected:
  /// Whether the point (own coordinates) counts as inside while tracking.
  bool trackingContains(Point point) const;
  /// Called when enabled, selected or highlighted changed.
  virtual void stateDidChange() {}

 private:
  struct Target {
    size_t id;
    const void* target;
    unsigned events;
    Action action;
  };
  void addTargetAction(const void* target, Action action, unsigned events);

  KeyValueObservers observers_;
  std::vector<Target> targets_;
  size_t nextId_ = 1;
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
  bool tracking_ = false;
  bool touchInside_ = false;
  const Touch* trackedTouch_ = nullptr;
};

}  // namespace platform
