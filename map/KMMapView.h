#pragma once
// The map engine's view: a pannable, zoomable map of square tiles in
// spherical Mercator, one stacked layer per tile source, with the camera in
// projected metres, movement constraints, and the move and zoom events told
// to a delegate once per burst.
//
//   auto map = KMMapView::create(frame, trails, {61.6, 8.3}, 9, 16, 4, nullptr);
//   map->setDelegate(screen);                      // held weakly
//   map->setCenterCoordinate({61.64, 8.31}, true);
//   map->setZoom(12);
//
// Geometry: the scroll view (KMMapScrollView) holds one tile side of content
// at zoom scale 1 and zooms it by 2^zoom; metres per pixel are the planet
// width over the content width. The content's left edge is at projected
// x = -|planet origin x|, its bottom edge at y = -|planet origin y|; screen
// y grows downwards, projected y upwards.
//
// Events: every move or zoom, by code or by the user, opens a burst with
// beforeMapMove (beforeMapZoom) and closes it with afterMapMove
// (afterMapZoom), each once per burst, posted to the main queue in that
// order: a burst that begins right after another has ended is a new burst.
// The view closes the bursts the scroll view leaves open (zooms that are not
// animated, animations corrected to no movement or stopped by another change).
//
// Later parts of the engine plug in at the hooks marked "hook": the
// annotation pass and overlay, the gesture handlers, user tracking, the
// attribution page and the loading view. Until then they do nothing.
//
// Views are used on the main thread; the tiled layers draw on background
// threads and read only the view's thread-safe drawing state.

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
#include "map/KMMapScrollView.h"
#include "map/KMProjection.h"
#include "map/KMTileAddress.h"
#include "map/KMTileSource.h"
#include "map/KMTileSourcesContainer.h"
#include "map/internal/PointerSet.h"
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
  static constexpr uint64_t kDecelerationNormal = 0, kDecelerationFast = 1, kDecelerationOff = 2;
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
  void registerMoveEventByUser(bool byUser);
  void completeMoveEventAfterDelay(double seconds);
  void registerZoomEventByUser(bool byUser);
  void completeZoomEventAfterDelay(double seconds);

  // --- Camera
  platform::Coordinate centerCoordinate() const;
  void setCenterCoordinate(platform::Coordinate center) { setCenterCoordinate(center, false); }
  void setCenterCoordinate(platform::Coordinate center, bool animated);
  KMMercatorPoint centerProjectedPoint() const;
  void setCenterProjectedPoint(KMMercatorPoint point) { setCenterProjectedPoint(point, false); }
  void setCenterProjectedPoint(KMMercatorPoint point, bool animated);
  /// Shifts the content offset by the size (points), as a move not made by the user.
  void moveBy(platform::Size delta);
  KMMercatorRect projectedBounds() const;
  void setProjectedBounds(KMMercatorRect bounds) { setProjectedBounds(bounds, true); }
  void setProjectedBounds(KMMercatorRect bounds, bool animated);
  float zoom() const { return zoom_; }
  /// Clamped to the limits; the current zoom changes nothing.
  void setZoom(float zoom);
  void setZoom(float zoom, bool animated);
  void setZoom(float zoom, platform::Coordinate center, bool animated);
  float minZoom() const { return minZoom_; }
  /// Never below the zoom at which one tile fills the view's longer side.
  void setMinZoom(float zoom);
  float maxZoom() const { return maxZoom_; }
  void setMaxZoom(float zoom);
  /// Zooms by the factor keeping the pivot (view points) in place.
  void zoomByFactor(float factor, platform::Point pivot, bool animated);
  bool shouldZoomToTargetZoom(float targetZoom, float factor) const;
  float nextNativeZoomFactor() const;
  float previousNativeZoomFactor() const;
  void zoomInToNextNativeZoomAt(platform::Point pivot) { zoomInToNextNativeZoomAt(pivot, false); }
  void zoomInToNextNativeZoomAt(platform::Point pivot, bool animated);
  void zoomOutToNextNativeZoomAt(platform::Point pivot) { zoomOutToNextNativeZoomAt(pivot, false); }
  void zoomOutToNextNativeZoomAt(platform::Point pivot, bool animated);
  void zoomWithLatitudeLongitudeBoundsSouthWest(platform::Coordinate southWest, platform::Coordinate northEast,
                                                bool animated);
  double metersPerPixel() const { return metersPerPixel_; }
  void setMetersPerPixel(double metersPerPixel) { setMetersPerPixel(metersPerPixel, true); }
  void setMetersPerPixel(double metersPerPixel, bool animated);
  /// Metres per point on the screen.
  double scaledMetersPerPixel() const;
  double scaleDenominator() const;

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
  const std::shared_ptr<KMProjection>& projection() const { return projection_; }
  const std::shared_ptr<KMFractalTileProjection>& mercatorToTileProjection() const { return mercatorToTileProjection_; }
  float tileSourcesMinZoom() const;
  void setTileSourcesMinZoom(float zoom);
  float tileSourcesMaxZoom() const;
  void setTileSourcesMaxZoom(float zoom);
  float tileSourcesZoom() const;
  void setTileSourcesZoom(float zoom);
  float adjustedZoomForRetinaDisplay() const;
  bool adjustTilesForRetinaDisplay() const { return adjustTilesForRetinaDisplay_; }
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
  float screenScale() const { return screenScale_; }
  std::shared_ptr<KMTileCache> tileCache() const;
  void setTileCache(std::shared_ptr<KMTileCache> cache);
  void removeAllCachedImages();
  /// What the tiled layers read while they draw (any thread).
  const std::shared_ptr<KMMapViewDrawingState>& drawingState() const { return drawingState_; }

  // --- Annotations (KMMapViewAnnotations.cpp)
  using AnnotationPtr = std::shared_ptr<KMAnnotation>;
  /// Every added annotation, in the order they were added.
  std::vector<AnnotationPtr> annotations() const;
  /// Those whose layer is in the overlay now (clusters included).
  std::vector<AnnotationPtr> visibleAnnotations() const;
  /// The added annotations that are disabled, in the order they were added.
  std::vector<AnnotationPtr> disabledAnnotations() const;
  /// Main thread. An annotation already added, or null, is ignored.
  virtual void addAnnotation(const AnnotationPtr& annotation);
  void addAnnotations(const std::vector<AnnotationPtr>& annotations);
  void removeAnnotation(const AnnotationPtr& annotation);
  /// User-location annotations are skipped.
  void removeAnnotations(const std::vector<AnnotationPtr>& annotations);
  /// Takes the first batch out (user-location annotations skipped) and puts
  /// the second in, with one annotation pass for both; an annotation in both
  /// stays.
  void replaceAnnotations(const std::vector<AnnotationPtr>& gone, const std::vector<AnnotationPtr>& added);
  /// Every annotation but the user's location.
  void removeAllAnnotations();
  void correctScreenPosition(const AnnotationPtr& annotation, bool animated);
  /// The annotation pass: which annotations have a layer in the overlay
  /// (asked of the delegate lazily, dropped when they leave the view and its
  /// 150-point margin), where they stand, and their order. A pass asked for
  /// while one runs (from a delegate's callback) runs after it.
  void correctPositionOfAllAnnotations() { correctPositionOfAllAnnotationsIncludingInvisibles(true, false); }
  void correctPositionOfAllAnnotationsIncludingInvisibles(bool includingInvisibles, bool animated);
  /// Stacks the visible layers: the delegate's comparator or the default
  /// one, then the selected annotation and its callout on top.
  void correctOrderingOfAllAnnotations();
  /// Positions the annotation without animation and answers the position.
  platform::Point mapPositionForAnnotation(const AnnotationPtr& annotation);
  /// The annotation of the layer, its superlayer or theirs.
  static AnnotationPtr findAnnotationInLayer(const platform::LayerPtr& layer);
  /// Whether a lies below b by the default rules (user's location on top,
  /// clusters above markers, markers above other layers, lower on screen in front).
  bool defaultAnnotationOrderIsBelow(const AnnotationPtr& a, const AnnotationPtr& b) const;
  bool clusteringEnabled() const { return clusteringEnabled_; }
  /// Stores the flag and runs the annotation pass.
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
  /// Null switches to the plain pass over every annotation.
  const std::shared_ptr<KMQuadTree>& quadTree() const { return quadTree_; }
  void setQuadTree(std::shared_ptr<KMQuadTree> tree);
  /// Given to every marker layer when it is shown.
  const platform::Transform3D& annotationTransform() const { return annotationTransform_; }
  void setAnnotationTransform(const platform::Transform3D& transform) { annotationTransform_ = transform; }
  /// The selected annotation and its open callout, which the ordering puts
  /// on top (set by selection, the gestures part).
  const AnnotationPtr& currentAnnotation() const { return currentAnnotation_; }
  const platform::ViewPtr& currentCallout() const { return currentCallout_; }
  void setCurrentAnnotation(AnnotationPtr annotation, platform::ViewPtr callout);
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
  const AnnotationPtr& selectedAnnotation() const { return currentAnnotation_; }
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
  AnnotationPtr userLocationAnnotation() const;

  // --- Constraints, scrolling, looks
  void setConstraintsSouthWest(platform::Coordinate southWest, platform::Coordinate northEast);
  /// Refused, with a log line, unless south-west lies below and left of north-east.
  void setProjectedConstraintsSouthWest(KMMercatorPoint southWest, KMMercatorPoint northEast);
  void setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(KMLatLonBox box);
  bool constrainMovement() const { return constrainMovement_; }
  KMMercatorRect constrainingProjectedBounds() const { return constrainingProjectedBounds_; }
  static KMMercatorRect fitProjectedRect(KMMercatorRect rect, KMMercatorRect bounds);
  bool tileSourceBoundsContainProjectedPoint(KMMercatorPoint point) const;
  bool tileSourceBoundsContainScreenPoint(platform::Point point) const;
  uint64_t decelerationMode() const { return decelerationMode_; }
  void setDecelerationMode(uint64_t mode);
  bool draggingEnabled() const { return draggingEnabled_; }
  void setDraggingEnabled(bool enabled);
  bool bouncingEnabled() const { return bouncingEnabled_; }
  void setBouncingEnabled(bool enabled);
  bool zoomingInPivotsAroundCenter() const { return zoomingInPivotsAroundCenter_; }
  void setZoomingInPivotsAroundCenter(bool pivots) { zoomingInPivotsAroundCenter_ = pivots; }
  const platform::ViewPtr& backgroundView() const { return backgroundView_; }
  void setBackgroundView(platform::ViewPtr view);
  void setBackgroundImage(const platform::ImagePtr& image);
  bool showLogoBug() const { return showLogoBug_; }
  void setShowLogoBug(bool show);
  bool displayHeadingCalibration() const { return displayHeadingCalibration_; }
  void setDisplayHeadingCalibration(bool display) { displayHeadingCalibration_ = display; }
  bool hideAttribution() const { return hideAttribution_; }
  void setHideAttribution(bool hide);
  std::shared_ptr<platform::ViewController> viewControllerPresentingAttribution() const {
    return viewControllerPresentingAttribution_.lock();
  }
  void setViewControllerPresentingAttribution(const std::shared_ptr<platform::ViewController>& controller);
  /// The information button's action: shows the attribution page
  /// (KMAttributionViewController.h) while a presenting controller is set.
  void showAttribution();
  /// Asks the presenting controller to take the page away.
  void dismissAttribution();
  /// The popover showing the page on a tablet, while it shows.
  const std::shared_ptr<platform::PopoverController>& attributionPopover() const { return attributionPopover_; }
  // --- The user's location, heading and tracking (KMMapViewUserLocation.cpp)
  static constexpr const char* kAccuracyCircleAnnotationType = "KMAccuracyCircleAnnotation";
  static constexpr const char* kTrackingHaloAnnotationType = "KMTrackingHaloAnnotation";
  /// Tracking modes.
  static constexpr uint64_t kUserTrackingModeNone = 0, kUserTrackingModeFollow = 1,
                            kUserTrackingModeFollowWithHeading = 2;
  bool showsUserLocation() const { return showsUserLocation_; }
  /// On: a location manager and a user-location annotation (not on the map
  /// before its first valid fix). Off: both go, with the circle and halo, and
  /// tracking ends.
  void setShowsUserLocation(bool shows);
  const std::shared_ptr<KMUserLocation>& userLocation() const { return userLocation_; }
  /// Stores the annotation unless it is the stored one.
  void setUserLocation(const std::shared_ptr<KMUserLocation>& userLocation);
  /// Whether the bounds meet the square around the user's position whose
  /// half side is the fix's accuracy (its metres taken as points).
  bool isUserLocationVisible() const;
  uint64_t userTrackingMode() const { return userTrackingMode_; }
  /// Changes the mode, animated (see setUserTrackingMode(mode, animated)).
  void setUserTrackingMode(uint64_t mode) { setUserTrackingMode(mode, true); }
  /// 2 only with a valid user coordinate (else 0); the delegate is told the
  /// mode taken. The same mode again does nothing.
  void setUserTrackingMode(uint64_t mode, bool animated);
  std::shared_ptr<KMUserTrackingBarButtonItem> userTrackingBarButtonItem() const {
    return userTrackingBarButtonItem_.lock();
  }
  /// Held weakly (the item holds the map view).
  void setUserTrackingBarButtonItem(const std::shared_ptr<KMUserTrackingBarButtonItem>& item) {
    userTrackingBarButtonItem_ = item;
  }
  /// "userTrackingMode" and "userLocation.location" are reported here.
  platform::KeyValueObservers& observers() { return observers_; }
  /// The location manager while the user's location is shown.
  const std::shared_ptr<platform::LocationManager>& locationManager() const { return locationManager_; }
  // The location manager's callbacks (the map view's manager calls them).
  void locationManagerDidUpdateToLocation(platform::LocationManager& manager, const platform::Location& newLocation,
                                          const std::optional<platform::Location>& oldLocation);
  bool locationManagerShouldDisplayHeadingCalibration(platform::LocationManager& manager);
  void locationManagerDidUpdateHeading(platform::LocationManager& manager, const platform::Heading& heading);
  void locationManagerDidChangeAuthorizationStatus(platform::LocationManager& manager,
                                                   platform::AuthorizationStatus status);
  void locationManagerDidFailWithError(platform::LocationManager& manager, const platform::ErrorPtr& error);
  /// The manager's headings follow the interface's orientation.
  void updateHeadingForDeviceOrientation();
  /// The compass button's action: back to following without heading.
  void tappedHeadingCompass();
  /// The pulsing halo's picture: a 100-point disc in the tint at alpha 0.75
  /// ("TrackingDotHalo.png" on the older look).
  platform::ImagePtr trackingDotHaloImage() const;
  /// The heading cone for the accuracy (degrees): "Large" above 40, "Medium"
  /// from 25 to 40, else "Small"; tinted on the newer look.
  platform::ImagePtr headingAngleImageForAccuracy(double accuracy) const;
  // Parts of the user's display, for the screens and tests.
  const std::shared_ptr<KMAnnotation>& accuracyCircleAnnotation() const { return accuracyCircleAnnotation_; }
  const std::shared_ptr<KMAnnotation>& trackingHaloAnnotation() const { return trackingHaloAnnotation_; }
  /// The layers of the accuracy circle and the halo annotations.
  std::shared_ptr<KMCircle> accuracyCircleLayer() const;
  std::shared_ptr<KMMarker> trackingHaloLayer() const;
  /// The heading cone (mode 2 only).
  const std::shared_ptr<platform::ImageView>& userHeadingTrackingView() const { return userHeadingTrackingView_; }
  const platform::AffineTransform& mapTransform() const { return mapTransform_; }
  /// The first view controller on the responder chain above the view.
  std::shared_ptr<platform::ViewController> viewController() const;
  /// The image "name" (".png" added when it has no extension) of the resource bundle.
  static platform::ImagePtr resourceImageNamed(const std::string& name);
  /// The resource inside "Kartmap.bundle" of the main bundle.
  static std::optional<std::string> pathForBundleResourceNamed(const std::string& name, const std::string& type);
  /// "MapView at {x,y}-{width x height}" of the bounds.
  std::string description() const override;

  // Parts of the view, for the screens and tests.
  const std::shared_ptr<KMMapScrollView>& mapScrollView() const { return mapScrollView_; }
  const std::shared_ptr<KMMapOverlayView>& overlayView() const { return overlayView_; }
  const platform::ViewPtr& tiledLayersSuperview() const { return tiledLayersSuperview_; }
  const std::shared_ptr<platform::ImageView>& logoBug() const { return logoBug_; }
  const platform::ViewPtr& compassContainer() const { return compassContainer_; }
  const std::shared_ptr<platform::Button>& compassButton() const { return compassButton_; }
  const std::shared_ptr<platform::Button>& attributionButton() const { return attributionButton_; }
  /// The loading pattern behind the tiles (a KMLoadingTileView), while no background was given.
  const platform::ViewPtr& loadingTileView() const { return loadingTileView_; }
  std::vector<std::shared_ptr<platform::GestureRecognizer>> mapGestureRecognizers() const;

  // --- Coordinate conversions
  platform::Point projectedPointToPixel(KMMercatorPoint point) const;
  KMMercatorPoint pixelToProjectedPoint(platform::Point pixel) const;
  // These two are projectedPointToPixel and pixelToProjectedPoint around the
  // projection, written here so that callers converting many points inline
  // them with the web Mercator's formulas.
  platform::Point coordinateToPixel(platform::Coordinate coordinate) const {
    if (!mapScrollView_) return {};
    const KMProjection& projection = projection_ ? *projection_ : *KMProjection::webMercatorProjection();
    // Projected first: the view's values are read after the projection's
    // calls, not kept across them.
    const KMMercatorPoint p = projection.coordinateToProjectedPoint(coordinate);
    return metresToPoint(p, projection.planetBounds(), mapScrollView_->contentOffset(),
                         mapScrollView_->contentSize().height, metersPerPixel_);
  }
  platform::Coordinate pixelToCoordinate(platform::Point pixel) const {
    const KMProjection& projection = projection_ ? *projection_ : *KMProjection::webMercatorProjection();
    if (!mapScrollView_) return projection.projectedPointToCoordinate({});
    return projection.projectedPointToCoordinate(pointToMetres(pixel, projection.planetBounds(),
                                                               mapScrollView_->contentOffset(),
                                                               mapScrollView_->contentSize().height, metersPerPixel_));
  }
  KMMercatorPoint coordinateToProjectedPoint(platform::Coordinate coordinate) const;
  platform::Coordinate projectedPointToCoordinate(KMMercatorPoint point) const;
  KMMercatorSize viewSizeToProjectedSize(platform::Size size) const;
  platform::Size projectedSizeToViewSize(KMMercatorSize size) const;
  KMMercatorPoint projectedOrigin() const;
  KMMercatorSize projectedViewSize() const;
  /// Latitude 0 at the north edge of the Mercator square, 1 at the south;
  /// longitude 0 at -180, 1 at 180 (the latitude within ±85.0511287798°).
  static platform::Coordinate normalizeCoordinate(platform::Coordinate coordinate);
  /// The tile holding the coordinate (within the grid); the dummy tile for a
  /// zoom that is negative or a coordinate that is not a number.
  static KMTileAddress tileWithCoordinate(platform::Coordinate coordinate, int zoom);
  KMLatLonBox latitudeLongitudeBoundingBox() const;
  KMLatLonBox latitudeLongitudeBoundingBoxFor(const platform::Rect& rect) const;
  KMLatLonBox latitudeLongitudeBoundingBoxForTile(KMTileAddress tile) const;
  KMMercatorRect projectedRectFromLatitudeLongitudeBounds(KMLatLonBox box) const;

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
  struct EventBurst;

  std::shared_ptr<KMMapView> self();
  void createMapView();
  bool isSetUp() const { return mapScrollView_ != nullptr; }
  /// Projection, constraint and zoom limits taken from the container.
  void followContainer();
  /// After a source left the container: its tiled layer goes, the constraint
  /// follows the sources that remain, and the centre stays.
  void followRemoval(const std::shared_ptr<KMMapTiledLayerView>& view, KMMercatorPoint center);
  /// The index of the source in the stack (the count when it is not there).
  size_t indexOfTileSource(const KMTileSourcePtr& source) const;
  std::shared_ptr<KMMapTiledLayerView> makeTiledLayerView(const KMTileSourcePtr& source);
  bool isShifted() const;
  void updateDrawingState();
  /// Metres per pixel and zoom from the scroll view's content size and zoom scale.
  void syncCameraWithScrollView();
  void contentOffsetChanged(platform::Point oldOffset, platform::Point newOffset);
  void applyZoomLimitsToScrollView();
  void register_(EventBurst& burst, bool byUser);
  void complete(EventBurst& burst, double seconds);
  /// Closes the burst of an animation that will report no end.
  void finishPendingAnimation();
  KMMercatorRect planetBounds() const;

  // --- Hooks of later parts (nothing yet)
  /// Scrolls the overlay's annotation layers as a whole.
  void overlayMoveLayersBy(platform::Point delta);
  /// The pass itself (a pass asked for during it is run afterwards).
  void runAnnotationPass(bool includingInvisibles, bool animated);
  /// Shows the annotation's layer (asked of the delegate when it has none);
  /// false when it has none. With `entering`, a layer that is not in the
  /// overlay yet is put there for the caller to add (at the top, with the
  /// others in one call) instead.
  bool showLayerOfAnnotation(const AnnotationPtr& annotation, const platform::LayerPtr& above, bool insertAtBottom,
                             std::vector<platform::LayerPtr>* entering = nullptr);
  void hideLayerOfAnnotation(const AnnotationPtr& annotation, bool delegateFirst);
  /// Takes the annotations' layers out of their superlayers, one pass over
  /// each superlayer's sublayers, and drops them.
  static void dropLayersOf(const std::vector<AnnotationPtr>& annotations);
  void updateTintOfPointAnnotations();
  /// The user's dot, halo, accuracy circle and heading cone, and a dimmed
  /// tracking button, take the new tint.
  void updateTintOfUserDisplay();
  /// Tells the loading view behind the tiles about pinches.
  void loadingViewSetMapZooming(bool zooming);
  /// The loading view that stands behind the tiles without a background.
  platform::ViewPtr makeLoadingTileView();
  /// Whether the hosted-map source uses large tiles (hosted-map part): on every screen above scale 1.
  bool kartmapSourceIsUsingLargeTiles() const { return screenScale_ > 1; }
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
  // The user's display (KMMapViewUserLocation.cpp).
  struct LocationDelegate;
  /// Every shown marker (the user's included) takes the annotation transform.
  void applyAnnotationTransformToMarkers();
  /// Turns the map and its markers back upright.
  void undoRotation(double duration);

  std::shared_ptr<CalloutDelegate> calloutDelegate_;
  AnnotationPtr draggedAnnotation_;
  platform::Point dragOffset_;

  std::weak_ptr<KMMapViewDelegate> delegate_;
  std::array<bool, KMMapViewDelegate::kCallbackCount> delegateHas_{};

  platform::ViewPtr backgroundView_;
  // Projected metres to the view's points and back, for the scroll view at
  // `offset` with content `height` and the planet's `bounds`: one place for
  // the formulas of every conversion.
  static platform::Point metresToPoint(KMMercatorPoint p, const KMMercatorRect& planet, platform::Point offset,
                                       double height, double mpp) {
    return {(p.x + std::fabs(planet.origin.x)) / mpp - offset.x,
            height - (p.y + std::fabs(planet.origin.y)) / mpp - offset.y};
  }
  static KMMercatorPoint pointToMetres(platform::Point q, const KMMercatorRect& planet, platform::Point offset,
                                       double height, double mpp) {
    return {(q.x + offset.x) * mpp - std::fabs(planet.origin.x),
            mpp * (height - offset.y - q.y) - std::fabs(planet.origin.y)};
  }

  std::shared_ptr<KMMapScrollView> mapScrollView_;
  std::shared_ptr<KMMapOverlayView> overlayView_;
  platform::ViewPtr tiledLayersSuperview_;
  platform::ViewPtr loadingTileView_;
  std::shared_ptr<KMProjection> projection_;
  std::shared_ptr<KMFractalTileProjection> mercatorToTileProjection_;
  std::shared_ptr<KMTileSourcesContainer> tileSourcesContainer_;
  std::vector<KMTileSourcePtr> earlyTileSources_;
  bool needsDeferredSetUp_ = false;

  bool constrainMovement_ = false;
  bool constrainMovementByUser_ = false;
  KMMercatorRect constrainingProjectedBounds_{};
  KMMercatorRect constrainingProjectedBoundsByUser_{};

  double metersPerPixel_ = 1;
  float zoom_ = 0;
  float lastZoom_ = 0;
  platform::Point lastContentOffset_;
  platform::Point accumulatedDelta_;
  platform::Size lastContentSize_;
  bool mapScrollViewIsZooming_ = false;
  bool draggingEnabled_ = true;
  bool bouncingEnabled_ = false;

  std::weak_ptr<platform::ViewController> viewControllerPresentingAttribution_;
  std::shared_ptr<platform::Button> attributionButton_;
  std::shared_ptr<platform::PopoverController> attributionPopover_;
  std::shared_ptr<KMAttributionPresentation> attributionPresentation_;
  friend class KMAttributionPresentation;

  bool showsUserLocation_ = false;
  std::shared_ptr<platform::LocationManager> locationManager_;
  std::shared_ptr<LocationDelegate> locationDelegate_;
  std::shared_ptr<KMUserLocation> userLocation_;
  std::shared_ptr<KMAnnotation> accuracyCircleAnnotation_;
  std::shared_ptr<KMAnnotation> trackingHaloAnnotation_;
  std::shared_ptr<platform::ImageView> userHeadingTrackingView_;
  std::weak_ptr<KMUserTrackingBarButtonItem> userTrackingBarButtonItem_;
  platform::AffineTransform mapTransform_;
  platform::Transform3D annotationTransform_;
  platform::TimerPtr calibrationDismissal_;
  bool zoomingIntoHeadingMode_ = false;
  platform::KeyValueObservers observers_;
  platform::ObserverToken userLocationToken_;

  std::unique_ptr<EventBurst> moveEvents_;
  std::unique_ptr<EventBurst> zoomEvents_;
  enum class PendingAnimation { None, Move, Zoom };
  PendingAnimation pendingAnimation_ = PendingAnimation::None;

  std::shared_ptr<platform::ImageView> logoBug_;
  std::shared_ptr<platform::Button> compassButton_;
  platform::ViewPtr compassContainer_;

  bool rotateAtMinZoom_ = false;
  bool zoomingInPivotsAroundCenter_ = false;
  bool clusteringEnabled_ = false;
  bool positionClusterMarkersAtTheGravityCenter_ = true;
  bool orderMarkersByYPosition_ = true;
  bool orderClusterMarkersAboveOthers_ = true;
  bool adjustTilesForRetinaDisplay_ = false;
  bool displayHeadingCalibration_ = false;
  bool hideAttribution_ = false;
  bool showLogoBug_ = false;
  float minZoom_ = 0;
  float maxZoom_ = 0;
  float screenScale_ = 1;
  uint64_t decelerationMode_ = kDecelerationNormal;
  uint64_t userTrackingMode_ = 0;
  platform::Size clusterMarkerSize_{100, 100};
  platform::Size clusterAreaSize_{150, 150};

  const std::shared_ptr<KMMapViewDrawingState> drawingState_;
  std::vector<std::shared_ptr<platform::GestureRecognizer>> gestureRecognizers_;
  platform::ObserverToken contentOffsetToken_;
  std::vector<platform::ObserverToken> notificationTokens_;
  platform::TimerPtr delayedAnnotationPass_;

  // Annotations: the two sets (their lock guards both and the quad tree's
  // membership), the tree, the selection, and the pass's re-entry guard.
  /// A set that keeps the order of insertion.
  struct AnnotationList {
    std::vector<AnnotationPtr> items;
    map_detail::PointerSet<KMAnnotation> members;
    bool contains(const AnnotationPtr& a) const { return members.count(a.get()) != 0; }
    bool insert(const AnnotationPtr& a);
    bool erase(const AnnotationPtr& a);
    /// Takes out all of them in one sweep of the list.
    void eraseAll(const std::vector<AnnotationPtr>& gone);
    void clear() {
      items.clear();
      members.clear();
    }
  };
  /// The default order's reading of one annotation, and the order on two.
  struct OrderKey;
  /// Without the height when the caller reads it another way.
  OrderKey orderKeyOf(const AnnotationPtr& a, bool withHeight = true) const;
  bool orderKeyIsBelow(const OrderKey& a, const OrderKey& b) const;
  mutable std::recursive_mutex annotationsMutex_;
  AnnotationList annotations_;
  AnnotationList visibleAnnotations_;
  std::shared_ptr<KMQuadTree> quadTree_;
  AnnotationPtr currentAnnotation_;
  platform::ViewPtr currentCallout_;
  bool annotationPassRunning_ = false;
  struct PendingPass {
    bool includingInvisibles = false;
    bool animated = false;
  };
  std::optional<PendingPass> pendingAnnotationPass_;
};
