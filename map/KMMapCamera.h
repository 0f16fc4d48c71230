#pragma once
// Where a map view looks: the scroll view that shows the map, its centre and
// zoom with their limits, the movement constraint, the conversions between
// coordinates, projected metres and the view's points, and the move and zoom
// events, each told once per burst.
//
//   KMMapCamera camera(view, drawingState, listeners);
//   camera.setTileSources(container);
//   camera.makeScrollView(256, scrollDelegate);
//   camera.setZoom(12);
//   camera.setCenterProjectedPoint(camera.coordinateToProjectedPoint({60.39, 5.32}), false);
//
// Geometry: the scroll view holds one tile side of content at zoom scale 1
// and zooms it by 2^zoom; metres per pixel are the planet width over the
// content width. The content's left edge is at projected x = -|planet origin
// x|, its bottom edge at y = -|planet origin y|; screen y grows downwards,
// projected y upwards.
//
// Events: every move or zoom, by code or by the user, opens a burst whose
// beginning and end are each told once, posted to the main queue in that
// order: a burst that begins right after another has ended is a new burst.
// The camera closes the bursts the scroll view leaves open (zooms that are
// not animated, animations corrected to no movement or stopped by another
// change).
//
// Main thread; the conversions and the getters may also be read from other
// threads (annotations made on a source's queue ask them) while the camera
// does not change.

#include <cmath>
#include <functional>
#include <memory>

#include "map/KMGeometry.h"
#include "map/KMMapScrollView.h"
#include "map/KMProjection.h"
#include "map/KMTileAddress.h"
#include "platform/location/Location.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/View.h"

class KMTileSourcesContainer;
struct KMMapViewDrawingState;

class KMMapCamera {
 public:
  /// Deceleration modes.
  static constexpr uint64_t kDecelerationNormal = 0, kDecelerationFast = 1, kDecelerationOff = 2;

  /// What one burst tells: its beginning and its end (either may be empty),
  /// asked for when the burst opens; each is posted to the main queue.
  struct BurstListener {
    std::function<void(bool byUser)> before;
    std::function<void(bool byUser)> after;
  };
  /// The listener of a burst of moves (false) or zooms (true).
  using BurstListeners = std::function<BurstListener(bool zoom)>;

  /// The view the map fills (its bounds), the state the tiled layers read
  /// (its zoom facts are kept up to date here) and whom the bursts tell.
  KMMapCamera(platform::View& view, std::shared_ptr<KMMapViewDrawingState> drawingState, BurstListeners listeners);
  ~KMMapCamera();
  KMMapCamera(const KMMapCamera&) = delete;
  KMMapCamera& operator=(const KMMapCamera&) = delete;

  /// A burst's delayed end runs only while the owner lives (it is held
  /// meanwhile); until an owner is set, delayed ends do not run.
  void setOwner(std::weak_ptr<const void> owner) { owner_ = std::move(owner); }

  // --- The scroll view and the sources
  /// Makes the scroll view for tiles of the side (points): the view's size,
  /// the settings below, one tile side of content at zoom scale 1 and the
  /// zoom limits; it is not yet held to the constraint nor zoomed.
  const std::shared_ptr<KMMapScrollView>& makeScrollView(double tileSide,
                                                         const std::weak_ptr<platform::ScrollViewDelegate>& delegate);
  /// Remembers the scroll view's zoom, offset and size as the last seen.
  void rememberScrollView();
  /// The scroll view takes the corrector and the camera's zoom (the zoom
  /// burst that opens is closed: a zoom that is not animated tells no end)
  /// and the deceleration mode, and the camera reads it back.
  void takeScrollView(const std::weak_ptr<KMMapScrollViewDelegate>& corrector);
  /// Lets the scroll view go (no delegate, out of its superview); a pinch
  /// or animation under way is forgotten.
  void dropScrollView();
  const std::shared_ptr<KMMapScrollView>& scrollView() const { return scrollView_; }
  /// The container whose tile side sets the lowest zoom and whose box the
  /// constraint follows.
  void setTileSources(std::shared_ptr<KMTileSourcesContainer> container) { container_ = std::move(container); }
  const std::shared_ptr<KMProjection>& projection() const { return projection_; }
  void setProjection(std::shared_ptr<KMProjection> projection) { projection_ = std::move(projection); }
  /// The projection's planet square (the spherical Mercator one without a projection).
  KMMercatorRect planetBounds() const;

