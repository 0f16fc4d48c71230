// What the annotation pass (internal/KMAnnotationPass.h) asks of the map
// view, which is its delegate's, and the annotations' share of the view's
// own events.
#include "map/KMAnnotation.h"
#include "map/KMMapLayer.h"
#include "map/KMMapView.h"

using Callback = KMMapViewDelegate::Callback;

// Turns the pass's questions and notices into delegate calls. Each method looks the delegate up
// afresh through delegateFor, so a delegate replaced between calls takes effect at once. Without
// the matching method, a question gets an empty answer and a notice is dropped.
struct KMMapView::PassHost : KMAnnotationPass::Host {
  explicit PassHost(KMMapView& map) : map(map) {}

  std::optional<std::shared_ptr<KMMapLayer>> layerForAnnotation(const AnnotationPtr& annotation) override {
    if (auto d = delegateFor(Callback::LayerForAnnotation)) return d->mapViewLayerForAnnotation(map, annotation);
    // Nullopt says that no delegate answered, which the return type keeps apart from an answer
    // holding a null layer.
    return std::nullopt;
  }
  KMAnnotationPass::Less sortingComparator() override {
    if (auto d = delegateFor(Callback::AnnotationSortingComparator))
      return d->annotationSortingComparatorForMapView(map);
    return {};
  }
  void willHideLayerForAnnotation(const AnnotationPtr& annotation) override {
    if (auto d = delegateFor(Callback::WillHideLayerForAnnotation))
      d->mapViewWillHideLayerForAnnotation(map, annotation);
  }
  void didHideLayerForAnnotation(const AnnotationPtr& annotation) override {
    if (auto d = delegateFor(Callback::DidHideLayerForAnnotation)) d->mapViewDidHideLayerForAnnotation(map, annotation);
  }

  /// The delegate when it has the method.
  std::shared_ptr<KMMapViewDelegate> delegateFor(Callback callback) const {
    // Callers keep the returned shared pointer for the whole call, so the delegate cannot be
    // destroyed halfway through it.
    return map.delegateHas(callback) ? map.delegate() : nullptr;
  }

  // A plain reference does not keep the view alive, so the host must not be used after the view is
  // gone.
  KMMapView& map;
};

std::shared_ptr<KMAnnotationPass::Host> KMMapView::makePassHost() { return std::make_shared<PassHost>(*this); }

platform::Point KMMapView::mapPositionForAnnotation(const AnnotationPtr& annotation) {
  // The correction has to come before the read, because the position returned is whatever the
  // annotation holds afterwards.
  correctScreenPosition(annotation, false);
  return annotation->position();
}

void KMMapView::annotationDidChangeDragState(const AnnotationPtr& annotation, uint64_t newState, uint64_t oldState) {
  if (!delegateHas(Callback::DidChangeDragState)) return;
  // The pointer is tested as well as the method, and a null one drops the notice.
  if (auto d = delegate()) d->mapViewAnnotation(*this, annotation, newState, oldState);
}

void KMMapView::tintColorDidChange() {
  userDisplay_.updateTint();
  pass_.updateTintOfPointAnnotations();
  // There may be no current callout, in which case only the user display and the point annotations
  // are updated.
  if (const auto& callout = currentCallout()) callout->setTintColor(tintColor());
}
