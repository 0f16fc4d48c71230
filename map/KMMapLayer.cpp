/*
 * Moves an annotation's layer and folds the five gesture drag states into two, passing each real
 * change to the map view reached through the weakly held annotation.
 */
#include "map/KMMapLayer.h"

#include "map/KMAnnotation.h"
#include "map/KMMapView.h"

platform::ClassInfo& KMMapLayer::staticClassInfo() {
  static platform::ClassInfo info("KMMapLayer", &platform::ScrollLayer::staticClassInfo());
  return info;
}

KMMapLayer::KMMapLayer() = default;

void KMMapLayer::setPosition(platform::Point position, bool animated) {
  (void)animated;  // the transaction around the move decides
  platform::Layer::setPosition(position);
}

void KMMapLayer::setDragState(uint64_t state, bool animated) {
  (void)animated;
  uint64_t folded = 0;
  switch (state) {
    case kDragStateNone:
    case kDragStateCanceling:
    case kDragStateEnding: folded = kDragStateNone; break;
    case kDragStateStarting:
    case kDragStateDragging: folded = kDragStateDragging; break;
    default: return;
  }
  if (folded == dragState_) return;
  const uint64_t old = dragState_;
  // Stored before the map view is told, so a callback reading dragState() sees the new value. With
  // no annotation the state still changes, silently.
  dragState_ = folded;
  auto a = annotation();
  if (!a) return;
  if (auto map = a->mapView()) map->annotationDidChangeDragState(a, folded, old);
}
