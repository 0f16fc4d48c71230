// Map engine: projecting points forward and back through KMProjection against
// calling PROJ's proj_trans directly on the same points, and the rate of
// tile-key computation (projected point → tile → normalised tile → key).
//
//   build/map-release/bench/bench_map --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <proj.h>

#include <cmath>
#include <random>
#include <vector>

#include "map/KMFractalTileProjection.h"
#include "map/KMProjection.h"
#include "map/KMTileAddress.h"

namespace {

constexpr size_t kPoints = 1000000;

const std::vector<platform::Coordinate>& coordinates() {
  static const std::vector<platform::Coordinate> points = [] {
    std::mt19937_64 random(27);
    std::uniform_real_distribution<double> latitude(-85, 85), longitude(-180, 180);
    std::vector<platform::Coordinate> v(kPoints);
    for (auto& c : v) c = {latitude(random), longitude(random)};
    return v;
  }();
  return points;
}

void BM_ProjectForwardAndBack_KMProjection(benchmark::State& state) {
  const auto& points = coordinates();
  const KMProjection& mercator = *KMProjection::webMercatorProjection();
  double sum = 0;
  for (auto _ : state) {
    for (const auto& c : points) {
      const KMMercatorPoint p = mercator.coordinateToProjectedPoint(c);
      const platform::Coordinate back = mercator.projectedPointToCoordinate(p);
      sum += back.latitude;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_ProjectForwardAndBack_KMProjection)->Unit(benchmark::kMillisecond);

// The peer: one PROJ object on its own context, degrees to radians and back done the same way.
void BM_ProjectForwardAndBack_proj_trans(benchmark::State& state) {
  const auto& points = coordinates();
  PJ_CONTEXT* context = proj_context_create();
  proj_log_level(context, PJ_LOG_NONE);
  PJ* pj = proj_create(context, std::string(KMProjection::kWebMercatorDefinition).c_str());
  constexpr double toRadians = 0.017453292519943295, toDegrees = 57.29577951308232;
  double sum = 0;
  for (auto _ : state) {
    for (const auto& c : points) {
      const PJ_COORD p = proj_trans(pj, PJ_FWD, proj_coord(c.longitude * toRadians, c.latitude * toRadians, 0, 0));
      const PJ_COORD back = proj_trans(pj, PJ_INV, proj_coord(p.xy.x, p.xy.y, 0, 0));
      sum += back.lp.phi * toDegrees;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
  proj_destroy(pj);
  proj_context_destroy(context);
}
BENCHMARK(BM_ProjectForwardAndBack_proj_trans)->Unit(benchmark::kMillisecond);

void BM_TileKeyOfProjectedPoint(benchmark::State& state) {
  const KMProjection& mercator = *KMProjection::webMercatorProjection();
  static const std::vector<KMMercatorPoint> projected = [&] {
    std::vector<KMMercatorPoint> v;
    for (size_t i = 0; i < 65536; ++i) v.push_back(mercator.coordinateToProjectedPoint(coordinates()[i]));
    return v;
  }();
  const KMFractalTileProjection grid(mercator, 256, 18, 0);
  uint64_t keys = 0;
  float zoom = 0;
  for (auto _ : state) {
    for (const auto& p : projected) {
      const KMTilePosition position = grid.project(p, zoom);
      keys ^= KMTileAddressKey(grid.normaliseTile(position.tile));
    }
    zoom = zoom >= 18 ? 0 : zoom + 1;
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * projected.size()));
}
BENCHMARK(BM_TileKeyOfProjectedPoint);

void BM_TileAddressKey(benchmark::State& state) {
  std::vector<KMTileAddress> tiles;
  for (uint32_t i = 0; i < 4096; ++i) tiles.push_back(KMTileAddressMake(i * 2654435761u, i * 40503u, int16_t(i % 20)));
  uint64_t keys = 0;
  for (auto _ : state) {
    for (const auto& t : tiles) {
      keys += KMTileAddressKey(t);
      benchmark::DoNotOptimize(keys);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tiles.size()));
}
BENCHMARK(BM_TileAddressKey);

}  // namespace
