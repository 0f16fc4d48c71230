#include "map/KMMapView.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "map/KMAttributionViewController.h"
#include "map/KMKartmapSource.h"
#include "map/KMLoadingTileView.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMQuadTree.h"
#include "map/KMTileCache.h"
#include "map/KMUserLocation.h"
#include "map/internal/KMMapViewDrawingState.h"
#include "platform/core/ClassRegistry.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/GeometryValue.h"
#include "platform/ui/views/LayoutConstraint.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ViewController.h"

using platform::Coordinate;
using platform::Point;
using platform::Rect;
using platform::Size;
using Callback = KMMapViewDelegate::Callback;

namespace {

constexpr double kMercatorLatitudeLimit = 85.0511287798;

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(KMMercatorPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(Coordinate c) { return std::isfinite(c.latitude) && std::isfinite(c.longitude); }

bool isWholeWorld(const KMLatLonBox& box) {
  return box.southWest.latitude == -90 && box.southWest.longitude == -180 && box.northEast.latitude == 90 &&
         box.northEast.longitude == 180;
}

// The iOS 7 look and the iOS 6 background (the platform's Foundation version).
bool newerLook() { return std::floor(platform::foundationVersionNumber()) > 993; }
bool iOS6OrLater() { return std::floor(platform::foundationVersionNumber()) > 890.1; }

// Does a constraint of the view's (first or second item) name this item?
bool constraintsName(const platform::View& view, const platform::Object* item) {
  for (const auto& c : view.constraints()) {
    if (c->firstItem().get() == item || c->secondItem().get() == item) return true;
  }
  return false;
}

}  // namespace

// --- Event bursts

// One kind of event (moves or zooms): whether a burst is open, and what its
// end reports (read when it began, as its beginning reports them).
struct KMMapView::EventBurst {
  explicit EventBurst(bool zooms) : zoom(zooms) {}
  const bool zoom;
  std::mutex lock;
  bool open = false;
  bool byUser = false;
  bool hasAfter = false;
  std::weak_ptr<KMMapViewDelegate> delegate;
  platform::TimerPtr delayedEnd;
};

platform::ClassInfo& KMMapView::staticClassInfo() {
  static platform::ClassInfo info("KMMapView", &platform::View::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMMapView);

KMMapView::KMMapView(const Rect& frame)
    : platform::View(frame),
      tileSourcesContainer_(std::make_shared<KMTileSourcesContainer>()),
      needsDeferredSetUp_(true),
      drawingState_(std::make_shared<KMMapViewDrawingState>()) {}

std::shared_ptr<KMMapView> KMMapView::create(const Rect& frame, const KMTileSourcePtr& tileSource, Coordinate center,
                                             float zoom, float maxZoom, float minZoom,
                                             const platform::ImagePtr& backgroundImage) {
  if (!tileSource) return nullptr;
  auto view = std::make_shared<KMMapView>(frame);
  view->needsDeferredSetUp_ = false;
  view->performInitialization(tileSource, center, zoom, maxZoom, minZoom, backgroundImage);
  return view;
}

std::shared_ptr<KMMapView> KMMapView::create(const Rect& frame, const KMTileSourcePtr& tileSource) {
  return create(frame, tileSource, kDefaultCenter, kDefaultZoom, kDefaultMaxZoom, kDefaultMinZoom, nullptr);
}

std::shared_ptr<KMMapView> KMMapView::create(const Rect& frame) { return create(frame, KMKartmapSource::create()); }

KMMapView::~KMMapView() {
  for (auto* burst : {moveEvents_.get(), zoomEvents_.get()}) {
    if (burst && burst->delayedEnd) burst->delayedEnd->invalidate();
  }
  if (delayedAnnotationPass_) delayedAnnotationPass_->invalidate();
  if (tileSourcesContainer_) tileSourcesContainer_->cancelAllDownloads();
}

std::shared_ptr<KMMapView> KMMapView::self() { return std::static_pointer_cast<KMMapView>(shared_from_this()); }

KMMercatorRect KMMapView::planetBounds() const {
  const auto& p = projection_ ? projection_ : KMProjection::webMercatorProjection();
  return p->planetBounds();
}

// --- Set-up

void KMMapView::performInitialization(const KMTileSourcePtr& tileSource, Coordinate center, float zoom, float maxZoom,
                                      float minZoom, const platform::ImagePtr& backgroundImage) {
  needsDeferredSetUp_ = false;
  // 1
  constrainMovement_ = constrainMovementByUser_ = bouncingEnabled_ = zoomingInPivotsAroundCenter_ = false;
  draggingEnabled_ = true;
  // 2
  setBackgroundColor(iOS6OrLater() ? platform::Color{0.97f, 0.952f, 0.912f, 1} : platform::Color::withWhite(0.5f, 1));
  setClipsToBounds(true);
  // 3
  tileSourcesContainer_ = std::make_shared<KMTileSourcesContainer>();
  tiledLayersSuperview_.reset();
  projection_.reset();
  mercatorToTileProjection_.reset();
  mapScrollView_.reset();
  overlayView_.reset();
  // 4
  screenScale_ = static_cast<float>(platform::Screen::mainScreen().scale());
  adjustTilesForRetinaDisplay_ = false;
  drawingState_->missingTilesDepth.store(1);
  drawingState_->debugTiles.store(false);
  orderMarkersByYPosition_ = true;
  orderClusterMarkersAboveOthers_ = true;
  // 5
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    annotations_.clear();
    visibleAnnotations_.clear();
    quadTree_ = std::make_shared<KMQuadTree>(self());
  }
  clusteringEnabled_ = false;
  positionClusterMarkersAtTheGravityCenter_ = true;
  clusterMarkerSize_ = {100, 100};
  clusterAreaSize_ = {150, 150};
  // 6
  moveEvents_ = std::make_unique<EventBurst>(false);
  zoomEvents_ = std::make_unique<EventBurst>(true);
  // 7
  drawingState_->setTileCache(KMTileCache::create());
  updateDrawingState();
  // 8
  if (backgroundImage) {
    setBackgroundImage(backgroundImage);
  } else {
    setBackgroundView(nullptr);
  }
  // 9
  const std::vector<KMTileSourcePtr> sources =
      earlyTileSources_.empty() ? std::vector<KMTileSourcePtr>{tileSource} : earlyTileSources_;
  for (const auto& s : sources) {
    if (!s) continue;
    minZoom = std::max(minZoom, s->minZoom());
    maxZoom = std::min(maxZoom, s->maxZoom());
  }
  setTileSourcesMinZoom(minZoom);
  setTileSourcesMaxZoom(maxZoom);
  setTileSourcesZoom(zoom);
  // 10
  if (!earlyTileSources_.empty()) {
    auto early = std::move(earlyTileSources_);
    earlyTileSources_.clear();
    setTileSources(early);
  } else {
    setTileSource(tileSource);
  }
  // 11
  setCenterCoordinate(center, false);
  setDecelerationMode(kDecelerationFast);
  setShowLogoBug(true);
  // 12
  if (newerLook()) {
    auto image = resourceImageNamed("Compass.png");
    const Size size = image ? image->size() : Size{};
    compassButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
    compassButton_->setImage(image, platform::kControlStateNormal);
    compassButton_->setFrame({0, 0, size.width, size.height});
    compassButton_->setAlpha(0);
    compassButton_->addTarget(self(), &KMMapView::tappedHeadingCompass, platform::kControlEventTouchUpInside);
    compassContainer_ =
        std::make_shared<platform::View>(Rect(bounds().width() - size.width - 5, 5, size.width, size.height));
    compassContainer_->setTranslatesAutoresizingMaskIntoConstraints(false);
    compassContainer_->addSubview(compassButton_);
    addSubview(compassContainer_);
  }
  // 13
  setDisplayHeadingCalibration(true);
  // 14
  std::weak_ptr<KMMapView> weak = self();
  auto& center_ = platform::NotificationCenter::defaultCenter();
  notificationTokens_.clear();
  notificationTokens_.push_back(
      center_.addObserver(std::string(platform::kApplicationDidReceiveMemoryWarningNotification), {},
                          [weak](const platform::Notification&) {
                            if (auto v = weak.lock()) v->handleMemoryWarningNotification();
                          }));
  notificationTokens_.push_back(
      center_.addObserver(std::string(platform::kApplicationWillChangeStatusBarOrientationNotification), {},
                          [weak](const platform::Notification&) {
                            if (auto v = weak.lock()) v->handleWillChangeOrientationNotification();
                          }));
  notificationTokens_.push_back(
      center_.addObserver(std::string(platform::kApplicationDidChangeStatusBarOrientationNotification), {},
                          [weak](const platform::Notification&) {
                            if (auto v = weak.lock()) v->handleDidChangeOrientationNotification();
                          }));
  // 15
  setNeedsUpdateConstraints();
}

void KMMapView::createMapView() {
  // 1
  tileSourcesContainer_->cancelAllDownloads();
  if (overlayView_) overlayView_->removeFromSuperview();
  overlayView_.reset();
  if (tiledLayersSuperview_) {
    for (const auto& v : std::vector<platform::ViewPtr>(tiledLayersSuperview_->subviews())) {
      v->layer()->setContents(nullptr);
      v->removeFromSuperview();
    }
    tiledLayersSuperview_->removeFromSuperview();
    tiledLayersSuperview_.reset();
  }
  contentOffsetToken_.remove();
  if (mapScrollView_) {
    mapScrollView_->setDelegate(std::weak_ptr<platform::ScrollViewDelegate>());
    mapScrollView_->setMapScrollViewDelegate(std::weak_ptr<KMMapScrollViewDelegate>());
    mapScrollView_->removeFromSuperview();
    mapScrollView_.reset();
  }
  mapScrollViewIsZooming_ = false;
  pendingAnimation_ = PendingAnimation::None;

  // 2
  auto me = self();
  const double side = tileSourcesContainer_->tileSideLength();
  const Rect b = bounds();
  mapScrollView_ = std::make_shared<KMMapScrollView>(Rect(0, 0, b.width(), b.height()));
  mapScrollView_->setDelegate(std::static_pointer_cast<platform::ScrollViewDelegate>(me));
  mapScrollView_->setOpaque(false);
  mapScrollView_->setBackgroundColor(platform::Color::clear());
  mapScrollView_->setShowsHorizontalScrollIndicator(false);
  mapScrollView_->setShowsVerticalScrollIndicator(false);
  mapScrollView_->setScrollsToTop(false);
  mapScrollView_->setScrollEnabled(draggingEnabled_);
  mapScrollView_->setBounces(bouncingEnabled_);
  mapScrollView_->setBouncesZoom(bouncingEnabled_);
  mapScrollView_->setContentSize({side, side});
  mapScrollView_->setMinimumZoomScale(std::exp2(double(minZoom_)));
  mapScrollView_->setMaximumZoomScale(std::exp2(double(maxZoom_)));
  mapScrollView_->setContentOffset({0, 0});
  mapScrollView_->setClipsToBounds(false);
  mapScrollView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);

