#pragma once
// An immutable bitmap picture with a scale (pixels per point): decoded from PNG
// or JPEG bytes, taken from a bitmap context, cropped, made stretchable, and
// drawn by a graphics context. Shared as ImagePtr between threads; nothing
// changes an image after it was made.
//
// Pixels are premultiplied 8-bit BGRA in memory order (32 bits per pixel in the
// machine's byte order: alpha in the top byte, then red, green, blue), rows of
// bytesPerRow() bytes, top row first. An opaque image has every alpha 255.
//
// An image decoded from bytes keeps those bytes: PNGRepresentation() of a
// decoded PNG answers them unchanged, so a decoded tile is stored again
// without being encoded again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Color.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class Image;
using ImagePtr = std::shared_ptr<const Image>;

class Image {
 public:
  /// Error domain of failed decoding; codes below.
  static constexpr std::string_view kErrorDomain = "PlatformImageErrorDomain";
  enum ErrorCode : long {
    kErrorUnknownFormat = 1,  ///< neither PNG nor JPEG
    kErrorCorrupt = 2,        ///< damaged or truncated data
    kErrorTooLarge = 3,       ///< more pixels than an image may have
  };

  /// What the kept original bytes are.
  enum class Format { None, PNG, JPEG };

  /// Decodes PNG or JPEG bytes (recognised by their signature) into an image
  /// of the given scale. Null, with the reason in *error, for anything else,
  /// for damaged or truncated data and for pictures above the size limit
  /// (32767 pixels a side, 2^26 pixels in all).
  static ImagePtr imageWithData(const Data& data, double scale = 1, ErrorPtr* error = nullptr);
  /// Reads and decodes a file. The scale is 2 (3) when the file's name ends
  /// in "@2x" ("@3x") before the extension, else 1. A file that cannot be
  /// read fails with the file manager's error.
  static ImagePtr imageWithContentsOfFile(const std::string& path, ErrorPtr* error = nullptr);
  /// The scale a file name states ("pin@2x.png" → 2), 1 when none.
  static double scaleFromFileName(std::string_view path);

  /// An image over a copy of the given pixels (layout as above). Null for a
  /// size of no pixels or beyond the limit.
  static ImagePtr imageWithPixels(const uint8_t* pixels, int pixelWidth, int pixelHeight, size_t bytesPerRow,
                                  double scale = 1, bool opaque = false);

  /// Size in points: pixels divided by the scale.
  Size size() const { return {parts_.pixelWidth / parts_.scale, parts_.pixelHeight / parts_.scale}; }
  double scale() const { return parts_.scale; }
  int pixelWidth() const { return parts_.pixelWidth; }
  int pixelHeight() const { return parts_.pixelHeight; }
  /// Every pixel is fully opaque (decoded without an alpha channel, or made
  /// opaque); drawing it needs no blending.
  bool isOpaque() const { return parts_.opaque; }
  /// Every pixel is opaque: the image is, or its pixels were all found
  /// opaque when they were copied or taken over.
  bool hasOnlyOpaquePixels() const { return parts_.opaque || parts_.opaquePixels; }
  const uint8_t* pixels() const { return parts_.pixels; }
  size_t bytesPerRow() const { return parts_.bytesPerRow; }
  /// Premultiplied colour of one pixel (0-255 components), for tests and
  /// hit tests; transparent outside the image.
  struct Pixel {
    uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    friend bool operator==(const Pixel&, const Pixel&) = default;
  };
  Pixel pixelAt(int x, int y) const;

  /// The bytes this image was decoded from, while it is unchanged.
  Format originalFormat() const { return parts_.originalFormat; }
  const Data& originalData() const { return parts_.originalData; }

  /// PNG bytes of the image: the original bytes of a decoded PNG, else a new
  /// encoding (with an alpha channel unless the image is opaque).
  Data PNGRepresentation() const;

  /// The part inside the rectangle given in pixels (made integral and cut to
  /// the image), same scale, sharing this image's pixels. Null when nothing
  /// is left.
  ImagePtr imageByCropping(const Rect& pixelRect) const;

  /// A copy that draws into any rectangle by keeping the cap areas (in
  /// points, from each edge) at their size and stretching the middle.
  ImagePtr stretchableImage(const EdgeInsets& capInsets) const;
  /// Caps of leftCapWidth and topCapHeight points, with a one-point middle
  /// column and row stretched; a cap of 0 stretches the whole image along
  /// that axis.
  ImagePtr stretchableImage(double leftCapWidth, double topCapHeight) const;
  const std::optional<EdgeInsets>& capInsets() const { return parts_.capInsets; }

  /// The image's shape filled with the colour: each pixel keeps its alpha and
  /// takes the colour (drawing the colour with the source-in blend mode over
  /// the image).
  ImagePtr imageTintedWithColor(const Color& color) const;

  /// Draws into the current context of this thread (see GraphicsContext.h):
  /// scaled to fill the rectangle, or at its own size with its top left
  /// corner at the point. Nothing without a current context.
  void drawInRect(const Rect& rect) const;
  void drawAtPoint(Point point) const;

  /// A number no other image made in this process has: what drawing keys
  /// what it keeps of an image by.
  uint64_t serialNumber() const { return serialNumber_; }

  // Made through the factories above; public for std::make_shared.
  struct Storage;
  struct Parts {
    std::shared_ptr<const Storage> storage;
    const uint8_t* pixels = nullptr;
    int pixelWidth = 0;
    int pixelHeight = 0;
    size_t bytesPerRow = 0;
    double scale = 1;
    bool opaque = false;
    // Every alpha is 255 although the pixels keep an alpha channel (found
    // when they were copied): drawn without blending, as an opaque image is.
    bool opaquePixels = false;
    Format originalFormat = Format::None;
    Data originalData;
    std::optional<EdgeInsets> capInsets;
  };
  explicit Image(Parts parts);
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

 private:
  Parts parts_;
  uint64_t serialNumber_;
};

}  // namespace platform
