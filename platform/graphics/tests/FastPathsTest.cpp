#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/internal/FastPaths.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using platform::graphics_internal::PlacedPicture;
using platform::graphics_internal::Placement;
using platform::graphics_internal::PlacementCache;

namespace {

Color rgb(float r, float g, float b, float a = 1) { return Color{r, g, b, a}; }

// Contexts made while it lives take the fast paths or not.
class FastPathsSetTo {
 public:
  explicit FastPathsSetTo(bool on) : was_(GraphicsContext::usesFastPaths()) { GraphicsContext::setUsesFastPaths(on); }
  ~FastPathsSetTo() { GraphicsContext::setUsesFastPaths(was_); }
  FastPathsSetTo(const FastPathsSetTo&) = delete;
  FastPathsSetTo& operator=(const FastPathsSetTo&) = delete;

 private:
  bool was_;
};

ImagePtr glyph(double scale, bool opaque) {
  return GraphicsContext::imageWithDrawing({10, 10}, opaque, scale, [&](GraphicsContext& c) {
    c.setFillColor(opaque ? rgb(0.9f, 0.9f, 0.6f) : rgb(0.2f, 0.4f, 0.9f, 0.7f));
    c.fillEllipseInRect({1, 1, 8, 8});
    c.setFillColor(rgb(1, 1, 1));
    c.fillRect({4, 2, 2, 6});
  });
}

}  // namespace

TEST(FastPaths, DrawFrameAfterFrameWhatThePlainPathDraws) {
  // Every fast path keeps something from one drawing to the next (a placed
  // picture, a blurred shape, the clip), so each drawing is made as frames
  // on one context: what the fast paths draw in every frame must be, byte
  // for byte, what the plain path draws.
  const ImagePtr soft = glyph(2, false), solid = glyph(2, true);
  const GraphicsContext::DeviceRect holes[] = {{10, 10, 4, 4}, {30, 0, 3, 80}};
  const struct {
    const char* name;
    std::function<void(GraphicsContext&)> draw;
  } cases[] = {
      {"pictures on whole pixels through a clip with holes",
       [&](GraphicsContext& c) {
         c.clipOutDeviceRects(holes);
         c.drawImage(*soft, {3, 4, 10, 10});
         c.drawImageAtDevicePixel(*solid, 14, 6);
       }},
      {"pictures between device pixels, clipped to a rectangle",
       [&](GraphicsContext& c) {
         c.clipToRect({2, 2, 30, 20});
         c.drawImage(*soft, {3 + 1.0 / 3, 4 + 1.0 / 3, 10, 10});
         c.drawImage(*solid, {16.25, 5.75, 10, 10});
       }},
      {"a picture between device pixels, without antialiasing",
       [&](GraphicsContext& c) {
         c.setShouldAntialias(false);
         c.drawImage(*soft, {3.5, 4.25, 10, 10});
       }},
      {"shadowed shapes",
       [&](GraphicsContext& c) {
         c.setShadowWithColor({1, 2}, 3, rgb(0, 0, 0.3f, 0.6f));
         c.setFillColor(rgb(0.9f, 0.8f, 0.2f));
         c.fillEllipseInRect({4, 4, 14, 10});
         c.addPath(Path::roundedRect({20, 6, 12, 12}, 3));
         c.fillPath();
       }},
      {"nested clips asked and filled",
       [&](GraphicsContext& c) {
         c.clipToRect({1, 1, 36, 26});
         for (int i = 0; i < 6; ++i) {
           c.saveGState();
           c.clipToRect({static_cast<double>(i) * 6 + 0.5, 3, 7, 20});
           c.setFillColor(rgb(0.1f * static_cast<float>(i), 0.5f, 0.3f, 0.8f));
           c.fillRect(c.clipBoundingBox().insetBy(-2, 1));
           c.drawImage(*soft, {static_cast<double>(i) * 6, 8, 10, 10});
           c.restoreGState();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = [&](bool fast) {
      FastPathsSetTo paths(fast);
      auto context = GraphicsContext::createBitmap({40, 30}, 2, false);
      std::vector<ImagePtr> shots;
      for (int frame = 0; frame < 3; ++frame) {
        context->clearRect({0, 0, 40, 30});
        context->setFillColor(rgb(0.2f, 0.6f, 0.3f, 0.5f));
        context->fillRect({0, 0, 40, 30});
        context->saveGState();
        c.draw(*context);
        context->restoreGState();
        shots.push_back(context->makeImage());
      }
      return shots;
    };
    const std::vector<ImagePtr> plain = frames(false), fast = frames(true);
    for (size_t i = 0; i < plain.size(); ++i) {
      const auto difference = testsupport::compareImages(*fast[i], *plain[i], 0);
      EXPECT_EQ(difference.differingPixels, 0u)
          << "frame " << i << "; largest difference " << difference.largestChannelDifference;
    }
  }
}

TEST(FastPaths, AContextKeepsTheSettingItWasMadeWith) {
  const ImagePtr soft = glyph(2, false);
  auto draw = [&](GraphicsContext& c) { c.drawImage(*soft, {3.25, 4.25, 10, 10}); };
  FastPathsSetTo fastOnes(true);
  std::shared_ptr<GraphicsContext> plain;
  {
    FastPathsSetTo paths(false);
    plain = GraphicsContext::createBitmap({20, 20}, 2, false);
  }
  // Drawn on a plain context again and again, the picture is never kept:
  // a fast context drawing it at the same place later finds nothing and
  // notes the place first (the plain context's drawings did not).
  for (int i = 0; i < 3; ++i) draw(*plain);
  int drawn = 0;
  const Placement placement{AffineTransform::scale(2, 2), {3.25, 4.25, 10, 10}, true};
  const auto picture = PlacementCache::shared().picture(*soft, placement, [&] {
    ++drawn;
    return PlacedPicture{soft, 0, 0};
  });
  EXPECT_FALSE(picture);
  EXPECT_EQ(drawn, 0);
}

TEST(FastPaths, ThreadsDrawingTheSameImagesBetweenDevicePixelsShareWhatIsKept) {
  // Tiles are drawn on several threads at once: each one notes, draws and
  // takes the same images' placements from the one cache.
  const ImagePtr soft = glyph(2, false), solid = glyph(2, true);
  auto tile = [&] {
    return GraphicsContext::imageWithDrawing({40, 30}, false, 2, [&](GraphicsContext& c) {
      c.drawImage(*soft, {3.25, 4.75, 10, 10});
      c.drawImage(*solid, {20.5, 10.25, 10, 10});
    });
  };
  ImagePtr expected;
  {
    FastPathsSetTo paths(false);
    expected = tile();
  }
  FastPathsSetTo paths(true);
  std::vector<std::vector<ImagePtr>> results(4);
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) result.push_back(tile());
    });
  for (auto& t : threads) t.join();
  for (const auto& result : results)
    for (const ImagePtr& picture : result)
      EXPECT_EQ(testsupport::compareImages(*picture, *expected, 0).differingPixels, 0u);
}

