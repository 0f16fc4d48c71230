// The way a web source's tiles reach the screen: loads that give way when
// their squares leave the view, tiles in memory drawn at once whatever the
// network is doing, failed loads asked again (and at once when their host or
// the network is back) without holding the view busy meanwhile, and a
// bounded number of connections however many tiles are asked for at once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MapTestSupport.h"
#include "MapViewTestSupport.h"
#include "map/KMDatabaseCache.h"
#include "map/KMMapView.h"
#include "map/KMTileCache.h"
#include "map/internal/TileFetcher.h"
#include "map/internal/TileLoads.h"
#include "platform/core/ScopeExit.h"
#include "platform/core/UniqueFd.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLResponse.h"
#include "platform/system/NetworkReachability.h"
#include "testsupport/Waiting.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

const Color kInMemory{1, 0, 0, 1};
const Color kInDatabase{0, 0, 1, 1};
const Color kBrought{0, 1, 0, 1};

// Whether the frame's pixel at the point shows the colour.
bool pixelShows(GraphicsContext& frame, Point p, const Color& colour) {
  const auto near = [](int a, float b) { return std::abs(a - int(std::lround(b * 255))) <= 3; };
  const int x = int(p.x), y = int(p.y);
  if (x < 0 || y < 0 || x >= frame.pixelWidth() || y >= frame.pixelHeight()) return false;
  const uint8_t* px = frame.pixels() + static_cast<size_t>(y) * frame.bytesPerRow() + static_cast<size_t>(x) * 4;
  return near(px[2], colour.red) && near(px[1], colour.green) && near(px[0], colour.blue);
}

// A tile server that reads each request and never answers (until the client goes).
testsupport::HTTPTestResponse heldAnswer() {
  testsupport::HTTPTestResponse r;
  r.neverAnswer = true;
  return r;
}

// A port in front of a server. While `hold` is set, the connections it
// accepts are held open and never read, as a stopped server's backlog holds
// them (a TLS handshake through it is never answered); the others are piped
// to the server.
class HoldingRelay {
 public:
  explicit HoldingRelay(uint16_t target) : target_(target) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), n) != 0 ||
        ::listen(listener_.get(), 16) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~HoldingRelay() {
    stopping_ = true;
    (void)::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (const auto& fd : open_) (void)::shutdown(fd->get(), SHUT_RDWR);
    for (auto& t : pipes_) t.join();
  }
  HoldingRelay(const HoldingRelay&) = delete;
  HoldingRelay& operator=(const HoldingRelay&) = delete;

  uint16_t port() const { return port_; }
  size_t held() const { return held_.load(); }
  std::atomic<bool> hold{false};

 private:
  void acceptAll() {
    for (;;) {
      auto client = std::make_shared<UniqueFd>(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stopping_ || !*client) return;
      open_.push_back(client);
      if (hold) {
        ++held_;
        continue;
      }
      auto server = std::make_shared<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (!*server || ::connect(server->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      open_.push_back(server);
      pipes_.emplace_back([client, server] { pipe(client->get(), server->get()); });
    }
  }
  // Both ways until either side ends.
  static void pipe(int a, int b) {
    char buffer[16384];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          (void)::shutdown(a, SHUT_RDWR);
          (void)::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> held_{0};
  // The accepting thread's, then the destructor's once it has ended.
  std::vector<std::shared_ptr<UniqueFd>> open_;
  std::vector<std::thread> pipes_;
  std::thread acceptor_;
};

}  // namespace

class TilePipelineTest : public maptest::MapViewTest {
 protected:
  // A map of zoom 3 centred on (0, 0): the square right and below the centre
  // is tile (4, 4), the one left of it (3, 4).
  std::shared_ptr<KMMapView> centredMap(const KMTileSourcePtr& source) {
    auto map = makeMap(window->bounds(), source, {0, 0}, 3, 18, 0);
    if (map) map->setMissingTilesDepth(0);
    return map;
  }
  Point rightOfCentre() const { return {window->bounds().midX() + 20, window->bounds().midY() + 20}; }
  Point leftOfCentre() const { return {window->bounds().midX() - 20, window->bounds().midY() + 20}; }

  // Frames in real time until the point shows the colour (or a while has passed).
  bool drawnWithin(Point p, const Color& colour, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      (void)RunLoop::main().runUntil([] { return false; }, 10ms);
      if (auto frame = window->renderFrame(); frame && pixelShows(*frame, p, colour)) return true;
    }
    return false;
  }
};

