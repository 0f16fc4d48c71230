#pragma once
// The map engine's view: a pannable, zoomable map of square tiles in
// spherical Mercator, one stacked layer per tile source, with annotations
// over it, the user's position and heading, and the attribution page.
//
//   auto map = KMMapView::create(frame, trails, {61.6, 8.3}, 9, 16, 4, nullptr);
//   map->setDelegate(screen);                      // held weakly
//   map->setCenterCoordinate({61.64, 8.31}, true);
//   map->setZoom(12);
//
// The view is the face of its parts, each of which owns its own state:
// the camera (KMMapCamera.h: where the map is looked at, its limits and
// constraint, the conversions, and the move and zoom events, told to the
// delegate as beforeMapMove and afterMapMove, beforeMapZoom and afterMapZoom
// once per burst); the annotation pass (internal/KMAnnotationPass.h: the
// annotation sets with the quad tree, the overlay, placing, clustering and
// stacking); the user's display (internal/KMUserLocationDisplay.h: the
// location manager, the user's annotations, the tracking modes and the
// map's turn with the heading); and the pinned controls
// (internal/KMMapControls.h: the logo, the compass, the information button
// and the attribution page). The view sets them up, hands the scroll view's
// and the gestures' events to them, and answers what they ask of the map
// and its delegate (KMMapViewAnnotations.cpp, KMMapViewUserLocation.cpp).
//
// Threads: the view is used on the main thread (the set-up, the gestures,
// the selection, the user's location and the camera's changes check it in
// debug builds). For the annotations the rule is the annotation sets'
// (internal/KMAnnotationSets.h): the sets may be read and changed from any
// thread (they have a lock of their own, and the quad tree another); adding
// and removing through the view runs the annotation pass, so it is
// main-thread only, and the application does it on the main thread.
// No lock is held while the delegate or any other outside code is called:
// what a call needs is taken under the lock, which is released before the
// call. The tiled layers draw on background threads and read only the
// view's thread-safe drawing state.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "map/KMFractalTileProjection.h"
#include "map/KMGeometry.h"
#include "map/KMMapCamera.h"
#include "map/KMMapScrollView.h"
#include "map/KMProjection.h"
#include "map/KMTileAddress.h"
#include "map/KMTileSource.h"
#include "map/KMTileSourcesContainer.h"
#include "map/internal/KMAnnotationPass.h"
#include "map/internal/KMMapControls.h"
#include "map/internal/KMUserLocationDisplay.h"
#include "platform/core/Error.h"
#include "platform/layers/Transform3D.h"
#include "platform/location/Location.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/View.h"

class KMAnnotation;
class KMAttributionPresentation;
class KMCircle;
class KMMapLayer;
class KMMapView;
class KMInteractiveSource;
class KMMapOverlayView;
class KMMapTiledLayerView;
class KMMarker;
class KMQuadTree;
class KMTileCache;
class KMUserLocation;
class KMUserTrackingBarButtonItem;
struct KMMapViewDrawingState;

namespace platform {
class Control;
class PopoverController;
class ViewController;
}  // namespace platform

/// What a map view tells its owner. Every method is optional: a delegate
/// answers implements() for the methods it has, and the view asks once, when
/// the delegate is set, and calls only those.
class KMMapViewDelegate {
 public:
  /// In the protocol's order.
  enum class Callback {
    LayerForAnnotation,
    AnnotationSortingComparator,
    WillHideLayerForAnnotation,
    DidHideLayerForAnnotation,
    DidSelectAnnotation,
    DidDeselectAnnotation,
    BeforeMapMove,
    AfterMapMove,
    BeforeMapZoom,
    AfterMapZoom,
    RegionDidChange,
    DoubleTapOnMap,
    SingleTapOnMap,
    SingleTapTwoFingersOnMap,
    LongPressOnMap,
    TapOnAnnotation,
    DoubleTapOnAnnotation,
    LongPressOnAnnotation,
    TapOnLabelForAnnotation,
    DoubleTapOnLabelForAnnotation,
    TapOnCalloutAccessoryControl,
    ShouldDragAnnotation,
    DidChangeDragState,
    WillStartLocatingUser,
    DidStopLocatingUser,
    DidUpdateUserLocation,
    DidFailToLocateUser,
    DidChangeUserTrackingMode,
  };
  static constexpr size_t kCallbackCount = 28;
  using AnnotationPtr = std::shared_ptr<KMAnnotation>;
  using AnnotationComparator = std::function<bool(const AnnotationPtr&, const AnnotationPtr&)>;

  virtual ~KMMapViewDelegate() = default;
  virtual bool implements(Callback callback) const {
    (void)callback;
    return false;
  }

