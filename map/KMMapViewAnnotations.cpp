// The map view's annotations: the two sets, the quad tree, the annotation
// pass that gives the annotations in view their layers and places them, and
// the order of the layers.

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <typeinfo>
#include <utility>

#include "map/KMAnnotation.h"
#include "map/KMMapLayer.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMQuadTree.h"
#include "map/KMShapeAnnotations.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"

namespace {

using AnnotationPtr = KMMapView::AnnotationPtr;
using Less = std::function<bool(const AnnotationPtr&, const AnnotationPtr&)>;

/// The margin around the view within which annotations keep their layers (points).
constexpr double kPassMargin = 150;

/// A merge sort: it reads only within the array whatever the comparator
/// answers, so a comparator that is no strict order gives some order, never
/// a crash.
template <typename T, typename L>
void sortWithin(std::vector<T>& items, const L& less) {
  std::vector<T> buffer(items.size());
  for (size_t width = 1; width < items.size(); width *= 2) {
    for (size_t lo = 0; lo < items.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, items.size());
      const size_t hi = std::min(lo + 2 * width, items.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(items[j], items[i]) ? items[j++] : items[i++];
      while (i < mid) buffer[k++] = items[i++];
      while (j < hi) buffer[k++] = items[j++];
    }
    items.swap(buffer);
  }
}

/// A marker layer (most often exactly one, known without a cast).
bool isMarkerLayer(const platform::Layer* l) {
  return l && (typeid(*l) == typeid(KMMarker) || dynamic_cast<const KMMarker*>(l) != nullptr);
}

bool isMarker(const AnnotationPtr& a) { return isMarkerLayer(a->currentLayer().get()); }

/// Only translations from the layer up to the root.
bool onlyTranslated(const platform::Layer* layer) {
  for (const platform::Layer* l = layer; l; l = l->superlayer().get()) {
    if (!l->transform().isIdentity()) return false;
  }
  return true;
}

/// The annotations' heights in the map view's layer as
/// KMAnnotation::absolutePosition() answers them, walking up the layer tree
/// once per superlayer instead of twice per annotation. Where nothing above
/// the superlayer and the map's layer is transformed, the conversion adds
/// the two translations to the height one after the other, as it does, so
/// the answer is the same to the last bit; elsewhere it is asked.
class HeightsInMap {
 public:
  explicit HeightsInMap(const platform::Layer* mapLayer) : mapLayer_(mapLayer) {}

  double of(const KMAnnotation& a) {
    const platform::LayerPtr superlayer = a.currentLayer() ? a.currentLayer()->superlayer() : nullptr;
    const platform::Point p = a.position();
    const auto map = superlayer ? a.mapView() : nullptr;
    if (!map) return p.y;
    if (map->layer().get() != mapLayer_) return a.absolutePosition().y;
    if (superlayer.get() == mapLayer_) return p.y;
    if (superlayer.get() != superlayer_) {
      superlayer_ = superlayer.get();
      translated_ = onlyTranslated(superlayer_) && onlyTranslated(mapLayer_);
      if (translated_) {
        toRoot_ = superlayer_->convertPointToLayer({0, 0}, nullptr).y;
        fromRoot_ = mapLayer_->convertPointFromLayer({0, 0}, nullptr).y;
      }
    }
    if (!translated_ || !std::isfinite(p.x) || !std::isfinite(p.y)) return a.absolutePosition().y;
    const double y = (p.y + toRoot_) + fromRoot_;
    // Debug builds (the tests) hold every answer against the long way.
    assert(y == a.absolutePosition().y);
    return y;
  }

 private:
  const platform::Layer* mapLayer_;
  const platform::Layer* superlayer_ = nullptr;
  bool translated_ = false;
  double toRoot_ = 0, fromRoot_ = 0;
};

}  // namespace

bool KMMapView::AnnotationList::insert(const AnnotationPtr& a) {
  if (!members.insert(a.get())) return false;
  items.push_back(a);
  return true;
}

bool KMMapView::AnnotationList::erase(const AnnotationPtr& a) {
  if (members.erase(a.get()) == 0) return false;
  std::erase(items, a);
  return true;
}

void KMMapView::AnnotationList::eraseAll(const std::vector<AnnotationPtr>& gone) {
  size_t erased = 0;
  for (const auto& a : gone) {
    if (a) erased += members.erase(a.get());
  }
  // What is no longer a member leaves the list.
  if (erased != 0) std::erase_if(items, [&](const AnnotationPtr& a) { return members.count(a.get()) == 0; });
}

