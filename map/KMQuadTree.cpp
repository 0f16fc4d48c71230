#include "map/KMQuadTree.h"

#include <algorithm>

#include "map/KMMapView.h"
#include "map/KMProjection.h"
#include "platform/core/Format.h"

namespace {

constexpr double kMinimumSplitWidth = 400;  // metres
constexpr size_t kMaximumLeafAnnotations = 4;
constexpr double kClosePixels = 100;

std::array<KMMercatorRect, 4> quartersOf(KMMercatorRect box) {
  const double x = box.origin.x, y = box.origin.y, w = box.size.width / 2, h = box.size.height / 2;
  return {KMMercatorRect{{x, y + h}, {w, h}}, KMMercatorRect{{x + w, y + h}, {w, h}}, KMMercatorRect{{x, y}, {w, h}},
          KMMercatorRect{{x + w, y}, {w, h}}};
}

void appendAll(KMQuadTreeNode::Annotations& out, const KMQuadTreeNode::Annotations& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

platform::ClassInfo& KMQuadTreeNode::staticClassInfo() {
  static platform::ClassInfo info("KMQuadTreeNode", &platform::Object::staticClassInfo());
  return info;
}

KMQuadTreeNode::KMQuadTreeNode(const std::weak_ptr<KMMapView>& mapView, const std::shared_ptr<KMQuadTreeNode>& parent,
                               KMMercatorRect boundingBox)
    : mapView_(mapView), parent_(parent), boundingBox_(boundingBox), quarters_(quartersOf(boundingBox)) {}

KMQuadTreeNode::~KMQuadTreeNode() {
  // Our weak references from the annotations have already expired; reset them.
  for (const auto& a : annotations_) {
    if (!a->quadTreeNode()) a->setQuadTreeNode(nullptr);
  }
}

KMQuadTreeNode::Annotations KMQuadTreeNode::annotations() const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return annotations_;
}

KMQuadTreeNode::NodeType KMQuadTreeNode::nodeType() const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return nodeType_;
}

std::shared_ptr<KMQuadTreeNode> KMQuadTreeNode::child(size_t quarter) const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return children_[quarter];
}

std::array<std::shared_ptr<KMQuadTreeNode>, 4> KMQuadTreeNode::children() const {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  return children_;
}

std::shared_ptr<KMQuadTreeNode> KMQuadTreeNode::childCreating(size_t quarter) {
  std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
  if (!children_[quarter]) children_[quarter] = std::make_shared<KMQuadTreeNode>(mapView_, self(), quarters_[quarter]);
  return children_[quarter];
}

void KMQuadTreeNode::keep(const AnnotationPtr& annotation) {
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    annotations_.push_back(annotation);
  }
  annotation->setQuadTreeNode(self());
  removeUpwardsAllCachedClusterAnnotations();
}

void KMQuadTreeNode::addAnnotation(const AnnotationPtr& annotation) {
  Annotations moving;
  bool inner = false;
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    if (nodeType_ == NodeType::Node) {
      inner = true;
    } else {
      annotations_.push_back(annotation);
      annotation->setQuadTreeNode(self());
      if (annotations_.size() > kMaximumLeafAnnotations && boundingBox_.size.width >= kMinimumSplitWidth) {
        nodeType_ = NodeType::Node;
        moving.swap(annotations_);
      }
    }
  }
  if (inner) {
    addAnnotationToChildNodes(annotation);
  } else if (moving.empty()) {
    removeUpwardsAllCachedClusterAnnotations();
  } else {
    for (const auto& a : moving) addAnnotationToChildNodes(a);
  }
}

void KMQuadTreeNode::addAnnotationToChildNodes(const AnnotationPtr& annotation) {
  const KMMercatorRect box = annotation->projectedBoundingBox();
  for (size_t q = 0; q < 4; ++q) {
    if (KMMercatorRectContainsRect(quarters_[q], box)) {
      childCreating(q)->addAnnotation(annotation);
      return;
    }
  }
  keep(annotation);
}

void KMQuadTreeNode::removeAnnotation(const AnnotationPtr& annotation) {
  if (!annotation->quadTreeNode()) return;
  annotation->setQuadTreeNode(nullptr);
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    std::erase(annotations_, annotation);
  }
  removeUpwardsAllCachedClusterAnnotations();
}

