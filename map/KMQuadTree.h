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

#include <array>
#include <memory>
#include <mutex>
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
  void addAnnotation(const AnnotationPtr& annotation);
  void addAnnotationToChildNodes(const AnnotationPtr& annotation);
  void removeAnnotation(const AnnotationPtr& annotation);
  void annotationDidChangeBoundingBox(const AnnotationPtr& annotation);
  void precreateQuadTreeInBounds(KMMercatorRect bounds, int depth);

  /// Own annotations, then each child's, in quarter order (NW, NE, SW, SE).
  Annotations enclosedAnnotations();
  /// The same, of those with clustering switched off.
  Annotations unclusteredAnnotations();
  Annotations enclosedWithoutUnclusteredAnnotations();
  AnnotationPtr clusterAnnotation() const;
  /// The annotations the cached cluster stands for.
  Annotations clusteredAnnotations() const;
  void removeUpwardsAllCachedClusterAnnotations();

  void addAnnotationsInBoundingBox(KMMercatorRect rect, Annotations& out, bool createClusterAnnotations,
                                   KMMercatorSize clusterSize, KMMercatorSize clusterMarkerSize,
                                   bool findGravityCenter);

  NodeType nodeType() const;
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
  std::shared_ptr<KMQuadTreeNode> self() { return std::static_pointer_cast<KMQuadTreeNode>(shared_from_this()); }
  std::shared_ptr<KMQuadTreeNode> child(size_t quarter) const;
  std::shared_ptr<KMQuadTreeNode> childCreating(size_t quarter);
  std::array<std::shared_ptr<KMQuadTreeNode>, 4> children() const;
  /// Puts the annotation on this node's own list.
  void keep(const AnnotationPtr& annotation);
  void dropClusterCache();
  /// The cached lists (made on first use).
  std::shared_ptr<const Annotations> enclosedList();
  std::shared_ptr<const Annotations> unclusteredList();
  void fillLists();
  /// Appends the subtree's annotations to `enclosed` and those with
  /// clustering off to `unclustered` (either may be null), taking cached
  /// lists where there are.
  void collect(Annotations* enclosed, Annotations* unclustered);
  AnnotationPtr makeClusterAnnotation(const Annotations& candidates, KMMercatorSize markerSize,
                                      bool findGravityCenter) const;
  void appendCluster(Annotations candidates, Annotations& out, KMMercatorSize markerSize, bool findGravityCenter);

  const std::weak_ptr<KMMapView> mapView_;
  const std::weak_ptr<KMQuadTreeNode> parent_;
  const KMMercatorRect boundingBox_;
  const std::array<KMMercatorRect, 4> quarters_;

  // The own list, the children and the node type.
  mutable std::recursive_mutex annotationsMutex_;
  Annotations annotations_;
  std::array<std::shared_ptr<KMQuadTreeNode>, 4> children_;
  NodeType nodeType_ = NodeType::Leaf;

  // The cluster and the lists cached for queries.
  mutable std::mutex clusterMutex_;
  AnnotationPtr cachedClusterAnnotation_;
  Annotations cachedClusterEnclosedAnnotations_;
  std::shared_ptr<const Annotations> cachedEnclosedAnnotations_;
  std::shared_ptr<const Annotations> cachedUnclusteredAnnotations_;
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
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<KMQuadTreeNode> rootNode_;
};