std::vector<AnnotationPtr> KMMapView::annotations() const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return annotations_.items;
}

std::vector<AnnotationPtr> KMMapView::disabledAnnotations() const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  std::vector<AnnotationPtr> disabled;
  for (const auto& a : annotations_.items)
    if (!a->isEnabled()) disabled.push_back(a);
  return disabled;
}

std::vector<AnnotationPtr> KMMapView::visibleAnnotations() const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return visibleAnnotations_.items;
}

void KMMapView::setQuadTree(std::shared_ptr<KMQuadTree> tree) {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  quadTree_ = std::move(tree);
}

void KMMapView::setClusteringEnabled(bool enabled) {
  clusteringEnabled_ = enabled;
  correctPositionOfAllAnnotations();
}

// --- Adding and removing

void KMMapView::addAnnotation(const AnnotationPtr& annotation) {
  if (!annotation) return;
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    if (!annotations_.insert(annotation)) return;
    if (quadTree_) quadTree_->addAnnotation(annotation);
  }
  if (clusteringEnabled_) {
    correctPositionOfAllAnnotations();
    return;
  }
  correctScreenPosition(annotation, false);
  if (!annotation->layer() && annotation->isAnnotationOnScreen() &&
      delegateHas_[size_t(KMMapViewDelegate::Callback::LayerForAnnotation)]) {
    if (auto d = delegate_.lock()) annotation->setLayer(d->mapViewLayerForAnnotation(*this, annotation));
  }
  if (auto l = annotation->layer(); l && overlayView_) {
    overlayView_->addSublayer(l);
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    visibleAnnotations_.insert(annotation);
  }
  correctOrderingOfAllAnnotations();
}

void KMMapView::addAnnotations(const std::vector<AnnotationPtr>& annotations) {
  if (annotations.empty()) return;
  replaceAnnotations({}, annotations);
}

void KMMapView::removeAnnotation(const AnnotationPtr& annotation) {
  if (!annotation) return;
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    annotations_.erase(annotation);
    visibleAnnotations_.erase(annotation);
    if (quadTree_) quadTree_->removeAnnotation(annotation);
  }
  annotation->setLayer(nullptr);
  correctPositionOfAllAnnotations();
}

void KMMapView::removeAnnotations(const std::vector<AnnotationPtr>& annotations) {
  replaceAnnotations(annotations, {});
}

void KMMapView::replaceAnnotations(const std::vector<AnnotationPtr>& goneIn,
                                   const std::vector<AnnotationPtr>& addedIn) {
  std::vector<AnnotationPtr> gone;
  gone.reserve(goneIn.size());
  for (const auto& a : goneIn) {
    if (a && !a->isUserLocationAnnotation()) gone.push_back(a);
  }
  {
    // One lock, one sweep of each list and one batch each way through the
    // quad tree for the whole change.
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    annotations_.eraseAll(gone);
    visibleAnnotations_.eraseAll(gone);
    std::vector<AnnotationPtr> added;
    added.reserve(addedIn.size());
    for (const auto& a : addedIn) {
      if (a && annotations_.insert(a)) added.push_back(a);
    }
    if (quadTree_) {
      quadTree_->removeAnnotations(gone);
      quadTree_->addAnnotations(added);
    }
    // Those that came back keep their layers.
    if (!added.empty()) std::erase_if(gone, [this](const AnnotationPtr& a) { return annotations_.contains(a); });
  }
  dropLayersOf(gone);
  correctPositionOfAllAnnotations();
}

void KMMapView::dropLayersOf(const std::vector<AnnotationPtr>& annotations) {
  // Most often every layer is in the overlay: one removal for all of them.
  platform::LayerPtr superlayer;
  std::vector<platform::LayerPtr> batch;
  const auto flush = [&] {
    if (superlayer) superlayer->removeSublayers(batch);
    batch.clear();
  };
  for (const auto& a : annotations) {
    const auto& l = a->currentLayer();
    if (!l) continue;
    auto s = l->superlayer();
    if (!s) continue;
    if (s != superlayer) {
      flush();
      superlayer = std::move(s);
    }
    batch.push_back(l);
  }
  flush();
  for (const auto& a : annotations) a->setLayer(nullptr);
}

void KMMapView::removeAllAnnotations() { removeAnnotations(annotations()); }

// --- Positions

void KMMapView::correctScreenPosition(const AnnotationPtr& annotation, bool animated) {
  annotation->setPosition(projectedPointToPixel(annotation->projectedLocation()), animated);
}

platform::Point KMMapView::mapPositionForAnnotation(const AnnotationPtr& annotation) {
  correctScreenPosition(annotation, false);
  return annotation->position();
}