void KMQuadTreeNode::annotationDidChangeBoundingBox(const AnnotationPtr& annotation) {
  const KMMercatorRect box = annotation->projectedBoundingBox();
  if (KMMercatorRectContainsRect(boundingBox_, box)) return;
  removeAnnotation(annotation);
  std::shared_ptr<KMQuadTreeNode> root = self();
  for (auto p = parentNode(); p; p = p->parentNode()) {
    if (KMMercatorRectContainsRect(p->boundingBox(), box)) {
      p->addAnnotationToChildNodes(annotation);
      return;
    }
    root = p;
  }
  // Outside the planet's square (beyond the Mercator latitudes, or reaching
  // past the east edge): the root keeps it, as adding would have.
  root->keep(annotation);
}

void KMQuadTreeNode::precreateQuadTreeInBounds(KMMercatorRect bounds, int depth) {
  if (depth <= 0 || boundingBox_.size.width < kMinimumSplitWidth) return;
  dropClusterCache();
  for (size_t q = 0; q < 4; ++q) {
    if (KMMercatorRectIntersectsRect(quarters_[q], bounds))
      childCreating(q)->precreateQuadTreeInBounds(bounds, depth - 1);
  }
  Annotations moving;
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    if (nodeType_ == NodeType::Leaf) moving.swap(annotations_);
    nodeType_ = NodeType::Node;
  }
  for (const auto& a : moving) addAnnotationToChildNodes(a);
}

KMQuadTreeNode::Annotations KMQuadTreeNode::enclosedAnnotations() { return *enclosedList(); }

KMQuadTreeNode::Annotations KMQuadTreeNode::unclusteredAnnotations() { return *unclusteredList(); }

std::shared_ptr<const KMQuadTreeNode::Annotations> KMQuadTreeNode::enclosedList() {
  {
    std::lock_guard<std::mutex> g(clusterMutex_);
    if (cachedEnclosedAnnotations_) return cachedEnclosedAnnotations_;
  }
  fillLists();
  std::lock_guard<std::mutex> g(clusterMutex_);
  return cachedEnclosedAnnotations_;
}

std::shared_ptr<const KMQuadTreeNode::Annotations> KMQuadTreeNode::unclusteredList() {
  {
    std::lock_guard<std::mutex> g(clusterMutex_);
    if (cachedUnclusteredAnnotations_) return cachedUnclusteredAnnotations_;
  }
  fillLists();
  std::lock_guard<std::mutex> g(clusterMutex_);
  return cachedUnclusteredAnnotations_;
}

void KMQuadTreeNode::fillLists() {
  // Both lists gathered in one walk (a child's cached list is taken as it
  // is); only this node caches them, so a first query copies each
  // annotation once instead of once per level.
  auto enclosed = std::make_shared<Annotations>();
  auto unclustered = std::make_shared<Annotations>();
  collect(enclosed.get(), unclustered.get());
  std::lock_guard<std::mutex> g(clusterMutex_);
  if (!cachedEnclosedAnnotations_) cachedEnclosedAnnotations_ = std::move(enclosed);
  if (!cachedUnclusteredAnnotations_) cachedUnclusteredAnnotations_ = std::move(unclustered);
}

void KMQuadTreeNode::collect(Annotations* enclosed, Annotations* unclustered) {
  {
    std::lock_guard<std::mutex> g(clusterMutex_);
    if (enclosed && cachedEnclosedAnnotations_) {
      appendAll(*enclosed, *cachedEnclosedAnnotations_);
      enclosed = nullptr;
    }
    if (unclustered && cachedUnclusteredAnnotations_) {
      appendAll(*unclustered, *cachedUnclusteredAnnotations_);
      unclustered = nullptr;
    }
  }
  if (!enclosed && !unclustered) return;
  // Children are never taken away from a node, so plain pointers to them
  // stay good while this node lives.
  std::array<KMQuadTreeNode*, 4> kids{};
  {
    std::lock_guard<std::recursive_mutex> g(annotationsMutex_);
    for (const auto& a : annotations_) {
      if (enclosed) enclosed->push_back(a);
      if (unclustered && !a->clusteringEnabled()) unclustered->push_back(a);
    }
    for (size_t q = 0; q < 4; ++q) kids[q] = children_[q].get();
  }
  for (auto* c : kids) {
    if (c) c->collect(enclosed, unclustered);
  }
}

