/*
 * Draws the track itself and keeps the knob as a separate view, so the knob can slide without the
 * track being redrawn. knobFrame gives the resting place for the current value, and draggedKnobX
 * offsets it by the finger's movement. Tracking leaves the value alone until the touch ends; then
 * a drag is judged by the knob's position and a tap by whether it ended within reach. A changed
 * value goes through setOn before the action is sent.
 */
#include "platform/ui/views/Switch.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/GraphicsContext.h"

namespace platform {

namespace {
constexpr double kWidth = 51, kHeight = 31, kKnob = 27;
constexpr double kDuration = 0.25;
// A finger that moves further than this sideways drags the knob instead of tapping.
constexpr double kTapSlop = 4;
const Color kGreen{0.3f, 0.85f, 0.39f, 1};
}  // namespace

ClassInfo& Switch::staticClassInfo() {
  static ClassInfo info("Switch", &Control::staticClassInfo(), [](ClassInfo& c) { c.addKey("on", &Switch::isOn); });
  return info;
}

Switch::Switch(const Rect& frame) : Control({frame.origin, {kWidth, kHeight}}) {
  setOpaque(false);
  setNeedsDisplay();
  // The knob is made here but joins the view tree only in layoutSubviews; until then a missing
  // superview tells the other methods not to move it.
  knob_ = std::make_shared<View>(knobFrame());
  knob_->setBackgroundColor(Color::white());
  knob_->layer()->setCornerRadius(kKnob / 2);
  knob_->layer()->setBorderWidth(0.5);
  knob_->layer()->setBorderColor(Color::withWhite(0, 0.15f));
  knob_->layer()->setShadowOpacity(0.25);
  knob_->layer()->setShadowOffset({0, 2});
  knob_->layer()->setShadowRadius(1.5);
  knob_->setUserInteractionEnabled(false);
  setNeedsLayout();
}

// Takes only the origin, since drawing and knob positions are computed from the fixed size and not
// from the bounds.
void Switch::setFrame(const Rect& frame) { Control::setFrame({frame.origin, {kWidth, kHeight}}); }

Size Switch::sizeThatFits(Size) const { return {kWidth, kHeight}; }

Rect Switch::knobFrame() const {
  const double inset = (kHeight - kKnob) / 2;
  // The inset is (31 - 27) / 2 = 2, so the knob rests at x = 2 when off and at 51 - 2 - 27 = 22
  // when on.
  return {on_ ? kWidth - inset - kKnob : inset, inset, kKnob, kKnob};
}

Color Switch::onTintColor() const { return onTint_.value_or(kGreen); }

void Switch::setOnTintColor(std::optional<Color> color) {
  onTint_ = std::move(color);
  setNeedsDisplay();
}

void Switch::setOn(bool on, bool animated) {
  // An unchanged value returns early, so this cannot bring a dragged knob back;
  // endTrackingWithTouch does that itself.
  if (on == on_) return;
  on_ = on;
  setNeedsDisplay();
  if (!knob_->superview()) return;  // placed at the first layout
  if (animated) {
    auto knob = knob_;
    Rect to = knobFrame();
    View::animateWithDuration(kDuration, 0, kViewAnimationOptionBeginFromCurrentState, [&] { knob->setFrame(to); });
  } else {
    knob_->setFrame(knobFrame());
  }
}

void Switch::layoutSubviews() {
  Control::layoutSubviews();
  // Only the first layout places the knob. Later ones leave it alone, so a layout during a drag or
  // an animation does not make it jump.
  if (!knob_->superview()) {
    addSubview(knob_);
    knob_->setFrame(knobFrame());
  }
}

void Switch::drawRect(const Rect&) {
  auto c = GraphicsContext::current();
  if (!c) return;
  const Rect track{0.5, 0.5, kWidth - 1, kHeight - 1};
  c->saveGState();
  if (!isEnabled()) c->setAlpha(0.5);
  if (on_) {
    c->setFillColor(onTintColor());
    c->addPath(Path::roundedRect(track, track.height() / 2));
    c->fillPath();
  } else {
    c->setFillColor(Color::white());
    c->addPath(Path::roundedRect(track, track.height() / 2));
    c->fillPath();
    c->setStrokeColor(Color::withWhite(0.9f, 1));
    c->setLineWidth(1.5);
    // The path lies 0.75 inside the bounds, half the line's width, so the outline's outer edge
    // meets the bounds exactly.
    c->addPath(Path::roundedRect(track.insetBy(0.25, 0.25), (track.height() - 0.5) / 2));
    c->strokePath();
  }
  c->restoreGState();
}

bool Switch::beginTrackingWithTouch(const Touch& touch, const Event& event) {
  Control::beginTrackingWithTouch(touch, event);
  dragging_ = false;
  touchStartX_ = touch.locationInView(this).x;
  return true;
}

double Switch::draggedKnobX(double x) const {
  const double inset = (kHeight - kKnob) / 2;
  const double from = on_ ? kWidth - inset - kKnob : inset;
  // Switched off, with the finger down at 10 and now at 25, the knob is at 2 + 25 - 10 = 17. The
  // clamp holds it between the resting places 2 and 22.
  return std::clamp(from + x - touchStartX_, inset, kWidth - inset - kKnob);
}

bool Switch::continueTrackingWithTouch(const Touch& touch, const Event& event) {
  Control::continueTrackingWithTouch(touch, event);
  const double x = touch.locationInView(this).x;
  // The slop counts only until the drag begins; after that, a finger that comes back near its
  // start still moves the knob and does not count as a tap.
  if (!dragging_ && std::fabs(x - touchStartX_) <= kTapSlop) return true;
  dragging_ = true;
  if (knob_->superview()) {
    Rect knob = knobFrame();
    knob.origin.x = draggedKnobX(x);
    knob_->setFrame(knob);
  }
  return true;
}

void Switch::endTrackingWithTouch(const Touch& touch, const Event& event) {
  Control::endTrackingWithTouch(touch, event);
  // Holds a reference so that the switch outlives this call even if a handler of the action lets
  // go of it.
  auto keep = std::static_pointer_cast<Switch>(shared_from_this());
  const double x = touch.locationInView(this).x;
  bool on = on_;
  if (dragging_) {
    dragging_ = false;
    // Compares the knob's centre with the middle of the track: at x = 17 the centre is 30.5,
    // beyond 25.5, so the switch turns on.
    on = draggedKnobX(x) + kKnob / 2 > kWidth / 2;
  } else if (trackingContains(touch.locationInView(this))) {
    on = !on_;
  }
  if (on == on_) {
    // The knob goes back where it was dragged from.
    if (knob_->superview() && knob_->frame() != knobFrame()) {
      auto knob = knob_;
      const Rect to = knobFrame();
      View::animateWithDuration(kDuration, 0, kViewAnimationOptionBeginFromCurrentState, [&] { knob->setFrame(to); });
    }
    return;
  }
  setOn(on, true);
  sendActionsForControlEvents(kControlEventValueChanged);
}

void Switch::cancelTrackingWithEvent(const Event& event) {
  Control::cancelTrackingWithEvent(event);
  dragging_ = false;
  // The value has not changed during tracking, so the knob returns to its resting place at once
  // and no action is sent.
  if (knob_->superview()) knob_->setFrame(knobFrame());
}

}  // namespace platform
