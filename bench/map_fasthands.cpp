// Fast hands, then drain: how long after a user's fast hands stop the map
// needs to show the view they left it on, against the floor of fetching and
// drawing that view's tiles alone.
//
// Ours (BM_FastHandsThenDrain_KMMapView/layers:N): a 1024 x 768 map view in a
// window, over a web source of N layers per tile (the base and N - 1
// overlays, as the guide's map stacks trails over its base map), with the
// map view's own tile cache (its memory cache and its database cache, in a
// fresh temporary home) and the shared worker pool. The tiles come from a
// loopback tile server in a process of its own (bench/map_tileserver.cpp)
// that answers each request after 50 ms. A script played in real time, as a
// user's hands would: 20 flings in turning directions, each thrown while the
// last still glides, and 7 bursts of 3 to 5 wheel notches (PointerInput, as
// the desktop turns a wheel into pinches), a fling right after each burst
// but the last, which ends the script on a level and a place not shown before. Frames are rendered at 60 a second
// (the gestures and animations on the media clock, moved a frame at a time;
// the tiles load on real threads meanwhile). Timed (manual time) is the time
// from where the final view is first known, the first frame of the last
// stretch that shows the final view's middle tile at its level (the last
// burst reaches that level a few notches before its end, and the map asks for
// the final view's tiles from then on; the floor's clock starts where it
// learns the view too), to the first frame in which every square in view
// shows its own zoom's tile whole: the tiles of each zoom have a colour of
// their own and the overlays tint them, so a frame whose every sampled pixel
// (every 16th of every 16th row) has the colour of the view's level under all
// its layers is drawn; a square drawn from another zoom, missing a layer, or
// still loading shows otherwise. Counters:
//   level_ahead_s   from the clock's start to the last gesture
//   cached_at_start   tiles of the final view in the map's caches at the clock's
//                start (fetched during the script: the peer never has them)
//   floor_missing_s, vs_floor_missing   the peer's time for only the final
//                view's tiles that ours still had to fetch, and drawn_s / that
//   cpu_s        CPU seconds of the process from the last gesture to drawn
//                (here and below less what the benchmark's own sampling of
//                its threads and sockets took)
//   quiet_s      seconds from the last gesture until the process is quiet
//                (under 5 % of a core for half a second; rendering stops once
//                drawn), cpu_quiet_s the CPU seconds until then (at most 30 s)
//   threads, sockets   the most the process had at any sample (every frame);
//                threads_before, sockets_before: at the run's start (what
//                runs before left, such as kept-alive connections)
//   requests, new_connections   tile requests the server answered during
//                the run, and the connections opened during it that carried them
//   floor_s, vs_floor   the peer's time for this run's final view, fetched
//                right after, and drawn_s / floor_s
//   rest_s       when the view stopped moving, from the clock's start
//   undrawn      1 when the view was not drawn within 60 s of the last gesture
//   other_view   1 when the run ended on another view than the floor's (never seen)
//
// The peer, the floor (BM_FastHandsThenDrain_Floor/layers:N): the final
// view's tiles alone (the script's final view, the same on every run as the
// gestures run on the media clock), every layer of each fetched from the same
// server with libcurl's multi interface over at most six connections
// (CURLMOPT_MAX_HOST_CONNECTIONS, as browsers keep per host), each tile
// decoded with cairo and drawn at its place and scale into a surface of the
// window's size once its layers are in. Same counters where they apply.
//
// Ours also reports, within its own run, the floor of its own final view
// (vs_floor), so one run gives the ratio; the pair's two lines give it too.
//
//   taskset -c 6,7 build/release/bench/bench_map --benchmark_filter=FastHands
//       --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/FastHandsTiles.h"
#include "map/KMAbstractWebMapSource.h"
#include "map/KMMapTiledLayerView.h"
#include "map/KMMapView.h"
#include "map/KMTileCache.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/TiledLayer.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "platform/ui/views/PointerInput.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/Window.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Threads.h"
#include "testsupport/VirtualDisplay.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kWidth = 1024, kHeight = 768;
constexpr int kDelayMilliseconds = 50;
constexpr auto kDrawPatience = 60s;
constexpr auto kQuietPatience = 30s;
constexpr platform::Coordinate kStart{61.5, 8.8};
constexpr float kStartZoom = 12;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- The process: CPU time, threads, sockets

// The CPU seconds the process's own sampling (Peaks::sample, on the main
// thread: reading /proc for every descriptor) has taken so far.
double samplingSeconds = 0;

