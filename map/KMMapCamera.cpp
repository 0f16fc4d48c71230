/*
 * Holds a map's position and zoom, and translates between geographic coordinates, projected metres
 * and the content of a scroll view that spans the whole planet. The scroll view's offset and size
 * are the source for positions, and syncWithScrollView derives zoom_ and metersPerPixel_ from
 * them. A programmed move first finishes a pending animation, then changes the scroll view, and
 * ends its burst at once or when the animation ends. A burst joins the steps of one move or zoom
 * between a single "before" and a single "after" callback on the main queue. Constraints act by
 * fitting a requested rectangle or by correcting offsets and sizes.
 */
#include "map/KMMapCamera.h"

#include <algorithm>

#include "map/KMTileSourcesContainer.h"
#include "map/internal/KMMapViewDrawingState.h"
#include "map/internal/MainThread.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/DispatchQueue.h"

using map_detail::assertMainThread;
using platform::Coordinate;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// The latitude at which the spherical Mercator map becomes a square. Nearer the poles the
// logarithm in normalizeCoordinate grows without bound, so latitudes are clamped to this first.
constexpr double kMercatorLatitudeLimit = 85.0511287798;

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(KMMercatorPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(Coordinate c) { return std::isfinite(c.latitude) && std::isfinite(c.longitude); }

// The comparison is exact. A box that stops at 85 degrees north is a limited area, and setting it
// as the tile sources' box turns the movement constraint on.
bool isWholeWorld(const KMLatLonBox& box) {
  return box.southWest.latitude == -90 && box.southWest.longitude == -180 && box.northEast.latitude == 90 &&
         box.northEast.longitude == 180;
}

}  // namespace

KMMapCamera::KMMapCamera(platform::View& view, std::shared_ptr<KMMapViewDrawingState> drawingState,
                         BurstListeners listeners)
    : view_(view), drawingState_(std::move(drawingState)), listeners_(std::move(listeners)) {}

KMMapCamera::~KMMapCamera() {
  for (auto* burst : {&moves_, &zooms_}) {
    // A waiting timer holds a pointer to this camera and to one of its bursts, so it must not fire
    // after they are gone.
    if (burst->delayedEnd) burst->delayedEnd->invalidate();
  }
}

KMMercatorRect KMMapCamera::planetBounds() const { return projectionOrDefault().planetBounds(); }

// --- The scroll view

const std::shared_ptr<KMMapScrollView>& KMMapCamera::makeScrollView(
    double tileSide, const std::weak_ptr<platform::ScrollViewDelegate>& delegate) {
  assertMainThread();
  const Rect b = view_.bounds();
  // The corrector is not attached here but in takeScrollView, so the first content size and offset
  // below are set without any constraint being applied to them.
  scrollView_ = std::make_shared<KMMapScrollView>(Rect(0, 0, b.width(), b.height()));
  scrollView_->setDelegate(delegate);
  scrollView_->setOpaque(false);
  scrollView_->setBackgroundColor(platform::Color::clear());
  scrollView_->setShowsHorizontalScrollIndicator(false);
  scrollView_->setShowsVerticalScrollIndicator(false);
  scrollView_->setScrollsToTop(false);
  scrollView_->setScrollEnabled(draggingEnabled_);
  scrollView_->setBounces(bouncingEnabled_);
  scrollView_->setBouncesZoom(bouncingEnabled_);
  // At scale 1 the planet is one tile wide, which makes that zoom 0 and each further zoom a
  // doubling. Zoom 3 is a scale of 8, and with 256-point tiles the content is then 2048 wide. The
  // scale limits below are powers of two for the same reason.
  scrollView_->setContentSize({tileSide, tileSide});
  scrollView_->setMinimumZoomScale(std::exp2(double(minZoom_)));
  scrollView_->setMaximumZoomScale(std::exp2(double(maxZoom_)));
  scrollView_->setContentOffset({0, 0});
  scrollView_->setClipsToBounds(false);
  scrollView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  return scrollView_;
}

void KMMapCamera::rememberScrollView() {
  // The remembered offset and size are what correctContentOffset and isBounceAfterPinch compare
  // later values with, so they must describe the scroll view as it stands.
  lastZoom_ = zoom_;
  lastContentOffset_ = scrollView_->contentOffset();
  lastContentSize_ = scrollView_->contentSize();
}

void KMMapCamera::takeScrollView(const std::weak_ptr<KMMapScrollViewDelegate>& corrector) {
  assertMainThread();
  scrollView_->setMapScrollViewDelegate(corrector);
  scrollView_->setZoomScale(std::exp2(double(zoom_)));
  // A zoom the scroll view ends by itself only when animated.
  completeZoomEventAfterDelay(0);
  // The mode may have been chosen while there was no scroll view, in which case it was merely
  // stored; this applies it to the new one.
  setDecelerationMode(decelerationMode_);
  // Comes last because metersPerPixel_ depends on the content size that the zoom scale above has
  // produced.
  syncWithScrollView();
}

