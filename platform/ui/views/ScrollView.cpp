/*
 * Scrolls by moving the origin of the view's bounds, and zooms by scaling the view the delegate
 * names. Drags, glides, animations and the program's calls reach the offset through
 * setContentOffset(), while scale changes go through applyZoom(), which sets transform, content
 * size and offset together. At most one motion runs at a time: motion_ describes it and a
 * repeating timer calls tick(), which works out the position from the media time. internalMotion_
 * marks the view's own moves, so that they do not stop the motion that makes them; other offset
 * changes do stop it.
 */
#include "platform/ui/views/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Log.h"
#include "platform/layers/MediaTiming.h"
#include "platform/ui/views/GeometryValue.h"

namespace platform {

namespace {

constexpr double kFrameInterval = 1.0 / 60;
constexpr double kAnimationDuration = 0.3;
// A glide ends below this speed (points per second).
constexpr double kStopSpeed = 1;
// Time constant of the spring that brings the content back from beyond an edge.
constexpr double kSpringTime = 0.1;
// A drag beyond an edge moves the content by this share of the finger's movement.
constexpr double kRubberBand = 0.5;
// Setting the content size inside a zoom may set the zoom again; this many levels may nest before
// applyZoom() gives up.
constexpr int kMaximumZoomDepth = 4;

bool refuse(const char* what) {
  log("*** ScrollView: refused %s", what);
  return false;
}

double clampTo(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

// One axis of a glide: free deceleration, then perhaps a spring at an edge.
struct Axis {
  enum class Phase { Free, Spring, Done };
  Phase phase = Phase::Done;
  double x0 = 0, v0 = 0, t0 = 0;
  double edge = 0;
  double lo = 0, hi = 0;
  bool bounces = true;

  // k: 1000 × ln(rate), per second (negative).
  double position(double t, double k) {
    for (;;) {
      const double u = std::max(0.0, t - t0);
      switch (phase) {
        case Phase::Done: return x0;
        case Phase::Free: {
          // Where and when does the glide leave the range?
          double x = x0 + v0 * (std::exp(k * u) - 1) / k;
          double v = v0 * std::exp(k * u);
          if (x < lo || x > hi) {
            double target = x < lo ? lo : hi;
            // Solves the position formula for the moment the edge is reached. From x0 = 0 at 1000
            // points per second with the edge at 100 and k = -2.002, arg is about 0.8, so the edge
            // is met after about 0.11 seconds at about 800 points per second.
            double arg = 1 + k * (target - x0) / v0;
            double uc = arg > 0 ? std::log(arg) / k : u;
            // Rounding can leave no usable time; the edge then counts as reached at once.
            if (!std::isfinite(uc) || uc < 0) uc = 0;
            double vc = v0 * std::exp(k * uc);
            if (!bounces) {
              phase = Phase::Done;
              x0 = target;
              return x0;
            }
            // The spring starts at the moment of crossing, not at this frame, and the loop
            // evaluates it for the same t. The movement thus does not depend on when the frames
            // fall.
            phase = Phase::Spring;
            edge = target;
            x0 = target;
            t0 = t0 + uc;
            v0 = vc;
            continue;
          }
          if (std::fabs(v) < kStopSpeed) {
            phase = Phase::Done;
            // Jumps the rest of the way: at 1 point per second and k = -2.002 less than half a
            // point is left.
            x0 = clampTo(x0 - v0 / k, lo, hi);  // where the glide comes to rest
            return x0;
          }
          return x;
        }
        case Phase::Spring: {
          const double d0 = x0 - edge;
          const double e = std::exp(-u / kSpringTime);
          // A critically damped spring: it returns to the edge without swinging about it. Entered
          // at the edge with 800 points per second, it goes furthest after kSpringTime, 800 * 0.1
          // / e or about 29 points beyond.
          double x = edge + (d0 + (v0 + d0 / kSpringTime) * u) * e;
          // A spring entered from a glide starts at distance 0, so the distance alone would end it
          // at once; the time must have passed its furthest point as well.
          if (u > kSpringTime && std::fabs(x - edge) < 0.25) {
            phase = Phase::Done;
            x0 = edge;
            return x0;
          }
          return x;
        }
      }
    }
  }
};

}  // namespace

// The one motion under way. A glide uses the two axes and k, an animation the from and to values;
// for a plain scroll the scale fields are filled but not read.
struct ScrollView::Motion {
  MotionKind kind = MotionKind::None;
  double start = 0;
  // A glide.
  Axis x, y;
  double k = 0;
  // An animation.
  Point fromOffset, toOffset;
  double fromScale = 1, toScale = 1;
  double duration = kAnimationDuration;
  bool zooms = false;
  TimingFunction timing = TimingFunction::easeInEaseOut();
};

ClassInfo& ScrollView::staticClassInfo() {
  static ClassInfo info("ScrollView", &View::staticClassInfo());
  return info;
}

ScrollView::ScrollView(const Rect& frame, LayerPtr layer)
    : View(frame, std::move(layer)),
      pan_(std::make_shared<PanGestureRecognizer>()),
      pinch_(std::make_shared<PinchGestureRecognizer>()) {
  setMultipleTouchEnabled(true);
  setClipsToBounds(true);
  // The recognisers belong to this view: their actions run only while it lives.
  View* me = this;
  pan_->addAction([this, me](GestureRecognizer& r) {
    auto view = r.view();
    if (view.get() == me) handlePan(static_cast<PanGestureRecognizer&>(r));
  });
  pinch_->addAction([this, me](GestureRecognizer& r) {
    auto view = r.view();
    if (view.get() == me) handlePinch(static_cast<PinchGestureRecognizer&>(r));
  });
  // Both may run together, so that a drag turns into a pinch and back without lifting the fingers;
  // handlePan() gives way while zooming_ is set.
  pan_->allowSimultaneousRecognition(pinch_);
  pinch_->allowSimultaneousRecognition(pan_);
  addGestureRecognizer(pan_);
  addGestureRecognizer(pinch_);
  updatePinchEnabled();
}

ScrollView::~ScrollView() {
  // The timer repeats, so it is stopped with the view; its callback holds the view weakly and does
  // not keep it alive.
  if (timer_) timer_->invalidate();
}

const std::shared_ptr<PanGestureRecognizer>& ScrollView::panGestureRecognizer() {
  linkRecognizers();
  return pan_;
}

const std::shared_ptr<PinchGestureRecognizer>& ScrollView::pinchGestureRecognizer() {
  linkRecognizers();
  return pinch_;
}

bool ScrollView::isTracking() const { return pan_->numberOfTouches() > 0 || pinch_->numberOfTouches() > 0; }

std::shared_ptr<View> ScrollView::zoomingView() {
  auto d = delegate();
  return d ? d->viewForZoomingInScrollView(*this) : nullptr;
}

// --- Content

void ScrollView::setContentSize(Size size) {
  if (!size.isFinite() || size.width < 0 || size.height < 0) {
    refuse("a content size that is not finite or negative");
    return;
  }
  Size old = contentSize_;
  // The offset is left alone even if it now lies outside the new range; whoever needs it inside
  // clamps it.
  contentSize_ = size;
  if (observers_.hasObservers("contentSize"))
    observers_.didChange("contentSize", valueWithSize(old), valueWithSize(size));
}

void ScrollView::setContentOffset(Point offset) {
  if (!offset.isFinite()) {
    refuse("a content offset that is not finite");
    return;
  }
  // The delegate or an observer may drop the last reference to this view, so it is held until the
  // method returns.
  auto keep = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  // A move from outside takes over from a glide or animation, whose delegate may be told of the
  // end. Moves made by the view itself come through with internalMotion_ raised.
  if (internalMotion_ == 0) stopMotion(true);
  const Point old = contentOffset();
  if (offset != old) {
    Rect b = bounds();
    b.origin = offset;
    View::setBounds(b);
    setNeedsLayout();
    if (auto d = delegate()) d->scrollViewDidScroll(*this);
  }
  // Observers are told even when the offset is unchanged, unlike the delegate.
  if (observers_.hasObservers("contentOffset"))
    observers_.didChange("contentOffset", valueWithPoint(old), valueWithPoint(offset));
}

void ScrollView::setContentOffset(Point offset, bool animated) {
  if (!animated) {
    setContentOffset(offset);
    return;
  }
  if (!offset.isFinite()) {
    refuse("a content offset that is not finite");
    return;
  }
  if (internalMotion_ == 0) stopMotion(true);
  // Already there: no animation starts, and so no end of one is reported.
  if (offset == contentOffset()) return;
  startAnimation(offset, zoomScale_, kAnimationDuration, false);
}

void ScrollView::moveTo(Point offset) {
  // A counter rather than a flag, because delegate calls made during the move can lead to another
  // one.
  ++internalMotion_;
  setContentOffset(offset);
  --internalMotion_;
}

void ScrollView::setContentInset(const EdgeInsets& insets) {
  if (!std::isfinite(insets.top) || !std::isfinite(insets.left) || !std::isfinite(insets.bottom) ||
      !std::isfinite(insets.right)) {
    refuse("insets that are not finite");
    return;
  }
  // Only the limits change; the present offset is not moved into them.
  contentInset_ = insets;
}

Point ScrollView::minimumOffset() const { return {-contentInset_.left, -contentInset_.top}; }

// With content 1000 high, a bottom inset of 50 and a view 480 high the furthest y is 570. Content
// smaller than the view would give less than the minimum; the range then shrinks to that single
// offset.
Point ScrollView::maximumOffset() const {
  Rect b = bounds();
  Point lo = minimumOffset();
  return {std::max(lo.x, contentSize_.width + contentInset_.right - b.width()),
          std::max(lo.y, contentSize_.height + contentInset_.bottom - b.height())};
}

Point ScrollView::clampedOffset(Point offset) const {
  Point lo = minimumOffset(), hi = maximumOffset();
  return {clampTo(offset.x, lo.x, hi.x), clampTo(offset.y, lo.y, hi.y)};
}

bool ScrollView::scrollsHorizontally() const {
  return contentSize_.width + contentInset_.left + contentInset_.right > bounds().width();
}

bool ScrollView::scrollsVertically() const {
  return contentSize_.height + contentInset_.top + contentInset_.bottom > bounds().height();
}

void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
  if (!rect.isFinite() || rect.isNull()) {
    refuse("a rectangle to show that is not finite");
    return;
  }
  Rect b = bounds();
  Rect r = rect.standardized();
  Point o = contentOffset();
  // Each axis moves no further than needed: a rectangle before the visible part, or larger than
  // the view, is aligned at its near edge, one beyond it at its far edge. In a view 320 wide at
  // offset 0, a rectangle from 300 to 400 gives offset 80.
  if (r.minX() < o.x || r.width() > b.width()) {
    o.x = r.minX();
  } else if (r.maxX() > o.x + b.width()) {
    o.x = r.maxX() - b.width();
  }
  if (r.minY() < o.y || r.height() > b.height()) {
    o.y = r.minY();
  } else if (r.maxY() > o.y + b.height()) {
    o.y = r.maxY() - b.height();
  }
  setContentOffset(clampedOffset(o), animated);
}

// --- Zooming

void ScrollView::setMinimumZoomScale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) {
    refuse("a minimum zoom scale that is not positive");
    return;
  }
  // Neither limit is checked against the other, and the current scale stays as it is; code that
  // clamps a scale therefore takes the larger of the two as its upper bound.
  minimumZoomScale_ = scale;
  updatePinchEnabled();
}

