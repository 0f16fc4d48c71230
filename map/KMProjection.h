#pragma once
// Conversion between geographic coordinates (degrees, latitude first) and
// projected coordinates through one PROJ projection, plus the stand-alone UTM
// conversions, which do without PROJ.
//
//   auto mercator = KMProjection::webMercatorProjection();
//   KMMercatorPoint p = mercator->coordinateToProjectedPoint({59.91, 10.75});
//
// Two shared projections serve the whole engine: spherical Mercator, in which
// every tile source, annotation, shape and the quad tree work, and plain
// latitude/longitude. A projection is immutable apart from
// projectionWrapsHorizontally, and may convert on any number of threads at
// once: each thread converts with a copy of the PROJ object of its own, made
// the first time it converts with this projection.
//
// The spherical Mercator converts with its own formulas. PROJ is loaded from
// its shared object the first time any other projection is made; when it
// cannot be loaded, a line says so and such projections are not made.
//
// What cannot be projected comes back as (HUGE_VAL, HUGE_VAL): a latitude
// beyond ±90°, the poles on a Mercator projection (which puts them at
// infinity), and any infinite or NaN input, either way.

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "map/KMGeometry.h"
#include "platform/location/Location.h"

namespace map_detail {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;
// How close to a pole a Mercator projection gives up (radians).
constexpr double kPoleTolerance = 1e-10;

// Longitudes (radians) up to this far out are left as they are.
constexpr double kLongitudeLimit = M_PI + 1e-12;

// A longitude in radians brought into [-pi, pi], as PROJ does with its
// results unless told otherwise.
inline double normalizedLongitude(double lambda) {
  if (std::fabs(lambda) <= kLongitudeLimit) return lambda;
  return std::remainder(lambda, 2 * M_PI);
}

}  // namespace map_detail

class KMProjection {
 public:
  /// Spherical Mercator on a sphere of radius 6378137 m; its planet bounds are
  /// the square from (-20037508.34, -20037508.34), 40075016.68 m wide.
  static const std::shared_ptr<KMProjection>& webMercatorProjection();
  /// Geographic WGS84; planet bounds (-180, -90), 360 by 180.
  static const std::shared_ptr<KMProjection>& EPSGLatLong();

  static constexpr std::string_view kWebMercatorDefinition =
      "+title= Quorvale Mercator EPSG:900913 +proj=merc +a=6378137 +b=6378137 +lat_ts=0.0 +lon_0=0.0 "
      "+x_0=0.0 +y_0=0 +k=1.0 +units=m +nadgrids=@null +no_defs";
  static constexpr std::string_view kLatLongDefinition = "+proj=latlong +ellps=WGS84";

  /// A projection from a PROJ definition ("+proj=..."), or null when PROJ
  /// refuses the definition (nothing is logged). Wraps horizontally. With
  /// all-zero bounds (the default) wrapping and constraining are off.
  static std::shared_ptr<KMProjection> create(std::string_view definition, KMMercatorRect bounds = {});
  /// Geographic WGS84 with zero bounds.
  static std::shared_ptr<KMProjection> create();

  ~KMProjection();
  KMProjection(const KMProjection&) = delete;
  KMProjection& operator=(const KMProjection&) = delete;

  /// The PROJ object made from the definition, as an opaque handle; it
  /// identifies the projection (conversions use per-thread copies of it).
  /// The spherical Mercator's is made (PROJ loaded) when first asked for;
  /// null when PROJ cannot be loaded.
  const void* internalProjection() const;
  /// The projected extent of the planet; all zero when none was given.
  KMMercatorRect planetBounds() const { return bounds_; }
  bool projectionWrapsHorizontally() const { return wraps_.load(std::memory_order_relaxed); }
  void setProjectionWrapsHorizontally(bool wraps) { wraps_.store(wraps, std::memory_order_relaxed); }

  /// Forward: PROJ on (longitude, latitude) in radians; x and y as PROJ gives them.
  KMMercatorPoint coordinateToProjectedPoint(platform::Coordinate coordinate) const {
    return sphereRadius_ > 0 ? sphereForward(coordinate) : forwardThroughPROJ(coordinate);
  }
  /// Inverse, in degrees.
  platform::Coordinate projectedPointToCoordinate(KMMercatorPoint point) const {
    return sphereRadius_ > 0 ? sphereInverse(point) : inverseThroughPROJ(point);
  }

  /// x moved by whole planet widths into [left, right] (a point on either
  /// edge stays); y unchanged. Unchanged when wrapping is off or the bounds
  /// have no width or height.
  KMMercatorPoint wrapPointHorizontally(KMMercatorPoint point) const;
  /// x wrapped as above, y clamped to the bounds; unchanged when the bounds
  /// have no width or height.
  KMMercatorPoint constrainPointToBounds(KMMercatorPoint point) const;