void KMMapCamera::dropScrollView() {
  assertMainThread();
  if (scrollView_) {
    // Both delegates are detached before the view is removed, so it cannot call back into a camera
    // that has let go of it.
    scrollView_->setDelegate(std::weak_ptr<platform::ScrollViewDelegate>());
    scrollView_->setMapScrollViewDelegate(std::weak_ptr<KMMapScrollViewDelegate>());
    scrollView_->removeFromSuperview();
    scrollView_.reset();
  }
  // The end of a pinch or an animation would have been reported by the dropped view, so the state
  // waiting for that report is cleared here.
  pinching_ = false;
  pendingAnimation_ = PendingAnimation::None;
}

void KMMapCamera::updateDrawingState() {
  // These are copies of the camera's values. A method that changes zoom_, the screen scale or the
  // adjustment has to call this afterwards, or drawing goes on with the old ones.
  drawingState_->adjustTilesForRetinaDisplay.store(adjustTilesForRetinaDisplay_);
  drawingState_->screenScale.store(screenScale_);
  drawingState_->adjustedZoomForRetinaDisplay.store(adjustedZoomForRetinaDisplay());
}

void KMMapCamera::syncWithScrollView() {
  if (!scrollView_) return;
  const double width = scrollView_->contentSize().width;
  const double planetWidth = planetBounds().size.width;
  // A planet 40,960,000 metres wide over content 1,024 wide gives 40,000 metres per pixel. With
  // content of no width the previous value stays, which avoids a division by zero.
  if (width > 0 && planetWidth > 0) metersPerPixel_ = planetWidth / width;
  const double scale = scrollView_->zoomScale();
  // A scale of 4 is zoom 2. The result is clamped because a scroll view that bounces can pass its
  // scale limits for a while, and zoom_ is kept within them.
  if (scale > 0) zoom_ = std::max(std::min(static_cast<float>(std::log2(scale)), maxZoom_), minZoom_);
  updateDrawingState();
}

// --- Bursts

void KMMapCamera::open(Burst& burst, bool byUser) {
  if (!burstsStarted_) return;
  assertMainThread();
  if (burst.open) return;  // a later step of the same burst
  burst.open = true;
  // Settled by the step that opens the burst. A later step with another value returns above, and
  // close() reports this same value to the "after" callback.
  burst.byUser = byUser;
  // The pair of callbacks is fetched once per burst and its second half is kept with the burst, so
  // the end goes to the same listener as the beginning. A listener without a "before" still gets
  // its "after".
  BurstListener listener = listeners_ ? listeners_(burst.zoom) : BurstListener{};
  burst.after = std::move(listener.after);
  if (!listener.before) return;
  platform::DispatchQueue::main()->async([before = std::move(listener.before), byUser] { before(byUser); });
}

void KMMapCamera::close(Burst& burst, double seconds) {
  if (!burstsStarted_) return;
  assertMainThread();
  if (seconds > 0) {
    // Ends later, whatever joins the burst meanwhile.
    if (burst.delayedEnd) burst.delayedEnd->invalidate();
    burst.delayedEnd = platform::RunLoop::main().performAfter(
        platform::Clock::seconds(seconds),
        [this, owner = owner_, which = &burst] {
          // The timer holds the owner weakly and goes ahead only if the owner still exists; the
          // lock keeps it alive while close() runs. With 0 seconds the inner call takes the
          // immediate path below.
          if (auto held = owner.lock()) close(*which, 0);
        },
        platform::mediaClock());
    return;
  }
  // Closing a burst that is not open does nothing. That is why didEndZooming and
  // finishPendingAnimation can close a move without knowing whether one was announced.
  if (!burst.open) return;
  burst.open = false;
  auto after = std::move(burst.after);
  burst.after = nullptr;
  if (!after) return;
  // Posted behind the burst's beginning, and before any later burst's.
  platform::DispatchQueue::main()->async([after = std::move(after), byUser = burst.byUser] { after(byUser); });
}

void KMMapCamera::finishPendingAnimation() {
  // Called before a new movement starts, so that the burst of an interrupted animation ends before
  // the next one opens instead of swallowing it. A zoom also shifts the offset, hence both bursts
  // are closed for it. The field is cleared first, so the end of an animation is handled once.
  const PendingAnimation pending = pendingAnimation_;
  pendingAnimation_ = PendingAnimation::None;
  if (pending == PendingAnimation::Move) completeMoveEventAfterDelay(0);
  if (pending == PendingAnimation::Zoom) {
    pinching_ = false;
    completeMoveEventAfterDelay(0);
    completeZoomEventAfterDelay(0);
  }
}

// --- Centre and zoom

KMMercatorPoint KMMapCamera::centerProjectedPoint() const {
  if (!scrollView_) return {};
  const KMMercatorRect planet = planetBounds();
  const Point offset = scrollView_->contentOffset();
  const Size size = scrollView_->contentSize();
  const Rect b = scrollView_->bounds();
  // Content y grows to the south and projected y to the north, so y is measured up from the
  // content's bottom edge. Adding half the view gives its middle, and the planet's origin moves
  // zero from the corner to the projection's own origin. At 40,000 metres per pixel, content 1,024
  // wide, offset 412 and a view 200 wide give 512 × 40,000 - 20,480,000 = 0.
  return {(offset.x + b.width() / 2) * metersPerPixel_ - std::fabs(planet.origin.x),
          (size.height - (offset.y + b.height() / 2)) * metersPerPixel_ - std::fabs(planet.origin.y)};
}

