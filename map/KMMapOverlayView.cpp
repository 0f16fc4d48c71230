/*
 * Holds the annotation layers in one scroll layer, so that they can be shifted and hit-tested as a
 * group. Sublayer edits go straight to that layer, and a shift changes only its scroll point. The
 * hit test asks the superview, when that is a KMMapView, which annotations are disabled and
 * whether the user's layer may answer, then hands both to the layer tree as exceptions.
 */
#include "map/KMMapOverlayView.h"

#include <algorithm>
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

void KMMapOverlayView::addSublayers(const std::vector<platform::LayerPtr>& sublayers) {
  layer()->addSublayers(sublayers);
}

void KMMapOverlayView::insertSublayer(const platform::LayerPtr& sublayer, size_t index) {
  layer()->insertSublayer(sublayer, index);
}

void KMMapOverlayView::insertSublayerBelow(const platform::LayerPtr& sublayer, const platform::LayerPtr& sibling) {
  layer()->insertSublayerBelow(sublayer, sibling);
}

void KMMapOverlayView::insertSublayerAbove(const platform::LayerPtr& sublayer, const platform::LayerPtr& sibling) {
  layer()->insertSublayerAbove(sublayer, sibling);
}

// Scrolling moves the content the opposite way, hence the signs: a delta of (10, 0) scrolls to
// (-10, 0) and shows the layers 10 to the right. Each delta counts from the unshifted place, so
// calls replace one another instead of adding up.
void KMMapOverlayView::moveLayersBy(platform::Point delta) { scrollLayer().scrollToPoint({-delta.x, -delta.y}); }

platform::LayerPtr KMMapOverlayView::overlayHitTest(platform::Point point) {
  auto map = std::dynamic_pointer_cast<KMMapView>(superview());
  platform::Layer::HitTestExceptions exceptions;
  // The layers of disabled annotations count as hidden, looked up only
  // when an annotation's layer would answer.
  std::vector<platform::LayerPtr> disabled;
  bool disabledFound = false;
  if (map) {
    exceptions.skip = [&](const platform::Layer& candidate) {
      if (!dynamic_cast<const KMMapLayer*>(&candidate)) return false;
      // A flag marks the list as built, since an empty list is a valid result and would otherwise
      // be gathered again for each candidate.
      if (!disabledFound) {
        disabledFound = true;
        for (const auto& a : map->disabledAnnotations()) {
          if (auto l = a->layer()) disabled.push_back(std::move(l));
        }
      }
      return std::any_of(disabled.begin(), disabled.end(), [&](const auto& l) { return l.get() == &candidate; });
    };
  }
  // In tracking mode 2 the user's dot answers even when hidden.
  platform::LayerPtr userLayer;
  if (map && map->userTrackingMode() == 2) {
    if (auto user = map->userLocationAnnotation(); user && user->isEnabled()) userLayer = user->layer();
  }
  // This is a bare pointer, so userLayer has to stay in scope until the hit test returns.
  exceptions.reveal = userLayer.get();
  // The overlay's layer tree, from the point in its superlayer's coordinates.
  return layer()->hitTest(layer()->convertPointToLayer(point, layer()->superlayer().get()), exceptions);
}