  /// The UTM latitude band letter: "X" for [72, 84], 8° bands "W" down to "C"
  /// (closed below, open above) from [64, 72) to [-80, -72), "Z" elsewhere
  /// (and for NaN).
  static std::string UTMLetterDesignatorForLatitude(double latitude);

  /// Coordinate to UTM on WGS84, with the zone exceptions of south-western
  /// Norway and Svalbard. `zoneNumber`, `easting` and `northing` are always
  /// written; the letter and the hemisphere only when asked for. A longitude
  /// that is not finite, or too large to be brought into [-180, 180), has no
  /// zone: zone 0 and NaN easting and northing.
  static void convertCoordinate(platform::Coordinate coordinate, int& zoneNumber, std::string* zoneLetter,
                                bool* isNorthernHemisphere, double& easting, double& northing);
  /// UTM to coordinate. The hemisphere comes from the letter ("C" to "M",
  /// either case, are southern, others northern) when one is given and not
  /// empty, else from `isNorthernHemisphere`.
  static void convertUTMZoneNumber(int zoneNumber, std::optional<std::string_view> zoneLetter,
                                   bool isNorthernHemisphere, double easting, double northing,
                                   platform::Coordinate& coordinate);

  struct Passkey;
  KMProjection(const Passkey&, void* context, void* master, KMMercatorRect bounds, bool mercator,
               double sphereRadius = 0);

 private:
  // The web Mercator's closed formulas, written here so that callers
  // converting many points inline them; every other projection goes
  // through PROJ. The usual point (finite, short of the poles, longitude
  // within ±180°) passes one test; the rest go the long way, out of line,
  // with the same results.
  KMMercatorPoint sphereForward(platform::Coordinate coordinate) const {
    using namespace map_detail;
    const double lambda = coordinate.longitude * kDegreesToRadians;
    const double phi = coordinate.latitude * kDegreesToRadians;
    // NaN fails either comparison and infinity too. |phi| - pi/2 is exact
    // from pi/4 on, so this is the pole tolerance to the last bit.
    if ((std::fabs(phi) - M_PI_2 < -kPoleTolerance) & (std::fabs(lambda) <= kLongitudeLimit)) [[likely]]
      return {sphereRadius_ * lambda, sphereRadius_ * sphereY(phi)};
    return sphereForwardOutside(lambda, phi);
  }
  platform::Coordinate sphereInverse(KMMercatorPoint point) const {
    using namespace map_detail;
    const double lambda = point.x / sphereRadius_, y = point.y / sphereRadius_;
    if ((std::fabs(lambda) <= kLongitudeLimit) & (std::fabs(y) <= DBL_MAX)) [[likely]]
      return {spherePhi(y) * kRadiansToDegrees, lambda * kRadiansToDegrees};
    return sphereInverseOutside(point);
  }
  // -log(tan(pi/4 - |phi|/2)) with the sign of phi: the two hemispheres
  // mirror each other exactly. The same as log(tan(pi/4 + |phi|/2)) but with
  // the tangent taken below pi/4, where it is cheaper, and with an argument
  // that is exact from 45 degrees on, where the tangent is steep: closer to
  // asinh(tan(phi)) (which costs twice as much), within a few units in the
  // last place.
  static double sphereY(double phi) { return std::copysign(-std::log(std::tan(M_PI_4 - std::fabs(phi) / 2)), phi); }
  // pi/2 - 2 atan(exp(-|y|)) with the sign of y (the same as atan(sinh(y)),
  // for half the cost), mirrored like the forward formula. Written with
  // exp(-|y|), at most 1: measured faster than with exp(|y|), and at least
  // as close.
  static double spherePhi(double y) { return std::copysign(M_PI_2 - 2 * std::atan(std::exp(-std::fabs(y))), y); }
  KMMercatorPoint sphereForwardOutside(double lambda, double phi) const;
  platform::Coordinate sphereInverseOutside(KMMercatorPoint point) const;
  KMMercatorPoint forwardThroughPROJ(platform::Coordinate coordinate) const;
  platform::Coordinate inverseThroughPROJ(KMMercatorPoint point) const;
  void* threadCopy() const;
  void* makeThreadCopy() const;

  mutable void* context_;              // PJ_CONTEXT of the master object
  mutable std::atomic<void*> master_;  // PJ; copied for each thread under mutex_
  mutable std::mutex mutex_;
  const uint64_t id_;
  const KMMercatorRect bounds_;
  const bool mercator_;
  // The radius of the web Mercator's sphere, whose formulas are closed and
  // computed here without PROJ; 0 for every other projection.
  const double sphereRadius_;
  std::atomic<bool> wraps_{true};
};
