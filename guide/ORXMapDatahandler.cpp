#include "guide/ORXMapDatahandler.h"

#include <array>
#include <functional>
#include <optional>

#include "guide/Constants.h"
#include "guide/HTMLEntities.h"
#include "guide/OptionalValue.h"
#include "platform/core/Log.h"
#include "platform/text/URL.h"

using guide_detail::doubleFrom;
using guide_detail::doubleFromText;
using guide_detail::integerFrom;
using guide_detail::textFrom;
using guide_detail::truncated;

namespace {

// The properties that map onto an object.
enum Property : size_t { kUrl, kUuid, kType, kTitle, kPrimid, kLength, kDifficulty, kProperties };

std::optional<Property> propertyNamed(std::string_view key) {
  switch (key.size()) {
    case 3:
      if (key == "url") return kUrl;
      break;
    case 4:
      if (key == "uuid") return kUuid;
      if (key == "type") return kType;
      break;
    case 5:
      if (key == "title") return kTitle;
      break;
    case 6:
      if (key == "primid") return kPrimid;
      if (key == "length") return kLength;
      break;
    case 10:
      if (key == "difficulty") return kDifficulty;
      break;
    default: break;
  }
  return std::nullopt;
}

// One value of a feature that maps: a value of the tree, or a text or
// number read from the answer as it came (kept without making a value of
// it), each read as the tree's value would be.
struct Field {
  const platform::Value* value = nullptr;
  const std::string* text = nullptr;
  const platform::Number* number = nullptr;

  explicit operator bool() const { return value || text || number; }
  std::optional<std::string> asText() const {
    if (text) return *text;
    if (number) return platform::Value(*number).description();
    return textFrom(*value);
  }
  std::optional<double> asDouble() const {
    if (text) return doubleFromText(*text);
    if (number) return number->doubleValue();
    return doubleFrom(*value);
  }
  std::optional<long> asInteger() const {
    if (number) return static_cast<long>(number->int64Value());
    if (!text) return integerFrom(*value);
    if (auto d = doubleFromText(*text)) return static_cast<long>(truncated(*d));
    return std::nullopt;
  }
};

// What a feature's object is made from: the point's coordinates and the
// properties that map, each the feature's value or absent.
struct FeatureParts {
  bool point = false;  // a "Point" geometry
  Field longitude, latitude;
  std::array<Field, kProperties> properties{};

  std::shared_ptr<ORXCoreObject> object() const {
    auto object = std::make_shared<ORXCoreObject>();
    if (point) {
      object->setLongitude(longitude ? longitude.asDouble() : std::nullopt);
      object->setLatitude(latitude ? latitude.asDouble() : std::nullopt);
    }
    if (auto f = properties[kUrl]) object->setUrl(f.asText());
    if (auto f = properties[kUuid]) object->setObjectId(f.asText());
    if (auto f = properties[kType]) object->setType(f.asText());
    if (auto f = properties[kTitle]) {
      if (f.text)
        object->setTitle(stringByDecodingHTMLEntities(*f.text));
      else if (auto text = f.asText())
        object->setTitle(stringByDecodingHTMLEntities(*text));
    }
    if (auto f = properties[kPrimid]) object->setCategory(f.asInteger());
    if (auto f = properties[kLength]) object->setLength(f.asDouble());
    if (auto f = properties[kDifficulty]) object->setDifficulty(f.asInteger());
    if (!object->url()) object->setUrl(ORXCoreObject::generateUrlFor(*object));
    return object;
  }
};

}  // namespace

// Reads the features of a collection from their parser events, one after
// another, and maps each as parseFeature would map its tree: a member given
// twice counts with its last value, a container where a text or number
// belongs counts as neither. Only the values that map are kept.
class ORXMapDatahandler::FeatureReader final : public JsonStreamParserDelegate {
 public:
  explicit FeatureReader(Objects& out) : out_(out) {}

  void parserFoundObjectStart(JsonStreamParser&) override { open(true); }
  void parserFoundArrayStart(JsonStreamParser&) override { open(false); }
  void parserFoundObjectEnd(JsonStreamParser&) override { close(); }
  void parserFoundArrayEnd(JsonStreamParser&) override { close(); }
  void parserFoundObjectKey(JsonStreamParser&, std::string_view key) override {
    if (!isObject_) return;
    if (depth_ == 1) {
      member_ = key == "type"         ? Member::Type
                : key == "geometry"   ? Member::Geometry
                : key == "properties" ? Member::Properties
                                      : Member::Other;
    } else if (depth_ == 2 && section_ == Member::Geometry) {
      key_ = key == "type" ? kGeometryType : key == "coordinates" ? kCoordinates : kIgnored;
    } else if (depth_ == 2 && section_ == Member::Properties) {
      auto property = propertyNamed(key);
      key_ = property ? static_cast<int>(kFirstProperty + *property) : kIgnored;
    }
  }
  void parserFoundBoolean(JsonStreamParser&, bool value) override {
    found([value](Slot& slot) { slot.set(platform::Value(value)); });
  }
  void parserFoundNull(JsonStreamParser&) override { found(&Slot::setNull); }
  void parserFoundNumber(JsonStreamParser&, const platform::Number& number) override {
    found([&number](Slot& slot) { slot.setNumber(number); });
  }
  void parserFoundString(JsonStreamParser&, std::string_view string) override {
    found([string](Slot& slot) { slot.setText(string); });
  }