TEST_F(TilePipelineTest, AnInFlightLoadIsCancelledWhenItsSquaresLeaveTheView) {
  testsupport::HTTPTestServer server;
  server.route("/tiles/5/1/1.png", heldAnswer());
  auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "cancelled");
  source->setRequestTimeoutSeconds(300);  // a try would run for 100 s
  // Not let run on a while: it is cut at once.
  auto& fetcher = map_detail::TileFetcher::shared();
  fetcher.setRunOnSeconds(0);
  platform::ScopeExit restored([&] { fetcher.setRunOnSeconds(map_detail::TileFetcher::kRunOnSeconds); });
  auto cache = std::make_shared<maptest::RecordingCache>();
  auto& loads = map_detail::TileLoads::shared();

  std::atomic<bool> wanted{true};
  waiting::Counter loaded, dropped;
  map_detail::TileLoads::Square square;
  square.wanted = [&] { return wanted.load(); };
  square.loaded = [&](const ImagePtr& image) { loaded.add(image ? 1000 : 1); };
  square.dropped = [&] { dropped.add(); };
  loads.load(source, cache, {1, 1, 5}, std::move(square));
  ASSERT_TRUE(server.waitForRequests(1));

  // The square leaves the view while its tile is on the way: the transfer
  // stops (the server sees its client go) long before a try would end.
  wanted = false;
  EXPECT_TRUE(server.waitForClosedConnections(1, 10s)) << "the transfer went on";
  EXPECT_TRUE(dropped.waitAtLeast(1)) << "the square was not told";
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return loads.count() == 0; }, 10s));
  EXPECT_EQ(loaded.value(), 0);
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_EQ(server.requestCount(), 1u) << "a cancelled load is not tried again";
}

TEST_F(TilePipelineTest, CachedTilesAreDrawnWhileTheNetworkHoldsEveryLoad) {
  testsupport::HTTPTestServer server;
  server.route("/tile", heldAnswer());
  auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "held");
  source->setRequestTimeoutSeconds(300);
  source->urls = [base = server.baseURL()](KMTileAddress t) {
    return std::vector<URL>{*URL::parse(format("%@/tile?%d/%d/%d", base, t.zoom, t.x, t.y))};
  };
  auto map = centredMap(source);
  ASSERT_NE(map, nullptr);
  auto tileCache = map->tileCache();
  ASSERT_NE(tileCache->memoryCache(), nullptr);
  ASSERT_FALSE(tileCache->tileCaches().empty()) << "the database cache";
  // One tile in memory, one in the database only.
  tileCache->memoryCache()->addImage(Image::imageWithData(Data::fromString(maptest::tilePNG(kInMemory, 256))),
                                     {4, 4, 3}, "held");
  tileCache->addDiskCachedImageData(Data::fromString(maptest::tilePNG(kInDatabase, 256)), {3, 4, 3}, "held");
  // The database's write is queued: it lands before the first frame asks.
  for (const auto& chained : tileCache->tileCaches())
    if (auto db = std::dynamic_pointer_cast<KMDatabaseCache>(chained))
      db->writeQueue()->waitUntilAllOperationsAreFinished();

  // The tile in memory shows in the first frame that shows its square.
  auto first = window->renderFrame();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(pixelShows(*first, rightOfCentre(), kInMemory)) << "the memory cache's tile waited for a later frame";

  // The other squares' loads are all held by the server; the database's tile still comes.
  ASSERT_TRUE(server.waitForRequests(1));
  EXPECT_TRUE(drawnWithin(leftOfCentre(), kInDatabase)) << "the database cache's tile waited behind the network";
  EXPECT_GT(map_detail::TileLoads::shared().count(), 0u);
}