  // 3
  tiledLayersSuperview_ = std::make_shared<platform::View>(Rect(0, 0, side, side));
  tiledLayersSuperview_->setUserInteractionEnabled(false);
  for (const auto& source : tileSourcesContainer_->tileSources())
    tiledLayersSuperview_->addSubview(makeTiledLayerView(source));
  mapScrollView_->addSubview(tiledLayersSuperview_);

  // 4
  lastZoom_ = zoom_;
  lastContentOffset_ = mapScrollView_->contentOffset();
  lastContentSize_ = mapScrollView_->contentSize();
  accumulatedDelta_ = {0, 0};

  // 5
  std::weak_ptr<KMMapView> weak = me;
  contentOffsetToken_ =
      mapScrollView_->observers().observe("contentOffset", [weak](const platform::PropertyChange& change) {
        auto v = weak.lock();
        if (!v) return;
        v->contentOffsetChanged(platform::pointValue(change.oldValue), platform::pointValue(change.newValue));
      });
  mapScrollView_->setMapScrollViewDelegate(std::static_pointer_cast<KMMapScrollViewDelegate>(me));
  mapScrollView_->setZoomScale(std::exp2(double(zoom_)));
  // A zoom the scroll view ends by itself only when animated.
  completeZoomEventAfterDelay(0);
  setDecelerationMode(decelerationMode_);
  syncCameraWithScrollView();

  // 6
  if (backgroundView_ && backgroundView_->superview().get() == this) {
    insertSubviewAbove(mapScrollView_, backgroundView_);
  } else {
    insertSubview(mapScrollView_, 0);
  }

  // 7
  overlayView_ = std::make_shared<KMMapOverlayView>(Rect(0, 0, b.width(), b.height()));
  overlayView_->setUserInteractionEnabled(false);
  overlayView_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  insertSubviewAbove(overlayView_, mapScrollView_);

  // 8
  for (const auto& r : gestureRecognizers_) removeGestureRecognizer(r);
  gestureRecognizers_.clear();
  auto delegate = std::static_pointer_cast<platform::GestureRecognizerDelegate>(me);
  auto doubleTap = std::make_shared<platform::TapGestureRecognizer>();
  doubleTap->setNumberOfTouchesRequired(1);
  doubleTap->setNumberOfTapsRequired(2);
  doubleTap->addTarget(me, &KMMapView::handleDoubleTap);
  auto singleTap = std::make_shared<platform::TapGestureRecognizer>();
  singleTap->setNumberOfTouchesRequired(1);
  singleTap->requireGestureRecognizerToFail(doubleTap);
  singleTap->addTarget(me, &KMMapView::handleSingleTap);
  auto longPress = std::make_shared<platform::LongPressGestureRecognizer>();
  longPress->setMinimumPressDuration(0.25);
  longPress->setAllowableMovement(FLT_MAX);
  longPress->addTarget(me, &KMMapView::handleLongPress);
  auto twoFingerTap = std::make_shared<platform::TapGestureRecognizer>();
  twoFingerTap->setNumberOfTouchesRequired(2);
  twoFingerTap->addTarget(me, &KMMapView::handleTwoFingerSingleTap);
  gestureRecognizers_ = {doubleTap, singleTap, longPress, twoFingerTap};
  for (const auto& r : gestureRecognizers_) {
    r->setDelegate(delegate);
    addGestureRecognizer(r);
  }

  // 9
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    visibleAnnotations_.clear();
  }
  correctPositionOfAllAnnotations();
}

std::shared_ptr<KMMapTiledLayerView> KMMapView::makeTiledLayerView(const KMTileSourcePtr& source) {
  const double side = tileSourcesContainer_->tileSideLength();
  auto view = std::make_shared<KMMapTiledLayerView>(Rect(0, 0, side, side), self(), source);
  view->tiledLayer()->setTileSize({side, side});
  return view;
}

std::vector<std::shared_ptr<KMMapTiledLayerView>> KMMapView::tiledLayerViews() const {
  std::vector<std::shared_ptr<KMMapTiledLayerView>> views;
  if (!tiledLayersSuperview_) return views;
  for (const auto& v : tiledLayersSuperview_->subviews())
    if (auto t = std::dynamic_pointer_cast<KMMapTiledLayerView>(v)) views.push_back(t);
  return views;
}

std::vector<std::shared_ptr<platform::GestureRecognizer>> KMMapView::mapGestureRecognizers() const {
  return gestureRecognizers_;
}

void KMMapView::updateDrawingState() {
  drawingState_->adjustTilesForRetinaDisplay.store(adjustTilesForRetinaDisplay_);
  drawingState_->screenScale.store(screenScale_);
  drawingState_->adjustedZoomForRetinaDisplay.store(adjustedZoomForRetinaDisplay());
}

void KMMapView::syncCameraWithScrollView() {
  if (!mapScrollView_) return;
  const double width = mapScrollView_->contentSize().width;
  const double planetWidth = planetBounds().size.width;
  if (width > 0 && planetWidth > 0) metersPerPixel_ = planetWidth / width;
  const double scale = mapScrollView_->zoomScale();
  if (scale > 0) zoom_ = std::max(std::min(static_cast<float>(std::log2(scale)), maxZoom_), minZoom_);
  updateDrawingState();
}

// --- Delegate and bursts

void KMMapView::setDelegate(const std::weak_ptr<KMMapViewDelegate>& delegate) {
  auto next = delegate.lock();
  if (next == delegate_.lock() && !delegate_.owner_before(delegate) && !delegate.owner_before(delegate_)) return;
  delegate_ = delegate;
  for (size_t i = 0; i < KMMapViewDelegate::kCallbackCount; ++i)
    delegateHas_[i] = next && next->implements(static_cast<Callback>(i));
}

