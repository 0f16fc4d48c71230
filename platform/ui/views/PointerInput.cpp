#include "platform/ui/views/PointerInput.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/views/ScrollView.h"

namespace platform {

namespace {
// A notch's gesture: this many moves between the fingers' landing and lifting.
constexpr int kGestureSteps = 4;
// The fingers of a pinch stay this far inside the scroll view they zoom.
constexpr double kEdgeMargin = 2;
// Beyond the distance a pinch must change by to be recognised (10 points).
constexpr double kPinchKick = 12;
}  // namespace

PointerInput::PointerInput(std::shared_ptr<Window> window) : window_(std::move(window)) {}

PointerInput::~PointerInput() = default;

void PointerInput::send(const std::vector<TouchInput>& touches) {
  if (window_ && !touches.empty()) window_->sendTouches(touches);
}

void PointerInput::endContinuous() {
  if (scrollAt_) scrollEnd();
  if (pinchCenter_) pinchEnd();
}

// --- The pointer

void PointerInput::press(Point location) {
  endContinuous();
  if (pressed_) release(*pressed_);
  if (!location.isFinite()) return;
  pressed_ = location;
  send({{kPointerFinger, TouchPhase::Began, location}});
}

void PointerInput::move(Point location) {
  if (!pressed_ || !location.isFinite()) return;
  pressed_ = location;
  send({{kPointerFinger, TouchPhase::Moved, location}});
}

void PointerInput::release(Point location) {
  if (!pressed_) return;
  if (!location.isFinite()) location = *pressed_;
  pressed_.reset();
  send({{kPointerFinger, TouchPhase::Ended, location}});
}

void PointerInput::leave() {
  if (!pressed_) return;
  Point at = *pressed_;
  pressed_.reset();
  send({{kPointerFinger, TouchPhase::Cancelled, at}});
}

// --- Wheels and touchpads

std::shared_ptr<ScrollView> PointerInput::scrollViewAt(Point location, bool zooming) const {
  if (!window_ || !location.isFinite()) return nullptr;
  for (ViewPtr v = window_->hitTest(location, nullptr); v; v = v->parentView()) {
    auto scroll = std::dynamic_pointer_cast<ScrollView>(v);
    if (scroll && (!zooming || scroll->maximumZoomScale() > scroll->minimumZoomScale())) return scroll;
  }
  return nullptr;
}

std::shared_ptr<ScrollView> PointerInput::zoomingScrollViewAt(Point location) const {
  return scrollViewAt(location, true);
}

void PointerInput::wheel(Point location, double notches, double horizontal) {
  endContinuous();
  if (!location.isFinite() || !std::isfinite(notches) || !std::isfinite(horizontal)) return;
  if (notches != 0 && zoomingScrollViewAt(location)) {
    pinchGesture(location, std::pow(kNotchZoom, notches));
    notches = 0;
  }
  if ((notches != 0 || horizontal != 0) && scrollViewAt(location, false))
    dragGesture(location, {horizontal * kNotchDistance, notches * kNotchDistance});
}

void PointerInput::dragGesture(Point from, Point by) {
  send({{kScrollFinger, TouchPhase::Began, from}});
  Point at = from;
  for (int i = 1; i <= kGestureSteps; ++i) {
    const double f = static_cast<double>(i) / kGestureSteps;
    at = {from.x + by.x * f, from.y + by.y * f};
    send({{kScrollFinger, TouchPhase::Moved, at}});
  }
  send({{kScrollFinger, TouchPhase::Ended, at}});
}

namespace {
// The two fingers of a pinch about the centre, `span` apart along the axis.
std::vector<TouchInput> fingers(Point center, double span, bool vertical, TouchPhase phase) {
  const double h = span / 2;
  const Point a = vertical ? Point{center.x, center.y - h} : Point{center.x - h, center.y};
  const Point b = vertical ? Point{center.x, center.y + h} : Point{center.x + h, center.y};
  return {{PointerInput::kPinchFingerA, phase, a}, {PointerInput::kPinchFingerB, phase, b}};
}

// Where the fingers of a pinch about the centre land: the axis with more
// room inside the view under it, and at most kPinchSpan apart.
std::pair<double, bool> pinchStart(const std::shared_ptr<ScrollView>& scroll, const Window& window, Point center) {
  const Rect r = scroll->convertRectToView(scroll->bounds(), &window);
  const double roomX = std::min(center.x - r.minX(), r.maxX() - center.x) - kEdgeMargin;
  const double roomY = std::min(center.y - r.minY(), r.maxY() - center.y) - kEdgeMargin;
  const bool vertical = roomY > roomX;
  const double room = std::max(0.0, vertical ? roomY : roomX);
  return {std::clamp(2 * room, 2.0, PointerInput::kPinchSpan), vertical};
}
}  // namespace

void PointerInput::pinchGesture(Point center, double scale) {
  pinchBegin(center);
  for (int i = 1; i <= kGestureSteps; ++i) pinchUpdate(1 + (scale - 1) * i / kGestureSteps);
  pinchEnd();
}

void PointerInput::scroll(Point location, Point delta) {
  if (pinchCenter_) pinchEnd();
  if (!std::isfinite(delta.x) || !std::isfinite(delta.y)) return;
  if (!scrollAt_) {
    if (!location.isFinite() || !scrollViewAt(location, false)) return;
    scrollAt_ = location;
    send({{kScrollFinger, TouchPhase::Began, location}});
  }
  scrollAt_ = Point{scrollAt_->x + delta.x, scrollAt_->y + delta.y};
  send({{kScrollFinger, TouchPhase::Moved, *scrollAt_}});
}

void PointerInput::scrollEnd() {
  if (!scrollAt_) return;
  Point at = *scrollAt_;
  scrollAt_.reset();
  send({{kScrollFinger, TouchPhase::Ended, at}});
}

void PointerInput::pinchBegin(Point location) {
  endContinuous();
  if (!location.isFinite() || !window_) return;
  auto zooming = zoomingScrollViewAt(location);
  if (!zooming) return;
  pinchCenter_ = location;
  pinchScale_ = 1;
  auto [span, vertical] = pinchStart(zooming, *window_, location);
  pinchSpan_ = span;
  pinchVertical_ = vertical;
  send(fingers(location, span, vertical, TouchPhase::Began));
  // Fingers that land close together (near the view's edges) might never
  // move far enough apart for the pinch to be recognised: they spread past
  // that distance and come back, which leaves the scale where it was (it
  // counts from where they landed).
  send(fingers(location, span + kPinchKick, vertical, TouchPhase::Moved));
  send(fingers(location, span, vertical, TouchPhase::Moved));
}

void PointerInput::pinchUpdate(double scale) {
  if (!pinchCenter_ || !std::isfinite(scale) || scale <= 0) return;
  pinchScale_ = scale;
  send(fingers(*pinchCenter_, pinchSpan_ * scale, pinchVertical_, TouchPhase::Moved));
}

void PointerInput::pinchEnd() {
  if (!pinchCenter_) return;
  Point c = *pinchCenter_;
  pinchCenter_.reset();
  send(fingers(c, pinchSpan_ * pinchScale_, pinchVertical_, TouchPhase::Ended));
}

// --- Keys

void PointerInput::insertText(std::string_view text) {
  if (window_) window_->insertText(text);
}

void PointerInput::deleteBackward() {
  if (window_) window_->deleteBackward();
}

}  // namespace platform