void KMMapView::overlayMoveLayersBy(platform::Point delta) {
  if (overlayView_) overlayView_->moveLayersBy(delta);
}

bool KMMapView::showLayerOfAnnotation(const AnnotationPtr& annotation, const platform::LayerPtr& above,
                                      bool insertAtBottom, std::vector<platform::LayerPtr>* entering) {
  if (!annotation->layer() && delegateHas_[size_t(KMMapViewDelegate::Callback::LayerForAnnotation)]) {
    if (auto d = delegate_.lock()) annotation->setLayer(d->mapViewLayerForAnnotation(*this, annotation));
  }
  auto l = annotation->layer();
  if (!l) return false;
  if (isMarkerLayer(l.get())) l->setTransform(annotationTransform_);
  if (overlayView_ && l->superlayer() != overlayView_->layer()) {
    if (entering) {
      entering->push_back(std::move(l));
    } else if (above) {
      overlayView_->insertSublayerAbove(l, above);
    } else if (insertAtBottom) {
      overlayView_->insertSublayer(l, 0);
    } else {
      overlayView_->addSublayer(l);
    }
  }
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    visibleAnnotations_.insert(annotation);
  }
  return true;
}

void KMMapView::hideLayerOfAnnotation(const AnnotationPtr& annotation, bool delegateFirst) {
  using C = KMMapViewDelegate::Callback;
  auto d = delegate_.lock();
  if (d && delegateHas_[size_t(C::WillHideLayerForAnnotation)]) d->mapViewWillHideLayerForAnnotation(*this, annotation);
  annotation->setLayer(nullptr);
  auto leave = [&] {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    visibleAnnotations_.erase(annotation);
  };
  if (!delegateFirst) leave();
  if (d && delegateHas_[size_t(C::DidHideLayerForAnnotation)]) d->mapViewDidHideLayerForAnnotation(*this, annotation);
  if (delegateFirst) leave();
}

void KMMapView::correctPositionOfAllAnnotationsIncludingInvisibles(bool includingInvisibles, bool animated) {
  if (annotationPassRunning_) {
    // Asked from a callback of the running pass: once more after it, with
    // the widest of what was asked.
    PendingPass& p = pendingAnnotationPass_.emplace(pendingAnnotationPass_.value_or(PendingPass{}));
    p.includingInvisibles = p.includingInvisibles || includingInvisibles;
    p.animated = p.animated || animated;
    return;
  }
  annotationPassRunning_ = true;
  runAnnotationPass(includingInvisibles, animated);
  while (pendingAnnotationPass_) {
    const PendingPass p = *pendingAnnotationPass_;
    pendingAnnotationPass_.reset();
    runAnnotationPass(p.includingInvisibles, p.animated);
  }
  annotationPassRunning_ = false;
}

