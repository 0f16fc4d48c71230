#pragma once
// Shared by the views' sources: the layer delegate that ties a layer to its
// view, the animation of view property changes, and the constraint solver.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/layers/Layer.h"
#include "platform/ui/views/View.h"

namespace platform::views_internal {

/// The delegate of a view's layer: lays out, draws and keeps layer changes
/// from animating by themselves. Owned by the view; the layer holds it weakly.
class ViewLayerDelegate final : public LayerDelegate {
 public:
  explicit ViewLayerDelegate(View* view) : view_(view) {}
  /// The view, while it lives.
  ViewPtr view() const;
  void detach() { view_ = nullptr; }

  bool displayLayer(Layer& layer) override;
  void drawLayer(Layer& layer, GraphicsContext& context) override;
  void layoutSublayersOfLayer(Layer& layer) override;
  std::optional<ActionPtr> actionForLayer(Layer& layer, const std::string& key) override;

 private:
  View* view_;
};

struct ViewAccess {
  static void setController(View& view, const std::shared_ptr<ViewController>& controller);
  static std::shared_ptr<ViewController> controller(const View& view) { return view.controller_.lock(); }

  /// The tint colour (before dimming) and the mode in force at a view.
  struct Tint {
    Color color;
    TintAdjustmentMode mode;
  };
  /// Found in one walk up from the view.
  static Tint tintInForce(const View& view);
  /// A walk up for the tint in force: what it found so far.
  struct TintSearch {
    Tint in;
    bool colorFound;
    bool modeFound;
    bool done() const { return colorFound && modeFound; }
  };
  /// Takes the view's own colour and mode where none nearer was found.
  static void lookAtTint(const View& view, TintSearch& search);
  /// Shows `inForce` at the view and passes it down its subtree, telling
  /// each view whose tint or mode changed.
  static void showTint(View& view, const Tint& inForce);
};

/// Applies a change of the layer's animatable properties under `keys`:
/// inside an animation block, each property that changed gets an animation
/// from its earlier value (ViewAnimation.cpp).
void animateChange(Layer& layer, std::initializer_list<const char*> keys, const std::function<void()>& apply);

/// Places the views that the view's constraints name (LayoutConstraint.cpp).
void applyConstraints(View& view);

}  // namespace platform::views_internal
