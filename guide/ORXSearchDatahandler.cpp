/*
 * Sends a search as a JSON POST and maps the models of the answer to ORXCoreObject. Both fetches
 * end in the text version, which cancels, clears the results, writes the body and starts the
 * request. While the answer is read, the base class maps elements through objectForElement, and
 * parserFoundObject decides what becomes of them. The report methods pass the outcome to the
 * delegate.
 */
#include "guide/ORXSearchDatahandler.h"

#include "guide/Constants.h"
#include "guide/HTMLEntities.h"
#include "guide/OptionalValue.h"
#include "json/JsonWriter.h"
#include "platform/core/Format.h"

using guide_detail::doubleFrom;
using guide_detail::integerFrom;
using guide_detail::textFrom;

namespace {

// Tests each bit by itself: 3 (1 | 2) gives "trip,cabin", and 6 gives "cabin" because its bit 4 is
// not looked at.
std::string kindsText(unsigned kinds) {
  const bool trips = (kinds & ORXSearchDatahandler::kTrips) != 0;
  const bool cabins = (kinds & ORXSearchDatahandler::kCabins) != 0;
  if (trips && cabins) return "trip,cabin";
  if (trips) return "trip";
  if (cabins) return "cabin";
  return "";
}

}  // namespace

ORXSearchDatahandler::ORXSearchDatahandler(platform::ClockPtr clock)
    : ORXObjectsDatahandler(std::move(clock), "Modeller") {}

// Cancelled here and not left to a base destructor, where the notifyCanceled of this class could
// no longer be reached.
ORXSearchDatahandler::~ORXSearchDatahandler() { cancel(); }

void ORXSearchDatahandler::fetchCoreObjectsOfTypes(unsigned kinds, double latitude, double longitude, long distance) {
  // Longitude goes first, the reverse of the parameters: latitude 61.5, longitude 10.25 and
  // distance 5 give "10.250000,61.500000,5".
  fetchCoreObjectsOfTypes(kinds, platform::format("%f,%f,%ld", longitude, latitude, distance));
}

void ORXSearchDatahandler::fetchCoreObjectsOfTypes(unsigned kinds, std::string_view searchString) {
  // When this returns false the fetch is given up with the results untouched.
  if (!cancelBeforeFetch()) return;
  clearResults();
  const platform::Dictionary body{{"KjerneobjektTyper", platform::Value(kindsText(kinds))},
                                  {"Søkestreng", platform::Value(std::string(searchString))}};
  platform::ErrorPtr error;
  auto text = JsonWriter().stringWithObject(platform::Value(body), &error);
  if (!text) {
    failSoon(error);  // a text the writer refuses (not UTF-8)
    return;
  }
  startRequest(Constants::finnUrl(), [&text](platform::URLRequest& request) {
    // The length must count bytes, as size() does, and not characters: an "ø" in UTF-8 counts as
    // two.
    request.setHTTPMethod("POST");
    (void)request.setValue(platform::format("%lu", static_cast<unsigned long>(text->size())), "Content-Length");
    (void)request.setValue("application/json", "Content-Type");
    request.setHTTPBody(platform::Data::fromString(*text));
    (void)request.setValue(kApiKey, "ApiKey");
  });
}

// Locking the weak delegate keeps it alive during the call; if it is already gone, the event is
// dropped. The three report methods below work the same way.
void ORXSearchDatahandler::notifyCanceled() {
  if (auto d = delegate()) d->searchHandlerCanceled(*this);
}

void ORXSearchDatahandler::reportConnectionError(const platform::ErrorPtr& error) {
  if (auto d = delegate()) d->searchHandlerConnectionError(*this, error);
}

void ORXSearchDatahandler::reportParserError(const std::string& error) {
  if (auto d = delegate()) d->searchHandlerParserError(*this, error);
}

void ORXSearchDatahandler::reportObjects(const Objects& objects) {
  if (auto d = delegate()) d->searchHandlerReceivedData(*this, objects);
}

void ORXSearchDatahandler::parserFoundObject(JsonStreamParser&, platform::Value object) {
  const platform::Dictionary* answer = object.asDictionary();
  if (!answer) return;
  if (const platform::Value* models = answer->find("Modeller"))
    takeList(*models);
  else
    takeDocument(std::nullopt);
}

// An element that is no dictionary gives null and is passed over, so the results can be fewer than
// the elements.
std::shared_ptr<ORXCoreObject> ORXSearchDatahandler::objectForElement(const platform::Value& element) const {
  const platform::Dictionary* model = element.asDictionary();
  return model ? parseModel(*model) : nullptr;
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
  // Comes last because the path is generated from the object, whose other fields must be set by
  // then.
  if (!object->url()) object->setUrl(ORXCoreObject::generateUrlFor(*object));
  return object;
}
