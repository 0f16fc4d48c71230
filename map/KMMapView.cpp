/*
 * Builds and drives a zoomable map out of a scroll view, a stack of tiled layers (one per tile
 * source) and an overlay for annotations. Set-up runs once, from a create function or from the
 * first layout; until then, tile sources are parked in earlyTileSources_ and handed over during
 * set-up. Afterwards a change of sources goes to the container first, then to the camera's
 * projection and limits, then to the views, and the centre is put back at the end. Scrolling comes
 * in as content offset changes, which move the camera, then the annotation pass, then reach the
 * delegate. Settings that the drawing threads need live in drawingState_, never in the view.
 */
#include "map/KMMapView.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "map/KMKartmapSource.h"
#include "map/KMLoadingTileView.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMQuadTree.h"
#include "map/KMTileCache.h"
#include "map/KMUserLocation.h"
#include "map/internal/KMMapViewDrawingState.h"
#include "map/internal/MainThread.h"
#include "platform/core/ClassRegistry.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/GeometryValue.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ViewController.h"

using platform::Coordinate;
using platform::Point;
using platform::Rect;
using platform::Size;
using Callback = KMMapViewDelegate::Callback;

namespace {

// Guards the camera's entry points: a NaN or infinite coordinate would otherwise be carried
// through the projection into the scroll view.
bool finite(Coordinate c) { return std::isfinite(c.latitude) && std::isfinite(c.longitude); }

}  // namespace

platform::ClassInfo& KMMapView::staticClassInfo() {
  static platform::ClassInfo info("KMMapView", &platform::View::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMMapView);

// The burst lambda calls burstListener, which needs self(), so it must not run until a shared_ptr
// owns the view. needsDeferredSetUp_ starts true so that a view constructed directly is set up by
// its first layout; create() clears it because it does the set-up itself.
KMMapView::KMMapView(const Rect& frame)
    : platform::View(frame),
      tileSourcesContainer_(std::make_shared<KMTileSourcesContainer>()),
      needsDeferredSetUp_(true),
      drawingState_(std::make_shared<KMMapViewDrawingState>()),
      camera_(*this, drawingState_, [this](bool zoom) { return burstListener(zoom); }),
      userDisplayHost_(makeUserDisplayHost()),
      userDisplay_(*userDisplayHost_),
      passHost_(makePassHost()),
      pass_(*this, camera_, *passHost_) {
  camera_.setTileSources(tileSourcesContainer_);
}

// Returns null without a source. The view has to be made by make_shared before
// performInitialization, because the set-up takes weak and shared references to the view and
// cannot run inside the constructor.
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
  if (tileSourcesContainer_) tileSourcesContainer_->cancelAllDownloads();
}

// Needs a shared_ptr that already owns the view: shared_from_this throws during construction, and
// weak references no longer lock during destruction.
std::shared_ptr<KMMapView> KMMapView::self() { return std::static_pointer_cast<KMMapView>(shared_from_this()); }

// --- Set-up

void KMMapView::performInitialization(const KMTileSourcePtr& tileSource, Coordinate center, float zoom, float maxZoom,
                                      float minZoom, const platform::ImagePtr& backgroundImage) {
  // The order of the steps matters: the parts are reset before the camera starts, the camera
  // starts before the sources are set, and the centre is set once the sources have given the
  // camera its projection and its constraints.
  map_detail::assertMainThread();
  needsDeferredSetUp_ = false;
  resetLooksAndParts();
  resetAnnotations();
  // Must come before setUpTileSources: while burstsStarted() is false, the source setters only
  // park their argument in earlyTileSources_ and build no map.
  startCamera();
  setUpBackground(backgroundImage);
  setUpTileSources(tileSource, zoom, maxZoom, minZoom);
  setCenterCoordinate(center, false);
  setDecelerationMode(kDecelerationFast);
  setShowLogoBug(true);
  controls_.addCompass();
  setDisplayHeadingCalibration(true);
  observeApplication();
  setNeedsUpdateConstraints();
}