  // --- Bursts
  /// Bursts are told from here on (before, changes open none).
  void startBursts() { burstsStarted_ = true; }
  bool burstsStarted() const { return burstsStarted_; }
  void registerMoveEventByUser(bool byUser) { open(moves_, byUser); }
  void completeMoveEventAfterDelay(double seconds) { close(moves_, seconds); }
  void registerZoomEventByUser(bool byUser) { open(zooms_, byUser); }
  void completeZoomEventAfterDelay(double seconds) { close(zooms_, seconds); }
  /// Closes the burst of an animation that will report no end: the scroll
  /// view stops a running animation at the next change without telling.
  void finishPendingAnimation();

  // --- Centre and zoom
  platform::Coordinate centerCoordinate() const { return projectedPointToCoordinate(centerProjectedPoint()); }
  KMMercatorPoint centerProjectedPoint() const;
  /// False when nothing moved: no scroll view, a point that is not finite, or
  /// a centre within a thousandth of a pixel of the current one.
  bool setCenterProjectedPoint(KMMercatorPoint point, bool animated);
  /// Shifts the content offset by the size (points), as a move not made by the user.
  void moveBy(platform::Size delta);
  KMMercatorRect projectedBounds() const;
  void setProjectedBounds(KMMercatorRect bounds, bool animated);
  float zoom() const { return zoom_; }
  /// Clamped to the limits; the current zoom changes nothing.
  void setZoom(float zoom);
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
  void zoomInToNextNativeZoomAt(platform::Point pivot, bool animated);
  void zoomOutToNextNativeZoomAt(platform::Point pivot, bool animated);
  void zoomWithLatitudeLongitudeBoundsSouthWest(platform::Coordinate southWest, platform::Coordinate northEast,
                                                bool animated);
  /// Metres per point of the view: the content is laid out in points.
  double metersPerPixel() const { return metersPerPixel_; }
  void setMetersPerPixel(double metersPerPixel, bool animated);
  /// Metres per device pixel: metres per point over the screen scale.
  double scaledMetersPerPixel() const { return metersPerPixel_ / screenScale_; }
  double scaleDenominator() const;
  /// Remembers, as the interface starts to turn, whether the map is at its
  /// lowest zoom; once turned it goes back there.
  void interfaceWillRotate();
  void interfaceDidRotate();

  // --- The tile sources' zooms: shifted by one on a screen above scale 1
  // whose tiles are not split (see adjustTilesForRetinaDisplay)
  float screenScale() const { return screenScale_; }
  void setScreenScale(float scale);
  bool adjustTilesForRetinaDisplay() const { return adjustTilesForRetinaDisplay_; }
  /// False when it is the current setting.
  bool setAdjustTilesForRetinaDisplay(bool adjust);
  void setTileSourcesMinZoom(float zoom);
  void setTileSourcesMaxZoom(float zoom);
  float tileSourcesZoom() const { return std::ceil(zoom_) + shift(); }
  void setTileSourcesZoom(float zoom) { setZoom(std::floor(zoom) - shift()); }
  float adjustedZoomForRetinaDisplay() const { return zoom_ + shift(); }

  // --- Constraint
  /// The same in coordinates; refused, with a log line, for a corner that is not a number.
  void setConstraintsSouthWest(platform::Coordinate southWest, platform::Coordinate northEast);
  /// Refused, with a log line, unless south-west lies below and left of
  /// north-east and the rectangle meets the sources' box.
  void setProjectedConstraintsSouthWest(KMMercatorPoint southWest, KMMercatorPoint northEast);
  /// The constraint follows the sources' box (kept within the one set by the
  /// user); the whole world leaves the user's constraint, or the planet.
  void setTileSourcesConstraintsFromLatitudeLongitudeBoundingBox(KMLatLonBox box);
  /// Without sources: no constraint.
  void dropConstraint() { constrainMovement_ = false; }
  bool constrainMovement() const { return constrainMovement_; }
  KMMercatorRect constrainingProjectedBounds() const { return constrainingProjectedBounds_; }
  /// The rectangle moved inside the bounds (the bounds when it is larger).
  static KMMercatorRect fitProjectedRect(KMMercatorRect rect, KMMercatorRect bounds);
  bool tileSourceBoundsContainProjectedPoint(KMMercatorPoint point) const;
  bool tileSourceBoundsContainScreenPoint(platform::Point point) const {
    return tileSourceBoundsContainProjectedPoint(pixelToProjectedPoint(point));
  }
  /// The scroll view's corrections: the viewport kept inside the constraint.
  void correctContentOffset(platform::ScrollView& scrollView, platform::Point& offset) const;
  void correctContentSize(platform::ScrollView& scrollView, platform::Size& size) const;

