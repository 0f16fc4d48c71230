// What the user's display (internal/KMUserLocationDisplay.h) asks of the map
// view: the camera, the annotations, the turn of the map, and the delegate.
#include "map/KMAnnotation.h"
#include "map/KMMapOverlayView.h"
#include "map/KMMapView.h"

using Callback = KMMapViewDelegate::Callback;

// Adapts the map view to the interface the user's display works with, turning its requests into
// map calls and its news into delegate calls. As a nested type it can use the map's private
// members. It refers to the map without owning it, so it must not be used after the map is gone.
struct KMMapView::UserDisplayHost : KMUserLocationDisplay::Host {
  explicit UserDisplayHost(KMMapView& map) : map(map) {}

  std::shared_ptr<KMMapView> mapView() override {
    // Null rather than an exception when no shared pointer owns the map any longer, as during its
    // destruction.
    return std::static_pointer_cast<KMMapView>(map.weak_from_this().lock());
  }
  // New fixes don't move the map while a finger is dragging it. The set-up test comes first so
  // that the scroll view isn't touched before it exists.
  bool followsFixes() const override { return map.isSetUp() && !map.mapScrollView()->isDragging(); }
  platform::Point coordinateToPixel(platform::Coordinate coordinate) const override {
    return map.coordinateToPixel(coordinate);
  }
  platform::Point centreInView() const override { return map.centreInView(); }
  platform::Rect bounds() const override { return map.bounds(); }
  float zoom() const override { return map.zoom(); }
  void centreOn(platform::Coordinate coordinate) override { map.setCenterCoordinate(coordinate, true); }
  void zoomToBox(platform::Coordinate southWest, platform::Coordinate northEast) override {
    map.zoomWithLatitudeLongitudeBoundsSouthWest(southWest, northEast, true);
  }
  void zoomInByFactor(float factor) override { map.zoomByFactor(factor, map.center(), true); }
  bool showsAnnotation(const AnnotationPtr& annotation) const override { return map.pass_.sets().contains(annotation); }
  void addAnnotation(const AnnotationPtr& annotation) override { map.addAnnotation(annotation); }
  void removeAnnotation(const AnnotationPtr& annotation) override { map.removeAnnotation(annotation); }
  void orderAnnotations() override { map.correctOrderingOfAllAnnotations(); }
  platform::Transform3D annotationTransform() const override { return map.annotationTransform(); }
  // Turns the scroll view and the overlay by the same transform, so that tiles and annotations
  // stay aligned, while the markers get a transform of their own. That one is stored first because
  // the later steps read it from the pass.
  void turnMap(const platform::AffineTransform& turn, const platform::Transform3D& markers, double compassAlpha,
               bool placeAnnotations) override {
    map.pass_.setAnnotationTransform(markers);
    if (map.isSetUp()) map.mapScrollView()->setTransform(turn);
    map.controls_.turnCompass(turn, compassAlpha);
    if (const auto& overlay = map.overlayView()) overlay->setTransform(turn);
    // The markers stand upright on the turned map.
    map.pass_.applyAnnotationTransformToMarkers();
    // Left to the caller, so that a turn can be applied without the cost of placing all
    // annotations.
    if (placeAnnotations) map.correctPositionOfAllAnnotations();
  }
  void insertHeadingView(const std::shared_ptr<platform::ImageView>& view) override {
    // Goes beneath the overlay so that the annotations are drawn above it; without an overlay
    // nothing is inserted.
    if (const auto& overlay = map.overlayView()) map.insertSubviewBelow(view, overlay);
  }
  platform::Color tintColor() const override { return map.tintColor(); }
  long tintAdjustmentMode() const override { return static_cast<long>(map.tintAdjustmentMode()); }

  void willStartLocatingUser() override {
    if (auto d = delegateFor(Callback::WillStartLocatingUser)) d->mapViewWillStartLocatingUser(map);
  }
  void didStopLocatingUser() override {
    if (auto d = delegateFor(Callback::DidStopLocatingUser)) d->mapViewDidStopLocatingUser(map);
  }
  void didUpdateUserLocation(const std::shared_ptr<KMUserLocation>& user) override {
    if (auto d = delegateFor(Callback::DidUpdateUserLocation)) d->mapViewDidUpdateUserLocation(map, user);
  }
  void didFailToLocateUser(const platform::ErrorPtr& error) override {
    if (auto d = delegateFor(Callback::DidFailToLocateUser)) d->mapViewDidFailToLocateUserWithError(map, error);
  }
  void didChangeUserTrackingMode(uint64_t mode, bool animated) override {
    if (auto d = delegateFor(Callback::DidChangeUserTrackingMode))
      d->mapViewDidChangeUserTrackingMode(map, mode, animated);
  }

  /// The delegate when it has the method.
  std::shared_ptr<KMMapViewDelegate> delegateFor(Callback callback) const {
    // Joins the two checks, so that callers test one pointer, and returns an owning one, which
    // keeps the delegate alive during the call.
    return map.delegateHas(callback) ? map.delegate() : nullptr;
  }

  KMMapView& map;
};

// Each call makes a new host bound to this map.
std::shared_ptr<KMUserLocationDisplay::Host> KMMapView::makeUserDisplayHost() {
  return std::make_shared<UserDisplayHost>(*this);
}
