/*
 * Samples the great circle between two coordinates and draws it as a map shape.
 * KMGreatCircleArcPoints does the spherical arithmetic and depends only on its arguments. The
 * annotation keeps the two ends and runs that function the first time layer() finds no layer held,
 * then hands the result to its base class so later calls reuse it. The two point lists become
 * separate strokes, so no line is drawn across the whole map between them.
 */
#include "map/KMGreatCircleAnnotation.h"

#include <cmath>

namespace {
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int kArcPoints = 100;

bool isFinite(platform::Coordinate c) { return std::isfinite(c.latitude) && std::isfinite(c.longitude); }
}  // namespace

KMGreatCircleArc KMGreatCircleArcPoints(platform::Coordinate coordinate1, platform::Coordinate coordinate2) {
  KMGreatCircleArc arc;
  if (!isFinite(coordinate1) || !isFinite(coordinate2)) return arc;
  const double lat1 = coordinate1.latitude * kRadiansPerDegree, lon1 = coordinate1.longitude * kRadiansPerDegree;
  const double lat2 = coordinate2.latitude * kRadiansPerDegree, lon2 = coordinate2.longitude * kRadiansPerDegree;
  // Haversine form of the angle between the ends, which keeps its precision when they are close
  // together. If rounding pushes the root above 1, asin gives NaN, and the finiteness test on sinD
  // then falls back to the single point.
  const double sinLat = std::sin((lat1 - lat2) / 2), sinLon = std::sin((lon1 - lon2) / 2);
  const double d = 2 * std::asin(std::sqrt(sinLat * sinLat + std::cos(lat1) * std::cos(lat2) * sinLon * sinLon));
  const double sinD = std::sin(d);
  if (sinD == 0 || !std::isfinite(sinD)) {
    // Coinciding ends: every point would be 0 / 0.
    arc.first.push_back(coordinate1);
    return arc;
  }
  std::vector<platform::Coordinate> points;
  points.reserve(kArcPoints);
  double f = 0;
  for (int i = 0; i < kArcPoints; ++i) {
    // Advancing before use makes the first sample lie 1% along the arc and the last one at about f
    // = 1.
    f += 0.01;
    // Weights of the two end vectors: at f = 0.5 they are equal, and near f = 1 a goes to 0 and b
    // to 1.
    const double a = std::sin((1 - f) * d) / sinD, b = std::sin(f * d) / sinD;
    const double x = a * std::cos(lat1) * std::cos(lon1) + b * std::cos(lat2) * std::cos(lon2);
    const double y = a * std::cos(lat1) * std::sin(lon1) + b * std::cos(lat2) * std::sin(lon2);
    const double z = a * std::sin(lat1) + b * std::sin(lat2);
    points.push_back(
        {std::atan2(z, std::sqrt(x * x + y * y)) * kDegreesPerRadian, std::atan2(y, x) * kDegreesPerRadian});
  }
  size_t split = points.size();
  for (size_t i = 1; i < points.size(); ++i) {
    const double now = points[i].longitude, before = points[i - 1].longitude;
    // The antimeridian itself counts on either side: a point landing exactly
    // on ±180 (the middle of a symmetric arc) must not hide the crossing.
    if (now > 170 && now <= 180 && before >= -180 && before < -170) {
      split = i;
      break;
    }
  }
  arc.first.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(split));
  arc.second.assign(points.begin() + static_cast<std::ptrdiff_t>(split), points.end());
  return arc;
}

platform::ClassInfo& KMGreatCircleAnnotation::staticClassInfo() {
  static platform::ClassInfo info("KMGreatCircleAnnotation", &KMShapeAnnotation::staticClassInfo());
  return info;
}

KMGreatCircleAnnotation::KMGreatCircleAnnotation(const std::shared_ptr<KMMapView>& mapView,
                                                 platform::Coordinate coordinate1, platform::Coordinate coordinate2)
    : KMShapeAnnotation(mapView, std::vector<platform::Coordinate>{coordinate1, coordinate2}),
      coordinate1_(coordinate1),
      coordinate2_(coordinate2) {}

std::shared_ptr<KMMapLayer> KMGreatCircleAnnotation::layer() {
  if (auto held = currentLayer()) return held;
  auto map = mapView();
  if (!map) return nullptr;
  auto shape = KMShape::create(map);
  const KMGreatCircleArc arc = KMGreatCircleArcPoints(coordinate1_, coordinate2_);
  shape->performBatchOperations([&](KMShape& s) {
    for (const auto* piece : {&arc.first, &arc.second}) {
      if (piece->empty()) continue;
      s.moveToCoordinate(piece->front());
      for (size_t i = 1; i < piece->size(); ++i) s.addLineToCoordinate((*piece)[i]);
    }
  });
  // The base setter is named explicitly because this class's own setLayer passes its argument to
  // acceptOnlyNull.
  KMAnnotation::setLayer(shape);
  return shape;
}
