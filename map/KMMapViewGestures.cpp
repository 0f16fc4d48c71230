// The map view's taps, double taps, two-finger taps and long presses; the
// selection with its callout; dragging annotations; snapshots.
#include <cfloat>
#include <cmath>

#include "map/KMAnnotation.h"
#include "map/KMMapLayer.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMUserLocation.h"
#include "map/callout/CVCalloutView.h"
#include "map/internal/MainThread.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ViewController.h"

using platform::Point;
using Callback = KMMapViewDelegate::Callback;
using AnnotationPtr = KMMapView::AnnotationPtr;

namespace {

// How long an animated deselection waits before the annotations are placed again.
constexpr double kDeselectionPassDelay = 1.0 / 3.0;
// Serves twice in calloutDelayForRepositionWithSize: as the wait handed to the callout and as the
// time after which the move event is completed, so both end together.
constexpr double kRepositionDuration = 1.0 / 3.0;
// Half the side of a square around the tracked user, in view points, not a radius: a double tap 60
// across and 70 down from the user is inside, one 80 across is not.
constexpr double kUserPivotDistance = 75;

// A null layer casts to null and so counts as no marker.
bool isMarker(const platform::LayerPtr& layer) { return dynamic_cast<KMMarker*>(layer.get()) != nullptr; }

// The annotation of a marker one or two levels above the layer (a label's).
AnnotationPtr labelledAnnotation(const platform::LayerPtr& hit) {
  // The walk stops at the first marker: if the parent is one, its annotation is returned even when
  // null, and the grandparent is not asked.
  auto parent = hit ? hit->superlayer() : nullptr;
  if (auto* m = dynamic_cast<KMMarker*>(parent.get())) return m->annotation();
  auto grand = parent ? parent->superlayer() : nullptr;
  if (auto* m = dynamic_cast<KMMarker*>(grand.get())) return m->annotation();
  return nullptr;
}

}  // namespace

// Passes the callout's request for room on to the map. The map owns this object through
// calloutDelegate_, so the pointer back is weak; a strong one would form a cycle and neither would
// be freed.
struct KMMapView::CalloutDelegate : CVCalloutViewDelegate {
  explicit CalloutDelegate(std::weak_ptr<KMMapView> map) : map(std::move(map)) {}
  std::optional<double> calloutViewDelayForRepositionWithSize(CVCalloutView&, platform::Size offset) override {
    if (auto v = map.lock()) return v->calloutDelayForRepositionWithSize(offset);
    return std::nullopt;
  }
  std::weak_ptr<KMMapView> map;
};

// The view's centre is given in its superview's coordinates and has to be converted before it can
// serve as a pivot here. Without a superview the middle of the view's own bounds is used.
Point KMMapView::centreInView() const {
  const auto parent = superview();
  return parent ? convertPointFromView(center(), parent.get()) : Point{bounds().midX(), bounds().midY()};
}

// --- Classifying taps

void KMMapView::handleSingleTap(platform::TapGestureRecognizer& recognizer) {
  map_detail::assertMainThread();
  if (!overlayView()) return;
  // This strong reference keeps the map alive to the end of the method, even if a delegate call
  // releases the last other one. The other handlers take it for the same reason.
  auto me = self();
  const Point p = recognizer.locationInView(this);
  const platform::LayerPtr hit = overlayView()->overlayHitTest(overlayView()->convertPointFromView(p, this));
  // A tap beside the selection deselects it.
  if (currentAnnotation() && hit != currentAnnotation()->currentLayer())
    deselectAnnotation(currentAnnotation(), !isMarker(hit));
  // A tap on an annotation's layer, on a label, or on the map.
  if (auto* layer = dynamic_cast<KMMapLayer*>(hit.get())) {
    // A KMMarker is a KMMapLayer as well, so markers and shapes both end here and only foreign
    // layers, such as a label's, go on to the test below.
    tapOnAnnotation(layer->annotation(), p);
    return;
  }
  if (auto a = hit ? labelledAnnotation(hit) : nullptr) {
    tapOnLabelForAnnotation(a, p);
    return;
  }
  singleTapAtPoint(p);
}

