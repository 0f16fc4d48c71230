#pragma once
// The older, glossy bubble drawn with paths: a dark translucent rounded body
// with a drop shadow, a light inner edge, a thin outline and a gloss over
// its upper half; a 27-point arrow, 13 deep, at its top or bottom edge
// (at the top when the arrow point lies in the upper half), kept at least
// 24 points from the body's ends. The bubble leaves the lowest 10 points of
// the bounds to its shadow.

#include "map/callout/CVCalloutBackgroundView.h"
#include "platform/graphics/Path.h"

class CVCalloutDrawnBackgroundView : public CVCalloutBackgroundView {
 public:
  static constexpr double kArrowWidth = 27;
  static constexpr double kArrowHeight = 13;
  static constexpr double kArrowEndDistance = 24;
  static constexpr double kShadowDepth = 10;

  explicit CVCalloutDrawnBackgroundView(const platform::Rect& frame = {});

  void setArrowPoint(platform::Point point) override;
  void drawRect(const platform::Rect& rect) override;

  /// The outline of body and arrow in the bounds.
  platform::Path bubblePath() const;
  /// Where the arrow's base starts on the left.
  double arrowLeft() const;
  /// The body without its arrow.
  platform::Rect bodyRect() const;
  bool arrowOnTop() const;
};
