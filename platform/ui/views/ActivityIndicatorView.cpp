#include "platform/ui/views/ActivityIndicatorView.h"

#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Animation.h"

namespace platform {

namespace {
constexpr const char* kSpinKey = "spin";
constexpr int kSpokes = 12;

void drawSpokes(GraphicsContext& c, const Rect& b, const Color& base) {
  const double r = std::min(b.width(), b.height()) / 2;
  const Point centre{b.midX(), b.midY()};
  c.setLineWidth(r * 0.2);
  c.setLineCap(LineCap::Round);
  for (int i = 0; i < kSpokes; ++i) {
    const double angle = 2 * std::numbers::pi * i / kSpokes - std::numbers::pi / 2;
    const double dx = std::cos(angle), dy = std::sin(angle);
    c.setStrokeColor(base.withAlphaComponent(base.alpha * static_cast<float>(0.25 + 0.75 * (i + 1) / kSpokes)));
    c.moveToPoint({centre.x + dx * r * 0.45, centre.y + dy * r * 0.45});
    c.addLineToPoint({centre.x + dx * r * 0.9, centre.y + dy * r * 0.9});
    c.strokePath();
  }
}

// Spinners of one size, colour and scale look alike: the latest few
// pictures are kept and copied pixel for pixel instead of stroked again.
struct Picture {
  Size size;
  double scale = 1;
  Color color;
  ImagePtr image;
};

ImagePtr spokesPicture(Size size, double scale, const Color& color) {
  constexpr size_t kKept = 8;
  static std::mutex mutex;
  static std::deque<Picture> kept;
  const auto same = [&](const Picture& p) { return p.size == size && p.scale == scale && p.color == color; };
  {
    std::lock_guard lock(mutex);
    for (const auto& p : kept)
      if (same(p)) return p.image;
  }
  auto context = GraphicsContext::createBitmap(size, scale);
  if (!context) return nullptr;
  drawSpokes(*context, Rect({0, 0}, size), color);
  ImagePtr image = GraphicsContext::takeImage(std::move(context));
  if (!image) return nullptr;
  std::lock_guard lock(mutex);
  if (kept.size() >= kKept) kept.pop_back();
  kept.push_front({size, scale, color, image});
  return image;
}

// The device pixel a point falls on when the transform only scales by the
// context's own scale and moves by whole pixels (a layer's own bitmap).
std::optional<std::pair<int, int>> wholeDevicePixel(const GraphicsContext& c, Point p) {
  const AffineTransform m = c.ctm();
  const double s = c.scale();
  if (m.a != s || m.d != s || m.b != 0 || m.c != 0) return std::nullopt;
  const Point at = m.apply(p);
  const double x = std::round(at.x), y = std::round(at.y);
  if (x != at.x || y != at.y || std::abs(x) > 1e6 || std::abs(y) > 1e6) return std::nullopt;
  return std::pair{static_cast<int>(x), static_cast<int>(y)};
}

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
  // One turn a second, a spoke at a time: twelve steps, each held until
  // the next, so that the spinner needs a new frame only twelve times a
  // second (and only its own pixels change).
  auto spin = KeyframeAnimation::animationWithKeyPath("transform.rotation.z");
  std::vector<AnimationValue> turns;
  turns.reserve(kSpokes);
  for (int i = 0; i < kSpokes; ++i) turns.emplace_back(2 * std::numbers::pi * i / kSpokes);
  spin->setValues(std::move(turns));
  spin->setCalculationMode(KeyframeAnimation::CalculationMode::Discrete);
  spin->setTimingFunction(TimingFunction::linear());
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
  if (!(std::min(b.width(), b.height()) > 0)) return;
  const Color base = color();
  // Only a subclass's own drawing, a pattern colour, or one placed off the
  // pixel grid is stroked here; the rest copies the kept picture.
  if (typeid(*this) == typeid(ActivityIndicatorView) && base.space != Color::Space::Pattern)
    if (auto at = wholeDevicePixel(*c, b.origin))
      if (auto picture = spokesPicture(b.size, c->scale(), base)) {
        c->drawImageAtDevicePixel(*picture, at->first, at->second);
        return;
      }
  drawSpokes(*c, b, base);
}

}  // namespace platform
