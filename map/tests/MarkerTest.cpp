// Marker layers: image, anchor and label, the drag feedback on the virtual
// clock, and hosted pins fetched from the loopback TLS server into the
// sandbox's Caches folder.

#include <gtest/gtest.h>

#include <string>

#include "map/KMConfiguration.h"
#include "map/KMMarker.h"
#include "map/KMShapeAnnotations.h"
#include "map/tests/AnnotationTestSupport.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Text.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/ui/views/Label.h"
#include "testsupport/HTTPTestServer.h"

namespace {

using maptest::BergenMapTest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

// The size is in points and the scale multiplies the pixels: {20, 30} at scale 2 is a bitmap of 40
// by 60.
platform::ImagePtr solid(platform::Size size, double scale) {
  return platform::GraphicsContext::imageWithDrawing(size, false, scale, [&](platform::GraphicsContext& c) {
    c.setFillColor(platform::Color{0.1f, 0.6f, 0.2f, 1});
    c.fillRect({0, 0, size.width, size.height});
  });
}

using MarkerTest = BergenMapTest;

TEST_F(MarkerTest, ImageAnchorAndLabel) {
  // A fresh marker takes its bounds from the image's size in points and its contents scale from
  // the image, with the anchor in the middle.
  auto held = std::make_shared<KMMarker>(solid({20, 30}, 2));
  KMMarker& marker = *held;
  EXPECT_EQ(marker.bounds(), (platform::Rect{0, 0, 20, 30}));
  EXPECT_EQ(marker.contentsScale(), 2);
  EXPECT_EQ(marker.anchorPoint(), (platform::Point{0.5, 0.5}));
  // Size and anchor follow the new image, but the contents scale stays at 2 although this image
  // has scale 1.
  marker.replaceUIImage(solid({40, 10}, 1), {0.5, 1});
  EXPECT_EQ(marker.bounds(), (platform::Rect{0, 0, 40, 10}));
  EXPECT_EQ(marker.contentsScale(), 2);  // kept
  EXPECT_EQ(marker.anchorPoint(), (platform::Point{0.5, 1}));

  // Without a label toggling does nothing; with one, twice is back.
  marker.toggleLabel();
  EXPECT_EQ(marker.label(), nullptr);
  const std::string text = "Ulriken";
  const platform::Size size = platform::sizeWithFont(text, KMMarker::defaultFont());
  marker.changeLabelUsingText(text);
  ASSERT_NE(marker.label(), nullptr);
  // The text is centred on the marker's width of 40 before the padding of 4 is added. For text 50
  // wide the frame starts at 20 - 25 = -5 and is 54 wide, so its middle lies 2 points right of the
  // marker's. The expected size is measured with the marker's default font, as the label's must
  // be.
  EXPECT_EQ(marker.label()->frame(), (platform::Rect{20 - size.width / 2, 4, size.width + 4, size.height + 4}));
  EXPECT_EQ(marker.label()->layer()->superlayer().get(), &marker);
  marker.toggleLabel();
  // Toggling off both hides the view and takes its layer out of the marker; the label object
  // itself stays, so the next toggle can put it back.
  EXPECT_TRUE(marker.label()->isHidden());
  EXPECT_EQ(marker.label()->layer()->superlayer(), nullptr);
  marker.toggleLabel();
  EXPECT_FALSE(marker.label()->isHidden());
  EXPECT_EQ(marker.label()->layer()->superlayer().get(), &marker);
  // Colours set later reach the label; the next label takes them too.
  const platform::Color ink{0.8f, 0.1f, 0.1f, 1}, paper{1, 1, 0.9f, 0.8f};
  // Set while a label exists, to show that the marker passes colours on to it and also remembers
  // them for later labels.
  marker.setTextForegroundColor(ink);
  marker.setTextBackgroundColor(paper);
  const auto* label = dynamic_cast<platform::Label*>(marker.label().get());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->textColor(), ink);
  EXPECT_EQ(label->backgroundColor(), paper);
  // An explicit position replaces the centred one. The label is fetched again because the old
  // pointer refers to the view just replaced.
  marker.changeLabelUsingText("Fløyen", {0, 0});
  label = dynamic_cast<platform::Label*>(marker.label().get());
  EXPECT_EQ(label->textColor(), ink);
  EXPECT_EQ(label->backgroundColor(), paper);
  EXPECT_EQ(marker.sublayers().size(), 1U);  // the old label's layer went
  // A null label removes the old one's layer as well, leaving the marker without sublayers.
  marker.setLabel(nullptr);
  EXPECT_TRUE(marker.sublayers().empty());
}

