/*
 * Makes the trail's properties readable by key and turns its raw positions into locations.
 */
#include "guide/TrailData.h"

#include "guide/OptionalValue.h"

platform::ClassInfo& TrailData::staticClassInfo() {
  static platform::ClassInfo info("TrailData", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.addKey("coordinates", &TrailData::coordinates);
    c.setGetter("objectId", [](const platform::Object& o) {
      return platform::Value::fromOptional(static_cast<const TrailData&>(o).objectId());
    });
  });
  return info;
}

std::vector<platform::Location> TrailData::locations() const {
  std::vector<platform::Location> out;
  out.reserve(coordinates_.size());
  for (const platform::Value& position : coordinates_) {
    const platform::Number* lon = position[size_t{0}].asNumber();
    const platform::Number* lat = position[size_t{1}].asNumber();
    // A skipped position makes the result shorter than coordinates_, so indexes of the two lists
    // need not match.
    if (!lon || !lat) continue;
    // The order is swapped here: the position [10.5, 60.2] becomes latitude 60.2, longitude 10.5.
    out.emplace_back(lat->doubleValue(), lon->doubleValue());
  }
  return out;
}
