#include "map/KMQuadTree.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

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

/// The first of the quarters (NW, NE, SW, SE, as quartersOf makes them)
/// that holds the box, else 4. The same answer as
/// KMMercatorRectContainsRect on each in turn: the west pair shares its left
/// edge and width, the north pair its bottom edge and height, so one test
/// per half, each on the values the rectangle test reads, decides it. The
/// east pair's left edge is the west pair's right one (both x + w), the
/// south pair's top the north pair's bottom (both y + h).
size_t KMQuadTreeNode::quarterHolding(const Way& way, const KMMercatorRect& box) {
  const double right = box.origin.x + box.size.width, top = box.origin.y + box.size.height;
  const bool west = way.left <= box.origin.x && right <= way.middleX;
  const bool east = way.middleX <= box.origin.x && right <= way.right;
  const bool north = way.middleY <= box.origin.y && top <= way.top;
  const bool south = way.bottom <= box.origin.y && top <= way.middleY;
  if (north && (west || east)) return west ? 0 : 1;
  if (south && (west || east)) return west ? 2 : 3;
  return 4;
}

platform::ClassInfo& KMQuadTreeNode::staticClassInfo() {
  static platform::ClassInfo info("KMQuadTreeNode", &platform::Object::staticClassInfo());
  return info;
}

KMQuadTreeNode::KMQuadTreeNode(const std::weak_ptr<KMMapView>& mapView, const std::shared_ptr<KMQuadTreeNode>& parent,
                               KMMercatorRect boundingBox)
    : parent_(parent),
      mapView_(mapView),
      boundingBox_(boundingBox),
      quarters_(quartersOf(boundingBox)),
      treeMutex_(parent ? parent->treeMutex_ : std::make_shared<std::recursive_mutex>()) {
  const auto& q = quarters_;
  way_.left = q[0].origin.x;
  way_.middleX = q[0].origin.x + q[0].size.width;
  way_.right = q[1].origin.x + q[1].size.width;
  way_.bottom = q[2].origin.y;
  way_.middleY = q[2].origin.y + q[2].size.height;
  way_.top = q[0].origin.y + q[0].size.height;
  way_.depth = parent ? parent->way_.depth + 1 : 0;
  way_.treeLock = treeMutex_.get();
}

KMQuadTreeNode::~KMQuadTreeNode() {
  // Our weak references from the annotations have already expired; reset them.
  for (const auto& e : annotations_) {
    if (!e.annotation->quadTreeNode()) e.annotation->setQuadTreeNode(nullptr);
  }
}

KMQuadTreeNode::Entry KMQuadTreeNode::entryFor(const AnnotationPtr& annotation) {
  return Entry{annotation, annotation->projectedLocation(), annotation->clusteringEnabled()};
}

KMQuadTreeNode::Annotations KMQuadTreeNode::annotations() const {
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  Annotations own;
  own.reserve(annotations_.size());
  for (const auto& e : annotations_) own.push_back(e.annotation);
  return own;
}

KMQuadTreeNode::NodeType KMQuadTreeNode::nodeType() const {
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  return way_.type;
}

size_t KMQuadTreeNode::clusteringCount() const { return tally().clustering; }

size_t KMQuadTreeNode::unclusteredCount() const { return tally().unclustered; }

std::shared_ptr<KMQuadTreeNode> KMQuadTreeNode::child(size_t quarter) const {
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  return children_[quarter];
}

std::array<std::shared_ptr<KMQuadTreeNode>, 4> KMQuadTreeNode::children() const {
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  return children_;
}

KMQuadTreeNode* KMQuadTreeNode::makeChild(size_t quarter) {
  auto& c = children_[quarter];
  c = std::make_shared<KMQuadTreeNode>(mapView_, self(), quarters_[quarter]);
  way_.kids[quarter] = c.get();
  return c.get();
}

std::shared_ptr<KMQuadTreeNode> KMQuadTreeNode::childCreating(size_t quarter) {
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  if (!children_[quarter]) makeChild(quarter);
  return children_[quarter];
}

const std::weak_ptr<KMQuadTreeNode>& KMQuadTreeNode::weakSelf() {
  if (weakSelf_.expired()) weakSelf_ = self();
  return weakSelf_;
}

