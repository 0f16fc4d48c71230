/*
 * Keeps a map annotation's derived values in step with its coordinate. A coordinate goes through
 * deriveFromCoordinate, which asks the map view's projection for metres and then the view for
 * pixels; the pixels move the layer, and the quad-tree node is told last. The map view and the
 * nodes are held weakly, so the methods lock them and fall back when they are gone. Only the
 * clustering flag and the quad-tree node pointer are guarded for use from several threads; the
 * other fields are plain.
 */
#include "map/KMAnnotation.h"

#include <algorithm>
#include <thread>

#include "map/KMMapLayer.h"
#include "map/KMMapView.h"
#include "map/KMProjection.h"
#include "map/KMQuadTree.h"
#include "map/internal/BlockPool.h"
#include "platform/core/Format.h"

platform::ClassInfo& KMAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMAnnotation", &platform::Object::staticClassInfo());
  return info;
}

KMAnnotation::Ptr KMAnnotation::annotationWithMapView(const std::shared_ptr<KMMapView>& mapView,
                                                      platform::Coordinate coordinate,
                                                      std::optional<std::string> title) {
  // Object and reference count share one block from the pool allocator. Shared ownership is
  // required, since setLayer and the notices to the node call shared_from_this.
  return std::allocate_shared<KMAnnotation>(map_detail::PoolAllocator<KMAnnotation>(), mapView, coordinate,
                                            std::move(title));
}

KMAnnotation::KMAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
                           std::optional<std::string> title)
    : mapView_(mapView) {
  // As setCoordinate, without the calls a subclass could override (it is
  // not built yet) and without a node to tell.
  if (auto pixel = deriveFromCoordinate(coordinate)) position_ = *pixel;
  title_ = std::move(title);
}

KMAnnotation::~KMAnnotation() = default;

std::optional<platform::Point> KMAnnotation::deriveFromCoordinate(platform::Coordinate coordinate) {
  coordinate_ = coordinate;
  std::optional<platform::Point> pixel;
  // With no map view or projection the coordinate is still stored, but the projected location
  // keeps its last value and the empty result tells the caller to leave the pixel position alone.
  if (auto map = mapView_.lock(); map && map->projection()) {
    projectedLocation_ = map->projection()->coordinateToProjectedPoint(coordinate);
    pixel = map->projectedPointToPixel(projectedLocation_);
  }
  if (!hasBoundingBox_) projectedBoundingBox_ = KMMercatorRect{projectedLocation_, {1, 1}};
  return pixel;
}

void KMAnnotation::setCoordinate(platform::Coordinate coordinate) {
  if (auto pixel = deriveFromCoordinate(coordinate)) setPosition(*pixel, true);
  // Comes after the derivation so that the node finds the new box already in place; it is told
  // even when no pixel position could be derived.
  if (auto node = quadTreeNode()) {
    node->annotationDidChangeBoundingBox(std::static_pointer_cast<KMAnnotation>(shared_from_this()));
  }
}