void KMMapView::resetLooksAndParts() {
  camera_.resetSettings();
  setBackgroundColor(platform::hasLightMapBackdrop() ? platform::Color{0.97f, 0.952f, 0.912f, 1}
                                                     : platform::Color::withWhite(0.5f, 1));
  setClipsToBounds(true);
  // An empty stack of sources; the scroll view and the layers come with the first source.
  tileSourcesContainer_ = std::make_shared<KMTileSourcesContainer>();
  // The container was just replaced, so the camera must be given the new one; otherwise it would
  // go on using the one from the constructor.
  camera_.setTileSources(tileSourcesContainer_);
  tiledLayersSuperview_.reset();
  camera_.setProjection(nullptr);
  mercatorToTileProjection_.reset();
  camera_.dropScrollView();
  pass_.dropOverlay();
  camera_.setScreenScale(static_cast<float>(platform::Screen::mainScreen().scale()));
  // A missing tile may be replaced by part of its direct parent, but by nothing further up.
  drawingState_->missingTilesDepth.store(1);
  drawingState_->debugTiles.store(false);
  drawingState_->setTileCache(KMTileCache::create());
}

void KMMapView::resetAnnotations() {
  pass_.reset(std::make_shared<KMQuadTree>(self()));
  pass_.setOwner(weak_from_this());
}

void KMMapView::startCamera() {
  // The camera is a member of the view, so it gets a weak owner; a strong one would keep the view
  // alive for ever.
  camera_.setOwner(weak_from_this());
  camera_.startBursts();
}

void KMMapView::setUpBackground(const platform::ImagePtr& backgroundImage) {
  if (backgroundImage) {
    setBackgroundImage(backgroundImage);
  } else {
    setBackgroundView(nullptr);
  }
}

// The tile source may be null when sources were parked earlier, since it is then not used. Each
// source can only tighten the limits: a requested range of 0 to 20 with sources covering 1 to 18
// and 3 to 16 ends as 3 to 16.
void KMMapView::setUpTileSources(const KMTileSourcePtr& tileSource, float zoom, float maxZoom, float minZoom) {
  // The zoom limits narrowed to what every source has.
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
  // The sources given before the set-up win over the one of the creation.
  if (!earlyTileSources_.empty()) {
    // Moved to a local first, so that the member is empty before setTileSources runs. The camera
    // has started by now, so the call goes on to the container instead of parking the sources
    // again.
    auto early = std::move(earlyTileSources_);
    earlyTileSources_.clear();
    setTileSources(early);
  } else {
    setTileSource(tileSource);
  }
}

void KMMapView::observeApplication() {
  // Held weakly, so that the notification center's handlers do not keep the view alive; a
  // notification arriving after its end does nothing.
  std::weak_ptr<KMMapView> weak = self();
  auto& center = platform::NotificationCenter::defaultCenter();
  const auto observe = [&](std::string_view name, void (KMMapView::*handler)()) {
    notificationTokens_.push_back(
        center.addObserver(std::string(name), {}, [weak, handler](const platform::Notification&) {
          // shared_ptr has no ->* operator, hence the raw pointer; the local shared_ptr keeps the
          // view alive while the handler runs.
          if (auto v = weak.lock()) (v.get()->*handler)();
        }));
  };
  // Dropped before the new ones are added, so that tokens from a former set-up do not pile up.
  notificationTokens_.clear();
  observe(platform::kApplicationDidReceiveMemoryWarningNotification, &KMMapView::handleMemoryWarningNotification);
  observe(platform::kApplicationWillChangeStatusBarOrientationNotification,
          &KMMapView::handleWillChangeOrientationNotification);
  observe(platform::kApplicationDidChangeStatusBarOrientationNotification,
          &KMMapView::handleDidChangeOrientationNotification);
}

// Rebuilds the scroll view, tiled layers, overlay and recognizers from the container's current
// sources, and may run many times. The new scroll view does not know the old position, so the
// callers here read centerProjectedPoint() beforehand and set it again afterwards.
void KMMapView::createMapView() {
  map_detail::assertMainThread();
  tearDownMapParts();
  const auto& scrollView = makeScrollView();
  makeTiledLayers(*scrollView);
  followScrollView(*scrollView);
  insertScrollViewAndOverlay();
  makeGestureRecognizers();
  // The old overlay is gone, so nothing may still count as visible when the annotations are placed
  // again in the new one.
  pass_.sets().clearVisible();
  correctPositionOfAllAnnotations();
}

void KMMapView::tearDownMapParts() {
  tileSourcesContainer_->cancelAllDownloads();
  pass_.dropOverlay();
  if (tiledLayersSuperview_) {
    // Walks a copy, because removeFromSuperview changes the list of subviews during the loop.
    for (const auto& v : std::vector<platform::ViewPtr>(tiledLayersSuperview_->subviews())) {
      v->layer()->setContents(nullptr);
      v->removeFromSuperview();
    }
    tiledLayersSuperview_->removeFromSuperview();
    tiledLayersSuperview_.reset();
  }
  // The observation ends before the scroll view is let go, so that no offset change from the old
  // one arrives during the rebuild.
  contentOffsetToken_.remove();
  camera_.dropScrollView();
}