// --- Tallies

uint64_t KMQuadTreeNode::nextBatch() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

size_t KMQuadTreeNode::placeIn(BatchPlace& place, uint64_t batch, size_t next) {
  if (place.batch != batch) place = {batch, next};
  return place.slot;
}

class KMQuadTreeNode::Changes {
 public:
  /// A move within a node keeps the clusters cached above it.
  explicit Changes(bool dropClusters = true) : dropClusters_(dropClusters) { levels_.swap(spareLevels()); }
  /// The lists, emptied, are kept for the thread's next change.
  ~Changes() {
    for (auto& level : levels_) level.clear();
    if (spareLevels().empty()) spareLevels().swap(levels_);
  }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  /// The entry joins (sign 1) or leaves (-1) the node's subtree.
  void add(KMQuadTreeNode& node, const Entry& entry, int sign) {
    Change& c = at(node);
    addEntry(sign > 0 ? c.plus : c.minus, entry);
  }
  /// The node's clusters and its ancestors' are dropped, whatever the tallies.
  void touch(KMQuadTreeNode& node) { (void)at(node); }

  /// Deepest nodes first: each node's change is applied once and then
  /// handed to its parent, so a node takes the whole batch in one step.
  void apply() {
    for (size_t depth = levels_.size(); depth-- > 0;) {
      for (size_t i = 0; i < levels_[depth].size(); ++i) {
        // Only the level above grows meanwhile, so the reference stays good.
        const Change& c = levels_[depth][i];
        c.node->applyTally(c.plus, c.minus);
        if (dropClusters_) c.node->dropClusterCache();
        if (auto parent = c.node->parentNode(); parent && depth > 0) {
          Change& up = at(*parent);
          merge(up.plus, c.plus);
          merge(up.minus, c.minus);
        }
      }
    }
    for (auto& level : levels_) level.clear();  // their room stays
    batch_ = nextBatch();                       // the places kept in the nodes are void now
  }

 private:
  struct Change {
    std::shared_ptr<KMQuadTreeNode> node;
    Tally plus, minus;
  };
  using Levels = std::vector<std::vector<Change>>;

  /// The lists of the thread's last change, empty, with their room.
  static Levels& spareLevels() {
    thread_local Levels spare;
    return spare;
  }

  static void addEntry(Tally& t, const Entry& entry) {
    if (!entry.clustering) {
      ++t.unclustered;
      return;
    }
    ++t.clustering;
    const KMMercatorPoint p = entry.location;
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    ++t.summed;
    t.sumX += p.x;
    t.sumY += p.y;
  }

  static void merge(Tally& t, const Tally& more) {
    t.clustering += more.clustering;
    t.unclustered += more.unclustered;
    t.summed += more.summed;
    t.sumX += more.sumX;
    t.sumY += more.sumY;
  }

  Change& at(KMQuadTreeNode& node) {
    // The node keeps its place in this batch's list (the tree's lock, held
    // from the first change to the end, keeps other batches out meanwhile).
    if (!lock_) lock_ = std::unique_lock<std::recursive_mutex>(*node.treeMutex_);
    const size_t depth = node.way_.depth;
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    auto& level = levels_[depth];
    if (lock_.mutex() != node.way_.treeLock) {
      // A node of a tree given up meanwhile: looked up the long way.
      auto it = std::find_if(level.begin(), level.end(), [&](const Change& c) { return c.node.get() == &node; });
      if (it != level.end()) return *it;
      level.push_back(Change{node.self(), {}, {}});
      return level.back();
    }
    const size_t slot = placeIn(node.way_.changePlace, batch_, level.size());
    if (slot == level.size()) level.push_back(Change{node.self(), {}, {}});
    return level[slot];
  }

  const bool dropClusters_;
  uint64_t batch_ = nextBatch();
  std::unique_lock<std::recursive_mutex> lock_;
  /// By depth, in the order first met (so the sums are the same every run).
  Levels levels_;
};

