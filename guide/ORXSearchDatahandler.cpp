#include "guide/ORXSearchDatahandler.h"

#include "guide/Constants.h"
#include "guide/HTMLEntities.h"
#include "guide/OptionalValue.h"
#include "json/JsonWriter.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"

using guide_detail::doubleFrom;
using guide_detail::integerFrom;
using guide_detail::textFrom;

namespace {

std::string kindsText(unsigned kinds) {
  const bool trips = (kinds & ORXSearchDatahandler::kTrips) != 0;
  const bool cabins = (kinds & ORXSearchDatahandler::kCabins) != 0;
  if (trips && cabins) return "trip,cabin";
  if (trips) return "trip";
  if (cabins) return "cabin";
  return "";
}

}  // namespace

ORXSearchDatahandler::ORXSearchDatahandler(platform::ClockPtr clock) : ORXDatahandler(std::move(clock)) {}

ORXSearchDatahandler::~ORXSearchDatahandler() { cancel(); }

void ORXSearchDatahandler::fetchCoreObjectsOfTypes(unsigned kinds, double latitude, double longitude, long distance) {
  fetchCoreObjectsOfTypes(kinds, platform::format("%f,%f,%ld", longitude, latitude, distance));
}

void ORXSearchDatahandler::fetchCoreObjectsOfTypes(unsigned kinds, std::string_view searchString) {
  if (!cancelBeforeFetch()) return;
  results_.clear();
  const platform::Dictionary body{{"KjerneobjektTyper", platform::Value(kindsText(kinds))},
                                  {"Søkestreng", platform::Value(std::string(searchString))}};
  platform::ErrorPtr error;
  auto text = JsonWriter().stringWithObject(platform::Value(body), &error);
  if (!text) {
    failSoon(error);  // a text the writer refuses (not UTF-8)
    return;
  }
  startRequest(Constants::finnUrl(), [&text](platform::URLRequest& request) {
    request.setHTTPMethod("POST");
    (void)request.setValue(platform::format("%lu", static_cast<unsigned long>(text->size())), "Content-Length");
    (void)request.setValue("application/json", "Content-Type");
    request.setHTTPBody(platform::Data::fromString(*text));
    (void)request.setValue(kApiKey, "ApiKey");
  });
}

void ORXSearchDatahandler::notifyCanceled() {
  if (auto d = delegate()) d->searchHandlerCanceled(*this);
}

void ORXSearchDatahandler::notifyConnectionError(const platform::ErrorPtr& error) {
  results_.clear();
  streamed_.clear();
  if (auto d = delegate()) d->searchHandlerConnectionError(*this, error);
}

void ORXSearchDatahandler::didCancel() {
  results_.clear();
  streamed_.clear();
}

void ORXSearchDatahandler::didReceiveAnswer() {
  results_.clear();
  streamed_.clear();
  readJSONAnswer(
      *this, "Modeller", [this] { streamed_.clear(); },
      [this](const platform::Value& element) {
        if (const platform::Dictionary* model = element.asDictionary()) streamed_.push_back(parseModel(*model));
      });
}

void ORXSearchDatahandler::didFinishLoading() {
  auto error = finishJSONAnswer();
  streamed_.clear();
  if (error) results_.clear();
  auto d = delegate();
  if (!d) return;
  if (error)
    d->searchHandlerParserError(*this, *error);
  else
    d->searchHandlerReceivedData(*this, results_);
}

void ORXSearchDatahandler::parserFoundArray(JsonStreamParser&, platform::Array array) {
  platform::log("Array: %@", array);
}

void ORXSearchDatahandler::parserFoundObject(JsonStreamParser&, platform::Value object) {
  const platform::Dictionary* answer = object.asDictionary();
  if (!answer) return;
  const platform::Value* models = answer->find("Modeller");
  if (!models) {
    streamed_.clear();
    return;
  }
  // Models read while the answer arrived are in `streamed_`, and the
  // document's own list is then empty.
  Objects objects = std::move(streamed_);
  streamed_.clear();
  if (const platform::Array* list = models->asArray()) {
    objects.reserve(objects.size() + list->size());
    for (const platform::Value& model : *list) {
      if (const platform::Dictionary* m = model.asDictionary()) objects.push_back(parseModel(*m));
    }
  } else {
    objects.clear();
  }
  results_ = std::move(objects);
}

std::shared_ptr<ORXCoreObject> ORXSearchDatahandler::parseModel(const platform::Dictionary& model) {
  auto object = std::make_shared<ORXCoreObject>();
  object->setObjectId(textFrom(model["Id"]));
  if (auto title = textFrom(model["Tittel"])) object->setTitle(stringByDecodingHTMLEntities(*title));
  object->setSubtitle(textFrom(model["Undertittel"]));
  object->setMetaData(textFrom(model["Metadata"]));
  object->setType(textFrom(model["KjerneobjektType"]));
  object->setLatitude(doubleFrom(model["Latitude"]));
  object->setLongitude(doubleFrom(model["Longitude"]));
  object->setCategory(integerFrom(model["Kategori"]));
  object->setDifficulty(integerFrom(model["Vanskelighetsgrad"]));
  object->setLength(doubleFrom(model["Lengde"]));
  object->setDirection(textFrom(model["Himmelretning"]));
  object->setDistance(doubleFrom(model["Avstand"]));
  object->setUrl(textFrom(model["Url"]));
  if (!object->url()) object->setUrl(ORXCoreObject::generateUrlFor(*object));
  return object;
}
