#pragma once
// The quad tree over the projected plane that holds a map view's annotations,
// and the clustering of crowded areas into one annotation per tree node.
//
//   KMQuadTree tree(map);
//   tree.addAnnotations(annotations);
//   auto shown = tree.annotationsInProjectedRect(visible, true, clusterSize, markerSize, true);
//
// A leaf splits into quarters when it holds more than 4 annotations and is at
// least 400 m wide; an annotation whose box fits no quarter stays on the node
// that holds it, and one that fits nowhere (outside the planet's square) on
// the root's own list. The tree may be used from several threads.
//
// Every node keeps a tally of its subtree (how many annotations cluster and
// how many do not, and the sum of the clustering ones' positions), kept up
// to date as annotations enter, move and leave, so that a node stands for
// its annotations by one cluster without visiting them; a cluster's members
// are gathered only when asked for. An annotation whose clustering flag
// changes in the tree moves from the one count to the other, as a move
// takes its position from one tally to another.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMGeometry.h"
#include "platform/core/Object.h"

class KMMapView;

class KMQuadTreeNode : public platform::Object {
  PLATFORM_OBJECT(KMQuadTreeNode)

 public:
  using AnnotationPtr = std::shared_ptr<KMAnnotation>;
  using Annotations = std::vector<AnnotationPtr>;
  enum class NodeType : int16_t { Leaf = 0, Node = 1 };

  KMQuadTreeNode(const std::weak_ptr<KMMapView>& mapView, const std::shared_ptr<KMQuadTreeNode>& parent,
                 KMMercatorRect boundingBox);
  ~KMQuadTreeNode() override;

  /// A copy of the node's own list.
  Annotations annotations() const;
  /// The annotation enters this node's subtree.
  void addAnnotation(const AnnotationPtr& annotation);
  void removeAnnotation(const AnnotationPtr& annotation);
  void annotationDidChangeBoundingBox(const AnnotationPtr& annotation);
  /// The annotation's clustering flag changed: it is counted, listed and
  /// clustered by the new one, and the clusters above it are dropped.
  void annotationDidChangeClustering(const AnnotationPtr& annotation);
  void precreateQuadTreeInBounds(KMMercatorRect bounds, int depth);

  /// Own annotations, then each child's, in quarter order (NW, NE, SW, SE).
  Annotations enclosedAnnotations() const;
  /// The same, of those with clustering switched off.
  Annotations unclusteredAnnotations() const;
  Annotations enclosedWithoutUnclusteredAnnotations() const;
  AnnotationPtr clusterAnnotation() const;
  /// The annotations the cached cluster stands for (gathered on request).
  Annotations clusteredAnnotations() const;
  void removeUpwardsAllCachedClusterAnnotations();

  void addAnnotationsInBoundingBox(KMMercatorRect rect, Annotations& out, bool createClusterAnnotations,
                                   KMMercatorSize clusterSize, KMMercatorSize clusterMarkerSize,
                                   bool findGravityCenter);

  NodeType nodeType() const;
  /// The annotations under the node (its own and its descendants').
  size_t clusteringCount() const;
  size_t unclusteredCount() const;
  KMMercatorRect boundingBox() const { return boundingBox_; }
  KMMercatorRect northWestBoundingBox() const { return quarters_[0]; }
  KMMercatorRect northEastBoundingBox() const { return quarters_[1]; }
  KMMercatorRect southWestBoundingBox() const { return quarters_[2]; }
  KMMercatorRect southEastBoundingBox() const { return quarters_[3]; }
  std::shared_ptr<KMQuadTreeNode> parentNode() const { return parent_.lock(); }
  std::shared_ptr<KMQuadTreeNode> northWest() const { return child(0); }
  std::shared_ptr<KMQuadTreeNode> northEast() const { return child(1); }
  std::shared_ptr<KMQuadTreeNode> southWest() const { return child(2); }
  std::shared_ptr<KMQuadTreeNode> southEast() const { return child(3); }