void ScrollView::setMaximumZoomScale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) {
    refuse("a maximum zoom scale that is not positive");
    return;
  }
  maximumZoomScale_ = scale;
  updatePinchEnabled();
}

void ScrollView::updatePinchEnabled() { pinch_->setEnabled(maximumZoomScale_ > minimumZoomScale_); }

void ScrollView::setZoomScale(double scale) { setZoomScale(scale, false); }

void ScrollView::setZoomScale(double scale, bool animated) {
  if (!std::isfinite(scale) || scale <= 0) {
    refuse("a zoom scale that is not positive");
    return;
  }
  if (!zoomingView()) return;
  scale = clampTo(scale, minimumZoomScale_, std::max(minimumZoomScale_, maximumZoomScale_));
  // Within applyZoom() or a motion's own step this call is a correction of the scale, and must not
  // stop the motion it belongs to.
  if (zoomDepth_ == 0 && internalMotion_ == 0) stopMotion(true);
  Rect b = bounds();
  Point inBounds{b.width() / 2, b.height() / 2};
  // The point of the zooming view in the middle of the visible part, which is to stay there. In a
  // view 320 wide at offset 160 and scale 1 it is 320; at scale 2 the offset becomes 320 * 2 - 160
  // = 480.
  Point anchor{(b.minX() + inBounds.x) / zoomScale_, (b.minY() + inBounds.y) / zoomScale_};
  if (!animated) {
    applyZoom(scale, std::nullopt, anchor, inBounds);
    return;
  }
  Size base = zoomingView()->bounds().size;
  Rect at(0, 0, base.width * scale, base.height * scale);
  Point target{anchor.x * scale - inBounds.x, anchor.y * scale - inBounds.y};
  // The limits are worked out for the content size at the new scale, since maximumOffset() still
  // goes by the present one.
  Point lo = minimumOffset();
  Point hi{std::max(lo.x, at.width() + contentInset_.right - b.width()),
           std::max(lo.y, at.height() + contentInset_.bottom - b.height())};
  startAnimation({clampTo(target.x, lo.x, hi.x), clampTo(target.y, lo.y, hi.y)}, scale, kAnimationDuration, true);
}