const std::shared_ptr<KMMapScrollView>& KMMapView::makeScrollView() {
  return camera_.makeScrollView(tileSourcesContainer_->tileSideLength(),
                                std::static_pointer_cast<platform::ScrollViewDelegate>(self()));
}

// The superview is one tile side square at zoom scale 1, and the scroll view scales it: with a
// side of 256 points, a scale of 8 shows a map 2048 points wide. Subviews are added in the
// container's order, so view i draws source i; the methods taking an index rely on that.
void KMMapView::makeTiledLayers(platform::ScrollView& scrollView) {
  const double side = tileSourcesContainer_->tileSideLength();
  tiledLayersSuperview_ = std::make_shared<platform::View>(Rect(0, 0, side, side));
  // The tiles take no touches, which leaves them to the scroll view and the map's recognizers.
  tiledLayersSuperview_->setUserInteractionEnabled(false);
  for (const auto& source : tileSourcesContainer_->tileSources())
    tiledLayersSuperview_->addSubview(makeTiledLayerView(source));
  scrollView.addSubview(tiledLayersSuperview_);
}

void KMMapView::followScrollView(platform::ScrollView& scrollView) {
  auto me = self();
  // What the camera and the pass remember is renewed before the observer is added, because
  // contentOffsetChanged measures each change against it.
  camera_.rememberScrollView();
  pass_.forgetScroll();
  std::weak_ptr<KMMapView> weak = me;
  // The observer holds the view weakly: the view owns the scroll view, so a strong capture would
  // form a cycle.
  contentOffsetToken_ = scrollView.observers().observe("contentOffset", [weak](const platform::PropertyChange& change) {
    auto v = weak.lock();
    if (!v) return;
    v->contentOffsetChanged(platform::pointValue(change.oldValue), platform::pointValue(change.newValue));
  });
  camera_.takeScrollView(std::static_pointer_cast<KMMapScrollViewDelegate>(me));
}

void KMMapView::insertScrollViewAndOverlay() {
  // The scroll view above the background view, the overlay above the scroll view.
  const platform::ViewPtr scroll = camera_.scrollView();
  // The background view may be absent or not attached here; the scroll view then goes to the very
  // bottom. Inserting low in the stack, rather than adding on top, leaves other subviews such as
  // controls above the map.
  if (backgroundView_ && backgroundView_->superview().get() == this) {
    insertSubviewAbove(scroll, backgroundView_);
  } else {
    insertSubview(scroll, 0);
  }
  insertSubviewAbove(pass_.makeOverlay(bounds()), scroll);
}

void KMMapView::makeGestureRecognizers() {
  auto me = self();
  // createMapView runs again whenever the map is rebuilt; without this, each rebuild would add a
  // second set and every tap would be handled twice.
  for (const auto& r : gestureRecognizers_) removeGestureRecognizer(r);
  gestureRecognizers_.clear();
  auto delegate = std::static_pointer_cast<platform::GestureRecognizerDelegate>(me);
  auto doubleTap = std::make_shared<platform::TapGestureRecognizer>();
  doubleTap->setNumberOfTouchesRequired(1);
  doubleTap->setNumberOfTapsRequired(2);
  doubleTap->addTarget(me, &KMMapView::handleDoubleTap);
  auto singleTap = std::make_shared<platform::TapGestureRecognizer>();
  singleTap->setNumberOfTouchesRequired(1);
  // The single tap waits until the double tap has failed, so a double tap is not also reported as
  // a single one. The price is a short delay for each single tap.
  singleTap->requireGestureRecognizerToFail(doubleTap);
  singleTap->addTarget(me, &KMMapView::handleSingleTap);
  auto longPress = std::make_shared<platform::LongPressGestureRecognizer>();
  longPress->setMinimumPressDuration(0.25);
  // With no practical limit on movement, a finger that drifts during the quarter second does not
  // make the press fail.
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
}

std::shared_ptr<KMMapTiledLayerView> KMMapView::makeTiledLayerView(const KMTileSourcePtr& source) {
  const double side = tileSourcesContainer_->tileSideLength();
  auto view = std::make_shared<KMMapTiledLayerView>(Rect(0, 0, side, side), self(), source);
  view->tiledLayer()->setTileSize({side, side});
  return view;
}

