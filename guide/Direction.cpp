/*
 * Computes the initial great-circle bearing on a sphere: both positions go to radians, and atan2
 * gives a signed angle.
 */
#include "guide/Direction.h"

#include <cmath>
#include <numbers>

double directionToLocation(const platform::Location& from, const platform::Location& to) {
  constexpr double kRadians = std::numbers::pi / 180.0;
  const double lat1 = from.coordinate().latitude * kRadians;
  const double lon1 = from.coordinate().longitude * kRadians;
  const double lat2 = to.coordinate().latitude * kRadians;
  const double lon2 = to.coordinate().longitude * kRadians;
  const double dlon = lon2 - lon1;
  const double y = std::sin(dlon) * std::cos(lat2);
  const double x = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dlon);
  const double bearing = std::atan2(y, x) * 57.29577951308232;
  // atan2 yields -180 to 180, so due west arrives as -90 and leaves as 270.
  return std::fmod(bearing + 360.0, 360.0);
}
