#pragma once
// The transparent view above the map's tiles that holds the annotations'
// layers. Its layer is a scroll layer that does not clip, so that a whole
// set of annotation layers can be shown shifted (moveLayersBy) while a pan
// is under way, without repositioning each one.

#include <memory>

#include "platform/layers/ScrollLayer.h"
#include "platform/ui/views/View.h"

class KMMapView;

class KMMapOverlayView : public platform::View {
  PLATFORM_OBJECT(KMMapOverlayView)
 public:
  explicit KMMapOverlayView(const platform::Rect& frame);

  platform::ScrollLayer& scrollLayer() const;
  size_t sublayersCount() const { return layer()->sublayers().size(); }
  void addSublayer(const platform::LayerPtr& layer);
  /// At the top, in their order, in one change of the tree.
  void addSublayers(const std::vector<platform::LayerPtr>& layers);
  void insertSublayer(const platform::LayerPtr& layer, size_t index);
  void insertSublayerBelow(const platform::LayerPtr& layer, const platform::LayerPtr& sibling);
  void insertSublayerAbove(const platform::LayerPtr& layer, const platform::LayerPtr& sibling);

  /// Shows every annotation layer moved by the delta; (0, 0) undoes it.
  void moveLayersBy(platform::Point delta);

  /// The topmost layer at the point (the overlay's coordinates), with the
  /// layers of disabled annotations left out; the user-location layer counts
  /// in tracking mode 2 even when it is hidden. Every hidden flag is as it
  /// was afterwards.
  platform::LayerPtr overlayHitTest(platform::Point point);
};
