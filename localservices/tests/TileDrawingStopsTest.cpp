// A base tile whose client has gone is not drawn to its end: the drawing asks
// its predicate now and then, stops at the first answer that the client has
// gone, and keeps nothing; over HTTP, a client that asks and closes at once
// leaves no tile behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "localservices/LocalServices.h"
#include "localservices/Tiles.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/TempDir.h"
#include "testsupport/Waiting.h"

namespace {

// A tile near the fixtures' trips, cheap among the base tiles.
constexpr int kZoom = 13, kX = 4296, kY = 2270;

size_t filesIn(const std::filesystem::path& folder) {
  size_t n = 0;
  if (std::filesystem::exists(folder))
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) n += entry.is_regular_file();
  return n;
}

}  // namespace

TEST(TileDrawingStopsTest, StopsAtTheFirstAskAfterTheClientHasGoneAndKeepsNothing) {
  testsupport::TempDir folder{"localservices-stopped-tiles"};
  localservices::BaseMap map(folder.path().string());
  const std::string whole = map.drawTile(kZoom, kX, kY);

  // How often a whole drawing asks.
  int asks = 0;
  ASSERT_EQ(map.drawTile(kZoom, kX, kY,
                         [&] {
                           ++asks;
                           return false;
                         }),
            whole);
  ASSERT_GT(asks, 4);

  struct Case {
    const char* what;
    int goneAtAsk;  // 0: never
  };
  const Case cases[] = {
      {"gone before the first ask", 1}, {"gone in the relief", 3}, {"gone at the last ask", asks}, {"never gone", 0}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder.path());
    int asked = 0;
    const std::optional<std::string> tile = map.tile(kZoom, kX, kY, [&] { return ++asked == c.goneAtAsk; });
    if (c.goneAtAsk == 0) {
      EXPECT_EQ(tile, whole) << c.what;
      EXPECT_EQ(filesIn(folder.path()), 1u) << c.what << ": the tile is kept";
    } else {
      EXPECT_FALSE(tile) << c.what;
      EXPECT_EQ(asked, c.goneAtAsk) << c.what << ": the drawing went on after the answer";
      EXPECT_EQ(filesIn(folder.path()), 0u) << c.what << ": a stopped tile was kept";
    }
  }
}

TEST(TileDrawingStopsTest, ATileAskedForByAClientThatClosesAtOnceIsNotDrawnToItsEnd) {
  testsupport::TempDir folder{"localservices-stopped-tiles"};
  localservices::LocalServices services(localservices::LocalServices::Options{
      .fixtures = std::make_shared<const localservices::Fixtures>(localservices::Fixtures::generated(5)),
      .tileCacheDirectory = folder.path().string()});
  const auto hosts = services.start();
  const std::string host = hosts.guide.tileCache.substr(0, hosts.guide.tileCache.find('/'));
  const uint16_t port = static_cast<uint16_t>(std::stoi(host.substr(host.find(':') + 1)));

  // Asks for a tile not drawn yet, and closes without waiting for the answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /c/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=" + std::to_string(kZoom) +
                              "&x=" + std::to_string(kX) + "&y=" + std::to_string(kY) +
                              "&format=image/png HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(fd);

  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return services.baseTilesStopped() == 1; }, waiting::kTimeout));
  EXPECT_EQ(filesIn(folder.path()), 0u) << "the tile was drawn and kept";
}
