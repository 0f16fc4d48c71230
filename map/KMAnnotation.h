#pragma once
// The model object of everything placed on the map: a coordinate with the
// positions derived from it (projected metres and pixels of the map view), an
// optional projected bounding box, display texts, a free user object and the
// flags for clustering and enabling.
//
//   auto a = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "Fløyen");
//   tree.addAnnotation(a);
//
// Without a box of its own an annotation's projected bounding box is the
// 1 by 1 metre square at its projected location. It keeps its map view and
// its quad-tree node weakly; an annotation whose map view is gone keeps its
// last positions.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "map/KMGeometry.h"
#include "platform/core/Object.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/location/Location.h"

class KMMapLayer;
class KMMapView;
class KMQuadTreeNode;

class KMAnnotation : public platform::Object {
  PLATFORM_OBJECT(KMAnnotation)

 public:
  using Ptr = std::shared_ptr<KMAnnotation>;

  static Ptr annotationWithMapView(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
                                   std::optional<std::string> title);
  KMAnnotation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
               std::optional<std::string> title);
  ~KMAnnotation() override;

  platform::Coordinate coordinate() const { return coordinate_; }
  /// Stores the coordinate, derives the projected location and the pixel
  /// position from it (and the 1 m box when there is no box of its own), and
  /// tells its quad-tree node, which may move it.
  virtual void setCoordinate(platform::Coordinate coordinate);

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  const std::optional<std::string>& subtitle() const { return subtitle_; }
  void setSubtitle(std::optional<std::string> subtitle) { subtitle_ = std::move(subtitle); }
  const std::optional<std::string>& annotationType() const { return annotationType_; }
  void setAnnotationType(std::optional<std::string> type) { annotationType_ = std::move(type); }

  platform::Point position() const { return position_; }
  void setPosition(platform::Point position) { setPosition(position, true); }
  /// Stores the position and moves the layer, when there is one.
  virtual void setPosition(platform::Point position, bool animated);
  /// The position in the coordinates of the map view's own layer.
  platform::Point absolutePosition() const;

  /// The layer that draws the annotation (owned). Annotations that draw
  /// themselves make theirs here on first request.
  virtual std::shared_ptr<KMMapLayer> layer() { return layer_; }
  /// The old layer leaves its superlayer and the new one takes its place
  /// there (none when the old one was not shown), tied to this annotation
  /// and moved to its position without animation.
  virtual void setLayer(const std::shared_ptr<KMMapLayer>& layer);
  /// The layer held now, without making one.
  const std::shared_ptr<KMMapLayer>& currentLayer() const { return layer_; }

  KMMercatorPoint projectedLocation() const { return projectedLocation_; }
  void setProjectedLocation(KMMercatorPoint point) { projectedLocation_ = point; }
  KMMercatorRect projectedBoundingBox() const { return projectedBoundingBox_; }
  void setProjectedBoundingBox(KMMercatorRect box) { projectedBoundingBox_ = box; }
  bool hasBoundingBox() const { return hasBoundingBox_; }
  void setHasBoundingBox(bool has) { hasBoundingBox_ = has; }

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  bool clusteringEnabled() const { return clusteringEnabled_.load(); }
  /// A change is told to the quad-tree node holding the annotation, which
  /// counts it among the other kind from then on (under the tree's lock:
  /// other threads may be using the tree meanwhile).
  void setClusteringEnabled(bool enabled);

  /// The node is set by trees on the threads using them and read by the
  /// annotation's own setters on theirs, so both go through a short hold.
  std::shared_ptr<KMQuadTreeNode> quadTreeNode() const {
    NodeHold hold(nodeHeld_);
    return quadTreeNode_.lock();
  }
  void setQuadTreeNode(const std::shared_ptr<KMQuadTreeNode>& node) { setQuadTreeNode(std::weak_ptr(node)); }
  void setQuadTreeNode(const std::weak_ptr<KMQuadTreeNode>& node) {
    NodeHold hold(nodeHeld_);
    quadTreeNode_ = node;
  }

  const platform::Value& userInfo() const { return userInfo_; }
  void setUserInfo(platform::Value userInfo) { userInfo_ = std::move(userInfo); }
  /// Kept for the delegate that makes layers; the engine does not read them.
  const platform::ImagePtr& annotationIcon() const { return annotationIcon_; }
  void setAnnotationIcon(platform::ImagePtr icon) { annotationIcon_ = std::move(icon); }
  const platform::ImagePtr& badgeIcon() const { return badgeIcon_; }
  void setBadgeIcon(platform::ImagePtr icon) { badgeIcon_ = std::move(icon); }

  platform::Point anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(platform::Point point) { anchorPoint_ = point; }

  bool isClusterAnnotation() const { return isClusterAnnotation_; }
  void setIsClusterAnnotation(bool is) { isClusterAnnotation_ = is; }
  bool isUserLocationAnnotation() const { return isUserLocationAnnotation_; }
  void setIsUserLocationAnnotation(bool is) { isUserLocationAnnotation_ = is; }

  std::shared_ptr<KMMapView> mapView() const { return mapView_.lock(); }
  /// Null also drops the layer.
  void setMapView(const std::shared_ptr<KMMapView>& mapView);

  /// The node a cluster annotation stands for, held weakly (the node keeps
  /// its cluster, so a strong reference back would keep both alive).
  std::shared_ptr<KMQuadTreeNode> clusterNode() const { return clusterNode_.lock(); }
  void setClusterNode(const std::shared_ptr<KMQuadTreeNode>& node) { clusterNode_ = node; }
  /// For a cluster annotation the annotations it stands for; empty (nil) for
  /// any other, whatever its user object holds.
  std::optional<std::vector<Ptr>> clusteredAnnotations() const;

  /// With a box of its own: whether the map view's visible projected area
  /// meets the box (the rectangle is not used); without: whether the
  /// rectangle holds the position.
  bool isAnnotationWithinBounds(const platform::Rect& bounds) const;
  bool isAnnotationOnScreen() const;
  /// Has a layer and is on screen.
  bool isAnnotationVisibleOnScreen() const;

  /// The box from the projected south-west corner to the projected north-east
  /// one; the quad tree is not told.
  void setBoundingBoxCoordinatesSouthWest(platform::Coordinate southWest, platform::Coordinate northEast);
  /// The box around the locations within [-90, 90] × [-180, 180]; with none
  /// it spans from (90, 180) to (-90, -180), a box of negative size.
  void setBoundingBoxFromLocations(const std::vector<platform::Coordinate>& locations);

  /// "<Class: title @ (x,y) {(x0,y0) - (x1,y1)}>", or without the braces
  /// when there is no box of its own; the type stands in for a missing title.
  std::string description() const override;

 private:
  /// Stores the coordinate and derives the projected location and the box;
  /// the pixel position when there is a map view to ask.
  std::optional<platform::Point> deriveFromCoordinate(platform::Coordinate coordinate);

  /// Holds the flag for the few instructions of a read or write of the node.
  class NodeHold {
   public:
    explicit NodeHold(std::atomic_flag& held) : held_(held) {
      if (held_.test_and_set(std::memory_order_acquire)) waitForNode(held_);
    }
    ~NodeHold() { held_.clear(std::memory_order_release); }
    NodeHold(const NodeHold&) = delete;
    NodeHold& operator=(const NodeHold&) = delete;

   private:
    std::atomic_flag& held_;
  };
  static void waitForNode(std::atomic_flag& held);

  // What the map view's passes read of every annotation first, together
  // (the layer, the positions and box, the flags, the node), then the rest.
  std::weak_ptr<KMMapView> mapView_;
  std::shared_ptr<KMMapLayer> layer_;
  platform::Point position_{};
  KMMercatorPoint projectedLocation_{};
  KMMercatorRect projectedBoundingBox_{};
  bool hasBoundingBox_ = false;
  bool enabled_ = true;
  std::atomic<bool> clusteringEnabled_{true};
  bool isClusterAnnotation_ = false;
  bool isUserLocationAnnotation_ = false;
  mutable std::atomic_flag nodeHeld_;
  std::weak_ptr<KMQuadTreeNode> quadTreeNode_;
  platform::Coordinate coordinate_{};
  std::optional<std::string> title_;
  std::optional<std::string> subtitle_;
  std::optional<std::string> annotationType_;
  std::weak_ptr<KMQuadTreeNode> clusterNode_;
  platform::Value userInfo_;
  platform::ImagePtr annotationIcon_;
  platform::ImagePtr badgeIcon_;
  platform::Point anchorPoint_{};
};
