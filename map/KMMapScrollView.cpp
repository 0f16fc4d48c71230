/*
 * Lets the delegate change each offset or size in place before the platform scroll view takes it.
 * Without a delegate, values pass on uncorrected.
 */
#include "map/KMMapScrollView.h"

#include <cmath>

using platform::Point;
using platform::Size;

platform::ClassInfo& KMMapScrollView::staticClassInfo() {
  static platform::ClassInfo info("KMMapScrollView", &platform::ScrollView::staticClassInfo());
  return info;
}

KMMapScrollView::KMMapScrollView(const platform::Rect& frame) : platform::ScrollView(frame) {}

void KMMapScrollView::setContentOffset(Point offset) {
  if (auto d = mapScrollViewDelegate()) d->scrollViewCorrectedContentOffset(*this, offset);
  // Checked after the correction, so a non-finite result from the delegate is dropped too.
  if (!std::isfinite(offset.x) || !std::isfinite(offset.y)) return;
  platform::ScrollView::setContentOffset(offset);
}

void KMMapScrollView::setContentOffset(Point offset, bool animated) {
  // Cleared first, so that an unanimated or dropped move does not leave an earlier animation's
  // answer behind.
  didStartOffsetAnimation_ = false;
  if (!animated) {
    setContentOffset(offset);
    return;
  }
  if (auto d = mapScrollViewDelegate()) d->scrollViewCorrectedContentOffset(*this, offset);
  if (!std::isfinite(offset.x) || !std::isfinite(offset.y)) return;
  didStartOffsetAnimation_ = offset != contentOffset();
  platform::ScrollView::setContentOffset(offset, true);
}

void KMMapScrollView::setContentSize(Size size) {
  const Size proposed = size;
  if (auto d = mapScrollViewDelegate()) d->scrollViewCorrectedContentSize(*this, size);
  if (!size.isFinite()) return;
  platform::ScrollView::setContentSize(size);
  // A proposed width of 512 corrected to 1024 gives k = 2 and doubles the zoom scale. The
  // tolerance keeps mere rounding from changing the zoom.
  if (proposed.width > 0 && size.width != proposed.width) {
    const double k = size.width / proposed.width;
    if (std::isfinite(k) && k > 0 && std::fabs(k - 1) > 1e-9) setZoomScale(zoomScale() * k);
  }
}