// The CPU seconds the process has spent, less its own sampling.
double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime) - samplingSeconds;
}

double threadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int socketCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int sockets = 0;
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, size_t(n)).starts_with("socket:")) ++sockets;
  }
  ::closedir(dir);
  return sockets;
}

// The most threads and sockets the process had at any sample, and how many it
// had at the first (a benchmark earlier in the process may have left some,
// such as kept-alive connections).
struct Peaks {
  int threads = 0, sockets = 0;
  int threadsBefore = -1, socketsBefore = -1;
  void sample() {
    const double start = threadCPUSeconds();
    if (threadsBefore < 0) threadsBefore = testsupport::threadCount(), socketsBefore = socketCount();
    threads = std::max(threads, testsupport::threadCount());
    sockets = std::max(sockets, socketCount());
    samplingSeconds += threadCPUSeconds() - start;
  }
};

// --- The tile server, started once

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct TileServer {
  std::unique_ptr<testsupport::ChildProcess> process;
  std::string base;  // http://127.0.0.1:<port>
  std::string why;   // why there is none

  struct Stats {
    double requests = 0, connections = 0;
  };
  Stats stats() const {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/stats").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    Stats s;
    std::istringstream words(body);
    std::string requests, connections;
    if (ok && !(words >> requests >> s.requests >> connections >> s.connections)) s = {};
    return s;
  }
};

const TileServer& tileServer() {
  static const TileServer server = [] {
    TileServer s;
    s.process = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{BENCH_MAP_TILESERVER, std::to_string(kDelayMilliseconds)});
    const auto line = s.process->started() ? s.process->readLine() : std::nullopt;
    if (!line || !line->starts_with("port "))
      s.why = "the tile server " BENCH_MAP_TILESERVER " did not start";
    else
      s.base = "http://127.0.0.1:" + line->substr(5);
    return s;
  }();
  return server;
}

std::string tileURL(const std::string& base, int layer, int zoom, uint32_t x, uint32_t y) {
  return platform::format("%@/tile/%d/%d/%u/%u.png", base, layer, zoom, x, y);
}

// The web source of `layers` layers over the tile server (none: a source
// that answers nothing, for a run that only needs where the view ends).
class LayeredSource : public KMAbstractWebMapSource {
 public:
  LayeredSource(std::string base, int layers) : base_(std::move(base)), layers_(layers) {
    setMinZoom(1);
    setMaxZoom(18);
    setRequestTimeoutSeconds(30);
    if (base_.empty()) setRetryCount(0);
  }
  std::optional<platform::URL> URLForTile(KMTileAddress t) override {
    return platform::URL::parse(tileURL(base_, 0, t.zoom, t.x, t.y));
  }
  std::vector<platform::URL> URLsForTile(KMTileAddress t) override {
    std::vector<platform::URL> urls;
    if (base_.empty()) return urls;
    for (int layer = 0; layer < layers_; ++layer)
      if (auto url = platform::URL::parse(tileURL(base_, layer, t.zoom, t.x, t.y))) urls.push_back(*url);
    return urls;
  }
  std::string uniqueTilecacheKey() const override { return "FastHands" + std::to_string(layers_); }
  std::string shortName() const override { return uniqueTilecacheKey(); }
  std::string shortAttribution() const override { return "bench"; }

 private:
  const std::string base_;
  const int layers_;
};

// --- The view the hands left

struct ViewTile {
  int zoom;
  uint32_t x, y;
  platform::Rect rect;  // in the window, in pixels
};
struct FinalView {
  int level = 0;
  std::vector<ViewTile> tiles;
};

// The level the view shows at a zoom: the coarsest whose tiles are at least
// as dense as the screen (the script ends well inside a level, never near a
// whole zoom, where rounding would decide).
int levelOf(float zoom) { return static_cast<int>(std::ceil(double(zoom) - 1e-3)); }

