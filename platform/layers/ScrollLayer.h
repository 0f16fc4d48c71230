#pragma once
// A layer that shows a part of its sublayers and scrolls over them by moving
// its bounds' origin. It masks to its bounds unless told otherwise.

#include "platform/layers/Layer.h"

namespace platform {

class ScrollLayer : public Layer {
  PLATFORM_OBJECT(ScrollLayer)
  PLATFORM_LAYER(ScrollLayer)
 public:
  /// The directions scrolling may move.
  enum class ScrollMode { None, Vertically, Horizontally, Both };

  ScrollLayer();

  /// Puts the point at the top left of the bounds (along the directions the
  /// scroll mode allows).
  void scrollToPoint(Point point);
  /// Scrolls as little as shows the rectangle (its top left part when it is
  /// larger than the bounds).
  void scrollToRect(const Rect& rect);

  ScrollMode scrollMode() const { return scrollMode_; }
  void setScrollMode(ScrollMode mode) { scrollMode_ = mode; }

 private:
  ScrollMode scrollMode_ = ScrollMode::Both;
};

}  // namespace platform