// Read from the view tree, not from the container: the list is empty before the first map is
// built, and for a moment it can still hold the view of a source the container has already
// dropped. Callers depend on both.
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

// --- Delegate and bursts

void KMMapView::setDelegate(const std::weak_ptr<KMMapViewDelegate>& delegate) {
  auto next = delegate.lock();
  // Comparing the locked pointers is not enough, as an empty and an expired delegate both lock to
  // null. Two weak pointers share an owner when neither is ordered before the other, so only a
  // truly unchanged delegate is skipped.
  if (next == delegate_.lock() && !delegate_.owner_before(delegate) && !delegate.owner_before(delegate_)) return;
  delegate_ = delegate;
  // The answers are kept, so that frequent events need not ask the delegate each time. A delegate
  // that starts to implement another callback later is not noticed until a different one is set;
  // with no delegate, every flag is false.
  for (size_t i = 0; i < KMMapViewDelegate::kCallbackCount; ++i)
    delegateHas_[i] = next && next->implements(static_cast<Callback>(i));
}

// Called for a burst of moves or zooms. An event the delegate does not implement is left as an
// empty function. Since the delegate is captured here, one replaced in mid-burst still gets the
// closing event that matches its opening one, provided it is still alive.
KMMapCamera::BurstListener KMMapView::burstListener(bool zoom) {
  // The view and the delegate of the burst's beginning, each held weakly
  // until the event is delivered.
  std::weak_ptr<KMMapView> weakView = self();
  std::weak_ptr<KMMapViewDelegate> weakDelegate = delegate_;
  const auto tell = [weakView, weakDelegate](void (KMMapViewDelegate::*event)(KMMapView&, bool)) {
    return [weakView, weakDelegate, event](bool byUser) {
      auto v = weakView.lock();
      auto d = weakDelegate.lock();
      if (v && d) ((*d).*event)(*v, byUser);
    };
  };
  KMMapCamera::BurstListener listener;
  if (delegateHas(zoom ? Callback::BeforeMapZoom : Callback::BeforeMapMove))
    listener.before = tell(zoom ? &KMMapViewDelegate::beforeMapZoom : &KMMapViewDelegate::beforeMapMove);
  if (delegateHas(zoom ? Callback::AfterMapZoom : Callback::AfterMapMove))
    listener.after = tell(zoom ? &KMMapViewDelegate::afterMapZoom : &KMMapViewDelegate::afterMapMove);
  return listener;
}

// --- Camera

void KMMapView::setCenterCoordinate(Coordinate center, bool animated) {
  if (!finite(center)) return;
  setCenterProjectedPoint(coordinateToProjectedPoint(center), animated);
}

void KMMapView::setCenterProjectedPoint(KMMercatorPoint point, bool animated) {
  // Annotations are placed again only when the camera's answer asks for it.
  if (camera_.setCenterProjectedPoint(point, animated)) correctPositionOfAllAnnotations();
}

void KMMapView::setZoom(float zoom, Coordinate center, bool animated) {
  if (!std::isfinite(zoom) || !finite(center)) return;
  // The zoom comes before the centre, so that the requested centre has the last word over any
  // shift the zoom causes. Both the animated and the immediate path run these same steps and so
  // end in the same state.
  auto steps = [this, zoom, center] {
    setZoom(zoom);
    setCenterCoordinate(center, false);
    setUserTrackingMode(0);
  };
  if (!animated) {
    steps();
    return;
  }
  // Starts from what is on screen now, so a call during a running animation does not jump.
  platform::View::animateWithDuration(0.3, 0, platform::kViewAnimationOptionBeginFromCurrentState, steps);
}

void KMMapView::zoomInToNextNativeZoomAt(Point pivot, bool animated) {
  // Tracking is kept while the pivot is the user's location.
  if (userTrackingMode() != kUserTrackingModeNone && userDisplay_.trackedUserPoint() != pivot)
    setUserTrackingMode(kUserTrackingModeNone);
  camera_.zoomInToNextNativeZoomAt(pivot, animated);
}

// --- Tile sources

KMTileSourcePtr KMMapView::tileSource() const {
  auto sources = tileSources();
  return sources.empty() ? nullptr : sources.front();
}