// Unlike handleSingleTap, this leaves the selection as it is and first asks for a marker rather
// than for any annotation layer.
void KMMapView::handleDoubleTap(platform::TapGestureRecognizer& recognizer) {
  map_detail::assertMainThread();
  if (!overlayView()) return;
  auto me = self();
  const Point p = recognizer.locationInView(this);
  const platform::LayerPtr hit = overlayView()->overlayHitTest(overlayView()->convertPointFromView(p, this));
  // Only a marker takes a double tap as its own; any other layer inside a
  // marker (a label, or an annotation layer placed in it) is the marker's
  // label, and a shape or circle on its own is the map.
  if (auto* marker = dynamic_cast<KMMarker*>(hit.get())) {
    doubleTapOnAnnotation(marker->annotation(), p);
  } else if (auto a = hit ? labelledAnnotation(hit) : nullptr) {
    doubleTapOnLabelForAnnotation(a, p);
  } else {
    doubleTapAtPoint(p);
  }
}

// Zooms out one native step unless the map is already at its minimum zoom. The delegate hears of
// the tap either way, after the zoom has been requested.
void KMMapView::handleTwoFingerSingleTap(platform::TapGestureRecognizer& recognizer) {
  map_detail::assertMainThread();
  auto me = self();
  if (zoom() > minZoom()) {
    registerZoomEventByUser(true);
    const auto& user = userLocation();
    // While the user is tracked and a location is known the zoom works around the user; otherwise
    // around the middle of the view.
    const Point pivot =
        userTrackingMode() != kUserTrackingModeNone && user ? coordinateToPixel(user->coordinate()) : centreInView();
    zoomOutToNextNativeZoomAt(pivot, true);
  }
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::SingleTapTwoFingersOnMap))
    delegate->singleTapTwoFingersOnMap(*this, recognizer.locationInView(this));
}

void KMMapView::singleTapAtPoint(Point point) {
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::SingleTapOnMap)) delegate->singleTapOnMap(*this, point);
}

// Zooms in one native step and then tells the delegate, which also hears of the tap when the map
// is at its maximum zoom and nothing moves. The pivot is chosen in order: the view's centre if the
// map is set to that, the tracked user if the tap was close, else the tapped point.
void KMMapView::doubleTapAtPoint(Point point) {
  auto me = self();
  if (zoom() < maxZoom()) {
    registerZoomEventByUser(true);
    bool nearUser = false;
    const std::optional<Point> tracked = userDisplay_.trackedUserPoint();
    // The default point is never compared, because nearUser can become true only when there is a
    // tracked point.
    const Point u = tracked.value_or(Point{});
    if (tracked) {
      // Both axes must be closer than 75. With the user at (150, 360), a tap at (200, 300) differs
      // by 50 and 60 and pivots on the user; a tap at (230, 360) differs by 80 across and does
      // not.
      nearUser = std::fabs(static_cast<float>(point.x) - static_cast<float>(u.x)) < float(kUserPivotDistance) &&
                 std::fabs(static_cast<float>(point.y) - static_cast<float>(u.y)) < float(kUserPivotDistance);
    }
    if (zoomingInPivotsAroundCenter()) {
      zoomInToNextNativeZoomAt(centreInView(), true);
    } else if (nearUser) {
      zoomInToNextNativeZoomAt(u, true);
    } else {
      // Only this branch registers a move as well as a zoom, since it pivots on a point the user
      // picked freely.
      registerMoveEventByUser(true);
      zoomInToNextNativeZoomAt(point, true);
    }
  }
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::DoubleTapOnMap)) delegate->doubleTapOnMap(*this, point);
}

