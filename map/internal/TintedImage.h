#pragma once
// The map view's tinted pictures: a mask drawn into an image and then filled
// with the tint where it is opaque (source-in), so the mask's shape shows in
// the tint colour.

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/Screen.h"

namespace map_detail {

/// An image of `size` at the main screen's scale holding the mask drawn in
/// `rect`, in the tint (a clear image without a mask).
inline platform::ImagePtr tintedMask(const platform::ImagePtr& mask, platform::Size size, const platform::Rect& rect,
                                     const platform::Color& tint) {
  return platform::GraphicsContext::imageWithDrawing(size, false, platform::Screen::mainScreen().scale(),
                                                     [&](platform::GraphicsContext& c) {
                                                       if (mask) c.drawImage(*mask, rect);
                                                       c.setBlendMode(platform::BlendMode::SourceIn);
                                                       c.setFillColor(tint);
                                                       c.fillRect({0, 0, size.width, size.height});
                                                     });
}

}  // namespace map_detail