  virtual std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView& map, const AnnotationPtr& annotation) {
    (void)map, (void)annotation;
    return nullptr;
  }
  virtual AnnotationComparator annotationSortingComparatorForMapView(KMMapView& map) {
    (void)map;
    return {};
  }
  virtual void mapViewWillHideLayerForAnnotation(KMMapView& map, const AnnotationPtr& annotation) {
    (void)map, (void)annotation;
  }
  virtual void mapViewDidHideLayerForAnnotation(KMMapView& map, const AnnotationPtr& annotation) {
    (void)map, (void)annotation;
  }
  virtual void mapViewDidSelectAnnotation(KMMapView& map, const AnnotationPtr& annotation) {
    (void)map, (void)annotation;
  }
  virtual void mapViewDidDeselectAnnotation(KMMapView& map, const AnnotationPtr& annotation) {
    (void)map, (void)annotation;
  }
  virtual void beforeMapMove(KMMapView& map, bool byUser) { (void)map, (void)byUser; }
  virtual void afterMapMove(KMMapView& map, bool byUser) { (void)map, (void)byUser; }
  virtual void beforeMapZoom(KMMapView& map, bool byUser) { (void)map, (void)byUser; }
  virtual void afterMapZoom(KMMapView& map, bool byUser) { (void)map, (void)byUser; }
  virtual void mapViewRegionDidChange(KMMapView& map) { (void)map; }
  virtual void doubleTapOnMap(KMMapView& map, platform::Point point) { (void)map, (void)point; }
  virtual void singleTapOnMap(KMMapView& map, platform::Point point) { (void)map, (void)point; }
  virtual void singleTapTwoFingersOnMap(KMMapView& map, platform::Point point) { (void)map, (void)point; }
  virtual void longPressOnMap(KMMapView& map, platform::Point point) { (void)map, (void)point; }
  virtual void tapOnAnnotation(const AnnotationPtr& annotation, KMMapView& map) { (void)annotation, (void)map; }
  virtual void doubleTapOnAnnotation(const AnnotationPtr& annotation, KMMapView& map) { (void)annotation, (void)map; }
  virtual void longPressOnAnnotation(const AnnotationPtr& annotation, KMMapView& map) { (void)annotation, (void)map; }
  virtual void tapOnLabelForAnnotation(const AnnotationPtr& annotation, KMMapView& map) { (void)annotation, (void)map; }
  virtual void doubleTapOnLabelForAnnotation(const AnnotationPtr& annotation, KMMapView& map) {
    (void)annotation, (void)map;
  }
  virtual void tapOnCalloutAccessoryControl(const std::shared_ptr<platform::Control>& control,
                                            const AnnotationPtr& annotation, KMMapView& map) {
    (void)control, (void)annotation, (void)map;
  }
  virtual bool mapViewShouldDragAnnotation(KMMapView& map, const AnnotationPtr& annotation) {
    (void)map, (void)annotation;
    return false;
  }
  virtual void mapViewAnnotation(KMMapView& map, const AnnotationPtr& annotation, uint64_t newState,
                                 uint64_t oldState) {
    (void)map, (void)annotation, (void)newState, (void)oldState;
  }
  virtual void mapViewWillStartLocatingUser(KMMapView& map) { (void)map; }
  virtual void mapViewDidStopLocatingUser(KMMapView& map) { (void)map; }
  virtual void mapViewDidUpdateUserLocation(KMMapView& map, const std::shared_ptr<KMUserLocation>& userLocation) {
    (void)map, (void)userLocation;
  }
  virtual void mapViewDidFailToLocateUserWithError(KMMapView& map, const platform::ErrorPtr& error) {
    (void)map, (void)error;
  }
  virtual void mapViewDidChangeUserTrackingMode(KMMapView& map, uint64_t mode, bool animated) {
    (void)map, (void)mode, (void)animated;
  }
};