TEST_F(TilePipelineTest, AFailedLoadIsAskedAgainAfterItsBackOff) {
  testsupport::HTTPTestServer server;
  std::atomic<int> asked{0};
  const std::string png = maptest::tilePNG(kBrought, 256);
  // The first load's tries fail; then the tile is there.
  server.route("/tiles/3/4/4.png", [&](const testsupport::HTTPTestRequest&) {
    if (++asked <= 3) return testsupport::HTTPTestResponse::text("busy", "text/plain", 503);
    return maptest::pngResponse(png);
  });
  auto source = std::make_shared<maptest::TestWebSource>(server.baseURL(), "retried");
  source->setClock(clock);
  auto map = centredMap(source);
  ASSERT_NE(map, nullptr);

  (void)window->renderFrame();  // asks for the squares
  ASSERT_TRUE(server.waitForRequests(3));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return map_detail::TileLoads::shared().count() == 0; }, 10s));
  for (int i = 0; i < 5; ++i) {
    (void)RunLoop::main().runUntil([] { return false; }, 10ms);
    (void)window->renderFrame();
  }
  EXPECT_EQ(asked.load(), 3) << "asked again before its back-off";

  // Once the back-off has passed on the source's clock, the square asks again.
  clock->advance(Clock::seconds(30));
  EXPECT_TRUE(drawnWithin(rightOfCentre(), kBrought)) << "the failed load was never asked again";
  EXPECT_EQ(asked.load(), 4);
}

// A tile server that answers 503 to every tile while `down`, then the
// colour; it counts the tries of each tile.
struct FlakyTiles {
  testsupport::HTTPTestServer server;
  std::atomic<bool> down{true};
  std::mutex m;
  std::map<std::string, int> tries;  // by target
  const std::string png = maptest::tilePNG(kBrought, 256);

  FlakyTiles() {
    server.route("/tile", [this](const testsupport::HTTPTestRequest& request) {
      {
        std::lock_guard<std::mutex> g(m);
        ++tries[request.target];
      }
      if (down) return testsupport::HTTPTestResponse::text("busy", "text/plain", 503);
      return maptest::pngResponse(png);
    });
  }
  std::shared_ptr<maptest::TestWebSource> source(const std::string& key) const {
    auto s = std::make_shared<maptest::TestWebSource>(server.baseURL(), key);
    s->urls = [base = server.baseURL()](KMTileAddress t) {
      return std::vector<URL>{*URL::parse(format("%@/tile?%d/%d/%d", base, t.zoom, t.x, t.y))};
    };
    return s;
  }
  // Tiles asked for.
  size_t tileCount() {
    std::lock_guard<std::mutex> g(m);
    return tries.size();
  }
  // Every tile asked for has used up `loads` loads of three tries each.
  bool everyTileTried(int loads) {
    std::lock_guard<std::mutex> g(m);
    return !tries.empty() &&
           std::all_of(tries.begin(), tries.end(), [&](const auto& t) { return t.second == 3 * loads; });
  }
};

// A square as a view's, for the tile at `tile`: each image it is given is
// counted, and asked again it asks for its tile again. The loads may outlive
// the test's frame: what they call holds its own. Calling the function asks.
std::shared_ptr<std::function<void()>> selfAskingSquare(const std::shared_ptr<maptest::TestWebSource>& source,
                                                        const std::shared_ptr<maptest::RecordingCache>& cache,
                                                        KMTileAddress tile,
                                                        const std::shared_ptr<waiting::Counter>& images) {
  auto ask = std::make_shared<std::function<void()>>();
  *ask = [source, cache, tile, images, weak = std::weak_ptr<std::function<void()>>(ask)] {
    map_detail::TileLoads::Square square;
    square.loaded = [images](const ImagePtr& image) {
      if (image) images->add();
    };
    square.retry = [weak] {
      if (auto again = weak.lock()) (*again)();
    };
    map_detail::TileLoads::shared().load(source, cache, tile, std::move(square));
  };
  return ask;
}

TEST_F(TilePipelineTest, ALoadWaitingOutItsBackOffKeepsNoLayerBusy) {
  FlakyTiles tiles;
  auto source = tiles.source("waiting");
  source->setClock(clock);  // the back-offs never pass here
  auto map = centredMap(source);
  ASSERT_NE(map, nullptr);

  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        (void)window->renderFrame();
        return tiles.everyTileTried(1) && map_detail::TileLoads::shared().count() == 0;
      },
      20s));
  // While the tiles wait out their back-offs nothing of them is loaded or
  // drawn: a wait for the layers ends.
  for (int i = 0; i < 5; ++i) {
    (void)RunLoop::main().runUntil([] { return false; }, 10ms);
    (void)window->renderFrame();
  }
  for (const auto& view : map->tiledLayerViews())
    EXPECT_TRUE(view->tiledLayer()->waitForPendingTiles(10s)) << "a failed load holds the layer busy";
  EXPECT_TRUE(tiles.everyTileTried(1)) << "a tile was loaded again before its back-off";
}