TEST(PlacementCache, KeepsWhatTheImagesDrawnLastDrewWithinItsBounds) {
  const uint8_t pixel[4] = {0, 0, 0, 255};
  auto image = [&] { return Image::imageWithPixels(pixel, 1, 1, 4); };
  constexpr int kSide = 256;
  constexpr size_t kPixels = size_t{kSide} * kSide;
  const std::vector<uint8_t> big(kPixels * 4, 255);
  const ImagePtr largest = Image::imageWithPixels(big.data(), kSide, kSide, size_t{kSide} * 4);
  int drawn = 0;
  auto ask = [&](PlacementCache& cache, const ImagePtr& key, const Placement& where) {
    return cache.picture(*key, where, [&] {
      ++drawn;
      return PlacedPicture{largest, 1, 2};
    });
  };
  const Placement here{AffineTransform::scale(2, 2), {0.5, 0.5, 4, 4}, true};
  const Placement there{AffineTransform::scale(2, 2), {0.5, 1.5, 4, 4}, true};
  const Placement aliased{AffineTransform::scale(2, 2), {0.5, 0.5, 4, 4}, false};

  {
    // First drawing at a place: noted. Second: drawn and kept. Then kept.
    PlacementCache cache;
    const ImagePtr a = image();
    EXPECT_FALSE(ask(cache, a, here));
    const auto second = ask(cache, a, here);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->picture, largest);
    EXPECT_EQ(second->left, 1);
    EXPECT_EQ(second->top, 2);
    EXPECT_TRUE(ask(cache, a, here));
    EXPECT_EQ(drawn, 1);
    // Elsewhere, or otherwise antialiased: noted again, drawn again.
    for (const Placement& other : {there, aliased}) {
      EXPECT_FALSE(ask(cache, a, other));
      EXPECT_TRUE(ask(cache, a, other));
    }
    EXPECT_EQ(drawn, 3);
    // A copy of the image is another image.
    EXPECT_FALSE(ask(cache, a->stretchableImage(EdgeInsets{0, 0, 0, 0}), aliased));
  }
  {
    // Pictures of at most kMaxPixels in all: the oldest goes.
    PlacementCache cache;
    const size_t fit = PlacementCache::kMaxPixels / kPixels;
    std::vector<ImagePtr> images;
    for (size_t i = 0; i <= fit; ++i) {
      images.push_back(image());
      ask(cache, images.back(), here);
      ASSERT_TRUE(ask(cache, images.back(), here));
    }
    drawn = 0;
    EXPECT_TRUE(ask(cache, images.back(), here));
    EXPECT_EQ(drawn, 0);
    EXPECT_FALSE(ask(cache, images.front(), here)) << "forgotten, so noted afresh";
  }
  {
    // At most kMaxImages images: the one drawn longest ago goes.
    PlacementCache cache;
    const ImagePtr forgotten = image(), kept = image();
    ask(cache, forgotten, here);
    ask(cache, kept, here);
    for (size_t i = 2; i <= PlacementCache::kMaxImages; ++i) ask(cache, image(), here);
    EXPECT_TRUE(ask(cache, kept, here)) << "its second drawing";
    EXPECT_FALSE(ask(cache, forgotten, here)) << "its first drawing again";
  }
}
