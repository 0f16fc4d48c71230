/*
 * Holds one guide object's optional fields, fills them by key from a dictionary or another keyed
 * object, and derives the texts shown for it. Both kinds of source run through one template,
 * copyFrom, and copyToObject writes the same fields back out. Distance and direction are not
 * copied: they stay as they are until an update call computes them from a given location, so that
 * call has to come before their texts are read. ORXCategory decides between trip and cabin
 * wording.
 */
#include "guide/ORXCoreObject.h"

#include <algorithm>
#include <cmath>

#include "guide/Direction.h"
#include "guide/ORXCategory.h"
#include "guide/OptionalValue.h"
#include "platform/core/Format.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/system/Bundle.h"
#include "platform/text/Unicode.h"

using guide_detail::doubleFrom;
using guide_detail::integerFrom;
using guide_detail::textFrom;
using guide_detail::truncated;

// The table is built once, on the first call. Each getter wraps an optional member function's
// result with fromOptional, so a reader by key gets a Value whether or not the field is set.
platform::ClassInfo& ORXCoreObject::staticClassInfo() {
  static platform::ClassInfo info("ORXCoreObject", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    auto key = [&c](const char* name, auto member) {
      c.setGetter(name, [member](const platform::Object& o) {
        return platform::Value::fromOptional((static_cast<const ORXCoreObject&>(o).*member)());
      });
    };
    key("objectId", &ORXCoreObject::objectId);
    key("title", &ORXCoreObject::title);
    key("subtitle", &ORXCoreObject::subtitle);
    key("metaData", &ORXCoreObject::metaData);
    key("type", &ORXCoreObject::type);
    key("latitude", &ORXCoreObject::latitude);
    key("longitude", &ORXCoreObject::longitude);
    key("category", &ORXCoreObject::category);
    key("difficulty", &ORXCoreObject::difficulty);
    key("length", &ORXCoreObject::length);
    // copyFromObject looks for this getter: with it registered, copying from another ORXCoreObject
    // takes over the url as well.
    key("url", &ORXCoreObject::url);
    key("direction", &ORXCoreObject::direction);
    key("distance", &ORXCoreObject::distance);
    c.addKey("downloaded", &ORXCoreObject::downloaded);
    c.addKey("icon", &ORXCoreObject::icon);
  });
  return info;
}

ORXCoreObject::ORXCoreObject(const platform::Object& source) { copyFromObject(source); }

ORXCoreObject::ORXCoreObject(const platform::Dictionary& source) { copyFromObject(source); }

std::shared_ptr<ORXCoreObject> ORXCoreObject::createFromObject(const platform::Object& source) {
  return std::make_shared<ORXCoreObject>(source);
}

std::shared_ptr<ORXCoreObject> ORXCoreObject::createFromObject(const platform::Dictionary& source) {
  return std::make_shared<ORXCoreObject>(source);
}

// Type "Tur" with id "12" gives "tur/12". Without a type the category chooses the folder, and a
// missing category counts as 0, which gives "tur/".
std::string ORXCoreObject::generateUrlFor(const ORXCoreObject& object) {
  // As "%@/%@" would write it: an absent id reads "(null)".
  const std::string_view id = object.objectId() ? std::string_view(*object.objectId()) : "(null)";
  std::string path;
  if (const auto& type = object.type()) {
    // Plain ASCII takes the simple byte-wise route; a type with a letter such as "Ø" needs the
    // Unicode one.
    const bool ascii = std::all_of(type->begin(), type->end(), [](char c) { return (c & 0x80) == 0; });
    path = ascii ? platform::asciiLowercase(*type) : platform::lowercase(*type);
    path += '/';
  } else {
    path = ORXCategory::of(object.category()).isPresentedAsTrip() ? "tur/" : "hytte/";
  }
  path += id;
  return path;
}

// One body serves both source kinds, so their field lists cannot drift apart. The branch inside
// get is chosen at compile time, because a dictionary is read by subscript and an object through
// valueForKey.
template <class Source>
void ORXCoreObject::copyFrom(const Source& source, bool hasUrl) {
  auto get = [&source](std::string_view key) -> platform::Value {
    if constexpr (std::is_same_v<Source, platform::Dictionary>)
      return source[key];
    else
      return source.valueForKey(key);
  };
  objectId_ = textFrom(get("objectId"));
  title_ = textFrom(get("title"));
  subtitle_ = textFrom(get("subtitle"));
  metaData_ = textFrom(get("metaData"));
  type_ = textFrom(get("type"));
  latitude_ = doubleFrom(get("latitude"));
  longitude_ = doubleFrom(get("longitude"));
  category_ = integerFrom(get("category"));
  difficulty_ = integerFrom(get("difficulty"));
  length_ = doubleFrom(get("length"));
  // A source without the key leaves the present url in place, while the fields above are
  // overwritten in every case.
  if (hasUrl) url_ = textFrom(get("url"));
  // Set after each copy to the same constant; the source's own "downloaded" is not consulted.
  setDownloaded(kDownloaded);
}

