#pragma once
// A map's annotations on the screen: the two sets with the quad tree, the
// overlay that holds the shown annotations' layers, and the annotation pass
// that gives the annotations in view their layers (asked of the delegate
// lazily, dropped when they leave the view and its 150-point margin), places
// them, clusters them through the tree, and stacks them.
//
//   KMAnnotationPass pass(view, camera, host);
//   pass.reset(tree);
//   view.addSubview(pass.makeOverlay(view.bounds()));
//   pass.add(annotation);
//   pass.correctPositionOfAllAnnotations();
//
// Threads, as KMAnnotationSets.h states for the map's annotations: the sets
// may be read and changed from any thread; the pass, adding and removing
// included, is main-thread only. No lock is held while the host (the map's delegate)
// is called: the sets are read and marked one step at a time. A pass asked
// for while one runs (from a host's callback) runs after it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "map/internal/KMAnnotationSets.h"
#include "platform/graphics/Geometry.h"
#include "platform/layers/Layer.h"
#include "platform/layers/Transform3D.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/View.h"

class KMAnnotation;
class KMMapCamera;
class KMMapLayer;
class KMMapOverlayView;
class KMQuadTree;

class KMAnnotationPass {
 public:
  using AnnotationPtr = std::shared_ptr<KMAnnotation>;
  using Less = std::function<bool(const AnnotationPtr&, const AnnotationPtr&)>;

  /// What the pass asks of the map's delegate.
  class Host {
   public:
    virtual ~Host() = default;
    /// The delegate's layer for the annotation (null is an answer too);
    /// none when the delegate gives no layers.
    virtual std::optional<std::shared_ptr<KMMapLayer>> layerForAnnotation(const AnnotationPtr& annotation) = 0;
    /// The delegate's order of the layers; empty for the default one.
    virtual Less sortingComparator() = 0;
    virtual void willHideLayerForAnnotation(const AnnotationPtr& annotation) = 0;
    virtual void didHideLayerForAnnotation(const AnnotationPtr& annotation) = 0;
  };

  /// The view the map fills (its bounds and layer) and its camera; both
  /// outlive the pass, and so does the host.
  KMAnnotationPass(platform::View& view, const KMMapCamera& camera, Host& host);
  ~KMAnnotationPass();
  KMAnnotationPass(const KMAnnotationPass&) = delete;
  KMAnnotationPass& operator=(const KMAnnotationPass&) = delete;
  /// The delayed pass after a small scroll runs only while the owner lives
  /// (it is held meanwhile).
  void setOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  /// No annotations, the tree given, the first order and clustering settings.
  void reset(std::shared_ptr<KMQuadTree> tree);
  const KMAnnotationSets& sets() const { return sets_; }
  KMAnnotationSets& sets() { return sets_; }

  // --- The overlay
  /// A new overlay of the size, over the whole view; no layer counts as shown.
  const std::shared_ptr<KMMapOverlayView>& makeOverlay(const platform::Rect& bounds);
  /// The overlay leaves the view.
  void dropOverlay();
  const std::shared_ptr<KMMapOverlayView>& overlay() const { return overlay_; }

  // --- Adding and removing
  /// An annotation already added, or null, is ignored. With clustering a
  /// whole pass runs; else the annotation alone is placed and shown.
  void add(const AnnotationPtr& annotation);
  void remove(const AnnotationPtr& annotation);
  /// Takes the first batch out (user-location annotations skipped) and puts
  /// the second in, with one pass for both.
  void replace(const std::vector<AnnotationPtr>& gone, const std::vector<AnnotationPtr>& added);
  /// The added annotations that are disabled, in the order they were added.
  std::vector<AnnotationPtr> disabledAnnotations() const;

  // --- Positions and the pass
  void correctScreenPosition(const AnnotationPtr& annotation, bool animated);
  void correctPositionOfAllAnnotations() { correctPositionOfAllAnnotationsIncludingInvisibles(true, false); }
  void correctPositionOfAllAnnotationsIncludingInvisibles(bool includingInvisibles, bool animated);
  /// The camera moved: after a zoom the shown layers move; a small scroll
  /// moves the overlay's layers as a whole and the pass follows a moment
  /// later; a larger one runs the pass at once.
  void followScroll(bool zoomChanged, platform::Point delta);
  /// The scrolling since the last pass is forgotten (a new scroll view).
  void forgetScroll() { accumulatedDelta_ = {0, 0}; }