// Every tile of the level that the window shows, and where.
FinalView finalViewOf(const KMMapView& map) {
  FinalView view;
  view.level = levelOf(map.zoom());
  const double n = std::exp2(view.level);
  auto column = [&](double longitude) { return (longitude + 180) / 360 * n; };
  auto row = [&](double latitude) {
    const double phi = latitude * M_PI / 180;
    return (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / M_PI) / 2 * n;
  };
  auto corner = [&](double x, double y) {  // a tile corner's coordinate
    return platform::Coordinate{std::atan(std::sinh(M_PI * (1 - 2 * y / n))) * 180 / M_PI, x / n * 360 - 180};
  };
  const platform::Coordinate topLeft = map.pixelToCoordinate({0, 0});
  const platform::Coordinate bottomRight = map.pixelToCoordinate({kWidth, kHeight});
  for (auto y = uint32_t(std::floor(row(topLeft.latitude))); y <= uint32_t(std::floor(row(bottomRight.latitude))); ++y)
    for (auto x = uint32_t(std::floor(column(topLeft.longitude)));
         x <= uint32_t(std::floor(column(bottomRight.longitude))); ++x) {
      const platform::Point a = map.coordinateToPixel(corner(x, y));
      const platform::Point b = map.coordinateToPixel(corner(x + 1.0, y + 1.0));
      view.tiles.push_back({view.level, x, y, {a.x, a.y, b.x - a.x, b.y - a.y}});
    }
  return view;
}

// The tile's square in a map's tiled layer (whose side is the world's).
platform::Rect tiledRect(const platform::TiledLayer& layer, const ViewTile& t) {
  const double side = layer.bounds().width() / std::exp2(t.zoom);
  return {t.x * side, t.y * side, side, side};
}

// Every sampled pixel of the frame shows the colour (the controls in the
// bottom-left corner aside).
bool allOf(platform::GraphicsContext& c, fasthands::RGB colour) {
  const auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
  for (int y = 8; y < c.pixelHeight(); y += 16)
    for (int x = 8; x < c.pixelWidth(); x += 16) {
      if (y > c.pixelHeight() - 48 && x < 160) continue;
      const uint8_t* p = c.pixels() + static_cast<size_t>(y) * c.bytesPerRow() + static_cast<size_t>(x) * 4;
      if (!near(p[2], colour.r) || !near(p[1], colour.g) || !near(p[0], colour.b)) return false;
    }
  return true;
}

// --- The floor: the final view's tiles by libcurl's multi interface, drawn with cairo

cairo_status_t readPNG(void* closure, unsigned char* data, unsigned int length) {
  auto* rest = static_cast<std::string_view*>(closure);
  if (rest->size() < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, rest->data(), length);
  rest->remove_prefix(length);
  return CAIRO_STATUS_SUCCESS;
}

struct FloorRun {
  double seconds = 0, cpu = 0;
  bool drawn = false;
};

FloorRun fetchAndDraw(const std::string& base, const FinalView& view, int layers, Peaks& peaks) {
  struct Transfer {
    CURL* easy = nullptr;
    size_t tile = 0;
    std::string body;
  };
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kWidth), int(kHeight));
  cairo_t* cr = cairo_create(target);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
  std::vector<Transfer> transfers(view.tiles.size() * size_t(layers));
  std::vector<int> pending(view.tiles.size(), layers);
  for (size_t i = 0; i < transfers.size(); ++i) {
    Transfer& t = transfers[i];
    t.tile = i / size_t(layers);
    const ViewTile& tile = view.tiles[t.tile];
    t.easy = curl_easy_init();
    curl_easy_setopt(t.easy, CURLOPT_URL, tileURL(base, int(i % size_t(layers)), tile.zoom, tile.x, tile.y).c_str());
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
    curl_multi_add_handle(multi, t.easy);
  }
  size_t drawnTiles = 0;
  bool failed = false;
  for (int running = 1; running > 0 && !failed;) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      if (message->data.result != CURLE_OK || status != 200) failed = true;
      if (--pending[t->tile] != 0) continue;
      // Every layer of the tile is in: decoded and drawn, bottom first.
      const ViewTile& tile = view.tiles[t->tile];
      for (int layer = 0; layer < layers; ++layer) {
        std::string_view png = transfers[t->tile * size_t(layers) + size_t(layer)].body;
        cairo_surface_t* image = cairo_image_surface_create_from_png_stream(readPNG, &png);
        if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) failed = true;
        cairo_save(cr);
        cairo_translate(cr, tile.rect.origin.x, tile.rect.origin.y);
        cairo_scale(cr, tile.rect.size.width / fasthands::kTileSide, tile.rect.size.height / fasthands::kTileSide);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_rectangle(cr, 0, 0, fasthands::kTileSide, fasthands::kTileSide);
        cairo_fill(cr);
        cairo_restore(cr);
        cairo_surface_destroy(image);
      }
      ++drawnTiles;
    }
    peaks.sample();
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  cairo_surface_flush(target);
  FloorRun run;
  run.seconds = seconds(Clock::now() - t0);
  run.cpu = cpuSeconds() - cpu0;
  run.drawn = !failed && drawnTiles == view.tiles.size();
  for (Transfer& t : transfers) {
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
  }
  curl_multi_cleanup(multi);
  // What was drawn is the view's colour (the middle pixel, as a check of the drawing).
  const uint8_t* middle = cairo_image_surface_get_data(target) +
                          size_t(kHeight / 2) * size_t(cairo_image_surface_get_stride(target)) + size_t(kWidth / 2) * 4;
  const fasthands::RGB want = fasthands::squareColour(view.level, layers);
  if (std::abs(middle[2] - want.r) > 4 || std::abs(middle[1] - want.g) > 4 || std::abs(middle[0] - want.b) > 4)
    run.drawn = false;
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  return run;
}