void ORXCoreObject::copyFromObject(const platform::Object& source) {
  // A stored row has the key when its entity has the attribute (its class
  // reads every attribute by key); any other object when its class reads it.
  const auto* row = dynamic_cast<const platform::ManagedObject*>(&source);
  // The cast gives null for anything but a stored row, which selects the class test.
  copyFrom(source, row ? row->entity().hasProperty("url") : source.classInfo().getter("url").has_value());
}

void ORXCoreObject::copyFromObject(const platform::Dictionary& source) { copyFrom(source, source.contains("url")); }

// Absent fields are set too, through fromOptional, so the target receives every key listed here.
// Distance, direction and the downloaded state are left out.
void ORXCoreObject::copyToObject(platform::DictionaryBuilder& target) const {
  target.set("objectId", platform::Value::fromOptional(objectId_));
  target.set("title", platform::Value::fromOptional(title_));
  target.set("subtitle", platform::Value::fromOptional(subtitle_));
  target.set("metaData", platform::Value::fromOptional(metaData_));
  target.set("type", platform::Value::fromOptional(type_));
  target.set("latitude", platform::Value::fromOptional(latitude_));
  target.set("longitude", platform::Value::fromOptional(longitude_));
  target.set("category", platform::Value::fromOptional(category_));
  target.set("difficulty", platform::Value::fromOptional(difficulty_));
  target.set("length", platform::Value::fromOptional(length_));
  target.set("url", platform::Value::fromOptional(url_));
}

// A missing latitude or longitude counts as 0, and distance and direction are then measured from
// that point.
platform::Coordinate ORXCoreObject::coordinates() const { return {latitude_.value_or(0), longitude_.value_or(0)}; }

void ORXCoreObject::updateDistanceAndDirectionFromLocation(const platform::Location& location) {
  updateDistanceFromLocation(location);
  updateDirectionFromLocation(location);
}

void ORXCoreObject::updateDistanceFromLocation(const platform::Location& location) {
  distance_ = platform::Location(coordinates()).distanceFromLocation(location);
}

// The bearing runs from the given location to the object; swapping the arguments would point the
// other way. Only the sector's letters are stored, not the angle.
void ORXCoreObject::updateDirectionFromLocation(const platform::Location& location) {
  direction_ = directionAsString(directionToLocation(location, platform::Location(coordinates())));
}

// North spans the wrap at 360, hence the "or" in its test: 350 and 10 both give "N", while 100
// gives "Ø".
std::string ORXCoreObject::directionAsString(double bearing) {
  // Eight sectors of 45 degrees, each centred on its direction.
  if (bearing >= 337.5 || bearing < 22.5) return "N";
  if (bearing >= 22.5 && bearing < 67.5) return "NØ";
  if (bearing >= 67.5 && bearing < 112.5) return "Ø";
  if (bearing >= 112.5 && bearing < 157.5) return "SØ";
  if (bearing >= 157.5 && bearing < 202.5) return "S";
  if (bearing >= 202.5 && bearing < 247.5) return "SV";
  if (bearing >= 247.5 && bearing < 292.5) return "V";
  if (bearing >= 292.5 && bearing < 337.5) return "NV";
  // Reached when the bearing is not a number, since every comparison above is then false.
  return "";
}

std::string ORXCoreObject::distanceToPoiAsString() const {
  const double d = distance_.value_or(0);
  // An unset distance counts as 0 and gives empty text, as does anything under one metre. 1234
  // gives "1.2 km".
  if (truncated(d) < 1) return "";
  return platform::format("%02.1f km", d / 1000);
}

std::string ORXCoreObject::lengthAsString() const {
  const double l = length_.value_or(0);
  // Unlike the distance, an unknown length still yields text, because descriptionText puts it
  // after "på".
  if (truncated(l) < 1) return "? km";
  return platform::format("%02.1f km", l / 1000);
}

std::string ORXCoreObject::categoryAsString() const {
  // The cast matches "%i", which reads an int, while the category is a long.
  const std::string key = platform::format("placetype-%i", static_cast<int>(category_.value_or(0)));
  auto bundle = platform::Bundle::mainBundle();
  const std::string text = bundle ? bundle->localizedString(key, "") : key;
  // Getting the key itself back means that no text was found; a missing bundle takes the same way
  // out.
  return text == key ? "Ukjent type" : text;
}

// A trip of 12500 metres reads as its category's name followed by "på 12.5 km"; a cabin such as 22
// gets the name alone.
std::string ORXCoreObject::descriptionText() const {
  if (!ORXCategory::of(category_).isPresentedAsTrip()) return categoryAsString();
  return platform::format("%@ på %@", categoryAsString(), lengthAsString());
}

std::string ORXCoreObject::icon() const {
  const int category = static_cast<int>(category_.value_or(0));
  // Asked for every marker of every answer: put together without a format.
  std::string name = "kart-ikon-" + std::to_string(category);
  // A missing difficulty reads as 0 and returns here, so the dereference below has a value.
  // Category 3 gives "kart-ikon-3", and with difficulty 2 "kart-ikon-3-2".
  if (difficulty_.value_or(0) < 1) return name;
  name += '-';
  name += std::to_string(static_cast<int>(*difficulty_));
  return name;
}
