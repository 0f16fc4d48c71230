/*
 * Exercises images from encoded bytes to pixels and back. The inputs are made on the spot: small
 * pictures are drawn through a graphics context, JPEG bytes come from libjpeg, and a bare PNG
 * header is put together by hand. The tests decode, encode again, crop, load by file name and feed
 * in damaged data, checking error codes as well as pixels. Some compare buffer addresses and not
 * contents, because sharing bytes or pixels without a copy is part of the behaviour they hold
 * fixed.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "platform/files/FileManager.h"
#include "platform/graphics/GraphicsContext.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// A picture with transparent, half-transparent and opaque parts.
ImagePtr sample(double scale = 1) {
  // Points 0 to 10 across are opaque red, 10 to 16 half-transparent blue, and 16 to 20 stay
  // untouched and so transparent. At scale 2 these borders lie at pixels 20 and 32 of 40.
  return GraphicsContext::imageWithDrawing({20, 10}, false, scale, [](GraphicsContext& c) {
    c.setFillColor(Color{0.9f, 0.2f, 0.1f, 1});
    c.fillRect({0, 0, 10, 10});
    c.setFillColor(Color{0.1f, 0.3f, 0.9f, 0.5f});
    c.fillRect({10, 0, 6, 10});
  });
}

// JPEG bytes of a gradient made with libjpeg itself, as a tile server would send them.
Data jpegBytes(int w, int h) {
  // Both sides must be at least 2, since the gradient divides by w - 1 and h - 1. The standard
  // error handler ends the process on a fatal libjpeg error, so there is no failure result to
  // check.
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output buffer itself and leaves freeing it to the caller.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  // jpeg_write_scanlines advances next_scanline, which both ends this loop and gives the green
  // value of the row.
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < w; ++x) {
      // Runs over the full range: with w = 64, column 0 gives 0 and column 63 gives 63 * 255 / 63
      // = 255.
      row[3 * static_cast<size_t>(x)] = static_cast<unsigned char>(x * 255 / (w - 1));
      row[3 * x + 1] = static_cast<unsigned char>(cinfo.next_scanline * 255 / (h - 1));
      row[3 * x + 2] = 128;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The size is final only after jpeg_finish_compress has flushed the output. The buffer is freed
  // right after this, so Data has to hold bytes of its own.
  Data data(out, size);
  free(out);
  return data;
}

// A PNG signature and header chunk that claim the size, with a correct CRC.
Data pngHeaderClaiming(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  // Bit depth 8, colour type 6 (RGB with alpha), then the standard compression, filter and no
  // interlacing.
  for (uint8_t v : {8, 6, 0, 0, 0}) b.push_back(v);
  // The CRC covers the chunk type and its data, 4 + 13 = 17 bytes, and starts after the 8
  // signature bytes and the 4 length bytes. With it correct, a decoder gets as far as judging the
  // size itself.
  uLong crc = crc32(0, b.data() + 12, 17);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(crc >> s));
  return Data(std::move(b));
}

}  // namespace

TEST(Image, PNGRoundTripKeepsPixelsAndOriginalBytes) {
  ImagePtr original = sample(2);
  ASSERT_TRUE(original);
  Data png = original->PNGRepresentation();
  ErrorPtr error;
  ImagePtr decoded = Image::imageWithData(png, 2, &error);
  ASSERT_TRUE(decoded) << error->description();
  EXPECT_EQ(decoded->size(), (Size{20, 10}));
  EXPECT_EQ(decoded->originalFormat(), Image::Format::PNG);
  for (int y = 0; y < 20; y += 3)
    for (int x = 0; x < 40; ++x) {
      Image::Pixel a = original->pixelAt(x, y), b = decoded->pixelAt(x, y);
      // Premultiplied → straight → premultiplied loses at most one step.
      EXPECT_NEAR(a.red, b.red, 1);
      EXPECT_NEAR(a.blue, b.blue, 1);
      EXPECT_EQ(a.alpha, b.alpha);
    }
  // Pixel 39 is point 19.5, in the strip that was never painted.
  EXPECT_EQ(decoded->pixelAt(39, 0).alpha, 0);
  // Written back unchanged: the very bytes it came from, no new encoding.
  Data again = decoded->PNGRepresentation();
  // These are pointers, so this holds only if both share one buffer; an equal copy would fail.
  EXPECT_EQ(again.bytes(), png.bytes());
  // A crop is a new picture: encoded anew.
  ImagePtr crop = decoded->imageByCropping({0, 0, 10, 10});
  ASSERT_TRUE(crop);
  EXPECT_EQ(crop->originalFormat(), Image::Format::None);
  EXPECT_NE(crop->PNGRepresentation().bytes(), png.bytes());
}

TEST(Image, JPEGDecodesOpaqueAndEncodesAsPNG) {
  Data jpeg = jpegBytes(64, 32);
  ImagePtr image = Image::imageWithData(jpeg);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->isOpaque());
  EXPECT_EQ(image->originalFormat(), Image::Format::JPEG);
  EXPECT_EQ(image->pixelWidth(), 64);
  // The last column and row, where red and green both reach 255. The tolerance of 6 allows for
  // lossy compression.
  Image::Pixel corner = image->pixelAt(63, 31);
  EXPECT_NEAR(corner.red, 255, 6);
  EXPECT_NEAR(corner.green, 255, 6);
  EXPECT_NEAR(corner.blue, 128, 6);
  // Its PNG form decodes to the same pixels.
  ImagePtr png = Image::imageWithData(image->PNGRepresentation());
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->isOpaque());
  // Exact equality is fair here: PNG is lossless, and opaque pixels lose nothing to
  // premultiplying.
  for (int x = 0; x < 64; x += 7) EXPECT_EQ(png->pixelAt(x, 17), image->pixelAt(x, 17));
}

TEST(Image, FilesTakeTheirScaleFromTheName) {
  testsupport::TempDir dir;
  Data png = sample()->PNGRepresentation();
  for (auto [name, scale] : {std::pair{"pin.png", 1.0},
                             {"pin@2x.png", 2.0},
                             {"pin-l-bus+ff0000@2x.png", 2.0},
                             {"a@3x", 3.0},
                             {"x@2y.png", 1.0}}) {
    std::string path = dir.file(name).string();
    ASSERT_TRUE(FileManager::writeFile(path, png, true));
    ImagePtr image = Image::imageWithContentsOfFile(path);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->scale(), scale) << name;
    // The file is 20 pixels wide whatever its name, so a larger scale means fewer points: "@2x"
    // gives 10.
    EXPECT_EQ(image->size().width, 20 / scale) << name;
  }
  ErrorPtr error;
  EXPECT_FALSE(Image::imageWithContentsOfFile(dir.file("missing.png").string(), &error));
  EXPECT_TRUE(error);
}

TEST(Image, BadDataFailsClearly) {
  Data png = sample()->PNGRepresentation();
  Data jpeg = jpegBytes(32, 32);
  struct Case {
    const char* what;
    Data data;
    // Input whose first bytes match no format is unknown; once a signature is recognised, a later
    // failure is corrupt or too large.
    long code;
  } cases[] = {
      {"empty", Data(), Image::kErrorUnknownFormat},
      {"text", Data::fromString("<html>404</html>"), Image::kErrorUnknownFormat},
      {"PNG signature only", Data(png.bytes(), 8), Image::kErrorCorrupt},
      {"truncated PNG", Data(png.bytes(), png.size() / 2), Image::kErrorCorrupt},
      {"PNG claiming 100000 x 100000", pngHeaderClaiming(100000, 100000), Image::kErrorTooLarge},
      {"PNG claiming 0 x 10", pngHeaderClaiming(0, 10), Image::kErrorCorrupt},
      {"truncated JPEG", Data(jpeg.bytes(), jpeg.size() / 2), Image::kErrorCorrupt},
      {"JPEG marker and garbage", Data::fromString("\xFF\xD8\xFF garbage garbage"), Image::kErrorCorrupt},
  };
  for (const Case& c : cases) {
    ErrorPtr error;
    EXPECT_FALSE(Image::imageWithData(c.data, 1, &error)) << c.what;
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->domain(), Image::kErrorDomain) << c.what;
    EXPECT_EQ(error->code(), c.code) << c.what << ": " << error->localizedDescription();
  }
  // A damaged byte in the middle of the compressed data fails the checksum.
  std::vector<uint8_t> damaged(png.bytes(), png.bytes() + png.size());
  // A PNG ends with a 12-byte IEND chunk, preceded by the 4-byte CRC of the chunk before, so 20
  // bytes from the end falls within that chunk's data. XOR with a nonzero value is sure to change
  // the byte.
  damaged[damaged.size() - 20] ^= 0x5a;
  EXPECT_FALSE(Image::imageWithData(Data(std::move(damaged))));
}

TEST(Image, CropSharesPixelsAndStaysInside) {
  ImagePtr image = sample(2);
  // The rectangle is in pixels, not points: of the 40 x 20 pixels, those from x = 20 on remain, 20
  // x 20.
  ImagePtr right = image->imageByCropping({20, 0, 100, 100});  // cut to the picture
  ASSERT_TRUE(right);
  EXPECT_EQ(right->pixelWidth(), 20);
  EXPECT_EQ(right->pixelHeight(), 20);
  EXPECT_EQ(right->scale(), 2);
  EXPECT_EQ(right->pixelAt(0, 0), image->pixelAt(20, 0));
  // Twenty pixels of 4 bytes each into the first row.
  EXPECT_EQ(right->pixels(), image->pixels() + 80) << "no copy";
  // From 0.5 to 1.5 widens to 0 to 2, hence two pixels.
  EXPECT_EQ(image->imageByCropping({0.5, 0.5, 1, 1})->pixelWidth(), 2) << "made integral";
  EXPECT_FALSE(image->imageByCropping({50, 0, 5, 5}));
  EXPECT_FALSE(image->imageByCropping(Rect::null()));
  EXPECT_FALSE(image->imageByCropping({NAN, 0, 5, 5}));
  // Drawn, the crop shows just its part.
  ImagePtr drawn = GraphicsContext::imageWithDrawing({10, 10}, false, 2, [&](GraphicsContext&) {
    // No context is passed along: the crop draws into the one that imageWithDrawing has made
    // current.
    right->drawAtPoint({0, 0});
  });
  EXPECT_EQ(drawn->pixelAt(5, 5), image->pixelAt(25, 5));
}

TEST(Image, AContextDrawnForTheLastTimeHandsItsPixelsOver) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque" : "with alpha");
    auto context = GraphicsContext::createBitmap({4, 3}, 2, opaque);
    ASSERT_TRUE(context);
    context->setFillColor(Color{0.9f, 0.2f, 0.1f, 1});
    context->fillRect({0, 0, 2, 3});
    // Remembered so that the address shows later whether the pixels were copied or handed over.
    const uint8_t* pixels = context->pixels();
    // Held elsewhere too, the context keeps its pixels: the image is a snapshot.
    auto held = context;
    ImagePtr snapshot = GraphicsContext::takeImage(context);
    ASSERT_TRUE(snapshot);
    EXPECT_NE(snapshot->pixels(), pixels);
    held.reset();
    context->setFillColor(Color{0.1f, 0.3f, 0.9f, 0.5f});
    context->fillRect({2, 0, 2, 3});
    // Pixel 5 is point 2.5, inside the fill made after the snapshot, so it must still look
    // unpainted: black when opaque, clear otherwise.
    EXPECT_EQ(snapshot->pixelAt(5, 1), (Image::Pixel{0, 0, 0, uint8_t(opaque ? 255 : 0)}));
    // The last reference: the same pixels, no copy, and opaque ones with alpha 255.
    const ImagePtr expected = context->makeImage();
    // Moving gives up the only reference left after held.reset(), which is what allows the
    // handover. The expected image has to be made before this, while the context still exists.
    ImagePtr taken = GraphicsContext::takeImage(std::move(context));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->pixels(), pixels);
    EXPECT_EQ(taken->scale(), 2);
    EXPECT_EQ(taken->isOpaque(), opaque);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) EXPECT_EQ(taken->pixelAt(x, y), expected->pixelAt(x, y)) << x << ", " << y;
    if (opaque) {
      for (int x = 0; x < 8; ++x) EXPECT_EQ(taken->pixels()[4 * x + 3], 255);
    }
  }
  EXPECT_FALSE(GraphicsContext::takeImage(nullptr));
}