void KMMapView::register_(EventBurst& burst, bool byUser) {
  std::lock_guard<std::mutex> g(burst.lock);
  if (burst.open) return;  // a later step of the same burst
  burst.open = true;
  burst.byUser = byUser;
  burst.delegate = delegate_;
  burst.hasAfter = delegateHas(burst.zoom ? Callback::AfterMapZoom : Callback::AfterMapMove);
  if (!delegateHas(burst.zoom ? Callback::BeforeMapZoom : Callback::BeforeMapMove)) return;
  std::weak_ptr<KMMapView> weakView = std::static_pointer_cast<KMMapView>(shared_from_this());
  std::weak_ptr<KMMapViewDelegate> weakDelegate = delegate_;
  const bool zoom = burst.zoom;
  platform::DispatchQueue::main()->async([weakView, weakDelegate, zoom, byUser] {
    auto v = weakView.lock();
    auto d = weakDelegate.lock();
    if (!v || !d) return;
    if (zoom) {
      d->beforeMapZoom(*v, byUser);
    } else {
      d->beforeMapMove(*v, byUser);
    }
  });
}

void KMMapView::complete(EventBurst& burst, double seconds) {
  if (seconds > 0) {
    // Ends later, whatever joins the burst meanwhile.
    std::weak_ptr<KMMapView> weak = std::static_pointer_cast<KMMapView>(shared_from_this());
    EventBurst* which = &burst;
    std::lock_guard<std::mutex> g(burst.lock);
    if (burst.delayedEnd) burst.delayedEnd->invalidate();
    burst.delayedEnd = platform::RunLoop::main().performAfter(
        platform::Clock::seconds(seconds),
        [weak, which] {
          if (auto v = weak.lock()) v->complete(*which, 0);
        },
        platform::mediaClock());
    return;
  }
  std::lock_guard<std::mutex> g(burst.lock);
  if (!burst.open) return;
  burst.open = false;
  if (!burst.hasAfter) return;
  // Posted behind the burst's beginning, and before any later burst's.
  std::weak_ptr<KMMapView> weakView = std::static_pointer_cast<KMMapView>(shared_from_this());
  std::weak_ptr<KMMapViewDelegate> weakDelegate = burst.delegate;
  const bool zoom = burst.zoom, byUser = burst.byUser;
  platform::DispatchQueue::main()->async([weakView, weakDelegate, zoom, byUser] {
    auto v = weakView.lock();
    auto d = weakDelegate.lock();
    if (!v || !d) return;
    if (zoom) {
      d->afterMapZoom(*v, byUser);
    } else {
      d->afterMapMove(*v, byUser);
    }
  });
}

void KMMapView::registerMoveEventByUser(bool byUser) {
  if (moveEvents_) register_(*moveEvents_, byUser);
}
void KMMapView::completeMoveEventAfterDelay(double seconds) {
  if (moveEvents_) complete(*moveEvents_, seconds);
}
void KMMapView::registerZoomEventByUser(bool byUser) {
  if (zoomEvents_) register_(*zoomEvents_, byUser);
}
void KMMapView::completeZoomEventAfterDelay(double seconds) {
  if (zoomEvents_) complete(*zoomEvents_, seconds);
}

void KMMapView::finishPendingAnimation() {
  // The scroll view stops a running animation at the next change without
  // telling its delegate: the burst it belongs to ends here.
  const PendingAnimation pending = pendingAnimation_;
  pendingAnimation_ = PendingAnimation::None;
  if (pending == PendingAnimation::Move) completeMoveEventAfterDelay(0);
  if (pending == PendingAnimation::Zoom) {
    mapScrollViewIsZooming_ = false;
    completeMoveEventAfterDelay(0);
    completeZoomEventAfterDelay(0);
  }
}

// --- Camera

Coordinate KMMapView::centerCoordinate() const { return projectedPointToCoordinate(centerProjectedPoint()); }

void KMMapView::setCenterCoordinate(Coordinate center, bool animated) {
  if (!finite(center)) return;
  setCenterProjectedPoint(coordinateToProjectedPoint(center), animated);
}

KMMercatorPoint KMMapView::centerProjectedPoint() const {
  if (!mapScrollView_) return {};
  const KMMercatorRect planet = planetBounds();
  const Point offset = mapScrollView_->contentOffset();
  const Size size = mapScrollView_->contentSize();
  const Rect b = mapScrollView_->bounds();
  return {(offset.x + b.width() / 2) * metersPerPixel_ - std::fabs(planet.origin.x),
          (size.height - (offset.y + b.height() / 2)) * metersPerPixel_ - std::fabs(planet.origin.y)};
}

void KMMapView::setCenterProjectedPoint(KMMercatorPoint point, bool animated) {
  if (!mapScrollView_ || !finite(point)) return;
  // A centre within a thousandth of a pixel of the current one is the current
  // one: a coordinate converted there and back differs only by round-off.
  const KMMercatorPoint current = centerProjectedPoint();
  const double roundOff = 1e-3 * metersPerPixel_;
  if (KMMercatorPointEqualToPoint(point, current) ||
      (std::fabs(point.x - current.x) <= roundOff && std::fabs(point.y - current.y) <= roundOff))
    return;
  finishPendingAnimation();
  registerMoveEventByUser(false);
  const KMMercatorRect planet = planetBounds();
  const Size size = mapScrollView_->contentSize();
  const Rect b = mapScrollView_->bounds();
  const Point offset{(point.x + std::fabs(planet.origin.x)) / metersPerPixel_ - b.width() / 2,
                     size.height - ((point.y + std::fabs(planet.origin.y)) / metersPerPixel_ + b.height() / 2)};
  mapScrollView_->setContentOffset(offset, animated);
  if (animated && mapScrollView_->didStartOffsetAnimation()) {
    pendingAnimation_ = PendingAnimation::Move;
  } else {
    completeMoveEventAfterDelay(0);
  }
  correctPositionOfAllAnnotations();
}

void KMMapView::moveBy(Size delta) {
  if (!mapScrollView_ || !std::isfinite(delta.width) || !std::isfinite(delta.height)) return;
  finishPendingAnimation();
  registerMoveEventByUser(false);
  const Point offset = mapScrollView_->contentOffset();
  mapScrollView_->setContentOffset({offset.x + delta.width, offset.y + delta.height});
  completeMoveEventAfterDelay(0);
}

KMMercatorRect KMMapView::projectedBounds() const {
  if (!mapScrollView_) return {};
  const KMMercatorRect planet = planetBounds();
  const Point offset = mapScrollView_->contentOffset();
  const Size size = mapScrollView_->contentSize();
  const Rect b = mapScrollView_->bounds();
  return {{offset.x * metersPerPixel_ - std::fabs(planet.origin.x),
           (size.height - (offset.y + b.height())) * metersPerPixel_ - std::fabs(planet.origin.y)},
          {b.width() * metersPerPixel_, b.height() * metersPerPixel_}};
}

void KMMapView::setProjectedBounds(KMMercatorRect rect, bool animated) {
  if (!mapScrollView_ || !finite(rect.origin) || !std::isfinite(rect.size.width) || !std::isfinite(rect.size.height) ||
      rect.size.width <= 0 || rect.size.height <= 0)
    return;
  if (constrainMovement_) rect = fitProjectedRect(rect, constrainingProjectedBounds_);
  const KMMercatorRect planet = planetBounds();
  const double mpp = metersPerPixel_;
  const auto zs = static_cast<float>(mapScrollView_->zoomScale());
  const Rect target((rect.origin.x + std::fabs(planet.origin.x)) / mpp / zs,
                    (planet.size.height - (rect.origin.y + std::fabs(planet.origin.y)) - rect.size.height) / mpp / zs,
                    rect.size.width / mpp / zs, rect.size.height / mpp / zs);
  finishPendingAnimation();
  mapScrollView_->zoomToRect(target, animated);
  if (animated) {
    pendingAnimation_ = PendingAnimation::Zoom;
  } else {
    completeMoveEventAfterDelay(0);
    completeZoomEventAfterDelay(0);
  }
}

void KMMapView::setZoom(float zoom) {
  if (!std::isfinite(zoom) || zoom == zoom_) return;
  finishPendingAnimation();
  registerZoomEventByUser(false);
  zoom_ = std::max(std::min(zoom, maxZoom_), minZoom_);
  updateDrawingState();
  if (mapScrollView_) mapScrollView_->setZoomScale(std::exp2(double(zoom_)));
  completeZoomEventAfterDelay(0);
}

void KMMapView::setZoom(float zoom, bool animated) { setZoom(zoom, centerCoordinate(), animated); }