// Selection comes first, so a delegate hears of the selection before it hears of the tap. A
// disabled or already selected annotation is not selected here, but its tap is still reported. A
// delegate without the annotation method gets the tap as one on the map.
void KMMapView::tapOnAnnotation(const AnnotationPtr& annotation, Point point) {
  if (annotation && annotation->isEnabled() && annotation != currentAnnotation()) selectAnnotation(annotation, true);
  // Locked only after the selection, which runs delegate code and could have replaced the
  // delegate.
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (annotation && delegateHas(Callback::TapOnAnnotation)) {
    delegate->tapOnAnnotation(annotation, *this);
  } else if (delegateHas(Callback::SingleTapOnMap)) {
    delegate->singleTapOnMap(*this, point);
  }
}

// When the annotation is null or the delegate doesn't take double taps on annotations, the tap
// counts as one on the map and zooms in.
void KMMapView::doubleTapOnAnnotation(const AnnotationPtr& annotation, Point point) {
  auto delegate = delegate_.lock();
  if (annotation && delegate && delegateHas(Callback::DoubleTapOnAnnotation)) {
    delegate->doubleTapOnAnnotation(annotation, *this);
  } else {
    doubleTapAtPoint(point);
  }
}

// Tries the label method, then the annotation method. The map method is used only without an
// annotation, so a label tap that the delegate takes in neither form is reported nowhere. A label
// tap selects nothing here.
void KMMapView::tapOnLabelForAnnotation(const AnnotationPtr& annotation, Point point) {
  auto delegate = delegate_.lock();
  if (!delegate) return;
  if (annotation && delegateHas(Callback::TapOnLabelForAnnotation)) {
    delegate->tapOnLabelForAnnotation(annotation, *this);
  } else if (annotation && delegateHas(Callback::TapOnAnnotation)) {
    delegate->tapOnAnnotation(annotation, *this);
  } else if (!annotation && delegateHas(Callback::SingleTapOnMap)) {
    delegate->singleTapOnMap(*this, point);
  }
}

// Falls back from the label method to the annotation method. With an annotation but neither method
// nothing happens; the zoom of doubleTapAtPoint is kept for a null annotation.
void KMMapView::doubleTapOnLabelForAnnotation(const AnnotationPtr& annotation, Point point) {
  auto delegate = delegate_.lock();
  if (annotation && delegate && delegateHas(Callback::DoubleTapOnLabelForAnnotation)) {
    delegate->doubleTapOnLabelForAnnotation(annotation, *this);
  } else if (annotation && delegate && delegateHas(Callback::DoubleTapOnAnnotation)) {
    delegate->doubleTapOnAnnotation(annotation, *this);
  } else if (!annotation) {
    doubleTapAtPoint(point);
  }
}

bool KMMapView::gestureRecognizerShouldReceiveTouch(platform::GestureRecognizer&, const platform::Touch& touch) {
  // Touches on a control are refused, so that buttons on the map get their own touches instead of
  // causing map taps. Only the touched view itself is tested, not the views around it.
  return dynamic_cast<platform::Control*>(touch.view().get()) == nullptr;
}

platform::ViewPtr KMMapView::hitTest(Point point, const platform::Event* event) {
  // The callout is asked before the ordinary search, in its own coordinates, so that a touch on it
  // doesn't go to whatever lies beneath. A miss falls through to the usual hit test.
  if (auto callout = currentCallout()) {
    if (auto hit = callout->hitTest(callout->convertPointFromView(point, this), event)) return hit;
  }
  return platform::View::hitTest(point, event);
}

// --- Selection

