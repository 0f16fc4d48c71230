#pragma once
// Internal to platform_graphics: PNG and JPEG decoding into the image pixel
// layout (premultiplied BGRA, or BGRX with X = 255 for opaque pictures), and
// PNG encoding from it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/core/Value.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PixelStore.h"

namespace platform::graphics_internal {

struct DecodedPixels {
  PixelBuffer pixels;  // empty on failure
  int width = 0;
  int height = 0;
  size_t stride = 0;
  bool opaque = false;
  bool tooLarge = false;
  std::string message;  // why it failed
};

DecodedPixels decodePNG(std::span<const uint8_t> data);
DecodedPixels decodeJPEG(std::span<const uint8_t> data);
/// Straight-alpha RGBA (RGB when opaque) PNG of the pixels.
Data encodePNG(const uint8_t* pixels, int width, int height, size_t stride, bool opaque);

/// An image over the pixels (every alpha 255 when opaquePixels), keeping the
/// bytes it was decoded from.
ImagePtr makeImage(PixelBuffer bytes, int w, int h, size_t stride, double scale, bool opaque, bool opaquePixels = false,
                   Image::Format format = Image::Format::None, Data original = {});

}  // namespace platform::graphics_internal