class KMMapView : public platform::View,
                  public platform::ScrollViewDelegate,
                  public platform::GestureRecognizerDelegate,
                  public KMMapScrollViewDelegate {
  PLATFORM_OBJECT(KMMapView)

 public:
  /// Deceleration modes.
  static constexpr uint64_t kDecelerationNormal = KMMapCamera::kDecelerationNormal,
                            kDecelerationFast = KMMapCamera::kDecelerationFast,
                            kDecelerationOff = KMMapCamera::kDecelerationOff;
  /// The default camera of the short creation.
  static constexpr platform::Coordinate kDefaultCenter{38.913175, -77.032458};
  static constexpr float kDefaultZoom = 11, kDefaultMaxZoom = 25, kDefaultMinZoom = 0;

  // --- Creation
  /// The designated creation; null without a tile source. The background
  /// image may be null (the loading view then stands behind the tiles).
  static std::shared_ptr<KMMapView> create(const platform::Rect& frame, const KMTileSourcePtr& tileSource,
                                           platform::Coordinate center, float zoom, float maxZoom, float minZoom,
                                           const platform::ImagePtr& backgroundImage);
  /// kDefaultCenter, zoom 11, maximum 25, minimum 0, no background image.
  static std::shared_ptr<KMMapView> create(const platform::Rect& frame, const KMTileSourcePtr& tileSource);
  /// The same with the hosted service's default map (KMKartmapSource); null
  /// when its document cannot be had (no access token, no answer).
  static std::shared_ptr<KMMapView> create(const platform::Rect& frame);
  /// A view as a storyboard makes it: no map until its first layout, which
  /// sets it up with the sources added meanwhile (addTileSource), or else
  /// the hosted service's default map, and the default camera.
  explicit KMMapView(const platform::Rect& frame = {});
  ~KMMapView() override;

  // --- Delegate and event bursts
  std::shared_ptr<KMMapViewDelegate> delegate() const { return delegate_.lock(); }
  /// Probes the delegate's methods once; the same delegate again changes nothing.
  void setDelegate(const std::weak_ptr<KMMapViewDelegate>& delegate);
  /// Whether the delegate, as probed, has the method.
  bool delegateHas(KMMapViewDelegate::Callback callback) const { return delegateHas_[static_cast<size_t>(callback)]; }
  void registerMoveEventByUser(bool byUser) { camera_.registerMoveEventByUser(byUser); }
  void completeMoveEventAfterDelay(double seconds) { camera_.completeMoveEventAfterDelay(seconds); }
  void registerZoomEventByUser(bool byUser) { camera_.registerZoomEventByUser(byUser); }
  void completeZoomEventAfterDelay(double seconds) { camera_.completeZoomEventAfterDelay(seconds); }

  // --- Camera (KMMapCamera.h)
  platform::Coordinate centerCoordinate() const { return camera_.centerCoordinate(); }
  void setCenterCoordinate(platform::Coordinate center) { setCenterCoordinate(center, false); }
  void setCenterCoordinate(platform::Coordinate center, bool animated);
  KMMercatorPoint centerProjectedPoint() const { return camera_.centerProjectedPoint(); }
  void setCenterProjectedPoint(KMMercatorPoint point) { setCenterProjectedPoint(point, false); }
  /// The annotations follow a centre that moved.
  void setCenterProjectedPoint(KMMercatorPoint point, bool animated);
  /// Shifts the content offset by the size (points), as a move not made by the user.
  void moveBy(platform::Size delta) { camera_.moveBy(delta); }
  KMMercatorRect projectedBounds() const { return camera_.projectedBounds(); }
  void setProjectedBounds(KMMercatorRect bounds) { setProjectedBounds(bounds, true); }
  void setProjectedBounds(KMMercatorRect bounds, bool animated) { camera_.setProjectedBounds(bounds, animated); }
  float zoom() const { return camera_.zoom(); }
  /// Clamped to the limits; the current zoom changes nothing.
  void setZoom(float zoom) { camera_.setZoom(zoom); }
  void setZoom(float zoom, bool animated) { setZoom(zoom, centerCoordinate(), animated); }
  /// Zoom and centre together; tracking ends.
  void setZoom(float zoom, platform::Coordinate center, bool animated);
  float minZoom() const { return camera_.minZoom(); }
  /// Never below the zoom at which one tile fills the view's longer side.
  void setMinZoom(float zoom) { camera_.setMinZoom(zoom); }
  float maxZoom() const { return camera_.maxZoom(); }
  void setMaxZoom(float zoom) { camera_.setMaxZoom(zoom); }
  /// Zooms by the factor keeping the pivot (view points) in place.
  void zoomByFactor(float factor, platform::Point pivot, bool animated) {
    camera_.zoomByFactor(factor, pivot, animated);
  }
  bool shouldZoomToTargetZoom(float targetZoom, float factor) const {
    return camera_.shouldZoomToTargetZoom(targetZoom, factor);
  }
  float nextNativeZoomFactor() const { return camera_.nextNativeZoomFactor(); }
  float previousNativeZoomFactor() const { return camera_.previousNativeZoomFactor(); }
  void zoomInToNextNativeZoomAt(platform::Point pivot) { zoomInToNextNativeZoomAt(pivot, false); }
  /// Tracking is kept only while the pivot is the user's location.
  void zoomInToNextNativeZoomAt(platform::Point pivot, bool animated);
  void zoomOutToNextNativeZoomAt(platform::Point pivot) { zoomOutToNextNativeZoomAt(pivot, false); }
  void zoomOutToNextNativeZoomAt(platform::Point pivot, bool animated) {
    camera_.zoomOutToNextNativeZoomAt(pivot, animated);
  }
  void zoomWithLatitudeLongitudeBoundsSouthWest(platform::Coordinate southWest, platform::Coordinate northEast,
                                                bool animated) {
    camera_.zoomWithLatitudeLongitudeBoundsSouthWest(southWest, northEast, animated);
  }
  /// Projected metres per point of the view (its "pixels" are the view's
  /// points): the same on every screen scale.
  double metersPerPixel() const { return camera_.metersPerPixel(); }
  void setMetersPerPixel(double metersPerPixel) { setMetersPerPixel(metersPerPixel, true); }
  void setMetersPerPixel(double metersPerPixel, bool animated) { camera_.setMetersPerPixel(metersPerPixel, animated); }
  /// Projected metres per device pixel: metres per point over the screen scale.
  double scaledMetersPerPixel() const { return camera_.scaledMetersPerPixel(); }
  double scaleDenominator() const { return camera_.scaleDenominator(); }

  // --- Tile sources
  KMTileSourcePtr tileSource() const;
  std::vector<KMTileSourcePtr> tileSources() const;
  /// Replaces every source with this one (null is ignored).
  void setTileSource(const KMTileSourcePtr& source);
  void setTileSources(const std::vector<KMTileSourcePtr>& sources);
  void addTileSource(const KMTileSourcePtr& source);
  void addTileSource(const KMTileSourcePtr& source, size_t index);
  void removeTileSource(const KMTileSourcePtr& source);
  void removeTileSourceAtIndex(size_t index);
  void moveTileSourceAtIndex(size_t fromIndex, size_t toIndex);
  void setHiddenForTileSource(bool hidden, const KMTileSourcePtr& source);
  void setHiddenForTileSourceAtIndex(bool hidden, size_t index);
  void setAlphaForTileSource(double alpha, const KMTileSourcePtr& source);
  void setAlphaForTileSourceAtIndex(double alpha, size_t index);
  void reloadTileSource(const KMTileSourcePtr& source);
  void reloadTileSourceAtIndex(size_t index);
  const std::shared_ptr<KMTileSourcesContainer>& tileSourcesContainer() const { return tileSourcesContainer_; }
  const std::shared_ptr<KMProjection>& projection() const { return camera_.projection(); }
  const std::shared_ptr<KMFractalTileProjection>& mercatorToTileProjection() const { return mercatorToTileProjection_; }
  float tileSourcesMinZoom() const;
  void setTileSourcesMinZoom(float zoom) { camera_.setTileSourcesMinZoom(zoom); }
  float tileSourcesMaxZoom() const;
  void setTileSourcesMaxZoom(float zoom) { camera_.setTileSourcesMaxZoom(zoom); }
  float tileSourcesZoom() const { return camera_.tileSourcesZoom(); }
  void setTileSourcesZoom(float zoom) { camera_.setTileSourcesZoom(zoom); }
  float adjustedZoomForRetinaDisplay() const { return camera_.adjustedZoomForRetinaDisplay(); }
  bool adjustTilesForRetinaDisplay() const { return camera_.adjustTilesForRetinaDisplay(); }
  /// The tiled layers are made again for the new setting.
  void setAdjustTilesForRetinaDisplay(bool adjust);
  /// The tiled layer views, bottom first (one per source).
  std::vector<std::shared_ptr<KMMapTiledLayerView>> tiledLayerViews() const;

  // --- Interactivity (what lies under a point; see KMInteractivity.h)
  /// The topmost source that supports interactivity, or null.
  std::shared_ptr<const KMInteractiveSource> interactiveTileSource() const;
  bool supportsInteractivity() const { return interactiveTileSource() != nullptr; }
  std::optional<platform::Dictionary> interactivityDictionaryForPoint(platform::Point point) const;
  std::optional<std::string> interactivityFormatterTemplate() const;
  /// Type 0 the teaser, any other the full form.
  std::optional<std::string> formattedOutputOfType(uint64_t type, platform::Point point) const;

  // --- Tiles
  uint64_t missingTilesDepth() const;
  void setMissingTilesDepth(uint64_t depth);
  bool debugTiles() const;
  /// Redraws every tile.
  void setDebugTiles(bool debug);
  float screenScale() const { return camera_.screenScale(); }
  std::shared_ptr<KMTileCache> tileCache() const;
  void setTileCache(std::shared_ptr<KMTileCache> cache);
  void removeAllCachedImages();
  /// What the tiled layers read while they draw (any thread).
  const std::shared_ptr<KMMapViewDrawingState>& drawingState() const { return drawingState_; }

  // --- Annotations (internal/KMAnnotationPass.h)
  using AnnotationPtr = std::shared_ptr<KMAnnotation>;
  /// Every added annotation, in the order they were added.
  std::vector<AnnotationPtr> annotations() const { return pass_.sets().all(); }
  /// Those whose layer is in the overlay now (clusters included).
  std::vector<AnnotationPtr> visibleAnnotations() const { return pass_.sets().visible(); }
  /// The added annotations that are disabled, in the order they were added.
  std::vector<AnnotationPtr> disabledAnnotations() const { return pass_.disabledAnnotations(); }
  /// Adding and removing: main thread (the annotation sets' rule, at the top).
  /// An annotation already added, or null, is ignored.
  virtual void addAnnotation(const AnnotationPtr& annotation) { pass_.add(annotation); }
  void addAnnotations(const std::vector<AnnotationPtr>& annotations) {
    if (!annotations.empty()) replaceAnnotations({}, annotations);
  }
  void removeAnnotation(const AnnotationPtr& annotation) { pass_.remove(annotation); }
  /// User-location annotations are skipped.
  void removeAnnotations(const std::vector<AnnotationPtr>& annotations) { replaceAnnotations(annotations, {}); }
  /// Takes the first batch out (user-location annotations skipped) and puts
  /// the second in, with one annotation pass for both; an annotation in both
  /// stays.
  void replaceAnnotations(const std::vector<AnnotationPtr>& gone, const std::vector<AnnotationPtr>& added) {
    pass_.replace(gone, added);
  }
  /// Every annotation but the user's location.
  void removeAllAnnotations() { removeAnnotations(annotations()); }
  void correctScreenPosition(const AnnotationPtr& annotation, bool animated) {
    pass_.correctScreenPosition(annotation, animated);
  }
  /// The annotation pass: which annotations have a layer in the overlay
  /// (asked of the delegate lazily, dropped when they leave the view and its
  /// 150-point margin), where they stand, and their order. A pass asked for
  /// while one runs (from a delegate's callback) runs after it.
  void correctPositionOfAllAnnotations() { correctPositionOfAllAnnotationsIncludingInvisibles(true, false); }
  void correctPositionOfAllAnnotationsIncludingInvisibles(bool includingInvisibles, bool animated) {
    pass_.correctPositionOfAllAnnotationsIncludingInvisibles(includingInvisibles, animated);
  }
  /// Stacks the visible layers: the delegate's comparator or the default
  /// one, then the selected annotation and its callout on top.
  void correctOrderingOfAllAnnotations() { pass_.correctOrderingOfAllAnnotations(); }
  /// Positions the annotation without animation and answers the position.
  platform::Point mapPositionForAnnotation(const AnnotationPtr& annotation);
  /// The annotation of the layer, its superlayer or theirs.
  static AnnotationPtr findAnnotationInLayer(const platform::LayerPtr& layer) {
    return KMAnnotationPass::findAnnotationInLayer(layer);
  }
  /// Whether a lies below b by the default rules (user's location on top,
  /// clusters above markers, markers above other layers, lower on screen in front).
  bool defaultAnnotationOrderIsBelow(const AnnotationPtr& a, const AnnotationPtr& b) const {
    return pass_.defaultAnnotationOrderIsBelow(a, b);
  }
  bool clusteringEnabled() const { return pass_.clusteringEnabled(); }
  /// Stores the flag and runs the annotation pass.
  void setClusteringEnabled(bool enabled) { pass_.setClusteringEnabled(enabled); }
  bool positionClusterMarkersAtTheGravityCenter() const { return pass_.positionClusterMarkersAtTheGravityCenter(); }
  void setPositionClusterMarkersAtTheGravityCenter(bool at) { pass_.setPositionClusterMarkersAtTheGravityCenter(at); }
  bool orderMarkersByYPosition() const { return pass_.orderMarkersByYPosition(); }
  void setOrderMarkersByYPosition(bool order) { pass_.setOrderMarkersByYPosition(order); }
  bool orderClusterMarkersAboveOthers() const { return pass_.orderClusterMarkersAboveOthers(); }
  void setOrderClusterMarkersAboveOthers(bool above) { pass_.setOrderClusterMarkersAboveOthers(above); }
  platform::Size clusterMarkerSize() const { return pass_.clusterMarkerSize(); }
  void setClusterMarkerSize(platform::Size size) { pass_.setClusterMarkerSize(size); }
  platform::Size clusterAreaSize() const { return pass_.clusterAreaSize(); }
  void setClusterAreaSize(platform::Size size) { pass_.setClusterAreaSize(size); }
  /// Null switches to the plain pass over every annotation.
  std::shared_ptr<KMQuadTree> quadTree() const { return pass_.sets().tree(); }
  void setQuadTree(std::shared_ptr<KMQuadTree> tree) { pass_.sets().setTree(std::move(tree)); }
  /// Given to every marker layer when it is shown.
  const platform::Transform3D& annotationTransform() const { return pass_.annotationTransform(); }
  void setAnnotationTransform(const platform::Transform3D& transform) { pass_.setAnnotationTransform(transform); }
  /// The selected annotation and its open callout, which the ordering puts
  /// on top (set by selection, the gestures part).
  const AnnotationPtr& currentAnnotation() const { return pass_.currentAnnotation(); }
  const platform::ViewPtr& currentCallout() const { return pass_.currentCallout(); }
  void setCurrentAnnotation(AnnotationPtr annotation, platform::ViewPtr callout) {
    pass_.setCurrentAnnotation(std::move(annotation));
    pass_.setCurrentCallout(std::move(callout));
  }
  // --- Taps, selection, dragging and snapshots (KMMapViewGestures.cpp)
  /// A tap on the empty map: told to the delegate.
  void singleTapAtPoint(platform::Point point);
  /// Zooms in one native level (about the centre, the user's point within
  /// 75 points while tracking, or the tap) below the maximum zoom, then tells
  /// the delegate.
  void doubleTapAtPoint(platform::Point point);
  void tapOnAnnotation(const AnnotationPtr& annotation, platform::Point point);
  void doubleTapOnAnnotation(const AnnotationPtr& annotation, platform::Point point);
  void tapOnLabelForAnnotation(const AnnotationPtr& annotation, platform::Point point);
  void doubleTapOnLabelForAnnotation(const AnnotationPtr& annotation, platform::Point point);
  /// Controls keep their touches from the map's recognisers.
  bool gestureRecognizerShouldReceiveTouch(platform::GestureRecognizer& recognizer,
                                           const platform::Touch& touch) override;
  /// An open callout is asked first.
  platform::ViewPtr hitTest(platform::Point point, const platform::Event* event) override;
  /// Ends tracking, drops the old selection and opens a callout when the
  /// annotation has a title and its layer can show one. Null deselects.
  void selectAnnotation(const AnnotationPtr& annotation, bool animated);
  void deselectAnnotation(const AnnotationPtr& given, bool animated);
  const AnnotationPtr& selectedAnnotation() const { return currentAnnotation(); }
  void setSelectedAnnotation(const AnnotationPtr& annotation) { selectAnnotation(annotation, true); }
  /// Scrolls the map by the size for a callout that does not fit; the delay
  /// before the callout appears.
  double calloutDelayForRepositionWithSize(platform::Size size);
  /// Never the user's location or a cluster; else the delegate's answer.
  bool shouldDragAnnotation(const AnnotationPtr& annotation);
  const AnnotationPtr& draggedAnnotation() const { return draggedAnnotation_; }
  /// The view as an image (null for an empty view); the overlay is shown afterwards.
  platform::ImagePtr takeSnapshotAndIncludeOverlay(bool include);
  platform::ImagePtr takeSnapshot() { return takeSnapshotAndIncludeOverlay(true); }
  /// A layer's drag state changed: told to the delegate.
  void annotationDidChangeDragState(const AnnotationPtr& annotation, uint64_t newState, uint64_t oldState);
  /// Point annotations take the new tint, and so does an open callout.
  void tintColorDidChange() override;
  /// The user's location annotation while it is on the map, else null.
  AnnotationPtr userLocationAnnotation() const { return userDisplay_.userLocationAnnotation(); }

  // --- Constraints, scrolling, looks
  void setConstraintsSouthWest(platform::Coordinate southWest, platform::Coordinate northEast) {
    camera_.setConstraintsSouthWest(southWest, northEast);
  }
  /// Refused, with a log line, unless south-west lies below and left of north-east.
  void setProjectedConstraintsSouthWest(KMMercatorPoint southWest, KMMercatorPoint northEast) {
    camera_.setProjectedConstraintsSouthWest(southWest, northEast);
  }
  void setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(KMLatLonBox box) {
    camera_.setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(box);
  }
  bool constrainMovement() const { return camera_.constrainMovement(); }
  KMMercatorRect constrainingProjectedBounds() const { return camera_.constrainingProjectedBounds(); }
  static KMMercatorRect fitProjectedRect(KMMercatorRect rect, KMMercatorRect bounds) {
    return KMMapCamera::fitProjectedRect(rect, bounds);
  }
  bool tileSourceBoundsContainProjectedPoint(KMMercatorPoint point) const {
    return camera_.tileSourceBoundsContainProjectedPoint(point);
  }
  bool tileSourceBoundsContainScreenPoint(platform::Point point) const {
    return camera_.tileSourceBoundsContainScreenPoint(point);
  }
  uint64_t decelerationMode() const { return camera_.decelerationMode(); }
  void setDecelerationMode(uint64_t mode) { camera_.setDecelerationMode(mode); }
  bool draggingEnabled() const { return camera_.draggingEnabled(); }
  void setDraggingEnabled(bool enabled) { camera_.setDraggingEnabled(enabled); }
  bool bouncingEnabled() const { return camera_.bouncingEnabled(); }
  void setBouncingEnabled(bool enabled) { camera_.setBouncingEnabled(enabled); }
  bool zoomingInPivotsAroundCenter() const { return camera_.zoomingInPivotsAroundCenter(); }
  void setZoomingInPivotsAroundCenter(bool pivots) { camera_.setZoomingInPivotsAroundCenter(pivots); }
  const platform::ViewPtr& backgroundView() const { return backgroundView_; }
  void setBackgroundView(platform::ViewPtr view);
  void setBackgroundImage(const platform::ImagePtr& image);
  bool showLogoBug() const { return controls_.showLogoBug(); }
  void setShowLogoBug(bool show) { controls_.setShowLogoBug(show); }
  bool displayHeadingCalibration() const { return userDisplay_.displayHeadingCalibration(); }
  void setDisplayHeadingCalibration(bool display) { userDisplay_.setDisplayHeadingCalibration(display); }
  bool hideAttribution() const { return controls_.hideAttribution(); }
  void setHideAttribution(bool hide) {
    if (controls_.setHideAttribution(hide)) layoutSubviews();
  }
  std::shared_ptr<platform::ViewController> viewControllerPresentingAttribution() const {
    return controls_.viewControllerPresentingAttribution();
  }
  void setViewControllerPresentingAttribution(const std::shared_ptr<platform::ViewController>& controller) {
    controls_.setViewControllerPresentingAttribution(controller);
  }
  /// The information button's action: shows the attribution page
  /// (KMAttributionViewController.h) while a presenting controller is set.
  void showAttribution() { controls_.showAttribution(); }
  /// Asks the presenting controller to take the page away.
  void dismissAttribution() { controls_.dismissAttribution(); }
  /// The popover showing the page on a tablet, while it shows.
  const std::shared_ptr<platform::PopoverController>& attributionPopover() const {
    return controls_.attributionPopover();
  }
  // --- The user's location, heading and tracking (internal/KMUserLocationDisplay.h)
  static constexpr const char* kAccuracyCircleAnnotationType = KMUserLocationDisplay::kAccuracyCircleAnnotationType;
  static constexpr const char* kTrackingHaloAnnotationType = KMUserLocationDisplay::kTrackingHaloAnnotationType;
  /// Tracking modes.
  static constexpr uint64_t kUserTrackingModeNone = KMUserLocationDisplay::kNone,
                            kUserTrackingModeFollow = KMUserLocationDisplay::kFollow,
                            kUserTrackingModeFollowWithHeading = KMUserLocationDisplay::kFollowWithHeading;
  bool showsUserLocation() const { return userDisplay_.showsUserLocation(); }
  /// On: a location manager and a user-location annotation (not on the map
  /// before its first valid fix). Off: both go, with the circle and halo, and
  /// tracking ends.
  void setShowsUserLocation(bool shows) { userDisplay_.setShowsUserLocation(shows); }
  const std::shared_ptr<KMUserLocation>& userLocation() const { return userDisplay_.userLocation(); }
  /// Stores the annotation unless it is the stored one.
  void setUserLocation(const std::shared_ptr<KMUserLocation>& userLocation) {
    userDisplay_.setUserLocation(userLocation);
  }
  /// Whether the bounds meet the square around the user's position whose
  /// half side is the fix's accuracy (its metres taken as points).
  bool isUserLocationVisible() const { return userDisplay_.isUserLocationVisible(); }
  uint64_t userTrackingMode() const { return userDisplay_.userTrackingMode(); }
  /// Changes the mode, animated (see setUserTrackingMode(mode, animated)).
  void setUserTrackingMode(uint64_t mode) { setUserTrackingMode(mode, true); }
  /// 2 only with a valid user coordinate (else 0); the delegate is told the
  /// mode taken. The same mode again does nothing.
  void setUserTrackingMode(uint64_t mode, bool animated) { userDisplay_.setUserTrackingMode(mode, animated); }
  std::shared_ptr<KMUserTrackingBarButtonItem> userTrackingBarButtonItem() const {
    return userDisplay_.userTrackingBarButtonItem();
  }
  /// Held weakly (the item holds the map view).
  void setUserTrackingBarButtonItem(const std::shared_ptr<KMUserTrackingBarButtonItem>& item) {
    userDisplay_.setUserTrackingBarButtonItem(item);
  }
  /// "userTrackingMode" and "userLocation.location" are reported here.
  platform::KeyValueObservers& observers() { return userDisplay_.observers(); }
  /// The location manager while the user's location is shown.
  const std::shared_ptr<platform::LocationManager>& locationManager() const { return userDisplay_.locationManager(); }
  // The location manager's callbacks (the map view's manager calls them).
  void locationManagerDidUpdateToLocation(platform::LocationManager& manager, const platform::Location& newLocation,
                                          const std::optional<platform::Location>& oldLocation) {
    (void)manager;
    userDisplay_.didUpdateToLocation(newLocation, oldLocation);
  }
  bool locationManagerShouldDisplayHeadingCalibration(platform::LocationManager& manager) {
    return userDisplay_.shouldDisplayHeadingCalibration(manager);
  }
  void locationManagerDidUpdateHeading(platform::LocationManager& manager, const platform::Heading& heading) {
    (void)manager;
    userDisplay_.didUpdateHeading(heading);
  }
  void locationManagerDidChangeAuthorizationStatus(platform::LocationManager& manager,
                                                   platform::AuthorizationStatus status) {
    (void)manager;
    userDisplay_.didChangeAuthorizationStatus(status);
  }
  void locationManagerDidFailWithError(platform::LocationManager& manager, const platform::ErrorPtr& error) {
    (void)manager;
    userDisplay_.didFailWithError(error);
  }
  /// The manager's headings follow the interface's orientation.
  void updateHeadingForDeviceOrientation() { userDisplay_.updateHeadingForDeviceOrientation(); }
  /// The compass button's action: back to following without heading.
  void tappedHeadingCompass() { setUserTrackingMode(kUserTrackingModeFollow); }
  /// The pulsing halo's picture: a 100-point disc in the tint at alpha 0.75
  /// ("TrackingDotHalo.png" on the older look).
  platform::ImagePtr trackingDotHaloImage() const { return userDisplay_.trackingDotHaloImage(); }
  /// The heading cone for the accuracy (degrees): "Large" above 40, "Medium"
  /// from 25 to 40, else "Small"; tinted on the newer look.
  platform::ImagePtr headingAngleImageForAccuracy(double accuracy) const {
    return userDisplay_.headingAngleImageForAccuracy(accuracy);
  }
  // Parts of the user's display, for the screens and tests.
  const std::shared_ptr<KMAnnotation>& accuracyCircleAnnotation() const {
    return userDisplay_.accuracyCircleAnnotation();
  }
  const std::shared_ptr<KMAnnotation>& trackingHaloAnnotation() const { return userDisplay_.trackingHaloAnnotation(); }
  /// The layers of the accuracy circle and the halo annotations.
  std::shared_ptr<KMCircle> accuracyCircleLayer() const { return userDisplay_.accuracyCircleLayer(); }
  std::shared_ptr<KMMarker> trackingHaloLayer() const { return userDisplay_.trackingHaloLayer(); }
  /// The heading cone (mode 2 only).
  const std::shared_ptr<platform::ImageView>& userHeadingTrackingView() const {
    return userDisplay_.userHeadingTrackingView();
  }
  const platform::AffineTransform& mapTransform() const { return userDisplay_.mapTransform(); }
  /// The first view controller on the responder chain above the view.
  std::shared_ptr<platform::ViewController> viewController() const;
  /// The image "name" (".png" added when it has no extension) of the resource bundle.
  static platform::ImagePtr resourceImageNamed(const std::string& name);
  /// The resource inside "Kartmap.bundle" of the main bundle.
  static std::optional<std::string> pathForBundleResourceNamed(const std::string& name, const std::string& type);
  /// "MapView at {x,y}-{width x height}" of the bounds.
  std::string description() const override;

  // Parts of the view, for the screens and tests.
  const std::shared_ptr<KMMapScrollView>& mapScrollView() const { return camera_.scrollView(); }
  const std::shared_ptr<KMMapOverlayView>& overlayView() const { return pass_.overlay(); }
  const platform::ViewPtr& tiledLayersSuperview() const { return tiledLayersSuperview_; }
  const std::shared_ptr<platform::ImageView>& logoBug() const { return controls_.logoBug(); }
  const platform::ViewPtr& compassContainer() const { return controls_.compassContainer(); }
  const std::shared_ptr<platform::Button>& compassButton() const { return controls_.compassButton(); }
  const std::shared_ptr<platform::Button>& attributionButton() const { return controls_.attributionButton(); }
  /// The loading pattern behind the tiles (a KMLoadingTileView), while no background was given.
  const platform::ViewPtr& loadingTileView() const { return loadingTileView_; }
  std::vector<std::shared_ptr<platform::GestureRecognizer>> mapGestureRecognizers() const;

  // --- Coordinate conversions (KMMapCamera.h)
  platform::Point projectedPointToPixel(KMMercatorPoint point) const { return camera_.projectedPointToPixel(point); }
  KMMercatorPoint pixelToProjectedPoint(platform::Point pixel) const { return camera_.pixelToProjectedPoint(pixel); }
  platform::Point coordinateToPixel(platform::Coordinate coordinate) const {
    return camera_.coordinateToPixel(coordinate);
  }
  platform::Coordinate pixelToCoordinate(platform::Point pixel) const { return camera_.pixelToCoordinate(pixel); }
  KMMercatorPoint coordinateToProjectedPoint(platform::Coordinate coordinate) const {
    return camera_.coordinateToProjectedPoint(coordinate);
  }
  platform::Coordinate projectedPointToCoordinate(KMMercatorPoint point) const {
    return camera_.projectedPointToCoordinate(point);
  }
  KMMercatorSize viewSizeToProjectedSize(platform::Size size) const { return camera_.viewSizeToProjectedSize(size); }
  platform::Size projectedSizeToViewSize(KMMercatorSize size) const { return camera_.projectedSizeToViewSize(size); }
  KMMercatorPoint projectedOrigin() const { return camera_.projectedOrigin(); }
  KMMercatorSize projectedViewSize() const { return camera_.projectedViewSize(); }
  /// Latitude 0 at the north edge of the Mercator square, 1 at the south;
  /// longitude 0 at -180, 1 at 180 (the latitude within ±85.0511287798°).
  static platform::Coordinate normalizeCoordinate(platform::Coordinate coordinate) {
    return KMMapCamera::normalizeCoordinate(coordinate);
  }
  /// The tile holding the coordinate (within the grid); the dummy tile for a
  /// zoom that is negative or a coordinate that is not a number.
  static KMTileAddress tileWithCoordinate(platform::Coordinate coordinate, int zoom) {
    return KMMapCamera::tileWithCoordinate(coordinate, zoom);
  }
  KMLatLonBox latitudeLongitudeBoundingBox() const { return latitudeLongitudeBoundingBoxFor(bounds()); }
  KMLatLonBox latitudeLongitudeBoundingBoxFor(const platform::Rect& rect) const {
    return camera_.latitudeLongitudeBoundingBoxFor(rect);
  }
  KMLatLonBox latitudeLongitudeBoundingBoxForTile(KMTileAddress tile) const {
    return camera_.latitudeLongitudeBoundingBoxForTile(tile);
  }
  KMMercatorRect projectedRectFromLatitudeLongitudeBounds(KMLatLonBox box) const {
    return camera_.projectedRectFromLatitudeLongitudeBounds(box);
  }

  // --- Memory and rotation
  void didReceiveMemoryWarning();
  void handleMemoryWarningNotification();
  void handleWillChangeOrientationNotification();
  void handleDidChangeOrientationNotification();

  // --- View
  void setFrame(const platform::Rect& frame) override;
  void layoutSubviews() override;
  void updateConstraints() override;
  void removeFromSuperview() override;
  using platform::View::setAlpha;
  using platform::View::setHidden;

  // --- Scroll view callbacks and corrections
  std::shared_ptr<platform::View> viewForZoomingInScrollView(platform::ScrollView& scrollView) override;
  void scrollViewWillBeginDragging(platform::ScrollView& scrollView) override;
  void scrollViewDidEndDragging(platform::ScrollView& scrollView, bool willDecelerate) override;
  void scrollViewWillBeginDecelerating(platform::ScrollView& scrollView) override;
  void scrollViewDidEndDecelerating(platform::ScrollView& scrollView) override;
  void scrollViewDidEndScrollingAnimation(platform::ScrollView& scrollView) override;
  void scrollViewWillBeginZooming(platform::ScrollView& scrollView, const std::shared_ptr<View>& view) override;
  void scrollViewDidEndZooming(platform::ScrollView& scrollView, const std::shared_ptr<View>& view,
                               double scale) override;
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;
  void scrollViewDidZoom(platform::ScrollView& scrollView) override;
  void scrollViewCorrectedContentOffset(platform::ScrollView& scrollView, platform::Point& offset) override;
  void scrollViewCorrectedContentSize(platform::ScrollView& scrollView, platform::Size& size) override;

 protected:
  /// The set-up of the designated creation, for views made by a subclass
  /// (the source may be null: the view then starts with none).
  void performInitialization(const KMTileSourcePtr& tileSource, platform::Coordinate center, float zoom, float maxZoom,
                             float minZoom, const platform::ImagePtr& backgroundImage);

 private:
  std::shared_ptr<KMMapView> self();
  // The phases of the set-up.
  /// The looks, an empty stack of sources, no scroll view yet, a new tile cache.
  void resetLooksAndParts();
  /// No annotations, a new quad tree, the first order and clustering settings.
  void resetAnnotations();
  /// The camera tells its bursts from here on.
  void startCamera();
  void setUpBackground(const platform::ImagePtr& backgroundImage);
  /// The zoom limits narrowed to the sources', then the sources (those given
  /// before the set-up, else the creation's).
  void setUpTileSources(const KMTileSourcePtr& tileSource, float zoom, float maxZoom, float minZoom);
  /// Memory warnings and the interface's turns.
  void observeApplication();
  /// The scroll view, its tiled layers and the overlay, made again for the
  /// stack of sources; the annotations are placed again.
  void createMapView();
  // The phases of createMapView.
  void tearDownMapParts();
  const std::shared_ptr<KMMapScrollView>& makeScrollView();
  void makeTiledLayers(platform::ScrollView& scrollView);
  /// The camera and the annotations follow the scroll view's offset.
  void followScrollView(platform::ScrollView& scrollView);
  void insertScrollViewAndOverlay();
  /// Double tap, single tap, long press and two-finger tap.
  void makeGestureRecognizers();
  bool isSetUp() const { return camera_.scrollView() != nullptr; }
  /// Whom a burst of moves or zooms tells: the delegate of the moment, as probed.
  KMMapCamera::BurstListener burstListener(bool zoom);
  /// Projection, constraint and zoom limits taken from the container.
  void followContainer();
  /// After a source left the container: its tiled layer goes, the constraint
  /// follows the sources that remain, and the centre stays.
  void followRemoval(const std::shared_ptr<KMMapTiledLayerView>& view, KMMercatorPoint center);
  /// The index of the source in the stack (the count when it is not there).
  size_t indexOfTileSource(const KMTileSourcePtr& source) const;
  std::shared_ptr<KMMapTiledLayerView> makeTiledLayerView(const KMTileSourcePtr& source);
  /// The camera, then the annotations, follow the scroll view's new offset.
  void contentOffsetChanged(platform::Point oldOffset, platform::Point newOffset);

  /// Tells the loading view behind the tiles about pinches.
  void loadingViewSetMapZooming(bool zooming);
  /// The loading view that stands behind the tiles without a background.
  platform::ViewPtr makeLoadingTileView();
  // Gesture handlers (KMMapViewGestures.cpp).
  void handleDoubleTap(platform::TapGestureRecognizer& recognizer);
  void handleSingleTap(platform::TapGestureRecognizer& recognizer);
  void handleTwoFingerSingleTap(platform::TapGestureRecognizer& recognizer);
  void handleLongPress(platform::LongPressGestureRecognizer& recognizer);
  void tapOnCalloutAccessoryWithGestureRecognizer(platform::TapGestureRecognizer& recognizer);
  /// Ends the drag under way: state 4 (ended) or 3 (cancelled) to its layer
  /// while it has one, the annotation moved to or put back at its coordinate.
  void endDrag(bool ended);
  /// The view's centre in its own coordinates (from the superview's).
  platform::Point centreInView() const;
  /// Answers the callout's reposition question (the callout's delegate).
  struct CalloutDelegate;
  /// What the user's display asks of the view (KMMapViewUserLocation.cpp).
  struct UserDisplayHost;
  std::shared_ptr<KMUserLocationDisplay::Host> makeUserDisplayHost();

  std::shared_ptr<CalloutDelegate> calloutDelegate_;
  AnnotationPtr draggedAnnotation_;
  platform::Point dragOffset_;

  std::weak_ptr<KMMapViewDelegate> delegate_;
  std::array<bool, KMMapViewDelegate::kCallbackCount> delegateHas_{};

  platform::ViewPtr backgroundView_;
  platform::ViewPtr tiledLayersSuperview_;
  platform::ViewPtr loadingTileView_;
  std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection_;
  std::shared_ptr<KMTileSourcesContainer> tileSourcesContainer_;
  std::vector<KMTileSourcePtr> earlyTileSources_;
  bool needsDeferredSetUp_ = false;

  // The logo, the compass and the information button with the attribution page.
  KMMapControls controls_{*this};
  friend class KMAttributionPresentation;

  const std::shared_ptr<KMMapViewDrawingState> drawingState_;
  KMMapCamera camera_;
  const std::shared_ptr<KMUserLocationDisplay::Host> userDisplayHost_;
  KMUserLocationDisplay userDisplay_;
  std::vector<std::shared_ptr<platform::GestureRecognizer>> gestureRecognizers_;
  platform::ObserverToken contentOffsetToken_;
  std::vector<platform::ObserverToken> notificationTokens_;

  // What the annotation pass asks of the view (KMMapViewAnnotations.cpp).
  struct PassHost;
  std::shared_ptr<KMAnnotationPass::Host> makePassHost();
  const std::shared_ptr<KMAnnotationPass::Host> passHost_;
  // The annotations: the two sets with the quad tree (under their own lock),
  // the overlay, the pass and the selection it puts on top.
  KMAnnotationPass pass_;
};
