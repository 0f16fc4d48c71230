/*
 * Turns encoded bytes, copied pixel rows or a drawn-on cairo surface into immutable images, and
 * derives cropped, stretchable and tinted ones from them. The pixel memory goes into a shared
 * storage object, while the image carries a pointer into it, dimensions and flags. Crops and
 * stretchable copies reuse that storage with changed parts, so they copy no pixels; tinting draws
 * a new bitmap. Alpha bytes are put right before the image object exists, because afterwards
 * threads may read the same pixels without a lock.
 */
#include "platform/graphics/Image.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/files/FileManager.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/internal/Cairo.h"
#include "platform/graphics/internal/Codecs.h"

namespace platform {

// opaqueAlpha loads a pixel as one 32-bit number and masks the top byte as alpha; that byte is the
// fourth in memory only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "pixels are laid out for a little-endian machine");

// Owner of the memory that Parts::pixels points into: either member may hold it, depending on
// which factory made the image. Crops and stretchable copies share it, so the pixels live until
// the last of them goes.
struct Image::Storage {
  PixelBuffer bytes;
  graphics_internal::SurfacePtr surface;  // or a bitmap context's pixels, taken over
};

namespace {

// Relaxed order is enough for the increments, since the numbers need only differ and order no
// other memory. The first image gets 1, so 0 is never handed out until the counter wraps.
std::atomic<uint64_t> lastSerialNumber{0};

}  // namespace

Image::Image(Parts parts)
    : parts_(std::move(parts)), serialNumber_(lastSerialNumber.fetch_add(1, std::memory_order_relaxed) + 1) {
  // Written as a negated test so that NaN fails it too. size() divides by the scale, so zero,
  // negative and infinite values also become 1 here, whichever factory passed them.
  if (!(parts_.scale > 0 && std::isfinite(parts_.scale))) parts_.scale = 1;
}

namespace graphics_internal {

namespace {

// The pixels' alpha: set to 255 where they are opaque (whose alpha byte a
// bitmap leaves undefined), else answers whether every alpha is 255.
bool opaqueAlpha(uint8_t* pixels, int w, int h, size_t stride, bool opaque) {
  uint32_t all = 0xFF000000u;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pixels + y * stride;
    if (opaque) {
      for (int x = 0; x < w; ++x) row[4 * x + 3] = 255;
      continue;
    }
    // ANDing whole pixels leaves the top byte at 0xFF only if every alpha in the row is 255:
    // alphas 255 and 254 give 0xFE. The test after each row ends the scan at the first row with a
    // translucent pixel.
    uint32_t bits = 0xFF000000u;
    for (int x = 0; x < w; ++x) {
      uint32_t pixel;
      std::memcpy(&pixel, row + 4 * static_cast<size_t>(x), 4);
      bits &= pixel;
    }
    all = bits & 0xFF000000u;
    if (all != 0xFF000000u) return false;
  }
  return true;
}

}  // namespace

ImagePtr makeImage(PixelBuffer bytes, int w, int h, size_t stride, double scale, bool opaque, bool opaquePixels,
                   Image::Format format, Data original) {
  auto storage = std::make_shared<Image::Storage>();
  storage->bytes = std::move(bytes);
  // Read after the buffer has moved into the storage and before the storage pointer itself is
  // moved away below.
  const uint8_t* p = storage->bytes.data();
  return std::make_shared<const Image>(Image::Parts{.storage = std::move(storage),
                                                    .pixels = p,
                                                    .pixelWidth = w,
                                                    .pixelHeight = h,
                                                    .bytesPerRow = stride,
                                                    .scale = scale,
                                                    .opaque = opaque,
                                                    .opaquePixels = opaquePixels,
                                                    .originalFormat = format,
                                                    .originalData = std::move(original),
                                                    .capInsets = std::nullopt});
}

ImagePtr imageOverSurface(SurfacePtr surface, double scale, bool opaque) {
  // Cairo may still hold pending drawing; it must be flushed before the memory is read directly.
  cairo_surface_flush(surface.get());
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  const int w = cairo_image_surface_get_width(surface.get()), h = cairo_image_surface_get_height(surface.get());
  const auto stride = static_cast<size_t>(cairo_image_surface_get_stride(surface.get()));
  if (!data || !acceptablePixelSize(w, h)) return nullptr;
  // This may write alpha bytes into the surface's own memory, so nobody else may be drawing on or
  // reading that surface by now.
  const bool all = opaqueAlpha(data, w, h, stride, opaque);
  auto storage = std::make_shared<Image::Storage>();
  storage->surface = std::move(surface);
  return std::make_shared<const Image>(Image::Parts{.storage = std::move(storage),
                                                    .pixels = data,
                                                    .pixelWidth = w,
                                                    .pixelHeight = h,
                                                    .bytesPerRow = stride,
                                                    .scale = scale,
                                                    .opaque = opaque,
                                                    .opaquePixels = !opaque && all,
                                                    .originalFormat = Image::Format::None,
                                                    .originalData = Data(),
                                                    .capInsets = std::nullopt});
}

bool drawsOpaque(const Image& image) { return image.hasOnlyOpaquePixels(); }

// The surface borrows the image's pixels without copying them, so the image must outlive it. The
// const_cast only satisfies cairo's signature: the surface may serve as a source, never as a
// target, as other images may share the memory. RGB24 makes cairo ignore the alpha byte and treat
// the picture as opaque.
SurfacePtr surfaceForImage(const Image& image) {
  return SurfacePtr(cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(image.pixels()), drawsOpaque(image) ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32,
      image.pixelWidth(), image.pixelHeight(), static_cast<int>(image.bytesPerRow())));
}

}  // namespace graphics_internal

