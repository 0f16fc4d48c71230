#include "map/internal/KMAnnotationPass.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <typeinfo>
#include <utility>

#include "map/KMAnnotation.h"
#include "map/KMMapCamera.h"
#include "map/KMMapLayer.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "map/KMQuadTree.h"
#include "map/KMShapeAnnotations.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"

namespace {

using AnnotationPtr = KMAnnotationPass::AnnotationPtr;
using Less = KMAnnotationPass::Less;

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

}  // namespace

KMAnnotationPass::KMAnnotationPass(platform::View& view, const KMMapCamera& camera, Host& host)
    : view_(view), camera_(camera), host_(host) {}

KMAnnotationPass::~KMAnnotationPass() { cancelDelayedPass(); }

void KMAnnotationPass::reset(std::shared_ptr<KMQuadTree> tree) {
  orderMarkersByYPosition_ = true;
  orderClusterMarkersAboveOthers_ = true;
  sets_.reset(std::move(tree));
  clusteringEnabled_ = false;
  positionClusterMarkersAtTheGravityCenter_ = true;
  clusterMarkerSize_ = {100, 100};
  clusterAreaSize_ = {150, 150};
}

std::vector<AnnotationPtr> KMAnnotationPass::disabledAnnotations() const {
  std::vector<AnnotationPtr> disabled = sets_.all();
  std::erase_if(disabled, [](const AnnotationPtr& a) { return a->isEnabled(); });
  return disabled;
}

void KMAnnotationPass::setClusteringEnabled(bool enabled) {
  clusteringEnabled_ = enabled;
  correctPositionOfAllAnnotations();
}

// --- The overlay

const std::shared_ptr<KMMapOverlayView>& KMAnnotationPass::makeOverlay(const platform::Rect& bounds) {
  overlay_ = std::make_shared<KMMapOverlayView>(platform::Rect(0, 0, bounds.width(), bounds.height()));
  overlay_->setUserInteractionEnabled(false);
  overlay_->setAutoresizingMask(platform::kAutoresizingFlexibleWidth | platform::kAutoresizingFlexibleHeight);
  return overlay_;
}

void KMAnnotationPass::dropOverlay() {
  if (overlay_) overlay_->removeFromSuperview();
  overlay_.reset();
}

// --- Adding and removing

void KMAnnotationPass::askForLayer(const AnnotationPtr& annotation) {
  if (annotation->layer()) return;
  if (auto layer = host_.layerForAnnotation(annotation)) annotation->setLayer(*layer);
}

void KMAnnotationPass::add(const AnnotationPtr& annotation) {
  if (!annotation || !sets_.add(annotation)) return;
  if (clusteringEnabled_) {
    correctPositionOfAllAnnotations();
    return;
  }
  correctScreenPosition(annotation, false);
  if (!annotation->layer() && annotation->isAnnotationOnScreen()) askForLayer(annotation);
  if (auto l = annotation->layer(); l && overlay_) {
    overlay_->addSublayer(l);
    sets_.markVisible(annotation);
  }
  correctOrderingOfAllAnnotations();
}

void KMAnnotationPass::remove(const AnnotationPtr& annotation) {
  if (!annotation) return;
  sets_.remove(annotation);
  annotation->setLayer(nullptr);
  correctPositionOfAllAnnotations();
}

void KMAnnotationPass::replace(const std::vector<AnnotationPtr>& goneIn, const std::vector<AnnotationPtr>& addedIn) {
  std::vector<AnnotationPtr> gone;
  gone.reserve(goneIn.size());
  for (const auto& a : goneIn) {
    if (a && !a->isUserLocationAnnotation()) gone.push_back(a);
  }
  dropLayersOf(sets_.replace(std::move(gone), addedIn));
  correctPositionOfAllAnnotations();
}