void KMMapView::setZoom(float zoom, Coordinate center, bool animated) {
  if (!std::isfinite(zoom) || !finite(center)) return;
  auto steps = [this, zoom, center] {
    setZoom(zoom);
    setCenterCoordinate(center, false);
    setUserTrackingMode(0);
  };
  if (!animated) {
    steps();
    return;
  }
  platform::View::animateWithDuration(0.3, 0, platform::kViewAnimationOptionBeginFromCurrentState, steps);
}

void KMMapView::setMinZoom(float zoom) {
  if (std::isnan(zoom)) return;
  // The floor: one tile fills the longer side. Without a source the tile
  // side is 0 and there is no floor yet (the first source sets it).
  const double side = tileSourcesContainer_ ? tileSourcesContainer_->tileSideLength() : 0;
  float floorZoom = 0;
  if (side > 0) {
    const Rect b = bounds();
    const double longer = std::max(b.width(), b.height());
    if (longer > 0) floorZoom = static_cast<float>(std::log2(longer / side));
  }
  minZoom_ = std::max(std::max(floorZoom, zoom), 0.0f);
  if (!std::isfinite(minZoom_)) minZoom_ = 0;
  if (mapScrollView_) mapScrollView_->setMinimumZoomScale(std::exp2(double(minZoom_)));
}

void KMMapView::setMaxZoom(float zoom) {
  if (std::isnan(zoom)) return;
  maxZoom_ = std::min(std::max(zoom, 0.0f), 255.0f);
  if (mapScrollView_) mapScrollView_->setMaximumZoomScale(std::exp2(double(maxZoom_)));
}

bool KMMapView::shouldZoomToTargetZoom(float targetZoom, float factor) const {
  (void)targetZoom;
  return (zoom_ > minZoom_ && zoom_ < maxZoom_) || (zoom_ == maxZoom_ && factor < 1) ||
         (zoom_ == minZoom_ && factor > 1);
}

void KMMapView::zoomByFactor(float factor, Point pivot, bool animated) {
  if (!mapScrollView_ || !std::isfinite(factor) || !(factor > 0) || !finite(pivot)) return;
  if (!tileSourceBoundsContainScreenPoint(pivot)) return;
  float target = zoom_ + std::log2(factor);
  if (target == zoom_) return;
  if (target > maxZoom_) {
    target = maxZoom_;
    factor = std::exp2(maxZoom_ - zoom_);
  } else if (target < minZoom_) {
    target = minZoom_;
    factor = 1 / std::exp2(zoom_ - minZoom_);
  }
  if (shouldZoomToTargetZoom(target, factor)) {
    const double zs = mapScrollView_->zoomScale();
    const Point offset = mapScrollView_->contentOffset();
    const Rect b = mapScrollView_->bounds();
    const double w = b.width(), h = b.height();
    const Rect rect((pivot.x + offset.x - (w / factor) * (pivot.x / w)) / zs,
                    (pivot.y + offset.y - (h / factor) * (pivot.y / h)) / zs, w / factor / zs, h / factor / zs);
    finishPendingAnimation();
    mapScrollView_->zoomToRect(rect, animated);
    if (animated) {
      pendingAnimation_ = PendingAnimation::Zoom;
    } else {
      // The scroll view reports no end of a zoom that is not animated.
      completeMoveEventAfterDelay(0);
      completeZoomEventAfterDelay(0);
    }
  } else if (zoom_ > maxZoom_) {
    setZoom(maxZoom_);
  } else if (zoom_ < minZoom_) {
    setZoom(minZoom_);
  }
}

float KMMapView::nextNativeZoomFactor() const { return std::exp2(std::min(std::floor(zoom_ + 1), maxZoom_) - zoom_); }

float KMMapView::previousNativeZoomFactor() const {
  return std::exp2(std::max(std::floor(zoom_ - 1), minZoom_) - zoom_);
}

void KMMapView::zoomInToNextNativeZoomAt(Point pivot, bool animated) {
  // Tracking is kept while the pivot is the user's location.
  if (userTrackingMode_ != 0) {
    const bool atUser = userLocation_ && userLocation_->location() &&
                        pivot == coordinateToPixel(userLocation_->location()->coordinate());
    if (!atUser) setUserTrackingMode(0);
  }
  float factor = std::exp2(std::min(std::ceil(zoom_) + 1, maxZoom_) - zoom_);
  if (factor > 2.25f) factor = std::exp2(std::min(std::ceil(zoom_), maxZoom_) - zoom_);
  zoomByFactor(factor, pivot, animated);
}

void KMMapView::zoomOutToNextNativeZoomAt(Point pivot, bool animated) {
  float factor = std::exp2(std::max(std::floor(zoom_), minZoom_) - zoom_);
  if (factor > 0.75f) factor = std::exp2(std::max(std::floor(zoom_) - 1, minZoom_) - zoom_);
  zoomByFactor(factor, pivot, animated);
}

void KMMapView::zoomWithLatitudeLongitudeBoundsSouthWest(Coordinate southWest, Coordinate northEast, bool animated) {
  if (!finite(southWest) || !finite(northEast)) return;
  KMMercatorRect rect;
  if (southWest == northEast) {
    const KMMercatorPoint p = coordinateToProjectedPoint(southWest);
    const Rect b = bounds();
    rect = KMMercatorRectMake(p.x - b.width(), p.y - b.height(), 2 * b.width(), 2 * b.height());
  } else {
    rect = projectedRectFromLatitudeLongitudeBounds({southWest, northEast});
  }
  setProjectedBounds(rect, animated);
}

void KMMapView::setMetersPerPixel(double metersPerPixel, bool animated) {
  if (!std::isfinite(metersPerPixel) || !(metersPerPixel > 0)) return;
  const Rect b = bounds();
  zoomByFactor(static_cast<float>(metersPerPixel_ / metersPerPixel), {b.width() / 2, b.height() / 2}, animated);
}

double KMMapView::scaledMetersPerPixel() const { return metersPerPixel_ / screenScale_; }

double KMMapView::scaleDenominator() const {
  const bool phone = platform::Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Phone;
  const double millimetresPerPoint = screenScale_ > 1 ? (phone ? 0.1558 : 0.19242) : (phone ? 0.1558282 : 0.1924);
  return metersPerPixel_ * 1000 / millimetresPerPoint;
}

// --- Tile sources

KMTileSourcePtr KMMapView::tileSource() const {
  auto sources = tileSources();
  return sources.empty() ? nullptr : sources.front();
}

std::vector<KMTileSourcePtr> KMMapView::tileSources() const {
  if (!moveEvents_) return earlyTileSources_;
  return tileSourcesContainer_->tileSources();
}

void KMMapView::setTileSource(const KMTileSourcePtr& source) {
  if (!source) return;
  if (!moveEvents_) {
    earlyTileSources_ = {source};
    return;
  }
  tileSourcesContainer_->removeAllTileSources();
  addTileSource(source);
}

void KMMapView::followContainer() {
  projection_ = tileSourcesContainer_->projection();
  mercatorToTileProjection_ = tileSourcesContainer_->mercatorToTileProjection();
  setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(tileSourcesContainer_->latitudeLongitudeBoundingBox());
  setTileSourcesMinZoom(tileSourcesContainer_->minZoom());
  setTileSourcesMaxZoom(tileSourcesContainer_->maxZoom());
  // The current zoom, held to the new limits.
  const float held = std::max(std::min(zoom_, maxZoom_), minZoom_);
  if (held != zoom_) setZoom(held);
}

void KMMapView::setTileSources(const std::vector<KMTileSourcePtr>& sources) {
  if (!moveEvents_) {
    earlyTileSources_ = sources;
    return;
  }
  const KMMercatorPoint center = centerProjectedPoint();
  if (!tileSourcesContainer_->setTileSources(sources)) return;
  followContainer();
  createMapView();
  setCenterProjectedPoint(center, false);
}

void KMMapView::addTileSource(const KMTileSourcePtr& source) {
  addTileSource(source, std::numeric_limits<size_t>::max());
}

