/*
 * Shows the user's position on the map as an annotation that takes in locations and headings and
 * tells its observers about changes. Its layer is made on demand: layer() answers the one it
 * holds, else asks the map view's delegate, else falls back on a picture or, with the newer look,
 * on a dot drawn by updateTintColor(). That method can also run later to redraw the dot in the
 * current tint. Once the delegate has supplied a layer, hasCustomLayer_ keeps the drawn dot from
 * replacing it.
 */
#include "map/KMUserLocation.h"

#include <cmath>

#include "map/KMMapView.h"
#include "map/KMMarker.h"
#include "platform/core/ClassRegistry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Animation.h"
#include "platform/layers/MediaTiming.h"
#include "platform/ui/views/Screen.h"

using platform::Color;

platform::ClassInfo& KMUserLocation::staticClassInfo() {
  static platform::ClassInfo info("KMUserLocation", &KMAnnotation::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMUserLocation);

std::shared_ptr<KMUserLocation> KMUserLocation::create(const std::shared_ptr<KMMapView>& mapView,
                                                       platform::Coordinate coordinate,
                                                       std::optional<std::string> title) {
  return std::make_shared<KMUserLocation>(mapView, coordinate, std::move(title));
}

KMUserLocation::KMUserLocation(const std::shared_ptr<KMMapView>& mapView, platform::Coordinate coordinate,
                               std::optional<std::string> title)
    : KMAnnotation(mapView, coordinate, std::move(title)) {
  setAnnotationType(std::string(kAnnotationType));
  setClusteringEnabled(false);
  setIsUserLocationAnnotation(true);
}

void KMUserLocation::setLocation(const platform::Location& location) {
  const platform::Coordinate c = location.coordinate();
  if (!platform::isValidCoordinate(c) || c.latitude == 0 || c.longitude == 0) return;
  // The first location gets past this because nothing is held yet; later ones must lie some
  // distance from the held one.
  if (location_ && location.distanceFromLocation(*location_) == 0) return;
  location_ = location;
  setCoordinate(c);
  // Comes last, when location_ and the coordinate are already new. The notice carries only empty
  // values, so observers have to read the location from this object.
  observers_.didChange("location", platform::Value(), platform::Value());
}

void KMUserLocation::setHeading(const platform::Heading& heading) {
  // Only trueHeading decides: when it is unchanged, the new heading is not stored and nobody is
  // told.
  if (heading_ && heading_->trueHeading == heading.trueHeading) return;
  heading_ = heading;
  observers_.didChange("heading", platform::Value(), platform::Value());
}

bool KMUserLocation::isUpdating() const {
  auto map = mapView();
  // Without a map view the answer is false; with one, any tracking mode other than 0 counts as
  // updating.
  return map && map->userTrackingMode() != 0;
}

std::shared_ptr<KMMapLayer> KMUserLocation::layer() {
  if (auto held = currentLayer()) return held;
  auto map = mapView();
  auto delegate = map ? map->delegate() : nullptr;
  if (delegate && map->delegateHas(KMMapViewDelegate::Callback::LayerForAnnotation)) {
    // A null from the delegate is no refusal: the default look below is used instead.
    if (auto custom =
            delegate->mapViewLayerForAnnotation(*map, std::static_pointer_cast<KMAnnotation>(shared_from_this()))) {
      hasCustomLayer_ = true;
      setLayer(custom);
      return custom;
    }
  }
  if (!platform::hasNewerLook()) {
    if (auto image = KMMapView::resourceImageNamed("TrackingDot.png")) setLayer(std::make_shared<KMMarker>(image));
  } else {
    updateTintColor();
  }
  // Still null when the picture was not found, or when the coordinate is invalid and nothing was
  // drawn; the next call then tries again.
  return currentLayer();
}

// Builds a whole new marker each time, because the tint is painted into the centre's image and
// cannot be changed afterwards.
void KMUserLocation::updateTintColor() {
  if (hasCustomLayer_ || !platform::isValidCoordinate(coordinate())) return;
  auto map = mapView();
  const Color tint = map ? map->tintColor() : Color{0, 0.478f, 1, 1};
  const double scale = platform::Screen::mainScreen().scale();
  // The white disc with its soft shadow.
  auto disc = platform::GraphicsContext::imageWithDrawing({kMarkerSide, kMarkerSide}, false, scale,
                                                          [](platform::GraphicsContext& c) {
                                                            // The shadow has to be set before the fill, as it
                                                            // applies only to what is drawn after it. The disc
                                                            // is inset by 6, the same as the blur, which leaves
                                                            // the shadow room at the top and left.
                                                            c.setShadowWithColor({0, 0}, 6, Color{0, 0, 0, 1.0f / 3});
                                                            c.setFillColor(Color::white());
                                                            c.fillEllipseInRect({6, 6, kDiscSide, kDiscSide});
                                                          });
  auto marker = std::make_shared<KMMarker>(disc);
  // The tinted centre.
  auto centreImage = platform::GraphicsContext::imageWithDrawing(
      {kCentreSide, kCentreSide}, false, scale, [&](platform::GraphicsContext& c) {
        c.setFillColor(tint);
        c.fillEllipseInRect({0, 0, kCentreSide, kCentreSide});
      });
  auto centre = std::make_shared<platform::Layer>();
  centre->setContents(centreImage);
  centre->setContentsScale(scale);
  centre->setBounds({0, 0, kCentreSide, kCentreSide});
  // A layer is positioned by its middle by default, so half the marker's side centres it.
  centre->setPosition({kMarkerSide / 2, kMarkerSide / 2});
  marker->addSublayer(centre);
  // The pulse, from a second on.
  auto pulse = platform::BasicAnimation::animationWithKeyPath("transform");
  pulse->setFromValue(platform::Transform3D::scale(1, 1));
  pulse->setToValue(platform::Transform3D::scale(0.8, 0.8));
  pulse->setDuration(kPulseDuration);
  // Each run shrinks the centre to 0.8 and then plays backwards, so a full beat lasts twice
  // kPulseDuration.
  pulse->setAutoreverses(true);
  pulse->setRepeatCount(platform::kRepeatForever);
  pulse->setRemovedOnCompletion(false);
  // The begin time is a point on the media clock, not a delay, hence the current time is added.
  pulse->setBeginTime(platform::currentMediaTime() + kPulseDelay);
  pulse->setTimingFunction(platform::TimingFunction::easeIn());
  centre->addAnimation(pulse, kPulseKey);
  // Handed over only when complete, so the previous layer stays in place until the new one has its
  // centre and pulse.
  setLayer(marker);
}
