#include "localservices/Tiles.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"

#ifndef YS_LOCALSERVICES_SHAPES_DIR
#define YS_LOCALSERVICES_SHAPES_DIR "shorelines"
#endif
#ifndef YS_LOCALSERVICES_TILE_CACHE_DIR
#define YS_LOCALSERVICES_TILE_CACHE_DIR "tile-cache"
#endif

namespace localservices {

namespace {

constexpr int kTileSize = 256;
constexpr int kMaxZoom = 20;
// Drawn tiles live under this name in the cache folder; a change of the
// drawing gets a new name, so tiles of an older drawing are never served.
constexpr const char* kDrawingVersion = "topo-1";

// The region the shorelines were read for.
constexpr double kWest = 4, kEast = 32, kSouth = 57, kNorth = 72;

constexpr double kPi = 3.14159265358979323846;

// --- Projection (spherical Mercator, the world as the unit square) ------------

struct Point2 {
  double x = 0, y = 0;
};

Point2 project(double lon, double lat) {
  const double x = (lon + 180) / 360;
  const double s = std::sin(lat * kPi / 180);
  const double y = 0.5 - std::log((1 + s) / (1 - s)) / (4 * kPi);
  return {x, y};
}

double latitudeOf(double y) { return std::atan(std::sinh(kPi * (1 - 2 * y))) * 180 / kPi; }

struct Box {
  double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
  void add(Point2 p) {
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
  }
  bool intersects(const Box& o) const { return minX <= o.maxX && o.minX <= maxX && minY <= o.maxY && o.minY <= maxY; }
};

struct Line {
  std::vector<Point2> points;  // projected
  Box box;
};

Line makeLine(const std::vector<std::pair<double, double>>& lonLat) {
  Line line;
  line.points.reserve(lonLat.size());
  for (const auto& [lon, lat] : lonLat) {
    line.points.push_back(project(lon, lat));
    line.box.add(line.points.back());
  }
  return line;
}

// The tile's extent in the unit square, widened by `margin` pixels.
Box tileBox(int zoom, int x, int y, double margin) {
  const double size = std::ldexp(1.0, zoom);
  const double m = margin / kTileSize;
  return {(x - m) / size, (y - m) / size, (x + 1 + m) / size, (y + 1 + m) / size};
}

// Adds the line to the context's path in tile pixels; parts thinner than a
// tenth of a pixel are left out.
void addLine(platform::GraphicsContext& c, const Line& line, int zoom, int x, int y, bool close) {
  const double scale = std::ldexp(static_cast<double>(kTileSize), zoom);
  if ((line.box.maxX - line.box.minX) * scale < 0.1 && (line.box.maxY - line.box.minY) * scale < 0.1) return;
  const double ox = static_cast<double>(x) * kTileSize, oy = static_cast<double>(y) * kTileSize;
  bool first = true;
  platform::Point last{};
  for (const Point2& p : line.points) {
    const platform::Point q{p.x * scale - ox, p.y * scale - oy};
    if (first) {
      c.moveToPoint(q);
      first = false;
      last = q;
    } else if (std::fabs(q.x - last.x) + std::fabs(q.y - last.y) >= 0.25) {
      c.addLineToPoint(q);
      last = q;
    }
  }
  if (close)
    c.closePath();
  else if (!first && (line.points.size() > 1))
    c.addLineToPoint({line.points.back().x * scale - ox, line.points.back().y * scale - oy});
}

// --- Reading the shoreline files ------------------------------------------------

using LonLatLine = std::vector<std::pair<double, double>>;

std::vector<LonLatLine> readSegments(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("local services: cannot read " + path + " (made by the build from the shorelines)");
  std::vector<LonLatLine> lines;
  for (std::string text; std::getline(in, text);) {
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '>') {
      lines.emplace_back();
      continue;
    }
    if (lines.empty()) lines.emplace_back();
    double lon = 0, lat = 0;
    std::istringstream fields(text);
    if (fields >> lon >> lat) lines.back().emplace_back(lon, lat);
  }
  std::erase_if(lines, [](const LonLatLine& l) { return l.size() < 2; });
  return lines;
}

// Where a point lies on the region's edge, counter-clockwise from its south-west
// corner; none when it is not on the edge.
std::optional<double> edgePosition(std::pair<double, double> p) {
  constexpr double kOn = 1e-6;
  const auto [lon, lat] = p;
  if (std::fabs(lat - kSouth) < kOn) return lon - kWest;
  if (std::fabs(lon - kEast) < kOn) return (kEast - kWest) + (lat - kSouth);
  if (std::fabs(lat - kNorth) < kOn) return (kEast - kWest) + (kNorth - kSouth) + (kEast - lon);
  if (std::fabs(lon - kWest) < kOn) return 2 * (kEast - kWest) + (kNorth - kSouth) + (kNorth - lat);
  return std::nullopt;
}

std::pair<double, double> edgePoint(double t) {
  const double w = kEast - kWest, h = kNorth - kSouth;
  if (t <= w) return {kWest + t, kSouth};
  if (t <= w + h) return {kEast, kSouth + (t - w)};
  if (t <= 2 * w + h) return {kEast - (t - w - h), kNorth};
  return {kWest, kNorth - (t - 2 * w - h)};
}

// Closes the shorelines cut by the region's edge into rings along the edge,
// so that every ring bounds land or water and filling them even-odd gives the
// land. Along the edge, land and water alternate at the cut ends; the corner
// in the south-west lies in the sea.
std::vector<LonLatLine> closeAlongEdge(std::vector<LonLatLine> open) {
  struct End {
    double t;
    size_t line;
    bool start;
  };
  std::vector<End> ends;
  std::vector<LonLatLine> cut;
  for (auto& line : open) {
    auto a = edgePosition(line.front()), b = edgePosition(line.back());
    if (!a || !b) continue;  // a piece that does not reach the edge at both ends cannot be closed
    ends.push_back({*a, cut.size(), true});
    ends.push_back({*b, cut.size(), false});
    cut.push_back(std::move(line));
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.t < b.t; });
  // Land runs along the edge from ends[0] to ends[1], ends[2] to ends[3], ...
  std::vector<size_t> partner(ends.size());
  for (size_t i = 0; i + 1 < ends.size(); i += 2) partner[i] = i + 1, partner[i + 1] = i;
  auto endIndex = [&](size_t line, bool start) {
    for (size_t i = 0; i < ends.size(); ++i)
      if (ends[i].line == line && ends[i].start == start) return i;
    return ends.size();
  };
  const double w = kEast - kWest, h = kNorth - kSouth;
  const double corners[] = {w, w + h, 2 * w + h};
  std::vector<bool> used(cut.size(), false);
  std::vector<LonLatLine> rings;
  for (size_t first = 0; first < cut.size(); ++first) {
    if (used[first]) continue;
    LonLatLine ring;
    size_t line = first;
    bool forward = true;
    while (!used[line]) {
      used[line] = true;
      const LonLatLine& l = cut[line];
      if (forward)
        ring.insert(ring.end(), l.begin(), l.end());
      else
        ring.insert(ring.end(), l.rbegin(), l.rend());
      const size_t from = endIndex(line, !forward);
      if (from >= ends.size() || (ends.size() % 2) != 0) break;
      const size_t to = partner[from];
      const double t0 = ends[from].t, t1 = ends[to].t;
      for (double corner : corners) {
        if (t0 < t1 && corner > t0 && corner < t1) ring.push_back(edgePoint(corner));
      }
      if (t0 > t1)
        for (auto it = std::rbegin(corners); it != std::rend(corners); ++it)
          if (*it<t0&& * it> t1) ring.push_back(edgePoint(*it));
      line = ends[to].line;
      forward = ends[to].start;
    }
    if (ring.size() > 2) rings.push_back(std::move(ring));
  }
  return rings;
}