bool KMMapCamera::setCenterProjectedPoint(KMMercatorPoint point, bool animated) {
  if (!scrollView_ || !finite(point)) return false;
  assertMainThread();
  // A centre within a thousandth of a pixel of the current one is the current
  // one: a coordinate converted there and back differs only by round-off.
  const KMMercatorPoint current = centerProjectedPoint();
  const double roundOff = 1e-3 * metersPerPixel_;
  if (KMMercatorPointEqualToPoint(point, current) ||
      (std::fabs(point.x - current.x) <= roundOff && std::fabs(point.y - current.y) <= roundOff))
    return false;
  finishPendingAnimation();
  registerMoveEventByUser(false);
  const KMMercatorRect planet = planetBounds();
  const Size size = scrollView_->contentSize();
  const Rect b = scrollView_->bounds();
  // The inverse of centerProjectedPoint, term by term. The two must change together, or setting
  // the current centre would move the map.
  const Point offset{(point.x + std::fabs(planet.origin.x)) / metersPerPixel_ - b.width() / 2,
                     size.height - ((point.y + std::fabs(planet.origin.y)) / metersPerPixel_ + b.height() / 2)};
  scrollView_->setContentOffset(offset, animated);
  // An animated request may start no animation, and then no end would be reported. The burst is
  // closed here in that case rather than left open.
  if (animated && scrollView_->didStartOffsetAnimation()) {
    pendingAnimation_ = PendingAnimation::Move;
  } else {
    completeMoveEventAfterDelay(0);
  }
  return true;
}

void KMMapCamera::moveBy(Size delta) {
  if (!scrollView_ || !std::isfinite(delta.width) || !std::isfinite(delta.height)) return;
  assertMainThread();
  finishPendingAnimation();
  registerMoveEventByUser(false);
  const Point offset = scrollView_->contentOffset();
  // A positive width shows more of the east and a positive height more of the south, as content
  // offsets do.
  scrollView_->setContentOffset({offset.x + delta.width, offset.y + delta.height});
  completeMoveEventAfterDelay(0);
}

KMMercatorRect KMMapCamera::projectedBounds() const {
  if (!scrollView_) return {};
  const KMMercatorRect planet = planetBounds();
  const Point offset = scrollView_->contentOffset();
  const Size size = scrollView_->contentSize();
  const Rect b = scrollView_->bounds();
  // The origin is the south-west corner, so y is taken at the bottom edge of the view, offset.y
  // plus its height, and the size then extends to the north and east.
  return {{offset.x * metersPerPixel_ - std::fabs(planet.origin.x),
           (size.height - (offset.y + b.height())) * metersPerPixel_ - std::fabs(planet.origin.y)},
          {b.width() * metersPerPixel_, b.height() * metersPerPixel_}};
}

void KMMapCamera::zoomScrollViewToRect(const Rect& rect, bool animated) {
  finishPendingAnimation();
  // The rectangle is in the content's unzoomed coordinates, which is why both callers divide by
  // the zoom scale.
  scrollView_->zoomToRect(rect, animated);
  if (animated) {
    // Set after zoomToRect, because willBeginZooming clears any pending animation and would wipe
    // out this one if it ran during that call.
    pendingAnimation_ = PendingAnimation::Zoom;
  } else {
    // The scroll view reports no end of a zoom that is not animated.
    completeMoveEventAfterDelay(0);
    completeZoomEventAfterDelay(0);
  }
}

void KMMapCamera::setProjectedBounds(KMMercatorRect rect, bool animated) {
  if (!scrollView_ || !finite(rect.origin) || !std::isfinite(rect.size.width) || !std::isfinite(rect.size.height) ||
      rect.size.width <= 0 || rect.size.height <= 0)
    return;
  assertMainThread();
  if (constrainMovement_) rect = fitProjectedRect(rect, constrainingProjectedBounds_);
  const KMMercatorRect planet = planetBounds();
  const double mpp = metersPerPixel_;
  const auto zs = static_cast<float>(scrollView_->zoomScale());
  // Dividing by metres per pixel gives points of the zoomed content, and dividing by the scale
  // gives unzoomed ones: 4,000 metres at 10 metres per pixel and scale 4 become 400 and then 100.
  // The second value is the distance from the planet's north edge to the rectangle's north edge.
  const Rect target((rect.origin.x + std::fabs(planet.origin.x)) / mpp / zs,
                    (planet.size.height - (rect.origin.y + std::fabs(planet.origin.y)) - rect.size.height) / mpp / zs,
                    rect.size.width / mpp / zs, rect.size.height / mpp / zs);
  zoomScrollViewToRect(target, animated);
}

void KMMapCamera::setZoom(float zoom) {
  if (!std::isfinite(zoom) || zoom == zoom_) return;
  assertMainThread();
  finishPendingAnimation();
  registerZoomEventByUser(false);
  // The field and the drawing state change before the scroll view is scaled, so anything the
  // scaling sets off already reads the new zoom.
  zoom_ = std::max(std::min(zoom, maxZoom_), minZoom_);
  updateDrawingState();
  if (scrollView_) scrollView_->setZoomScale(std::exp2(double(zoom_)));
  completeZoomEventAfterDelay(0);
}