void ScrollView::zoomToRect(const Rect& rect, bool animated) {
  auto view = zoomingView();
  if (!view) return;
  Rect r = rect.standardized();
  if (!r.isFinite() || r.isNull() || r.width() <= 0 || r.height() <= 0) {
    refuse("a rectangle to zoom to that is not finite or empty");
    return;
  }
  Rect b = bounds();
  // The smaller ratio shows the whole rectangle: 100 x 50 in a 320 x 480 view gives min(3.2, 9.6)
  // = 3.2, before the zoom limits are applied. The rectangle is in the zooming view's coordinates.
  double scale = std::min(b.width() / r.width(), b.height() / r.height());
  scale = clampTo(scale, minimumZoomScale_, std::max(minimumZoomScale_, maximumZoomScale_));
  Point target{r.midX() * scale - b.width() / 2, r.midY() * scale - b.height() / 2};
  Size base = view->bounds().size;
  Point lo = minimumOffset();
  Point hi{std::max(lo.x, base.width * scale + contentInset_.right - b.width()),
           std::max(lo.y, base.height * scale + contentInset_.bottom - b.height())};
  target = {clampTo(target.x, lo.x, hi.x), clampTo(target.y, lo.y, hi.y)};
  if (zoomDepth_ == 0 && internalMotion_ == 0) stopMotion(true);
  if (animated) {
    startAnimation(target, scale, kAnimationDuration, true);
  } else {
    applyZoom(scale, target, {}, {});
  }
}

