#pragma once
// Comparing rendered pictures with golden PNG files.
//
// Goldens live in <folder>/tests/golden/ and are compared pixel by pixel
// (premultiplied RGBA), allowing a per-channel tolerance and a number of
// differing pixels. When a picture does not match, the actual picture and a
// diff picture (differing pixels red over a faded copy of the golden) are
// written to <build>/test-output/<golden name>.actual.png and .diff.png (or
// under $YS_TEST_OUTPUT when set), and the failure message names them.
//
// Regenerating goldens, after a deliberate change of the drawing: run the
// tests with YS_UPDATE_GOLDENS=1, which writes every picture compared as its
// golden instead of comparing, for example
//
//   YS_UPDATE_GOLDENS=1 ctest --test-dir build/<dir> -R platform_graphics
//
// then look at every changed golden (git diff --stat, and the pictures
// themselves) before committing it.

#include <gtest/gtest.h>

#include <string>

#include "platform/graphics/Image.h"

namespace testsupport {

struct ImageTolerance {
  /// Largest difference of one channel (0-255) that still counts as equal.
  int channel = 2;
  /// Number of pixels allowed to differ by more.
  size_t pixels = 0;
};

struct ImageDifference {
  bool sameSize = false;
  size_t differingPixels = 0;
  int largestChannelDifference = 0;
};

/// Pixel differences between two pictures of the same pixel size.
ImageDifference compareImages(const platform::Image& actual, const platform::Image& expected, int channelTolerance);

/// Success when the picture matches the golden file (a path relative to the
/// caller's golden folder, or absolute); see above for the failure output
/// and for regenerating.
::testing::AssertionResult matchesGolden(const platform::Image& actual, const std::string& goldenPath,
                                         ImageTolerance tolerance = {});

/// Where failing pictures are written.
std::string testOutputDirectory();

}  // namespace testsupport