KMQuadTreeNode::Annotations KMQuadTreeNode::enclosedWithoutUnclusteredAnnotations() {
  const auto enclosed = enclosedList();
  if (unclusteredList()->empty()) return *enclosed;
  Annotations clustering;
  clustering.reserve(enclosed->size());
  for (const auto& a : *enclosed) {
    if (a->clusteringEnabled()) clustering.push_back(a);
  }
  return clustering;
}

KMQuadTreeNode::AnnotationPtr KMQuadTreeNode::clusterAnnotation() const {
  std::lock_guard<std::mutex> g(clusterMutex_);
  return cachedClusterAnnotation_;
}

KMQuadTreeNode::Annotations KMQuadTreeNode::clusteredAnnotations() const {
  std::lock_guard<std::mutex> g(clusterMutex_);
  return cachedClusterEnclosedAnnotations_;
}

void KMQuadTreeNode::dropClusterCache() {
  std::lock_guard<std::mutex> g(clusterMutex_);
  cachedClusterAnnotation_.reset();
  cachedClusterEnclosedAnnotations_.clear();
}

void KMQuadTreeNode::removeUpwardsAllCachedClusterAnnotations() {
  if (auto p = parentNode()) p->removeUpwardsAllCachedClusterAnnotations();
  std::lock_guard<std::mutex> g(clusterMutex_);
  cachedClusterAnnotation_.reset();
  cachedClusterEnclosedAnnotations_.clear();
  cachedEnclosedAnnotations_.reset();
  cachedUnclusteredAnnotations_.reset();
}

