/*
 * Computes the great-circle distance between two locations from their coordinates alone; altitude,
 * accuracies and timestamps play no part.
 */
#include "platform/location/Location.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

namespace {
constexpr double kEarthMeanRadius = 6371008.8;  // metres
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
}  // namespace

double Location::distanceFromLocation(const Location& other) const {
  // Haversine: stable for short distances, exact on the sphere.
  const double lat1 = coordinate_.latitude * kRadiansPerDegree;
  const double lat2 = other.coordinate_.latitude * kRadiansPerDegree;
  const double dlat = lat2 - lat1;
  // Going from 179 to -179 gives -358 degrees; the squared sine of half of it equals that for 2
  // degrees, so no wrapping is needed.
  const double dlon = (other.coordinate_.longitude - coordinate_.longitude) * kRadiansPerDegree;
  const double sinLat = std::sin(dlat / 2);
  const double sinLon = std::sin(dlon / 2);
  const double a = sinLat * sinLat + std::cos(lat1) * std::cos(lat2) * sinLon * sinLon;
  return 2 * kEarthMeanRadius * std::asin(std::sqrt(std::clamp(a, 0.0, 1.0)));
}

}  // namespace platform
