#include "map/KMStaticMapView.h"

#include "map/KMAnnotation.h"
#include "map/KMKartmapSource.h"
#include "map/KMMarker.h"
#include "platform/core/ClassRegistry.h"
#include "platform/runtime/DispatchQueue.h"

platform::ClassInfo& KMStaticMapView::staticClassInfo() {
  static platform::ClassInfo info("KMStaticMapView", &KMMapView::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMStaticMapView);

std::shared_ptr<KMStaticMapView> KMStaticMapView::create(const platform::Rect& frame,
                                                         const std::optional<std::string>& mapID,
                                                         CompletionHandler completionHandler,
                                                         platform::Coordinate center, float zoom) {
  auto view = std::make_shared<KMStaticMapView>(Passkey{}, frame);
  view->setUpStaticMap(mapID, center, zoom, std::move(completionHandler));
  return view;
}

void KMStaticMapView::setUpStaticMap(const std::optional<std::string>& mapID, platform::Coordinate center, float zoom,
                                     CompletionHandler completionHandler) {
  auto self = std::static_pointer_cast<KMStaticMapView>(shared_from_this());
  const auto source =
      KMKartmapSource::createWithMapID(mapID.value_or(std::string(KMKartmapSource::kDefaultMapID)), self);
  // Without its map the view keeps the map view's own default map (when
  // that can be had), its centre and its zoom.
  KMMapView::performInitialization(source ? source : KMKartmapSource::create(), kDefaultCenter, kDefaultZoom,
                                   kDefaultMaxZoom, kDefaultMinZoom, nullptr);

  if (platform::isValidCoordinate(center)) {
    setCenterCoordinate(center, false);
  } else if (source) {
    setCenterCoordinate(source->centerCoordinate(), false);
  }
  if (zoom >= 0) {
    setZoom(zoom);
  } else if (source) {
    setZoom(source->centerZoom());
  }

  const auto pattern = resourceImageNamed("LoadingTile.png");
  setBackgroundColor(pattern ? platform::Color::withPatternImage(pattern) : platform::Color::clear());
  setHideAttribution(true);
  setShowsUserLocation(false);
  setUserInteractionEnabled(false);

  if (!completionHandler) return;
  if (!source) {
    platform::DispatchQueue::main()->async([completionHandler] { completionHandler(nullptr); });
    return;
  }
  // After the marker load the source has queued: the main queue then holds
  // its annotations ahead of the picture.
  std::weak_ptr<KMStaticMapView> weak = self;
  source->dataQueue()->async([weak, completionHandler] {
    platform::DispatchQueue::main()->sync([&] {
      auto view = weak.lock();
      completionHandler(view ? view->takeSnapshot() : nullptr);
    });
  });
}

void KMStaticMapView::addAnnotation(const AnnotationPtr& annotation) {
  if (annotation) {
    const platform::Value& info = annotation->userInfo();
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (const std::string* value = info[key].asString()) return *value;
      return std::nullopt;
    };
    auto marker = KMMarker::kartmapMarker(text("marker-symbol"), text("marker-color"), text("marker-size"));
    // The base class's own setter: a point annotation would otherwise keep
    // its default pin and drop the one its properties name.
    annotation->KMAnnotation::setLayer(marker);
  }
  KMMapView::addAnnotation(annotation);
}
