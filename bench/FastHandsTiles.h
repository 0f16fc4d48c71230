#pragma once
// The tiles of the "fast hands, then drain" benchmark pair, shared by its tile
// server (bench/map_tileserver.cpp) and the benchmarks (bench/map_fasthands.cpp):
// a base layer in the colour of its zoom and up to two translucent overlays of
// one colour each. A square drawn whole shows the base colour of its own zoom
// under every overlay of the source; one drawn from another zoom's tile, or
// with a layer missing, shows another colour.

#include <cmath>

namespace fasthands {

constexpr int kTileSide = 256;
constexpr int kMaxZoom = 20;
constexpr int kMaxLayers = 3;  // the base and two overlays
constexpr double kOverlayAlpha = 0.25;

struct RGB {
  int r, g, b;
};

/// Six colours far apart, one a zoom in turn: zooms up to five apart differ.
inline RGB baseColour(int zoom) {
  static constexpr RGB kColours[6] = {{200, 60, 60},  {60, 170, 70},  {60, 90, 200},
                                      {210, 170, 40}, {150, 60, 180}, {40, 170, 180}};
  return kColours[((zoom % 6) + 6) % 6];
}

inline RGB overlayColour(int layer) { return layer == 1 ? RGB{255, 255, 255} : RGB{0, 0, 0}; }

/// What a square of the zoom shows with that many layers: the base (each
/// channel half a step above it, the mean of its noise) under the overlays.
inline RGB squareColour(int zoom, int layers) {
  const RGB base = baseColour(zoom);
  double r = base.r + 0.5, g = base.g + 0.5, b = base.b + 0.5;
  for (int layer = 1; layer < layers; ++layer) {
    const RGB o = overlayColour(layer);
    r = r * (1 - kOverlayAlpha) + o.r * kOverlayAlpha;
    g = g * (1 - kOverlayAlpha) + o.g * kOverlayAlpha;
    b = b * (1 - kOverlayAlpha) + o.b * kOverlayAlpha;
  }
  return {static_cast<int>(std::lround(r)), static_cast<int>(std::lround(g)), static_cast<int>(std::lround(b))};
}

}  // namespace fasthands
