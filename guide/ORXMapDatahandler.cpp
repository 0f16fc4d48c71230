#include "guide/ORXMapDatahandler.h"

#include "guide/Constants.h"
#include "guide/HTMLEntities.h"
#include "guide/OptionalValue.h"
#include "platform/core/Log.h"
#include "platform/text/URL.h"

using guide_detail::doubleFrom;
using guide_detail::integerFrom;
using guide_detail::textFrom;

ORXMapDatahandler::ORXMapDatahandler(platform::ClockPtr clock) : ORXDatahandler(std::move(clock)) {}

ORXMapDatahandler::~ORXMapDatahandler() { cancel(); }

void ORXMapDatahandler::fetchObjectsForBoundingBoxNorth(double north, double east, double south, double west) {
  cancelBeforeFetch();
  fetch(Constants::kartBoundingBoxUrlWithNorth({.north = north, .south = south, .east = east, .west = west}));
}

void ORXMapDatahandler::fetchObjectForId(std::string_view objectId) {
  cancelBeforeFetch();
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
  if (auto d = delegate()) d->mapHandlerConnectionError(*this, error);
}

void ORXMapDatahandler::didFinishLoading() {
  auto error = parseJSONBody(*this);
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
    const platform::Array* features = (*answer)["features"].asArray();
    results_ = features ? parseFeatureCollection(*features) : Objects();
  } else if (type.stringView() == "Feature") {
    results_ = Objects{parseFeature(*answer)};
  }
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
  auto object = std::make_shared<ORXCoreObject>();
  const platform::Value& geometry = feature["geometry"];
  if (geometry["type"].stringView() == "Point") {
    const platform::Value& position = geometry["coordinates"];
    object->setLongitude(doubleFrom(position[size_t{0}]));
    object->setLatitude(doubleFrom(position[size_t{1}]));
  }
  const platform::Value& properties = feature["properties"];
  if (auto title = textFrom(properties["title"])) object->setTitle(stringByDecodingHTMLEntities(*title));
  object->setCategory(integerFrom(properties["primid"]));
  object->setObjectId(textFrom(properties["uuid"]));
  object->setType(textFrom(properties["type"]));
  object->setDifficulty(integerFrom(properties["difficulty"]));
  object->setLength(doubleFrom(properties["length"]));
  object->setUrl(textFrom(properties["url"]));
  if (!object->url()) object->setUrl(ORXCoreObject::generateUrlFor(*object));
  return object;
}