void KMMapCamera::setMinZoom(float zoom) {
  if (std::isnan(zoom)) return;
  // The floor: one tile fills the longer side. Without a source the tile
  // side is 0 and there is no floor yet (the first source sets it).
  const double side = container_ ? container_->tileSideLength() : 0;
  float floorZoom = 0;
  if (side > 0) {
    const Rect b = view_.bounds();
    const double longer = std::max(b.width(), b.height());
    // A view whose longer side is 1,024 with 256-point tiles gives log2(4) = 2, so a request for
    // zoom 0 becomes 2.
    if (longer > 0) floorZoom = static_cast<float>(std::log2(longer / side));
  }
  minZoom_ = std::max(std::max(floorZoom, zoom), 0.0f);
  // Positive infinity passes the NaN check above; it falls back to 0 so that the scale below stays
  // finite. This method moves just the limit, and zoom_ is brought within it by the next setZoom
  // or syncWithScrollView.
  if (!std::isfinite(minZoom_)) minZoom_ = 0;
  if (scrollView_) scrollView_->setMinimumZoomScale(std::exp2(double(minZoom_)));
}

void KMMapCamera::setMaxZoom(float zoom) {
  if (std::isnan(zoom)) return;
  // Infinity ends up at 255, whose scale, 2 to the power 255, still fits a double.
  maxZoom_ = std::min(std::max(zoom, 0.0f), 255.0f);
  if (scrollView_) scrollView_->setMaximumZoomScale(std::exp2(double(maxZoom_)));
}

bool KMMapCamera::shouldZoomToTargetZoom(float targetZoom, float factor) const {
  (void)targetZoom;
  // Between the limits any factor is accepted; at a limit, one that leads back inside. At a
  // maximum of 18 with a lower minimum, 0.5 is accepted and 2 is not.
  return (zoom_ > minZoom_ && zoom_ < maxZoom_) || (zoom_ == maxZoom_ && factor < 1) ||
         (zoom_ == minZoom_ && factor > 1);
}

void KMMapCamera::zoomByFactor(float factor, Point pivot, bool animated) {
  if (!scrollView_ || !std::isfinite(factor) || !(factor > 0) || !finite(pivot)) return;
  if (!tileSourceBoundsContainScreenPoint(pivot)) return;
  assertMainThread();
  float target = zoom_ + std::log2(factor);
  if (target == zoom_) return;
  // The factor is worked out again with the target, since the rectangle below is built from the
  // factor. From zoom 17 with a maximum of 18, a factor of 4 asks for 19 and is cut to zoom 18 and
  // factor 2.
  if (target > maxZoom_) {
    target = maxZoom_;
    factor = std::exp2(maxZoom_ - zoom_);
  } else if (target < minZoom_) {
    target = minZoom_;
    factor = 1 / std::exp2(zoom_ - minZoom_);
  }
  if (shouldZoomToTargetZoom(target, factor)) {
    const double zs = scrollView_->zoomScale();
    const Point offset = scrollView_->contentOffset();
    const Rect b = scrollView_->bounds();
    const double w = b.width(), h = b.height();
    // The pivot keeps its relative place in the view. With a view 300 wide, a pivot at 100 and
    // factor 2, the new rectangle is 150 wide and starts 50 after the old left edge, so the pivot
    // is 50 into it, a third as before.
    const Rect rect((pivot.x + offset.x - (w / factor) * (pivot.x / w)) / zs,
                    (pivot.y + offset.y - (h / factor) * (pivot.y / h)) / zs, w / factor / zs, h / factor / zs);
    zoomScrollViewToRect(rect, animated);
  } else if (zoom_ > maxZoom_) {
    setZoom(maxZoom_);
  } else if (zoom_ < minZoom_) {
    setZoom(minZoom_);
  }
}

// From 5.3 the target is 6, a factor of about 1.62; from 5 exactly it is also 6, a factor of 2.
// The maximum zoom cuts the target.
float KMMapCamera::nextNativeZoomFactor() const { return std::exp2(std::min(std::floor(zoom_ + 1), maxZoom_) - zoom_); }

float KMMapCamera::previousNativeZoomFactor() const {
  // From 5.3 the target is 4, not 5, because one level is taken off before rounding down.
  return std::exp2(std::max(std::floor(zoom_ - 1), minZoom_) - zoom_);
}

void KMMapCamera::zoomInToNextNativeZoomAt(Point pivot, bool animated) {
  // The level after the next whole one is tried first and kept if the step is small enough. From
  // 5.9 the factor to 7 is about 2.14 and is used; from 5.3 it is about 3.25, so the target falls
  // back to 6.
  float factor = std::exp2(std::min(std::ceil(zoom_) + 1, maxZoom_) - zoom_);
  if (factor > 2.25f) factor = std::exp2(std::min(std::ceil(zoom_), maxZoom_) - zoom_);
  zoomByFactor(factor, pivot, animated);
}

