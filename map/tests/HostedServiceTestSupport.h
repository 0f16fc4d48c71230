#pragma once
// The hosted-map service of the tests: the loopback TLS server as its host,
// with an access token, on a screen of scale 1; restored afterwards. Also
// drawn tiles and pins for it, and a wait for a source's marker load.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "map/KMConfiguration.h"
#include "map/KMKartmapSource.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/Screen.h"
#include "testsupport/HTTPTestServer.h"

namespace maptest {

class HostedService {
 public:
  HostedService() {
    platform::HTTPReadStream::setDefaultCAFile(testsupport::HTTPTestServer::caFile());
    configuration->setHostedMapHost(platform::format("127.0.0.1:%d", server.port()));
    configuration->setAccessToken("tok3n");
    platform::Screen::mainScreen().setScale(1);
  }
  ~HostedService() {
    configuration->setAccessToken(std::nullopt);
    configuration->setHostedMapHost(hostBefore);
    platform::Screen::mainScreen().reset();
  }
  HostedService(const HostedService&) = delete;
  HostedService& operator=(const HostedService&) = delete;

  testsupport::HTTPTestServer server{testsupport::HTTPTestServer::Options::withTLS()};
  std::shared_ptr<KMConfiguration> configuration = KMConfiguration::sharedInstance();
  std::string hostBefore = configuration->hostedMapHost();
};

/// Waits until what the source's data queue holds now has run and what it
/// handed to the main queue meanwhile has run too.
inline bool drainMarkerLoad(const KMKartmapSource& source) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  source.dataQueue()->async([done] { platform::DispatchQueue::main()->async([done] { *done = true; }); });
  return platform::RunLoop::main().runUntil([&] { return done->load(); }, std::chrono::seconds(20));
}

/// A tile of the hosted test map: a pale land colour in a checkerboard of
/// tiles, with a darker frame, as PNG bytes.
inline std::string hostedTilePNG(int x, int y, int side = 256) {
  const bool odd = (x + y) % 2 != 0;
  auto image = platform::GraphicsContext::imageWithDrawing(
      {double(side), double(side)}, true, 1, [&](platform::GraphicsContext& c) {
        c.setFillColor(odd ? platform::Color{0.80f, 0.88f, 0.74f, 1} : platform::Color{0.86f, 0.92f, 0.80f, 1});
        c.fillRect({0, 0, double(side), double(side)});
        c.setStrokeColor(platform::Color{0.55f, 0.65f, 0.50f, 1});
        c.setLineWidth(2);
        c.strokeRect({1, 1, side - 2.0, side - 2.0});
      });
  return std::string(image->PNGRepresentation().view());
}

/// A pin of the service: a coloured drop on a white rim, 15 × 21 points times the scale.
inline std::string hostedPinPNG(const platform::Color& color, double scale = 1) {
  auto image = platform::GraphicsContext::imageWithDrawing({15 * scale, 21 * scale}, false, 1,
                                                           [&](platform::GraphicsContext& c) {
                                                             c.scaleCTM(scale, scale);
                                                             c.setFillColor(platform::Color::white());
                                                             c.fillEllipseInRect({0, 0, 15, 15});
                                                             c.fillRect({5.5, 10, 4, 11});
                                                             c.setFillColor(color);
                                                             c.fillEllipseInRect({2, 2, 11, 11});
                                                             c.fillRect({6.5, 11, 2, 9});
                                                           });
  return std::string(image->PNGRepresentation().view());
}

}  // namespace maptest