void KMQuadTreeNode::applyTally(const Tally& plus, const Tally& minus) {
  std::lock_guard<std::mutex> g(clusterMutex_);
  tally_.clustering = tally_.clustering + plus.clustering - minus.clustering;
  tally_.unclustered = tally_.unclustered + plus.unclustered - minus.unclustered;
  tally_.summed = tally_.summed + plus.summed - minus.summed;
  tally_.sumX += plus.sumX - minus.sumX;
  tally_.sumY += plus.sumY - minus.sumY;
}

KMQuadTreeNode::Tally KMQuadTreeNode::tally() const {
  std::lock_guard<std::mutex> g(clusterMutex_);
  return tally_;
}

// --- Adding, moving and removing

void KMQuadTreeNode::addAnnotation(const AnnotationPtr& annotation) {
  Changes changes;
  place(entryFor(annotation), changes);
  changes.apply();
}

void KMQuadTreeNode::place(Entry entry, Changes& changes) {
  KMAnnotation* const annotation = entry.annotation.get();
  const KMMercatorRect box = annotation->projectedBoundingBox();
  // Children are never taken away from a node, so plain pointers to them
  // stay good while this node lives.
  KMQuadTreeNode* node = this;
  std::vector<Entry> moving;
  // What the tallies count of the entry, which goes into a list on the way.
  Entry counted;
  {
    // The tree's one lock, once for the whole way down.
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    while (node->way_.type == NodeType::Node) {
      const size_t q = quarterHolding(node->way_, box);
      if (q == 4) break;
      KMQuadTreeNode* next = node->way_.kids[q];
      node = next ? next : node->makeChild(q);
    }
    // The node first, then the flag (see setClusteringEnabled).
    annotation->setQuadTreeNode(node->weakSelf());
    entry.clustering = annotation->clusteringEnabled();
    counted = Entry{nullptr, entry.location, entry.clustering};
    node->annotations_.push_back(std::move(entry));
    if (node->way_.type == NodeType::Leaf && node->annotations_.size() > kMaximumLeafAnnotations &&
        node->boundingBox_.size.width >= kMinimumSplitWidth) {
      node->way_.type = NodeType::Node;
      moving.swap(node->annotations_);
    }
  }
  changes.add(*node, counted, 1);
  // A leaf that split hands its crowd down.
  for (auto& e : moving) {
    changes.add(*node, e, -1);
    node->placeInChildren(std::move(e), changes);
  }
}

void KMQuadTreeNode::placeInChildren(Entry entry, Changes& changes) {
  if (const size_t q = quarterHolding(way_, entry.annotation->projectedBoundingBox()); q < 4) {
    childCreating(q)->place(std::move(entry), changes);
    return;
  }
  keep(std::move(entry), changes);
}

void KMQuadTreeNode::keep(Entry entry, Changes& changes) {
  KMAnnotation* const annotation = entry.annotation.get();
  Entry counted;
  {
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    annotation->setQuadTreeNode(weakSelf());
    entry.clustering = annotation->clusteringEnabled();
    counted = Entry{nullptr, entry.location, entry.clustering};
    annotations_.push_back(std::move(entry));
  }
  changes.add(*this, counted, 1);
}

void KMQuadTreeNode::removeOwn(const AnnotationPtr& annotation, Changes& changes) {
  annotation->setQuadTreeNode(nullptr);
  std::optional<Entry> gone;
  {
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    auto it = std::find_if(annotations_.begin(), annotations_.end(),
                           [&](const Entry& e) { return e.annotation == annotation; });
    if (it != annotations_.end()) {
      gone = *it;
      annotations_.erase(it);
    }
  }
  if (gone)
    changes.add(*this, *gone, -1);
  else
    changes.touch(*this);
}

void KMQuadTreeNode::removeOwn(std::span<const KMAnnotation* const> gone, Changes& changes) {
  // The list is closed up in place; the caller holds the annotations taken,
  // so none goes with its last reference under the lock.
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  size_t kept = 0;
  for (size_t i = 0; i < annotations_.size(); ++i) {
    Entry& e = annotations_[i];
    if (std::binary_search(gone.begin(), gone.end(), e.annotation.get())) {
      changes.add(*this, e, -1);
    } else {
      if (kept != i) annotations_[kept] = std::move(e);
      ++kept;
    }
  }
  annotations_.erase(annotations_.begin() + static_cast<std::ptrdiff_t>(kept), annotations_.end());
  changes.touch(*this);
}

