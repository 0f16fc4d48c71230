#pragma once
// The callout in the older system look: a dark glossy bubble (the drawn
// background) 70 points tall with white, shadowed texts, its accessories
// and texts placed straight on the callout. It neither highlights nor
// reports taps on the bubble, and taps on the bubble's empty parts pass
// through to what lies below.

#include <memory>

#include "map/callout/CVCalloutView.h"

class CVClassicCalloutView : public CVCalloutView {
 public:
  static constexpr double kTitleHeight = 22;
  static constexpr double kSubtitleHeight = 16;
  static constexpr double kInnerMargin = 17;
  static constexpr double kAccessoryInset = 14;
  static constexpr double kAccessoryGap = 6;
  static constexpr double kHeight = 70;
  static constexpr double kMinimumWidth = 75;
  /// The width of a callout that has less than its minimum to show in.
  static constexpr double kCrampedWidth = 153;
  static constexpr double kArrowEndDistance = 39;
  /// How far the bubble's frame reaches below the anchor (its shadow).
  static constexpr double kShadowDepth = 10;

  explicit CVClassicCalloutView(const platform::Rect& frame = {});

  std::shared_ptr<CVCalloutBackgroundView> defaultBackgroundView() const override;
  void rebuildSubviews() override;
  double innerContentMarginLeft() const override;
  double innerContentMarginRight() const override;
  double calloutHeight() const override;
  platform::Size sizeThatFits(platform::Size size) const override;
  platform::AnimationPtr animationWithType(long type, bool presenting) const override;
  /// Only on the accessories, the content view or the texts.
  bool pointInside(platform::Point point, const platform::Event* event) const override;
  void layoutSubviews() override;

  /// Centres a view shorter than `height` in it (rounded down); 0 for a taller one.
  static double centeredPositionOfView(const platform::View& view, double height);
  /// Centres a view on another's height (rounded).
  static double centeredPositionOfView(const platform::View& view, const platform::View& relativeTo);

 protected:
  Look look() const override;
  std::shared_ptr<platform::Label> makeTitleLabel() const override;
  std::shared_ptr<platform::Label> makeSubtitleLabel() const override;
  double accessoriesOnlyWidth() const override;

 private:
  bool showsSubtitle() const;
};