void KMMapCamera::zoomOutToNextNativeZoomAt(Point pivot, bool animated) {
  // The whole level below is tried first and dropped if the step would be slight. From 5.6 the
  // factor to 5 is about 0.66 and is used; from 5.3 it is about 0.81, so the target becomes 4. On
  // a whole level the factor is 1, which leads one level down.
  float factor = std::exp2(std::max(std::floor(zoom_), minZoom_) - zoom_);
  if (factor > 0.75f) factor = std::exp2(std::max(std::floor(zoom_) - 1, minZoom_) - zoom_);
  zoomByFactor(factor, pivot, animated);
}

void KMMapCamera::zoomWithLatitudeLongitudeBoundsSouthWest(Coordinate southWest, Coordinate northEast, bool animated) {
  if (!finite(southWest) || !finite(northEast)) return;
  KMMercatorRect rect;
  // Two equal corners make a box without size, which setProjectedBounds would refuse. A small
  // rectangle around the point is used instead, twice the view's numbers in projected units.
  if (southWest == northEast) {
    const KMMercatorPoint p = coordinateToProjectedPoint(southWest);
    const Rect b = view_.bounds();
    rect = KMMercatorRectMake(p.x - b.width(), p.y - b.height(), 2 * b.width(), 2 * b.height());
  } else {
    rect = projectedRectFromLatitudeLongitudeBounds({southWest, northEast});
  }
  setProjectedBounds(rect, animated);
}

void KMMapCamera::setMetersPerPixel(double metersPerPixel, bool animated) {
  if (!std::isfinite(metersPerPixel) || !(metersPerPixel > 0)) return;
  const Rect b = view_.bounds();
  // Going from 10 to 5 metres per pixel is a factor of 2, one level in, around the middle of the
  // view.
  zoomByFactor(static_cast<float>(metersPerPixel_ / metersPerPixel), {b.width() / 2, b.height() / 2}, animated);
}

double KMMapCamera::scaleDenominator() const {
  const bool phone = platform::Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Phone;
  const double millimetresPerPoint = screenScale_ > 1 ? (phone ? 0.1558 : 0.19242) : (phone ? 0.1558282 : 0.1924);
  // Ground millimetres per point over screen millimetres per point: 10 metres per pixel on a point
  // of 0.1924 mm give a scale of about 1 to 51,975.
  return metersPerPixel_ * 1000 / millimetresPerPoint;
}

// Noted before the rotation, because interfaceDidRotate returns the map to its minimum zoom only
// if it was there already. The tolerance of 0.1 allows for a zoom that is nearly at the limit.
void KMMapCamera::interfaceWillRotate() { rotateAtMinZoom_ = std::fabs(zoom_ - minZoom_) < 0.1f; }

void KMMapCamera::interfaceDidRotate() {
  if (!rotateAtMinZoom_ || !scrollView_) return;
  assertMainThread();
  finishPendingAnimation();
  scrollView_->setZoomScale(scrollView_->minimumZoomScale(), true);
  pendingAnimation_ = PendingAnimation::Zoom;
}

// --- The tile sources' zooms

void KMMapCamera::setScreenScale(float scale) {
  screenScale_ = scale;
  // A new screen scale drops the adjustment, so an adjustment that is wanted has to be set after
  // the scale.
  adjustTilesForRetinaDisplay_ = false;
  updateDrawingState();
}

bool KMMapCamera::setAdjustTilesForRetinaDisplay(bool adjust) {
  if (adjust == adjustTilesForRetinaDisplay_) return false;
  adjustTilesForRetinaDisplay_ = adjust;
  updateDrawingState();
  return true;
}

// With shift() at 0, sources that begin at zoom 3 give a minimum of 2.01, which lets the map go
// out almost a full level below them. Setting the maximum rounds down instead: 18.7 gives 18.
void KMMapCamera::setTileSourcesMinZoom(float zoom) { setMinZoom(std::ceil(zoom) - 0.99f - shift()); }

void KMMapCamera::setTileSourcesMaxZoom(float zoom) { setMaxZoom(std::floor(zoom) - shift()); }

// --- Constraint

void KMMapCamera::setConstraintsSouthWest(Coordinate southWest, Coordinate northEast) {
  if (!finite(southWest) || !finite(northEast)) {
    platform::log("KMMapView: constraints with a corner that is not a number are ignored");
    return;
  }
  setProjectedConstraintsSouthWest(coordinateToProjectedPoint(southWest), coordinateToProjectedPoint(northEast));
}

void KMMapCamera::setProjectedConstraintsSouthWest(KMMercatorPoint southWest, KMMercatorPoint northEast) {
  if (!finite(southWest) || !finite(northEast) || !(southWest.x < northEast.x) || !(southWest.y < northEast.y)) {
    platform::log(
        "KMMapView: constraints from (%f, %f) to (%f, %f) are ignored: the south-west corner must lie below and "
        "left of the north-east corner",
        southWest.x, southWest.y, northEast.x, northEast.y);
    return;
  }
  const KMMercatorRect rect{southWest, {northEast.x - southWest.x, northEast.y - southWest.y}};
  const KMLatLonBox sourcesBox = container_ ? container_->latitudeLongitudeBoundingBox() : KMLatLonBox{};
  // Constraints that do not overlap the sources' rectangle are refused, since intersecting the two
  // later would leave no area to show. The check is skipped while there is no scroll view.
  if (container_ && !isWholeWorld(sourcesBox) && scrollView_) {
    const KMMercatorRect sources = projectedRectFromLatitudeLongitudeBounds(sourcesBox);
    const KMMercatorRect common = KMMercatorRectIntersection(rect, sources);
    if (!(common.size.width > 0) || !(common.size.height > 0)) {
      platform::log(
          "KMMapView: constraints from (%f, %f) to (%f, %f) are ignored: they lie outside the tile sources' bounds",
          southWest.x, southWest.y, northEast.x, northEast.y);
      return;
    }
  }
  constrainMovementByUser_ = constrainMovement_ = true;
  // The user's rectangle is kept apart and unclipped, so that a later change of tile sources can
  // intersect it afresh with their box instead of with an earlier intersection.
  constrainingProjectedBounds_ = constrainingProjectedBoundsByUser_ = rect;
}

