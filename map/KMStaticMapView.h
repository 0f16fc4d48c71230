#pragma once
// A map view that shows one hosted map (KMKartmapSource) at a fixed centre
// and zoom, without interaction, attribution or the user's location, and can
// hand back a picture of itself once the map's marker data has been loaded.
//
//   auto map = KMStaticMapView::create({0, 0, 300, 200}, "fjell.turer",
//                                      [](platform::ImagePtr image) { ... });
//
// The markers of the map's data get the hosted pins their properties name
// ("marker-symbol", "marker-color", "marker-size").

#include <cfloat>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "map/KMMapView.h"

class KMStaticMapView : public KMMapView {
  PLATFORM_OBJECT(KMStaticMapView)
  struct Passkey {};

 public:
  /// Called once, on the main queue, with the picture of the view; null
  /// when the view was gone first or its map could not be had.
  using CompletionHandler = std::function<void(platform::ImagePtr)>;
  /// Stands for "no centre given": the map's own centre is used.
  static constexpr platform::Coordinate kNoCenter{FLT_MAX, FLT_MAX};

  /// The map (the hosted example map without an ID), centred at `center`
  /// and zoomed to `zoom`, or where the map's document says when the centre
  /// is not a valid coordinate or the zoom is negative.
  static std::shared_ptr<KMStaticMapView> create(const platform::Rect& frame,
                                                 const std::optional<std::string>& mapID = std::nullopt,
                                                 CompletionHandler completionHandler = {},
                                                 platform::Coordinate center = kNoCenter, float zoom = -1);

  KMStaticMapView(Passkey, const platform::Rect& frame) : KMMapView(frame) {}

  /// Gives the annotation the hosted pin of its properties, then adds it.
  void addAnnotation(const AnnotationPtr& annotation) override;

 private:
  void setUpStaticMap(const std::optional<std::string>& mapID, platform::Coordinate center, float zoom,
                      CompletionHandler completionHandler);
};