 private:
  /// An annotation on a node's own list, with what it added to the tallies
  /// of the node and its ancestors (taken back when it leaves or moves).
  struct Entry {
    AnnotationPtr annotation;
    KMMercatorPoint location;
    bool clustering = true;
  };
  /// What the subtree holds; only finite positions are summed.
  struct Tally {
    size_t clustering = 0;
    size_t unclustered = 0;
    size_t summed = 0;
    double sumX = 0, sumY = 0;
  };
  enum class Kind { All, Clustering, Unclustered };

  std::shared_ptr<KMQuadTreeNode> self() { return std::static_pointer_cast<KMQuadTreeNode>(shared_from_this()); }
  static Entry entryFor(const AnnotationPtr& annotation);
  /// This node, weakly, without a count of its own taken; under the tree's lock.
  const std::weak_ptr<KMQuadTreeNode>& weakSelf();
  /// Makes the child of the quarter; under the tree's lock.
  KMQuadTreeNode* makeChild(size_t quarter);
  std::shared_ptr<KMQuadTreeNode> child(size_t quarter) const;
  std::shared_ptr<KMQuadTreeNode> childCreating(size_t quarter);
  std::array<std::shared_ptr<KMQuadTreeNode>, 4> children() const;
  /// The tally changes of one change of the tree (one annotation or a
  /// batch), summed per node and applied once to each node and its
  /// ancestors, which drop their cached clusters on the way.
  class Changes;
  friend class KMQuadTree;

  Tally tally() const;
  /// Takes a node's summed change into its tally.
  void applyTally(const Tally& plus, const Tally& minus);
  /// Places an entry not yet counted in this subtree: down to the leaf
  /// holding it (splitting that leaf when crowded) or the lowest node whose
  /// quarters cannot hold its box.
  void place(Entry entry, Changes& changes);
  /// Into the quarter holding its box, else on this node's own list; the
  /// entry is not counted in this subtree.
  void placeInChildren(Entry entry, Changes& changes);
  /// Puts the entry on this node's own list.
  void keep(Entry entry, Changes& changes);
  /// Takes the annotation off this node's own list.
  void removeOwn(const AnnotationPtr& annotation, Changes& changes);
  /// Takes the given annotations (sorted) off this node's own list in one sweep.
  void removeOwn(std::span<const KMAnnotation* const> gone, Changes& changes);
  void dropClusterCache();
  /// Appends the subtree's annotations of the kind, own first, then each
  /// child's in quarter order.
  void gather(Annotations& out, Kind kind) const;
  Annotations gathered(Kind kind) const;
  AnnotationPtr makeClusterAnnotation(size_t count, KMMercatorPoint gravityCenter, KMMercatorSize markerSize,
                                      bool findGravityCenter);
  /// A cluster of the crowd of a leaf, or the crowd itself when it is one.
  void appendCluster(Annotations candidates, Annotations& out, KMMercatorSize markerSize, bool findGravityCenter);
  /// The node stands for its subtree: one cluster of the clustering ones
  /// (the one made before while the count holds), then the others.
  void appendSubtreeCluster(Annotations& out, KMMercatorSize markerSize, bool findGravityCenter);

  /// The node's place in the lists of the change being summed (Changes) and
  /// of a batch removal, valid while the stamp is that batch's number; read
  /// and written under the tree's lock.
  struct BatchPlace {
    uint64_t batch = 0;
    size_t slot = 0;
  };
  /// What the way down reads at each level, and what a change of the
  /// tallies looks up, at the start of the node (two cache lines): the
  /// quarters' edges as the quarter test reads them, the node type, the
  /// children as plain pointers (children_ owns them), the depth, the tree's
  /// lock and the node's place in the change being summed.
  struct alignas(64) Way {
    /// x, x + w, (x + w) + w and y, y + h, (y + h) + h of a node at (x, y)
    /// with quarters w by h: the quarters' edges, each computed as
    /// quartersOf computes it.
    double left = 0, middleX = 0, right = 0, bottom = 0, middleY = 0, top = 0;
    NodeType type = NodeType::Leaf;
    std::array<KMQuadTreeNode*, 4> kids{};
    /// 0 for the root.
    size_t depth = 0;
    /// treeMutex_, as a plain pointer.
    const std::recursive_mutex* treeLock = nullptr;
    BatchPlace changePlace;
  };
  Way way_;
  /// The first quarter (NW, NE, SW, SE) holding the box, else 4.
  static size_t quarterHolding(const Way& way, const KMMercatorRect& box);

