#include "platform/layers/ScrollLayer.h"

namespace platform {

ClassInfo& ScrollLayer::staticClassInfo() {
  static ClassInfo info("ScrollLayer", &Layer::staticClassInfo());
  return info;
}

ScrollLayer::ScrollLayer() { setMasksToBounds(true); }

void ScrollLayer::scrollToPoint(Point point) {
  if (!point.isFinite()) {
    refuse("a scroll point that is not finite");
    return;
  }
  Rect b = bounds();
  if (scrollMode_ == ScrollMode::Both || scrollMode_ == ScrollMode::Horizontally) b.origin.x = point.x;
  if (scrollMode_ == ScrollMode::Both || scrollMode_ == ScrollMode::Vertically) b.origin.y = point.y;
  setBounds(b);
}

void ScrollLayer::scrollToRect(const Rect& rect) {
  if (!rect.isFinite() || rect.isNull()) {
    refuse("a scroll rectangle that is not finite");
    return;
  }
  Rect r = rect.standardized(), b = bounds().standardized();
  Point to = b.origin;
  if (r.maxX() > b.maxX()) to.x = r.maxX() - b.width();
  if (r.minX() < to.x) to.x = r.minX();
  if (r.maxY() > b.maxY()) to.y = r.maxY() - b.height();
  if (r.minY() < to.y) to.y = r.minY();
  scrollToPoint(to);
}

}  // namespace platform