TEST_F(TilePipelineTest, AHostThatAnswersAgainFillsTheViewWithoutWaitingOutTheBackOffs) {
  FlakyTiles tiles;
  auto source = tiles.source("back");
  source->setClock(clock);
  auto map = centredMap(source);
  ASSERT_NE(map, nullptr);
  auto& loads = map_detail::TileLoads::shared();
  const size_t waitingBefore = loads.backingOff();
  // Every tile asked for has failed that many loads and waits out its back-off.
  const auto failedAgain = [&](int n) {
    return RunLoop::main().runUntil(
        [&] {
          (void)window->renderFrame();
          return tiles.everyTileTried(n) && loads.count() == 0 &&
                 loads.backingOff() == waitingBefore + tiles.tileCount();
        },
        20s);
  };
  // Two failures of every tile: each now waits 2 s.
  ASSERT_TRUE(failedAgain(1));
  clock->advance(Clock::seconds(map_detail::TileLoads::kFirstBackOff));
  ASSERT_TRUE(failedAgain(2));

  // The host is back. A second on, one tile is tried again; its answer ends
  // the other tiles' back-offs, and every square fills with no more time passing.
  tiles.down = false;
  clock->advance(Clock::seconds(map_detail::TileLoads::kProbe));
  EXPECT_TRUE(drawnWithin(rightOfCentre(), kBrought)) << "the host's return went unseen";
  EXPECT_TRUE(drawnWithin(leftOfCentre(), kBrought)) << "the other tiles waited out their back-offs";
}

TEST_F(TilePipelineTest, ASquareThatLeftTheViewDuringItsTilesBackOffIsLoadedWhenItComesBack) {
  FlakyTiles tiles;
  auto source = tiles.source("away");
  source->setClock(clock);
  auto& loads = map_detail::TileLoads::shared();
  const size_t waitingBefore = loads.backingOff();
  auto map = centredMap(source);
  ASSERT_NE(map, nullptr);
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        (void)window->renderFrame();
        return tiles.everyTileTried(1) && loads.count() == 0 && loads.backingOff() == waitingBefore + tiles.tileCount();
      },
      20s));

  // Elsewhere (two tiles east) while the back-offs pass and the host comes back.
  map->setCenterCoordinate({0, 90});
  for (int i = 0; i < 5; ++i) {
    (void)RunLoop::main().runUntil([] { return false; }, 10ms);
    (void)window->renderFrame();
  }
  tiles.down = false;
  clock->advance(Clock::seconds(map_detail::TileLoads::kFirstBackOff));
  (void)RunLoop::main().runUntil([] { return false; }, 100ms);

  // Back: the squares whose tiles failed show them, not what they showed then.
  map->setCenterCoordinate({0, 0});
  EXPECT_TRUE(drawnWithin(rightOfCentre(), kBrought)) << "the square kept its picture of the failure";
  EXPECT_TRUE(drawnWithin(leftOfCentre(), kBrought));
}

TEST(TileBackOffTest, ATileWaitingOutItsBackOffIsAskedAtOnceWhenItsHostOrTheNetworkIsBack) {
  enum class Back { AnotherTileAnswers, NetworkReachable };
  for (const Back back : {Back::AnotherTileAnswers, Back::NetworkReachable}) {
    SCOPED_TRACE(back == Back::AnotherTileAnswers ? "another tile answers" : "the network is back");
    auto network = std::make_shared<FixedReachabilityProvider>(0);
    NetworkReachability::setProvider(network);
    FlakyTiles tiles;
    auto source = tiles.source("asked");
    auto clock = VirtualClock::create();
    source->setClock(clock);  // the back-off never passes here
    auto cache = std::make_shared<maptest::RecordingCache>();
    auto& loads = map_detail::TileLoads::shared();

    const size_t waitingBefore = loads.backingOff();
    auto images = std::make_shared<waiting::Counter>();
    auto ask = selfAskingSquare(source, cache, {1, 1, 5}, images);
    (*ask)();
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return tiles.everyTileTried(1) && loads.backingOff() == waitingBefore + 1; }, 10s));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return network->watchCount() == 1; }, 10s));

    tiles.down = false;
    if (back == Back::AnotherTileAnswers) {
      map_detail::TileLoads::Square other;
      other.loaded = [images](const ImagePtr& image) {
        if (image) images->add();
      };
      loads.load(source, cache, {2, 2, 5}, std::move(other));
    } else {
      network->setFlags(kReachabilityReachable);
    }
    EXPECT_TRUE(images->waitFor([&](int n) { return n >= (back == Back::AnotherTileAnswers ? 2 : 1); }, 10s))
        << "the failed tile waited out its back-off";
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return loads.count() == 0; }, 10s));
    NetworkReachability::setProvider(nullptr);
  }
}

