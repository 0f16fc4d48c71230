#pragma once
// A layer that fills its bounds with a linear gradient between colours, from
// its start point to its end point (unit coordinates of the bounds: from the
// top centre to the bottom centre by default).
//
//   auto shade = std::make_shared<GradientLayer>();
//   shade->setFrame(view->bounds());
//   shade->setColors({Color::clear(), Color::black()});
//   view->layer()->insertSublayer(shade, 0);

#include <vector>

#include "platform/layers/Layer.h"

namespace platform {

class GradientLayer : public Layer {
  PLATFORM_OBJECT(GradientLayer)
  PLATFORM_LAYER(GradientLayer)
 public:
  GradientLayer() = default;

  const std::vector<Color>& colors() const { return colors_; }
  void setColors(std::vector<Color> colors);
  /// 0-1 for each colour, ascending; empty: spread evenly. A list of another
  /// length than the colours' is ignored (spread evenly).
  const std::vector<double>& locations() const { return locations_; }
  void setLocations(std::vector<double> locations);
  Point startPoint() const { return startPoint_; }
  void setStartPoint(Point point);
  Point endPoint() const { return endPoint_; }
  void setEndPoint(Point point);

 protected:
  void drawComposited(GraphicsContext& context, Layer& model, const RenderOptions& options) const override;
  bool drawsComposited() const override { return !colors_.empty(); }

 private:
  std::vector<Color> colors_;
  std::vector<double> locations_;
  Point startPoint_{0.5, 0};
  Point endPoint_{0.5, 1};
};

}  // namespace platform
