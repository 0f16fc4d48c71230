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
  readJSONAnswer(
      *this, "features", [this] { streamed_.clear(); },
      [this](const platform::Value& element) {
        const platform::Dictionary* feature = element.asDictionary();
        if (feature && (*feature)["type"].stringView() == "Feature") streamed_.push_back(parseFeature(*feature));
      });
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
