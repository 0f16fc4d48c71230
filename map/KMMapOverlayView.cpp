#include "map/KMMapOverlayView.h"

#include <utility>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMMapLayer.h"
#include "map/KMMapView.h"

platform::ClassInfo& KMMapOverlayView::staticClassInfo() {
  static platform::ClassInfo info("KMMapOverlayView", &platform::View::staticClassInfo());
  return info;
}

KMMapOverlayView::KMMapOverlayView(const platform::Rect& frame)
    : platform::View(frame, std::make_shared<platform::ScrollLayer>()) {
  layer()->setMasksToBounds(false);
}

platform::ScrollLayer& KMMapOverlayView::scrollLayer() const {
  return static_cast<platform::ScrollLayer&>(*layer());  // made so in the constructor
}

void KMMapOverlayView::addSublayer(const platform::LayerPtr& sublayer) { layer()->addSublayer(sublayer); }

void KMMapOverlayView::insertSublayer(const platform::LayerPtr& sublayer, size_t index) {
  layer()->insertSublayer(sublayer, index);
}

void KMMapOverlayView::insertSublayerBelow(const platform::LayerPtr& sublayer, const platform::LayerPtr& sibling) {
  layer()->insertSublayerBelow(sublayer, sibling);
}

void KMMapOverlayView::insertSublayerAbove(const platform::LayerPtr& sublayer, const platform::LayerPtr& sibling) {
  layer()->insertSublayerAbove(sublayer, sibling);
}

void KMMapOverlayView::moveLayersBy(platform::Point delta) { scrollLayer().scrollToPoint({-delta.x, -delta.y}); }

platform::LayerPtr KMMapOverlayView::overlayHitTest(platform::Point point) {
  auto map = std::dynamic_pointer_cast<KMMapView>(superview());
  // 1: the layers of disabled annotations step aside for the moment.
  std::vector<platform::LayerPtr> setAside;
  if (map) {
    for (const auto& a : map->annotations()) {
      auto l = a->layer();
      if (!a->isEnabled() && l && !l->isHidden()) setAside.push_back(std::move(l));
    }
  }
  for (const auto& l : setAside) l->setHidden(true);
  // 2: in tracking mode 2 the user's dot answers even when hidden; its flag
  // is put back as it was, not hidden regardless.
  platform::LayerPtr userLayer;
  bool userLayerWasHidden = false;
  if (map && map->userTrackingMode() == 2) {
    if (auto user = map->userLocationAnnotation(); user && user->isEnabled()) {
      userLayer = user->layer();
      if (userLayer) {
        userLayerWasHidden = userLayer->isHidden();
        userLayer->setHidden(false);
      }
    }
  }
  // 3
  platform::LayerPtr found = layer()->hitTest(layer()->convertPointToLayer(point, layer()->superlayer().get()));
  // 4
  if (userLayer) userLayer->setHidden(userLayerWasHidden);
  for (const auto& l : setAside) l->setHidden(false);
  return found;
}