void KMMapView::selectAnnotation(const AnnotationPtr& annotation, bool animated) {
  map_detail::assertMainThread();
  auto me = self();
  // No annotation: the selection goes.
  if (!annotation) {
    if (currentAnnotation()) deselectAnnotation(currentAnnotation(), animated);
    return;
  }
  // A disabled or already selected annotation changes nothing.
  if (!annotation->isEnabled() || annotation == currentAnnotation()) return;
  // Tracking ends.
  setUserTrackingMode(kUserTrackingModeNone);
  // The earlier selection goes.
  if (currentAnnotation()) deselectAnnotation(currentAnnotation(), false);
  // The new selection.
  pass_.setCurrentAnnotation(annotation);
  // Its callout, when the layer shows one and the annotation has a title.
  const auto layer = annotation->currentLayer();
  if (layer && layer->canShowCallout() && annotation->title()) {
    auto callout = CVCalloutView::platformCalloutView();
    // Recorded before it is presented, so that the map already knows its callout if presenting
    // calls back into it.
    pass_.setCurrentCallout(callout);
    if (platform::hasNewerLook()) callout->setTintColor(tintColor());
    callout->setTitle(annotation->title());
    callout->setSubtitle(annotation->subtitle());
    callout->setCalloutOffset(layer->calloutOffset());
    // An accessory that is a control gets a recognizer reporting to
    // tapOnCalloutAccessoryWithGestureRecognizer; any other view is passed on unchanged and
    // reports no taps.
    auto accessory = [&](const platform::ViewPtr& view) {
      if (auto control = std::dynamic_pointer_cast<platform::Control>(view)) {
        auto tap = std::make_shared<platform::TapGestureRecognizer>();
        tap->addTarget(me, &KMMapView::tapOnCalloutAccessoryWithGestureRecognizer);
        control->addGestureRecognizer(tap);
      }
      return view;
    };
    if (layer->leftCalloutAccessoryView()) callout->setLeftAccessoryView(accessory(layer->leftCalloutAccessoryView()));
    if (layer->rightCalloutAccessoryView())
      callout->setRightAccessoryView(accessory(layer->rightCalloutAccessoryView()));
    // Made at the first callout and reused for later ones; it holds nothing but the weak pointer
    // to the map.
    if (!calloutDelegate_) calloutDelegate_ = std::make_shared<CalloutDelegate>(me);
    callout->setDelegate(calloutDelegate_);
    // An arrow pointing down puts the callout above the annotation.
    callout->setPermittedArrowDirection(kCVCalloutArrowDirectionDown);
    callout->presentCalloutFromRect(layer->bounds(), layer, this->layer(), animated);
  }
  // The annotations placed again.
  correctPositionOfAllAnnotations();
  // The selection and its callout on top; the selection may have been dropped by a delegate meanwhile.
  if (currentCallout() && currentAnnotation() == annotation) currentCallout()->layer()->setZPosition(FLT_MAX);
  // The layer is read again instead of reusing the one from before the placing, because delegate
  // code may have run in between. FLT_MAX puts it in front of layers with any lower z position.
  if (auto l = annotation->currentLayer(); l && currentAnnotation() == annotation) l->setZPosition(FLT_MAX);
  // The delegate hears of the selection.
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::DidSelectAnnotation)) delegate->mapViewDidSelectAnnotation(*this, annotation);
}

// Acts only on the current selection; null or any other annotation is ignored, so callers need not
// check first. An animated call clears the selection now and places the annotations later, while
// an unanimated one places them before clearing it.
void KMMapView::deselectAnnotation(const AnnotationPtr& given, bool animated) {
  map_detail::assertMainThread();
  if (!given || given != currentAnnotation()) return;
  // Held here: the caller may pass the selection itself, which is cleared below.
  const AnnotationPtr annotation = currentAnnotation();
  auto me = self();
  // The callout goes.
  if (auto callout = std::dynamic_pointer_cast<CVCalloutView>(currentCallout()))
    callout->dismissCalloutAnimated(animated);
  // The annotations placed again, after the callout's fade when animated.
  if (animated) {
    // The delayed pass holds the map weakly: a map released within that third of a second is not
    // kept alive for it, and the pass is then skipped.
    std::weak_ptr<KMMapView> weak = me;
    platform::RunLoop::main().performAfter(
        platform::Clock::seconds(kDeselectionPassDelay),
        [weak] {
          if (auto v = weak.lock()) v->correctPositionOfAllAnnotations();
        },
        platform::mediaClock());
  } else {
    correctPositionOfAllAnnotations();
  }
  // The selection is cleared; a pass may have selected anew through the delegate, and only this selection goes.
  if (currentAnnotation() == annotation) {
    setCurrentAnnotation(nullptr, nullptr);
  }
  // The delegate hears of the deselection.
  auto delegate = delegate_.lock();
  if (delegate && delegateHas(Callback::DidDeselectAnnotation))
    delegate->mapViewDidDeselectAnnotation(*this, annotation);
}

