#pragma once
// The line of a trip's trail.

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Object.h"
#include "platform/location/Location.h"

class TrailData : public platform::Object {
  PLATFORM_OBJECT(TrailData)

 public:
  /// GeoJSON positions: arrays of two numbers, longitude first.
  const platform::Array& coordinates() const { return coordinates_; }
  void setCoordinates(platform::Array v) { coordinates_ = std::move(v); }
  /// The trip the trail belongs to.
  const std::optional<std::string>& objectId() const { return objectId_; }
  void setObjectId(std::optional<std::string> v) { objectId_ = std::move(v); }

  /// One location per position, in order. A position that is not an array
  /// of at least two numbers is skipped.
  std::vector<platform::Location> locations() const;

 private:
  platform::Array coordinates_;
  std::optional<std::string> objectId_;
};
