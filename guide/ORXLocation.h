#pragma once
// A place found in the national place-name register.

#include <optional>
#include <string>

#include "platform/core/Object.h"

class ORXLocation : public platform::Object {
  PLATFORM_OBJECT(ORXLocation)

 public:
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> v) { name_ = std::move(v); }
  /// Degrees.
  std::optional<double> lat() const { return lat_; }
  void setLat(std::optional<double> v) { lat_ = v; }
  /// Degrees.
  std::optional<double> lon() const { return lon_; }
  void setLon(std::optional<double> v) { lon_ = v; }
  /// The register's id of the name.
  std::optional<long> SSRid() const { return SSRid_; }
  void setSSRid(std::optional<long> v) { SSRid_ = v; }

 private:
  std::optional<std::string> name_;
  std::optional<double> lat_;
  std::optional<double> lon_;
  std::optional<long> SSRid_;
};