void KMAnnotationPass::dropLayersOf(const std::vector<AnnotationPtr>& annotations) {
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

// --- Positions

void KMAnnotationPass::correctScreenPosition(const AnnotationPtr& annotation, bool animated) {
  annotation->setPosition(camera_.projectedPointToPixel(annotation->projectedLocation()), animated);
}

void KMAnnotationPass::moveOverlayLayersBy(platform::Point delta) {
  if (overlay_) overlay_->moveLayersBy(delta);
}

void KMAnnotationPass::cancelDelayedPass() {
  if (delayedPass_) delayedPass_->invalidate();
  delayedPass_.reset();
}

void KMAnnotationPass::followScroll(bool zoomChanged, platform::Point delta) {
  // A later offset change schedules the delayed pass anew.
  cancelDelayedPass();
  if (zoomChanged) {
    // A zoom moves the layers shown; a pinch that just ended animates them there.
    correctPositionOfAllAnnotationsIncludingInvisibles(false, camera_.isPinching() && !camera_.scrollViewIsZooming());
    return;
  }
  accumulatedDelta_.x += delta.x;
  accumulatedDelta_.y += delta.y;
  if (std::fabs(accumulatedDelta_.x) < 150 && std::fabs(accumulatedDelta_.y) < 150) {
    moveOverlayLayersBy(accumulatedDelta_);
    delayedPass_ = platform::RunLoop::main().performAfter(
        platform::Clock::seconds(0.1),
        [this, owner = owner_] {
          if (auto keep = owner.lock()) correctPositionOfAllAnnotations();
        },
        platform::mediaClock());
  } else if (camera_.isPinching()) {
    correctPositionOfAllAnnotationsIncludingInvisibles(false, true);
  } else {
    correctPositionOfAllAnnotations();
  }
}

bool KMAnnotationPass::showLayerOfAnnotation(const AnnotationPtr& annotation, const platform::LayerPtr& above,
                                             bool insertAtBottom, std::vector<platform::LayerPtr>* entering) {
  askForLayer(annotation);
  auto l = annotation->layer();
  if (!l) return false;
  if (isMarkerLayer(l.get())) l->setTransform(annotationTransform_);
  if (overlay_ && l->superlayer() != overlay_->layer()) {
    if (entering) {
      entering->push_back(std::move(l));
    } else if (above) {
      overlay_->insertSublayerAbove(l, above);
    } else if (insertAtBottom) {
      overlay_->insertSublayer(l, 0);
    } else {
      overlay_->addSublayer(l);
    }
  }
  sets_.markVisible(annotation);
  return true;
}

void KMAnnotationPass::hideLayerOfAnnotation(const AnnotationPtr& annotation, bool delegateFirst) {
  host_.willHideLayerForAnnotation(annotation);
  annotation->setLayer(nullptr);
  auto leave = [&] { sets_.markHidden(annotation); };
  if (!delegateFirst) leave();
  host_.didHideLayerForAnnotation(annotation);
  if (delegateFirst) leave();
}

void KMAnnotationPass::correctPositionOfAllAnnotationsIncludingInvisibles(bool includingInvisibles, bool animated) {
  if (running_) {
    // Asked from a callback of the running pass: once more after it, with
    // the widest of what was asked.
    PendingPass& p = pending_.emplace(pending_.value_or(PendingPass{}));
    p.includingInvisibles = p.includingInvisibles || includingInvisibles;
    p.animated = p.animated || animated;
    return;
  }
  running_ = true;
  run(includingInvisibles, animated);
  while (pending_) {
    const PendingPass p = *pending_;
    pending_.reset();
    run(p.includingInvisibles, p.animated);
  }
  running_ = false;
}

void KMAnnotationPass::run(bool includingInvisibles, bool animated) {
  // One transaction: without animations when not asked or while zooming.
  platform::Transaction::begin();
  if (!animated || camera_.scrollViewIsZooming()) {
    platform::Transaction::setDisableActions(true);
  } else {
    platform::Transaction::setAnimationTimingFunction(platform::TimingFunction::easeInEaseOut());
    platform::Transaction::setAnimationDuration(0.3);
  }
  // The overlay's scrolling since the last pass is settled.
  accumulatedDelta_ = {0, 0};
  moveOverlayLayersBy({0, 0});

  const std::shared_ptr<KMQuadTree> tree = sets_.tree();
  const auto repositionVisible = [&] {
    for (const auto& a : sets_.visible()) correctScreenPosition(a, animated);
  };
  if (tree) {
    // With the tree: only the shown ones move during a pinch or a pass of the visible ones.
    if (!includingInvisibles || camera_.isPinching()) {
      repositionVisible();
      platform::Transaction::commit();
      return;
    }
    const double mpp = camera_.metersPerPixel();
    KMMercatorRect area = camera_.projectedBounds();
    area.origin.x -= kPassMargin * mpp;
    area.origin.y -= kPassMargin * mpp;
    area.size.width += 2 * kPassMargin * mpp;
    area.size.height += 2 * kPassMargin * mpp;
    const auto found = tree->annotationsInProjectedRect(
        area, clusteringEnabled_, {clusterAreaSize_.width * mpp, clusterAreaSize_.height * mpp},
        {clusterMarkerSize_.width * mpp, clusterMarkerSize_.height * mpp}, positionClusterMarkersAtTheGravityCenter_);
    // The sets are read and marked one step at a time, never locked across
    // a delegate's callback (which may change them).
    const std::vector<AnnotationPtr> before = sets_.visible();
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
    if (overlay_) overlay_->addSublayers(entering);
    map_detail::PointerSet<KMAnnotation> kept;
    kept.reserve(shown.size());
    for (const size_t i : shown) {
      correctScreenPosition(found[i], animated);
      kept.insert(found[i].get());
    }
    for (const auto& a : before) {
      if (kept.contains(a.get()) || a->isUserLocationAnnotation()) continue;
      if (sets_.isVisible(a)) hideLayerOfAnnotation(a, true);
    }
  } else if (includingInvisibles) {
    // Without the tree: every annotation, walked on a copy of the set (a
    // delegate's callback may change the set meanwhile).
    const std::vector<AnnotationPtr> all = sets_.all();
    platform::LayerPtr previous;
    for (const auto& a : all) {
      correctScreenPosition(a, animated);
      if (a->isAnnotationWithinBounds(view_.bounds())) {
        if (showLayerOfAnnotation(a, previous, true)) previous = a->layer();
      } else if (!a->isUserLocationAnnotation() && sets_.isVisible(a)) {
        hideLayerOfAnnotation(a, false);
      }
    }
  } else {
    repositionVisible();
  }
  correctOrderingOfAllAnnotations();
  platform::Transaction::commit();
}

// --- Order

/// What the default order reads of an annotation, gathered once per sort
/// (its absolute position walks the layer tree up to the map).
struct KMAnnotationPass::OrderKey {
  bool userLocation = false;
  bool userLocationDot = false;
  bool halo = false;
  bool cluster = false;
  bool marker = false;
  double y = 0;
};

KMAnnotationPass::OrderKey KMAnnotationPass::orderKeyOf(const AnnotationPtr& a) const {
  OrderKey k;
  k.userLocation = a->isUserLocationAnnotation();
  if (k.userLocation) {
    k.userLocationDot = a->className() == "KMUserLocation";
    k.halo = a->annotationType() == "KMTrackingHaloAnnotation";
  }
  if (orderMarkersByYPosition_) {
    k.cluster = a->isClusterAnnotation();
    k.marker = isMarker(a);
    k.y = a->absolutePosition().y;
  }
  return k;
}

bool KMAnnotationPass::orderKeyIsBelow(const OrderKey& a, const OrderKey& b) const {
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

bool KMAnnotationPass::defaultAnnotationOrderIsBelow(const AnnotationPtr& a, const AnnotationPtr& b) const {
  return orderKeyIsBelow(orderKeyOf(a), orderKeyOf(b));
}

void KMAnnotationPass::correctOrderingOfAllAnnotations() {
  // The shown annotations sorted: by the host's comparator, else by the default order.
  std::vector<AnnotationPtr> shown = sets_.visible();
  const Less less = host_.sortingComparator();
  if (less) {
    sortWithin(shown, less);
  } else {
    // The default order, on keys read once.
    std::vector<std::pair<OrderKey, size_t>> keyed;
    keyed.reserve(shown.size());
    const auto below = [this](const auto& a, const auto& b) { return orderKeyIsBelow(a.first, b.first); };
    bool heightsAreNumbers = true;
    for (size_t i = 0; i < shown.size(); ++i) {
      keyed.emplace_back(orderKeyOf(shown[i]), i);
      heightsAreNumbers = heightsAreNumbers && !std::isnan(keyed.back().first.y);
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
  // Their layers stacked in that order.
  for (size_t i = 0; i < shown.size(); ++i) {
    if (const auto& l = shown[i]->currentLayer()) l->setZPosition(double(i));
  }
  // The selection and its callout on top.
  if (currentAnnotation_) {
    if (auto l = currentAnnotation_->currentLayer()) l->setZPosition(FLT_MAX);
    if (currentCallout_) currentCallout_->layer()->setZPosition(FLT_MAX);
  }
}

AnnotationPtr KMAnnotationPass::findAnnotationInLayer(const platform::LayerPtr& layer) {
  platform::LayerPtr l = layer;
  for (int i = 0; i < 3 && l; ++i, l = l->superlayer()) {
    if (auto* m = dynamic_cast<KMMapLayer*>(l.get())) return m->annotation();
  }
  return nullptr;
}

void KMAnnotationPass::updateTintOfPointAnnotations() {
  bool any = false;
  for (const auto& a : sets_.all()) {
    auto point = std::dynamic_pointer_cast<KMPointAnnotation>(a);
    if (!point || !point->isAnnotationVisibleOnScreen()) continue;
    // A fresh pin in the new tint, in the overlay.
    point->setLayer(nullptr);
    if (auto l = point->layer(); l && overlay_) overlay_->addSublayer(l);
    any = true;
  }
  if (any) correctPositionOfAllAnnotations();
}

void KMAnnotationPass::applyAnnotationTransformToMarkers() {
  for (const auto& a : sets_.visible()) {
    const auto& l = a->currentLayer();
    if (dynamic_cast<KMMarker*>(l.get())) l->setTransform(annotationTransform_);
  }
}
