/*
 * Turns the touches a view receives into control events and runs the actions registered for them.
 * One touch at a time is followed: touchesBegan stores it in trackedTouch_, and the other handlers
 * ignore every touch but that one until its end or cancellation clears it. The flags and the
 * highlight are updated before events go out, so actions read the new state. Handlers hold a
 * strong reference to the control meanwhile, since an action may drop the last outside one.
 */
#include "platform/ui/views/Control.h"

#include <algorithm>

#include "platform/ui/views/GestureRecognizer.h"

namespace platform {

namespace {
// Points around the bounds that still count as inside while a touch is tracked.
constexpr double kTrackingMargin = 70;
}  // namespace

ClassInfo& Control::staticClassInfo() {
  static ClassInfo info("Control", &View::staticClassInfo());
  return info;
}

Control::Control(const Rect& frame, LayerPtr layer) : View(frame, std::move(layer)) {}

size_t Control::addAction(Action action, unsigned events) {
  // Identifiers start at 1, so 0 tells the caller that nothing was stored. addTargetAction draws
  // on the same counter, which keeps its entries apart in removeAction.
  if (!action || events == 0) return 0;
  targets_.push_back({nextId_, nullptr, events, std::move(action)});
  return nextId_++;
}

void Control::addTargetAction(const void* target, Action action, unsigned events) {
  if (events == 0) return;
  targets_.push_back({nextId_++, target, events, std::move(action)});
}

void Control::removeAction(size_t identifier) {
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.id == identifier; }),
                 targets_.end());
}

void Control::removeTarget(const void* target, unsigned events) {
  // Only the given bits are cleared: an entry for 0x41 that loses 0x40 stays with 0x01. Null also
  // matches entries made by addAction, whose target is null.
  for (auto& t : targets_)
    if (!target || t.target == target) t.events &= ~events;
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [](const Target& t) { return t.events == 0; }),
                 targets_.end());
}

unsigned Control::allControlEvents() const {
  unsigned all = 0;
  for (const auto& t : targets_) all |= t.events;
  return all;
}

void Control::sendActionsForControlEvents(unsigned events) {
  auto keep = std::static_pointer_cast<Control>(weak_from_this().lock());
  // A copy, because an action may add or remove targets during the loop; one removed meanwhile
  // still runs in this pass. An entry runs once even when several of its bits match.
  auto targets = targets_;
  for (auto& t : targets)
    if (t.events & events) t.action(*this);
}

void Control::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  // The flag changes before the subclass hook and the observers are called, so both read the new
  // state.
  enabled_ = enabled;
  stateDidChange();
  observers_.didChange("enabled", Value(!enabled), Value(enabled));
}

void Control::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  stateDidChange();
  observers_.didChange("selected", Value(!selected), Value(selected));
}

void Control::setHighlighted(bool highlighted) {
  if (highlighted == highlighted_) return;
  highlighted_ = highlighted;
  stateDidChange();
  observers_.didChange("highlighted", Value(!highlighted), Value(highlighted));
}

unsigned Control::state() const {
  unsigned s = kControlStateNormal;
  if (highlighted_) s |= kControlStateHighlighted;
  if (!enabled_) s |= kControlStateDisabled;
  if (selected_) s |= kControlStateSelected;
  return s;
}

bool Control::trackingContains(Point point) const {
  // A negative inset grows the rectangle: bounds of 100 by 40 at the origin reach from -70 to 170
  // in x and from -70 to 110 in y.
  return bounds().standardized().insetBy(-kTrackingMargin, -kTrackingMargin).contains(point);
}

bool Control::beginTrackingWithTouch(const Touch&, const Event&) { return true; }
bool Control::continueTrackingWithTouch(const Touch&, const Event&) { return true; }
void Control::endTrackingWithTouch(const Touch&, const Event&) {}
void Control::cancelTrackingWithEvent(const Event&) {}

void Control::touchesBegan(const TouchSet& touches, const Event& event) {
  if (!enabled_ || trackedTouch_ || touches.empty()) return;
  auto keep = std::static_pointer_cast<Control>(weak_from_this().lock());
  const Touch& touch = *touches.front();
  trackedTouch_ = &touch;
  touchInside_ = true;
  // False only silences the later tracking hooks; trackedTouch_ stays set, so control events still
  // follow this touch.
  tracking_ = beginTrackingWithTouch(touch, event);
  setHighlighted(true);
  sendActionsForControlEvents(kControlEventTouchDown);
  if (touch.tapCount() > 1) sendActionsForControlEvents(kControlEventTouchDownRepeat);
}

void Control::touchesMoved(const TouchSet& touches, const Event& event) {
  auto it = std::find_if(touches.begin(), touches.end(), [&](const TouchPtr& t) { return t.get() == trackedTouch_; });
  if (it == touches.end()) return;
  auto keep = std::static_pointer_cast<Control>(weak_from_this().lock());
  const Touch& touch = **it;
  // The old side is kept to spot a crossing: moving out sends DragExit first, then DragOutside.
  const bool was = touchInside_;
  touchInside_ = trackingContains(touch.locationInView(this));
  if (tracking_ && !continueTrackingWithTouch(touch, event)) tracking_ = false;
  setHighlighted(touchInside_);
  if (touchInside_ != was)
    sendActionsForControlEvents(touchInside_ ? kControlEventTouchDragEnter : kControlEventTouchDragExit);
  sendActionsForControlEvents(touchInside_ ? kControlEventTouchDragInside : kControlEventTouchDragOutside);
}

void Control::touchesEnded(const TouchSet& touches, const Event& event) {
  auto it = std::find_if(touches.begin(), touches.end(), [&](const TouchPtr& t) { return t.get() == trackedTouch_; });
  if (it == touches.end()) return;
  auto keep = std::static_pointer_cast<Control>(weak_from_this().lock());
  const Touch& touch = **it;
  const bool inside = trackingContains(touch.locationInView(this));
  if (tracking_) endTrackingWithTouch(touch, event);
  // Cleared after the hook, which may still read these fields, and before the action runs.
  tracking_ = false;
  trackedTouch_ = nullptr;
  touchInside_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(inside ? kControlEventTouchUpInside : kControlEventTouchUpOutside);
}

void Control::touchesCancelled(const TouchSet& touches, const Event& event) {
  auto it = std::find_if(touches.begin(), touches.end(), [&](const TouchPtr& t) { return t.get() == trackedTouch_; });
  if (it == touches.end()) return;
  auto keep = std::static_pointer_cast<Control>(weak_from_this().lock());
  if (tracking_) cancelTrackingWithEvent(event);
  tracking_ = false;
  trackedTouch_ = nullptr;
  touchInside_ = false;
  setHighlighted(false);
  sendActionsForControlEvents(kControlEventTouchCancel);
}

bool Control::gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
  // Recognisers on the control itself may begin. Of the others only a one-finger single tap is
  // refused; a double tap or a pan passes.
  if (recognizer.view().get() == this) return true;
  auto* tap = dynamic_cast<TapGestureRecognizer*>(&recognizer);
  return !(tap && tap->numberOfTapsRequired() == 1 && tap->numberOfTouchesRequired() == 1);
}

}  // namespace platform