void KMMapView::addTileSource(const KMTileSourcePtr& source, size_t index) {
  if (!moveEvents_) {
    if (!source) return;
    earlyTileSources_.insert(
        earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(std::min(index, earlyTileSources_.size())), source);
    return;
  }
  if (!source) return;
  const auto current = tileSourcesContainer_->tileSources();
  if (std::find(current.begin(), current.end(), source) != current.end()) return;
  const KMMercatorPoint center = centerProjectedPoint();
  if (!tileSourcesContainer_->addTileSource(source, index)) return;
  followContainer();
  const size_t count = tileSourcesContainer_->tileSources().size();
  if (count == 1 || !tiledLayersSuperview_) {
    createMapView();
  } else {
    auto view = makeTiledLayerView(source);
    if (index < count) {
      tiledLayersSuperview_->insertSubview(view, index);
    } else {
      tiledLayersSuperview_->addSubview(view);
    }
  }
  setCenterProjectedPoint(center, false);
}

void KMMapView::removeTileSource(const KMTileSourcePtr& source) {
  if (!moveEvents_) {
    std::erase(earlyTileSources_, source);
    return;
  }
  if (!source) return;
  const KMMercatorPoint center = centerProjectedPoint();
  tileSourcesContainer_->removeTileSource(source);
  std::shared_ptr<KMMapTiledLayerView> removed;
  for (const auto& view : tiledLayerViews()) {
    if (view->tileSource() == source) {
      removed = view;
      break;
    }
  }
  followRemoval(removed, center);
}

void KMMapView::followRemoval(const std::shared_ptr<KMMapTiledLayerView>& view, KMMercatorPoint center) {
  if (!tileSourcesContainer_->tileSources().empty()) {
    setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(tileSourcesContainer_->latitudeLongitudeBoundingBox());
  } else {
    constrainMovement_ = false;
  }
  if (view) {
    view->layer()->setContents(nullptr);
    view->removeFromSuperview();
  }
  setCenterProjectedPoint(center, false);
}