  // --- The user's handling of the scroll view
  uint64_t decelerationMode() const { return decelerationMode_; }
  void setDecelerationMode(uint64_t mode);
  bool draggingEnabled() const { return draggingEnabled_; }
  void setDraggingEnabled(bool enabled);
  bool bouncingEnabled() const { return bouncingEnabled_; }
  void setBouncingEnabled(bool enabled);
  bool zoomingInPivotsAroundCenter() const { return zoomingInPivotsAroundCenter_; }
  void setZoomingInPivotsAroundCenter(bool pivots) { zoomingInPivotsAroundCenter_ = pivots; }
  /// Back to the first settings: no constraint, no bounces, dragging on.
  void resetSettings();
  void willBeginDragging();
  void didEndDragging(bool willDecelerate);
  /// In mode 2 every glide stops as it begins.
  void willBeginDecelerating(platform::ScrollView& scrollView) const;
  void didEndDecelerating() { completeMoveEventAfterDelay(0); }
  void didEndScrollingAnimation();
  void willBeginZooming(platform::ScrollView& scrollView);
  /// Whether the pinch moved (a zoom by the user); the zoom burst is opened.
  bool didZoom(platform::ScrollView& scrollView);
  void didEndZooming();
  /// Whether a pinch began and has not ended.
  bool isPinching() const { return pinching_; }
  /// Whether the scroll view zooms now (a pinch or an animated zoom).
  bool scrollViewIsZooming() const { return scrollView_ && scrollView_->isZooming(); }

  // --- Following the scroll view's offset
  /// After a pinch the scroll view bounces back sideways: the offset moved
  /// only across while the content shrank. Such a change is only remembered.
  bool isBounceAfterPinch(platform::Point oldOffset, platform::Point newOffset) const;
  /// Metres per pixel and zoom read from the scroll view's content size and zoom scale.
  void syncWithScrollView();
  /// Whether the zoom changed since the last offset change that was followed.
  bool zoomChangedSinceLastSeen() const { return zoom_ != lastZoom_; }
  void rememberZoom() { lastZoom_ = zoom_; }
  /// How far the content moved since the last offset seen (points, the map's way).
  platform::Point deltaSinceLastSeen(platform::Point newOffset) const {
    return {lastContentOffset_.x - newOffset.x, lastContentOffset_.y - newOffset.y};
  }
  void rememberOffset();
  platform::Point lastContentOffset() const { return lastContentOffset_; }