// --- The relief ----------------------------------------------------------------

constexpr uint64_t kReliefSeed = 0x59530a17c0ffee01ULL;

double lattice(int64_t ix, int64_t iy) {
  uint64_t h = kReliefSeed ^ (static_cast<uint64_t>(ix) * 0x9E3779B97F4A7C15ULL) ^
               (static_cast<uint64_t>(iy) * 0xC2B2AE3D27D4EB4FULL);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 32;
  return static_cast<double>(h & 0xFFFFFF) / static_cast<double>(0xFFFFFF);  // 0..1
}

double smooth(double t) { return t * t * (3 - 2 * t); }

double valueNoise(double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
  const double tx = smooth(x - fx), ty = smooth(y - fy);
  const double a = lattice(ix, iy), b = lattice(ix + 1, iy), c = lattice(ix, iy + 1), d = lattice(ix + 1, iy + 1);
  return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
}

// The distance in km from the mountain chain's axis, which runs from the
// south-west to the north-east of the country.
double kmFromSpine(double lon, double lat) {
  constexpr double kLon0 = 7.0, kLat0 = 59.3, kLon1 = 19.5, kLat1 = 69.0;
  constexpr double kKmPerDegLat = 111.2;
  const double k = std::cos(64 * kPi / 180) * kKmPerDegLat;
  const double px = (lon - kLon0) * k, py = (lat - kLat0) * kKmPerDegLat;
  const double vx = (kLon1 - kLon0) * k, vy = (kLat1 - kLat0) * kKmPerDegLat;
  const double t = std::clamp((px * vx + py * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - t * vx, py - t * vy);
}

// Metres above the sea: ridged noise over the region, highest along the chain.
double elevation(double lon, double lat) {
  const double x = lon * std::cos(64 * kPi / 180) * 111.2 / 60;  // in 60 km units
  const double y = lat * 111.2 / 60;
  double sum = 0, amplitude = 0.5, frequency = 1;
  for (int octave = 0; octave < 7; ++octave) {
    double n = valueNoise(x * frequency + octave * 17.3, y * frequency - octave * 9.1);
    if (octave < 3) n = 1 - std::fabs(2 * n - 1);  // ridges
    sum += n * amplitude;
    frequency *= 2.03;
    amplitude *= 0.5;
  }
  const double d = kmFromSpine(lon, lat);
  const double envelope = 250 + 1750 * std::exp(-(d * d) / (2 * 110.0 * 110.0));
  return std::max(0.0, sum * envelope * 1.15 - 40);
}

struct Stop {
  double metres;
  double r, g, b;
};
constexpr Stop kHypsometric[] = {
    {0, 168, 204, 150},    {200, 186, 214, 160},  {500, 210, 222, 170},  {800, 226, 224, 176},  {1100, 222, 208, 166},
    {1400, 208, 190, 158}, {1700, 196, 180, 164}, {2000, 222, 218, 214}, {2300, 248, 248, 250},
};

void hypsometric(double e, double& r, double& g, double& b) {
  const size_t n = std::size(kHypsometric);
  if (e <= kHypsometric[0].metres) {
    r = kHypsometric[0].r, g = kHypsometric[0].g, b = kHypsometric[0].b;
    return;
  }
  for (size_t i = 1; i < n; ++i) {
    if (e <= kHypsometric[i].metres) {
      const Stop& lo = kHypsometric[i - 1];
      const Stop& hi = kHypsometric[i];
      const double t = (e - lo.metres) / (hi.metres - lo.metres);
      r = lo.r + (hi.r - lo.r) * t, g = lo.g + (hi.g - lo.g) * t, b = lo.b + (hi.b - lo.b) * t;
      return;
    }
  }
  r = kHypsometric[n - 1].r, g = kHypsometric[n - 1].g, b = kHypsometric[n - 1].b;
}

double contourInterval(int zoom) {
  if (zoom >= 12) return 20;
  if (zoom >= 10) return 50;
  if (zoom >= 8) return 100;
  if (zoom >= 6) return 250;
  return 0;
}

// Whether the drawing is to stop: the predicate, when there is one, answers true.
bool stopped(const BaseMap::Cancelled& cancelled) { return cancelled && cancelled(); }

// How often the drawing asks whether to stop: every so many rows of the
// relief, and every so many shorelines added to a path.
constexpr int kRowsBetweenAsks = 16;
constexpr size_t kLinesBetweenAsks = 256;

// The land's colours for the whole tile: hypsometric tints, light from the
// north-west, and contour lines (every fifth stronger). Null when stopped.
platform::ImagePtr reliefImage(int zoom, int x, int y, const BaseMap::Cancelled& cancelled) {
  const int n = kTileSize + 1;
  const double size = std::ldexp(1.0, zoom);
  std::vector<double> e(static_cast<size_t>(n) * n);
  std::vector<double> lons(n), lats(n);
  for (int i = 0; i < n; ++i) {
    lons[i] = (x + (i + 0.5) / kTileSize) / size * 360 - 180;
    lats[i] = latitudeOf((y + (i + 0.5) / kTileSize) / size);
  }
  for (int j = 0; j < n; ++j) {
    if (j % kRowsBetweenAsks == 0 && stopped(cancelled)) return nullptr;
    for (int i = 0; i < n; ++i) e[static_cast<size_t>(j) * n + i] = elevation(lons[i], lats[j]);
  }
  // Metres per pixel on the ground, for the slope.
  const double metresPerPixel = 40075016.7 * std::cos(lats[kTileSize / 2] * kPi / 180) / (size * kTileSize);
  const double interval = contourInterval(zoom);
  std::vector<uint8_t> pixels(static_cast<size_t>(kTileSize) * kTileSize * 4);
  for (int j = 0; j < kTileSize; ++j) {
    for (int i = 0; i < kTileSize; ++i) {
      const double h = e[static_cast<size_t>(j) * n + i];
      const double hx = e[static_cast<size_t>(j) * n + i + 1];
      const double hy = e[static_cast<size_t>(j + 1) * n + i];
      double r, g, b;
      hypsometric(h, r, g, b);
      // Light from the north-west, 45 degrees up; slopes a little exaggerated.
      const double dx = (hx - h) / metresPerPixel * 2.5, dy = (hy - h) / metresPerPixel * 2.5;
      const double shade = (1 + (dx - dy) * -0.7071) / std::sqrt(1 + dx * dx + dy * dy);
      double light = std::clamp(0.55 + 0.45 * shade, 0.55, 1.12);
      if (interval > 0) {
        const double a = std::floor(h / interval), bx = std::floor(hx / interval), by = std::floor(hy / interval);
        if (h > 0 && (a != bx || a != by)) {
          const double level = std::max(a, std::max(bx, by));
          light *= std::fmod(level, 5) == 0 ? 0.62 : 0.8;
        }
      }
      uint8_t* p = &pixels[(static_cast<size_t>(j) * kTileSize + i) * 4];
      p[0] = static_cast<uint8_t>(std::clamp(b * light, 0.0, 255.0));  // BGRA
      p[1] = static_cast<uint8_t>(std::clamp(g * light, 0.0, 255.0));
      p[2] = static_cast<uint8_t>(std::clamp(r * light, 0.0, 255.0));
      p[3] = 255;
    }
  }
  return platform::Image::imageWithPixels(pixels.data(), kTileSize, kTileSize, size_t{kTileSize} * 4, 1, true);
}

std::string pngOf(platform::GraphicsContext& c) {
  auto data = c.makeImage()->PNGRepresentation();
  return std::string(reinterpret_cast<const char*>(data.bytes()), data.size());
}

const platform::Color kSea{158 / 255.0f, 199 / 255.0f, 222 / 255.0f, 1};
const platform::Color kShore{92 / 255.0f, 140 / 255.0f, 178 / 255.0f, 1};
const platform::Color kRiver{96 / 255.0f, 150 / 255.0f, 200 / 255.0f, 1};
const platform::Color kBorder{128 / 255.0f, 64 / 255.0f, 140 / 255.0f, 1};

}  // namespace