void KMMapCamera::setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(KMLatLonBox box) {
  if (isWholeWorld(box)) {
    // Sources that cover the world leave the user's rectangle, or the planet's when there is none.
    // constrainMovement_ keeps the value it had.
    constrainingProjectedBounds_ = constrainMovementByUser_ ? constrainingProjectedBoundsByUser_ : planetBounds();
    return;
  }
  constrainMovement_ = true;
  KMMercatorRect rect = projectedRectFromLatitudeLongitudeBounds(box);
  if (constrainMovementByUser_) rect = KMMercatorRectIntersection(rect, constrainingProjectedBoundsByUser_);
  constrainingProjectedBounds_ = rect;
}

KMMercatorRect KMMapCamera::fitProjectedRect(KMMercatorRect r, KMMercatorRect b) {
  // A rectangle larger than the bounds in either direction cannot be shifted inside, so the bounds
  // themselves are returned. Otherwise the size stays and just the origin moves: 90 to 120 within
  // 0 to 100 becomes 70 to 100.
  if (b.size.width < r.size.width || b.size.height < r.size.height) return b;
  KMMercatorRect fitted = r;
  if (r.origin.x < b.origin.x) {
    fitted.origin.x = b.origin.x;
  } else if (r.origin.x + r.size.width > b.origin.x + b.size.width) {
    fitted.origin.x = b.origin.x + b.size.width - r.size.width;
  }
  if (r.origin.y < b.origin.y) {
    fitted.origin.y = b.origin.y;
  } else if (r.origin.y + r.size.height > b.origin.y + b.size.height) {
    fitted.origin.y = b.origin.y + b.size.height - r.size.height;
  }
  return fitted;
}

bool KMMapCamera::tileSourceBoundsContainProjectedPoint(KMMercatorPoint point) const {
  // Without sources, or with sources that cover the world, any point counts as inside, even when
  // the user has set a constraint.
  if (!container_ || isWholeWorld(container_->latitudeLongitudeBoundingBox())) return true;
  return KMMercatorRectContainsPoint(constrainingProjectedBounds_, point);
}

void KMMapCamera::correctContentOffset(platform::ScrollView& scrollView, Point& offset) const {
  if (!constrainMovement_ || offset == lastContentOffset_ || !finite(offset)) return;
  if (pinching_ && !scrollView.isZooming()) {
    // The bounce after a pinch.
    if (lastContentSize_.width > scrollView.contentSize().width && offset.y == lastContentOffset_.y) return;
  }
  const KMMercatorRect planet = planetBounds();
  const Size size = scrollView.contentSize();
  const Rect b = scrollView.bounds();
  if (!(size.width > 0)) return;
  // Worked out from the content size at hand, because metersPerPixel_ dates from the last
  // syncWithScrollView and the scroll view may have been resized since.
  const double r = planet.size.width / size.width;
  const KMMercatorRect viewport{{offset.x * r - std::fabs(planet.origin.x),
                                 r * (size.height - (offset.y + b.height())) - std::fabs(planet.origin.y)},
                                {r * b.width(), r * b.height()}};
  if (KMMercatorRectContainsRect(constrainingProjectedBounds_, viewport)) return;
  const KMMercatorRect fitted = fitProjectedRect(viewport, constrainingProjectedBounds_);
  // Converts the fitted rectangle back to an offset with the same ratio and the same flip of y,
  // and replaces the caller's offset. An offset whose viewport already lies inside was left
  // untouched above.
  offset = {(std::fabs(planet.origin.x) + fitted.origin.x) / r,
            size.height - ((std::fabs(planet.origin.y) + fitted.origin.y) / r + b.height())};
}

void KMMapCamera::correctContentSize(platform::ScrollView& scrollView, Size& size) const {
  if (!constrainMovement_ || !(size.width > 0)) return;
  const KMMercatorSize constraint = constrainingProjectedBounds_.size;
  if (!(constraint.width > 0) || !(constraint.height > 0)) return;
  const Rect b = scrollView.bounds();
  const double r = planetBounds().size.width / size.width;
  const KMMercatorSize viewport{r * b.width(), r * b.height()};
  if (KMMercatorSizeContainsSize(constraint, viewport)) return;
  // The content grows until the viewport fits the constraint: a view covering 2,000 metres over a
  // constraint 1,000 wide gives a factor of 2. The height decides when the width already fits.
  const double factor =
      viewport.width > constraint.width ? viewport.width / constraint.width : viewport.height / constraint.height;
  if (!std::isfinite(factor) || !(factor > 0)) return;
  size = {size.width * factor, size.height * factor};
}