// Opacity and transform take their final values at once, while the drag state moves on only when
// the animation has finished. That delay is what the checks before and after each wait tell apart.
TEST_F(MarkerTest, DragFeedbackGrowsFadesAndReportsWhenDone) {
  auto marker = std::make_shared<KMMarker>(solid({10, 10}, 1));
  marker->setDragState(KMMapLayer::kDragStateStarting, true);
  EXPECT_DOUBLE_EQ(marker->opacity(), 0.9);
  EXPECT_DOUBLE_EQ(marker->transform().affine().a, 1.3);
  EXPECT_EQ(marker->dragState(), KMMapLayer::kDragStateNone);  // not before the animation ends
  // Half a second passes on the virtual clock, enough for the animation to complete and its end to
  // be reported.
  fingers->wait(0.5);
  EXPECT_EQ(marker->dragState(), KMMapLayer::kDragStateDragging);
  marker->setDragState(KMMapLayer::kDragStateEnding, true);
  fingers->wait(0.5);
  EXPECT_DOUBLE_EQ(marker->opacity(), 1.0);
  // Compared with a tolerance, since scaling back from 1.3 need not give exactly 1 in floating
  // point.
  EXPECT_NEAR(marker->transform().affine().a, 1, 1e-12);
  EXPECT_EQ(marker->dragState(), KMMapLayer::kDragStateNone);
}

TEST_F(MarkerTest, HostedPinNames) {
  struct Case {
    std::optional<std::string> symbol, hex, size;
    double scale;
    const char* name;
  };
  // The name is built from the size's first letter, the symbol if there is one, and the colour
  // without its leading '#'. Left out, the size falls back to medium and the colour to ff0000. So
  // no symbol, "#00ff00" and no size gives pin-m+00ff00.png.
  const Case cases[] = {
      {"bus", std::nullopt, "large", 1, "pin-l-bus+ff0000.png"},
      {std::nullopt, "#00ff00", std::nullopt, 1, "pin-m+00ff00.png"},
      {"star", "ff0000", "small", 2, "pin-s-star+ff0000@2x.png"},
  };
  for (const auto& c : cases) {
    // The file name depends on the main screen's scale, not on an argument: at 2 it gains "@2x"
    // before the extension.
    platform::Screen::mainScreen().setScale(c.scale);
    EXPECT_EQ(KMMarker::kartmapMarkerFileName(c.symbol, c.hex, c.size), c.name);
  }
  platform::Screen::mainScreen().setScale(1);
  // Components are cut off, not rounded: 0.5 * 255 = 127.5 becomes 127, which is 7f, where
  // rounding would give 80.
  EXPECT_EQ(KMMarker::hexOfColor(platform::Color{0, 1, 0.5f, 1}), "00ff7f");
  EXPECT_EQ(KMMarker::hexOfColor(platform::Color::withWhite(1, 1)), "ffffff");
  // No colour stays no colour here; the default red is filled in where the file name is built.
  EXPECT_EQ(KMMarker::hexOfColor(std::nullopt), std::nullopt);
}

