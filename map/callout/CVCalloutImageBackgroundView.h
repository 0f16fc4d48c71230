#pragma once
// The older bubble put together from the built-in images: rounded caps at
// both ends, a piece carrying the arrow (on top or below) where the arrow
// point is, and stretched body between them. Any of the images may be
// replaced; until then each is the built-in one made stretchable.

#include <memory>

#include "map/callout/CVCalloutBackgroundView.h"
#include "platform/ui/views/ImageView.h"

class CVCalloutImageBackgroundView : public CVCalloutBackgroundView {
 public:
  explicit CVCalloutImageBackgroundView(const platform::Rect& frame = {});

  void setArrowPoint(platform::Point point) override;
  void layoutSubviews() override;

  platform::ImagePtr leftCapImage();
  void setLeftCapImage(platform::ImagePtr image);
  platform::ImagePtr rightCapImage();
  void setRightCapImage(platform::ImagePtr image);
  platform::ImagePtr topAnchorImage();
  void setTopAnchorImage(platform::ImagePtr image);
  platform::ImagePtr bottomAnchorImage();
  void setBottomAnchorImage(platform::ImagePtr image);
  platform::ImagePtr backgroundImage();
  void setBackgroundImage(platform::ImagePtr image);

  const std::shared_ptr<platform::ImageView>& leftCap() const { return leftCap_; }
  const std::shared_ptr<platform::ImageView>& rightCap() const { return rightCap_; }
  const std::shared_ptr<platform::ImageView>& topAnchor() const { return topAnchor_; }
  const std::shared_ptr<platform::ImageView>& bottomAnchor() const { return bottomAnchor_; }
  const std::shared_ptr<platform::ImageView>& leftBackground() const { return leftBackground_; }
  const std::shared_ptr<platform::ImageView>& rightBackground() const { return rightBackground_; }

 private:
  void assemble();

  std::shared_ptr<platform::ImageView> leftCap_, rightCap_, topAnchor_, bottomAnchor_, leftBackground_,
      rightBackground_;
  platform::ImagePtr leftCapImage_, rightCapImage_, topAnchorImage_, bottomAnchorImage_, backgroundImage_;
};
