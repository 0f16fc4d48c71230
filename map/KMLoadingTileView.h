#pragma once
// The background a map view shows behind its tiles when it was given no
// background of its own: a repeating "loading" pattern that moves with the
// map, so that places whose tiles have not arrived yet do not look empty.
//
// It scrolls only by program: the map view shifts its content offset by
// every change of the map's own offset. The patterned content is three times
// the view's size and the offset is kept in its middle third (an offset
// leaving the band [w, 2w] × [h, 2h] jumps back into it), so the pattern
// never runs out. While a pinch is under way the pattern is not drawn.

#include <memory>

#include "platform/ui/views/ScrollView.h"

class KMLoadingTileView : public platform::ScrollView {
  PLATFORM_OBJECT(KMLoadingTileView)

 public:
  /// A loading view of the frame, its pattern showing (a view takes
  /// subviews only once a shared_ptr holds it, hence the creation function).
  static std::shared_ptr<KMLoadingTileView> create(const platform::Rect& frame);
  struct Passkey;
  KMLoadingTileView(const Passkey&, const platform::Rect& frame);

  bool mapZooming() const { return mapZooming_; }
  /// Yes: the pattern goes. No: the pattern comes back, the content becomes
  /// three times the current size and the offset its middle, (w, h).
  void setMapZooming(bool zooming);

  using platform::ScrollView::setContentOffset;
  /// Keeps the offset in the middle third of the content.
  void setContentOffset(platform::Point offset) override;

  /// The patterned view.
  const platform::ViewPtr& contentView() const { return contentView_; }

 private:
  platform::ViewPtr contentView_;
  bool mapZooming_ = false;
};