void KMMapView::removeTileSourceAtIndex(size_t index) {
  if (!moveEvents_) {
    if (index < earlyTileSources_.size())
      earlyTileSources_.erase(earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  const auto sources = tileSourcesContainer_->tileSources();
  if (index >= sources.size()) return;
  const KMMercatorPoint center = centerProjectedPoint();
  tileSourcesContainer_->removeTileSourceAtIndex(index);
  const auto views = tiledLayerViews();
  followRemoval(index < views.size() ? views[index] : nullptr, center);
}

void KMMapView::moveTileSourceAtIndex(size_t fromIndex, size_t toIndex) {
  if (!moveEvents_) {
    if (fromIndex == toIndex || fromIndex >= earlyTileSources_.size()) return;
    auto source = earlyTileSources_[fromIndex];
    earlyTileSources_.erase(earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(fromIndex));
    earlyTileSources_.insert(
        earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(std::min(toIndex, earlyTileSources_.size())), source);
    return;
  }
  const size_t count = tileSourcesContainer_->tileSources().size();
  if (fromIndex == toIndex || fromIndex >= count) return;
  const KMMercatorPoint center = centerProjectedPoint();
  tileSourcesContainer_->moveTileSourceAtIndex(fromIndex, toIndex);
  const auto views = tiledLayerViews();
  if (fromIndex < views.size()) {
    const auto& view = views[fromIndex];
    view->removeFromSuperview();
    tiledLayersSuperview_->insertSubview(view, toIndex);
  }
  setCenterProjectedPoint(center, false);
}

size_t KMMapView::indexOfTileSource(const KMTileSourcePtr& source) const {
  const auto sources = tileSources();
  return static_cast<size_t>(std::find(sources.begin(), sources.end(), source) - sources.begin());
}

void KMMapView::setHiddenForTileSource(bool hidden, const KMTileSourcePtr& source) {
  setHiddenForTileSourceAtIndex(hidden, indexOfTileSource(source));
}

void KMMapView::setHiddenForTileSourceAtIndex(bool hidden, size_t index) {
  const auto views = tiledLayerViews();
  if (index < views.size()) views[index]->setHidden(hidden);
}

void KMMapView::setAlphaForTileSource(double alpha, const KMTileSourcePtr& source) {
  setAlphaForTileSourceAtIndex(alpha, indexOfTileSource(source));
}

void KMMapView::setAlphaForTileSourceAtIndex(double alpha, size_t index) {
  const auto views = tiledLayerViews();
  if (index < views.size()) views[index]->setAlpha(alpha);
}

void KMMapView::reloadTileSource(const KMTileSourcePtr& source) {
  for (const auto& view : tiledLayerViews()) {
    if (view->tileSource() == source) {
      view->setNeedsDisplay();
      return;
    }
  }
}

void KMMapView::reloadTileSourceAtIndex(size_t index) {
  const auto views = tiledLayerViews();
  if (index < views.size()) views[index]->setNeedsDisplay();
}

bool KMMapView::isShifted() const {
  return !adjustTilesForRetinaDisplay_ && screenScale_ > 1 && !kartmapSourceIsUsingLargeTiles();
}

float KMMapView::tileSourcesMinZoom() const { return tileSourcesContainer_->minZoom(); }
float KMMapView::tileSourcesMaxZoom() const { return tileSourcesContainer_->maxZoom(); }

void KMMapView::setTileSourcesMinZoom(float zoom) { setMinZoom(std::ceil(zoom) - 0.99f - (isShifted() ? 1.0f : 0.0f)); }

void KMMapView::setTileSourcesMaxZoom(float zoom) { setMaxZoom(std::floor(zoom) - (isShifted() ? 1.0f : 0.0f)); }

float KMMapView::tileSourcesZoom() const { return std::ceil(zoom_) + (isShifted() ? 1.0f : 0.0f); }

void KMMapView::setTileSourcesZoom(float zoom) { setZoom(std::floor(zoom) - (isShifted() ? 1.0f : 0.0f)); }

float KMMapView::adjustedZoomForRetinaDisplay() const { return zoom_ + (isShifted() ? 1.0f : 0.0f); }

void KMMapView::setAdjustTilesForRetinaDisplay(bool adjust) {
  if (adjust == adjustTilesForRetinaDisplay_) return;
  adjustTilesForRetinaDisplay_ = adjust;
  updateDrawingState();
  if (!mapScrollView_) return;
  const KMMercatorPoint center = centerProjectedPoint();
  createMapView();
  setCenterProjectedPoint(center, false);
}

// --- Tiles

uint64_t KMMapView::missingTilesDepth() const { return drawingState_->missingTilesDepth.load(); }
void KMMapView::setMissingTilesDepth(uint64_t depth) { drawingState_->missingTilesDepth.store(depth); }
bool KMMapView::debugTiles() const { return drawingState_->debugTiles.load(); }

void KMMapView::setDebugTiles(bool debug) {
  drawingState_->debugTiles.store(debug);
  for (const auto& view : tiledLayerViews()) {
    view->layer()->setContents(nullptr);
    view->layer()->setNeedsDisplay();
  }
}

std::shared_ptr<KMTileCache> KMMapView::tileCache() const { return drawingState_->tileCache(); }
void KMMapView::setTileCache(std::shared_ptr<KMTileCache> cache) { drawingState_->setTileCache(std::move(cache)); }

void KMMapView::removeAllCachedImages() {
  if (auto cache = tileCache()) cache->removeAllCachedImages();
}

// --- Constraints

void KMMapView::setConstraintsSouthWest(Coordinate southWest, Coordinate northEast) {
  if (!finite(southWest) || !finite(northEast)) {
    platform::log("KMMapView: constraints with a corner that is not a number are ignored");
    return;
  }
  setProjectedConstraintsSouthWest(coordinateToProjectedPoint(southWest), coordinateToProjectedPoint(northEast));
}

void KMMapView::setProjectedConstraintsSouthWest(KMMercatorPoint southWest, KMMercatorPoint northEast) {
  if (!finite(southWest) || !finite(northEast) || !(southWest.x < northEast.x) || !(southWest.y < northEast.y)) {
    platform::log(
        "KMMapView: constraints from (%f, %f) to (%f, %f) are ignored: the south-west corner must lie below and "
        "left of the north-east corner",
        southWest.x, southWest.y, northEast.x, northEast.y);
    return;
  }
  const KMMercatorRect rect{southWest, {northEast.x - southWest.x, northEast.y - southWest.y}};
  if (!isWholeWorld(tileSourcesContainer_->latitudeLongitudeBoundingBox()) && mapScrollView_) {
    const KMMercatorRect sources =
        projectedRectFromLatitudeLongitudeBounds(tileSourcesContainer_->latitudeLongitudeBoundingBox());
    const KMMercatorRect common = KMMercatorRectIntersection(rect, sources);
    if (!(common.size.width > 0) || !(common.size.height > 0)) {
      platform::log(
          "KMMapView: constraints from (%f, %f) to (%f, %f) are ignored: they lie outside the tile sources' bounds",
          southWest.x, southWest.y, northEast.x, northEast.y);
      return;
    }
  }
  constrainMovementByUser_ = constrainMovement_ = true;
  constrainingProjectedBounds_ = constrainingProjectedBoundsByUser_ = rect;
}

void KMMapView::setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(KMLatLonBox box) {
  if (isWholeWorld(box)) {
    constrainingProjectedBounds_ = constrainMovementByUser_ ? constrainingProjectedBoundsByUser_ : planetBounds();
    return;
  }
  constrainMovement_ = true;
  KMMercatorRect rect = projectedRectFromLatitudeLongitudeBounds(box);
  if (constrainMovementByUser_) rect = KMMercatorRectIntersection(rect, constrainingProjectedBoundsByUser_);
  constrainingProjectedBounds_ = rect;
}

KMMercatorRect KMMapView::fitProjectedRect(KMMercatorRect r, KMMercatorRect b) {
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

bool KMMapView::tileSourceBoundsContainProjectedPoint(KMMercatorPoint point) const {
  if (isWholeWorld(tileSourcesContainer_->latitudeLongitudeBoundingBox())) return true;
  return KMMercatorRectContainsPoint(constrainingProjectedBounds_, point);
}

bool KMMapView::tileSourceBoundsContainScreenPoint(Point point) const {
  return tileSourceBoundsContainProjectedPoint(pixelToProjectedPoint(point));
}

void KMMapView::scrollViewCorrectedContentOffset(platform::ScrollView& scrollView, Point& offset) {
  if (!constrainMovement_ || offset == lastContentOffset_ || !finite(offset)) return;
  if (mapScrollViewIsZooming_ && !scrollView.isZooming()) {
    // The bounce after a pinch.
    if (lastContentSize_.width > scrollView.contentSize().width && offset.y == lastContentOffset_.y) return;
  }
  const KMMercatorRect planet = planetBounds();
  const Size size = scrollView.contentSize();
  const Rect b = scrollView.bounds();
  if (!(size.width > 0)) return;
  const double r = planet.size.width / size.width;
  const KMMercatorRect viewport{{offset.x * r - std::fabs(planet.origin.x),
                                 r * (size.height - (offset.y + b.height())) - std::fabs(planet.origin.y)},
                                {r * b.width(), r * b.height()}};
  if (KMMercatorRectContainsRect(constrainingProjectedBounds_, viewport)) return;
  const KMMercatorRect fitted = fitProjectedRect(viewport, constrainingProjectedBounds_);
  offset = {(std::fabs(planet.origin.x) + fitted.origin.x) / r,
            size.height - ((std::fabs(planet.origin.y) + fitted.origin.y) / r + b.height())};
}

void KMMapView::scrollViewCorrectedContentSize(platform::ScrollView& scrollView, Size& size) {
  if (!constrainMovement_ || !(size.width > 0)) return;
  const KMMercatorSize constraint = constrainingProjectedBounds_.size;
  if (!(constraint.width > 0) || !(constraint.height > 0)) return;
  const Rect b = scrollView.bounds();
  const double r = planetBounds().size.width / size.width;
  const KMMercatorSize viewport{r * b.width(), r * b.height()};
  if (KMMercatorSizeContainsSize(constraint, viewport)) return;
  const double factor =
      viewport.width > constraint.width ? viewport.width / constraint.width : viewport.height / constraint.height;
  if (!std::isfinite(factor) || !(factor > 0)) return;
  size = {size.width * factor, size.height * factor};
}

// --- Observing the scroll view

void KMMapView::contentOffsetChanged(Point oldOffset, Point newOffset) {
  if (oldOffset == newOffset || !mapScrollView_) return;
  const auto& scroll = *mapScrollView_;
  // 1
  if (mapScrollViewIsZooming_ && !scroll.isZooming() && newOffset.y - oldOffset.y == 0 &&
      lastContentSize_.width > scroll.contentSize().width) {
    lastContentOffset_ = scroll.contentOffset();
    lastContentSize_ = scroll.contentSize();
    return;
  }
  // 2
  syncCameraWithScrollView();
  // 3
  if (delayedAnnotationPass_) delayedAnnotationPass_->invalidate();
  delayedAnnotationPass_.reset();
  if (zoom_ != lastZoom_) {
    // 4
    correctPositionOfAllAnnotationsIncludingInvisibles(false, mapScrollViewIsZooming_ && !scroll.isZooming());
    lastZoom_ = zoom_;
  } else {
    // 5
    accumulatedDelta_.x += lastContentOffset_.x - newOffset.x;
    accumulatedDelta_.y += lastContentOffset_.y - newOffset.y;
    if (std::fabs(accumulatedDelta_.x) < 150 && std::fabs(accumulatedDelta_.y) < 150) {
      overlayMoveLayersBy(accumulatedDelta_);
      std::weak_ptr<KMMapView> weak = self();
      delayedAnnotationPass_ = platform::RunLoop::main().performAfter(
          platform::Clock::seconds(0.1),
          [weak] {
            if (auto v = weak.lock()) v->correctPositionOfAllAnnotations();
          },
          platform::mediaClock());
    } else if (mapScrollViewIsZooming_) {
      correctPositionOfAllAnnotationsIncludingInvisibles(false, true);
    } else {
      correctPositionOfAllAnnotations();
    }
  }
  // 6
  lastContentOffset_ = scroll.contentOffset();
  lastContentSize_ = scroll.contentSize();
  if (delegateHas(Callback::RegionDidChange)) {
    if (auto d = delegate()) d->mapViewRegionDidChange(*this);
  }
}

// --- Scroll view callbacks

std::shared_ptr<platform::View> KMMapView::viewForZoomingInScrollView(platform::ScrollView&) {
  return tiledLayersSuperview_;
}

void KMMapView::scrollViewWillBeginDragging(platform::ScrollView&) {
  finishPendingAnimation();
  registerMoveEventByUser(true);
  if (userTrackingMode_ != 0) setUserTrackingMode(0);
}

void KMMapView::scrollViewDidEndDragging(platform::ScrollView&, bool willDecelerate) {
  if (!willDecelerate) completeMoveEventAfterDelay(0);
}

void KMMapView::scrollViewWillBeginDecelerating(platform::ScrollView& scrollView) {
  if (decelerationMode_ == kDecelerationOff) scrollView.setContentOffset(scrollView.contentOffset());
}

void KMMapView::scrollViewDidEndDecelerating(platform::ScrollView&) { completeMoveEventAfterDelay(0); }

void KMMapView::scrollViewDidEndScrollingAnimation(platform::ScrollView&) {
  if (pendingAnimation_ == PendingAnimation::Move) pendingAnimation_ = PendingAnimation::None;
  completeMoveEventAfterDelay(0);
}

void KMMapView::scrollViewWillBeginZooming(platform::ScrollView& scrollView, const std::shared_ptr<View>&) {
  finishPendingAnimation();
  auto& pinch = *scrollView.pinchGestureRecognizer();
  registerZoomEventByUser(pinch.state() == platform::GestureRecognizerState::Began);
  mapScrollViewIsZooming_ = true;
  loadingViewSetMapZooming(true);
}

void KMMapView::scrollViewDidZoom(platform::ScrollView& scrollView) {
  const bool changed = scrollView.pinchGestureRecognizer()->state() == platform::GestureRecognizerState::Changed;
  registerZoomEventByUser(changed);
  if (changed) zoomingIntoHeadingMode_ = false;
  if (changed && userTrackingMode_ != 0) setUserTrackingMode(0);
  correctPositionOfAllAnnotations();
  // The zoom that entering heading mode starts passes below 3 on its way up.
  if (zoom_ >= 3) zoomingIntoHeadingMode_ = false;
  if (zoom_ < 3 && userTrackingMode_ == 2 && !zoomingIntoHeadingMode_) setUserTrackingMode(1);
}

void KMMapView::scrollViewDidEndZooming(platform::ScrollView&, const std::shared_ptr<View>&, double) {
  if (pendingAnimation_ == PendingAnimation::Zoom) pendingAnimation_ = PendingAnimation::None;
  completeMoveEventAfterDelay(0);
  completeZoomEventAfterDelay(0);
  mapScrollViewIsZooming_ = false;
  moveBy({-1, -1});
  moveBy({1, 1});
  correctPositionOfAllAnnotations();
  loadingViewSetMapZooming(false);
}

void KMMapView::scrollViewDidScroll(platform::ScrollView& scrollView) {
  // The loading view's pattern follows the map.
  if (auto loading = std::dynamic_pointer_cast<KMLoadingTileView>(loadingTileView_)) {
    const Point offset = scrollView.contentOffset();
    const Point shown = loading->contentOffset();
    loading->setContentOffset({shown.x + offset.x - lastContentOffset_.x, shown.y + offset.y - lastContentOffset_.y});
  }
}

// --- Other behaviour

void KMMapView::setFrame(const Rect& frame) {
  if (frame == this->frame()) return;
  if (!frame.isFinite() || frame.width() < 0 || frame.height() < 0) {
    platform::View::setFrame(frame);  // refused and logged there
    return;
  }
  const KMMercatorPoint center = centerProjectedPoint();
  platform::View::setFrame(frame);
  const Rect inside(0, 0, frame.width(), frame.height());
  if (backgroundView_) backgroundView_->setFrame(inside);
  if (mapScrollView_) mapScrollView_->setFrame(inside);
  if (overlayView_) overlayView_->setFrame(inside);
  setCenterProjectedPoint(center, false);
  correctPositionOfAllAnnotations();
  setMinZoom(0);
  loadingViewSetMapZooming(false);
}

void KMMapView::setDecelerationMode(uint64_t mode) {
  decelerationMode_ = mode;
  if (!mapScrollView_) return;
  // Mode 2 stops every glide as it begins (scrollViewWillBeginDecelerating).
  if (mode == kDecelerationNormal) mapScrollView_->setDecelerationRate(platform::kScrollViewDecelerationRateNormal);
  if (mode == kDecelerationFast) mapScrollView_->setDecelerationRate(platform::kScrollViewDecelerationRateFast);
}

void KMMapView::setDraggingEnabled(bool enabled) {
  draggingEnabled_ = enabled;
  if (mapScrollView_) mapScrollView_->setScrollEnabled(enabled);
}

void KMMapView::setBouncingEnabled(bool enabled) {
  bouncingEnabled_ = enabled;
  if (!mapScrollView_) return;
  mapScrollView_->setBounces(enabled);
  mapScrollView_->setBouncesZoom(enabled);
}

void KMMapView::setBackgroundView(platform::ViewPtr view) {
  if (view && view == backgroundView_) return;
  if (!view && backgroundView_ && backgroundView_ == loadingTileView_) return;
  if (backgroundView_) backgroundView_->removeFromSuperview();
  if (view) {
    loadingTileView_.reset();
  } else {
    if (!loadingTileView_) loadingTileView_ = makeLoadingTileView();
    view = loadingTileView_;
  }
  backgroundView_ = view;
  if (!view) return;
  view->setFrame(bounds());
  insertSubview(view, 0);
}

platform::ViewPtr KMMapView::makeLoadingTileView() { return KMLoadingTileView::create(bounds()); }

void KMMapView::loadingViewSetMapZooming(bool zooming) {
  if (auto loading = std::dynamic_pointer_cast<KMLoadingTileView>(loadingTileView_)) loading->setMapZooming(zooming);
}

void KMMapView::setBackgroundImage(const platform::ImagePtr& image) {
  if (!image) {
    setBackgroundView(nullptr);
    return;
  }
  auto view = std::make_shared<platform::View>(bounds());
  view->layer()->setContents(image);
  setBackgroundView(view);
}

void KMMapView::setShowLogoBug(bool show) {
  if (show && !logoBug_) {
    auto image = resourceImageNamed("kartmap.png");
    const Size size = image ? image->size() : Size{};
    logoBug_ = std::make_shared<platform::ImageView>(
        Rect(8, bounds().height() - size.height - 4, size.width, size.height), image);
    logoBug_->setAutoresizingMask(platform::kAutoresizingFlexibleTopMargin |
                                  platform::kAutoresizingFlexibleRightMargin);
    logoBug_->setTranslatesAutoresizingMaskIntoConstraints(false);
    addSubview(logoBug_);
    updateConstraints();
  } else if (!show && logoBug_) {
    logoBug_->removeFromSuperview();
    logoBug_.reset();
  }
  showLogoBug_ = show;
}

void KMMapView::setHideAttribution(bool hide) {
  if (hide == hideAttribution_) return;
  hideAttribution_ = hide;
  layoutSubviews();
}

void KMMapView::setViewControllerPresentingAttribution(const std::shared_ptr<platform::ViewController>& controller) {
  viewControllerPresentingAttribution_ = controller;
  if (controller && !attributionButton_) {
    attributionButton_ = platform::Button::buttonWithType(platform::ButtonType::InfoLight);
    attributionButton_->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                            platform::kAutoresizingFlexibleTopMargin);
    attributionButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    attributionButton_->addTarget(self(), &KMMapView::showAttribution, platform::kControlEventTouchUpInside);
    const Size size = attributionButton_->bounds().size;
    attributionButton_->setFrame(
        {bounds().width() - size.width - 8, bounds().height() - size.height - 8, size.width, size.height});
    addSubview(attributionButton_);
    updateConstraints();
  }
  if (!viewControllerPresentingAttribution_.lock() && attributionButton_) {
    attributionButton_->removeFromSuperview();
    attributionButton_.reset();
  }
}

std::shared_ptr<platform::ViewController> KMMapView::viewController() const {
  for (auto r = nextResponder(); r; r = r->nextResponder()) {
    if (auto controller = std::dynamic_pointer_cast<platform::ViewController>(r)) return controller;
  }
  return nullptr;
}

void KMMapView::updateConstraints() {
  if (auto controller = viewController()) {
    const auto& view = controller->view();
    using platform::LayoutConstraint;
    auto add = [&](std::string_view format, const LayoutConstraint::Metrics& metrics,
                   const LayoutConstraint::Views& views) {
      view->addConstraints(LayoutConstraint::constraintsWithVisualFormat(format, 0, metrics, views));
    };
    if (compassContainer_ && newerLook() && !constraintsName(*view, compassContainer_.get())) {
      const LayoutConstraint::Views views{{"topLayoutGuide", controller->topLayoutGuide()},
                                          {"container", compassContainer_}};
      add("V:[topLayoutGuide]-topSpacing-[container]", {{"topSpacing", 5}}, views);
      add("H:[container]-rightSpacing-|", {{"rightSpacing", 5}}, views);
    }
    if (logoBug_ && !constraintsName(*view, logoBug_.get())) {
      const LayoutConstraint::Views views{{"logoBug", logoBug_},
                                          {"bottomLayoutGuide", controller->bottomLayoutGuide()}};
      add(newerLook() ? "V:[logoBug]-bottomSpacing-[bottomLayoutGuide]" : "V:[logoBug]-bottomSpacing-|",
          {{"bottomSpacing", 4}}, views);
      add("H:|-leftSpacing-[logoBug]", {{"leftSpacing", 8}}, views);
    }
    if (attributionButton_ && !constraintsName(*view, attributionButton_.get())) {
      const LayoutConstraint::Views views{{"attributionButton", attributionButton_},
                                          {"bottomLayoutGuide", controller->bottomLayoutGuide()}};
      add(newerLook() ? "V:[attributionButton]-bottomSpacing-[bottomLayoutGuide]"
                      : "V:[attributionButton]-bottomSpacing-|",
          {{"bottomSpacing", 8}}, views);
      add("H:[attributionButton]-rightSpacing-|", {{"rightSpacing", 8}}, views);
    }
  }
  platform::View::updateConstraints();
}

void KMMapView::layoutSubviews() {
  if (needsDeferredSetUp_ && !mapScrollView_) {
    // Made as a storyboard makes it: set up now, with the sources added so
    // far or else the hosted default map (asked for only when it is needed).
    performInitialization(earlyTileSources_.empty() ? KMKartmapSource::create() : nullptr, kDefaultCenter, kDefaultZoom,
                          kDefaultMaxZoom, kDefaultMinZoom, nullptr);
  }
  if (!hideAttribution_ && !viewControllerPresentingAttribution()) {
    setViewControllerPresentingAttribution(viewController());
  } else if (hideAttribution_ && viewControllerPresentingAttribution()) {
    setViewControllerPresentingAttribution(nullptr);
  }
  platform::View::layoutSubviews();
}

void KMMapView::removeFromSuperview() {
  viewControllerPresentingAttribution_.reset();
  platform::View::removeFromSuperview();
}

std::optional<std::string> KMMapView::pathForBundleResourceNamed(const std::string& name, const std::string& type) {
  auto bundlePath = platform::Bundle::mainBundle()->pathForResource("Kartmap", "bundle");
  if (!bundlePath) return std::nullopt;
  auto bundle = platform::Bundle::create(*bundlePath);
  if (!bundle) return std::nullopt;
  return bundle->pathForResource(name, type);
}

platform::ImagePtr KMMapView::resourceImageNamed(const std::string& name) {
  std::string file = name;
  const auto slash = file.find_last_of('/');
  if (file.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) file += ".png";
  auto path = pathForBundleResourceNamed(file, "");
  return path ? platform::Image::imageWithContentsOfFile(*path) : nullptr;
}

std::string KMMapView::description() const {
  const Rect b = bounds();
  return platform::format("MapView at {%.0f,%.0f}-{%.0fx%.0f}", b.minX(), b.minY(), b.width(), b.height());
}

void KMMapView::didReceiveMemoryWarning() {
  if (auto cache = tileCache()) cache->didReceiveMemoryWarning();
  tileSourcesContainer_->didReceiveMemoryWarning();
}

void KMMapView::handleMemoryWarningNotification() { didReceiveMemoryWarning(); }

void KMMapView::handleWillChangeOrientationNotification() {
  // In heading mode the manager's current heading turns the map again.
  if (userTrackingMode_ == kUserTrackingModeFollowWithHeading) {
    auto me = self();
    if (auto manager = locationManager_) {
      if (auto heading = manager->heading()) locationManagerDidUpdateHeading(*manager, *heading);
    }
  }
  rotateAtMinZoom_ = std::fabs(zoom_ - minZoom_) < 0.1f;
}

void KMMapView::handleDidChangeOrientationNotification() {
  if (rotateAtMinZoom_ && mapScrollView_) {
    finishPendingAnimation();
    mapScrollView_->setZoomScale(mapScrollView_->minimumZoomScale(), true);
    pendingAnimation_ = PendingAnimation::Zoom;
  }
  updateHeadingForDeviceOrientation();
}

// --- Conversions

KMMercatorPoint KMMapView::coordinateToProjectedPoint(Coordinate coordinate) const {
  const auto& p = projection_ ? projection_ : KMProjection::webMercatorProjection();
  return p->coordinateToProjectedPoint(coordinate);
}

Coordinate KMMapView::projectedPointToCoordinate(KMMercatorPoint point) const {
  const auto& p = projection_ ? projection_ : KMProjection::webMercatorProjection();
  return p->projectedPointToCoordinate(point);
}

Point KMMapView::projectedPointToPixel(KMMercatorPoint p) const {
  if (!mapScrollView_) return {};
  return metresToPoint(p, planetBounds(), mapScrollView_->contentOffset(), mapScrollView_->contentSize().height,
                       metersPerPixel_);
}

KMMercatorPoint KMMapView::pixelToProjectedPoint(Point q) const {
  if (!mapScrollView_) return {};
  return pointToMetres(q, planetBounds(), mapScrollView_->contentOffset(), mapScrollView_->contentSize().height,
                       metersPerPixel_);
}

KMMercatorSize KMMapView::viewSizeToProjectedSize(Size size) const {
  return {size.width * metersPerPixel_, size.height * metersPerPixel_};
}

Size KMMapView::projectedSizeToViewSize(KMMercatorSize size) const {
  return {size.width / metersPerPixel_, size.height / metersPerPixel_};
}

KMMercatorPoint KMMapView::projectedOrigin() const {
  if (!mapScrollView_) return {};
  const KMMercatorRect planet = planetBounds();
  const Point offset = mapScrollView_->contentOffset();
  const Size size = mapScrollView_->contentSize();
  return {offset.x * metersPerPixel_ - std::fabs(planet.origin.x),
          (size.height - offset.y) * metersPerPixel_ - std::fabs(planet.origin.y)};
}

KMMercatorSize KMMapView::projectedViewSize() const {
  const Rect b = bounds();
  return {b.width() * metersPerPixel_, b.height() * metersPerPixel_};
}

Coordinate KMMapView::normalizeCoordinate(Coordinate coordinate) {
  const double latitude = std::clamp(coordinate.latitude, -kMercatorLatitudeLimit, kMercatorLatitudeLimit);
  const double longitude = coordinate.longitude > 180 ? coordinate.longitude - 360 : coordinate.longitude;
  return {0.5 - std::log(std::tan(M_PI / 4 + latitude * M_PI / 360)) / (2 * M_PI), longitude / 360 + 0.5};
}

KMTileAddress KMMapView::tileWithCoordinate(Coordinate coordinate, int zoom) {
  if (zoom < 0 || std::isnan(coordinate.latitude) || std::isnan(coordinate.longitude)) return KMTileAddressDummy();
  const Coordinate n = normalizeCoordinate(coordinate);
  const double tiles = std::ldexp(1.0, zoom % 32);
  auto index = [tiles](double fraction) {
    const double i = std::trunc(tiles * fraction);
    return static_cast<uint32_t>(std::clamp(std::isnan(i) ? 0.0 : i, 0.0, tiles - 1));
  };
  return KMTileAddressMake(index(n.longitude), index(n.latitude), static_cast<int16_t>(zoom));
}

KMLatLonBox KMMapView::latitudeLongitudeBoundingBox() const { return latitudeLongitudeBoundingBoxFor(bounds()); }

KMLatLonBox KMMapView::latitudeLongitudeBoundingBoxFor(const Rect& rect) const {
  const Coordinate ne = pixelToCoordinate({rect.minX() + rect.width(), rect.minY()});
  const Coordinate nw = pixelToCoordinate({rect.minX(), rect.minY()});
  const Coordinate se = pixelToCoordinate({rect.minX() + rect.width(), rect.minY() + rect.height()});
  const Coordinate sw = pixelToCoordinate({rect.minX(), rect.minY() + rect.height()});
  KMLatLonBox box;
  box.southWest.latitude = std::min(se.latitude, sw.latitude);
  box.northEast.latitude = std::max(ne.latitude, nw.latitude);
  box.southWest.longitude = std::fabs(nw.longitude - sw.longitude) <= 180 ? std::min(nw.longitude, sw.longitude)
                                                                          : std::max(nw.longitude, sw.longitude);
  box.northEast.longitude = std::fabs(ne.longitude - se.longitude) <= 180 ? std::max(ne.longitude, se.longitude)
                                                                          : std::min(ne.longitude, se.longitude);
  return box;
}

KMLatLonBox KMMapView::latitudeLongitudeBoundingBoxForTile(KMTileAddress tile) const {
  // With s the tile side and r = planet width / (n × s) metres per tile
  // pixel, s × r is the planet width over n whatever the side.
  const KMMercatorRect planet = planetBounds();
  const double n = std::ldexp(1.0, tile.zoom);
  const double tileMetres = planet.size.width / n;
  const KMMercatorPoint southWest{tile.x * tileMetres - std::fabs(planet.origin.x),
                                  (n - tile.y - 1) * tileMetres - std::fabs(planet.origin.y)};
  const KMMercatorPoint northEast{southWest.x + tileMetres, southWest.y + tileMetres};
  return {projectedPointToCoordinate(southWest), projectedPointToCoordinate(northEast)};
}

KMMercatorRect KMMapView::projectedRectFromLatitudeLongitudeBounds(KMLatLonBox box) const {
  const Coordinate sw = box.southWest, ne = box.northEast;
  const KMMercatorPoint center =
      coordinateToProjectedPoint({(sw.latitude + ne.latitude) / 2, (sw.longitude + ne.longitude) / 2});
  const KMMercatorPoint psw = coordinateToProjectedPoint(sw);
  const KMMercatorPoint pne = coordinateToProjectedPoint(ne);
  const double boxWidth = pne.x - psw.x, boxHeight = pne.y - psw.y;
  const Rect b = bounds();
  const double viewWidth = b.width(), viewHeight = b.height();
  KMMercatorSize size{2 * viewWidth, 2 * viewHeight};
  if (viewWidth > 0 && viewHeight > 0) {
    if (boxWidth / viewWidth < boxHeight / viewHeight) {
      if (boxHeight / viewHeight > 1) size = {viewWidth * boxHeight / viewHeight, boxHeight};
    } else if (boxWidth / viewWidth > 1) {
      size = {boxWidth, viewHeight * boxWidth / viewWidth};
    }
  }
  return {{center.x - size.width / 2, center.y - size.height / 2}, size};
}