  // The tally and the cached cluster, the tally's lock and the parent next
  // to the way down (a change of the tallies reads them on the way up). A
  // cluster of a leaf's crowd keeps its members; a cluster of the whole
  // subtree gathers them when asked.
  mutable std::mutex clusterMutex_;
  Tally tally_;
  /// Set with a cached cluster, cleared by a drop.
  std::atomic<bool> mayHaveClusterCache_{false};
  const std::weak_ptr<KMQuadTreeNode> parent_;
  AnnotationPtr cachedClusterAnnotation_;
  size_t cachedClusterCount_ = 0;
  bool cachedClusterOfSubtree_ = false;
  Annotations cachedClusterEnclosedAnnotations_;

  const std::weak_ptr<KMMapView> mapView_;
  const KMMercatorRect boundingBox_;
  const std::array<KMMercatorRect, 4> quarters_;

  // The own lists, the children and the node types, one lock for the whole
  // tree (made by the root, shared by its descendants), so that a batch
  // takes it once rather than once per level. It is recursive because a
  // batch or a walk holds it from the root down while the node functions it
  // calls (adding, removing, splitting, reading the children) take it again.
  const std::shared_ptr<std::recursive_mutex> treeMutex_;
  std::vector<Entry> annotations_;
  std::array<std::shared_ptr<KMQuadTreeNode>, 4> children_;
  /// This node, weakly, for the annotations it holds (set on first use).
  std::weak_ptr<KMQuadTreeNode> weakSelf_;
  BatchPlace groupPlace_;
  /// A fresh batch number (never 0).
  static uint64_t nextBatch();
  /// The slot kept in `place` when the node was met before in `batch`; else
  /// `next` (the end of the batch's list, where the caller adds it), kept.
  static size_t placeIn(BatchPlace& place, uint64_t batch, size_t next);
};

class KMQuadTree {
 public:
  using AnnotationPtr = KMQuadTreeNode::AnnotationPtr;
  using Annotations = KMQuadTreeNode::Annotations;

  /// The root covers the planet square of the spherical Mercator projection.
  explicit KMQuadTree(const std::weak_ptr<KMMapView>& mapView);

  /// Onto the root unless the root's own list already holds it.
  void addAnnotation(const AnnotationPtr& annotation);
  void addAnnotations(const Annotations& annotations);
  void removeAnnotation(const AnnotationPtr& annotation);
  void removeAnnotations(const Annotations& annotations);
  /// A fresh empty root.
  void removeAllObjects();

  /// Every annotation of the nodes meeting the rectangle (leaves give all
  /// of theirs), without clustering.
  Annotations annotationsInProjectedRect(KMMercatorRect rect);
  /// With clustering, nodes between one and two cluster sizes wide, and
  /// crowded leaves, stand for their annotations by one cluster annotation.
  Annotations annotationsInProjectedRect(KMMercatorRect rect, bool createClusterAnnotations, KMMercatorSize clusterSize,
                                         KMMercatorSize clusterMarkerSize, bool findGravityCenter);

  std::shared_ptr<KMQuadTreeNode> rootNode() const;

 private:
  std::shared_ptr<KMQuadTreeNode> makeRoot() const;

  const std::weak_ptr<KMMapView> mapView_;
  /// Guards the root only (the nodes are under the tree's lock).
  mutable std::mutex mutex_;
  std::shared_ptr<KMQuadTreeNode> rootNode_;
};
