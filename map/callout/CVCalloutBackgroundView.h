#pragma once
// The bubble behind a callout: where its arrow must point (in the
// background's own coordinates), whether it is highlighted, and the layer
// that masks the callout's content (none here).
//
// CVCalloutMaskedBackgroundView is the flat look: a white rounded body
// (alpha 0.96, corner radius 8, a faint shadow and a thin border) with a
// 39 x 13 arrow (the built-in arrow image, tinted) at its top or bottom
// edge, greyed while highlighted.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/graphics/Image.h"
#include "platform/layers/Layer.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/View.h"

class CVCalloutBackgroundView : public platform::View {
 public:
  explicit CVCalloutBackgroundView(const platform::Rect& frame = {});

  platform::Point arrowPoint() const { return arrowPoint_; }
  virtual void setArrowPoint(platform::Point point);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
  virtual platform::LayerPtr contentMask() { return nullptr; }

  /// Standard Base64 with every character outside the alphabet (line
  /// breaks included) skipped; none when nothing decodes.
  static std::optional<platform::Data> dataWithBase64EncodedString(std::string_view text);
  /// The built-in image of that name (its "$2x" form on a screen of scale
  /// 2) at the screen's scale; null, and a log line, for an unknown name.
  static platform::ImagePtr embeddedImageNamed(std::string_view name);

 private:
  platform::Point arrowPoint_;
  bool highlighted_ = false;
};

class CVCalloutMaskedBackgroundView : public CVCalloutBackgroundView {
 public:
  explicit CVCalloutMaskedBackgroundView(const platform::Rect& frame = {});

  static constexpr double kArrowWidth = 39;
  static constexpr double kArrowHeight = 13;

  void setArrowPoint(platform::Point point) override;
  void setHighlighted(bool highlighted) override;
  void layoutSubviews() override;
  /// A layer over the background's frame showing the background as drawn
  /// now, so content masked with it shows only where the bubble is.
  platform::LayerPtr contentMask() override;
  /// An image of the given one's size at the screen's scale, its shape
  /// filled with the colour.
  static platform::ImagePtr image(const platform::ImagePtr& image, const platform::Color& color);

  const platform::ViewPtr& containerView() const { return containerView_; }
  const platform::ViewPtr& containerBorderView() const { return containerBorderView_; }
  const platform::ViewPtr& arrowView() const { return arrowView_; }
  const std::shared_ptr<platform::ImageView>& arrowImageView() const { return arrowImageView_; }
  const std::shared_ptr<platform::ImageView>& arrowHighlightedImageView() const { return arrowHighlightedImageView_; }

 private:
  void assemble();

  platform::ViewPtr containerView_;
  platform::ViewPtr containerBorderView_;
  platform::ViewPtr arrowView_;
  std::shared_ptr<platform::ImageView> arrowImageView_;
  std::shared_ptr<platform::ImageView> arrowHighlightedImageView_;
  std::shared_ptr<platform::ImageView> arrowBorderView_;
  // The last mask drawn, kept while the background draws the same.
  struct KeptMask {
    platform::ImagePtr image;
    uint64_t stamp = 0;
    double scale = 0;
  } keptMask_;
};
