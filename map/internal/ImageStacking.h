#pragma once
// Stacking tile images (not part of the map engine's interface): the layer
// drawn over the image below it, both at (0, 0), in a bitmap of the lower
// image's size at scale 1. Null when the bitmap cannot be made.

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"

namespace map_detail {

inline platform::ImagePtr drawOver(const platform::ImagePtr& below, const platform::ImagePtr& layer) {
  return platform::GraphicsContext::imageWithDrawing(below->size(), false, 1, [&](platform::GraphicsContext&) {
    below->drawAtPoint({0, 0});
    layer->drawAtPoint({0, 0});
  });
}

}  // namespace map_detail
