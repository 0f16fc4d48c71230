#pragma once
// An on/off switch, 51 × 31 points: a rounded track (the on tint while on,
// a grey outline while off) and a white knob. A tap flips it (animated); a
// drag moves the knob with the finger and, on lifting, the switch takes the
// side the knob is nearer (a drag towards the side it is on leaves it so).
// Either sends ValueChanged when the value changed; setOn sends nothing.

#include <optional>

#include "platform/ui/views/Control.h"

namespace platform {

class Switch : public Control {
  PLATFORM_OBJECT(Switch)

 public:
  /// Any frame's size becomes the switch's own.
  explicit Switch(const Rect& frame = {});

  bool isOn() const { return on_; }
  void setOn(bool on, bool animated = false);
  /// The track's colour while on; green unless set.
  Color onTintColor() const;
  void setOnTintColor(std::optional<Color> color);

  void setFrame(const Rect& frame) override;
  Size sizeThatFits(Size size) const override;
  void layoutSubviews() override;
  void drawRect(const Rect& rect) override;
  bool beginTrackingWithTouch(const Touch& touch, const Event& event) override;
  bool continueTrackingWithTouch(const Touch& touch, const Event& event) override;
  void endTrackingWithTouch(const Touch& touch, const Event& event) override;
  void cancelTrackingWithEvent(const Event& event) override;

 protected:
  void stateDidChange() override { setNeedsDisplay(); }

 private:
  Rect knobFrame() const;
  // The knob's x for the finger at `x` (own coordinates) during a drag, within the track.
  double draggedKnobX(double x) const;

  bool on_ = false;
  // A drag: the finger moved further than a tap allows since it came down at touchStartX_.
  bool dragging_ = false;
  double touchStartX_ = 0;
  std::optional<Color> onTint_;
  std::shared_ptr<View> knob_;
};

}  // namespace platform