bool isValidTile(long zoom, long x, long y) {
  if (zoom < 0 || zoom > kMaxZoom) return false;
  const long count = 1L << zoom;
  return x >= 0 && y >= 0 && x < count && y < count;
}

struct BaseMap::Shapes {
  std::vector<Line> rings;   // land and water, filled even-odd
  std::vector<Line> shores;  // the coastlines and lake shores as read
  std::vector<Line> rivers;
  std::vector<Line> borders;
};

BaseMap::BaseMap(const std::string& cacheDirectory)
    : cacheDirectory_((cacheDirectory.empty() ? defaultCacheDirectory() : cacheDirectory) + "/" + kDrawingVersion) {
  // The shorelines are read when a tile is first drawn (most come from the
  // cache); that they can be read is known now.
  for (const char* name : {"shore.txt", "rivers.txt", "borders.txt"}) {
    const std::string path = std::string(YS_LOCALSERVICES_SHAPES_DIR) + "/" + name;
    if (::access(path.c_str(), R_OK) != 0)
      throw std::runtime_error("local services: cannot read " + path + " (made by the build from the shorelines)");
  }
}

const BaseMap::Shapes& BaseMap::shapes() const {
  // Read once per process, shared by every map.
  static std::mutex mutex;
  static std::weak_ptr<const Shapes> shared;
  std::lock_guard<std::mutex> g(mutex);
  if (shapes_) return *shapes_;
  if (auto existing = shared.lock()) {
    shapes_ = std::move(existing);
    return *shapes_;
  }
  const std::string folder = YS_LOCALSERVICES_SHAPES_DIR;
  auto shapes = std::make_shared<Shapes>();
  std::vector<LonLatLine> open;
  for (auto& line : readSegments(folder + "/shore.txt")) {
    shapes->shores.push_back(makeLine(line));
    if (line.front() == line.back())
      shapes->rings.push_back(makeLine(line));
    else
      open.push_back(std::move(line));
  }
  for (const auto& ring : closeAlongEdge(std::move(open))) shapes->rings.push_back(makeLine(ring));
  for (const auto& line : readSegments(folder + "/rivers.txt")) shapes->rivers.push_back(makeLine(line));
  for (const auto& line : readSegments(folder + "/borders.txt")) shapes->borders.push_back(makeLine(line));
  shared = shapes;
  shapes_ = std::move(shapes);
  return *shapes_;
}