void KMQuadTreeNode::removeAnnotation(const AnnotationPtr& annotation) {
  if (!annotation->quadTreeNode()) return;
  Changes changes;
  removeOwn(annotation, changes);
  changes.apply();
}

void KMQuadTreeNode::annotationDidChangeBoundingBox(const AnnotationPtr& annotation) {
  const KMMercatorRect box = annotation->projectedBoundingBox();
  const Entry moved = entryFor(annotation);
  if (KMMercatorRectContainsRect(boundingBox_, box)) {
    // Still here: only the tallies follow the new position.
    std::optional<Entry> before;
    {
      std::lock_guard<std::recursive_mutex> g(*treeMutex_);
      for (auto& e : annotations_) {
        if (e.annotation != annotation) continue;
        before = e;
        e.location = moved.location;
        break;
      }
    }
    if (before) {
      Entry now = *before;
      now.location = moved.location;
      Changes changes(false);
      changes.add(*this, *before, -1);
      changes.add(*this, now, 1);
      changes.apply();
    }
    return;
  }
  removeAnnotation(annotation);
  Changes changes;
  std::shared_ptr<KMQuadTreeNode> root = self();
  for (auto p = parentNode(); p; p = p->parentNode()) {
    if (KMMercatorRectContainsRect(p->boundingBox(), box)) {
      p->placeInChildren(moved, changes);
      changes.apply();
      return;
    }
    root = p;
  }
  // Outside the planet's square (beyond the Mercator latitudes, or reaching
  // past the east edge): the root keeps it, as adding would have.
  root->keep(moved, changes);
  changes.apply();
}

void KMQuadTreeNode::annotationDidChangeClustering(const AnnotationPtr& annotation) {
  // The tallies change under the same hold of the tree's lock as the entry
  // (the changes keep it from their first entry to the end).
  Changes changes;
  {
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    auto it = std::find_if(annotations_.begin(), annotations_.end(),
                           [&](const Entry& e) { return e.annotation == annotation; });
    // Gone from here meanwhile: wherever it went, its entry took the flag then.
    if (it == annotations_.end()) return;
    const bool clustering = annotation->clusteringEnabled();
    if (it->clustering == clustering) return;
    changes.add(*this, *it, -1);
    it->clustering = clustering;
    changes.add(*this, *it, 1);
  }
  changes.apply();
}

void KMQuadTreeNode::precreateQuadTreeInBounds(KMMercatorRect bounds, int depth) {
  if (depth <= 0 || boundingBox_.size.width < kMinimumSplitWidth) return;
  dropClusterCache();
  for (size_t q = 0; q < 4; ++q) {
    if (KMMercatorRectIntersectsRect(quarters_[q], bounds))
      childCreating(q)->precreateQuadTreeInBounds(bounds, depth - 1);
  }
  std::vector<Entry> moving;
  {
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    if (way_.type == NodeType::Leaf) moving.swap(annotations_);
    way_.type = NodeType::Node;
  }
  if (moving.empty()) return;
  Changes changes;
  for (auto& e : moving) {
    changes.add(*this, e, -1);
    placeInChildren(std::move(e), changes);
  }
  changes.apply();
}

// --- Gathering

void KMQuadTreeNode::gather(Annotations& out, Kind kind) const {
  const auto wanted = [kind](const Tally& t) {
    switch (kind) {
      case Kind::Clustering: return t.clustering;
      case Kind::Unclustered: return t.unclustered;
      case Kind::All: break;
    }
    return t.clustering + t.unclustered;
  };
  // Children are never taken away from a node, so plain pointers to them
  // stay good while this node lives.
  std::array<const KMQuadTreeNode*, 4> kids{};
  {
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    for (const auto& e : annotations_) {
      if (kind == Kind::All || e.clustering == (kind == Kind::Clustering)) out.push_back(e.annotation);
    }
    for (size_t q = 0; q < 4; ++q) kids[q] = children_[q].get();
  }
  for (const auto* c : kids) {
    if (c && wanted(c->tally()) > 0) c->gather(out, kind);
  }
}

