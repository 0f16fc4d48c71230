/*
 * Compares a drawn picture with its golden file and leaves pictures behind that explain a
 * mismatch. matchesGolden() either rewrites the golden or loads it, has compareImages() count the
 * pixels beyond the tolerance, and decides from that count. On failure it writes the drawn picture
 * to the output folder, and for pictures of equal size also one from diffPicture() that marks the
 * differing pixels.
 */
#include "testsupport/graphics/ImageComparison.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/files/FileManager.h"

namespace testsupport {

using platform::Image;

// For pictures of different sizes the counts stay 0, so a caller must look at sameSize before
// trusting them.
ImageDifference compareImages(const Image& actual, const Image& expected, int channelTolerance) {
  ImageDifference d;
  d.sameSize = actual.pixelWidth() == expected.pixelWidth() && actual.pixelHeight() == expected.pixelHeight();
  if (!d.sameSize) return d;
  for (int y = 0; y < actual.pixelHeight(); ++y)
    for (int x = 0; x < actual.pixelWidth(); ++x) {
      Image::Pixel a = actual.pixelAt(x, y), e = expected.pixelAt(x, y);
      // A pixel is judged by its worst channel and counts once: with a tolerance of 2, differences
      // of 1, 0, 3 and 0 give 3, one differing pixel.
      int diff = std::max({std::abs(a.red - e.red), std::abs(a.green - e.green), std::abs(a.blue - e.blue),
                           std::abs(a.alpha - e.alpha)});
      // Recorded within the tolerance too, so it can be above 0 while differingPixels is 0.
      d.largestChannelDifference = std::max(d.largestChannelDifference, diff);
      if (diff > channelTolerance) ++d.differingPixels;
    }
  return d;
}

std::string testOutputDirectory() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("YS_TEST_OUTPUT"); dir && *dir) return dir;
  return YS_TEST_OUTPUT_DIR;
}

namespace {

// Needs pictures of equal size, since both are read at the golden's coordinates; matchesGolden()
// checks this first.
platform::ImagePtr diffPicture(const Image& actual, const Image& expected, int tolerance) {
  int w = expected.pixelWidth(), h = expected.pixelHeight();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Image::Pixel a = actual.pixelAt(x, y), e = expected.pixelAt(x, y);
      int diff = std::max({std::abs(a.red - e.red), std::abs(a.green - e.green), std::abs(a.blue - e.blue),
                           std::abs(a.alpha - e.alpha)});
      // Rows follow each other without padding, four bytes a pixel: at width 10, pixel (3, 2)
      // starts at byte (2 * 10 + 3) * 4 = 92. The cast makes the product a size_t, so it is not
      // computed in int.
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 4];
      if (diff > tolerance) {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;  // BGRA red
      } else {
        // The golden, faded towards white.
        uint8_t grey = static_cast<uint8_t>(255 - (255 - (e.red + e.green + e.blue) / 3) * e.alpha / 255 / 4);
        // The grey runs from 192 for opaque black (255 - 255 / 4, with 63 as the whole quotient)
        // to 255 for white or fully transparent pixels, so the red stands out.
        p[0] = p[1] = p[2] = grey;
        p[3] = 255;
      }
    }
  return Image::imageWithPixels(pixels.data(), w, h, static_cast<size_t>(w) * 4, expected.scale(), true);
}

void writePicture(const Image& image, const std::filesystem::path& path) {
  // With an error code the call does not throw; a folder that could not be made shows when the
  // write below fails.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // A picture that cannot be written shows in the failure message by its absence.
  [[maybe_unused]] bool written = platform::FileManager::writeFile(path.string(), image.PNGRepresentation(), true);
}

}  // namespace

::testing::AssertionResult matchesGolden(const Image& actual, const std::string& goldenPath, ImageTolerance tolerance) {
  std::filesystem::path golden(goldenPath);
  // Comes before the golden is loaded, so a golden that does not exist yet can be written. Only
  // the exact value "1" switches this on.
  if (const char* update = std::getenv("YS_UPDATE_GOLDENS"); update && std::string(update) == "1") {
    writePicture(actual, golden);
    return ::testing::AssertionSuccess() << "golden written: " << golden.string();
  }
  platform::ErrorPtr error;
  platform::ImagePtr expected = Image::imageWithContentsOfFile(golden.string(), &error);
  // Only the stem is kept, so "a/clock.png" gives "clock" in the output folder, and goldens of the
  // same stem from different folders share their output names.
  std::filesystem::path out = std::filesystem::path(testOutputDirectory()) / golden.stem();
  if (!expected) {
    writePicture(actual, out.string() + ".actual.png");
    return ::testing::AssertionFailure() << "no golden picture " << golden.string() << " ("
                                         << (error ? error->localizedDescription() : "") << "); the picture drawn is "
                                         << out.string() << ".actual.png; write goldens with YS_UPDATE_GOLDENS=1";
  }
  ImageDifference d = compareImages(actual, *expected, tolerance.channel);
  // Both limits apply: tolerance.channel has already decided which pixels count, and
  // tolerance.pixels how many of them may.
  if (d.sameSize && d.differingPixels <= tolerance.pixels) return ::testing::AssertionSuccess();
  writePicture(actual, out.string() + ".actual.png");
  if (!d.sameSize)
    return ::testing::AssertionFailure() << "picture is " << actual.pixelWidth() << "x" << actual.pixelHeight()
                                         << " pixels, golden " << golden.string() << " is " << expected->pixelWidth()
                                         << "x" << expected->pixelHeight() << "; picture drawn: " << out.string()
                                         << ".actual.png";
  // Reached only with equal sizes, as diffPicture() requires.
  if (auto diff = diffPicture(actual, *expected, tolerance.channel)) writePicture(*diff, out.string() + ".diff.png");
  return ::testing::AssertionFailure() << d.differingPixels << " pixels differ from " << golden.string()
                                       << " by more than " << tolerance.channel << " (largest difference "
                                       << d.largestChannelDifference << "); see " << out.string()
                                       << ".actual.png and .diff.png";
}

}  // namespace testsupport
