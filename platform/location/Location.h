#pragma once
// Positions on the earth and the device's readings of them.
//
// A Coordinate is latitude and longitude in degrees (WGS84). A Location is a
// fix: a coordinate with its altitude, its accuracies, the course and speed of
// the device and the moment it was taken. A Heading is a compass reading.
// Negative accuracies, courses and speeds mean "not known", as the location
// manager reports them (LocationManager.h).

#include "platform/core/Value.h"

namespace platform {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;

  friend constexpr bool operator==(const Coordinate&, const Coordinate&) = default;
};

/// The coordinate that stands for "no position".
inline constexpr Coordinate kInvalidCoordinate{-180.0, -180.0};

/// Latitude within [-90, 90] and longitude within [-180, 180] (so not NaN).
inline bool isValidCoordinate(Coordinate c) {
  return c.latitude >= -90 && c.latitude <= 90 && c.longitude >= -180 && c.longitude <= 180;
}

class Location {
 public:
  constexpr Location() = default;
  constexpr Location(double latitude, double longitude) : coordinate_{latitude, longitude} {}
  constexpr explicit Location(Coordinate coordinate) : coordinate_(coordinate) {}
  /// A full fix. Accuracies are radii in metres; course is degrees from true
  /// north, speed metres per second; negative values mean unknown.
  constexpr Location(Coordinate coordinate, double altitude, double horizontalAccuracy, double verticalAccuracy,
                     double course, double speed, Date timestamp)
      : coordinate_(coordinate),
        altitude_(altitude),
        horizontalAccuracy_(horizontalAccuracy),
        verticalAccuracy_(verticalAccuracy),
        course_(course),
        speed_(speed),
        timestamp_(timestamp) {}

  constexpr Coordinate coordinate() const { return coordinate_; }
  /// Metres above sea level (meaningful while verticalAccuracy() is not negative).
  constexpr double altitude() const { return altitude_; }
  /// Radius of uncertainty of the coordinate in metres; negative: the coordinate is not valid.
  constexpr double horizontalAccuracy() const { return horizontalAccuracy_; }
  /// Uncertainty of the altitude in metres; negative: no altitude.
  constexpr double verticalAccuracy() const { return verticalAccuracy_; }
  /// Direction of travel in degrees from true north; negative: not known.
  constexpr double course() const { return course_; }
  /// Metres per second; negative: not known.
  constexpr double speed() const { return speed_; }
  constexpr Date timestamp() const { return timestamp_; }

  /// The same fix taken at another moment.
  constexpr Location withTimestamp(Date timestamp) const {
    Location l = *this;
    l.timestamp_ = timestamp;
    return l;
  }

  /// The distance in metres along the earth's surface (great circle on a
  /// sphere of the earth's mean radius).
  double distanceFromLocation(const Location& other) const;

  friend constexpr bool operator==(const Location&, const Location&) = default;

 private:
  Coordinate coordinate_;
  double altitude_ = 0;
  double horizontalAccuracy_ = 0;
  double verticalAccuracy_ = -1;
  double course_ = -1;
  double speed_ = -1;
  Date timestamp_;
};

/// A compass reading: where the top of the device (as the location manager's
/// heading orientation defines it) points, in degrees clockwise from north.
struct Heading {
  /// Degrees from magnetic north, 0-359.9.
  double magneticHeading = 0;
  /// Degrees from true north; negative when it cannot be known.
  double trueHeading = -1;
  /// The largest error of magneticHeading in degrees; negative: the reading
  /// is not valid (the compass needs calibration).
  double headingAccuracy = -1;
  Date timestamp;

  friend constexpr bool operator==(const Heading&, const Heading&) = default;
};

}  // namespace platform
