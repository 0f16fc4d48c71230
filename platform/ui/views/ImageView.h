#pragma once
// An image view: shows an image as its layer's contents, placed by the
// content mode (stretched to the bounds by default). It takes no touches by
// default.

#include "platform/graphics/Image.h"
#include "platform/ui/views/View.h"

namespace platform {

class ImageView : public View {
  PLATFORM_OBJECT(ImageView)

 public:
  /// A view of the image's size (in points) at the origin.
  explicit ImageView(const ImagePtr& image = nullptr);
  ImageView(const Rect& frame, const ImagePtr& image);

  const ImagePtr& image() const { return image_; }
  void setImage(ImagePtr image);

  /// The image's size.
  Size sizeThatFits(Size size) const override;

 protected:
  bool displaysWithDrawRect() const override { return false; }

 private:
  ImagePtr image_;
};

}  // namespace platform
