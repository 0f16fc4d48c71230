#pragma once
// Stacking tile images (not part of the map engine's interface): layers
// added bottom first, each drawn over what lies below it at (0, 0), into one
// bitmap of the lowest image's size at scale 1. The bitmap is made when the
// second layer comes, and every later layer is drawn into that same bitmap:
// a layer's picture need not live once it has been added.

#include <memory>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"

namespace map_detail {

class ImageStack {
 public:
  /// Draws the layer over those added before. False when the bitmap could
  /// not be made: the layer is left out (the stack is what came before it).
  bool add(const platform::ImagePtr& layer) {
    if (!layer) return true;
    if (!bottom_ && !bitmap_) {
      bottom_ = layer;
      return true;
    }
    if (!bitmap_) {
      bitmap_ = platform::GraphicsContext::createBitmap(bottom_->size(), 1, false);
      if (!bitmap_) return false;
      bitmap_->drawImage(*bottom_, {{0, 0}, bottom_->size()});
      bottom_ = nullptr;
    }
    bitmap_->drawImage(*layer, {{0, 0}, layer->size()});
    return true;
  }

  /// The stacked image: a single layer as it is, null when none was added.
  platform::ImagePtr take() {
    if (bitmap_) return platform::GraphicsContext::takeImage(std::move(bitmap_));
    return std::move(bottom_);
  }

 private:
  platform::ImagePtr bottom_;
  std::shared_ptr<platform::GraphicsContext> bitmap_;
};

}  // namespace map_detail