// The slow path of NodeHold, taken when its first try found the flag set. On return the caller
// owns the hold; the acquire here pairs with the release in NodeHold's destructor.
void KMAnnotation::waitForNode(std::atomic_flag& held) {
  while (held.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void KMAnnotation::setClusteringEnabled(bool enabled) {
  // The exchange stores and reads the old value in one step, so when two threads switch to the
  // same value at once only one of them sees a change and tells the node.
  if (clusteringEnabled_.exchange(enabled) == enabled) return;
  // The flag first, then the node: a tree placing the annotation meanwhile
  // sets its node before it reads the flag, so one of the two sees the other
  // (the node's hold orders the two).
  if (auto node = quadTreeNode()) {
    node->annotationDidChangeClustering(std::static_pointer_cast<KMAnnotation>(shared_from_this()));
  }
}

void KMAnnotation::setPosition(platform::Point position, bool animated) {
  position_ = position;
  if (layer_) layer_->setPosition(position, animated);
}

platform::Point KMAnnotation::absolutePosition() const {
  auto map = mapView_.lock();
  platform::LayerPtr superlayer = layer_ ? layer_->superlayer() : nullptr;
  if (!map || !superlayer) return position_;
  return superlayer->convertPointToLayer(position_, map->layer().get());
}

void KMAnnotation::setLayer(const std::shared_ptr<KMMapLayer>& layer) {
  // Read before the removal below, after which the old layer can no longer say where it was shown.
  const platform::LayerPtr superlayer = layer_ ? layer_->superlayer() : nullptr;
  // Passing the layer already held skips the removal but still ties it to the annotation and
  // places it again.
  if (layer != layer_) {
    if (layer_) layer_->removeFromSuperlayer();
    layer_.reset();
  }
  if (!layer) return;
  layer_ = layer;
  layer->setAnnotation(std::static_pointer_cast<KMAnnotation>(shared_from_this()));
  if (superlayer && layer->superlayer() != superlayer) superlayer->addSublayer(layer);
  layer->setPosition(position_, false);
}

void KMAnnotation::setMapView(const std::shared_ptr<KMMapView>& mapView) {
  mapView_ = mapView;
  // A new map view recomputes nothing: the positions stay those of the old one until a setter
  // runs.
  if (!mapView) setLayer(nullptr);
}

std::optional<std::vector<KMAnnotation::Ptr>> KMAnnotation::clusteredAnnotations() const {
  if (!isClusterAnnotation_) return std::nullopt;
  auto node = clusterNode_.lock();
  // A cluster whose node is gone gives nullopt as well, not an empty list.
  if (!node) return std::nullopt;
  return node->clusteredAnnotations();
}

bool KMAnnotation::isAnnotationWithinBounds(const platform::Rect& bounds) const {
  if (hasBoundingBox_) {
    auto map = mapView_.lock();
    return map && KMMercatorRectIntersectsRect(map->projectedBounds(), projectedBoundingBox_);
  }
  return bounds.contains(position_);
}

bool KMAnnotation::isAnnotationOnScreen() const {
  auto map = mapView_.lock();
  if (!map) return false;
  return isAnnotationWithinBounds(map->bounds());
}

bool KMAnnotation::isAnnotationVisibleOnScreen() const { return layer_ && isAnnotationOnScreen(); }

void KMAnnotation::setBoundingBoxCoordinatesSouthWest(platform::Coordinate southWest, platform::Coordinate northEast) {
  auto map = mapView_.lock();
  // Returns before anything is written, so an earlier box and its flag stay as they were.
  if (!map || !map->projection()) return;
  const KMMercatorPoint sw = map->projection()->coordinateToProjectedPoint(southWest);
  const KMMercatorPoint ne = map->projection()->coordinateToProjectedPoint(northEast);
  // Corners (100, 200) and (400, 600) give the origin (100, 200) and a size of 300 by 400. The
  // size is signed: corners given the other way round make it negative.
  projectedBoundingBox_ = KMMercatorRect{sw, {ne.x - sw.x, ne.y - sw.y}};
  hasBoundingBox_ = true;
}

void KMAnnotation::setBoundingBoxFromLocations(const std::vector<platform::Coordinate>& locations) {
  // Each extreme starts at the far end of its range, so the first accepted location sets all four.
  // Locations (10, 20) and (12, 5) give the south-west corner (10, 5) and the north-east corner
  // (12, 20).
  double minLat = 90, minLon = 180, maxLat = -90, maxLon = -180;
  for (const auto& c : locations) {
    // Written so that NaN fails both tests.
    if (!(c.latitude >= -90 && c.latitude <= 90) || !(c.longitude >= -180 && c.longitude <= 180)) continue;
    minLat = std::min(minLat, c.latitude);
    minLon = std::min(minLon, c.longitude);
    maxLat = std::max(maxLat, c.latitude);
    maxLon = std::max(maxLon, c.longitude);
  }
  setBoundingBoxCoordinatesSouthWest({minLat, minLon}, {maxLat, maxLon});
}

std::string KMAnnotation::description() const {
  // Both choices are members, so this binds to one of them without a copy and the character
  // pointer taken next stays valid. An empty title still counts as a title.
  const std::optional<std::string>& name = title_ ? title_ : annotationType_;
  const char* shown = name ? name->c_str() : nullptr;  // prints "(null)"
  const KMMercatorPoint& p = projectedLocation_;
  const KMMercatorRect& b = projectedBoundingBox_;
  if (hasBoundingBox_) {
    return platform::format("<%@: %@ @ (%.0f,%.0f) {(%.0f,%.0f) - (%.0f,%.0f)}>", className(), shown, p.x, p.y,
                            b.origin.x, b.origin.y, b.origin.x + b.size.width, b.origin.y + b.size.height);
  }
  return platform::format("<%@: %@ @ (%.0f,%.0f)>", className(), shown, p.x, p.y);
}