// Uses the offset as given, if there is one. Otherwise it derives one that puts the anchor, a
// point in the zooming view's coordinates, inBounds away from the top left of the visible part.
void ScrollView::applyZoom(double scale, std::optional<Point> offset, Point anchor, Point inBounds) {
  auto view = zoomingView();
  if (!view) return;
  if (zoomDepth_ >= kMaximumZoomDepth) {
    log("*** ScrollView: zoom changes nested too deep (a content size that keeps changing the zoom)");
    return;
  }
  auto keep = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  ++zoomDepth_;
  zoomScale_ = scale;
  view->setTransform(AffineTransform::scale(scale, scale));
  Rect vb = view->bounds();
  Point ap = view->layer()->anchorPoint();
  // Keeps the scaled view's top left corner at the content's origin. A view 256 wide with its
  // anchor point at 0.5 gets its centre at 256 for scale 2 and covers 0 to 512.
  view->setCenter({ap.x * vb.width() * scale, ap.y * vb.height() * scale});
  setContentSize(view->frame().size);
  // The size may have changed the scale (a subclass correcting it): the
  // offset follows the scale as it now is.
  Point target = offset ? *offset : Point{anchor.x * zoomScale_ - inBounds.x, anchor.y * zoomScale_ - inBounds.y};
  // An offset derived from the anchor may leave the range only during a pinch with bouncing on;
  // the end of the pinch brings it back.
  if (!offset && (!bounces_ || !zooming_)) target = clampedOffset(target);
  moveTo(target);
  --zoomDepth_;
  // Told last, when scale, content size and offset agree.
  if (auto d = delegate()) d->scrollViewDidZoom(*this);
}

// --- Behaviour

