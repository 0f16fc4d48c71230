/*
 * Makes a place's name, coordinates and id readable by key, each getter calling the matching
 * accessor and wrapping its optional result as a value.
 */
#include "guide/ORXLocation.h"

#include "guide/OptionalValue.h"

platform::ClassInfo& ORXLocation::staticClassInfo() {
  // A static local, so the getters are registered once, on first use.
  static platform::ClassInfo info("ORXLocation", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    auto key = [&c](const char* name, auto member) {
      c.setGetter(name, [member](const platform::Object& o) {
        return platform::Value::fromOptional((static_cast<const ORXLocation&>(o).*member)());
      });
    };
    key("name", &ORXLocation::name);
    key("lat", &ORXLocation::lat);
    key("lon", &ORXLocation::lon);
    key("SSRid", &ORXLocation::SSRid);
  });
  return info;
}
