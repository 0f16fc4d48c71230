#include "platform/ui/views/ActivityIndicatorView.h"

#include <cmath>
#include <numbers>

#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Animation.h"

namespace platform {

namespace {
constexpr const char* kSpinKey = "spin";
constexpr int kSpokes = 12;
}  // namespace

ClassInfo& ActivityIndicatorView::staticClassInfo() {
  static ClassInfo info("ActivityIndicatorView", &View::staticClassInfo());
  return info;
}

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorViewStyle style) : style_(style) {
  setOpaque(false);
  setUserInteractionEnabled(false);
  sizeToFit();
  setHidden(true);
  setNeedsDisplay();
}

void ActivityIndicatorView::setActivityIndicatorViewStyle(ActivityIndicatorViewStyle style) {
  style_ = style;
  Point c = center();
  sizeToFit();
  setCenter(c);
  setNeedsDisplay();
}

Color ActivityIndicatorView::color() const {
  if (color_) return *color_;
  return style_ == ActivityIndicatorViewStyle::Gray ? Color::withWhite(0.45f, 1) : Color::white();
}

void ActivityIndicatorView::setColor(std::optional<Color> color) {
  color_ = std::move(color);
  setNeedsDisplay();
}

void ActivityIndicatorView::setHidesWhenStopped(bool hides) {
  hidesWhenStopped_ = hides;
  if (!animating_) setHidden(hides);
}

Size ActivityIndicatorView::sizeThatFits(Size) const {
  return style_ == ActivityIndicatorViewStyle::WhiteLarge ? Size{37, 37} : Size{20, 20};
}

void ActivityIndicatorView::startAnimating() {
  if (animating_) return;
  animating_ = true;
  setHidden(false);
  // One turn a second.
  auto spin = BasicAnimation::animationWithKeyPath("transform.rotation.z");
  spin->setFromValue(0.0);
  spin->setToValue(2 * std::numbers::pi);
  spin->setDuration(1);
  spin->setRepeatCount(kRepeatForever);
  layer()->addAnimation(spin, kSpinKey);
}

void ActivityIndicatorView::stopAnimating() {
  if (!animating_) return;
  animating_ = false;
  layer()->removeAnimationForKey(kSpinKey);
  if (hidesWhenStopped_) setHidden(true);
}

void ActivityIndicatorView::drawRect(const Rect&) {
  auto c = GraphicsContext::current();
  if (!c) return;
  const Rect b = bounds();
  const double r = std::min(b.width(), b.height()) / 2;
  if (r <= 0) return;
  const Point centre{b.midX(), b.midY()};
  const Color base = color();
  c->setLineWidth(r * 0.2);
  c->setLineCap(LineCap::Round);
  for (int i = 0; i < kSpokes; ++i) {
    const double angle = 2 * std::numbers::pi * i / kSpokes - std::numbers::pi / 2;
    const double dx = std::cos(angle), dy = std::sin(angle);
    c->setStrokeColor(base.withAlphaComponent(base.alpha * static_cast<float>(0.25 + 0.75 * (i + 1) / kSpokes)));
    c->moveToPoint({centre.x + dx * r * 0.45, centre.y + dy * r * 0.45});
    c->addLineToPoint({centre.x + dx * r * 0.9, centre.y + dy * r * 0.9});
    c->strokePath();
  }
}

}  // namespace platform