namespace {

ErrorPtr imageError(long code, std::string description) {
  return Error::make(std::string(Image::kErrorDomain), code, std::move(description));
}

bool startsWith(const Data& d, std::string_view prefix) {
  return d.size() >= prefix.size() && std::memcmp(d.bytes(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

ImagePtr Image::imageWithData(const Data& data, double scale, ErrorPtr* error) {
  using namespace graphics_internal;
  DecodedPixels decoded;
  Format format;
  if (startsWith(data, std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    format = Format::PNG;
    decoded = decodePNG(data.span());
  } else if (startsWith(data, "\xFF\xD8\xFF")) {
    format = Format::JPEG;
    decoded = decodeJPEG(data.span());
  } else {
    if (error) *error = imageError(kErrorUnknownFormat, "The data is neither a PNG nor a JPEG image.");
    return nullptr;
  }
  // A decoder reports failure by leaving the pixels null; its tooLarge flag then picks the error
  // code.
  if (!decoded.pixels) {
    if (error) *error = imageError(decoded.tooLarge ? kErrorTooLarge : kErrorCorrupt, decoded.message);
    return nullptr;
  }
  // No alpha scan happens on this path, so a PNG with an alpha channel counts as translucent even
  // if every alpha is 255.
  return makeImage(std::move(decoded.pixels), decoded.width, decoded.height, decoded.stride, scale, decoded.opaque,
                   false, format, data);
}

double Image::scaleFromFileName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (stem.size() >= 3 && stem[stem.size() - 3] == '@' && stem.back() == 'x') {
    char digit = stem[stem.size() - 2];
    if (digit >= '2' && digit <= '9') return digit - '0';
  }
  return 1;
}

ImagePtr Image::imageWithContentsOfFile(const std::string& path, ErrorPtr* error) {
  std::optional<Data> data = FileManager::contentsOfFile(path, error);
  if (!data) return nullptr;
  return imageWithData(*data, scaleFromFileName(path), error);
}

ImagePtr Image::imageWithPixels(const uint8_t* pixels, int w, int h, size_t bytesPerRow, double scale, bool opaque) {
  if (!pixels || !graphics_internal::acceptablePixelSize(w, h) || bytesPerRow < static_cast<size_t>(w) * 4)
    return nullptr;
  // The copy has tightly packed rows. Three pixels in 16-byte source rows become 12-byte rows,
  // copied one by one to drop the padding.
  size_t stride = static_cast<size_t>(w) * 4;
  // Every byte is written below: no need to clear the buffer first.
  PixelBuffer bytes = PixelBuffer::make(stride * h, false);
  if (!bytes) return nullptr;
  if (stride == bytesPerRow) {
    std::memcpy(bytes.data(), pixels, stride * h);
  } else {
    for (int y = 0; y < h; ++y) std::memcpy(bytes.data() + y * stride, pixels + y * bytesPerRow, stride);
  }
  const bool all = graphics_internal::opaqueAlpha(bytes.data(), w, h, stride, opaque);
  return graphics_internal::makeImage(std::move(bytes), w, h, stride, scale, opaque, !opaque && all);
}

Image::Pixel Image::pixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= parts_.pixelWidth || y >= parts_.pixelHeight) return {};
  const uint8_t* p = parts_.pixels + y * parts_.bytesPerRow + 4 * static_cast<size_t>(x);
  // Memory order is blue, green, red, alpha, hence the reversed indices.
  return {p[2], p[1], p[0], parts_.opaque ? uint8_t(255) : p[3]};
}

Data Image::PNGRepresentation() const {
  // Stretchable copies keep the original bytes and still answer them; crops reset the format to
  // None, or they would return the whole picture here.
  if (parts_.originalFormat == Format::PNG) return parts_.originalData;
  return graphics_internal::encodePNG(parts_.pixels, parts_.pixelWidth, parts_.pixelHeight, parts_.bytesPerRow,
                                      parts_.opaque);
}

ImagePtr Image::imageByCropping(const Rect& pixelRect) const {
  // Checked before the conversions to int below, which are undefined for NaN or infinity; the
  // intersection then bounds the values by the image's size.
  if (!pixelRect.isFinite()) return nullptr;
  Rect r = pixelRect.integral().intersection(Rect(0, 0, parts_.pixelWidth, parts_.pixelHeight));
  if (r.isEmpty()) return nullptr;
  int x = static_cast<int>(r.minX()), y = static_cast<int>(r.minY());
  return std::make_shared<const Image>(
      Parts{.storage = parts_.storage,
            .pixels = parts_.pixels + y * parts_.bytesPerRow + 4 * static_cast<size_t>(x),
            .pixelWidth = static_cast<int>(r.width()),
            .pixelHeight = static_cast<int>(r.height()),
            .bytesPerRow = parts_.bytesPerRow,
            .scale = parts_.scale,
            .opaque = parts_.opaque,
            .opaquePixels = parts_.opaquePixels,
            .originalFormat = Format::None,
            .originalData = Data(),
            .capInsets = std::nullopt});
}

ImagePtr Image::stretchableImage(const EdgeInsets& caps) const {
  Parts copy = parts_;
  copy.capInsets = caps;
  return std::make_shared<const Image>(std::move(copy));
}

ImagePtr Image::stretchableImage(double leftCapWidth, double topCapHeight) const {
  Size s = size();
  EdgeInsets caps;
  if (leftCapWidth > 0) {
    caps.left = leftCapWidth;
    // For a width of 21 and a left cap of 10 the right cap is 21 − 10 − 1 = 10, leaving one point
    // to stretch. A cap as wide as the image would give −1, which is held at 0.
    caps.right = std::max(0.0, s.width - leftCapWidth - 1);
  }
  if (topCapHeight > 0) {
    caps.top = topCapHeight;
    caps.bottom = std::max(0.0, s.height - topCapHeight - 1);
  }
  return stretchableImage(caps);
}

ImagePtr Image::imageTintedWithColor(const Color& color) const {
  Size s = size();
  // The context must not be opaque, because the image's alpha, drawn first, is what source-in
  // multiplies the colour by (S·Da). A pixel of alpha 0.5 under opaque red becomes
  // half-transparent red; a translucent colour lowers the alpha further.
  return GraphicsContext::imageWithDrawing(s, false, parts_.scale, [&](GraphicsContext& ctx) {
    ctx.drawImage(*this, Rect({0, 0}, s));
    ctx.setBlendMode(BlendMode::SourceIn);
    ctx.setFillColor(color);
    ctx.fillRect(Rect({0, 0}, s));
  });
}

void Image::drawInRect(const Rect& rect) const {
  if (auto ctx = GraphicsContext::current()) ctx->drawImage(*this, rect);
}

void Image::drawAtPoint(Point point) const { drawInRect(Rect(point, size())); }

}  // namespace platform