TEST(TileBackOffTest, AStackShortOfALayerThatFailedIsShownThenAskedAgain) {
  FlakyTiles base, overlay;
  overlay.down = false;
  auto source = base.source("short");
  source->urls = [&](KMTileAddress t) {
    return std::vector<URL>{*URL::parse(format("%@/tile?%d/%d/%d", base.server.baseURL(), t.zoom, t.x, t.y)),
                            *URL::parse(format("%@/tile?%d/%d/%d", overlay.server.baseURL(), t.zoom, t.x, t.y))};
  };
  auto clock = VirtualClock::create();
  source->setClock(clock);
  auto cache = std::make_shared<maptest::RecordingCache>();
  auto& loads = map_detail::TileLoads::shared();
  const size_t waitingBefore = loads.backingOff();

  auto images = std::make_shared<waiting::Counter>();
  auto ask = selfAskingSquare(source, cache, {3, 3, 5}, images);
  (*ask)();
  // The overlay alone is shown (not kept), and the tile waits out its back-off.
  ASSERT_TRUE(images->waitAtLeast(1));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return loads.backingOff() == waitingBefore + 1; }, 10s));
  EXPECT_EQ(cache->count(), 0u);

  base.down = false;
  clock->advance(Clock::seconds(map_detail::TileLoads::kFirstBackOff));
  EXPECT_TRUE(images->waitAtLeast(2)) << "the stack short of its base was never asked again";
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return cache->count() == 1; }, 10s)) << "the whole stack was not kept";
}

TEST(TileConnectionsTest, ABurstOfTilesSharesAFewConnectionsPerHost) {
  // Two hosts, as the guide's maps have: the base map and an overlay.
  testsupport::HTTPTestServer base, overlay;
  const std::string png = maptest::tilePNG(kBrought);
  for (auto* server : {&base, &overlay})
    server->route("/tile", [&png](const testsupport::HTTPTestRequest&) {
      testsupport::HTTPTestResponse r = maptest::pngResponse(png);
      r.delay = 20ms;
      return r;
    });
  auto source = std::make_shared<maptest::TestWebSource>(base.baseURL(), "burst");
  source->urls = [&](KMTileAddress t) {
    return std::vector<URL>{*URL::parse(format("%@/tile?%d/%d/%d", base.baseURL(), t.zoom, t.x, t.y)),
                            *URL::parse(format("%@/tile?%d/%d/%d", overlay.baseURL(), t.zoom, t.x, t.y))};
  };

  constexpr int kTiles = 40;
  std::atomic<int> images{0};
  std::vector<std::thread> threads;
  threads.reserve(kTiles);
  for (int i = 0; i < kTiles; ++i)
    threads.emplace_back([&, i] {
      if (source->imageForTile({uint32_t(i), 3, 6}, nullptr).image()) ++images;
    });
  for (auto& t : threads) t.join();

  EXPECT_EQ(images.load(), kTiles);
  EXPECT_EQ(base.requestCount(), size_t(kTiles));
  // Open at once: a connection the client closed and opened again is one.
  EXPECT_LE(base.mostConnectionsAtOnce(), 6u) << "connections to the base map's host";
  EXPECT_LE(overlay.mostConnectionsAtOnce(), 6u) << "connections to the overlay's host";
  // And kept: most tiles came on a connection an earlier one had used.
  EXPECT_LE(base.connectionCount(), size_t(kTiles / 2)) << "connections to the base map's host, over the test";
  EXPECT_LE(overlay.connectionCount(), size_t(kTiles / 2)) << "connections to the overlay's host, over the test";
}