  // --- Order
  /// Stacks the visible layers: the host's comparator or the default one,
  /// then the selected annotation and its callout on top.
  void correctOrderingOfAllAnnotations();
  /// Whether a lies below b by the default rules (user's location on top,
  /// clusters above markers, markers above other layers, lower on screen in front).
  bool defaultAnnotationOrderIsBelow(const AnnotationPtr& a, const AnnotationPtr& b) const;
  /// The annotation of the layer, its superlayer or theirs.
  static AnnotationPtr findAnnotationInLayer(const platform::LayerPtr& layer);

  // --- Settings
  bool clusteringEnabled() const { return clusteringEnabled_; }
  /// Stores the flag and runs the pass.
  void setClusteringEnabled(bool enabled);
  bool positionClusterMarkersAtTheGravityCenter() const { return positionClusterMarkersAtTheGravityCenter_; }
  void setPositionClusterMarkersAtTheGravityCenter(bool at) { positionClusterMarkersAtTheGravityCenter_ = at; }
  bool orderMarkersByYPosition() const { return orderMarkersByYPosition_; }
  void setOrderMarkersByYPosition(bool order) { orderMarkersByYPosition_ = order; }
  bool orderClusterMarkersAboveOthers() const { return orderClusterMarkersAboveOthers_; }
  void setOrderClusterMarkersAboveOthers(bool above) { orderClusterMarkersAboveOthers_ = above; }
  platform::Size clusterMarkerSize() const { return clusterMarkerSize_; }
  void setClusterMarkerSize(platform::Size size) { clusterMarkerSize_ = size; }
  platform::Size clusterAreaSize() const { return clusterAreaSize_; }
  void setClusterAreaSize(platform::Size size) { clusterAreaSize_ = size; }
  /// Given to every marker layer when it is shown.
  const platform::Transform3D& annotationTransform() const { return annotationTransform_; }
  void setAnnotationTransform(const platform::Transform3D& transform) { annotationTransform_ = transform; }
  /// Every shown marker takes the annotation transform.
  void applyAnnotationTransformToMarkers();

  // --- The selection, which the order puts on top
  const AnnotationPtr& currentAnnotation() const { return currentAnnotation_; }
  const platform::ViewPtr& currentCallout() const { return currentCallout_; }
  void setCurrentAnnotation(AnnotationPtr annotation) { currentAnnotation_ = std::move(annotation); }
  void setCurrentCallout(platform::ViewPtr callout) { currentCallout_ = std::move(callout); }

  /// Point annotations on the screen get a fresh pin (in the new tint).
  void updateTintOfPointAnnotations();

 private:
  /// The default order's reading of one annotation.
  struct OrderKey;
  OrderKey orderKeyOf(const AnnotationPtr& a) const;
  bool orderKeyIsBelow(const OrderKey& a, const OrderKey& b) const;
  /// The pass itself.
  void run(bool includingInvisibles, bool animated);
  /// Shows the annotation's layer (asked of the host when it has none);
  /// false when it has none. With `entering`, a layer that is not in the
  /// overlay yet is put there for the caller to add (at the top, with the
  /// others in one call) instead.
  bool showLayerOfAnnotation(const AnnotationPtr& annotation, const platform::LayerPtr& above, bool insertAtBottom,
                             std::vector<platform::LayerPtr>* entering = nullptr);
  void hideLayerOfAnnotation(const AnnotationPtr& annotation, bool delegateFirst);
  /// Asks the host for a layer when the annotation has none.
  void askForLayer(const AnnotationPtr& annotation);
  /// Takes the annotations' layers out of their superlayers, one pass over
  /// each superlayer's sublayers, and drops them.
  static void dropLayersOf(const std::vector<AnnotationPtr>& annotations);
  void moveOverlayLayersBy(platform::Point delta);
  void cancelDelayedPass();

  platform::View& view_;
  const KMMapCamera& camera_;
  Host& host_;
  std::weak_ptr<const void> owner_;
  KMAnnotationSets sets_;
  std::shared_ptr<KMMapOverlayView> overlay_;

  bool clusteringEnabled_ = false;
  bool positionClusterMarkersAtTheGravityCenter_ = true;
  bool orderMarkersByYPosition_ = true;
  bool orderClusterMarkersAboveOthers_ = true;
  platform::Size clusterMarkerSize_{100, 100};
  platform::Size clusterAreaSize_{150, 150};
  platform::Transform3D annotationTransform_;

  AnnotationPtr currentAnnotation_;
  platform::ViewPtr currentCallout_;

  bool running_ = false;
  struct PendingPass {
    bool includingInvisibles = false;
    bool animated = false;
  };
  std::optional<PendingPass> pending_;
  platform::Point accumulatedDelta_;
  platform::TimerPtr delayedPass_;
};