std::vector<KMTileSourcePtr> KMMapView::tileSources() const {
  // Before the set-up the container is still empty, so the parked sources are the answer and a
  // caller reads back what it has set.
  if (!camera_.burstsStarted()) return earlyTileSources_;
  return tileSourcesContainer_->tileSources();
}

void KMMapView::setTileSource(const KMTileSourcePtr& source) {
  map_detail::assertMainThread();
  if (!source) return;
  if (!camera_.burstsStarted()) {
    earlyTileSources_ = {source};
    return;
  }
  // Only the container is emptied here; the old sources' views stay for now. addTileSource then
  // finds a count of 1 and calls createMapView, which tears those views down.
  tileSourcesContainer_->removeAllTileSources();
  addTileSource(source);
}

// Brings the camera in line with the container after sources were set or added. The projection is
// passed on before the bounding box, so that the constraint is worked out with the new one.
void KMMapView::followContainer() {
  camera_.setProjection(tileSourcesContainer_->projection());
  mercatorToTileProjection_ = tileSourcesContainer_->mercatorToTileProjection();
  setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(tileSourcesContainer_->latitudeLongitudeBoundingBox());
  setTileSourcesMinZoom(tileSourcesContainer_->minZoom());
  setTileSourcesMaxZoom(tileSourcesContainer_->maxZoom());
  // The current zoom, held to the new limits.
  const float held = std::max(std::min(zoom(), maxZoom()), minZoom());
  if (held != zoom()) setZoom(held);
}

void KMMapView::setTileSources(const std::vector<KMTileSourcePtr>& sources) {
  map_detail::assertMainThread();
  if (!camera_.burstsStarted()) {
    earlyTileSources_ = sources;
    return;
  }
  // Read before the container changes, because createMapView replaces the scroll view that holds
  // the position.
  const KMMercatorPoint center = centerProjectedPoint();
  // When the container refuses the list, the map is left just as it was.
  if (!tileSourcesContainer_->setTileSources(sources)) return;
  followContainer();
  createMapView();
  setCenterProjectedPoint(center, false);
}

void KMMapView::addTileSource(const KMTileSourcePtr& source) {
  // The largest index stands for "on top": it is past any count, so both the parked list and the
  // view stack append.
  addTileSource(source, std::numeric_limits<size_t>::max());
}

void KMMapView::addTileSource(const KMTileSourcePtr& source, size_t index) {
  if (!camera_.burstsStarted()) {
    if (!source) return;
    // The index is held to the size of the list: with two parked sources, any index from 2 up
    // appends.
    earlyTileSources_.insert(
        earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(std::min(index, earlyTileSources_.size())), source);
    return;
  }
  if (!source) return;
  const auto current = tileSourcesContainer_->tileSources();
  // A source already in the stack is left where it is, so one source never gets two layers here.
  if (std::find(current.begin(), current.end(), source) != current.end()) return;
  const KMMercatorPoint center = centerProjectedPoint();
  if (!tileSourcesContainer_->addTileSource(source, index)) return;
  followContainer();
  const size_t count = tileSourcesContainer_->tileSources().size();
  // The count includes the new source. A first source needs the whole map built; for later ones a
  // single layer is added and the others keep their drawn tiles.
  if (count == 1 || !tiledLayersSuperview_) {
    createMapView();
  } else {
    auto view = makeTiledLayerView(source);
    // Going from two sources to three, index 1 puts the view between the old two, while an index
    // of 3 or more goes on top, in step with the container's order.
    if (index < count) {
      tiledLayersSuperview_->insertSubview(view, index);
    } else {
      tiledLayersSuperview_->addSubview(view);
    }
  }
  setCenterProjectedPoint(center, false);
}

void KMMapView::removeTileSource(const KMTileSourcePtr& source) {
  if (!camera_.burstsStarted()) {
    // Takes out every parked entry equal to the source, not just the first.
    std::erase(earlyTileSources_, source);
    return;
  }
  if (!source) return;
  const KMMercatorPoint center = centerProjectedPoint();
  tileSourcesContainer_->removeTileSource(source);
  // Found by its source, as the view outlives the source's place in the container. It stays null
  // when no layer draws this source, which followRemoval accepts.
  std::shared_ptr<KMMapTiledLayerView> removed;
  for (const auto& view : tiledLayerViews()) {
    if (view->tileSource() == source) {
      removed = view;
      break;
    }
  }
  followRemoval(removed, center);
}

