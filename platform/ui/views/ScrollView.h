#pragma once
// A view that scrolls and zooms its content: the content offset is the
// origin of its bounds, the content size how far it may scroll, and one
// subview that its delegate names is scaled by the zoom scale.
//
//   auto scroll = std::make_shared<ScrollView>(Rect(0, 0, 320, 480));
//   scroll->setDelegate(self);                 // held weakly
//   scroll->setContentSize({1024, 1024});
//   scroll->setMinimumZoomScale(0.5);
//   scroll->setMaximumZoomScale(4);
//   auto token = scroll->observers().observe("contentOffset", [](const PropertyChange& c) { ... });
//
// The user drags the content with its pan recogniser (one or more fingers)
// and zooms it with its pinch recogniser (which works while the minimum and
// maximum zoom scales differ and the delegate names a view for zooming),
// both of which may run together. A drag past the edges stretches (half the
// finger's movement) when the scroll view bounces, else stops at the edge;
// content no larger than the view does not move, unless the view always
// bounces along that axis (tables do vertically);
// on lifting, the content glides on with the finger's speed, slowing by the
// deceleration rate every millisecond (0.998 normal, 0.99 fast), bouncing
// back from an edge, until it moves slower than a point a second. A pinch
// keeps the content point under the fingers' centre under it; beyond the
// zoom limits it stretches when zoom bouncing is on and springs back to the
// limit when the fingers lift. Motion and animations run on timers of the
// media clock (MediaTiming.h) on the main run loop.
//
// Every change of the offset goes through the virtual setContentOffset and
// of the size through the virtual setContentSize (drags, glides, zooms and
// animations included), so a subclass that overrides them corrects every
// one. A change of the offset then tells the delegate scrollViewDidScroll
// and, after it, the observers of "contentOffset" (old and new values as
// points, GeometryValue.h); "contentSize" likewise. Setting the offset from
// outside stops a glide (the delegate hears scrollViewDidEndDecelerating)
// and an animation.
//
// The order of delegate calls: a drag: scrollViewWillBeginDragging, offsets,
// scrollViewDidEndDragging(willDecelerate), then with a glide
// scrollViewWillBeginDecelerating, offsets, scrollViewDidEndDecelerating. A
// pinch: scrollViewWillBeginZooming (the pinch recogniser in its Began
// state), then per step the zoom scale, content size and offset and
// scrollViewDidZoom, then scrollViewDidEndZooming once the fingers lifted
// and any spring back is over (isZooming is false from the lifting on).
// setContentOffset(animated) ends with scrollViewDidEndScrollingAnimation;
// animated zooms (zoomToRect, setZoomScale) with scrollViewDidEndZooming.

#include <memory>

#include "platform/graphics/Geometry.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/View.h"

