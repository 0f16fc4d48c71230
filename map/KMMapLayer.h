#pragma once
// The base of every layer that draws an annotation: the engine's markers,
// shapes and circles, and the layers a map view's delegate makes. It is a
// scroll layer that knows its annotation (weakly), its projected location,
// what the callout shows beside it, and whether it is being dragged.
//
//   auto layer = std::make_shared<KMMapLayer>();
//   layer->setBounds({0, 0, 24, 24});
//   annotation->setLayer(layer);       // the annotation owns it
//
// Layers are main-thread objects.

#include <cstdint>
#include <memory>

#include "map/KMGeometry.h"
#include "platform/core/Value.h"
#include "platform/layers/ScrollLayer.h"
#include "platform/ui/views/View.h"

class KMAnnotation;

class KMMapLayer : public platform::ScrollLayer {
  PLATFORM_OBJECT(KMMapLayer)
  PLATFORM_LAYER(KMMapLayer)
 public:
  /// Drag states as the gestures report them.
  static constexpr uint64_t kDragStateNone = 0, kDragStateStarting = 1, kDragStateDragging = 2, kDragStateCanceling = 3,
                            kDragStateEnding = 4;

  KMMapLayer();

  std::shared_ptr<KMAnnotation> annotation() const { return annotation_.lock(); }
  virtual void setAnnotation(const std::shared_ptr<KMAnnotation>& annotation) { annotation_ = annotation; }

  KMMercatorPoint projectedLocation() const { return projectedLocation_; }
  void setProjectedLocation(KMMercatorPoint point) { projectedLocation_ = point; }
  bool draggingEnabled() const { return draggingEnabled_; }
  void setDraggingEnabled(bool enabled) { draggingEnabled_ = enabled; }
  const platform::Value& userInfo() const { return userInfo_; }
  void setUserInfo(platform::Value userInfo) { userInfo_ = std::move(userInfo); }
  bool canShowCallout() const { return canShowCallout_; }
  void setCanShowCallout(bool can) { canShowCallout_ = can; }
  const platform::ViewPtr& leftCalloutAccessoryView() const { return leftCalloutAccessoryView_; }
  void setLeftCalloutAccessoryView(platform::ViewPtr view) { leftCalloutAccessoryView_ = std::move(view); }
  const platform::ViewPtr& rightCalloutAccessoryView() const { return rightCalloutAccessoryView_; }
  void setRightCalloutAccessoryView(platform::ViewPtr view) { rightCalloutAccessoryView_ = std::move(view); }
  platform::Point calloutOffset() const { return calloutOffset_; }
  void setCalloutOffset(platform::Point offset) { calloutOffset_ = offset; }

  /// Moves the layer; whether the move animates is up to the transaction
  /// around it. Shapes and circles redraw for the new place.
  using platform::Layer::setPosition;
  virtual void setPosition(platform::Point position, bool animated);

  uint64_t dragState() const { return dragState_; }
  void setDragState(uint64_t state) { setDragState(state, false); }
  /// Starting and dragging become dragging; none, canceling and ending
  /// become none; other values are ignored. A change is told to the
  /// annotation's map view.
  virtual void setDragState(uint64_t state, bool animated);

 private:
  std::weak_ptr<KMAnnotation> annotation_;
  KMMercatorPoint projectedLocation_{};
  bool draggingEnabled_ = false;
  platform::Value userInfo_;
  bool canShowCallout_ = false;
  uint64_t dragState_ = kDragStateNone;
  platform::ViewPtr leftCalloutAccessoryView_;
  platform::ViewPtr rightCalloutAccessoryView_;
  platform::Point calloutOffset_{};
};
