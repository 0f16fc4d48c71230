/*
 * Hands the image to the view's layer as its contents, and takes the view's natural size from it.
 */
#include "platform/ui/views/ImageView.h"

namespace platform {

ClassInfo& ImageView::staticClassInfo() {
  static ClassInfo info("ImageView", &View::staticClassInfo());
  return info;
}

ImageView::ImageView(const ImagePtr& image) : ImageView(image ? Rect(Point{}, image->size()) : Rect(), image) {}

ImageView::ImageView(const Rect& frame, const ImagePtr& image) : View(frame) {
  setUserInteractionEnabled(false);
  setOpaque(false);
  setImage(image);
}

void ImageView::setImage(ImagePtr image) {
  image_ = std::move(image);
  // A null image clears the contents and leaves the layer's scale as it was.
  layer()->setContents(image_);
  if (image_) layer()->setContentsScale(image_->scale());
}

Size ImageView::sizeThatFits(Size) const { return image_ ? image_->size() : Size{}; }

}  // namespace platform
