// The tile server of the map benchmark's "fast hands, then drain" pair
// (bench/map_fasthands.cpp), in a process of its own so that its threads,
// sockets and CPU time are not counted as the client's. It serves, on
// 127.0.0.1 and a port the system picks, the tiles of a source of several
// layers, each answer after a fixed delay, as a loaded tile server does:
//
//   bench_map_tileserver DELAY_MS
//   -> "port <n>" on its standard output, then serves until its parent ends
//
//   /tile/<layer>/<z>/<x>/<y>.png   layer 0: the base, opaque, in the colour of
//                                   its zoom (FastHands::baseColour) with a
//                                   bit of noise in every channel, so that it
//                                   is about as large as a map tile;
//                                   layers 1, 2: an overlay of one colour
//                                   (FastHands::overlayColour), translucent
//   /stats                          "requests <n> connections <m>": tile
//                                   requests so far, and the connections that
//                                   carried them
//
// The colours are shared with the client through bench/FastHandsTiles.h.

#include <cairo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench/FastHandsTiles.h"
#include "localservices/core/HTTPServer.h"

namespace {

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string pngOf(cairo_surface_t* surface) {
  std::string png;
  cairo_surface_write_to_png_stream(surface, append, &png);
  cairo_surface_destroy(surface);
  return png;
}

// The base tile of a zoom: its colour, each channel 0 or 1 above it at random.
std::string baseTile(int zoom) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, fasthands::kTileSide, fasthands::kTileSide);
  cairo_surface_flush(s);
  const fasthands::RGB c = fasthands::baseColour(zoom);
  std::mt19937 random(static_cast<unsigned>(zoom) + 1);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < fasthands::kTileSide; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * static_cast<size_t>(stride));
    for (int x = 0; x < fasthands::kTileSide; ++x) {
      const uint32_t bits = random();
      row[x] = 0xff000000u | (uint32_t(c.r + (bits & 1)) << 16) | (uint32_t(c.g + ((bits >> 1) & 1)) << 8) |
               uint32_t(c.b + ((bits >> 2) & 1));
    }
  }
  cairo_surface_mark_dirty(s);
  return pngOf(s);
}

std::string overlayTile(int layer) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, fasthands::kTileSide, fasthands::kTileSide);
  cairo_t* cr = cairo_create(s);
  const fasthands::RGB c = fasthands::overlayColour(layer);
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, fasthands::kOverlayAlpha);
  cairo_paint(cr);
  cairo_destroy(cr);
  return pngOf(s);
}

// "/tile/<layer>/<z>/<x>/<y>.png" -> layer and zoom; false for anything else.
bool parse(std::string_view path, int& layer, int& zoom) {
  constexpr std::string_view kPrefix = "/tile/";
  if (!path.starts_with(kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  int numbers[4] = {};
  for (int i = 0; i < 4; ++i) {
    auto [end, error] = std::from_chars(path.data(), path.data() + path.size(), numbers[i]);
    if (error != std::errc() || end == path.data() + path.size()) return false;
    path.remove_prefix(static_cast<size_t>(end - path.data()));
    if (path.front() != (i == 3 ? '.' : '/')) return false;
    path.remove_prefix(1);
  }
  layer = numbers[0], zoom = numbers[1];
  return path == "png" && layer >= 0 && layer < fasthands::kMaxLayers && zoom >= 0 && zoom <= fasthands::kMaxZoom;
}

}  // namespace

int main(int argc, char** argv) {
  // Ends with the benchmark, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  int milliseconds = -1;
  if (argc == 2) {
    const char* end = argv[1] + std::strlen(argv[1]);
    if (std::from_chars(argv[1], end, milliseconds).ptr != end) milliseconds = -1;
  }
  if (milliseconds < 0) {
    std::fprintf(stderr, "usage: %s DELAY_MS\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::milliseconds(milliseconds);

  std::vector<std::string> bases, overlays;
  for (int z = 0; z <= fasthands::kMaxZoom; ++z) bases.push_back(baseTile(z));
  for (int layer = 0; layer < fasthands::kMaxLayers; ++layer) overlays.push_back(layer == 0 ? "" : overlayTile(layer));

  std::atomic<uint64_t> requests{0};
  std::mutex mutex;
  std::unordered_set<uint64_t> connections;  // those that carried a tile request
  localservices::HTTPServer server;
  server.routePrefix("/tile/", [&](const localservices::HTTPRequest& request) {
    int layer = 0, zoom = 0;
    if (!parse(request.path, layer, zoom)) return localservices::HTTPResponse::withStatus(404);
    ++requests;
    {
      std::lock_guard<std::mutex> g(mutex);
      connections.insert(request.connectionId);
    }
    auto response = localservices::HTTPResponse::text(
        layer == 0 ? bases[static_cast<size_t>(zoom)] : overlays[static_cast<size_t>(layer)], "image/png");
    response.delay = delay;
    return response;
  });
  server.route("/stats", [&](const localservices::HTTPRequest&) {
    size_t carried = 0;
    {
      std::lock_guard<std::mutex> g(mutex);
      carried = connections.size();
    }
    return localservices::HTTPResponse::text("requests " + std::to_string(requests.load()) + " connections " +
                                             std::to_string(carried) + "\n");
  });
  std::printf("port %u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  for (;;) ::pause();
}