// --- Ours: the map view in a window, the script, the drain

// Waits until the process has been quiet (under 5 % of a core) for half a
// second, running the main loop meanwhile, or the patience has run out;
// answers when it was quiet.
Clock::time_point waitForQuiet(Peaks* peaks) {
  const auto end = Clock::now() + kQuietPatience;
  std::vector<std::pair<Clock::time_point, double>> samples;
  for (;;) {
    const auto now = Clock::now();
    samples.emplace_back(now, cpuSeconds());
    if (peaks) peaks->sample();
    while (samples.size() > 1 && now - samples[1].first >= 500ms) samples.erase(samples.begin());
    if (now - samples.front().first >= 500ms &&
        samples.back().second - samples.front().second < 0.05 * seconds(now - samples.front().first))
      return now;
    if (now >= end) return now;
    (void)platform::RunLoop::main().runUntil([] { return false; }, 50ms);
  }
}

struct Scene {
  explicit Scene(const KMTileSourcePtr& source) : cacheKey(source->uniqueTilecacheKey()) {
    platform::Bundle::setMainBundlePath(BENCH_MAP_RESOURCES_DIR);
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, kWidth, kHeight});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    fingers = std::make_unique<platform::TouchInjector>(window, clock);
    pointer = std::make_unique<platform::PointerInput>(window);
    map = KMMapView::create({0, 0, kWidth, kHeight}, source, kStart, kStartZoom, 18, 1, nullptr);
    map->setShowLogoBug(false);
    window->addSubview(map);
  }
  ~Scene() {
    window->cancelAllTouches();
    pointer.reset();
    fingers.reset();
    map.reset();
    window.reset();
    platform::Transaction::flush();
    platform::setMediaClock(nullptr);
    platform::Screen::mainScreen().reset();
    platform::Bundle::setMainBundlePath("");
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // A frame: the media clock a sixtieth of a second on, with what falls due;
  // in real time also the main loop's work for as long (tiles arriving); the
  // frame rendered.
  std::shared_ptr<platform::GraphicsContext> frame() {
    fingers->wait(1.0 / 60);
    if (realTime) (void)platform::RunLoop::main().runUntil([] { return false; }, 16ms);
    const auto before = Clock::now();
    auto picture = window->renderFrame();
    // The first frame of the last stretch that shows the final view's middle
    // tile at its level: that frame asks for the final view's tiles.
    if (finalTile) {
      const auto views = map->tiledLayerViews();
      const auto tiled = views.empty() ? nullptr : views.front()->tiledLayer();
      const uint64_t frames = tiled ? tiled->framesDrawn() : 0;
      if (frames == 0 || tiled->leftTileOutSince(frames - 1, tiledRect(*tiled, *finalTile)))
        finalLevelSince.reset();
      else if (!finalLevelSince) {
        finalLevelSince = before;
        // How many of the final view's tiles the map's caches hold already.
        cachedAtStart = 0;
        const auto cache = map->tileCache();
        missingAtStart.clear();
        for (const ViewTile& t : finalTiles) {
          if (cache && cache->cachedImage(KMTileAddressMake(t.x, t.y, static_cast<int16_t>(t.zoom)), cacheKey))
            ++cachedAtStart;
          else
            missingAtStart.push_back(t);
        }
      }
    }
    peaks.sample();
    return picture;
  }

  // A fling: down, two fast moves, up, and the frames of its glide (the next
  // gesture comes while it still glides).
  void fling(int direction) {
    static constexpr platform::Point kWays[8] = {{1, 0},  {0.7, 0.7},   {0, 1},  {-0.7, 0.7},
                                                 {-1, 0}, {-0.7, -0.7}, {0, -1}, {0.7, -0.7}};
    const platform::Point way = kWays[direction % 8], middle{kWidth / 2, kHeight / 2};
    fingers->down(1, {middle.x - 80 * way.x, middle.y - 80 * way.y});
    frame();
    fingers->move(1, middle);
    frame();
    fingers->move(1, {middle.x + 80 * way.x, middle.y + 80 * way.y});
    frame();
    fingers->up(1);
    for (int i = 0; i < 12; ++i) frame();
  }

  // Wheel notches a frame apart, at a point off the middle: in (positive) or out.
  void burst(int notches) {
    const platform::Point at{kWidth * 0.4, kHeight * 0.6};
    for (int i = 0; i < std::abs(notches); ++i) {
      pointer->wheel(at, notches > 0 ? 1 : -1);
      frame();
    }
  }

  // The fast hands: zooms between 11.4 and 13.3. The last burst, five
  // notches in from inside level 12, ends the script three notches above the
  // start (12.97, inside level 13), so the view it leaves has tiles of a level
  // other than the one shown before it, over a place the flings just reached.
  void playScript() {
    static constexpr int kBursts[] = {4, -5, 3, -4, 5, -5, 5};
    int direction = 0;
    for (size_t i = 0; i < std::size(kBursts); ++i) {
      fling(direction), direction += 3;
      fling(direction), direction += 3;
      burst(kBursts[i]);
      if (i + 1 < std::size(kBursts)) fling(direction), direction += 3;
    }
  }

  const std::string cacheKey;  // the source's
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::TouchInjector> fingers;
  std::unique_ptr<platform::PointerInput> pointer;
  std::shared_ptr<KMMapView> map;
  Peaks peaks;
  bool realTime = true;
  std::optional<ViewTile> finalTile;  // the middle tile of the view the script ends on, when known
  std::vector<ViewTile> finalTiles;   // and its every tile
  std::optional<Clock::time_point> finalLevelSince;
  int cachedAtStart = 0;                 // of those, in the caches when the clock starts
  std::vector<ViewTile> missingAtStart;  // and those it still had to fetch
};