TEST(TileConnectionsTest, ATransferQueuedLongerThanItsTimeOutGoesBeforeNewerOnes) {
  testsupport::HTTPTestServer server;
  server.route("/held", heldAnswer());
  server.route("/tile", testsupport::HTTPTestResponse::text("tile", "text/plain", 200));
  auto clock = VirtualClock::create();
  auto& fetcher = map_detail::TileFetcher::shared();
  const auto get = [&](const std::string& target, double timeout) {
    return fetcher.fetch(*URL::parse(server.baseURL() + target), timeout, clock, std::nullopt,
                         [](const KMBrandedAnswer&) {});
  };
  // Every connection to the host is taken; one of them times out first.
  std::vector<map_detail::TileFetcher::TicketPtr> held;
  for (size_t i = 0; i < map_detail::TileFetcher::kPerHost; ++i)
    held.push_back(get(format("/held?%d", int(i)), i == 0 ? 5 : 300));
  ASSERT_TRUE(server.waitForRequests(map_detail::TileFetcher::kPerHost));
  // A transfer asked for, then newer ones while it waits (as a caller of
  // imageForTile waits while gestures go on).
  std::vector<map_detail::TileFetcher::TicketPtr> queued{get("/tile?old", 5)};
  for (int i = 0; i < 4; ++i) queued.push_back(get(format("/tile?new%d", i), 5));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return fetcher.queued() == 5; }, 10s));

  // Its time-out has passed while it waited: the first place that frees is its.
  clock->advance(Clock::seconds(6));
  ASSERT_TRUE(server.waitForRequests(map_detail::TileFetcher::kPerHost + 1));
  EXPECT_EQ(server.requests()[map_detail::TileFetcher::kPerHost].target, "/tile?old");
  for (const auto& ticket : held) fetcher.cancel(ticket);
  for (const auto& ticket : queued) fetcher.cancel(ticket);
}

TEST(TileConnectionsTest, AHostBackFromSilenceHasItsStalledConnectsMadeAgainAtOnce) {
  testsupport::HTTPTestServer server{testsupport::HTTPTestServer::Options::withTLS()};
  HTTPReadStream::setDefaultCAFile(testsupport::HTTPTestServer::caFile());
  server.route("/held", heldAnswer());
  server.route("/tile", testsupport::HTTPTestResponse::text("tile", "text/plain", 200));
  HoldingRelay relay(server.port());
  auto clock = VirtualClock::create();
  auto& fetcher = map_detail::TileFetcher::shared();
  std::mutex m;
  std::map<std::string, int> statuses;  // of the transfers ended, by name
  const auto get = [&](const std::string& path) {
    return fetcher.fetch(*URL::parse(format("https://127.0.0.1:%d%@", int(relay.port()), path)), 300, clock,
                         std::nullopt, [&, path](const KMBrandedAnswer& answer) {
                           auto http = std::dynamic_pointer_cast<HTTPURLResponse>(answer.response);
                           std::lock_guard<std::mutex> g(m);
                           statuses[path] = http ? http->statusCode() : -1;
                         });
  };
  const auto ended = [&](const std::string& path) {
    std::lock_guard<std::mutex> g(m);
    return statuses.count(path) != 0;
  };

  // One transfer's request is out (its server holds the answer); then the
  // host goes away: another's connection is taken up by nobody.
  auto sent = get("/held");
  ASSERT_TRUE(server.waitForRequests(1));
  relay.hold = true;
  auto stalled = get("/tile?stalled");
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return relay.held() == 1; }, 10s));
  // The host says nothing for longer than kSilence, then answers a new transfer.
  clock->advance(Clock::seconds(map_detail::TileFetcher::kSilence + 1));
  relay.hold = false;
  auto fresh = get("/tile?fresh");

  // The stalled one is connected again and answered, well within its time-out;
  // the one whose request was out is not asked again.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended("/tile?fresh") && ended("/tile?stalled"); }, 10s))
      << "the transfer whose connect the host never took up waits out its time-out";
  EXPECT_EQ(statuses["/tile?stalled"], 200);
  size_t held = 0;
  for (const auto& r : server.requests()) held += r.path == "/held";
  EXPECT_EQ(held, 1u) << "a transfer whose request was out was sent again";
  EXPECT_FALSE(ended("/held"));
  fetcher.cancel(sent);
}

