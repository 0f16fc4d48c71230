/*
 * Drives a web map source against a test HTTP server and checks which requests it sends, what
 * picture comes back, what reaches the cache and which notifications are posted. Routes are set
 * first, then a tile is asked for, mostly through imageForTile, which returns once the tile is
 * settled. A null image has two meanings kept apart here: isNoSuchTile() for an address without a
 * tile, and a plain empty result for a fetch that gave nothing. Time-out tests run that blocking
 * call on a second thread and move a virtual clock from their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "map/KMConfiguration.h"
#include "map/tests/MapTestSupport.h"
#include "platform/graphics/PixelStore.h"
#include "testsupport/Waiting.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

using maptest::pngResponse;
using maptest::RecordingCache;
using maptest::TestWebSource;
using maptest::TileNotifications;
using maptest::tilePNG;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

const platform::Color kBlue{0, 0, 1, 1};
const platform::Color kRed{1, 0, 0, 1};

TEST(WebMapSourceTest, FetchesStoresAndAnnouncesATileThenAnswersFromTheCache) {
  HTTPTestServer server;
  server.route("/tiles/3/1/2.png", pngResponse(tilePNG(kBlue)));
  auto source = std::make_shared<TestWebSource>(server.baseURL());
  auto cache = std::make_shared<RecordingCache>();
  TileNotifications notes;

  KMTileResult r = source->imageForTile(KMTileAddressMake(1, 2, 3), cache);
  ASSERT_TRUE(r.image());
  EXPECT_EQ(r.image()->pixelAt(4, 4), (platform::Image::Pixel{0, 0, 255, 255}));
  EXPECT_EQ(cache->count(), 1u);
  // The key packs zoom, column and row as 3 << 56 | 1 << 28 | 2. It is written out as a number, so
  // a change of layout fails here even if KMTileAddressKey changes along with the source.
  EXPECT_TRUE(cache->images.count({0x0300000010000002ull, "Test"}));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), KMConfiguration::sharedInstance()->userAgent());

  ASSERT_TRUE(notes.waitFor(2));
  EXPECT_EQ(notes.seen[0].name, "KMTileRequested");
  EXPECT_EQ(notes.seen[1].name, "KMTileRetrieved");
  for (const auto& n : notes.seen) {
    EXPECT_EQ(n.key, 0x0300000010000002ull);
    EXPECT_TRUE(n.unsigned64);
  }

  // A cache hit: the same image, no request, no notification.
  KMTileResult again = source->imageForTile(KMTileAddressMake(1, 2, 3), cache);
  EXPECT_EQ(again.image(), r.image());
  EXPECT_EQ(server.requestCount(), 1u);
  notes.settle();
  EXPECT_EQ(notes.seen.size(), 2u);
}

TEST(WebMapSourceTest, ColumnsWrapAndTilesOffTheGridAreNoTilesWithoutARequest) {
  HTTPTestServer server;
  server.route("/tiles/3/3/2.png", pngResponse(tilePNG(kBlue)));
  auto source = std::make_shared<TestWebSource>(server.baseURL());
  // Only zoom 4 is refused, so (1, 1, 4), which lies inside that zoom's 16 by 16 grid, is turned
  // down by this predicate and not by the grid check.
  source->hasTile = [](KMTileAddress t) { return t.zoom != 4; };
  auto cache = std::make_shared<RecordingCache>();
  TileNotifications notes;

  // Zoom 3 has 2^3 = 8 columns, so column 11 wraps to 11 - 8 = 3, and the path, the cache key and
  // the notifications all carry 3. Rows do not wrap: they run from 0 to 7, and row 8 below is
  // refused.
  EXPECT_TRUE(source->imageForTile(KMTileAddressMake(8 + 3, 2, 3), cache).image());
  EXPECT_TRUE(cache->images.count({KMTileAddressKey(KMTileAddressMake(3, 2, 3)), "Test"}));
  ASSERT_TRUE(notes.waitFor(2));
  EXPECT_EQ(notes.seen[0].key, KMTileAddressKey(KMTileAddressMake(3, 2, 3)));

  // A row below the grid (the dummy tile) and a tile the source says it lacks.
  for (KMTileAddress tile : {KMTileAddressMake(1, 8, 3), KMTileAddressMake(1, 1, 4)}) {
    KMTileResult r = source->imageForTile(tile, cache);
    EXPECT_TRUE(r.isNoSuchTile());
    EXPECT_FALSE(r.image());
  }
  EXPECT_EQ(server.requestCount(), 1u);
  // The one lookup belongs to the wrapped tile; both refusals come before the cache is consulted.
  EXPECT_EQ(cache->lookups, 1);
  notes.settle();
  EXPECT_EQ(notes.seen.size(), 2u);
}

// A try ends the fetch when it yields a decodable image or a 404; the other answers here are tried
// again, up to 3 requests. Keeping is stricter than showing: the image sent with status 500 is
// returned after one request but not stored.
TEST(WebMapSourceTest, TriesStopAtA404OrAnImageAndOnlyA200ImageIsKept) {
  const std::string png = tilePNG(kBlue);
  const struct {
    const char* name;
    HTTPTestResponse response;
    size_t requests;
    bool image;
    bool cached;
  } cases[] = {
      {"200 image", pngResponse(png), 1, true, true},
      {"404", HTTPTestResponse::withStatus(404), 1, false, false},
      {"500 error page", HTTPTestResponse::text("<html>oops</html>", "text/html", 500), 3, false, false},
      {"200 error page", HTTPTestResponse::text("<html>maintenance</html>", "text/html", 200), 3, false, false},
      {"200 empty", HTTPTestResponse::text("", "image/png", 200), 3, false, false},
      {"500 with an image", pngResponse(png, 500), 1, true, false},
      {"truncated image", pngResponse(png.substr(0, png.size() / 2)), 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer server;
    server.route("/tiles/2/1/1.png", c.response);
    auto source = std::make_shared<TestWebSource>(server.baseURL());
    auto cache = std::make_shared<RecordingCache>();
    KMTileResult r = source->imageForTile(KMTileAddressMake(1, 1, 2), cache);
    EXPECT_EQ(server.requestCount(), c.requests);
    EXPECT_EQ(bool(r.image()), c.image);
    // Even a 404 gives a plain empty result; no such tile is the answer for addresses refused
    // before a request.
    EXPECT_FALSE(r.isNoSuchTile());
    EXPECT_EQ(cache->count(), c.cached ? 1u : 0u);
  }
}

TEST(WebMapSourceTest, EachTryTimesOutAfterItsShareOfTheBudget) {
  HTTPTestServer server;
  server.route("/tiles/1/0/0.png", HTTPTestResponse::silent());
  auto clock = platform::VirtualClock::create();
  auto source = std::make_shared<TestWebSource>(server.baseURL());
  source->setClock(clock);
  source->setRequestTimeoutSeconds(15);  // 3 tries of 5 s
  auto cache = std::make_shared<RecordingCache>();

  // The call blocks until the last try is over, so this thread must stay free to move the clock.
  // The future is declared after the objects captured by reference, and its destructor waits for
  // the thread, so they outlive the call.
  auto fetch = std::async(std::launch::async, [&] { return source->imageForTile(KMTileAddressMake(0, 0, 1), cache); });
  for (size_t tryNumber = 1; tryNumber <= 3; ++tryNumber) {
    // The clock moves only once the try's request is in, since its 5 s count from its own start.
    // The first try, begun at 0, is still open at 4.9 and over at 5.1; the second then begins at
    // 5.1 and gets the same treatment.
    ASSERT_TRUE(server.waitForRequests(tryNumber));
    clock->advance(4.9);
    EXPECT_FALSE(server.waitForRequests(tryNumber + 1, std::chrono::milliseconds(100))) << "try " << tryNumber;
    clock->advance(0.2);
  }
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fetch.get().image());
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(cache->count(), 0u);
}

// A fetch with nothing to request still posts both notifications, so an observer that pairs
// requested with retrieved is not left waiting.
TEST(WebMapSourceTest, NoTriesOrNoAddressGiveNothingAfterBothNotifications) {
  HTTPTestServer server;
  server.route("/tiles/1/1/1.png", pngResponse(tilePNG(kBlue)));
  for (bool noTries : {true, false}) {
    SCOPED_TRACE(noTries ? "retry count 0" : "no URL");
    auto source = std::make_shared<TestWebSource>(server.baseURL());
    if (noTries)
      source->setRetryCount(0);
    else
      source->urls = [](KMTileAddress) { return std::vector<platform::URL>{}; };
    auto cache = std::make_shared<RecordingCache>();
    TileNotifications notes;
    KMTileResult r = source->imageForTile(KMTileAddressMake(1, 1, 1), cache);
    EXPECT_FALSE(r.image());
    EXPECT_FALSE(r.isNoSuchTile());
    ASSERT_TRUE(notes.waitFor(2));
    EXPECT_EQ(notes.seen[0].name, "KMTileRequested");
    EXPECT_EQ(notes.seen[1].name, "KMTileRetrieved");
    EXPECT_EQ(cache->adds, 0);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(WebMapSourceTest, ANonCacheableSourceNeitherReadsNorWritesTheCache) {
  HTTPTestServer server;
  server.route("/tiles/1/1/1.png", pngResponse(tilePNG(kBlue)));
  auto source = std::make_shared<TestWebSource>(server.baseURL());
  source->setCacheable(false);
  auto cache = std::make_shared<RecordingCache>();
  TileNotifications notes;
  EXPECT_TRUE(source->imageForTile(KMTileAddressMake(1, 1, 1), cache).image());
  EXPECT_TRUE(source->imageForTile(KMTileAddressMake(1, 1, 1), cache).image());
  EXPECT_EQ(cache->lookups, 0);
  EXPECT_EQ(cache->adds, 0);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(notes.waitFor(4));
}

// A disc of the colour in the middle of a transparent tile.
std::string overlayPNG(const platform::Color& color, int side) {
  // The disc fills the middle half: 8 to 24 for side 32, 4 to 12 for side 16. A centre pixel
  // therefore shows the colour, and a corner pixel shows whatever lies beneath.
  auto image = platform::GraphicsContext::imageWithDrawing(
      {double(side), double(side)}, false, 1, [&](platform::GraphicsContext& c) {
        c.setFillColor(color);
        c.fillEllipseInRect({{side / 4.0, side / 4.0}, {side / 2.0, side / 2.0}});
      });
  return std::string(image->PNGRepresentation().view());
}

TEST(WebMapSourceTest, LayersAreFetchedTogetherAndDrawnBottomFirst) {
  HTTPTestServer server;
  server.route("/base.png", pngResponse(tilePNG(kBlue, 32)));
  server.route("/marks.png", pngResponse(overlayPNG(kRed, 32)));
  server.route("/small-marks.png", pngResponse(overlayPNG(kRed, 16)));
  server.route("/error.html", HTTPTestResponse::text("<html>busy</html>", "text/html", 503));

  auto fetch = [&](std::vector<std::string> paths, RecordingCache& cache) {
    auto source = std::make_shared<TestWebSource>(server.baseURL());
    source->urls = [&](KMTileAddress) {
      std::vector<platform::URL> urls;
      urls.reserve(paths.size());
      for (const auto& p : paths) urls.push_back(server.url(p));
      return urls;
    };
    // The empty deleter makes a shared_ptr that does not own the cache, which is a local of the
    // calling block and must outlive every use of this pointer.
    return source->imageForTile(KMTileAddressMake(0, 0, 1), std::shared_ptr<KMTileCacheProtocol>(&cache, [](auto*) {}))
        .image();
  };

  {  // Both layers: the marks over the base, and kept.
    RecordingCache cache;
    auto image = fetch({"/base.png", "/marks.png"}, cache);
    ASSERT_TRUE(image);
    EXPECT_TRUE(testsupport::matchesGolden(*image, "tests/golden/stacked-tile.png"));
    EXPECT_EQ(cache.count(), 1u);
  }
  {  // The first layer sets the size.
    RecordingCache cache;
    // The 32-pixel base is drawn over the 16-pixel marks, yet the result stays 16 wide. Pixel (15,
    // 15) lies outside the disc, so blue there shows that the second layer reaches the far corner.
    auto image = fetch({"/small-marks.png", "/base.png"}, cache);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 16);
    EXPECT_EQ(image->pixelAt(15, 15), (platform::Image::Pixel{0, 0, 255, 255}));
  }
  {  // Only the second layer answers: it alone is shown, and not kept.
    RecordingCache cache;
    auto image = fetch({"/missing.png", "/marks.png"}, cache);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelAt(0, 0).alpha, 0);
    EXPECT_EQ(image->pixelAt(16, 16), (platform::Image::Pixel{255, 0, 0, 255}));
    // Storing an incomplete stack would make later calls answer from the cache without the missing
    // layer.
    EXPECT_EQ(cache.count(), 0u);
  }
  {  // A layer answering with an error page: shown without it, not kept.
    RecordingCache cache;
    auto image = fetch({"/base.png", "/error.html"}, cache);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelAt(16, 16), (platform::Image::Pixel{0, 0, 255, 255}));
    EXPECT_EQ(cache.count(), 0u);
  }
}

TEST(WebMapSourceTest, ALayerSilentBeyondTheBudgetIsLeftOut) {
  HTTPTestServer server;
  HTTPTestResponse base = pngResponse(tilePNG(kBlue, 32));
  base.close = true;  // so that its answer is seen to be out
  server.route("/base.png", base);
  server.route("/marks.png", HTTPTestResponse::silent());
  auto clock = platform::VirtualClock::create();
  auto source = std::make_shared<TestWebSource>(server.baseURL());
  source->setClock(clock);
  source->setRequestTimeoutSeconds(15);  // 3 tries of 5 s per layer, 15 s for the tile
  source->urls = [&](KMTileAddress) {
    return std::vector<platform::URL>{server.url("/base.png"), server.url("/marks.png")};
  };
  auto cache = std::make_shared<RecordingCache>();

  auto fetch = std::async(std::launch::async, [&] { return source->imageForTile(KMTileAddressMake(0, 0, 1), cache); });
  ASSERT_TRUE(server.waitForRequests(2));
  // The base must be answered before the clock moves, because its own try is limited to 5 s on the
  // same clock.
  ASSERT_TRUE(server.waitForClosedConnections(1));
  clock->advance(4.9);
  EXPECT_EQ(fetch.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(10);  // the silent layer's first try has timed out; its second is under way
  // The clock stands at 14.9. The try begun at 0 is over, its successor runs until 19.9, and the
  // tile has 0.1 s of its 15 left, so the fetch is still pending; the next step, to 15.1, ends it
  // with the base alone.
  ASSERT_TRUE(server.waitForRequests(3));
  EXPECT_EQ(fetch.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock->advance(0.2);
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const platform::ImagePtr image = fetch.get().image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelAt(16, 16), (platform::Image::Pixel{0, 0, 255, 255}));
  EXPECT_EQ(cache->count(), 0u);

  // The layer's tries go on after the tile is done, up to the retry count, each ending with its time-out.
  clock->advance(5);
  // At 20.1 the second try, due at 19.9, is over and the third begins: one request for the base
  // and three for the marks make 4. The next advance, to 25.2, passes the third's end at 25.1, and
  // no try is left for a fifth.
  ASSERT_TRUE(server.waitForRequests(4));
  clock->advance(5.1);
  EXPECT_FALSE(server.waitForRequests(5, std::chrono::milliseconds(100)));
}

// A stack is drawn into one picture, and each layer's picture is let go
// once drawn onto it: when the tile is handed out, the stacked picture is the
// only one of a tile's size still held (pictures that large live in the
// pixel store, which counts them).
TEST(WebMapSourceTest, AStackDeliveredHoldsNoPictureButItsOwn) {
  constexpr int kSide = 256;
  constexpr size_t kPicture = size_t{kSide} * kSide * 4;
  HTTPTestServer server;
  server.route("/base.png", pngResponse(tilePNG(kBlue, kSide)));
  server.route("/marks.png", pngResponse(overlayPNG(kRed, kSide)));
  auto source = std::make_shared<TestWebSource>(server.baseURL());
  source->urls = [&](KMTileAddress) {
    return std::vector<platform::URL>{server.url("/base.png"), server.url("/marks.png")};
  };

  // The store may already hold pictures from elsewhere, so only the growth from here on is
  // measured.
  const size_t before = platform::pixelStoreFigures().inUse;
  std::promise<std::pair<platform::ImagePtr, size_t>> delivered;
  auto loading = KMAbstractWebMapSource::fetchTile(
      source, KMTileAddressMake(1, 0, 3), nullptr, [&](const KMAbstractWebMapSource::FetchResult& result) {
        // The figure is read inside the callback, at the moment of delivery; after the wait, a
        // layer let go late would no longer show. A second set_value would throw, so the callback
        // must run just once.
        delivered.set_value({result.image, platform::pixelStoreFigures().inUse - before});
      });
  auto arrived = delivered.get_future();
  ASSERT_EQ(arrived.wait_for(waiting::kTimeout), std::future_status::ready);
  const auto [image, held] = arrived.get();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelAt(kSide / 2, kSide / 2), (platform::Image::Pixel{255, 0, 0, 255}));
  EXPECT_EQ(image->pixelAt(2, 2), (platform::Image::Pixel{0, 0, 255, 255}));
  // One picture takes 256 x 256 x 4 = 262144 bytes. A limit below 524288 leaves room for the
  // stacked picture and some overhead, but not for a whole layer beside it.
  EXPECT_LT(held, 2 * kPicture) << "pictures held beside the stacked one";
}

TEST(WebMapSourceTest, AHugeBodyIsNoTile) {
  HTTPTestServer server;
  // Two gigabytes announced: the load ends at the header.
  server.route("/tiles/1/0/0.png",
               HTTPTestResponse::text(tilePNG(kBlue), "image/png").header("Content-Length", "2147483648"));
  // A body without a length that goes on past the limit.
  HTTPTestResponse endless =
      HTTPTestResponse::text(std::string(KMAbstractWebMapSource::kMaximumTileDataLength + 1, 'x'), "image/png");
  // With this framing the body ends where the connection does, so no header gives its size away
  // and the limit, passed by one byte, is met only while reading.
  endless.framing = HTTPTestResponse::Framing::UntilClose;
  server.route("/tiles/1/1/0.png", endless);

  auto source = std::make_shared<TestWebSource>(server.baseURL());
  // One try for each tile makes the two addresses add up to the 2 requests expected at the end.
  source->setRetryCount(1);
  auto cache = std::make_shared<RecordingCache>();
  for (uint32_t x : {0u, 1u}) {
    KMTileResult r = source->imageForTile(KMTileAddressMake(x, 0, 1), cache);
    EXPECT_FALSE(r.image()) << x;
  }
  EXPECT_EQ(cache->count(), 0u);
  EXPECT_EQ(server.requestCount(), 2u);
}

}  // namespace