// The common end of both removals. The camera's constraint is worked out again from the remaining
// sources, or dropped when none is left, before the centre is set again under it.
void KMMapView::followRemoval(const std::shared_ptr<KMMapTiledLayerView>& view, KMMercatorPoint center) {
  if (!tileSourcesContainer_->tileSources().empty()) {
    setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(tileSourcesContainer_->latitudeLongitudeBoundingBox());
  } else {
    camera_.dropConstraint();
  }
  if (view) {
    view->layer()->setContents(nullptr);
    view->removeFromSuperview();
  }
  setCenterProjectedPoint(center, false);
}

void KMMapView::removeTileSourceAtIndex(size_t index) {
  if (!camera_.burstsStarted()) {
    if (index < earlyTileSources_.size())
      earlyTileSources_.erase(earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  const auto sources = tileSourcesContainer_->tileSources();
  if (index >= sources.size()) return;
  const KMMercatorPoint center = centerProjectedPoint();
  tileSourcesContainer_->removeTileSourceAtIndex(index);
  // The container has already lost the source, but its view is still in the tree, so the old index
  // still picks the right one.
  const auto views = tiledLayerViews();
  followRemoval(index < views.size() ? views[index] : nullptr, center);
}

void KMMapView::moveTileSourceAtIndex(size_t fromIndex, size_t toIndex) {
  if (!camera_.burstsStarted()) {
    if (fromIndex == toIndex || fromIndex >= earlyTileSources_.size()) return;
    auto source = earlyTileSources_[fromIndex];
    earlyTileSources_.erase(earlyTileSources_.begin() + static_cast<std::ptrdiff_t>(fromIndex));
    // The target index counts in the list after the removal: moving 0 to 2 in A, B, C first leaves
    // B, C and then gives B, C, A.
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
    // The vector holds a shared reference, which keeps the view and its drawn tiles alive between
    // leaving the superview and being inserted again.
    const auto& view = views[fromIndex];
    view->removeFromSuperview();
    tiledLayersSuperview_->insertSubview(view, toIndex);
  }
  setCenterProjectedPoint(center, false);
}

// Returns the number of sources when the source is unknown; the range checks of the methods taking
// an index turn that into doing nothing.
size_t KMMapView::indexOfTileSource(const KMTileSourcePtr& source) const {
  const auto sources = tileSources();
  return static_cast<size_t>(std::find(sources.begin(), sources.end(), source) - sources.begin());
}

void KMMapView::setHiddenForTileSource(bool hidden, const KMTileSourcePtr& source) {
  setHiddenForTileSourceAtIndex(hidden, indexOfTileSource(source));
}

void KMMapView::setHiddenForTileSourceAtIndex(bool hidden, size_t index) {
  const auto views = tiledLayerViews();
  // Does nothing before the map is built, when there are no views; the setting is not kept for
  // later.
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
      // Only asks for the squares to be drawn again. The tile cache is not emptied, so images it
      // holds can come back unless they are removed first.
      view->setNeedsDisplay();
      return;
    }
  }
}

void KMMapView::reloadTileSourceAtIndex(size_t index) {
  const auto views = tiledLayerViews();
  if (index < views.size()) views[index]->setNeedsDisplay();
}

float KMMapView::tileSourcesMinZoom() const { return tileSourcesContainer_->minZoom(); }
float KMMapView::tileSourcesMaxZoom() const { return tileSourcesContainer_->maxZoom(); }

void KMMapView::setAdjustTilesForRetinaDisplay(bool adjust) {
  // Before the set-up the camera just keeps the setting. Afterwards the map is rebuilt, because a
  // tiled layer view fixes its levels of detail when it is constructed, with one more for the
  // retina split.
  if (!camera_.setAdjustTilesForRetinaDisplay(adjust) || !isSetUp()) return;
  const KMMercatorPoint center = centerProjectedPoint();
  createMapView();
  setCenterProjectedPoint(center, false);
}

// --- Tiles

uint64_t KMMapView::missingTilesDepth() const { return drawingState_->missingTilesDepth.load(); }
// Applies to squares drawn from now on; those already on screen are not redrawn.
void KMMapView::setMissingTilesDepth(uint64_t depth) { drawingState_->missingTilesDepth.store(depth); }
bool KMMapView::debugTiles() const { return drawingState_->debugTiles.load(); }

void KMMapView::setDebugTiles(bool debug) {
  drawingState_->debugTiles.store(debug);
  for (const auto& view : tiledLayerViews()) {
    // The setting is stored before this, so the redraw sees it; dropping the contents keeps
    // squares drawn the old way from staying among the new.
    view->layer()->setContents(nullptr);
    view->layer()->setNeedsDisplay();
  }
}