KMQuadTreeNode::Annotations KMQuadTreeNode::gathered(Kind kind) const {
  Annotations out;
  gather(out, kind);
  return out;
}

KMQuadTreeNode::Annotations KMQuadTreeNode::enclosedAnnotations() const { return gathered(Kind::All); }

KMQuadTreeNode::Annotations KMQuadTreeNode::unclusteredAnnotations() const { return gathered(Kind::Unclustered); }

KMQuadTreeNode::Annotations KMQuadTreeNode::enclosedWithoutUnclusteredAnnotations() const {
  return gathered(Kind::Clustering);
}

// --- Clusters

KMQuadTreeNode::AnnotationPtr KMQuadTreeNode::clusterAnnotation() const {
  std::lock_guard<std::mutex> g(clusterMutex_);
  return cachedClusterAnnotation_;
}

KMQuadTreeNode::Annotations KMQuadTreeNode::clusteredAnnotations() const {
  {
    std::lock_guard<std::mutex> g(clusterMutex_);
    if (!cachedClusterAnnotation_) return {};
    if (!cachedClusterOfSubtree_) return cachedClusterEnclosedAnnotations_;
  }
  return gathered(Kind::Clustering);
}

void KMQuadTreeNode::dropClusterCache() {
  // Most nodes never had a cluster: their drop costs no lock.
  if (!mayHaveClusterCache_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(clusterMutex_);
  mayHaveClusterCache_.store(false, std::memory_order_release);
  cachedClusterAnnotation_.reset();
  cachedClusterCount_ = 0;
  cachedClusterOfSubtree_ = false;
  cachedClusterEnclosedAnnotations_.clear();
}

void KMQuadTreeNode::removeUpwardsAllCachedClusterAnnotations() {
  for (auto n = self(); n; n = n->parentNode()) n->dropClusterCache();
}

KMQuadTreeNode::AnnotationPtr KMQuadTreeNode::makeClusterAnnotation(size_t count, KMMercatorPoint gravityCenter,
                                                                    KMMercatorSize markerSize, bool findGravityCenter) {
  const KMMercatorRect& b = boundingBox_;
  KMMercatorPoint p{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
  if (findGravityCenter) {
    p = gravityCenter;
    const double hx = markerSize.width / 2, hy = markerSize.height / 2;
    if (p.x < b.origin.x + hx) p.x = b.origin.x + hx;
    if (p.x > b.origin.x + b.size.width - hx) p.x = b.origin.x + b.size.width - hx;
    if (p.y < b.origin.y + hy) p.y = b.origin.y + hy;
    if (p.y > b.origin.y + b.size.height - hy) p.y = b.origin.y + b.size.height - hy;
  }
  auto map = mapView_.lock();
  const auto& projection = map && map->projection() ? map->projection() : KMProjection::webMercatorProjection();
  auto cluster = std::make_shared<KMAnnotation>(map, projection->projectedPointToCoordinate(p),
                                                platform::format("%lu", static_cast<unsigned long>(count)));
  cluster->setIsClusterAnnotation(true);
  cluster->setClusterNode(self());
  return cluster;
}

void KMQuadTreeNode::appendCluster(Annotations candidates, Annotations& out, KMMercatorSize markerSize,
                                   bool findGravityCenter) {
  if (candidates.size() > 1) {
    // The mean of the finite positions (the node's centre without any).
    double sx = 0, sy = 0;
    size_t summed = 0;
    for (const auto& a : candidates) {
      const KMMercatorPoint p = a->projectedLocation();
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
      sx += p.x;
      sy += p.y;
      ++summed;
    }
    const KMMercatorRect& b = boundingBox_;
    const KMMercatorPoint mean = summed
                                     ? KMMercatorPoint{sx / double(summed), sy / double(summed)}
                                     : KMMercatorPoint{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    auto cluster = makeClusterAnnotation(candidates.size(), mean, markerSize, findGravityCenter);
    out.push_back(cluster);
    std::lock_guard<std::mutex> g(clusterMutex_);
    cachedClusterAnnotation_ = cluster;
    mayHaveClusterCache_.store(true, std::memory_order_release);
    cachedClusterCount_ = candidates.size();
    cachedClusterOfSubtree_ = false;
    cachedClusterEnclosedAnnotations_ = std::move(candidates);  // kept, not copied
  } else {
    appendAll(out, candidates);
  }
  if (tally().unclustered > 0) gather(out, Kind::Unclustered);
}

void KMQuadTreeNode::appendSubtreeCluster(Annotations& out, KMMercatorSize markerSize, bool findGravityCenter) {
  const Tally t = tally();
  AnnotationPtr cluster;
  {
    std::lock_guard<std::mutex> g(clusterMutex_);
    if (cachedClusterAnnotation_ && (!cachedClusterOfSubtree_ || cachedClusterCount_ != t.clustering)) {
      cachedClusterAnnotation_.reset();
      cachedClusterEnclosedAnnotations_.clear();
    }
    cluster = cachedClusterAnnotation_;
  }
  if (cluster) {
    out.push_back(cluster);
  } else if (t.clustering > 1) {
    const KMMercatorRect& b = boundingBox_;
    const KMMercatorPoint mean = t.summed
                                     ? KMMercatorPoint{t.sumX / double(t.summed), t.sumY / double(t.summed)}
                                     : KMMercatorPoint{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    cluster = makeClusterAnnotation(t.clustering, mean, markerSize, findGravityCenter);
    out.push_back(cluster);
    std::lock_guard<std::mutex> g(clusterMutex_);
    cachedClusterAnnotation_ = cluster;
    mayHaveClusterCache_.store(true, std::memory_order_release);
    cachedClusterCount_ = t.clustering;
    cachedClusterOfSubtree_ = true;
  } else if (t.clustering == 1) {
    gather(out, Kind::Clustering);
  }
  if (t.unclustered > 0) gather(out, Kind::Unclustered);
}

void KMQuadTreeNode::addAnnotationsInBoundingBox(KMMercatorRect rect, Annotations& out, bool createClusterAnnotations,
                                                 KMMercatorSize clusterSize, KMMercatorSize clusterMarkerSize,
                                                 bool findGravityCenter) {
  const double width = boundingBox_.size.width;
  const bool leaf = nodeType() == NodeType::Leaf;
  if (createClusterAnnotations && clusterSize.width <= width && width < 2 * clusterSize.width) {
    appendSubtreeCluster(out, clusterMarkerSize, findGravityCenter);
    return;
  }
  if (leaf) {
    if (!createClusterAnnotations) {
      // Straight from the list, under the tree's lock (the walk holds it).
      std::lock_guard<std::recursive_mutex> g(*treeMutex_);
      for (const auto& e : annotations_) out.push_back(e.annotation);
      return;
    }
    const Annotations own = annotations();
    if (own.size() < 2) {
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
  // Children are never taken away from a node: plain pointers stay good.
  std::array<KMQuadTreeNode*, 4> kids{};
  {
    std::lock_guard<std::recursive_mutex> g(*treeMutex_);
    kids = way_.kids;
  }
  for (size_t q = 0; q < 4; ++q) {
    if (kids[q] && KMMercatorRectIntersectsRect(quarters_[q], rect)) {
      kids[q]->addAnnotationsInBoundingBox(rect, out, createClusterAnnotations, clusterSize, clusterMarkerSize,
                                           findGravityCenter);
    }
  }
  std::lock_guard<std::recursive_mutex> g(*treeMutex_);
  for (const auto& e : annotations_) {
    if (KMMercatorRectIntersectsRect(e.annotation->projectedBoundingBox(), rect)) out.push_back(e.annotation);
  }
}

KMQuadTree::KMQuadTree(const std::weak_ptr<KMMapView>& mapView) : mapView_(mapView), rootNode_(makeRoot()) {}

std::shared_ptr<KMQuadTreeNode> KMQuadTree::makeRoot() const {
  return std::make_shared<KMQuadTreeNode>(mapView_, nullptr, KMProjection::webMercatorProjection()->planetBounds());
}

std::shared_ptr<KMQuadTreeNode> KMQuadTree::rootNode() const {
  std::lock_guard<std::mutex> g(mutex_);
  return rootNode_;
}

void KMQuadTree::addAnnotation(const AnnotationPtr& annotation) {
  if (!annotation) return;
  std::lock_guard<std::mutex> g(mutex_);
  if (annotation->quadTreeNode() == rootNode_) return;
  rootNode_->addAnnotation(annotation);
}

void KMQuadTree::addAnnotations(const Annotations& annotations) {
  std::lock_guard<std::mutex> g(mutex_);
  std::lock_guard<std::recursive_mutex> nodes(*rootNode_->treeMutex_);  // once for the batch
  // Placed one after the other, as one by one; the tallies follow once.
  KMQuadTreeNode::Changes changes;
  for (const auto& a : annotations) {
    if (!a || a->quadTreeNode() == rootNode_) continue;
    rootNode_->place(KMQuadTreeNode::entryFor(a), changes);
  }
  changes.apply();
}

void KMQuadTree::removeAnnotation(const AnnotationPtr& annotation) {
  if (!annotation) return;
  std::lock_guard<std::mutex> g(mutex_);
  if (auto node = annotation->quadTreeNode()) node->removeAnnotation(annotation);
}

void KMQuadTree::removeAnnotations(const Annotations& annotations) {
  std::lock_guard<std::mutex> g(mutex_);
  std::lock_guard<std::recursive_mutex> nodes(*rootNode_->treeMutex_);  // once for the batch
  // Grouped by the node holding them (in the order first met), each
  // node's list swept once, the tallies changed once. The groups share one
  // array, each a stretch of it (counted first, then filled in).
  // The nodes keep their places in the list while the tree's lock is held.
  struct Group {
    std::shared_ptr<KMQuadTreeNode> node;
    size_t first = 0, count = 0;
  };
  std::vector<Group> groups;
  std::vector<std::pair<size_t, const KMAnnotation*>> members;  // group, annotation
  members.reserve(annotations.size());
  const uint64_t batch = KMQuadTreeNode::nextBatch();
  for (const auto& a : annotations) {
    if (!a) continue;
    auto node = a->quadTreeNode();
    if (!node) continue;
    a->setQuadTreeNode(nullptr);
    size_t slot = groups.size();
    if (node->treeMutex_ != rootNode_->treeMutex_) {
      // A node of a tree given up meanwhile: looked up the long way.
      slot = size_t(std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.node == node; }) -
                    groups.begin());
    } else {
      slot = KMQuadTreeNode::placeIn(node->groupPlace_, batch, slot);
    }
    if (slot == groups.size()) groups.push_back(Group{std::move(node)});
    ++groups[slot].count;
    members.emplace_back(slot, a.get());
  }
  size_t end = 0;
  for (auto& g : groups) {
    g.first = end;
    end += g.count;
    g.count = 0;
  }
  std::vector<const KMAnnotation*> flat(members.size());
  for (const auto& [slot, a] : members) {
    Group& g = groups[slot];
    flat[g.first + g.count++] = a;
  }
  KMQuadTreeNode::Changes changes;
  for (auto& g : groups) {
    const std::span<const KMAnnotation*> gone(flat.data() + g.first, g.count);
    std::sort(gone.begin(), gone.end());
    g.node->removeOwn(gone, changes);
  }
  changes.apply();
}

void KMQuadTree::removeAllObjects() {
  std::lock_guard<std::mutex> g(mutex_);
  rootNode_ = makeRoot();
}

KMQuadTree::Annotations KMQuadTree::annotationsInProjectedRect(KMMercatorRect rect) {
  return annotationsInProjectedRect(rect, false, {}, {}, false);
}

KMQuadTree::Annotations KMQuadTree::annotationsInProjectedRect(KMMercatorRect rect, bool createClusterAnnotations,
                                                               KMMercatorSize clusterSize,
                                                               KMMercatorSize clusterMarkerSize,
                                                               bool findGravityCenter) {
  std::lock_guard<std::mutex> g(mutex_);
  std::lock_guard<std::recursive_mutex> nodes(*rootNode_->treeMutex_);  // once for the walk
  Annotations out;
  rootNode_->addAnnotationsInBoundingBox(rect, out, createClusterAnnotations, clusterSize, clusterMarkerSize,
                                         findGravityCenter);
  return out;
}