 private:
  enum class Member { Other, Type, Geometry, Properties };
  // Where the values kept go: the two coordinates, then the properties.
  static constexpr size_t kLongitude = 0, kLatitude = 1, kFirstProperty = 2, kSlots = kFirstProperty + kProperties;
  // What the last key inside the geometry or the properties names: a slot, or one of these.
  static constexpr int kIgnored = -1, kGeometryType = -2, kCoordinates = -3;

  // A value kept as it was read: a text in a buffer used again feature after
  // feature, a number as it is, anything else as a value.
  struct Slot {
    enum class Kind { Text, Number, Other } kind = Kind::Other;
    std::string text;
    platform::Number number;
    platform::Value value;

    void setText(std::string_view s) {
      kind = Kind::Text;
      text.assign(s);
    }
    void setNumber(const platform::Number& n) {
      kind = Kind::Number;
      number = n;
    }
    void set(platform::Value v) {
      kind = Kind::Other;
      value = std::move(v);
    }
    void setNull() { set(platform::Value::null()); }
    void clear() { set(platform::Value()); }
    std::string_view textView() const {
      if (kind == Kind::Number) return {};
      return kind == Kind::Text ? std::string_view(text) : value.stringView();
    }
    Field field() const {
      switch (kind) {
        case Kind::Text: return {.text = &text};
        case Kind::Number: return {.number = &number};
        default: return {.value = &value};
      }
    }
  };

  // A value at the current depth, put in its slot by `store` only when it is
  // kept; a container stands as null (it is no text and no number).
  template <class Store>
  void found(Store&& store) {
    if (!isObject_) return;
    auto make = [&store](Slot& slot) { std::invoke(store, slot); };
    if (depth_ == 1) {
      if (member_ == Member::Type) make(type_);
      if (member_ == Member::Geometry) resetGeometry(false);
      if (member_ == Member::Properties) resetProperties(false);
    } else if (depth_ == 2 && section_ != Member::Other) {
      if (key_ == kGeometryType) {
        make(geometryType_);
      } else if (key_ == kCoordinates) {
        resetCoordinates(false);
      } else if (key_ >= 0) {
        make(values_[static_cast<size_t>(key_)]);
        present_[static_cast<size_t>(key_)] = true;
      }
    } else if (depth_ == 3 && inCoordinates_) {
      if (position_ < 2) {
        make(values_[kLongitude + position_]);
        present_[kLongitude + position_] = true;
      }
      ++position_;
    }
  }

  void open(bool object) {
    if (depth_ == 0) {
      isObject_ = object;
      type_.clear();
      resetGeometry(false);
      resetProperties(false);
      section_ = Member::Other;
    } else if (depth_ == 1 && isObject_ && member_ == Member::Geometry) {
      resetGeometry(object);
      section_ = object ? Member::Geometry : Member::Other;
    } else if (depth_ == 1 && isObject_ && member_ == Member::Properties) {
      resetProperties(object);
      section_ = object ? Member::Properties : Member::Other;
    } else if (depth_ == 1) {
      found(&Slot::setNull);
      section_ = Member::Other;
    } else if (depth_ == 2 && section_ == Member::Geometry && key_ == kCoordinates) {
      resetCoordinates(!object);
    } else if (depth_ <= 3) {
      found(&Slot::setNull);
    }
    ++depth_;
  }

  void close() {
    if (depth_ == 0) return;
    --depth_;
    if (depth_ == 2) inCoordinates_ = false;
    if (depth_ == 1) section_ = Member::Other;
    if (depth_ == 0 && isObject_ && type_.textView() == "Feature") out_.push_back(parts().object());
  }

  void resetGeometry(bool isDictionary) {
    geometryIsDictionary_ = isDictionary;
    geometryType_.clear();
    resetCoordinates(false);
  }
  void resetCoordinates(bool isArray) {
    inCoordinates_ = isArray;
    position_ = 0;
    present_[kLongitude] = present_[kLatitude] = false;
  }
  void resetProperties(bool isDictionary) {
    propertiesAreDictionary_ = isDictionary;
    for (size_t slot = kFirstProperty; slot < kSlots; ++slot) present_[slot] = false;
  }

  FeatureParts parts() const {
    FeatureParts parts;
    auto at = [this](size_t slot) { return present_[slot] ? values_[slot].field() : Field{}; };
    if (geometryIsDictionary_ && geometryType_.textView() == "Point") {
      parts.point = true;
      parts.longitude = at(kLongitude);
      parts.latitude = at(kLatitude);
    }
    if (propertiesAreDictionary_)
      for (size_t property = 0; property < kProperties; ++property)
        parts.properties[property] = at(kFirstProperty + property);
    return parts;
  }