// The cache lives in the drawing state, so that background threads can reach it without touching
// the view.
std::shared_ptr<KMTileCache> KMMapView::tileCache() const { return drawingState_->tileCache(); }
void KMMapView::setTileCache(std::shared_ptr<KMTileCache> cache) { drawingState_->setTileCache(std::move(cache)); }

void KMMapView::removeAllCachedImages() {
  if (auto cache = tileCache()) cache->removeAllCachedImages();
}

// --- Following the scroll view

void KMMapView::scrollViewCorrectedContentOffset(platform::ScrollView& scrollView, Point& offset) {
  camera_.correctContentOffset(scrollView, offset);
}

void KMMapView::scrollViewCorrectedContentSize(platform::ScrollView& scrollView, Size& size) {
  camera_.correctContentSize(scrollView, size);
}

// Follows each move of the scroll view, whether by finger, animation or code. Changes that leave
// the offset equal, or that come while the map is not set up, are ignored.
void KMMapView::contentOffsetChanged(Point oldOffset, Point newOffset) {
  if (oldOffset == newOffset || !isSetUp()) return;
  if (camera_.isBounceAfterPinch(oldOffset, newOffset)) {
    // The bounce moves neither annotations nor delegate, but its offset is still remembered, so
    // that the next real change is not measured from before the bounce.
    camera_.rememberOffset();
    return;
  }
  // The camera takes over the scroll view's state first; the questions about zoom and distance
  // below depend on it.
  camera_.syncWithScrollView();
  const bool zoomed = camera_.zoomChangedSinceLastSeen();
  pass_.followScroll(zoomed, camera_.deltaSinceLastSeen(newOffset));
  // Remembered only after the pass has used the differences; done earlier, the next line of work
  // would see no zoom and no movement.
  if (zoomed) camera_.rememberZoom();
  camera_.rememberOffset();
  // Told last, so that the delegate finds the camera and the annotations already up to date.
  if (delegateHas(Callback::RegionDidChange)) {
    if (auto d = delegate()) d->mapViewRegionDidChange(*this);
  }
}

// --- Scroll view callbacks

std::shared_ptr<platform::View> KMMapView::viewForZoomingInScrollView(platform::ScrollView&) {
  return tiledLayersSuperview_;
}

void KMMapView::scrollViewWillBeginDragging(platform::ScrollView&) {
  camera_.willBeginDragging();
  userDisplay_.mapWillBeDragged();
}

void KMMapView::scrollViewDidEndDragging(platform::ScrollView&, bool willDecelerate) {
  camera_.didEndDragging(willDecelerate);
}

void KMMapView::scrollViewWillBeginDecelerating(platform::ScrollView& scrollView) {
  camera_.willBeginDecelerating(scrollView);
}

void KMMapView::scrollViewDidEndDecelerating(platform::ScrollView&) { camera_.didEndDecelerating(); }

void KMMapView::scrollViewDidEndScrollingAnimation(platform::ScrollView&) { camera_.didEndScrollingAnimation(); }

void KMMapView::scrollViewWillBeginZooming(platform::ScrollView& scrollView, const std::shared_ptr<View>&) {
  camera_.willBeginZooming(scrollView);
  // Paired with the call in scrollViewDidEndZooming, which clears the state again.
  loadingViewSetMapZooming(true);
}

void KMMapView::scrollViewDidZoom(platform::ScrollView& scrollView) {
  // The camera tells whether the user caused this zoom; only then does the user display hear of it
  // as such, while mapZoomedTo below is called for every zoom.
  if (camera_.didZoom(scrollView)) userDisplay_.mapZoomedByUser();
  correctPositionOfAllAnnotations();
  userDisplay_.mapZoomedTo(zoom());
}

void KMMapView::scrollViewDidEndZooming(platform::ScrollView&, const std::shared_ptr<View>&, double) {
  camera_.didEndZooming();
  correctPositionOfAllAnnotations();
  loadingViewSetMapZooming(false);
}

