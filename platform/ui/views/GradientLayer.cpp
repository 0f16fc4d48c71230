/*
 * Fills a layer's bounds with a linear gradient built afresh from the stored colours, locations
 * and unit points at each draw. The setters store a value and then call didChange(); one given a
 * number that is not finite calls refuse() and keeps the old value.
 */
#include "platform/ui/views/GradientLayer.h"

#include <algorithm>
#include <cmath>

namespace platform {

ClassInfo& GradientLayer::staticClassInfo() {
  static ClassInfo info("GradientLayer", &Layer::staticClassInfo());
  return info;
}

void GradientLayer::setColors(std::vector<Color> colors) {
  colors_ = std::move(colors);
  didChange();
}

void GradientLayer::setLocations(std::vector<double> locations) {
  for (double l : locations)
    if (!std::isfinite(l)) {
      refuse("gradient locations that are not finite");
      return;
    }
  locations_ = std::move(locations);
  didChange();
}

void GradientLayer::setStartPoint(Point point) {
  if (!point.isFinite()) {
    refuse("a gradient start that is not finite");
    return;
  }
  startPoint_ = point;
  didChange();
}

void GradientLayer::setEndPoint(Point point) {
  if (!point.isFinite()) {
    refuse("a gradient end that is not finite");
    return;
  }
  endPoint_ = point;
  didChange();
}

void GradientLayer::drawComposited(GraphicsContext& context, Layer&, const RenderOptions&) const {
  const Rect b = bounds();
  if (colors_.empty() || b.isEmpty()) return;
  Gradient gradient;
  gradient.colors = colors_;
  // A lone colour is doubled, giving the gradient two equal ends and so a flat fill.
  if (colors_.size() == 1) gradient.colors.push_back(colors_.front());
  // The size check uses colors_, not the doubled list, so one colour with one location still
  // ignores the location. Sorting works on the copy; locations() keeps the caller's order.
  if (locations_.size() == colors_.size() && colors_.size() > 1) {
    gradient.locations = locations_;
    std::sort(gradient.locations.begin(), gradient.locations.end());
  }
  auto at = [&](Point unit) { return Point{b.minX() + unit.x * b.width(), b.minY() + unit.y * b.height()}; };
  context.saveGState();
  context.clipToRect(b);
  context.drawLinearGradient(gradient, at(startPoint_), at(endPoint_), true);
  context.restoreGState();
}

}  // namespace platform