// --- The user's handling of the scroll view

void KMMapCamera::setDecelerationMode(uint64_t mode) {
  decelerationMode_ = mode;
  if (!scrollView_) return;
  // Mode 2 stops every glide as it begins (willBeginDecelerating).
  if (mode == kDecelerationNormal) scrollView_->setDecelerationRate(platform::kScrollViewDecelerationRateNormal);
  if (mode == kDecelerationFast) scrollView_->setDecelerationRate(platform::kScrollViewDecelerationRateFast);
}

void KMMapCamera::setDraggingEnabled(bool enabled) {
  draggingEnabled_ = enabled;
  if (scrollView_) scrollView_->setScrollEnabled(enabled);
}

void KMMapCamera::setBouncingEnabled(bool enabled) {
  bouncingEnabled_ = enabled;
  if (!scrollView_) return;
  scrollView_->setBounces(enabled);
  scrollView_->setBouncesZoom(enabled);
}

void KMMapCamera::resetSettings() {
  // Only the fields change here; a scroll view made afterwards takes the dragging and bouncing
  // settings from them in makeScrollView.
  constrainMovement_ = constrainMovementByUser_ = bouncingEnabled_ = zoomingInPivotsAroundCenter_ = false;
  draggingEnabled_ = true;
}

void KMMapCamera::willBeginDragging() {
  finishPendingAnimation();
  registerMoveEventByUser(true);
}

void KMMapCamera::didEndDragging(bool willDecelerate) {
  // When the view glides on, the move is not over, so its burst stays open.
  if (!willDecelerate) completeMoveEventAfterDelay(0);
}

void KMMapCamera::willBeginDecelerating(platform::ScrollView& scrollView) const {
  // Setting the offset the view already has halts the glide where it is.
  if (decelerationMode_ == kDecelerationOff) scrollView.setContentOffset(scrollView.contentOffset());
}

void KMMapCamera::didEndScrollingAnimation() {
  if (pendingAnimation_ == PendingAnimation::Move) pendingAnimation_ = PendingAnimation::None;
  completeMoveEventAfterDelay(0);
}

void KMMapCamera::willBeginZooming(platform::ScrollView& scrollView) {
  finishPendingAnimation();
  auto& pinch = *scrollView.pinchGestureRecognizer();
  // A pinch that has just begun marks the zoom as the user's, while a zoom started by a method
  // call is marked as the program's. pinching_ is set for both, and after finishPendingAnimation,
  // which may clear it.
  registerZoomEventByUser(pinch.state() == platform::GestureRecognizerState::Began);
  pinching_ = true;
}

bool KMMapCamera::didZoom(platform::ScrollView& scrollView) {
  const bool changed = scrollView.pinchGestureRecognizer()->state() == platform::GestureRecognizerState::Changed;
  registerZoomEventByUser(changed);
  return changed;
}

void KMMapCamera::didEndZooming() {
  if (pendingAnimation_ == PendingAnimation::Zoom) pendingAnimation_ = PendingAnimation::None;
  completeMoveEventAfterDelay(0);
  completeZoomEventAfterDelay(0);
  pinching_ = false;
  // The offset goes one point away and back after pinching_ is cleared, so both changes are
  // handled without the exception for a bounce after a pinch. Each call is a move burst of its
  // own.
  moveBy({-1, -1});
  moveBy({1, 1});
}

// --- Following the scroll view's offset

bool KMMapCamera::isBounceAfterPinch(Point oldOffset, Point newOffset) const {
  // After the fingers lift, a bounce shows as content narrower than last remembered while the
  // offset changes in x alone.
  return pinching_ && !scrollView_->isZooming() && newOffset.y - oldOffset.y == 0 &&
         lastContentSize_.width > scrollView_->contentSize().width;
}

void KMMapCamera::rememberOffset() {
  lastContentOffset_ = scrollView_->contentOffset();
  lastContentSize_ = scrollView_->contentSize();
}

// --- Conversions

KMMercatorPoint KMMapCamera::projectedOrigin() const {
  if (!scrollView_) return {};
  const KMMercatorRect planet = planetBounds();
  const Point offset = scrollView_->contentOffset();
  const Size size = scrollView_->contentSize();
  // The view's north-west corner: y is taken at its top edge, unlike projectedBounds, whose origin
  // is the south-west corner.
  return {offset.x * metersPerPixel_ - std::fabs(planet.origin.x),
          (size.height - offset.y) * metersPerPixel_ - std::fabs(planet.origin.y)};
}

KMMercatorSize KMMapCamera::projectedViewSize() const {
  const Rect b = view_.bounds();
  return {b.width() * metersPerPixel_, b.height() * metersPerPixel_};
}

Coordinate KMMapCamera::normalizeCoordinate(Coordinate coordinate) {
  const double latitude = std::clamp(coordinate.latitude, -kMercatorLatitudeLimit, kMercatorLatitudeLimit);
  const double longitude = coordinate.longitude > 180 ? coordinate.longitude - 360 : coordinate.longitude;
  // Both results are fractions of the world square, latitude counted from the north edge: (0, 0)
  // gives 0.5 and 0.5, and the upper latitude limit gives about 0. A longitude of 190 is first
  // turned into -170.
  return {0.5 - std::log(std::tan(M_PI / 4 + latitude * M_PI / 360)) / (2 * M_PI), longitude / 360 + 0.5};
}