TEST(TileConnectionsTest, ACancelledTransferWhoseAnswerIsNearlyInRunsOnAndKeepsItsConnection) {
  using map_detail::TileFetcher;
  const struct {
    const char* name;
    double runOn;        // the fetcher's run-on seconds
    double afterCancel;  // seconds passing after the cancel, before the answer
    size_t connections;  // the server's, once a next transfer has ended
  } cases[] = {
      {"its answer comes within the run-on", TileFetcher::kRunOnSeconds, 0, 1},
      {"the run-on passes first: cut", TileFetcher::kRunOnSeconds, TileFetcher::kRunOnSeconds, 2},
      {"no run-on: cut at once", 0, 0, 2},
  };
  auto& fetcher = TileFetcher::shared();
  platform::ScopeExit restored([&] { fetcher.setRunOnSeconds(TileFetcher::kRunOnSeconds); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetcher.setRunOnSeconds(c.runOn);
    testsupport::HTTPTestServer server;
    // The server holds its answer until let go (as a slow or stopped one does).
    std::mutex m;
    std::condition_variable changed;
    bool letGo = false;
    server.route("/slow", [&](const testsupport::HTTPTestRequest&) {
      std::unique_lock<std::mutex> lock(m);
      changed.wait(lock, [&] { return letGo; });
      return testsupport::HTTPTestResponse::text("late", "text/plain", 200);
    });
    server.route("/tile", testsupport::HTTPTestResponse::text("tile", "text/plain", 200));
    const auto release = [&] {
      {
        std::lock_guard<std::mutex> g(m);
        letGo = true;
      }
      changed.notify_all();
    };
    platform::ScopeExit released(release);  // the server's thread is never left waiting
    auto clock = VirtualClock::create();
    std::atomic<int> slowEnded{0};
    auto slow =
        fetcher.fetch(server.url("/slow"), 300, clock, std::nullopt, [&](const KMBrandedAnswer&) { ++slowEnded; });
    ASSERT_TRUE(server.waitForRequests(1));

    fetcher.cancel(slow);
    // A transfer to another host, asked after the cancel, ends after it.
    testsupport::HTTPTestServer other;
    other.route("/tile", testsupport::HTTPTestResponse::text("tile", "text/plain", 200));
    std::atomic<bool> otherEnded{false};
    auto after =
        fetcher.fetch(other.url("/tile"), 300, clock, std::nullopt, [&](const KMBrandedAnswer&) { otherEnded = true; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return otherEnded.load(); }, 10s));
    if (c.afterCancel > 0) {
      clock->advance(Clock::seconds(c.afterCancel));
      EXPECT_TRUE(RunLoop::main().runUntil([&] { return fetcher.running() == 0; }, 10s))
          << "the transfer ran on past its run-on";
    }
    release();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return fetcher.running() == 0; }, 10s));

    // Either way its answer goes to nobody, and the next transfer is served;
    // on its connection where it ran on.
    std::atomic<int> tileStatus{0};
    auto tile = fetcher.fetch(server.url("/tile"), 300, clock, std::nullopt, [&](const KMBrandedAnswer& answer) {
      auto http = std::dynamic_pointer_cast<HTTPURLResponse>(answer.response);
      tileStatus = http ? http->statusCode() : -1;
    });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return tileStatus.load() != 0; }, 10s));
    EXPECT_EQ(tileStatus.load(), 200);
    EXPECT_EQ(server.connectionCount(), c.connections);
    EXPECT_EQ(slowEnded.load(), 0) << "a cancelled transfer delivered its answer";
  }
}

TEST(TileConnectionsTest, AHostIsItsSchemeNameAndPortWithTheSchemesPortWhenNoneIsWritten) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://tiles.example/a.png", "https://tiles.example:443/b.png", true},
      {"http://tiles.example/a.png", "http://tiles.example:80/b.png", true},
      {"http://TILES.example/a.png", "http://tiles.example/a.png", true},
      {"http://tiles.example/a.png", "https://tiles.example/a.png", false},
      {"http://tiles.example:8080/a.png", "http://tiles.example/a.png", false},
      {"https://tiles.example:80/a.png", "http://tiles.example/a.png", false},
  };
  for (const auto& c : cases) {
    const std::string a = map_detail::TileFetcher::hostOf(*URL::parse(c.a));
    const std::string b = map_detail::TileFetcher::hostOf(*URL::parse(c.b));
    EXPECT_EQ(a == b, c.same) << c.a << " " << c.b << ": " << a << ", " << b;
  }
}