void KMMapView::scrollViewDidScroll(platform::ScrollView& scrollView) {
  // The loading view's pattern follows the map.
  if (auto loading = std::dynamic_pointer_cast<KMLoadingTileView>(loadingTileView_)) {
    // The pattern moves by the distance from the camera's last offset: with a last offset of 100,
    // a new one of 130 and the pattern at 40, it goes to 70.
    const Point offset = scrollView.contentOffset();
    const Point shown = loading->contentOffset();
    const Point last = camera_.lastContentOffset();
    loading->setContentOffset({shown.x + offset.x - last.x, shown.y + offset.y - last.y});
  }
}

// --- Other behaviour

void KMMapView::setFrame(const Rect& frame) {
  if (frame == this->frame()) return;
  if (!frame.isFinite() || frame.width() < 0 || frame.height() < 0) {
    platform::View::setFrame(frame);  // refused and logged there
    return;
  }
  // Read while the old size still applies, then set again below, so that the same point stays in
  // the middle of the resized map.
  const KMMercatorPoint center = centerProjectedPoint();
  platform::View::setFrame(frame);
  const Rect inside(0, 0, frame.width(), frame.height());
  if (backgroundView_) backgroundView_->setFrame(inside);
  if (isSetUp()) mapScrollView()->setFrame(inside);
  if (const auto& overlay = pass_.overlay()) overlay->setFrame(inside);
  setCenterProjectedPoint(center, false);
  correctPositionOfAllAnnotations();
  setMinZoom(0);
  loadingViewSetMapZooming(false);
}

// Null stands for the built-in loading view, which is made when needed. loadingTileView_ is set
// only while that view is the background; a caller's own view resets it, so the code that follows
// zooming and scrolling then finds nothing to update.
void KMMapView::setBackgroundView(platform::ViewPtr view) {
  if (view && view == backgroundView_) return;
  // The loading view is already showing, so asking for it again must not take it down and put it
  // back.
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
  // At the bottom, so that a background changed later does not cover the scroll view.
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

// Climbs the responder chain to the nearest view controller; null when there is none, for example
// while the view is in no hierarchy.
std::shared_ptr<platform::ViewController> KMMapView::viewController() const {
  for (auto r = nextResponder(); r; r = r->nextResponder()) {
    if (auto controller = std::dynamic_pointer_cast<platform::ViewController>(r)) return controller;
  }
  return nullptr;
}

void KMMapView::updateConstraints() {
  if (auto controller = viewController()) controls_.pinTo(*controller);
  platform::View::updateConstraints();
}

void KMMapView::layoutSubviews() {
  // performInitialization clears the flag at its start, so a later layout does not set the map up
  // a second time.
  if (needsDeferredSetUp_ && !isSetUp()) {
    // Made as a storyboard makes it: set up now, with the sources added so
    // far or else the hosted default map (asked for only when it is needed).
    performInitialization(earlyTileSources_.empty() ? KMKartmapSource::create() : nullptr, kDefaultCenter, kDefaultZoom,
                          kDefaultMaxZoom, kDefaultMinZoom, nullptr);
  }
  controls_.followLayout();
  platform::View::layoutSubviews();
}

void KMMapView::removeFromSuperview() {
  controls_.forgetPresenter();
  platform::View::removeFromSuperview();
}

// Looks inside the Kartmap bundle within the main bundle. A missing bundle and a missing file both
// give an empty result, not an error.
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
  // Only a dot after the last slash counts as an extension: "pin" becomes "pin.png",
  // "icons.v2/pin" becomes "icons.v2/pin.png", and "pin.jpg" stays as it is.
  if (file.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) file += ".png";
  auto path = pathForBundleResourceNamed(file, "");
  return path ? platform::Image::imageWithContentsOfFile(*path) : nullptr;
}

std::string KMMapView::description() const {
  const Rect b = bounds();
  return platform::format("MapView at {%.0f,%.0f}-{%.0fx%.0f}", b.minX(), b.minY(), b.width(), b.height());
}

void KMMapView::didReceiveMemoryWarning() {
  // The cache can be absent, since setTileCache takes whatever pointer it is given.
  if (auto cache = tileCache()) cache->didReceiveMemoryWarning();
  tileSourcesContainer_->didReceiveMemoryWarning();
}

void KMMapView::handleMemoryWarningNotification() { didReceiveMemoryWarning(); }

void KMMapView::handleWillChangeOrientationNotification() {
  userDisplay_.interfaceWillRotate();
  camera_.interfaceWillRotate();
}

void KMMapView::handleDidChangeOrientationNotification() {
  camera_.interfaceDidRotate();
  // The heading is updated only after the rotation, as it depends on the new orientation.
  updateHeadingForDeviceOrientation();
}