void ScrollView::setScrollEnabled(bool enabled) {
  scrollEnabled_ = enabled;
  // Only the drag is switched off; pinches and the program's own scrolling still work.
  pan_->setEnabled(enabled);
}

// The rate is the share of speed kept per millisecond. Both ends are shut out because the glide
// divides by its logarithm, which is 0 for 1 and infinite for 0. A glide under way keeps the rate
// it began with.
void ScrollView::setDecelerationRate(double rate) {
  if (!std::isfinite(rate) || rate <= 0 || rate >= 1) {
    refuse("a deceleration rate outside (0, 1)");
    return;
  }
  decelerationRate_ = rate;
}

// --- Gestures

void ScrollView::handlePan(PanGestureRecognizer& pan) {
  auto keep = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  switch (pan.state()) {
    case GestureRecognizerState::Began:
      // Touching a gliding view catches it where it is, and the glide's end is reported before the
      // new drag begins.
      stopMotion(true);
      dragging_ = true;
      panStartOffset_ = contentOffset();
      if (auto d = delegate()) d->scrollViewWillBeginDragging(*this);
      [[fallthrough]];
    case GestureRecognizerState::Changed: {
      if (!dragging_) return;
      if (zooming_) {
        // The pinch moves the content; the drag goes on from here afterwards.
        panStartOffset_ = contentOffset();
        pan.setTranslation({0, 0}, this);
        return;
      }
      Point t = pan.translationInView(this);
      Point current = contentOffset();
      // The content follows the finger, so the offset moves against the translation. It is counted
      // from the start of the drag, not step by step, so the damping beyond an edge does not build
      // up.
      Point target{panStartOffset_.x - t.x, panStartOffset_.y - t.y};
      Point lo = minimumOffset(), hi = maximumOffset();
      // With a minimum of 0, a drag that asks for -60 shows -30 while bouncing is on, and 0
      // otherwise.
      auto band = [&](double v, double l, double h) {
        if (v < l) return bounces_ ? l - (l - v) * kRubberBand : l;
        if (v > h) return bounces_ ? h + (v - h) * kRubberBand : h;
        return v;
      };
      target.x = dragsHorizontally() ? band(target.x, lo.x, hi.x) : current.x;
      target.y = dragsVertically() ? band(target.y, lo.y, hi.y) : current.y;
      moveTo(target);
      return;
    }
    case GestureRecognizerState::Ended:
    case GestureRecognizerState::Cancelled: {
      if (!dragging_) return;
      // A cancelled drag has no speed to glide with, but may still have to spring back.
      Point v = pan.state() == GestureRecognizerState::Ended ? pan.velocityInView(this) : Point{};
      Point velocity{scrollsHorizontally() ? -v.x : 0, scrollsVertically() ? -v.y : 0};
      const Point offset = contentOffset();
      // Content left beyond an edge needs the spring even when the finger was at rest, so this
      // counts as a glide too.
      const bool outside = clampedOffset(offset) != offset;
      const bool glide = outside || std::fabs(velocity.x) >= kStopSpeed || std::fabs(velocity.y) >= kStopSpeed;
      if (auto d = delegate()) d->scrollViewDidEndDragging(*this, glide);
      dragging_ = false;
      if (glide) startGlide(velocity);
      return;
    }
    default: return;
  }
}