// The view the script leaves the map on (the same on every run: the
// gestures and their glides run on the media clock), found once by playing
// it over a source that answers nothing, without waiting for anything.
const FinalView& scriptView() {
  static const FinalView view = [] {
    Scene scene(std::make_shared<LayeredSource>("", 1));
    scene.realTime = false;
    scene.playScript();
    for (int i = 0; i < 60; ++i) scene.frame();
    return finalViewOf(*scene.map);
  }();
  return view;
}

// The counters both sides give: the process's peaks, the server's requests and connections.
void counters(benchmark::State& state, const Peaks& peaks, const TileServer::Stats& before,
              const TileServer::Stats& after) {
  state.counters["threads"] = peaks.threads;
  state.counters["threads_before"] = peaks.threadsBefore;
  state.counters["sockets"] = peaks.sockets;
  state.counters["sockets_before"] = peaks.socketsBefore;
  state.counters["requests"] = after.requests - before.requests;
  state.counters["new_connections"] = after.connections - before.connections;
}

// A run's start: once what an earlier run left going has ended, the server's
// counts and the process's first sample.
struct RunStart {
  TileServer::Stats before;
  Peaks peaks;
};
RunStart startRun(const TileServer& server) {
  waitForQuiet(nullptr);
  RunStart start{server.stats(), {}};
  start.peaks.sample();
  return start;
}

