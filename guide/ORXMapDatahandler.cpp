#include "guide/ORXMapDatahandler.h"

#include "guide/Constants.h"
#include "guide/HTMLEntities.h"
#include "guide/OptionalValue.h"
#include "platform/text/URL.h"

using guide_detail::doubleFrom;
using guide_detail::integerFrom;
using guide_detail::textFrom;

namespace {

// The object of an element of "features": only a "Feature" has one.
std::shared_ptr<ORXCoreObject> featureObject(const platform::Value& element) {
  const platform::Dictionary* feature = element.asDictionary();
  if (feature && (*feature)["type"].stringView() == "Feature") return ORXMapDatahandler::parseFeature(*feature);
  return nullptr;
}

}  // namespace

ORXMapDatahandler::ORXMapDatahandler(platform::ClockPtr clock) : ORXObjectsDatahandler(std::move(clock), "features") {}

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
  clearResults();
  startRequest(url, [](platform::URLRequest& request) { (void)request.setValue(kApiKey, "ApiKey"); });
}

void ORXMapDatahandler::notifyCanceled() {
  if (auto d = delegate()) d->mapHandlerCanceled(*this);
}

void ORXMapDatahandler::reportConnectionError(const platform::ErrorPtr& error) {
  if (auto d = delegate()) d->mapHandlerConnectionError(*this, error);
}

void ORXMapDatahandler::reportParserError(const std::string& error) {
  if (auto d = delegate()) d->mapHandlerParserError(*this, error);
}

void ORXMapDatahandler::reportObjects(const Objects& objects) {
  if (auto d = delegate()) d->mapHandlerReceivedData(*this, objects);
}

void ORXMapDatahandler::parserFoundObject(JsonStreamParser&, platform::Value object) {
  const platform::Dictionary* answer = object.asDictionary();
  if (!answer) return;
  const platform::Value& type = (*answer)["type"];
  if (type.stringView() == "FeatureCollection") {
    takeList((*answer)["features"]);
  } else if (type.stringView() == "Feature") {
    takeDocument(Objects{parseFeature(*answer)});
  } else {
    takeDocument(std::nullopt);
  }
}

std::shared_ptr<ORXCoreObject> ORXMapDatahandler::objectForElement(const platform::Value& element) const {
  return featureObject(element);
}

ORXMapDatahandler::Objects ORXMapDatahandler::parseFeatureCollection(const platform::Array& features) {
  Objects objects;
  objects.reserve(features.size());
  for (const platform::Value& feature : features)
    if (auto object = featureObject(feature)) objects.push_back(std::move(object));
  return objects;
}

std::shared_ptr<ORXCoreObject> ORXMapDatahandler::parseFeature(const platform::Dictionary& feature) {
  auto object = std::make_shared<ORXCoreObject>();
  const platform::Value& geometry = feature["geometry"];
  if (geometry["type"].stringView() == "Point") {
    const platform::Value& position = geometry["coordinates"];
    object->setLongitude(doubleFrom(position[size_t{0}]));
    object->setLatitude(doubleFrom(position[size_t{1}]));
  }
  if (const platform::Dictionary* properties = feature["properties"].asDictionary()) {
    // One pass over the members, as a long answer has thousands of these.
    for (const auto& [name, value] : *properties) {
      const std::string_view key = name;
      switch (key.size()) {
        case 3:
          if (key == "url") object->setUrl(textFrom(value));
          break;
        case 4:
          if (key == "uuid")
            object->setObjectId(textFrom(value));
          else if (key == "type")
            object->setType(textFrom(value));
          break;
        case 5:
          if (key == "title") {
            if (auto title = textFrom(value)) object->setTitle(stringByDecodingHTMLEntities(*title));
          }
          break;
        case 6:
          if (key == "primid")
            object->setCategory(integerFrom(value));
          else if (key == "length")
            object->setLength(doubleFrom(value));
          break;
        case 10:
          if (key == "difficulty") object->setDifficulty(integerFrom(value));
          break;
        default: break;
      }
    }
  }
  if (!object->url()) object->setUrl(ORXCoreObject::generateUrlFor(*object));
  return object;
}