void KMMapView::runAnnotationPass(bool includingInvisibles, bool animated) {
  // 1
  platform::Transaction::begin();
  if (!animated || (mapScrollView_ && mapScrollView_->isZooming())) {
    platform::Transaction::setDisableActions(true);
  } else {
    platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
    platform::Transaction::setAnimationDuration(0.3);
  }
  // 2
  accumulatedDelta_ = {0, 0};
  overlayMoveLayersBy({0, 0});

  std::shared_ptr<KMQuadTree> tree;
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    tree = quadTree_;
  }
  const auto repositionVisible = [&] {
    for (const auto& a : visibleAnnotations()) correctScreenPosition(a, animated);
  };
  if (tree) {
    // 3
    if (!includingInvisibles || mapScrollViewIsZooming_) {
      repositionVisible();
      platform::Transaction::commit();
      return;
    }
    const double mpp = metersPerPixel_;
    KMMercatorRect area = projectedBounds();
    area.origin.x -= kPassMargin * mpp;
    area.origin.y -= kPassMargin * mpp;
    area.size.width += 2 * kPassMargin * mpp;
    area.size.height += 2 * kPassMargin * mpp;
    const auto found = tree->annotationsInProjectedRect(
        area, clusteringEnabled_, {clusterAreaSize_.width * mpp, clusterAreaSize_.height * mpp},
        {clusterMarkerSize_.width * mpp, clusterMarkerSize_.height * mpp}, positionClusterMarkersAtTheGravityCenter_);
    // The sets' lock held for the whole walk (it is recursive, so the
    // delegate's callbacks may still change them).
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    const std::vector<AnnotationPtr> before = visibleAnnotations_.items;
    // The layers that enter the overlay go in with one call, in the order
    // found, before they are placed (so a layer shown again moves without an
    // animation, as a new one does).
    // By their places in `found`, which holds them.
    std::vector<size_t> shown, owners;
    std::vector<platform::LayerPtr> entering;
    shown.reserve(found.size());
    owners.reserve(found.size());
    entering.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      const size_t waiting = entering.size();
      if (showLayerOfAnnotation(found[i], nullptr, false, &entering)) shown.push_back(i);
      if (entering.size() != waiting) owners.push_back(i);
    }
    // A delegate's callback may have given an annotation another layer meanwhile.
    for (size_t i = 0; i < entering.size(); ++i) {
      if (found[owners[i]]->currentLayer() != entering[i]) entering[i].reset();
    }
    if (overlayView_) overlayView_->addSublayers(entering);
    map_detail::PointerSet<KMAnnotation> kept;
    kept.reserve(shown.size());
    for (const size_t i : shown) {
      correctScreenPosition(found[i], animated);
      kept.insert(found[i].get());
    }
    for (const auto& a : before) {
      if (kept.contains(a.get()) || a->isUserLocationAnnotation()) continue;
      if (visibleAnnotations_.contains(a)) hideLayerOfAnnotation(a, true);
    }
  } else if (includingInvisibles) {
    // 4, holding the sets' lock while walking them (a snapshot, so that a
    // delegate's change of them cannot pull the walk's ground away).
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    const std::vector<AnnotationPtr> all = annotations_.items;
    platform::LayerPtr previous;
    for (const auto& a : all) {
      correctScreenPosition(a, animated);
      if (a->isAnnotationWithinBounds(bounds())) {
        if (showLayerOfAnnotation(a, previous, true)) previous = a->layer();
      } else if (!a->isUserLocationAnnotation() && visibleAnnotations_.contains(a)) {
        hideLayerOfAnnotation(a, false);
      }
    }
  } else {
    repositionVisible();
  }
  // 5
  correctOrderingOfAllAnnotations();
  platform::Transaction::commit();
}

// --- Order

/// What the default order reads of an annotation, gathered once per sort
/// (its absolute position walks the layer tree up to the map).
struct KMMapView::OrderKey {
  bool userLocation = false;
  bool userLocationDot = false;
  bool halo = false;
  bool cluster = false;
  bool marker = false;
  double y = 0;
};

KMMapView::OrderKey KMMapView::orderKeyOf(const AnnotationPtr& a, bool withHeight) const {
  OrderKey k;
  k.userLocation = a->isUserLocationAnnotation();
  if (k.userLocation) {
    k.userLocationDot = a->className() == "KMUserLocation";
    k.halo = a->annotationType() == "KMTrackingHaloAnnotation";
  }
  if (orderMarkersByYPosition_) {
    k.cluster = a->isClusterAnnotation();
    k.marker = isMarker(a);
    if (withHeight) k.y = a->absolutePosition().y;
  }
  return k;
}

bool KMMapView::orderKeyIsBelow(const OrderKey& a, const OrderKey& b) const {
  // -1: a below b; 1: a above b; 0: the same.
  const auto compare = [&]() -> int {
    if (a.userLocation != b.userLocation) return a.userLocation ? -1 : 1;
    if (a.userLocation) {
      if (a.userLocationDot != b.userLocationDot) return a.userLocationDot ? 1 : -1;
      if (a.halo != b.halo) return a.halo ? 1 : -1;
    }
    if (!orderMarkersByYPosition_) return 0;
    if (a.cluster != b.cluster) return (a.cluster == orderClusterMarkersAboveOthers_) ? 1 : -1;
    if (a.marker != b.marker) return a.marker ? 1 : -1;
    if (a.y == b.y) return 0;
    return a.y > b.y ? 1 : -1;
  };
  return compare() < 0;
}

bool KMMapView::defaultAnnotationOrderIsBelow(const AnnotationPtr& a, const AnnotationPtr& b) const {
  return orderKeyIsBelow(orderKeyOf(a), orderKeyOf(b));
}