  Objects& out_;
  unsigned long depth_ = 0;         // containers open in the element
  bool isObject_ = false;           // the element is an object
  Member member_ = Member::Other;   // the element's member whose value comes next
  Member section_ = Member::Other;  // the member whose dictionary is open (depth 2 and deeper)
  int key_ = kIgnored;              // what the last key inside that dictionary names
  Slot type_;
  bool geometryIsDictionary_ = false;
  Slot geometryType_;
  bool inCoordinates_ = false;  // inside the geometry's "coordinates" array
  size_t position_ = 0;         // the next element's place in it
  bool propertiesAreDictionary_ = false;
  std::array<Slot, kSlots> values_;
  std::array<bool, kSlots> present_{};
};

ORXMapDatahandler::ORXMapDatahandler(platform::ClockPtr clock) : ORXDatahandler(std::move(clock)) {}

ORXMapDatahandler::~ORXMapDatahandler() { cancel(); }

void ORXMapDatahandler::fetchObjectsForBoundingBoxNorth(double north, double east, double south, double west) {
  if (!cancelBeforeFetch()) return;
  fetch(Constants::kartBoundingBoxUrlWithNorth({.north = north, .south = south, .east = east, .west = west}));
}

void ORXMapDatahandler::fetchObjectForId(std::string_view objectId) {
  if (!cancelBeforeFetch()) return;
  fetch(Constants::kartIdUrl(platform::addingPercentEscapesForQueryComponent(objectId)));
}

void ORXMapDatahandler::fetch(const std::optional<platform::URL>& url) {
  results_.clear();
  startRequest(url, [](platform::URLRequest& request) { (void)request.setValue(kApiKey, "ApiKey"); });
}

void ORXMapDatahandler::notifyCanceled() {
  if (auto d = delegate()) d->mapHandlerCanceled(*this);
}

void ORXMapDatahandler::notifyConnectionError(const platform::ErrorPtr& error) {
  results_.clear();
  streamed_.clear();
  if (auto d = delegate()) d->mapHandlerConnectionError(*this, error);
}

void ORXMapDatahandler::didCancel() {
  results_.clear();
  streamed_.clear();
}

void ORXMapDatahandler::didReceiveAnswer() {
  results_.clear();
  streamed_.clear();
  featureReader_ = std::make_unique<FeatureReader>(streamed_);
  readJSONAnswer(
      *this, "features", [this] { streamed_.clear(); }, *featureReader_);
}

void ORXMapDatahandler::didFinishLoading() {
  auto error = finishJSONAnswer();
  streamed_.clear();
  if (error) results_.clear();
  auto d = delegate();
  if (!d) return;
  if (error)
    d->mapHandlerParserError(*this, *error);
  else
    d->mapHandlerReceivedData(*this, results_);
}

void ORXMapDatahandler::parserFoundArray(JsonStreamParser&, platform::Array array) {
  platform::log("Array: %@", array);
}

void ORXMapDatahandler::parserFoundObject(JsonStreamParser&, platform::Value object) {
  const platform::Dictionary* answer = object.asDictionary();
  if (!answer) return;
  const platform::Value& type = (*answer)["type"];
  if (type.stringView() == "FeatureCollection") {
    // Features read while the answer arrived are in `streamed_`, and the
    // document's own list is then empty.
    results_ = std::move(streamed_);
    if (const platform::Array* features = (*answer)["features"].asArray()) {
      Objects more = parseFeatureCollection(*features);
      results_.insert(results_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    } else {
      results_.clear();
    }
  } else if (type.stringView() == "Feature") {
    results_ = Objects{parseFeature(*answer)};
  }
  streamed_.clear();
}

ORXMapDatahandler::Objects ORXMapDatahandler::parseFeatureCollection(const platform::Array& features) {
  Objects objects;
  objects.reserve(features.size());
  for (const platform::Value& feature : features) {
    const platform::Dictionary* f = feature.asDictionary();
    if (f && (*f)["type"].stringView() == "Feature") objects.push_back(parseFeature(*f));
  }
  return objects;
}

std::shared_ptr<ORXCoreObject> ORXMapDatahandler::parseFeature(const platform::Dictionary& feature) {
  FeatureParts parts;
  const platform::Value& geometry = feature["geometry"];
  if (geometry["type"].stringView() == "Point") {
    const platform::Value& position = geometry["coordinates"];
    parts.point = true;
    parts.longitude = {.value = &position[size_t{0}]};
    parts.latitude = {.value = &position[size_t{1}]};
  }
  if (const platform::Dictionary* properties = feature["properties"].asDictionary()) {
    // One pass over the members, as a long answer has thousands of these.
    for (const auto& [name, value] : *properties)
      if (auto property = propertyNamed(name)) parts.properties[*property] = {.value = &value};
  }
  return parts.object();
}