KMQuadTreeNode::AnnotationPtr KMQuadTreeNode::makeClusterAnnotation(const Annotations& candidates,
                                                                    KMMercatorSize markerSize,
                                                                    bool findGravityCenter) const {
  const KMMercatorRect& b = boundingBox_;
  KMMercatorPoint p{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
  if (findGravityCenter) {
    double sx = 0, sy = 0;
    for (const auto& a : candidates) {
      sx += a->projectedLocation().x;
      sy += a->projectedLocation().y;
    }
    p = {sx / static_cast<double>(candidates.size()), sy / static_cast<double>(candidates.size())};
    const double hx = markerSize.width / 2, hy = markerSize.height / 2;
    if (p.x < b.origin.x + hx) p.x = b.origin.x + hx;
    if (p.x > b.origin.x + b.size.width - hx) p.x = b.origin.x + b.size.width - hx;
    if (p.y < b.origin.y + hy) p.y = b.origin.y + hy;
    if (p.y > b.origin.y + b.size.height - hy) p.y = b.origin.y + b.size.height - hy;
  }
  auto map = mapView_.lock();
  const auto& projection = map && map->projection() ? map->projection() : KMProjection::webMercatorProjection();
  auto cluster = std::make_shared<KMAnnotation>(map, projection->projectedPointToCoordinate(p),
                                                platform::format("%lu", static_cast<unsigned long>(candidates.size())));
  cluster->setIsClusterAnnotation(true);
  return cluster;
}

void KMQuadTreeNode::appendCluster(Annotations candidates, Annotations& out, KMMercatorSize markerSize,
                                   bool findGravityCenter) {
  AnnotationPtr cluster;
  {
    std::lock_guard<std::mutex> g(clusterMutex_);
    if (cachedClusterAnnotation_ && cachedClusterEnclosedAnnotations_.size() != candidates.size()) {
      cachedClusterAnnotation_.reset();
      cachedClusterEnclosedAnnotations_.clear();
    }
    cluster = cachedClusterAnnotation_;
  }
  if (cluster) {
    out.push_back(cluster);
  } else if (candidates.size() > 1) {
    cluster = makeClusterAnnotation(candidates, markerSize, findGravityCenter);
    cluster->setClusterNode(self());
    out.push_back(cluster);
    std::lock_guard<std::mutex> g(clusterMutex_);
    cachedClusterAnnotation_ = cluster;
    cachedClusterEnclosedAnnotations_ = std::move(candidates);  // kept, not copied
  } else {
    appendAll(out, candidates);
  }
  appendAll(out, *unclusteredList());
}

void KMQuadTreeNode::addAnnotationsInBoundingBox(KMMercatorRect rect, Annotations& out, bool createClusterAnnotations,
                                                 KMMercatorSize clusterSize, KMMercatorSize clusterMarkerSize,
                                                 bool findGravityCenter) {
  const double width = boundingBox_.size.width;
  const bool leaf = nodeType() == NodeType::Leaf;
  if (createClusterAnnotations && clusterSize.width <= width && width < 2 * clusterSize.width) {
    // A cluster made before for the same annotations is taken without
    // copying the list to count it.
    if (unclusteredList()->empty()) {
      const size_t count = enclosedList()->size();
      std::lock_guard<std::mutex> g(clusterMutex_);
      if (cachedClusterAnnotation_ && cachedClusterEnclosedAnnotations_.size() == count) {
        out.push_back(cachedClusterAnnotation_);
        return;
      }
    }
    appendCluster(enclosedWithoutUnclusteredAnnotations(), out, clusterMarkerSize, findGravityCenter);
    return;
  }
  if (leaf) {
    const Annotations own = annotations();
    if (!createClusterAnnotations || own.size() < 2) {
      appendAll(out, own);
      return;
    }
    // Annotations with no other within 100 pixels stand alone; the first of
    // the list never does.
    Annotations crowd = enclosedWithoutUnclusteredAnnotations();
    auto map = mapView_.lock();
    const double metersPerPixel = map ? map->metersPerPixel() : 1;
    for (size_t i = crowd.size(); i-- > 1;) {
      bool close = false;
      for (size_t j = i; j-- > 0 && !close;) {
        close = KMMercatorPointDistance(crowd[i]->projectedLocation(), crowd[j]->projectedLocation()) / metersPerPixel <
                kClosePixels;
      }
      if (!close) {
        out.push_back(crowd[i]);
        crowd.erase(crowd.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (crowd.empty()) {
      appendAll(out, own);
      return;
    }
    dropClusterCache();
    appendCluster(std::move(crowd), out, clusterMarkerSize, findGravityCenter);
    return;
  }
  const auto kids = children();
  for (size_t q = 0; q < 4; ++q) {
    if (kids[q] && KMMercatorRectIntersectsRect(quarters_[q], rect)) {
      kids[q]->addAnnotationsInBoundingBox(rect, out, createClusterAnnotations, clusterSize, clusterMarkerSize,
                                           findGravityCenter);
    }
  }
  for (const auto& a : annotations()) {
    if (KMMercatorRectIntersectsRect(a->projectedBoundingBox(), rect)) out.push_back(a);
  }
}

KMQuadTree::KMQuadTree(const std::weak_ptr<KMMapView>& mapView) : mapView_(mapView), rootNode_(makeRoot()) {}

std::shared_ptr<KMQuadTreeNode> KMQuadTree::makeRoot() const {
  return std::make_shared<KMQuadTreeNode>(mapView_, nullptr, KMProjection::webMercatorProjection()->planetBounds());
}

std::shared_ptr<KMQuadTreeNode> KMQuadTree::rootNode() const {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  return rootNode_;
}

void KMQuadTree::addAnnotation(const AnnotationPtr& annotation) {
  if (!annotation) return;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  const auto own = rootNode_->annotations();
  if (std::find(own.begin(), own.end(), annotation) != own.end()) return;
  rootNode_->addAnnotation(annotation);
}

void KMQuadTree::addAnnotations(const Annotations& annotations) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  for (const auto& a : annotations) addAnnotation(a);
}

void KMQuadTree::removeAnnotation(const AnnotationPtr& annotation) {
  if (!annotation) return;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (auto node = annotation->quadTreeNode()) node->removeAnnotation(annotation);
}

void KMQuadTree::removeAllObjects() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  rootNode_ = makeRoot();
}

KMQuadTree::Annotations KMQuadTree::annotationsInProjectedRect(KMMercatorRect rect) {
  return annotationsInProjectedRect(rect, false, {}, {}, false);
}

KMQuadTree::Annotations KMQuadTree::annotationsInProjectedRect(KMMercatorRect rect, bool createClusterAnnotations,
                                                               KMMercatorSize clusterSize,
                                                               KMMercatorSize clusterMarkerSize,
                                                               bool findGravityCenter) {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  Annotations out;
  rootNode_->addAnnotationsInBoundingBox(rect, out, createClusterAnnotations, clusterSize, clusterMarkerSize,
                                         findGravityCenter);
  return out;
}