// Called through CalloutDelegate when the callout needs the map shifted to fit. It starts an
// animated scroll and returns the scroll's length for the callout to wait. A map not set up yet
// doesn't move, and the delay is 0.
double KMMapView::calloutDelayForRepositionWithSize(platform::Size size) {
  if (!isSetUp()) return 0;
  registerMoveEventByUser(false);
  Point offset = mapScrollView()->contentOffset();
  // Lowering the offset moves the content the other way: from (500, 800) with a size of (30, -20)
  // the offset becomes (470, 820), which shifts the map 30 right and 20 up.
  offset.x -= size.width;
  offset.y -= size.height;
  if (platform::hasNewerLook()) {
    // Shifts the map further down by the height the controller's top bars cover. With a length of
    // 64, the 820 above becomes 756.
    if (auto controller = viewController()) offset.y -= controller->topLayoutGuide()->length();
  }
  mapScrollView()->setContentOffset(offset, true);
  completeMoveEventAfterDelay(kRepositionDuration);
  return kRepositionDuration;
}

void KMMapView::tapOnCalloutAccessoryWithGestureRecognizer(platform::TapGestureRecognizer& recognizer) {
  auto delegate = delegate_.lock();
  if (!delegate || !delegateHas(Callback::TapOnCalloutAccessoryControl)) return;
  // selectAnnotation attaches this recognizer to controls only, so the cast finds the control that
  // was tapped.
  auto control = std::dynamic_pointer_cast<platform::Control>(recognizer.view());
  delegate->tapOnCalloutAccessoryControl(control, currentAnnotation(), *this);
}

// --- Dragging

bool KMMapView::shouldDragAnnotation(const AnnotationPtr& annotation) {
  if (!annotation || annotation->isUserLocationAnnotation() || annotation->isClusterAnnotation()) return false;
  auto delegate = delegate_.lock();
  if (!delegate || !delegateHas(Callback::ShouldDragAnnotation)) return false;
  return delegate->mapViewShouldDragAnnotation(*this, annotation);
}

void KMMapView::endDrag(bool ended) {
  // Taken out of the member first, so that code called from here on already finds no drag under
  // way.
  auto annotation = std::move(draggedAnnotation_);
  draggedAnnotation_.reset();
  if (!annotation) return;
  if (auto layer = annotation->currentLayer()) {
    layer->setDragState(ended ? KMMapLayer::kDragStateEnding : KMMapLayer::kDragStateCanceling, true);
  }
  if (ended) {
    // While dragging only the position changes and the coordinate stays. A finished drag therefore
    // derives the coordinate from the position, and a cancelled one restores the position from the
    // untouched coordinate.
    annotation->setCoordinate(pixelToCoordinate(annotation->position()));
  } else {
    annotation->setPosition(coordinateToPixel(annotation->coordinate()));
  }
  // The layer was raised to FLT_MAX when the drag began; this pass puts it back among the others.
  correctOrderingOfAllAnnotations();
}