TEST_F(MarkerTest, HostedPinsAreFetchedCachedAndCleared) {
  HTTPTestServer server{HTTPTestServer::Options::withTLS()};
  // The client has to be given the test server's CA file, or the TLS handshake with the loopback
  // server would fail verification.
  platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
  auto configuration = KMConfiguration::sharedInstance();
  // The configuration is a shared instance that outlives this test, so the host is remembered and
  // put back at the end.
  const std::string hostBefore = configuration->hostedMapHost();
  configuration->setHostedMapHost(platform::format("127.0.0.1:%d", server.port()));
  const std::string caches = platform::Sandbox::cachesDirectory();
  ASSERT_TRUE(platform::FileManager::createDirectory(caches, true));

  // The bytes are copied with their length, so zero bytes inside the PNG survive. The unusual size
  // of 12 by 20 lets the bounds show later that this very image arrived.
  const std::string png(solid({12, 20}, 1)->PNGRepresentation().view());
  server.route("/v4/marker/pin-l-bus+ff0000.png", HTTPTestResponse::text(png, "image/png"));
  server.route("/v4/marker/pin-m+ff0000.png", HTTPTestResponse::text("<html>down</html>", "text/html", 503));
  HTTPTestResponse nothing;  // the connection taken and closed without a byte
  nothing.raw = std::string();
  server.route("/v4/marker/pin-s+00ff00.png", nothing);

  // Without a token: no request, an empty marker.
  configuration->setAccessToken(std::nullopt);
  EXPECT_EQ(KMMarker::kartmapMarker("bus", std::nullopt, KMMarker::kSizeLarge)->contents(), nullptr);
  EXPECT_EQ(server.requestCount(), 0U);

  configuration->setAccessToken("tok3n");
  auto pin = KMMarker::kartmapMarker("bus", std::nullopt, KMMarker::kSizeLarge);
  ASSERT_NE(pin->contents(), nullptr);
  EXPECT_EQ(pin->bounds(), (platform::Rect{0, 0, 12, 20}));
  // Asserted rather than expected, because the next line indexes the first request.
  ASSERT_EQ(server.requestCount(), 1U);
  // The token travels in the query only; the cached file is named without it, so it doesn't end up
  // in the Caches folder.
  EXPECT_EQ(server.requests()[0].target, "/v4/marker/pin-l-bus+ff0000.png?access_token=tok3n");
  EXPECT_TRUE(platform::FileManager::fileExists(caches + "/pin-l-bus+ff0000.png"));
  // Cached: no second request.
  EXPECT_NE(KMMarker::kartmapMarker("bus", std::nullopt, KMMarker::kSizeLarge)->contents(), nullptr);
  EXPECT_EQ(server.requestCount(), 1U);

  // A page instead of a pin: an empty marker, tried again next time.
  EXPECT_EQ(KMMarker::kartmapMarker()->contents(), nullptr);
  EXPECT_EQ(KMMarker::kartmapMarker()->contents(), nullptr);
  // One request for the bus pin plus one for each of the two failed attempts. Had the error page
  // been cached, the count would have stopped at 2.
  EXPECT_EQ(server.requestCount(), 3U);
  // No answer at all: the same, asked for again each time. (The client may
  // try a dropped kept-alive connection once more, so requests are counted
  // as at least one per marker.)
  for (int i = 0; i < 2; ++i) {
    // Counted afresh in each round, so the second round proves that the first failure wasn't
    // remembered.
    const size_t before = server.requestCount();
    auto silent = KMMarker::kartmapMarker(std::nullopt, std::string("#00ff00"), std::string("small"));
    EXPECT_EQ(silent->contents(), nullptr);
    EXPECT_EQ(silent->bounds().size, (platform::Size{0, 0}));
    EXPECT_GT(server.requestCount(), before);
  }
  EXPECT_EQ(server.requests().back().target, "/v4/marker/pin-s+00ff00.png?access_token=tok3n");

  // Shares the "pin-" prefix but not the extension, to show that clearing the cache spares files
  // that merely start like a pin.
  ASSERT_TRUE(platform::FileManager::writeFile(caches + "/pin-x.txt", std::string_view("keep"), true));
  KMMarker::clearCachedKartmapMarkers();
  EXPECT_FALSE(platform::FileManager::fileExists(caches + "/pin-l-bus+ff0000.png"));
  EXPECT_TRUE(platform::FileManager::fileExists(caches + "/pin-x.txt"));

  configuration->setAccessToken(std::nullopt);
  configuration->setHostedMapHost(hostBefore);
}

}  // namespace