void ScrollView::handlePinch(PinchGestureRecognizer& pinch) {
  auto view = zoomingView();
  if (!view) return;
  auto keep = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  switch (pinch.state()) {
    case GestureRecognizerState::Began: {
      stopMotion(true);
      zooming_ = true;
      pinchStartScale_ = zoomScale_;
      Point c = pinch.locationInView(this);
      // The content point under the fingers, in the zooming view's own coordinates, so that it
      // stays valid while the scale changes.
      pinchAnchor_ = {c.x / zoomScale_, c.y / zoomScale_};
      if (auto d = delegate()) d->scrollViewWillBeginZooming(*this, view);
      [[fallthrough]];
    }
    case GestureRecognizerState::Changed: {
      if (!zooming_) return;
      const double raw = pinchStartScale_ * pinch.scale();
      const double lo = minimumZoomScale_, hi = std::max(minimumZoomScale_, maximumZoomScale_);
      double scale = raw;
      // Beyond a limit the scale follows the fingers by a square root: with a maximum of 4, a raw
      // scale of 16 shows 4 * sqrt(16 / 4) = 8.
      if (raw > hi) scale = bouncesZoom_ ? hi * std::sqrt(raw / hi) : hi;
      if (raw < lo) scale = bouncesZoom_ ? lo * std::sqrt(raw / lo) : lo;
      Point c = pinch.locationInView(this);
      Point o = contentOffset();
      // The anchor is put under the fingers' present middle, so moving both fingers also scrolls
      // the content.
      applyZoom(scale, std::nullopt, pinchAnchor_, {c.x - o.x, c.y - o.y});
      return;
    }
    case GestureRecognizerState::Ended:
    case GestureRecognizerState::Cancelled: {
      if (!zooming_) return;
      zooming_ = false;
      const double target = clampTo(zoomScale_, minimumZoomScale_, std::max(minimumZoomScale_, maximumZoomScale_));
      Rect b = bounds();
      Point c = pinch.locationInView(this);
      Point inBounds{c.x - b.minX(), c.y - b.minY()};
      Point wanted{pinchAnchor_.x * target - inBounds.x, pinchAnchor_.y * target - inBounds.y};
      Size base = view->bounds().size;
      Point lo = minimumOffset();
      Point hi{std::max(lo.x, base.width * target + contentInset_.right - b.width()),
               std::max(lo.y, base.height * target + contentInset_.bottom - b.height())};
      // A scale within the limits leaves the offset as it is, apart from the clamping below.
      if (target == zoomScale_) wanted = contentOffset();
      Point settled{clampTo(wanted.x, lo.x, hi.x), clampTo(wanted.y, lo.y, hi.y)};
      // If scale or offset must settle, the animation's finish reports the end of the zoom;
      // otherwise it is reported right here.
      if (target != zoomScale_ || settled != contentOffset()) {
        zoomBouncing_ = target != zoomScale_;
        startAnimation(settled, target, kAnimationDuration, true);
      } else if (auto d = delegate()) {
        d->scrollViewDidEndZooming(*this, view, zoomScale_);
      }
      return;
    }
    default: return;
  }
}

// --- Motion

void ScrollView::startGlide(Point velocity) {
  auto motion = std::make_unique<Motion>();
  motion->kind = MotionKind::Glide;
  motion->start = currentMediaTime();
  motion->k = 1000 * std::log(decelerationRate_);
  const Point offset = contentOffset();
  const Point lo = minimumOffset(), hi = maximumOffset();
  // Each axis gets its own start: a spring if it lies outside its range, free movement if it
  // scrolls and is fast enough, otherwise rest. One axis can spring back while the other glides
  // on.
  auto setUp = [&](Axis& a, double x, double v, double l, double h, bool scrolls) {
    a.x0 = x;
    a.v0 = v;
    a.t0 = motion->start;
    a.lo = l;
    a.hi = h;
    a.bounces = bounces_;
    if (x < l || x > h) {
      a.phase = Axis::Phase::Spring;
      a.edge = x < l ? l : h;
    } else if (scrolls && std::fabs(v) >= kStopSpeed) {
      a.phase = Axis::Phase::Free;
    } else {
      a.phase = Axis::Phase::Done;
    }
  };
  setUp(motion->x, offset.x, velocity.x, lo.x, hi.x, scrollsHorizontally());
  setUp(motion->y, offset.y, velocity.y, lo.y, hi.y, scrollsVertically());
  // Clears a motion still held without telling the delegate, as the new one replaces it.
  stopMotion(false);
  motion_ = std::move(motion);
  decelerating_ = true;
  std::weak_ptr<ScrollView> weak = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  timer_ = RunLoop::main().scheduleTimer(
      Clock::seconds(kFrameInterval), true,
      [weak](Timer&) {
        if (auto self = weak.lock()) self->tick();
      },
      mediaClock());
  if (auto d = delegate()) d->scrollViewWillBeginDecelerating(*this);
}