KMTileAddress KMMapCamera::tileWithCoordinate(Coordinate coordinate, int zoom) {
  if (zoom < 0 || std::isnan(coordinate.latitude) || std::isnan(coordinate.longitude)) return KMTileAddressDummy();
  const Coordinate n = normalizeCoordinate(coordinate);
  // The remainder keeps the number of tiles at 2 to the power 31 or less, so that an index fits 32
  // bits.
  const double tiles = std::ldexp(1.0, zoom % 32);
  auto index = [tiles](double fraction) {
    const double i = std::trunc(tiles * fraction);
    // At zoom 2 there are 4 tiles a side: a fraction of 0.6 gives 2.4 and so tile 2. Longitude 180
    // gives a fraction of 1 and index 4, which is clamped to the last tile, 3.
    return static_cast<uint32_t>(std::clamp(std::isnan(i) ? 0.0 : i, 0.0, tiles - 1));
  };
  return KMTileAddressMake(index(n.longitude), index(n.latitude), static_cast<int16_t>(zoom));
}

KMLatLonBox KMMapCamera::latitudeLongitudeBoundingBoxFor(const Rect& rect) const {
  const Coordinate ne = pixelToCoordinate({rect.minX() + rect.width(), rect.minY()});
  const Coordinate nw = pixelToCoordinate({rect.minX(), rect.minY()});
  const Coordinate se = pixelToCoordinate({rect.minX() + rect.width(), rect.minY() + rect.height()});
  const Coordinate sw = pixelToCoordinate({rect.minX(), rect.minY() + rect.height()});
  KMLatLonBox box;
  box.southWest.latitude = std::min(se.latitude, sw.latitude);
  box.northEast.latitude = std::max(ne.latitude, nw.latitude);
  // Two corners on the same side that differ by more than 180 degrees lie on either side of the
  // antimeridian, so the choice is reversed. For 179 and -179 the west edge is 179; on the east
  // side the same pair gives -179.
  box.southWest.longitude = std::fabs(nw.longitude - sw.longitude) <= 180 ? std::min(nw.longitude, sw.longitude)
                                                                          : std::max(nw.longitude, sw.longitude);
  box.northEast.longitude = std::fabs(ne.longitude - se.longitude) <= 180 ? std::max(ne.longitude, se.longitude)
                                                                          : std::min(ne.longitude, se.longitude);
  return box;
}

KMLatLonBox KMMapCamera::latitudeLongitudeBoundingBoxForTile(KMTileAddress tile) const {
  // With s the tile side and r = planet width / (n × s) metres per tile
  // pixel, s × r is the planet width over n whatever the side.
  const KMMercatorRect planet = planetBounds();
  const double n = std::ldexp(1.0, tile.zoom);
  const double tileMetres = planet.size.width / n;
  // Tile rows count from the north and projected y from the south, hence n - y - 1. At zoom 1,
  // tile (0, 0) starts at the west edge and half-way up, so it is the north-west quarter.
  const KMMercatorPoint southWest{tile.x * tileMetres - std::fabs(planet.origin.x),
                                  (n - tile.y - 1) * tileMetres - std::fabs(planet.origin.y)};
  const KMMercatorPoint northEast{southWest.x + tileMetres, southWest.y + tileMetres};
  return {projectedPointToCoordinate(southWest), projectedPointToCoordinate(northEast)};
}

KMMercatorRect KMMapCamera::projectedRectFromLatitudeLongitudeBounds(KMLatLonBox box) const {
  const Coordinate sw = box.southWest, ne = box.northEast;
  const KMMercatorPoint center =
      coordinateToProjectedPoint({(sw.latitude + ne.latitude) / 2, (sw.longitude + ne.longitude) / 2});
  const KMMercatorPoint psw = coordinateToProjectedPoint(sw);
  const KMMercatorPoint pne = coordinateToProjectedPoint(ne);
  const double boxWidth = pne.x - psw.x, boxHeight = pne.y - psw.y;
  const Rect b = view_.bounds();
  const double viewWidth = b.width(), viewHeight = b.height();
  KMMercatorSize size{2 * viewWidth, 2 * viewHeight};
  if (viewWidth > 0 && viewHeight > 0) {
    // The direction in which the box is larger relative to the view sets the size, and the other
    // is stretched to the view's shape. A box 400 by 100 in a view 100 by 50 has ratios 4 and 2,
    // so the result is 400 by 200. If neither ratio exceeds 1, twice the view's numbers are kept.
    if (boxWidth / viewWidth < boxHeight / viewHeight) {
      if (boxHeight / viewHeight > 1) size = {viewWidth * boxHeight / viewHeight, boxHeight};
    } else if (boxWidth / viewWidth > 1) {
      size = {boxWidth, viewHeight * boxWidth / viewWidth};
    }
  }
  return {{center.x - size.width / 2, center.y - size.height / 2}, size};
}
