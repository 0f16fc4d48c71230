#pragma once
// A layer that fills and strokes a path, in its own coordinates, drawn as
// vectors whenever the tree is rendered: never through a bitmap of its
// bounds, so a shape may be far larger than the screen (a circle 10^5 points
// wide costs what its visible part costs). The path may reach outside the
// bounds; it is clipped only by masksToBounds.
//
// The path, colours, line width, miter limit, dash phase and stroke start and
// end animate (a path between paths of the same elements). The fill may be a
// pattern colour (Color::withPatternImage), tiled from the layer's origin.

#include <optional>
#include <vector>

#include "platform/graphics/Path.h"
#include "platform/layers/Layer.h"

namespace platform {

class ShapeLayer : public Layer {
  PLATFORM_OBJECT(ShapeLayer)
  PLATFORM_LAYER(ShapeLayer)
 public:
  ShapeLayer() = default;

  const Path& path() const { return path_; }
  void setPath(Path path);
  /// Opaque black by default; none: no fill.
  const std::optional<Color>& fillColor() const { return fillColor_; }
  void setFillColor(std::optional<Color> color);
  FillRule fillRule() const { return fillRule_; }
  void setFillRule(FillRule rule);
  /// None by default: no stroke.
  const std::optional<Color>& strokeColor() const { return strokeColor_; }
  void setStrokeColor(std::optional<Color> color);
  /// 1 by default; 0 draws no stroke.
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double width);
  double miterLimit() const { return miterLimit_; }
  void setMiterLimit(double limit);
  LineCap lineCap() const { return lineCap_; }
  void setLineCap(LineCap cap);
  LineJoin lineJoin() const { return lineJoin_; }
  void setLineJoin(LineJoin join);
  double lineDashPhase() const { return lineDashPhase_; }
  void setLineDashPhase(double phase);
  /// Dash and gap lengths; empty for a solid line.
  const std::vector<double>& lineDashPattern() const { return lineDashPattern_; }
  void setLineDashPattern(std::vector<double> pattern);
  /// The part of the path's length that is stroked (0-1, start ≤ end).
  double strokeStart() const { return strokeStart_; }
  void setStrokeStart(double start);
  double strokeEnd() const { return strokeEnd_; }
  void setStrokeEnd(double end);

  /// Nothing to display: the shape is drawn at composition.
  void display() override {}
  ActionPtr defaultActionForKey(const std::string& key) const override;
  AnimationValue animatableValue(std::string_view keyPath) const override;
  bool setAnimatableValue(std::string_view keyPath, const AnimationValue& value) override;

 protected:
  void drawComposited(GraphicsContext& context, Layer& model, const RenderOptions& options) const override;
  bool drawsComposited() const override { return true; }
  Rect drawingExtent() const override;

 private:
  StrokeStyle strokeStyle() const;

  Path path_;
  std::optional<Color> fillColor_ = Color::black();
  FillRule fillRule_ = FillRule::NonZero;
  std::optional<Color> strokeColor_;
  double lineWidth_ = 1;
  double miterLimit_ = 10;
  LineCap lineCap_ = LineCap::Butt;
  LineJoin lineJoin_ = LineJoin::Miter;
  double lineDashPhase_ = 0;
  std::vector<double> lineDashPattern_;
  double strokeStart_ = 0;
  double strokeEnd_ = 1;
};

}  // namespace platform