BaseMap::~BaseMap() = default;

std::string BaseMap::defaultCacheDirectory() {
  if (const char* dir = std::getenv("YS_LOCALSERVICES_TILE_CACHE"); dir && *dir) return dir;
  return YS_LOCALSERVICES_TILE_CACHE_DIR;
}

std::string BaseMap::drawTile(int zoom, int x, int y) const { return *drawTile(zoom, x, y, {}); }

std::optional<std::string> BaseMap::drawTile(int zoom, int x, int y, const Cancelled& cancelled) const {
  if (!isValidTile(zoom, x, y)) throw std::invalid_argument("local services: no such tile");
  auto context = platform::GraphicsContext::createBitmap({kTileSize, kTileSize}, 1, true);
  platform::GraphicsContext& c = *context;
  const platform::ImagePtr relief = reliefImage(zoom, x, y, cancelled);
  if (!relief) return std::nullopt;
  c.drawImage(*relief, {{0, 0}, {kTileSize, kTileSize}});

  const Shapes& shapes = this->shapes();
  const Box box = tileBox(zoom, x, y, 2);
  // The lines of the tile added to the path; false when the drawing is to stop.
  auto addLines = [&](const std::vector<Line>& lines, bool close) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i % kLinesBetweenAsks == 0 && stopped(cancelled)) return false;
      if (lines[i].box.intersects(box)) addLine(c, lines[i], zoom, x, y, close);
    }
    return true;
  };
  // Water: the tile less the land, with lakes as holes in the land.
  c.beginPath();
  c.addRect({{-4, -4}, {kTileSize + 8, kTileSize + 8}});
  if (!addLines(shapes.rings, true)) return std::nullopt;
  c.setFillColor(kSea);
  c.fillPath(platform::FillRule::EvenOdd);

  auto stroke = [&](const std::vector<Line>& lines, bool close) {
    c.beginPath();
    if (!addLines(lines, close)) return false;
    if (!c.isPathEmpty()) c.strokePath();
    return true;
  };
  c.setLineJoin(platform::LineJoin::Round);
  c.setLineCap(platform::LineCap::Round);
  if (zoom >= 5) {
    c.setStrokeColor(kRiver);
    c.setLineWidth(zoom >= 10 ? 1.6 : zoom >= 8 ? 1.1 : 0.7);
    if (!stroke(shapes.rivers, false)) return std::nullopt;
  }
  c.setStrokeColor(kShore);
  c.setLineWidth(zoom >= 9 ? 0.9 : 0.5);
  if (!stroke(shapes.shores, false)) return std::nullopt;
  c.setStrokeColor(kBorder);
  c.setLineWidth(zoom >= 8 ? 2.0 : 1.2);
  const double dash[] = {6, 3};
  c.setLineDash(0, dash);
  if (!stroke(shapes.borders, false) || stopped(cancelled)) return std::nullopt;
  return pngOf(c);
}

