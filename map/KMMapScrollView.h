#pragma once
// The scroll view under a map view (KMMapView): a platform scroll view whose
// every change of content offset and content size is first handed to a
// corrector, the map view, which keeps the map inside its movement
// constraint. Offsets that are not finite are ignored.
//
// The content is one tile side square at zoom scale 1; the zoom scale is
// 2^zoom (KMMapView.h). Main thread.

#include <memory>

#include "platform/ui/views/ScrollView.h"

/// Corrects what the scroll view is about to take (both in content points).
class KMMapScrollViewDelegate {
 public:
  virtual ~KMMapScrollViewDelegate() = default;
  virtual void scrollViewCorrectedContentOffset(platform::ScrollView& scrollView, platform::Point& offset) = 0;
  virtual void scrollViewCorrectedContentSize(platform::ScrollView& scrollView, platform::Size& size) = 0;
};

class KMMapScrollView : public platform::ScrollView {
  PLATFORM_OBJECT(KMMapScrollView)

 public:
  explicit KMMapScrollView(const platform::Rect& frame = {});

  std::shared_ptr<KMMapScrollViewDelegate> mapScrollViewDelegate() const { return mapScrollViewDelegate_.lock(); }
  void setMapScrollViewDelegate(std::weak_ptr<KMMapScrollViewDelegate> delegate) {
    mapScrollViewDelegate_ = std::move(delegate);
  }

  /// Corrected first; ignored when a coordinate is not finite.
  void setContentOffset(platform::Point offset) override;
  void setContentOffset(platform::Point offset, bool animated) override;
  /// Corrected first; when the correction changed the width by a factor k,
  /// the zoom scale is multiplied by k so that the two stay in step.
  void setContentSize(platform::Size size) override;

  /// Whether the last animated setContentOffset set an animation going (a
  /// corrected offset equal to the current one starts none, and so ends none).
  bool didStartOffsetAnimation() const { return didStartOffsetAnimation_; }

 private:
  std::weak_ptr<KMMapScrollViewDelegate> mapScrollViewDelegate_;
  bool didStartOffsetAnimation_ = false;
};