// Runs a drag over several calls: Began picks the annotation up, Changed moves it, and Ended or
// Cancelled hands over to endDrag. A press that starts no drag is reported to the delegate once,
// at Began.
void KMMapView::handleLongPress(platform::LongPressGestureRecognizer& recognizer) {
  map_detail::assertMainThread();
  using State = platform::GestureRecognizerState;
  auto me = self();
  const State state = recognizer.state();
  // An ended or cancelled press always ends the drag under way, whatever the
  // delegate answers now and whether the annotation still has its layer.
  if (draggedAnnotation_ && (state == State::Ended || state == State::Cancelled)) {
    endDrag(state == State::Ended);
    return;
  }
  // Nothing to do unless the delegate hears long presses or drags.
  if (!delegateHas(Callback::LongPressOnMap) && !delegateHas(Callback::LongPressOnAnnotation) &&
      !delegateHas(Callback::ShouldDragAnnotation))
    return;
  const Point p = recognizer.locationInView(this);
  // The layer pressed: the dragged one, or the one hit (a selection pressed is deselected).
  platform::LayerPtr hit;
  if (draggedAnnotation_) {
    // During a drag the dragged layer stands in for a hit test, so passing over other markers
    // doesn't switch the drag to them.
    hit = draggedAnnotation_->currentLayer();
  } else if (overlayView()) {
    hit = overlayView()->overlayHitTest(overlayView()->convertPointFromView(p, this));
    if (currentAnnotation() && hit && hit == currentAnnotation()->currentLayer())
      deselectAnnotation(currentAnnotation(), false);
  }
  auto layer = std::dynamic_pointer_cast<KMMapLayer>(hit);
  // A draggable annotation: the drag starts, follows the finger, or waits.
  if (layer && shouldDragAnnotation(layer->annotation())) {
    if (!draggedAnnotation_ && state == State::Began) {
      draggedAnnotation_ = layer->annotation();
      // The grabbed point in the layer's own coordinates. It is measured before the drag state
      // changes, because KMMarker then scales itself and the conversion would give other numbers.
      dragOffset_ = layer->convertPointFromLayer(p, this->layer().get());
      layer->setDragState(KMMapLayer::kDragStateStarting, true);
      layer->setZPosition(FLT_MAX);
      return;
    }
    // Movement waits for the dragging state, which a KMMarker reports only once its growing
    // animation has finished.
    if (draggedAnnotation_ && state == State::Changed && layer->dragState() == KMMapLayer::kDragStateDragging) {
      const platform::Rect b = layer->bounds();
      platform::Transaction::begin();
      // Without this the layer could animate each new position and trail behind the finger.
      platform::Transaction::setDisableActions(true);
      // Keeps the grabbed point under the finger. With bounds of 40 by 60 grabbed at (10, 50) and
      // the finger at (200, 300), the position is (200 + 20 - 10, 300 + 30 - 50), which is (210,
      // 280).
      draggedAnnotation_->setPosition(
          {p.x + (b.width() * 0.5 - dragOffset_.x), p.y + (b.height() * 0.5 - dragOffset_.y)});
      platform::Transaction::commit();
      return;
    }
    // A drag whose layer isn't ready to move yet swallows the event, so it isn't taken for a plain
    // long press.
    if (draggedAnnotation_) return;
  }
  // Otherwise, as the press begins, the delegate hears of it on the annotation or on the map.
  if (state != State::Began) return;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  // A press on an annotation goes to the map method when the delegate lacks the annotation one.
  if (layer && delegateHas(Callback::LongPressOnAnnotation)) {
    delegate->longPressOnAnnotation(layer->annotation(), *this);
  } else if (delegateHas(Callback::LongPressOnMap)) {
    delegate->longPressOnMap(*this, p);
  }
}

// --- Snapshots

platform::ImagePtr KMMapView::takeSnapshotAndIncludeOverlay(bool include) {
  if (overlayView()) overlayView()->setHidden(!include);
  const platform::Size size = bounds().size;
  platform::ImagePtr image;
  // An empty view gives a null image, and no context is opened for it.
  if (size.width > 0 && size.height > 0) {
    auto context =
        platform::GraphicsContext::beginImageContext(size, isOpaque(), platform::Screen::mainScreen().scale());
    std::vector<std::shared_ptr<KMMapTiledLayerView>> tiled = tiledLayerViews();
    // The tiled views draw with their snapshot renderer just for this rendering and must be
    // switched back afterwards. The list is held in a local so that both loops reach the same
    // views.
    for (const auto& v : tiled) v->setUseSnapshotRenderer(true);
    if (context) layer()->renderInContext(*context);
    for (const auto& v : tiled) v->setUseSnapshotRenderer(false);
    // The image has to be taken before the context ends, since it is read from the current one.
    image = platform::GraphicsContext::imageFromCurrentImageContext();
    platform::GraphicsContext::endImageContext();
  }
  if (overlayView()) overlayView()->setHidden(false);
  return image;
}