  // --- Conversions
  KMMercatorPoint coordinateToProjectedPoint(platform::Coordinate coordinate) const {
    return projectionOrDefault().coordinateToProjectedPoint(coordinate);
  }
  platform::Coordinate projectedPointToCoordinate(KMMercatorPoint point) const {
    return projectionOrDefault().projectedPointToCoordinate(point);
  }
  platform::Point projectedPointToPixel(KMMercatorPoint point) const {
    if (!scrollView_) return {};
    return metresToPoint(point, planetBounds(), scrollView_->contentOffset(), scrollView_->contentSize().height,
                         metersPerPixel_);
  }
  KMMercatorPoint pixelToProjectedPoint(platform::Point pixel) const {
    if (!scrollView_) return {};
    return pointToMetres(pixel, planetBounds(), scrollView_->contentOffset(), scrollView_->contentSize().height,
                         metersPerPixel_);
  }
  // These two are projectedPointToPixel and pixelToProjectedPoint around the
  // projection, written here so that callers converting many points inline
  // them with the web Mercator's formulas.
  platform::Point coordinateToPixel(platform::Coordinate coordinate) const {
    if (!scrollView_) return {};
    const KMProjection& projection = projectionOrDefault();
    // Projected first: the scroll view's values are read after the
    // projection's calls, not kept across them.
    const KMMercatorPoint p = projection.coordinateToProjectedPoint(coordinate);
    return metresToPoint(p, projection.planetBounds(), scrollView_->contentOffset(), scrollView_->contentSize().height,
                         metersPerPixel_);
  }
  platform::Coordinate pixelToCoordinate(platform::Point pixel) const {
    const KMProjection& projection = projectionOrDefault();
    if (!scrollView_) return projection.projectedPointToCoordinate({});
    return projection.projectedPointToCoordinate(pointToMetres(pixel, projection.planetBounds(),
                                                               scrollView_->contentOffset(),
                                                               scrollView_->contentSize().height, metersPerPixel_));
  }
  KMMercatorSize viewSizeToProjectedSize(platform::Size size) const {
    return {size.width * metersPerPixel_, size.height * metersPerPixel_};
  }
  platform::Size projectedSizeToViewSize(KMMercatorSize size) const {
    return {size.width / metersPerPixel_, size.height / metersPerPixel_};
  }
  KMMercatorPoint projectedOrigin() const;
  KMMercatorSize projectedViewSize() const;
  /// Latitude 0 at the north edge of the Mercator square, 1 at the south;
  /// longitude 0 at -180, 1 at 180 (the latitude within ±85.0511287798°).
  static platform::Coordinate normalizeCoordinate(platform::Coordinate coordinate);
  /// The tile holding the coordinate (within the grid); the dummy tile for a
  /// zoom that is negative or a coordinate that is not a number.
  static KMTileAddress tileWithCoordinate(platform::Coordinate coordinate, int zoom);
  KMLatLonBox latitudeLongitudeBoundingBoxFor(const platform::Rect& rect) const;
  KMLatLonBox latitudeLongitudeBoundingBoxForTile(KMTileAddress tile) const;
  /// A rectangle about the box's centre at the view's proportions, holding
  /// the box (at least twice the view's size in metres).
  KMMercatorRect projectedRectFromLatitudeLongitudeBounds(KMLatLonBox box) const;

 private:
  /// One kind of event (moves or zooms): whether a burst is open, and what
  /// its end tells (asked for when it opened).
  struct Burst {
    explicit Burst(bool zooms) : zoom(zooms) {}
    const bool zoom;
    bool open = false;
    bool byUser = false;
    std::function<void(bool)> after;
    platform::TimerPtr delayedEnd;
  };
  enum class PendingAnimation { None, Move, Zoom };

  void open(Burst& burst, bool byUser);
  void close(Burst& burst, double seconds);
  const KMProjection& projectionOrDefault() const {
    return projection_ ? *projection_ : *KMProjection::webMercatorProjection();
  }
  /// One zoom level less on the view when the view's points hold two tile
  /// pixels each (a screen above scale 1 whose tiles are not split).
  float shift() const { return !adjustTilesForRetinaDisplay_ && screenScale_ > 1 && !usesLargeTiles() ? 1.0f : 0.0f; }
  /// Whether the hosted-map source uses large tiles: on every screen above scale 1.
  bool usesLargeTiles() const { return screenScale_ > 1; }
  void updateDrawingState();
  /// Zooms the scroll view to the rectangle (content points at zoom scale
  /// 1), closing the bursts at once unless animated.
  void zoomScrollViewToRect(const platform::Rect& rect, bool animated);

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

  platform::View& view_;
  const std::shared_ptr<KMMapViewDrawingState> drawingState_;
  const BurstListeners listeners_;
  std::weak_ptr<const void> owner_;
  std::shared_ptr<KMTileSourcesContainer> container_;
  std::shared_ptr<KMMapScrollView> scrollView_;
  std::shared_ptr<KMProjection> projection_;

  double metersPerPixel_ = 1;
  float zoom_ = 0;
  float minZoom_ = 0;
  float maxZoom_ = 0;
  float screenScale_ = 1;
  bool adjustTilesForRetinaDisplay_ = false;

  // What the offset changes were last seen with.
  float lastZoom_ = 0;
  platform::Point lastContentOffset_;
  platform::Size lastContentSize_;
  bool pinching_ = false;
  PendingAnimation pendingAnimation_ = PendingAnimation::None;
  bool rotateAtMinZoom_ = false;

  bool burstsStarted_ = false;
  Burst moves_{false};
  Burst zooms_{true};

  bool constrainMovement_ = false;
  bool constrainMovementByUser_ = false;
  KMMercatorRect constrainingProjectedBounds_{};
  KMMercatorRect constrainingProjectedBoundsByUser_{};

  uint64_t decelerationMode_ = kDecelerationNormal;
  bool draggingEnabled_ = true;
  bool bouncingEnabled_ = false;
  bool zoomingInPivotsAroundCenter_ = false;
};