namespace platform {

class ScrollView;

inline constexpr double kScrollViewDecelerationRateNormal = 0.998;
inline constexpr double kScrollViewDecelerationRateFast = 0.99;

/// Every method is optional.
class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidZoom(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewWillBeginDragging(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndDragging(ScrollView& scrollView, bool willDecelerate) {
    (void)scrollView, (void)willDecelerate;
  }
  virtual void scrollViewWillBeginDecelerating(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndDecelerating(ScrollView& scrollView) { (void)scrollView; }
  virtual void scrollViewDidEndScrollingAnimation(ScrollView& scrollView) { (void)scrollView; }
  /// The subview that zooms; none: no zooming.
  virtual std::shared_ptr<View> viewForZoomingInScrollView(ScrollView& scrollView) {
    (void)scrollView;
    return nullptr;
  }
  virtual void scrollViewWillBeginZooming(ScrollView& scrollView, const std::shared_ptr<View>& view) {
    (void)scrollView, (void)view;
  }
  virtual void scrollViewDidEndZooming(ScrollView& scrollView, const std::shared_ptr<View>& view, double scale) {
    (void)scrollView, (void)view, (void)scale;
  }
};

class ScrollView : public View {
  PLATFORM_OBJECT(ScrollView)

 public:
  explicit ScrollView(const Rect& frame = {}, LayerPtr layer = nullptr);
  ~ScrollView() override;

  std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }
  /// "contentOffset" and "contentSize", with points and sizes as values.
  KeyValueObservers& observers() { return observers_; }

  // --- Content
  Size contentSize() const { return contentSize_; }
  virtual void setContentSize(Size size);
  Point contentOffset() const { return bounds().origin; }
  virtual void setContentOffset(Point offset);
  /// Animated: moves there over 0.3 s, then scrollViewDidEndScrollingAnimation.
  virtual void setContentOffset(Point offset, bool animated);
  const EdgeInsets& contentInset() const { return contentInset_; }
  void setContentInset(const EdgeInsets& insets);
  /// Scrolls as little as shows the rectangle (content coordinates).
  void scrollRectToVisible(const Rect& rect, bool animated);

  // --- Zooming
  double zoomScale() const { return zoomScale_; }
  /// Held to the minimum and maximum; zooms about the middle of the bounds.
  void setZoomScale(double scale);
  void setZoomScale(double scale, bool animated);
  double minimumZoomScale() const { return minimumZoomScale_; }
  void setMinimumZoomScale(double scale);
  double maximumZoomScale() const { return maximumZoomScale_; }
  void setMaximumZoomScale(double scale);
  /// Zooms so that the rectangle (in the zooming view's own coordinates)
  /// fills the bounds as far as the zoom limits allow, centred.
  void zoomToRect(const Rect& rect, bool animated);
  /// A pinch is under way (fingers down).
  bool isZooming() const { return zooming_; }
  /// The zoom springs back to its limits after a pinch.
  bool isZoomBouncing() const { return zoomBouncing_; }

  // --- Behaviour
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool enabled);
  bool bounces() const { return bounces_; }
  void setBounces(bool bounces) { bounces_ = bounces; }
  /// A drag stretches along the axis even when the content fits (while the view bounces).
  bool alwaysBounceVertical() const { return alwaysBounceVertical_; }
  void setAlwaysBounceVertical(bool bounces) { alwaysBounceVertical_ = bounces; }
  bool alwaysBounceHorizontal() const { return alwaysBounceHorizontal_; }
  void setAlwaysBounceHorizontal(bool bounces) { alwaysBounceHorizontal_ = bounces; }
  bool bouncesZoom() const { return bouncesZoom_; }
  void setBouncesZoom(bool bounces) { bouncesZoom_ = bounces; }
  /// The share of its speed the content keeps per millisecond of a glide.
  double decelerationRate() const { return decelerationRate_; }
  void setDecelerationRate(double rate);
  bool showsHorizontalScrollIndicator() const { return showsHorizontalIndicator_; }
  void setShowsHorizontalScrollIndicator(bool shows) { showsHorizontalIndicator_ = shows; }
  bool showsVerticalScrollIndicator() const { return showsVerticalIndicator_; }
  void setShowsVerticalScrollIndicator(bool shows) { showsVerticalIndicator_ = shows; }
  bool scrollsToTop() const { return scrollsToTop_; }
  void setScrollsToTop(bool scrolls) { scrollsToTop_ = scrolls; }

  /// Fingers are on the content.
  bool isTracking() const;
  /// The user drags the content (from the pan's start to its end).
  bool isDragging() const { return dragging_; }
  /// The content glides on after a drag.
  bool isDecelerating() const { return decelerating_; }
  const std::shared_ptr<PanGestureRecognizer>& panGestureRecognizer();
  const std::shared_ptr<PinchGestureRecognizer>& pinchGestureRecognizer();

 private:
  struct Motion;
  enum class MotionKind { None, Glide, Animation };
  void handlePan(PanGestureRecognizer& pan);
  void handlePinch(PinchGestureRecognizer& pinch);
  std::shared_ptr<View> zoomingView();
  Point minimumOffset() const;
  Point maximumOffset() const;
  Point clampedOffset(Point offset) const;
  bool scrollsHorizontally() const;
  bool scrollsVertically() const;
  // A drag moves the content along the axis (it scrolls, or always bounces).
  bool dragsHorizontally() const { return scrollsHorizontally() || (bounces_ && alwaysBounceHorizontal_); }
  bool dragsVertically() const { return scrollsVertically() || (bounces_ && alwaysBounceVertical_); }
  /// Sets the offset as part of the view's own motion (a glide or animation goes on).
  void moveTo(Point offset);
  /// Scales the zooming view and sets the size, then the offset (or the
  /// offset that keeps `anchor`, a point of the zooming view, at `inBounds`).
  void applyZoom(double scale, std::optional<Point> offset, Point anchor, Point inBounds);
  void stopMotion(bool notify);
  void startGlide(Point velocity);
  void startAnimation(Point toOffset, double toScale, double duration, bool zooms);
  void tick();
  void finishMotion();
  void updatePinchEnabled();

  std::weak_ptr<ScrollViewDelegate> delegate_;
  KeyValueObservers observers_;
  Size contentSize_;
  EdgeInsets contentInset_;
  double zoomScale_ = 1;
  double minimumZoomScale_ = 1;
  double maximumZoomScale_ = 1;
  bool scrollEnabled_ = true;
  bool bounces_ = true;
  bool alwaysBounceVertical_ = false;
  bool alwaysBounceHorizontal_ = false;
  bool bouncesZoom_ = true;
  double decelerationRate_ = kScrollViewDecelerationRateNormal;
  bool showsHorizontalIndicator_ = true;
  bool showsVerticalIndicator_ = true;
  bool scrollsToTop_ = true;
  bool dragging_ = false;
  bool decelerating_ = false;
  bool zooming_ = false;
  bool zoomBouncing_ = false;
  int internalMotion_ = 0;
  int zoomDepth_ = 0;
  std::shared_ptr<PanGestureRecognizer> pan_;
  std::shared_ptr<PinchGestureRecognizer> pinch_;
  Point panStartOffset_;
  double pinchStartScale_ = 1;
  Point pinchAnchor_;  // in the zooming view's own coordinates
  std::unique_ptr<Motion> motion_;
  TimerPtr timer_;
};

}  // namespace platform
