#pragma once
// A position on the earth: latitude and longitude in degrees (WGS84).

namespace platform {

struct Coordinate {
  double latitude = 0;
  double longitude = 0;

  friend constexpr bool operator==(const Coordinate&, const Coordinate&) = default;
};

class Location {
 public:
  constexpr Location() = default;
  constexpr Location(double latitude, double longitude) : coordinate_{latitude, longitude} {}
  constexpr explicit Location(Coordinate coordinate) : coordinate_(coordinate) {}

  constexpr Coordinate coordinate() const { return coordinate_; }

  /// The distance in metres along the earth's surface (great circle on a
  /// sphere of the earth's mean radius).
  double distanceFromLocation(const Location& other) const;

  friend constexpr bool operator==(const Location&, const Location&) = default;

 private:
  Coordinate coordinate_;
};

}  // namespace platform