void ScrollView::startAnimation(Point toOffset, double toScale, double duration, bool zooms) {
  stopMotion(false);
  auto motion = std::make_unique<Motion>();
  motion->kind = MotionKind::Animation;
  motion->start = currentMediaTime();
  // The animation starts from what is shown now, so one that replaces another goes on without a
  // jump.
  motion->fromOffset = contentOffset();
  motion->toOffset = toOffset;
  motion->fromScale = zoomScale_;
  motion->toScale = toScale;
  motion->duration = duration;
  motion->zooms = zooms;
  motion_ = std::move(motion);
  std::weak_ptr<ScrollView> weak = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  timer_ = RunLoop::main().scheduleTimer(
      Clock::seconds(kFrameInterval), true,
      [weak](Timer&) {
        if (auto self = weak.lock()) self->tick();
      },
      mediaClock());
}

void ScrollView::tick() {
  if (!motion_) return;
  auto keep = std::static_pointer_cast<ScrollView>(weak_from_this().lock());
  Motion& m = *motion_;
  const double t = currentMediaTime();
  if (m.kind == MotionKind::Glide) {
    Point p{m.x.position(t, m.k), m.y.position(t, m.k)};
    // Read before the move, because the delegate called by it may stop the motion and with it
    // destroy m.
    const bool done = m.x.phase == Axis::Phase::Done && m.y.phase == Axis::Phase::Done;
    moveTo(p);
    if (done && motion_.get() == &m) finishMotion();
    return;
  }
  // Progress comes from the clock, not from counted ticks, so late ticks skip ahead rather than
  // lengthen the animation. A duration of 0 finishes on the first tick.
  const double progress = m.duration > 0 ? std::min(1.0, (t - m.start) / m.duration) : 1.0;
  const double e = progress >= 1 ? 1 : m.timing.solve(progress);
  if (m.zooms) {
    // The visible rectangle in the zooming view's coordinates moves straight
    // from where it was to where it goes.
    Rect b = bounds();
    Rect from(m.fromOffset.x / m.fromScale, m.fromOffset.y / m.fromScale, b.width() / m.fromScale,
              b.height() / m.fromScale);
    Rect to(m.toOffset.x / m.toScale, m.toOffset.y / m.toScale, b.width() / m.toScale, b.height() / m.toScale);
    Rect r(from.minX() + (to.minX() - from.minX()) * e, from.minY() + (to.minY() - from.minY()) * e,
           from.width() + (to.width() - from.width()) * e, 0);
    // The scale follows from the width of the rectangle. Going from scale 1 to 2 in a view 320
    // wide, the width runs from 320 to 160; halfway it is 240, which gives about 1.33. The last
    // step takes the exact targets, free of rounding.
    double scale = progress >= 1 ? m.toScale : b.width() / r.width();
    Point offset = progress >= 1 ? m.toOffset : Point{r.minX() * scale, r.minY() * scale};
    ++internalMotion_;
    applyZoom(scale, offset, {}, {});
    --internalMotion_;
  } else {
    Point p = progress >= 1 ? m.toOffset
                            : Point{m.fromOffset.x + (m.toOffset.x - m.fromOffset.x) * e,
                                    m.fromOffset.y + (m.toOffset.y - m.fromOffset.y) * e};
    moveTo(p);
  }
  if (progress >= 1 && motion_.get() == &m) finishMotion();
}

void ScrollView::finishMotion() {
  // Taken out of the member before the delegate is called, so that a motion started from the
  // callback is kept.
  auto motion = std::move(motion_);
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  if (!motion) return;
  auto d = delegate();
  if (motion->kind == MotionKind::Glide) {
    decelerating_ = false;
    if (d) d->scrollViewDidEndDecelerating(*this);
  } else if (motion->zooms) {
    zoomBouncing_ = false;
    if (d) d->scrollViewDidEndZooming(*this, zoomingView(), zoomScale_);
  } else if (d) {
    d->scrollViewDidEndScrollingAnimation(*this);
  }
}

// Ends the motion where it stands, without moving to its target. With notify set, the delegate
// hears of the end of a glide, or of a zoom that was returning to its limits; other interrupted
// animations end silently.
void ScrollView::stopMotion(bool notify) {
  if (!motion_) return;
  auto motion = std::move(motion_);
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
  auto d = notify ? delegate() : nullptr;
  if (motion->kind == MotionKind::Glide) {
    decelerating_ = false;
    if (d) d->scrollViewDidEndDecelerating(*this);
  } else if (zoomBouncing_) {
    zoomBouncing_ = false;
    if (d) d->scrollViewDidEndZooming(*this, zoomingView(), zoomScale_);
  }
}

}  // namespace platform