void BM_FastHandsThenDrain_KMMapView(benchmark::State& state) {
  const TileServer& server = tileServer();
  if (server.base.empty()) return state.SkipWithError(server.why.c_str());
  const int layers = static_cast<int>(state.range(0));
  const FinalView& expected = scriptView();
  for (auto _ : state) {
    const RunStart start = startRun(server);
    auto scene = std::make_unique<Scene>(std::make_shared<LayeredSource>(server.base, layers));
    scene->peaks = start.peaks;
    scene->peaks.sample();
    scene->finalTiles = expected.tiles;
    for (const ViewTile& t : expected.tiles)
      if (t.rect.contains(platform::Point{kWidth / 2, kHeight / 2})) scene->finalTile = t;
    scene->playScript();

    // The hands have stopped: frames until every square shows its own tile.
    // Timed, as the floor is, from where the final view is first known: the
    // first frame of the last stretch that shows the final view's middle tile
    // at its level (the last burst reaches that level a few notches before its
    // end, and the final view's tiles are asked for from then on).
    const auto lastGesture = Clock::now();
    const auto t0 = scene->finalLevelSince.value_or(lastGesture);
    const double cpu0 = cpuSeconds();
    auto lastMove = lastGesture;
    platform::Coordinate center = scene->map->centerCoordinate();
    float zoom = scene->map->zoom();
    bool drawn = false;
    while (!drawn && Clock::now() - lastGesture < kDrawPatience) {
      auto picture = scene->frame();
      const platform::Coordinate c = scene->map->centerCoordinate();
      if (c.latitude != center.latitude || c.longitude != center.longitude || scene->map->zoom() != zoom)
        lastMove = Clock::now(), center = c, zoom = scene->map->zoom();
      drawn = allOf(*picture, fasthands::squareColour(levelOf(scene->map->zoom()), layers));
    }
    const auto drawnAt = Clock::now();
    const double drawnCPU = cpuSeconds() - cpu0;
    const auto quietAt = waitForQuiet(&scene->peaks);
    const double quietCPU = cpuSeconds() - cpu0;
    const TileServer::Stats after = server.stats();

    // The floor of this very view, fetched now that ours is quiet.
    const FinalView view = finalViewOf(*scene->map);
    Peaks floorPeaks;
    const FloorRun floor = fetchAndDraw(server.base, view, layers, floorPeaks);
    const Peaks peaks = scene->peaks;
    const int cachedAtStart = scene->cachedAtStart;
    // The floor of what ours still had to fetch: the same view's tiles that
    // its caches did not hold when its clock started.
    FinalView missing{view.level, scene->missingAtStart};
    const FloorRun floorMissing =
        missing.tiles.empty() ? FloorRun{0, 0, true} : fetchAndDraw(server.base, missing, layers, floorPeaks);
    scene.reset();

    const double drawnSeconds = seconds(drawnAt - t0);
    state.SetIterationTime(drawnSeconds);
    state.counters["cpu_s"] = drawnCPU;
    state.counters["quiet_s"] = seconds(quietAt - t0);
    state.counters["cpu_quiet_s"] = quietCPU;
    counters(state, peaks, start.before, after);
    state.counters["rest_s"] = seconds(lastMove - t0);
    state.counters["level_ahead_s"] = seconds(lastGesture - t0);
    state.counters["cached_at_start"] = cachedAtStart;
    state.counters["floor_missing_s"] = floorMissing.seconds;
    state.counters["vs_floor_missing"] = floorMissing.seconds > 0 ? drawnSeconds / floorMissing.seconds : 0;
    state.counters["undrawn"] = drawn ? 0 : 1;
    state.counters["floor_s"] = floor.seconds;
    state.counters["vs_floor"] = floor.seconds > 0 ? drawnSeconds / floor.seconds : 0;
    state.counters["tiles"] = double(view.tiles.size());
    if (!floor.drawn) state.counters["floor_failed"] = 1;
    // The peer's view is the script's: flagged should this run have ended elsewhere.
    auto key = [](const ViewTile& t) { return std::tuple(t.zoom, t.x, t.y); };
    if (!std::equal(view.tiles.begin(), view.tiles.end(), expected.tiles.begin(), expected.tiles.end(),
                    [&](const ViewTile& a, const ViewTile& b) { return key(a) == key(b); }))
      state.counters["other_view"] = 1;
  }
}

void BM_FastHandsThenDrain_Floor(benchmark::State& state) {
  const TileServer& server = tileServer();
  if (server.base.empty()) return state.SkipWithError(server.why.c_str());
  const int layers = static_cast<int>(state.range(0));
  const FinalView& view = scriptView();
  for (auto _ : state) {
    RunStart start = startRun(server);
    const FloorRun run = fetchAndDraw(server.base, view, layers, start.peaks);
    const TileServer::Stats after = server.stats();
    if (!run.drawn) return state.SkipWithError("the floor did not fetch and draw every tile");
    state.SetIterationTime(run.seconds);
    state.counters["cpu_s"] = run.cpu;
    counters(state, start.peaks, start.before, after);
    state.counters["tiles"] = double(view.tiles.size());
  }
}

}  // namespace

BENCHMARK(BM_FastHandsThenDrain_KMMapView)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastHandsThenDrain_Floor)
    ->ArgName("layers")
    ->Arg(1)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