std::string BaseMap::tile(int zoom, int x, int y) { return *tile(zoom, x, y, {}); }

std::optional<std::string> BaseMap::tile(int zoom, int x, int y, const Cancelled& cancelled) {
  if (!isValidTile(zoom, x, y)) throw std::invalid_argument("local services: no such tile");
  namespace fs = std::filesystem;
  const fs::path file =
      fs::path(cacheDirectory_) / std::to_string(zoom) / std::to_string(x) / (std::to_string(y) + ".png");
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (in.good() || in.eof()) return bytes.str();
    }
  }
  std::optional<std::string> drawn = drawTile(zoom, x, y, cancelled);
  if (!drawn) return std::nullopt;
  std::string png = std::move(*drawn);
  // Written whole under a name of this process, then renamed: a reader sees the old state or the whole tile.
  static std::atomic<uint64_t> counter{0};
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  const fs::path temporary = file.parent_path() / (file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                                   std::to_string(counter.fetch_add(1)) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    if (!out.flush()) {
      fs::remove(temporary, error);
      return png;  // served all the same; drawn again next time
    }
  }
  fs::rename(temporary, file, error);
  if (error) fs::remove(temporary, error);
  return png;
}

std::string drawTrailOverlay(const Fixtures& fixtures, bool winter, int zoom, int x, int y) {
  if (!isValidTile(zoom, x, y)) throw std::invalid_argument("local services: no such tile");
  auto context = platform::GraphicsContext::createBitmap({kTileSize, kTileSize}, 1, false);
  platform::GraphicsContext& c = *context;
  const Box box = tileBox(zoom, x, y, 4);
  c.beginPath();
  for (const GuideObject& o : fixtures.objects()) {
    if (o.trail.size() < 2 || o.isSkiTrip() != winter) continue;
    Line line = makeLine(o.trail);
    if (line.box.intersects(box)) addLine(c, line, zoom, x, y, false);
  }
  if (!c.isPathEmpty()) {
    c.setStrokeColor(winter ? platform::Color{0, 65 / 255.0f, 116 / 255.0f, 0.85f}
                            : platform::Color{181 / 255.0f, 14 / 255.0f, 33 / 255.0f, 0.85f});
    c.setLineWidth(zoom >= 12 ? 3.5 : 2.5);
    c.setLineJoin(platform::LineJoin::Round);
    c.setLineCap(platform::LineCap::Round);
    const double dash[] = {8, 4};
    c.setLineDash(0, dash);
    c.strokePath();
  }
  return pngOf(c);
}

}  // namespace localservices