void KMMapView::correctOrderingOfAllAnnotations() {
  // 1
  std::vector<AnnotationPtr> shown = visibleAnnotations();
  Less less;
  if (delegateHas_[size_t(KMMapViewDelegate::Callback::AnnotationSortingComparator)]) {
    if (auto d = delegate_.lock()) less = d->annotationSortingComparatorForMapView(*this);
  }
  if (less) {
    sortWithin(shown, less);
  } else {
    // The default order, on keys read once.
    std::vector<std::pair<OrderKey, size_t>> keyed;
    keyed.reserve(shown.size());
    HeightsInMap heights(layer().get());
    const auto below = [this](const auto& a, const auto& b) { return orderKeyIsBelow(a.first, b.first); };
    bool heightsAreNumbers = true;
    for (size_t i = 0; i < shown.size(); ++i) {
      keyed.emplace_back(orderKeyOf(shown[i], false), i);
      if (orderMarkersByYPosition_) {
        keyed.back().first.y = heights.of(*shown[i]);
        heightsAreNumbers = heightsAreNumbers && !std::isnan(keyed.back().first.y);
      }
    }
    if (heightsAreNumbers && shown.size() <= UINT32_MAX) {
      // Without a NaN height the comparator is a strict weak order: the
      // flags it asks one after the other, as one rank, then the height. The
      // merge below keeps equals in the order of the visible set, so the
      // place in that set breaks ties here: the same order, ties included.
      struct Ranked {
        uint32_t rank;
        uint32_t index;
        double y;
      };
      std::vector<Ranked> ranked;
      ranked.reserve(keyed.size());
      for (const auto& [k, i] : keyed) {
        const uint32_t rank = (k.userLocation ? 0U : 16U) | (k.userLocationDot ? 8U : 0U) | (k.halo ? 4U : 0U) |
                              (orderMarkersByYPosition_ && k.cluster == orderClusterMarkersAboveOthers_ ? 2U : 0U) |
                              (orderMarkersByYPosition_ && k.marker ? 1U : 0U);
        ranked.push_back({rank, static_cast<uint32_t>(i), orderMarkersByYPosition_ ? k.y : 0.0});
      }
      std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.y != b.y) return a.y < b.y;
        return a.index < b.index;
      });
      // Debug builds (the tests) hold the order against the merge.
      assert(([&] {
        auto merged = keyed;
        sortWithin(merged, below);
        for (size_t i = 0; i < merged.size(); ++i)
          if (merged[i].second != ranked[i].index) return false;
        return true;
      }()));
      for (size_t i = 0; i < ranked.size(); ++i) keyed[i].second = ranked[i].index;
    } else {
      // A merge sort over the same answers: a NaN height makes the
      // comparator no order, and the merge still gives one.
      sortWithin(keyed, below);
    }
    std::vector<AnnotationPtr> sorted;
    sorted.reserve(shown.size());
    for (const auto& k : keyed) sorted.push_back(std::move(shown[k.second]));
    shown.swap(sorted);
  }
  // 2
  for (size_t i = 0; i < shown.size(); ++i) {
    if (const auto& l = shown[i]->currentLayer()) l->setZPosition(double(i));
  }
  // 3
  if (currentAnnotation_) {
    if (auto l = currentAnnotation_->currentLayer()) l->setZPosition(FLT_MAX);
    if (currentCallout_) currentCallout_->layer()->setZPosition(FLT_MAX);
  }
}

void KMMapView::setCurrentAnnotation(AnnotationPtr annotation, platform::ViewPtr callout) {
  currentAnnotation_ = std::move(annotation);
  currentCallout_ = std::move(callout);
}

AnnotationPtr KMMapView::findAnnotationInLayer(const platform::LayerPtr& layer) {
  platform::LayerPtr l = layer;
  for (int i = 0; i < 3 && l; ++i, l = l->superlayer()) {
    if (auto* m = dynamic_cast<KMMapLayer*>(l.get())) return m->annotation();
  }
  return nullptr;
}

void KMMapView::annotationDidChangeDragState(const AnnotationPtr& annotation, uint64_t newState, uint64_t oldState) {
  if (!delegateHas_[size_t(KMMapViewDelegate::Callback::DidChangeDragState)]) return;
  if (auto d = delegate_.lock()) d->mapViewAnnotation(*this, annotation, newState, oldState);
}

// --- Tint

void KMMapView::tintColorDidChange() {
  updateTintOfUserDisplay();
  updateTintOfPointAnnotations();
  if (currentCallout_) currentCallout_->setTintColor(tintColor());
}

void KMMapView::updateTintOfPointAnnotations() {
  bool any = false;
  for (const auto& a : annotations()) {
    auto point = std::dynamic_pointer_cast<KMPointAnnotation>(a);
    if (!point || !point->isAnnotationVisibleOnScreen()) continue;
    // A fresh pin in the new tint, in the overlay.
    point->setLayer(nullptr);
    if (auto l = point->layer(); l && overlayView_) overlayView_->addSublayer(l);
    any = true;
  }
  if (any) correctPositionOfAllAnnotations();
}
